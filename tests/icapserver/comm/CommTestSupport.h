// Shared pieces of the Comm tests: one Comm_Init per process and private
// socket folders removed at the end of each test.
#ifndef TESTS_ICAPSERVER_COMM_COMMTESTSUPPORT_H
#define TESTS_ICAPSERVER_COMM_COMMTESTSUPPORT_H

#include <cerrno>
#include <cstring>
#include <string>

#include "icapserver/comm/Comm.h"

namespace commtest {

inline void InitOnce() {
  static bool done = false;
  if (!done) {
    Comm_Init();
    done = true;
  }
}

class SocketDir {
 public:
  SocketDir() {
    char buf[512];
    if (Comm_Private_Dir_Create(buf, sizeof(buf)) == COMM_OK) path_ = buf;
  }
  ~SocketDir() {
    if (!path_.empty()) Comm_Private_Dir_Remove(path_.c_str());
  }
  SocketDir(const SocketDir&) = delete;
  SocketDir& operator=(const SocketDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Results of calls noted one after another, each with the text of the
// errno that the call left (read before anything else runs):
// "open -1 Too many open files; ...".
class ErrnoNotes {
 public:
  void Note(const char* what, int result) {
    const int error = errno;
    text_ += std::string(text_.empty() ? "" : "; ") + what + " " + std::to_string(result) + " " + std::strerror(error);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace commtest

#endif  // TESTS_ICAPSERVER_COMM_COMMTESTSUPPORT_H
