// Ipc::ShmLocker: the lock of one segment, a System V semaphore set of one
// semaphore whose value 1 means free. Both directions use SEM_UNDO, so the
// kernel gives the lock back when a process ends while holding it (a child
// killed inside a locked section does not block the others).
//
// No wait for the lock lasts without bound on a process that cannot give it
// back. The wait goes in slices of kSliceMilliseconds; after each slice the
// waiter looks at the holder (the semaphore's value is 0 and its last
// operation was the holder's) in /proc. The lock's supervisor is the process
// that made the segment and forks the processes that use it (the manager):
// - a holder whose parent is the supervisor and that is stopped (state 'T':
//   SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU) is ended with SIGKILL, by whichever
//   of the supervisor and the supervisor's other children waits first; the
//   undo gives the lock back at once. The signal goes through a process
//   handle taken before the look (pidfd), so it never reaches a process
//   that was given the holder's number after it ended; where the system
//   has no handles, only the supervisor, which reaps the holder itself,
//   sends it;
// - a holder whose parent is the supervisor and that has held the lock for
//   kHeldMilliseconds while the supervisor waited is ended by the supervisor
//   too, whatever its state: a section under the lock is a few memory
//   accesses, so such a holder is held by a tracer (state 't'), starved of
//   the processor or hung.
// What the look cannot see: a holder that is not a child of the supervisor
// (the supervisor itself, or another process of the same user that took
// the semaphore) is waited for however long; a holder that a tracer holds
// is waited for by the supervisor's other children until the supervisor
// ends it (the supervisor must use the lock to end it); a holder stopped
// and continued between two looks counts as running; and the value and the
// last operation are read one after the other, so a process that gave the
// lock back between the two reads and then stopped is taken for the holder.
//
// The locker does not own the semaphore set: Ipc::SharedMemory creates and
// removes it, and names the supervisor.
#ifndef ICAPSERVER_IPC_SHMLOCKER_H
#define ICAPSERVER_IPC_SHMLOCKER_H

#include <sys/types.h>

namespace Ipc {

// A process's state letter and parent from /proc/<pid>/stat; false when
// the process has gone (or /proc cannot be read).
bool ProcessStatus(pid_t pid, char* state, pid_t* parent);
// Stopped by a signal ('T'); a process that a tracer holds ('t') is not.
bool ProcessStopped(pid_t pid);

class ShmLocker {
 public:
  static constexpr int kSliceMilliseconds = 500;
  static constexpr int kHeldMilliseconds = 10000;

  explicit ShmLocker(int semaphore_id = -1, pid_t supervisor = 0) : id_(semaphore_id), supervisor_(supervisor) {}

  int id() const { return id_; }
  pid_t supervisor() const { return supervisor_; }
  void set_supervisor(pid_t pid) { supervisor_ = pid; }
  // Decrements the semaphore, waiting while another process holds it (see
  // above for a holder that cannot give it back). An interrupted wait is
  // repeated; other failures are ignored.
  void lock() const;
  // Increments the semaphore; failures other than EINTR are ignored.
  void unlock() const;

 private:
  // After a slice of waiting: ends the holder where the rules above say
  // so. `holder` and `held` (milliseconds) carry the look before.
  void look_at_holder(pid_t* holder, int* held) const;

  int id_;
  pid_t supervisor_;
};

}  // namespace Ipc

#endif  // ICAPSERVER_IPC_SHMLOCKER_H
