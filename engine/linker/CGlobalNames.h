// CGlobalNames: the global symbol table of one load: the engine's exports
// first, then the global names of each module in load order.
//
// Entries keep a copy of the name, the value (an address) and the owner (the
// module's CLink; null for the engine's own exports). Lookup is a linear,
// case-sensitive search from the first entry. Defining a name that exists
// replaces it and reports ORV_CB_DUPLICATE_GLOBAL: the later definition wins.
// Memory comes from the engine allocator; nothing throws.
//
// Internal header of the linker.
#ifndef ENGINE_LINKER_CGLOBALNAMES_H
#define ENGINE_LINKER_CGLOBALNAMES_H

#include <cstddef>

#include "engine/moxstd/MoxTypes.h"
#include "engine/scanner/OrvCallback.h"

class CLink;

class CGlobalNames {
 public:
  explicit CGlobalNames(const TOrvCallbackEx& world);
  ~CGlobalNames();
  CGlobalNames(const CGlobalNames&) = delete;
  CGlobalNames& operator=(const CGlobalNames&) = delete;

  // Defines `name`; returns `value`, or 0 when the entry cannot be made
  // (reported as ORV_CB_UNDEFINED_NAME).
  moxptr_t SetName(const char* name, moxptr_t value, const CLink* owner);
  // The value of the first entry called `name`, or 0; with `remove` the
  // entry is deleted.
  moxptr_t GetName(const char* name, bool remove);
  // Deletes every entry that `owner` defined.
  void RemoveOwner(const CLink* owner);
  // Deletes every entry, with a rotate callback at the first and after
  // every 101 entries.
  void FreeAll();
  size_t GetCount() const { return count_; }

 private:
  struct GName {
    char* name;
    moxptr_t value;
    const CLink* owner;
  };

  long Find(const char* name) const;
  void RemoveAt(size_t index);
  bool Grow();

  TOrvCallbackEx world_;
  GName** entries_;
  size_t count_;
  size_t capacity_;
};

#endif  // ENGINE_LINKER_CGLOBALNAMES_H
