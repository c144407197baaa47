// Net::Error, the exception of the Net layer, and Net::errno_str.
//
// I/O and socket calls never throw for a failed system call: they return a
// status code and leave a text in the descriptor. Net::Error is kept for
// misuse (a second write while one is pending, a bad interest mask) and for
// failures of the reactor itself (a poll that fails). It carries the text the
// user reads and the system error number, 0 where no system error applies.
// Public header.
#ifndef ICAPSERVER_NET_ERROR_H
#define ICAPSERVER_NET_ERROR_H

#include <exception>
#include <string>

namespace Net {

class Error : public std::exception {
 public:
  explicit Error(const std::string& text, int error_number = 0) : text_(text), error_number_(error_number) {}
  ~Error() override {}

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  int error_number() const { return error_number_; }

 private:
  std::string text_;
  int error_number_;
};

// The system's text for an error number (strerror), as a string.
std::string errno_str(int e);

}  // namespace Net

#endif  // ICAPSERVER_NET_ERROR_H
