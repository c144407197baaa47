// Ipc::SharedObject: one shared record (the manager's counters) in a segment
// of its own with its own lock. Callers either use get(), which takes and
// releases the lock itself, or lock the memory and reach the record through
// memory().get(0, ...).
#ifndef ICAPSERVER_IPC_SHAREDOBJECT_H
#define ICAPSERVER_IPC_SHAREDOBJECT_H

#include <boost/shared_ptr.hpp>

#include "icapserver/ipc/SharedMemory.h"

namespace Ipc {

template <class Value, class Locker, template <class, class> class Memory>
class SharedObject {
 public:
  typedef Memory<Value, Locker> memory_type;

  SharedObject() : memory_(new memory_type(1)) {}

  memory_type& memory() const { return *memory_; }
  const boost::shared_ptr<memory_type>& shared_memory() const { return memory_; }
  void lock() { memory_->lock(); }
  void unlock() { memory_->unlock(); }
  // The record; the caller holds the lock.
  void get(unsigned index, Value** out) const { memory_->get(index, out); }

  // Reads one counter under the record's lock; with reset the counter is set
  // to 0 in the same locked step, so nothing is lost between read and reset.
  template <class Key>
  void get(const Key& key, long long& out, bool reset = false) {
    ScopedShmLock<memory_type> guard(*memory_);
    Value* record = nullptr;
    memory_->get(0, &record);
    record->get(key, out);
    if (reset) record->set(key, 0);
  }

 private:
  boost::shared_ptr<memory_type> memory_;
};

}  // namespace Ipc

#endif  // ICAPSERVER_IPC_SHAREDOBJECT_H
