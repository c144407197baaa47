/*
 * Keeps named addresses in a growing array of pointers to separately allocated entries. SetName
 * drops an older entry through GetName before it appends the new one, so a replaced name moves to
 * the end. RemoveAt closes gaps without changing the order, on which the first-match search of
 * Find depends.
 */
#include "engine/linker/CGlobalNames.h"

#include <cstring>

#include "engine/moxstd/moxmem.h"

CGlobalNames::CGlobalNames(const TOrvCallbackEx& world)
    : world_(world), entries_(nullptr), count_(0), capacity_(0) {}

CGlobalNames::~CGlobalNames() {
  FreeAll();
  mox_free_memory(entries_);
}

long CGlobalNames::Find(const char* name) const {
  for (size_t i = 0; i < count_; ++i) {
    if (std::strcmp(entries_[i]->name, name) == 0) return static_cast<long>(i);
  }
  return -1;
}

void CGlobalNames::RemoveAt(size_t index) {
  mox_free_memory(entries_[index]->name);
  mox_free_memory(entries_[index]);
  std::memmove(entries_ + index, entries_ + index + 1, (count_ - index - 1) * sizeof(GName*));
  --count_;
}

bool CGlobalNames::Grow() {
  // Grows by an eighth of the count, held between 4 and 1024: 0 entries add 4 slots, 80 add 10. If
  // allocation fails, the old array stays in use.
  size_t step = count_ / 8;
  if (step < 4) step = 4;
  if (step > 1024) step = 1024;
  size_t capacity = capacity_ + step;
  GName** entries = static_cast<GName**>(mox_allocate_memory(capacity * sizeof(GName*)));
  if (entries == nullptr) return false;
  if (count_ != 0) std::memcpy(entries, entries_, count_ * sizeof(GName*));
  mox_free_memory(entries_);
  entries_ = entries;
  capacity_ = capacity;
  return true;
}

moxptr_t CGlobalNames::SetName(const char* name, moxptr_t value, const CLink* owner) {
  if (GetName(name, true) != 0) world_.Call(ORV_CB_DUPLICATE_GLOBAL, name);
  GName* entry = nullptr;
  if (count_ < capacity_ || Grow()) entry = static_cast<GName*>(mox_allocate_memory(sizeof(GName)));
  char* copy = entry != nullptr ? mox_strdup(name) : nullptr;
  // A null copy covers all three failures: no slot, no entry or no name. The array is still
  // unchanged here, so only the entry needs freeing.
  if (copy == nullptr) {
    mox_free_memory(entry);
    world_.Call(ORV_CB_UNDEFINED_NAME, name);
    return 0;
  }
  entry->name = copy;
  entry->value = value;
  entry->owner = owner;
  entries_[count_++] = entry;
  return value;
}

moxptr_t CGlobalNames::GetName(const char* name, bool remove) {
  long index = Find(name);
  if (index < 0) return 0;
  moxptr_t value = entries_[index]->value;
  if (remove) RemoveAt(static_cast<size_t>(index));
  return value;
}

void CGlobalNames::RemoveOwner(const CLink* owner) {
  if (owner == nullptr) return;
  size_t i = 0;
  while (i < count_) {
    if (entries_[i]->owner == owner) {
      // The next entry has moved into slot i, so i must not advance.
      RemoveAt(i);
    } else {
      ++i;
    }
  }
}

void CGlobalNames::FreeAll() {
  for (size_t i = 0; i < count_; ++i) {
    if (i % 101 == 0) world_.Rotate(moxptr_t(0));
    mox_free_memory(entries_[i]->name);
    mox_free_memory(entries_[i]);
  }
  count_ = 0;
}
