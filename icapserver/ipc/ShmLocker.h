// Ipc::ShmLocker: the lock of one segment, a System V semaphore set of one
// semaphore whose value 1 means free. Both directions use SEM_UNDO, so the
// kernel gives the lock back when a process ends while holding it (a child
// killed inside a locked section does not block the others).
//
// The locker does not own the semaphore set: Ipc::SharedMemory creates and
// removes it.
#ifndef ICAPSERVER_IPC_SHMLOCKER_H
#define ICAPSERVER_IPC_SHMLOCKER_H

namespace Ipc {

class ShmLocker {
 public:
  explicit ShmLocker(int semaphore_id = -1) : id_(semaphore_id) {}

  int id() const { return id_; }
  // Decrements the semaphore, waiting while another process holds it. An
  // interrupted wait is repeated; other failures are ignored.
  void lock() const;
  // Increments the semaphore; failures other than EINTR are ignored.
  void unlock() const;

 private:
  int id_;
};

}  // namespace Ipc

#endif  // ICAPSERVER_IPC_SHMLOCKER_H
