/*
 * Wraps malloc and free so that a failed allocation reaches a replaceable notifier. The notifier
 * lives in a counted global record, so libmoxmem_Initialize must come before moxmem_set_notifier
 * for the installation to take effect. Allocation works without the record too, but its failures
 * then go unreported.
 */
#include "engine/moxstd/moxmem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct GlobalRecord {
  // Held inside the record, so the fallback notifier needs no allocation of its own and lives as
  // long as the record.
  INotification_libmoxmem default_notifier;
  INotification_libmoxmem* notifier;
  int32_t count;
};

GlobalRecord* g_record = nullptr;

void NotifyOutOfMemory() { mox_notify_out_of_resource(INotification_libmoxmem::eResourceMemory); }

}  // namespace

void mox_notify_out_of_resource(INotification_libmoxmem::EResource resource) {
  if (g_record != nullptr && g_record->notifier != nullptr) g_record->notifier->OutOfResource(resource);
}

int libmoxmem_Initialize() {
  if (g_record != nullptr) {
    ++g_record->count;
    return 1;
  }
  g_record = new (std::nothrow) GlobalRecord;
  if (g_record == nullptr) return 0;
  g_record->notifier = &g_record->default_notifier;
  g_record->count = 1;
  return 1;
}

void libmoxmem_Finalize() {
  if (g_record == nullptr) return;
  // After two initialisations the first call takes the count from 2 to 1 and keeps the record; the
  // second frees it.
  if (--g_record->count <= 0) {
    delete g_record;
    g_record = nullptr;
  }
}

void moxmem_set_notifier(INotification_libmoxmem* notifier) {
  if (g_record == nullptr) return;
  g_record->notifier = notifier != nullptr ? notifier : &g_record->default_notifier;
}

INotification_libmoxmem* moxmem_get_notifier() { return g_record != nullptr ? g_record->notifier : nullptr; }

void* mox_allocate_memory(size_t size) {
  // malloc(0) may return null, so asking for 1 byte keeps null meaning failure.
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) NotifyOutOfMemory();
  return block;
}

void mox_free_memory(void* block) { std::free(block); }

char* mox_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  char* copy = static_cast<char*>(mox_allocate_memory(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

namespace moxstd {
// The leading :: selects the global function; without it the call would recurse into itself.
void* mox_allocate_memory(size_t size) { return ::mox_allocate_memory(size); }
void mox_free_memory(void* block) { ::mox_free_memory(block); }
}  // namespace moxstd
