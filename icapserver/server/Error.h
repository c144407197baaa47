// IcapServer::Error: the server's exception. It carries the exit status
// that the failure asks for (30 for run-time failures, 66 for a client
// group or request filter entry that cannot be used) and the text that the
// program entry logs before it ends with that status.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_ERROR_H
#define ICAPSERVER_SERVER_ERROR_H

#include <exception>
#include <string>

namespace IcapServer {

class Error : public std::exception {
 public:
  // Exit statuses that the server's errors ask for.
  enum Status : int {
    RUNTIME = 30,      // fork, setsid, limits, the manager, listen sockets
    BAD_PATTERN = 66,  // an unusable client-group or request-filter entry
  };

  Error(int code, const std::string& text) : code(code), text(text) {}
  ~Error() override;
  // The text.
  const char* what() const noexcept override;

  int code;
  std::string text;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_ERROR_H
