// Ipc::Error: the one exception of the score boards. Every failure of a
// segment, a lock, a board or a record is thrown by value with the text the
// user reads; the operation that throws has written nothing to the segment.
#ifndef ICAPSERVER_IPC_ERROR_H
#define ICAPSERVER_IPC_ERROR_H

#include <exception>
#include <string>

namespace Ipc {

class Error : public std::exception {
 public:
  explicit Error(const std::string& message) : message_(message) {}
  const char* what() const noexcept override;

 private:
  std::string message_;
};

// "prefix" followed by the text of errno as it is now.
Error SystemError(const std::string& prefix);

}  // namespace Ipc

#endif  // ICAPSERVER_IPC_ERROR_H
