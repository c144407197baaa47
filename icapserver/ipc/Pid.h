// Ipc::Pid: the process id that keys a score-board slot. It lives inside the
// shared segments, so it is exactly one signed 32-bit word; 0 marks an empty
// slot.
#ifndef ICAPSERVER_IPC_PID_H
#define ICAPSERVER_IPC_PID_H

#include <cstdint>

namespace Ipc {

#pragma pack(push, 4)
class Pid {
 public:
  Pid() : pid_(0) {}
  explicit Pid(int32_t pid) : pid_(pid) {}

  int32_t get() const { return pid_; }
  bool empty() const { return pid_ == 0; }
  bool operator==(const Pid& other) const { return pid_ == other.pid_; }
  bool operator!=(const Pid& other) const { return pid_ != other.pid_; }

 private:
  int32_t pid_;
};
#pragma pack(pop)

static_assert(sizeof(Pid) == 4, "a slot's process id is one 32-bit word");

}  // namespace Ipc

#endif  // ICAPSERVER_IPC_PID_H
