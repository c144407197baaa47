// The tree library: nodes, properties, arrays and the stream reader.
#include "engine/datatree/DataTree.h"

#include <cstring>

namespace {

// Ids are compared without their top bit throughout, so two ids that differ only there count as
// the same id: DATA_Add and DATA_Add_Prop refuse such a pair as duplicates, and a search for
// either finds the other.
uint32_t Low31(uint32_t id) { return id & 0x7FFFFFFFu; }
bool IsArray(uint32_t id) { return (id & DATA_ARRAY_FLAG) != 0; }

// Bytes of a scalar value in memory (0: none or invalid).
unsigned ScalarSize(uint32_t type) {
  // These are widths in memory, used for PROP_Predict_Size: one-byte types count as 2 here
  // although FixedWidth gives 1, and strings count as their pointer, not their text.
  switch (type) {
    case 2: case 3: case 4: case 6: case 7: case 8: return 2;
    case 5: case 9: case 10: case 14: case 15: return 4;
    case 11: case 12: case 16: case 17: return 8;
    case 13: return 16;
    case 40: case 41: return sizeof(void*);
    case 42: return sizeof(DATA_Block);
    default: return 0;
  }
}

// Bytes a fixed scalar takes in a file and as the stored width.
unsigned FixedWidth(uint32_t type) {
  // Type 10 is the one whose file and memory widths differ: one byte in a stream, four in a value
  // or array element. DATA_ElementSize therefore handles it before falling through to this table.
  switch (type) {
    case 2: case 6: case 7: case 10: return 1;
    case 3: case 4: case 8: return 2;
    case 5: case 9: case 14: case 15: return 4;
    case 11: case 12: case 16: case 17: return 8;
    case 13: return 16;
    default: return 0;
  }
}

// Zeroing is part of the contract, not a convenience: CopyString and ReadScalar get their
// terminators from it, and DATA_Add relies on unset pointers being null when it cleans up after a
// failure.
void* Alloc(DATA_LibraryContext_s* library, size_t size) {
  void* block = library->alloc(size, library->context);
  if (block != nullptr) memset(block, 0, size);
  return block;
}
void Release(DATA_LibraryContext_s* library, void* block) {
  if (block != nullptr) library->release(block, library->context);
}

// Frees what one element of an array of `type` owns.
void FreeElement(DATA_LibraryContext_s* library, uint32_t type, uint8_t* element) {
  // Array storage is plain bytes, so the pointer or block is copied out with memcpy before use.
  // Fixed-width types own nothing and fall through.
  if (type == 40 || type == 41) {
    void* pointer;
    memcpy(&pointer, element, sizeof(pointer));
    Release(library, pointer);
  } else if (type == 42) {
    DATA_Block block;
    memcpy(&block, element, sizeof(block));
    Release(library, block.data);
  }
}

// Copies a string of `units` characters of `unit` bytes into new storage
// with a terminator.
void* CopyString(DATA_LibraryContext_s* library, const void* text, size_t units, size_t unit) {
  uint8_t* copy = static_cast<uint8_t*>(Alloc(library, (units + 1) * unit));
  if (copy != nullptr && units > 0) memcpy(copy, text, units * unit);
  return copy;
}

size_t WideLength(const uint16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// A null path means the node itself, which is how the DATA_ functions let callers pass either a
// node or a start node plus a path.
DATA_Node* Resolve(DATA_Node* node, DATA_Path path) { return path == nullptr ? node : DATA_Find(node, path); }

// Steps back from the property to the list entry that contains it, so the property must be
// embedded in a DATA_PropEntry; one that stands alone, filled by PROP_Init, must not be passed.
// The guard ends the walk after about 16 million entries should the list be circular.
DATA_Node* OwnerOf(DATA_Property* property) {
  // Walk the list to the owner property.
  DATA_PropEntry* entry = reinterpret_cast<DATA_PropEntry*>(reinterpret_cast<uint8_t*>(property) -
                                                            offsetof(DATA_PropEntry, prop));
  for (int guard = 0; entry != nullptr; entry = entry->next) {
    if (Low31(entry->prop.id) == DATA_ID_OWNER) return static_cast<DATA_Node*>(entry->prop.v.owner);
    if (++guard > (1 << 24)) break;
  }
  return nullptr;
}

}  // namespace

bool DATA_ValidType(uint32_t type) { return (type >= 1 && type <= 17) || (type >= 40 && type <= 42); }

unsigned DATA_ElementSize(uint32_t type) {
  if (type == 10) return 4;
  if (type == 40 || type == 41) return sizeof(void*);
  if (type == 42) return sizeof(DATA_Block);
  return FixedWidth(type);
}

// Reflected CRC-32 step by bit, with neither the starting nor the final inversion: the caller
// supplies the register and gets it back raw, so a run can be fed in pieces. The mask 0 - (crc &
// 1) is all ones when the low bit is set and zero otherwise, which replaces a branch.
uint32_t CountCRC32WithCRC(unsigned length, const void* data, uint32_t crc) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (unsigned i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;
}

// Calling again with a context that already exists succeeds only if both functions and the context
// pointer match. Nothing counts these calls, so a single DATA_Deinit_Library ends the context for
// all its users.
int DATA_Init_Library(DATA_LibraryContext_s** library, DATA_AllocFunc alloc, DATA_FreeFunc release, void* context) {
  if (library == nullptr || alloc == nullptr || release == nullptr) return 0;
  if (*library != nullptr) {
    return (*library)->alloc == alloc && (*library)->release == release && (*library)->context == context ? 1 : 0;
  }
  DATA_LibraryContext_s* made = static_cast<DATA_LibraryContext_s*>(alloc(sizeof(DATA_LibraryContext_s), context));
  if (made == nullptr) return 0;
  made->alloc = alloc;
  made->release = release;
  made->context = context;
  *library = made;
  return 1;
}

// Only the context record is released. Trees made with it must be removed first, because freeing
// them goes through this record's release function.
int DATA_Deinit_Library(DATA_LibraryContext_s** library) {
  if (library == nullptr || *library == nullptr) return 0;
  DATA_LibraryContext_s* record = *library;
  *library = nullptr;
  record->release(record, record->context);
  return 1;
}

// The array case adds up the id, count, capacity, the two 16-bit fields and the items pointer: 24
// bytes with 8-byte pointers. A scalar is the id plus its width in memory, so type 5 gives 8.
unsigned PROP_Predict_Size(uint32_t id) {
  if (IsArray(id)) return 4 + 4 + 4 + 2 + 2 + sizeof(void*);
  uint32_t type = DATA_TypeOf(id);
  return 4 + ScalarSize(type);
}

// A null property yields the type encoded in DATA_ID_VALUE instead of an error, so DATA_Get_Type
// gives that same answer when the node or property does not exist.
uint32_t PROP_Get_Type(DATA_Property* property) {
  return property == nullptr ? DATA_TypeOf(DATA_ID_VALUE) : DATA_TypeOf(property->id);
}
uint32_t PROP_Get_Id(DATA_Property* property) { return property == nullptr ? DATA_ID_VALUE : Low31(property->id); }

// Overwrites the array header without freeing anything, so it is meant for a property that owns no
// items yet. Type 1 has no element size and is refused.
int PROP_Arr_Init(DATA_Property* property) {
  if (property == nullptr) return 0;
  uint32_t type = DATA_TypeOf(property->id);
  unsigned size = DATA_ElementSize(type);
  if (size == 0) return 0;
  memset(&property->v.array, 0, sizeof(property->v.array));
  property->v.array.delta = 1;
  property->v.array.element_size = static_cast<uint16_t>(size);
  return 1;
}

uint32_t PROP_Arr_Count(DATA_Property* property) {
  if (property == nullptr || !IsArray(property->id) || DATA_TypeOf(property->id) == 1) return 0;
  return property->v.array.count;
}

// Returns the previous growth step; a step of 0 only queries it.
uint16_t PROP_Arr_Delta(DATA_Property* property, uint16_t step) {
  if (property == nullptr || !IsArray(property->id)) return 0;
  uint16_t old = property->v.array.delta;
  if (step != 0) property->v.array.delta = step;
  return old;
}

// Makes room for `extra` more elements without changing the count. On failure the old items and
// capacity stay as they were, so the caller can simply give up.
int PROP_Arr_Catch_Mem(DATA_LibraryContext_s* library, DATA_Property* property, uint32_t extra) {
  DATA_Array& a = property->v.array;
  uint64_t need = static_cast<uint64_t>(a.count) + extra;
  if (need <= a.capacity) return 1;
  uint64_t step = a.delta == 0 ? 1 : a.delta;
  uint64_t capacity = a.capacity;
  // Grows by whole steps, rounded up. With capacity 5, step 4 and need 7, (7 - 5 + 3) / 4 * 4 is
  // 4, giving 9. The 64-bit arithmetic keeps the sum from wrapping before the 2 GB limit below is
  // tested.
  capacity += (need - capacity + step - 1) / step * step;
  if (capacity * a.element_size > 0x7FFFFFFFu) return 0;
  uint8_t* items = static_cast<uint8_t*>(Alloc(library, static_cast<size_t>(capacity * a.element_size)));
  if (items == nullptr) return 0;
  if (a.items != nullptr) memcpy(items, a.items, static_cast<size_t>(a.count) * a.element_size);
  Release(library, a.items);
  a.items = items;
  a.capacity = static_cast<uint32_t>(capacity);
  return 1;
}

// Inserts one string or block per call, or as many fixed-width elements as fit wholly in `size`.
// An index past the end appends. Returns the bytes stored, including a string's terminator, and 0
// on failure. The property must have been through PROP_Arr_Init, since an element size of 0 is
// refused.
unsigned PROP_Arr_Insert(DATA_LibraryContext_s* library, DATA_Property* property, uint32_t index, const void* data,
                         unsigned size) {
  if (property == nullptr || !IsArray(property->id)) return 0;
  DATA_Array& a = property->v.array;
  const uint32_t type = DATA_TypeOf(property->id);
  if (a.element_size == 0 || type == 1) return 0;
  uint8_t element[sizeof(DATA_Block)];
  uint32_t count = 1;
  unsigned stored = size;
  if (type == 40 || type == 41) {
    size_t unit = type == 40 ? 1 : 2;
    if (data == nullptr) return 0;
    size_t units;
    // Size 0 means a terminated string to be measured. Otherwise size is in bytes, for wide text
    // too, and a terminator at its end is not counted twice: "ab" passed with size 2 or with size
    // 3 is stored as two characters plus a terminator, and both return 3.
    if (size == 0) {
      units = type == 40 ? strlen(static_cast<const char*>(data)) : WideLength(static_cast<const uint16_t*>(data));
    } else {
      units = size / unit;
      const uint8_t* last = static_cast<const uint8_t*>(data) + (units - (units > 0 ? 1 : 0)) * unit;
      bool terminated = units > 0 && (unit == 1 ? *last == 0 : (last[0] | last[1]) == 0);
      if (terminated) --units;
    }
    void* copy = CopyString(library, data, units, unit);
    if (copy == nullptr) return 0;
    memcpy(element, &copy, sizeof(copy));
    stored = static_cast<unsigned>((units + 1) * unit);
  } else if (type == 42) {
    if (size == 0) return 0;
    // A null data pointer with a size is allowed and gives a block of that many zero bytes, since
    // Alloc clears it.
    DATA_Block block = {size, static_cast<uint8_t*>(Alloc(library, size))};
    if (block.data == nullptr) return 0;
    if (data != nullptr) memcpy(block.data, data, size);
    memcpy(element, &block, sizeof(block));
  } else {
    count = size / a.element_size;
    if (count == 0) return 0;
  }
  // The copy made above belongs to no one until it is placed in the array, so it has to be freed
  // here if the array cannot grow. Making the copy first means a failed copy leaves the array
  // untouched.
  if (!PROP_Arr_Catch_Mem(library, property, count)) {
    if (type >= 40) FreeElement(library, type, element);
    return 0;
  }
  if (index > a.count) index = a.count;
  uint8_t* at = a.items + static_cast<size_t>(index) * a.element_size;
  // Opens a gap of `count` elements by shifting the tail; memmove is required because source and
  // target overlap whenever the tail is longer than the gap.
  memmove(at + static_cast<size_t>(count) * a.element_size, at, static_cast<size_t>(a.count - index) * a.element_size);
  if (type >= 40) {
    memcpy(at, element, a.element_size);
  } else if (type == 10) {
    // Any nonzero input is stored as 1, so readers of type 10 elements see only 0 or 1.
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t v;
      memcpy(&v, static_cast<const uint8_t*>(data) + 4 * i, 4);
      v = v != 0 ? 1 : 0;
      memcpy(at + 4 * i, &v, 4);
    }
  } else if (data != nullptr) {
    memcpy(at, data, static_cast<size_t>(count) * a.element_size);
  } else {
    // The gap still holds bytes of the elements that were shifted away, so it must be cleared
    // explicitly even though fresh storage starts out zeroed.
    memset(at, 0, static_cast<size_t>(count) * a.element_size);
  }
  a.count += count;
  return type >= 40 ? stored : count * a.element_size;
}

// With a null buffer it returns the size needed; otherwise it returns the bytes copied. Strings
// and blocks yield just the element at `first`, fixed-width types yield everything from `first` on
// that fits.
unsigned PROP_Arr_Get_Items(DATA_Property* property, uint32_t first, void* buffer, unsigned size) {
  if (property == nullptr || !IsArray(property->id)) return 0;
  const uint32_t type = DATA_TypeOf(property->id);
  DATA_Array& a = property->v.array;
  if (type == 1 || first >= a.count) return 0;
  const uint8_t* element = a.items + static_cast<size_t>(first) * a.element_size;
  if (type == 40 || type == 41) {
    const unsigned unit = type == 40 ? 1 : 2;
    void* pointer;
    memcpy(&pointer, element, sizeof(pointer));
    size_t units = type == 40 ? strlen(static_cast<const char*>(pointer)) : WideLength(static_cast<uint16_t*>(pointer));
    unsigned whole = static_cast<unsigned>((units + 1) * unit);
    if (buffer == nullptr) return whole;
    // A string that does not fit is cut and gets no terminator, so a caller has to compare the
    // result with the size from a null-buffer call. For wide text the count is rounded down to
    // avoid half a character.
    unsigned take = whole < size ? whole : size;
    if (unit == 2) take &= ~1u;
    memcpy(buffer, pointer, take);
    return take;
  }
  if (type == 42) {
    DATA_Block block;
    memcpy(&block, element, sizeof(block));
    if (buffer == nullptr) return block.length;
    unsigned take = block.length < size ? block.length : size;
    if (take > 0) memcpy(buffer, block.data, take);
    return take;
  }
  unsigned rest = (a.count - first) * a.element_size;
  if (buffer == nullptr) return rest;
  unsigned take = rest < size ? rest : size;
  // Copies whole elements only. With five 4-byte elements, first 2 and a 10-byte buffer, 12 bytes
  // remain, 10 would fit, and 8 are copied.
  take -= take % a.element_size;
  memcpy(buffer, element, take);
  return take;
}

// Element size and growth step are kept, so the emptied array can be filled again without
// PROP_Arr_Init. A property that is not an array counts as success.
int PROP_Arr_Free(DATA_LibraryContext_s* library, DATA_Property* property) {
  if (property == nullptr || !IsArray(property->id)) return 1;
  DATA_Array& a = property->v.array;
  const uint32_t type = DATA_TypeOf(property->id);
  if (type >= 40) {
    for (uint32_t i = 0; i < a.count; ++i) FreeElement(library, type, a.items + static_cast<size_t>(i) * a.element_size);
  }
  Release(library, a.items);
  a.items = nullptr;
  a.count = 0;
  a.capacity = 0;
  return 1;
}

// Frees what the property points to, not the property. Pointers are cleared afterwards, so a
// second call finds nothing to release.
void PROP_Free(DATA_LibraryContext_s* library, DATA_Property* property) {
  if (property == nullptr) return;
  const uint32_t type = DATA_TypeOf(property->id);
  if (IsArray(property->id)) {
    PROP_Arr_Free(library, property);
  } else if (type == 40) {
    Release(library, property->v.string);
    property->v.string = nullptr;
  } else if (type == 41) {
    Release(library, property->v.wide);
    property->v.wide = nullptr;
  } else if (type == 42) {
    Release(library, property->v.block.data);
    property->v.block.data = nullptr;
    property->v.block.length = 0;
  }
}

// How `value` is read depends on the type: types up to four bytes wide are carried in the pointer
// argument itself, while 8- and 16-byte types, strings, blocks and array elements are read through
// it. Returns the size stored, with 0 for a failure and also for clearing a string, block or
// array.
unsigned PROP_Set_Val(DATA_LibraryContext_s* library, DATA_Property* property, const void* value, unsigned size) {
  if (property == nullptr) return 0;
  const uint32_t type = DATA_TypeOf(property->id);
  if (IsArray(property->id)) {
    if (value == nullptr || size == 0) {
      PROP_Arr_Free(library, property);
      return 0;
    }
    // Setting an array appends to it. To replace the contents, clear it first with a null value or
    // size 0.
    return PROP_Arr_Insert(library, property, PROP_Arr_Count(property), value, size);
  }
  const uintptr_t scalar = reinterpret_cast<uintptr_t>(value);
  switch (type) {
    case 2: case 6: case 7:
      if (size > 1) return 0;
      property->v.bytes[0] = static_cast<uint8_t>(scalar);
      return 1;
    case 3: case 4: case 8:
      if (size != 0 && size != 2) return 0;
      property->v.u16 = static_cast<uint16_t>(scalar);
      return 2;
    case 5: case 9: case 14: case 15:
      if (size != 0 && size != 4) return 0;
      property->v.u32 = static_cast<uint32_t>(scalar);
      return 4;
    case 10:
      if (size != 0 && size != 4) return 0;
      property->v.u32 = static_cast<uint32_t>(scalar) != 0 ? 1 : 0;
      return 4;
    case 11: case 12: case 16: case 17: case 13: {
      unsigned width = type == 13 ? 16 : 8;
      // For these widths a null pointer stands for the value zero, because the number is passed by
      // address.
      if (size != 0 && size != width) return 0;
      if (value == nullptr) {
        memset(property->v.bytes, 0, width);
      } else {
        memcpy(property->v.bytes, value, width);
      }
      return width;
    }
    case 40: case 41: {
      const size_t unit = type == 40 ? 1 : 2;
      void*& storage = type == 40 ? reinterpret_cast<void*&>(property->v.string) : reinterpret_cast<void*&>(property->v.wide);
      if (value == nullptr) {
        Release(library, storage);
        storage = nullptr;
        return 0;
      }
      // Here size counts characters including the terminator, also for wide text, unlike the byte
      // count taken by PROP_Arr_Insert. "abc" with size 0 measures 4 units, stores 3 characters
      // and returns 4. The last unit of a given size is always replaced by a terminator.
      size_t units = size == 0 ? (type == 40 ? strlen(static_cast<const char*>(value)) + 1
                                             : WideLength(static_cast<const uint16_t*>(value)) + 1)
                               : size;
      // units counts the terminator; store units - 1 characters and a terminator.
      size_t chars = units > 0 ? units - 1 : 0;
      // The impossible length for missing storage makes even an empty string differ from it, so
      // storage is allocated. Text of the same length is overwritten in place.
      size_t old = storage == nullptr ? static_cast<size_t>(-1)
                                      : (type == 40 ? strlen(static_cast<char*>(storage)) : WideLength(static_cast<uint16_t*>(storage)));
      if (old != chars) {
        // The new storage is obtained before the old is released, so a failed allocation leaves
        // the previous string intact.
        void* fresh = Alloc(library, (chars + 1) * unit);
        if (fresh == nullptr) return 0;
        Release(library, storage);
        storage = fresh;
      }
      memcpy(storage, value, chars * unit);
      memset(static_cast<uint8_t*>(storage) + chars * unit, 0, unit);
      return static_cast<unsigned>(chars + 1);
    }
    case 42: {
      if (value == nullptr || size == 0) {
        Release(library, property->v.block.data);
        property->v.block.data = nullptr;
        property->v.block.length = 0;
        return 0;
      }
      // Storage is reused only for an exact size match; otherwise the new block is allocated
      // before the old one goes, so failure keeps the old contents.
      if (property->v.block.length != size || property->v.block.data == nullptr) {
        uint8_t* fresh = static_cast<uint8_t*>(Alloc(library, size));
        if (fresh == nullptr) return 0;
        Release(library, property->v.block.data);
        property->v.block.data = fresh;
        property->v.block.length = size;
      }
      memcpy(property->v.block.data, value, size);
      return size;
    }
    default:
      return 0;
  }
}

// Starts by clearing the property, so anything it owned before must already have been freed. An
// owner id passes the type test because the owner entry's id need not encode a valid value type.
int PROP_Init(DATA_LibraryContext_s* library, DATA_Property* property, uint32_t id, const void* value, unsigned size) {
  if (property == nullptr) return 0;
  const uint32_t type = DATA_TypeOf(id);
  if (!DATA_ValidType(type) && Low31(id) != DATA_ID_OWNER) return 0;
  memset(property, 0, sizeof(*property));
  property->id = id;
  if (IsArray(id)) {
    if (type == 1 || !PROP_Arr_Init(property)) return 0;
    if (value != nullptr && size != 0 && PROP_Arr_Insert(library, property, 0, value, size) == 0) return 0;
    return 1;
  }
  if (type == 1) return 1;
  // Strings and blocks without a value stay as null pointers. The stream reader depends on this:
  // it adds an empty property and then fills it.
  if (type >= 40 && value == nullptr) return 1;
  if (size == 0 && (value == nullptr || type == 42)) return 1;  // zero, or an empty block
  // PROP_Set_Val returns 0 on failure, but a null value here means a zero scalar, which the memset
  // has already provided, so that case succeeds whatever size was given.
  return PROP_Set_Val(library, property, value, size) != 0 || value == nullptr ? 1 : 0;
}

// The owner entry closes each node's property list and is hidden from callers, who see null there.
// Like PROP_Get_Dad, this needs a property embedded in a DATA_PropEntry.
DATA_Property* PROP_Get_Next(DATA_Property* property) {
  if (property == nullptr || Low31(property->id) == DATA_ID_OWNER) return nullptr;
  DATA_PropEntry* entry = reinterpret_cast<DATA_PropEntry*>(reinterpret_cast<uint8_t*>(property) -
                                                            offsetof(DATA_PropEntry, prop));
  DATA_PropEntry* next = entry->next;
  if (next == nullptr || Low31(next->prop.id) == DATA_ID_OWNER) return nullptr;
  return &next->prop;
}

DATA_Node* PROP_Get_Dad(DATA_Property* property) { return property == nullptr ? nullptr : OwnerOf(property); }

// Follows one child id per step until an id whose low 31 bits are zero, so a path must end with
// one. Any step without a match gives null.
DATA_Node* DATA_Find(DATA_Node* node, DATA_Path path) {
  if (path == nullptr) return node;
  for (; node != nullptr && Low31(*path) != 0; ++path) {
    DATA_Node* child = node->child;
    if (Low31(*path) == DATA_ID_INDEX) {
      // An index step takes its number from the current node's own one-byte value, counted from
      // zero: a value of 2 skips two children and goes to the third. Too large a number gives
      // null; a node whose value is not type 7 leads to its first child.
      if (DATA_TypeOf(node->self.prop.id) == 7) {
        for (uint32_t n = node->self.prop.v.bytes[0]; child != nullptr && n > 0; --n) child = child->sibling;
      }
    } else {
      while (child != nullptr && Low31(child->self.prop.id) != Low31(*path)) child = child->sibling;
    }
    node = child;
  }
  return node;
}

// Without a parent the path is ignored and the result is a root that the caller must later pass to
// DATA_Remove. Children are appended last, keeping insertion order, and an id already present
// among the children is refused.
DATA_Node* DATA_Add(DATA_LibraryContext_s* library, DATA_Node* parent, DATA_Path path, uint32_t id, const void* value,
                    unsigned size) {
  if (library == nullptr) return nullptr;
  if (parent != nullptr) {
    parent = Resolve(parent, path);
    if (parent == nullptr) return nullptr;
    for (DATA_Node* c = parent->child; c != nullptr; c = c->sibling) {
      if (Low31(c->self.prop.id) == Low31(id)) return nullptr;
    }
  }
  DATA_Node* node = static_cast<DATA_Node*>(Alloc(library, sizeof(DATA_Node)));
  DATA_PropEntry* owner = static_cast<DATA_PropEntry*>(Alloc(library, sizeof(DATA_PropEntry)));
  if (node == nullptr || owner == nullptr || !PROP_Init(library, &node->self.prop, id, value, size)) {
    // Both allocations are attempted before either is checked, so one may exist without the other.
    // If PROP_Init never ran, the node is still all zero and PROP_Free finds nothing to release.
    if (node != nullptr) PROP_Free(library, &node->self.prop);
    Release(library, node);
    Release(library, owner);
    return nullptr;
  }
  owner->prop.id = DATA_ID_OWNER;
  owner->prop.v.owner = node;
  // Every node gets an owner entry as the end of its property list; PROP_Get_Dad finds the node
  // through it and the property walks stop at it.
  node->self.next = owner;
  if (parent != nullptr) {
    node->parent = parent;
    DATA_Node** link = &parent->child;
    while (*link != nullptr) link = &(*link)->sibling;
    *link = node;
  }
  return node;
}

// New entries go just before the owner entry, so properties keep their order and the owner stays
// last. An owner id is refused because it would end the list early and hide what follows.
DATA_Property* DATA_Add_Prop(DATA_LibraryContext_s* library, DATA_Node* node, DATA_Path path, uint32_t id,
                             const void* value, unsigned size) {
  node = Resolve(node, path);
  if (library == nullptr || node == nullptr || Low31(id) == DATA_ID_OWNER) return nullptr;
  DATA_PropEntry* before = &node->self;
  while (before->next != nullptr && Low31(before->next->prop.id) != DATA_ID_OWNER) {
    if (Low31(before->next->prop.id) == Low31(id)) return nullptr;
    before = before->next;
  }
  DATA_PropEntry* entry = static_cast<DATA_PropEntry*>(Alloc(library, sizeof(DATA_PropEntry)));
  if (entry == nullptr) return nullptr;
  if (!PROP_Init(library, &entry->prop, id, value, size)) {
    PROP_Free(library, &entry->prop);
    Release(library, entry);
    return nullptr;
  }
  entry->next = before->next;
  before->next = entry;
  return &entry->prop;
}

// Id 0 and DATA_ID_VALUE both select the node's own value, which lives inside the node and not in
// a separate entry.
DATA_Property* DATA_Find_Prop(DATA_Node* node, DATA_Path path, uint32_t id) {
  node = Resolve(node, path);
  if (node == nullptr) return nullptr;
  if (Low31(id) == 0 || Low31(id) == DATA_ID_VALUE) return &node->self.prop;
  for (DATA_PropEntry* e = node->self.next; e != nullptr; e = e->next) {
    if (Low31(e->prop.id) == DATA_ID_OWNER) break;
    if (Low31(e->prop.id) == Low31(id)) return &e->prop;
  }
  return nullptr;
}

// Ownership passes to the caller; the children stay attached to the detached node.
DATA_Node* DATA_Detach(DATA_Node* node, DATA_Path path) {
  node = Resolve(node, path);
  if (node == nullptr) return nullptr;
  if (node->parent != nullptr) {
    DATA_Node** link = &node->parent->child;
    while (*link != nullptr && *link != node) link = &(*link)->sibling;
    if (*link == node) *link = node->sibling;
  }
  node->parent = nullptr;
  node->sibling = nullptr;
  return node;
}

// Bit 4 of flags makes the node a sibling of the target instead of its child. Both forms append at
// the end and refuse a duplicate id.
DATA_Node* DATA_Attach(DATA_Node* target, DATA_Path path, DATA_Node* node, unsigned flags) {
  target = Resolve(target, path);
  if (target == nullptr || node == nullptr || node == target) return nullptr;
  // Walking from the target up to its root catches an attempt to hang a node beneath its own
  // descendant, which would form a loop cut off from the tree.
  for (DATA_Node* up = target; up != nullptr; up = up->parent) {
    if (up == node) return nullptr;  // a node under itself
  }
  DATA_Node* parent = (flags & 4) != 0 ? target->parent : target;
  if ((flags & 4) != 0 && parent == nullptr) {
    // Siblings of a root: the chain starting at the target.
    for (DATA_Node* s = target; s != nullptr; s = s->sibling) {
      if (s != node && Low31(s->self.prop.id) == Low31(node->self.prop.id)) return nullptr;
    }
    DATA_Detach(node, nullptr);
    DATA_Node* last = target;
    while (last->sibling != nullptr) last = last->sibling;
    last->sibling = node;
    return node;
  }
  for (DATA_Node* c = parent->child; c != nullptr; c = c->sibling) {
    if (c != node && Low31(c->self.prop.id) == Low31(node->self.prop.id)) return nullptr;
  }
  // Detaching waits until the duplicate check has passed, so a refused node stays where it was.
  // Since that check skips the node itself, attaching it to its present parent moves it to the
  // end.
  DATA_Detach(node, nullptr);
  node->parent = parent;
  DATA_Node** link = &parent->child;
  while (*link != nullptr) link = &(*link)->sibling;
  *link = node;
  return node;
}

// Releases the node's properties and value but neither the node nor its children. The owner entry
// goes too, so DATA_Remove is the call for disposing of a node entirely.
void DATA_Free(DATA_LibraryContext_s* library, DATA_Node* node) {
  if (library == nullptr || node == nullptr) return;
  DATA_PropEntry* e = node->self.next;
  while (e != nullptr) {
    DATA_PropEntry* next = e->next;
    PROP_Free(library, &e->prop);
    Release(library, e);
    e = next;
  }
  node->self.next = nullptr;
  PROP_Free(library, &node->self.prop);
}

int DATA_Remove(DATA_LibraryContext_s* library, DATA_Node* node, DATA_Path path) {
  node = Resolve(node, path);
  if (library == nullptr || node == nullptr) return 0;
  // Detaching also clears the sibling link, which the loop below uses as its work list; without
  // that, the node's later siblings would be freed with it.
  DATA_Detach(node, nullptr);
  // Iterative: move every descendant to a work list, so depth needs no stack.
  DATA_Node* work = node;
  while (work != nullptr) {
    DATA_Node* current = work;
    work = current->sibling;
    // Put the children at the front of the work list.
    DATA_Node* child = current->child;
    while (child != nullptr) {
      // The sibling link is saved before it is reused to chain the child onto the work list. For a
      // node A with children B and C the order of release is A, C, B.
      DATA_Node* next = child->sibling;
      child->sibling = work;
      work = child;
      child = next;
    }
    DATA_Free(library, current);
    Release(library, current);
  }
  return 1;
}

uint32_t DATA_Get_Id(DATA_Node* node, DATA_Path path) {
  node = Resolve(node, path);
  return node == nullptr ? 0 : Low31(node->self.prop.id);
}

DATA_Node* DATA_Get_Dad(DATA_Node* node, DATA_Path path) {
  node = Resolve(node, path);
  return node == nullptr ? nullptr : node->parent;
}

// Siblings are linked forwards only, so this scans from the parent's first child. The first child
// and any root give null.
DATA_Node* DATA_Get_Prev(DATA_Node* node, DATA_Path path) {
  node = Resolve(node, path);
  if (node == nullptr || node->parent == nullptr) return nullptr;
  DATA_Node* prev = nullptr;
  for (DATA_Node* c = node->parent->child; c != nullptr && c != node; c = c->sibling) prev = c;
  return prev;
}

DATA_Node* DATA_Get_LastEx(DATA_Node* node, DATA_Path path, unsigned flags) {
  node = Resolve(node, path);
  if (node == nullptr) return nullptr;
  // With bit 4 of flags the search starts at the node and returns the last of its sibling chain;
  // without it, the last child, or null if there are none.
  DATA_Node* last = (flags & 4) != 0 ? node : node->child;
  while (last != nullptr && last->sibling != nullptr) last = last->sibling;
  return last;
}

uint32_t DATA_Get_Type(DATA_Node* node, DATA_Path path, uint32_t id) {
  return PROP_Get_Type(DATA_Find_Prop(node, path, id));
}

DATA_Property* DATA_Get_First_Prop(DATA_Node* node, DATA_Path path) {
  node = Resolve(node, path);
  return node == nullptr ? nullptr : &node->self.prop;
}

void* DATA_Get_Property_Item_Addr(DATA_Property* property) {
  if (property == nullptr) return nullptr;
  uint32_t type = DATA_TypeOf(property->id);
  // Type 1 has no storage, so it gets a non-null marker that tells "present" from "missing" and
  // must never be dereferenced. For strings and arrays the address returned is that of the pointer
  // or array header, not of the contents.
  if (type == 1) return reinterpret_cast<void*>(1);
  if ((type >= 2 && type <= 17) || (type >= 40 && type <= 42)) return &property->v;
  return nullptr;
}

unsigned DATA_Set_Val(DATA_LibraryContext_s* library, DATA_Node* node, DATA_Path path, uint32_t id,
                      const void* value, unsigned size) {
  // A missing node or property ends up as a null property, for which PROP_Set_Val returns 0.
  return PROP_Set_Val(library, DATA_Find_Prop(node, path, id), value, size);
}

// ---------------------------------------------------------------------------
// The stream reader.

namespace {

// Turns the caller's read function into a checked byte stream: Raw refills the buffer, Read adds
// the block checks on top, and ReadNode builds the tree from Read. Check values are fetched by
// Raw, so they count as consumed but enter neither the checksum nor the block position.
class StreamReader {
 public:
  StreamReader(DATA_LibraryContext_s* library, DATA_Reader* reader, uint8_t* buffer, unsigned size)
      : library_(library), reader_(reader), buffer_(buffer), size_(size) {}

  // Reads `count` bytes, checking each complete block's value.
  bool Read(void* out, unsigned count) {
    uint8_t* to = static_cast<uint8_t*>(out);
    while (count > 0) {
      // A full block is checked only when more data is wanted, so the last check value is left for
      // Finish. The test also guarantees that block_ - in_block_ below stays above zero.
      if (block_ != 0 && in_block_ >= block_ && !CheckValue()) return false;
      unsigned take = count;
      if (block_ != 0 && block_ - in_block_ < take) take = block_ - in_block_;
      if (!Raw(to, take)) return false;
      crc_ = CountCRC32WithCRC(take, to, crc_);
      in_block_ += take;
      since_check_ += take;
      to += take;
      count -= take;
    }
    return true;
  }
  // Header bytes: counted in the first block, register restarted after them.
  void StartBlocks(uint32_t block) {
    // The block position is deliberately left alone: the 10 header bytes already read use up part
    // of the first block. With a block size of 1020, the first check value comes after 1010
    // further bytes and later ones after 1020.
    block_ = block;
    crc_ = 0xFFFFFFFFu;
    since_check_ = 0;
  }
  // Uses since_check_ because in_block_ also includes the header and cannot tell whether unchecked
  // data is pending. A block size of 0 means the stream carries no check values.
  bool Finish() { return block_ == 0 || since_check_ == 0 || CheckValue(); }
  unsigned consumed() const { return consumed_; }

  DATA_Node* ReadNode(DATA_Node* parent, int depth, int flags);

 private:
  bool CheckValue() {
    uint8_t bytes[4];
    if (!Raw(bytes, 4)) return false;
    uint32_t stored = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    if (stored != crc_) return false;
    crc_ = 0xFFFFFFFFu;
    in_block_ = 0;
    since_check_ = 0;
    return true;
  }

  bool Raw(uint8_t* out, unsigned count) {
    while (count > 0) {
      if (at_ == have_) {
        if (ended_ || reader_ == nullptr || reader_->read == nullptr) return false;
        unsigned got = 0;
        // Refuses a reader that reports more bytes than the buffer holds, since the copy below
        // would run past its end. A successful read of 0 bytes marks the end for good, and the
        // reader is not asked again.
        if (!reader_->read(buffer_, size_, &got, reader_) || got > size_) return false;
        if (got == 0) {
          ended_ = true;
          return false;
        }
        at_ = 0;
        have_ = got;
      }
      unsigned take = have_ - at_ < count ? have_ - at_ : count;
      memcpy(out, buffer_ + at_, take);
      at_ += take;
      // Counts bytes handed out, not bytes fetched, so the underlying reader may already be
      // further ahead by what is left in the buffer.
      consumed_ += take;
      out += take;
      count -= take;
    }
    return true;
  }

  bool ReadValue(DATA_Property* property);
  bool ReadScalar(uint32_t type, uint8_t* memory);

  DATA_LibraryContext_s* library_;
  DATA_Reader* reader_;
  uint8_t* buffer_;
  unsigned size_;
  unsigned at_ = 0;
  unsigned have_ = 0;
  bool ended_ = false;
  uint32_t block_ = 1020;
  uint32_t in_block_ = 0;
  uint32_t since_check_ = 0;
  uint32_t crc_ = 0xFFFFFFFFu;
  unsigned consumed_ = 0;
};

// Assembles the number from its lowest byte up, so the result does not depend on the byte order or
// alignment of the machine.
template <class T>
bool ReadLe(StreamReader& reader, T& value) {
  uint8_t bytes[sizeof(T)];
  if (!reader.Read(bytes, sizeof(T))) return false;
  value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | (static_cast<T>(bytes[i]) << (8 * i)));
  return true;
}

// Reads one scalar of `type` in its file form into `memory` (the element
// or value storage).
bool StreamReader::ReadScalar(uint32_t type, uint8_t* memory) {
  if (type == 40 || type == 41 || type == 42) {
    uint16_t length;
    if (!ReadLe(*this, length)) return false;
    // This length marks a null string, as opposed to an empty one of length 0. For blocks it is an
    // ordinary length of 65535.
    if (type != 42 && length == 0xFFFF) {
      memset(memory, 0, sizeof(void*));
      return true;
    }
    const size_t unit = type == 41 ? 2 : 1;
    // The length is in bytes. The extra unit is already zero and terminates a narrow string, so
    // length 3 takes 4 bytes; for an empty block it keeps the request from being zero bytes.
    uint8_t* data = static_cast<uint8_t*>(Alloc(library_, static_cast<size_t>(length) + unit));
    if (data == nullptr) return false;
    // Nothing refers to the storage yet, so it must be released here. Once its pointer is copied
    // into `memory`, the property or array owns it.
    if (!Read(data, length)) {
      Release(library_, data);
      return false;
    }
    if (type == 42) {
      DATA_Block block = {length, data};
      memcpy(memory, &block, sizeof(block));
    } else {
      memcpy(memory, &data, sizeof(data));
    }
    return true;
  }
  unsigned width = FixedWidth(type);
  // Type 1 takes no bytes and succeeds; other types without a width fail the read.
  if (width == 0) return type == 1;
  uint8_t bytes[16];
  if (!Read(bytes, width)) return false;
  if (type == 10) {
    uint32_t v = bytes[0] != 0 ? 1 : 0;
    memcpy(memory, &v, 4);
  } else {
    memcpy(memory, bytes, width);
  }
  return true;
}

bool StreamReader::ReadValue(DATA_Property* property) {
  const uint32_t type = DATA_TypeOf(property->id);
  if (!IsArray(property->id)) {
    // The property was made empty; strings and blocks own what is read.
    return ReadScalar(type, property->v.bytes);
  }
  uint16_t count, delta;
  if (!ReadLe(*this, count) || !ReadLe(*this, delta)) return false;
  DATA_Array& a = property->v.array;
  a.delta = delta;
  if (count == 0) return true;
  // The count is a 16-bit number, so a damaged stream can ask for at most 65535 elements. A growth
  // step of 0 from the stream is treated as 1 by this call.
  if (!PROP_Arr_Catch_Mem(library_, property, count)) return false;
  if (type == 10) {
    // Type 10 arrays are packed eight to a byte, lowest bit first: 10 elements take (10 + 7) / 8 =
    // 2 bytes, and element 9 is bit 1 of the second. The buffer holds the largest count, 65535,
    // exactly.
    uint8_t bits[8192];
    unsigned bytes = (count + 7u) / 8u;
    if (!Read(bits, bytes)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t v = (bits[i / 8] >> (i % 8)) & 1;
      memcpy(a.items + 4 * i, &v, 4);
    }
    a.count = count;
    return true;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadScalar(type, a.items + static_cast<size_t>(i) * a.element_size)) return false;
    a.count = i + 1;  // what is read so far is owned by the array
  }
  return true;
}

// Reads flags, id, an optional value (bit 1), properties up to an owner id, then the first child
// (bit 2) and the siblings (bit 4). A negative `flags` means the flag byte is still in the stream.
// Each node joins its parent before its contents are read, so duplicate ids fail the load and
// removing the root cleans up a partial tree.
DATA_Node* StreamReader::ReadNode(DATA_Node* parent, int depth, int flags) {
  // Depth rises for siblings as well as children, since a sibling may carry bit 4 itself; the
  // limit therefore bounds the whole recursion.
  if (depth > kDataMaxDepth) return nullptr;
  if (flags < 0) {
    uint8_t byte;
    if (!Read(&byte, 1)) return nullptr;
    flags = byte;
  }
  if (flags >= 8) return nullptr;
  uint32_t id;
  if (!ReadLe(*this, id)) return nullptr;
  DATA_Node* node = DATA_Add(library_, parent, nullptr, id, nullptr, 0);
  if (node == nullptr) return nullptr;
  bool ok = (flags & 1) == 0 || ReadValue(&node->self.prop);
  while (ok) {
    uint32_t property_id;
    if (!ReadLe(*this, property_id)) {
      ok = false;
      break;
    }
    if (Low31(property_id) == DATA_ID_OWNER) break;
    DATA_Property* property = DATA_Add_Prop(library_, node, nullptr, property_id, nullptr, 0);
    ok = property != nullptr && ReadValue(property);
  }
  if (ok && (flags & 2) != 0) ok = ReadNode(node, depth + 1, -1) != nullptr;
  if (ok && (flags & 4) != 0) {
    for (;;) {
      uint8_t next;
      if (!Read(&next, 1)) {
        ok = false;
        break;
      }
      // The end mark can share its place with a flag byte because flags of 8 and above are
      // refused. Any other byte is the sibling's flags and is passed on, having already been taken
      // from the stream.
      if (next == 0xFF) break;
      DATA_Node* sibling = ReadNode(parent, depth + 1, next);
      if (sibling == nullptr) {
        ok = false;
        break;
      }
      // A root's siblings have no parent to hang from: they are read to
      // keep the stream in step, then let go.
      if (parent == nullptr) DATA_Remove(library_, sibling, nullptr);
    }
  }
  if (!ok) {
    // The caller removes the whole tree; a root removes itself.
    if (parent == nullptr) DATA_Remove(library_, node, nullptr);
    return nullptr;
  }
  return node;
}

}  // namespace

// Loads one tree from a reader; the caller owns the root and frees it with DATA_Remove. The buffer
// is scratch space for the duration of the call. `consumed` stays 0 if the header is rejected, and
// otherwise reports the bytes used even when the tree itself fails.
DATA_Node* DATA_Deserialize(DATA_LibraryContext_s* library, DATA_Reader* reader, void* buffer, unsigned buffer_size,
                            unsigned* consumed) {
  if (consumed != nullptr) *consumed = 0;
  if (library == nullptr || buffer == nullptr || buffer_size == 0) return nullptr;
  StreamReader stream(library, reader, static_cast<uint8_t*>(buffer), buffer_size);
  uint8_t magic[2];
  uint32_t version = 0, block = 0;
  if (!stream.Read(magic, 2) || magic[0] != 0xAD || magic[1] != 0xAD || !ReadLe(stream, version) || version != 1 ||
      !ReadLe(stream, block)) {
    return nullptr;
  }
  // The header takes 2 + 4 + 4 = 10 bytes of the first block, so a smaller or equal block size
  // would leave no room for data in it.
  if (block != 0 && block <= 10) return nullptr;
  stream.StartBlocks(block);
  DATA_Node* root = stream.ReadNode(nullptr, 0, -1);
  // The last, usually partial block has its check value after the tree, so a tree that was read
  // completely can still be rejected here.
  if (root != nullptr && !stream.Finish()) {
    DATA_Remove(library, root, nullptr);
    root = nullptr;
  }
  if (consumed != nullptr) *consumed = stream.consumed();
  return root;
}
