// The engine's allocation front: a process-wide record that holds the
// notifier told when memory runs out, counted by Initialize/Finalize.
//
// Nothing here throws. A failed allocation tells the installed notifier
// (OutOfResource(memory)) once, when the record exists, and answers null.
// The record is not locked: initialise, install and finalise from one
// thread (the engine core is single-threaded).
//
// Public header.
#ifndef ENGINE_MOXSTD_MOXMEM_H
#define ENGINE_MOXSTD_MOXMEM_H

#include <cstddef>

// Told by the allocator when a request cannot be met. The base body does
// nothing; the engine facade derives its notifier from it.
class INotification_libmoxmem {
 public:
  enum EResource { eResourceMemory = 0, eResourcePages = 1 };
  virtual ~INotification_libmoxmem() {}
  virtual void OutOfResource(EResource /*resource*/) {}
};

// First call creates the record (count 1, do-nothing notifier); later calls
// add 1. Returns 1, or 0 when the record cannot be made.
int libmoxmem_Initialize();
// Subtracts 1; at 0 (or when the count was not positive) frees the record,
// after which no notifier is installed.
void libmoxmem_Finalize();
// Installs `notifier` (not owned; it must outlive its installation), or the
// do-nothing notifier for null. Ignored while there is no record.
void moxmem_set_notifier(INotification_libmoxmem* notifier);
// The notifier installed now, or null while there is no record.
INotification_libmoxmem* moxmem_get_notifier();

// Tells the installed notifier that `resource` ran out; nothing while there
// is no record. Used by allocators outside this file (memory pages).
void mox_notify_out_of_resource(INotification_libmoxmem::EResource resource);

// A heap block of `size` bytes, or null after telling the notifier.
void* mox_allocate_memory(size_t size);
// Frees a block of mox_allocate_memory; null is allowed.
void mox_free_memory(void* block);
// A heap copy of a zero-terminated text (free it with mox_free_memory), or
// null after telling the notifier; null text gives null.
char* mox_strdup(const char* text);

namespace moxstd {
// The same two operations, for the containers.
void* mox_allocate_memory(size_t size);
void mox_free_memory(void* block);
}  // namespace moxstd

#endif  // ENGINE_MOXSTD_MOXMEM_H
