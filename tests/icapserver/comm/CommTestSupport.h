// Shared pieces of the Comm tests: one Comm_Init per process and private
// socket folders removed at the end of each test.
#ifndef TESTS_ICAPSERVER_COMM_COMMTESTSUPPORT_H
#define TESTS_ICAPSERVER_COMM_COMMTESTSUPPORT_H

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

}  // namespace commtest

#endif  // TESTS_ICAPSERVER_COMM_COMMTESTSUPPORT_H
