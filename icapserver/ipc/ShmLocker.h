// Ipc::ShmLocker: the lock of one segment, a System V semaphore set of one
// semaphore whose value 1 means free. Both directions use SEM_UNDO, so the
// kernel gives the lock back when a process ends while holding it (a child
// killed inside a locked section does not block the others).
//
// A wait for the lock goes in slices of kSliceMilliseconds; after each
// slice the waiter looks at the holder (the semaphore's value is 0 and its
// last operation was the holder's). The lock's supervisor is the process
// that made the segment and forks the processes that use it (the manager).
// A holder that is a child of the supervisor is ended with SIGKILL (the
// undo gives the lock back at once) in these cases:
// - the supervisor waits and the holder is stopped by a signal (SIGSTOP,
//   SIGTSTP, SIGTTIN, SIGTTOU), by what the kernel reports to its parent: a
//   report it still holds (waitid with WNOWAIT, which leaves it for the
//   supervisor's own collection), else the supervisor's record of the
//   reports it has collected (LockWatch). The holder stays the supervisor's
//   unreaped child until the supervisor reaps it, so its number names it;
// - the supervisor waits and the holder has held the lock for
//   kHeldMilliseconds, whatever its state: a section under the lock is a
//   few memory accesses, so such a holder is held by a tracer, starved of
//   the processor or hung;
// - another child of the supervisor waits, the holder is stopped (state
//   'T' in /proc/<holder>/stat, and its parent there is the supervisor),
//   and /proc is of the waiter's own pid namespace (/proc/self names the
//   waiter by its own number and its "NSpid:" line has that one number).
//   The signal goes through a process handle taken before the look
//   (pidfd), so it never reaches a process that was given the holder's
//   number after it ended; where the system has no handles it is not sent.
//   Where /proc is of another pid namespace (a server in a namespace that
//   shares the host's /proc), its numbers name other processes or none:
//   nothing is concluded from it, and the supervisor ends the holder (the
//   manager does so as soon as it learns of the stop, IcapServer::Manager).
// What is waited for however long: a holder that is not a child of the
// supervisor (the supervisor itself, a stopped manager included, or any
// other process of the same user that took the semaphore): every process
// that needs the lock waits until it gives the lock back, once continued.
// What the looks cannot see: a holder that a tracer holds is waited for by
// the supervisor's other children until the supervisor ends it (the
// supervisor must use the lock to end it); where /proc is another
// namespace's, a child whose stop came as the kernel handed it the lock,
// after the supervisor had collected the stop, is ended only at the
// supervisor's next wait for that lock; a holder stopped and continued
// between two looks counts as running; and the value and the last
// operation are read one after the other, so a process that gave the lock
// back between the two reads and then stopped is taken for the holder.
// The process whose wait ended a holder tells its LockWatch (the manager's
// logs the reason).
//
// The locker does not own the semaphore set: Ipc::SharedMemory creates and
// removes it, and names the supervisor and its watch.
#ifndef ICAPSERVER_IPC_SHMLOCKER_H
#define ICAPSERVER_IPC_SHMLOCKER_H

#include <sys/types.h>

namespace Ipc {

// A process's state letter and parent from /proc/<pid>/stat; false when
// the process has gone (or /proc cannot be read). The number is read in
// /proc's pid namespace, which need not be the caller's
// (ProcIsOwnPidNamespace).
bool ProcessStatus(pid_t pid, char* state, pid_t* parent);
// Stopped by a signal ('T'); a process that a tracer holds ('t') is not.
bool ProcessStopped(pid_t pid);
// Whether /proc shows the caller's own pid namespace, so that a number in
// /proc names the process the caller knows by it.
bool ProcIsOwnPidNamespace();
// The same with the cause of a "no" told apart: 1 it does, 0 it shows
// another pid namespace, -1 (errno) /proc could not be read for a passing
// reason (a full descriptor table), which tells neither. Safe in a signal
// handler.
int ProcShowsOwnPidNamespace();

// What the lock's supervisor knows of its children beyond the reports the
// kernel still holds, and where a wait tells of a holder it ended. The
// owner of the boards sets it; forked processes inherit it with the locks.
class LockWatch {
 public:
  // In the supervisor: its child `pid`, for which the kernel holds no
  // report now, was last reported stopped by a signal.
  virtual bool ChildStopped(pid_t pid) const = 0;
  // In the process whose wait has just sent SIGKILL to `holder`: because
  // it was stopped, else because it held the lock kHeldMilliseconds.
  virtual void HolderEnded(pid_t holder, bool stopped) const = 0;

 protected:
  ~LockWatch() = default;
};

class ShmLocker {
 public:
  static constexpr int kSliceMilliseconds = 500;
  static constexpr int kHeldMilliseconds = 10000;

  explicit ShmLocker(int semaphore_id = -1, pid_t supervisor = 0) : id_(semaphore_id), supervisor_(supervisor) {}

  int id() const { return id_; }
  pid_t supervisor() const { return supervisor_; }
  void set_supervisor(pid_t pid) { supervisor_ = pid; }
  void set_watch(const LockWatch* watch) { watch_ = watch; }
  // Decrements the semaphore, waiting while another process holds it (see
  // above for a holder that cannot give it back). An interrupted wait is
  // repeated; other failures are ignored.
  void lock() const;
  // Increments the semaphore; failures other than EINTR are ignored.
  void unlock() const;
  // The process that holds the lock now (semctl's numbers are in the
  // caller's pid namespace); 0 when it is free or the two reads of the
  // value and the last operation disagree.
  pid_t holder() const;

 private:
  // After a slice of waiting: ends the holder where the rules above say
  // so. `holder` and `held` (milliseconds) carry the look before.
  void look_at_holder(pid_t* holder, int* held) const;
  // The supervisor's and a sibling's look at a holder that is not this
  // process.
  void look_as_supervisor(pid_t holder, int held) const;
  void look_as_sibling(pid_t holder) const;

  int id_;
  pid_t supervisor_;
  const LockWatch* watch_ = nullptr;
};

}  // namespace Ipc

#endif  // ICAPSERVER_IPC_SHMLOCKER_H
