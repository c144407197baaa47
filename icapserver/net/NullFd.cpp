/*
 * Serves NullFd objects from a shared pool of fixed-size blocks, and objects of any other size
 * from the general heap.
 */
#include "icapserver/net/NullFd.h"

#include <boost/pool/singleton_pool.hpp>
#include <new>

namespace Net {

namespace {
struct NullFdPoolTag {};
typedef boost::singleton_pool<NullFdPoolTag, sizeof(NullFd), boost::default_user_allocator_new_delete,
                              boost::details::pool::default_mutex, 32, 0>
    NullFdPool;
}  // namespace

void* NullFd::operator new(std::size_t size) {
  // A larger subclass does not fit the pool's blocks.
  if (size != sizeof(NullFd)) return ::operator new(size);
  void* block = NullFdPool::malloc();
  if (!block) throw std::bad_alloc();
  return block;
}

void NullFd::operator delete(void* block, std::size_t size) {
  if (!block) return;
  // Must mirror the test in operator new; the virtual destructor makes size that of the real
  // object, even through a base pointer.
  if (size != sizeof(NullFd)) {
    ::operator delete(block);
    return;
  }
  NullFdPool::free(block);
}

}  // namespace Net
