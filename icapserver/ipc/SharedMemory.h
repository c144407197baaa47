// Ipc::SharedMemory<T, Locker>: one System V shared-memory segment holding
// `count` objects of type T back to back (object i at offset i * sizeof(T)),
// guarded by a semaphore set of one semaphore.
//
// Roles: the process that constructs the object creates the segment and the
// semaphore (both IPC_PRIVATE, mode 0600) and removes them in its destructor.
// Processes forked from it inherit the attachment and the ids and use them;
// should such a process ever run the destructor, it only detaches, so a child
// can never take the boards away from the manager.
//
// The segment is marked for removal as soon as its creator has attached it:
// the kernel frees it when the last attached process detaches or ends, even
// when no destructor runs (a process killed with SIGKILL). The semaphore set
// has no such mark; a creator that never runs its destructor leaves it.
//
// The creator is the supervisor of the lock (ShmLocker.h): a wait for the
// lock ends a child of it that holds the lock while stopped, as the
// locker's rules say.
//
// Every operation but construction and destruction requires that this object
// holds the lock (lock() ... unlock()); a second lock() in the same process
// is refused. T must be a trivially copyable record of fixed-width fields
// with a process id reachable as pid() when find() or alloc() are used.
#ifndef ICAPSERVER_IPC_SHAREDMEMORY_H
#define ICAPSERVER_IPC_SHAREDMEMORY_H

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "icapserver/ipc/Error.h"
#include "icapserver/ipc/ShmLocker.h"

namespace Ipc {

template <class T, class Locker>
class SharedMemory {
 public:
  explicit SharedMemory(unsigned n);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  void lock();
  void unlock();
  bool is_locked() const { return locked_; }

  void get(unsigned index, T** out) const;
  bool find(const T& key, T** out) const;
  void alloc(const T& obj);

  unsigned count() const { return count_; }
  int segment_id() const { return segment_id_; }
  // Makes the calling process the one that removes the segment and the
  // semaphore, and the lock's supervisor (ShmLocker.h): for a creator that
  // has handed its role to a forked process and ended (a daemon's first
  // fork).
  void adopt() {
    creator_ = getpid();
    locker_.set_supervisor(creator_);
  }
  // What the lock's supervisor knows of its children (ShmLocker.h); the
  // watch must outlive this object.
  void set_watch(const LockWatch* watch) { locker_.set_watch(watch); }
  const Locker& locker() const { return locker_; }

 private:
  T* base_;
  unsigned count_;
  int segment_id_;
  bool locked_;
  Locker locker_;
  pid_t creator_;
};

// Holds the lock of a segment for one scope; releases it at the end of the
// scope only when the segment is still locked (the scope may have unlocked
// it itself).
template <class Memory>
class ScopedShmLock {
 public:
  explicit ScopedShmLock(Memory& memory) : memory_(memory) { memory_.lock(); }
  ~ScopedShmLock() {
    if (memory_.is_locked()) memory_.unlock();
  }
  ScopedShmLock(const ScopedShmLock&) = delete;
  ScopedShmLock& operator=(const ScopedShmLock&) = delete;

 private:
  Memory& memory_;
};

template <class T, class Locker>
SharedMemory<T, Locker>::SharedMemory(unsigned n)
    : base_(nullptr), count_(n), segment_id_(-1), locked_(false), creator_(getpid()) {
  static_assert(std::is_trivially_copyable<T>::value, "segment objects are copied as bytes");
  int sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  if (sem == -1) throw Error("Cannot create semaphore");
  union {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
  } arg;
  arg.val = 1;
  if (semctl(sem, 0, SETVAL, arg) == -1) {
    Error error = SystemError("Cannot init semaphore: ");
    semctl(sem, 0, IPC_RMID);
    throw error;
  }
  int shm = shmget(IPC_PRIVATE, static_cast<size_t>(n) * sizeof(T), IPC_CREAT | 0600);
  if (shm == -1) {
    Error error = SystemError("Cannot create shared memory region: ");
    semctl(sem, 0, IPC_RMID);
    throw error;
  }
  void* base = shmat(shm, nullptr, 0);
  if (base == reinterpret_cast<void*>(-1)) {
    Error error = SystemError("Cannot not attach the shared memory: ");
    shmctl(shm, IPC_RMID, nullptr);
    semctl(sem, 0, IPC_RMID);
    throw error;
  }
  // Forked children inherit the attachment; nothing new attaches later.
  shmctl(shm, IPC_RMID, nullptr);
  base_ = static_cast<T*>(base);
  segment_id_ = shm;
  locker_ = Locker(sem, creator_);
  const T empty = T();
  for (unsigned i = 0; i < n; ++i) std::memcpy(static_cast<void*>(base_ + i), &empty, sizeof(T));
}

template <class T, class Locker>
SharedMemory<T, Locker>::~SharedMemory() {
  shmdt(base_);
  if (getpid() != creator_) return;
  shmctl(segment_id_, IPC_RMID, nullptr);
  semctl(locker_.id(), 0, IPC_RMID);
}

template <class T, class Locker>
void SharedMemory<T, Locker>::lock() {
  if (locked_) throw Error("lock(): memory is already locked");
  locker_.lock();
  locked_ = true;
}

template <class T, class Locker>
void SharedMemory<T, Locker>::unlock() {
  if (!locked_) throw Error("unlock(): memory is already unlocked");
  locker_.unlock();
  locked_ = false;
}

template <class T, class Locker>
void SharedMemory<T, Locker>::get(unsigned index, T** out) const {
  if (!locked_) throw Error("get(): Memory is not locked");
  if (index >= count_) throw Error("index " + std::to_string(static_cast<int>(index)) + " is not found");
  *out = base_ + index;
}

template <class T, class Locker>
bool SharedMemory<T, Locker>::find(const T& key, T** out) const {
  if (!locked_) throw Error("find(): Memory is not locked");
  for (unsigned i = 0; i < count_; ++i) {
    if (base_[i].pid() == key.pid()) {
      *out = base_ + i;
      return true;
    }
  }
  *out = nullptr;
  return false;
}

template <class T, class Locker>
void SharedMemory<T, Locker>::alloc(const T& obj) {
  if (!locked_) throw Error("alloc(): Memory is not locked");
  for (unsigned i = 0; i < count_; ++i) {
    if (base_[i].pid().empty()) {
      std::memcpy(static_cast<void*>(base_ + i), &obj, sizeof(T));
      return;
    }
  }
  throw Error("alloc(): No empty objects found");
}

}  // namespace Ipc

#endif  // ICAPSERVER_IPC_SHAREDMEMORY_H
