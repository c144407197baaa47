#include "icapserver/ipc/ShmLocker.h"

#include <sys/sem.h>

#include <cerrno>

namespace Ipc {

namespace {

void Step(int id, short delta) {
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  while (semop(id, &op, 1) == -1 && errno == EINTR) {
  }
}

}  // namespace

void ShmLocker::lock() const { Step(id_, -1); }

void ShmLocker::unlock() const { Step(id_, 1); }

}  // namespace Ipc
