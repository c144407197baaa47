#include "icapserver/net/MemBuffImpl.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace Net {

namespace {
// The first growth of a buffer gives it at least this much storage.
const int64_t kMinStorage = 1024;
}  // namespace

MemBuffImpl::MemBuffImpl(const std::string& s)
    : storage_(s.begin(), s.end()), end_(static_cast<int64_t>(s.size())), start_(0) {}

void MemBuffImpl::Resize(int64_t n) {
  if (n <= StorageSize() - start_) return;
  // Growing anyway: move the content to the front first, so that a buffer fed
  // at its back and consumed at its front does not keep its consumed bytes
  // forever.
  if (start_ > 0) {
    int64_t length = Length();
    if (length > 0) memmove(storage_.data(), storage_.data() + start_, static_cast<size_t>(length));
    start_ = 0;
    end_ = length;
    if (n <= StorageSize()) return;
  }
  int64_t target = n < kMinStorage ? kMinStorage : n;
  if (static_cast<uint64_t>(target) > std::numeric_limits<size_t>::max() / 2) throw std::bad_alloc();
  storage_.resize(static_cast<size_t>(target), '\0');
}

bool MemBuffImpl::Inside(const char* data) const {
  // Compared as integers: pointers into different objects have no order.
  const uintptr_t p = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = reinterpret_cast<uintptr_t>(storage_.data());
  return !storage_.empty() && p >= first && p < first + storage_.size();
}

void MemBuffImpl::Append(const char* data, int64_t n) {
  if (n <= 0) return;
  // Growing may free or move the storage that the bytes come from.
  if (Inside(data)) {
    const std::vector<char> copy(data, data + n);
    Append(copy.data(), n);
    return;
  }
  Resize(Length() + n);
  memcpy(Tail(), data, static_cast<size_t>(n));
  end_ += n;
}

void MemBuffImpl::Replace(const char* data, int64_t n, int64_t offset) {
  if (n < 0 || offset < 0) return;
  if (n > 0 && Inside(data)) {
    const std::vector<char> copy(data, data + n);
    Replace(copy.data(), n, offset);
    return;
  }
  Resize(n + offset);
  if (n > 0) memcpy(storage_.data() + start_ + offset, data, static_cast<size_t>(n));
  if (start_ + offset + n > end_) end_ = start_ + offset + n;
}

void MemBuffImpl::Erase(int64_t n) {
  if (n < Length()) {
    if (n > 0) start_ += n;
  } else {
    end_ = start_ = 0;
  }
}

}  // namespace Net
