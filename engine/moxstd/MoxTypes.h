// Small fixed-width types shared by the engine core.
//
// moxptr_t carries an address as a plain number wherever the engine passes
// one through a numeric interface: callback arguments, file handles handed
// to code modules, and the record addresses written into "meml://" and
// "shm://" names. It is exactly as wide as a pointer: 32 bits in the i386
// product, where the code modules of the bases expect 32-bit values, and 64
// bits in the native tree, so an address is never cut.
//
// Public header: every engine component may include it.
#ifndef ENGINE_MOXSTD_MOXTYPES_H
#define ENGINE_MOXSTD_MOXTYPES_H

#include <cstdint>

typedef uintptr_t moxptr_t;
static_assert(sizeof(moxptr_t) == sizeof(void*), "moxptr_t holds a whole address");

// The number that stands for `pointer`, and back.
inline moxptr_t mox_ptr_value(const void* pointer) { return reinterpret_cast<moxptr_t>(pointer); }
template <class T>
inline T* mox_ptr_cast(moxptr_t value) {
  return reinterpret_cast<T*>(value);
}

#endif  // ENGINE_MOXSTD_MOXTYPES_H
