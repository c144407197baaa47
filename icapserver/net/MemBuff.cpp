/*
 * Forwards the buffer calls to the MemBuffImpl that each MemBuff owns, which keeps the bytes and
 * offsets; overloads that take another buffer first reduce it to a pointer and a length.
 */
#include "icapserver/net/MemBuff.h"

#include "icapserver/net/MemBuffImpl.h"

namespace Net {

MemBuff::MemBuff() : impl_(new MemBuffImpl()) {}

MemBuff::MemBuff(const MemBuff* other) : impl_(new MemBuffImpl(*other->impl_)) {}

MemBuff::MemBuff(const std::string& s) : impl_(new MemBuffImpl(s)) {}

MemBuff::MemBuff(const char* data, int64_t n) : impl_(new MemBuffImpl()) { impl_->Append(data, n); }

MemBuff::~MemBuff() {}

// Appending a buffer to itself works: MemBuffImpl copies bytes that lie in its own storage before
// it grows.
void MemBuff::Append(boost::shared_ptr<MemBuff> other) {
  Append(other->Get(), other->Length());
}

void MemBuff::Append(const char* data, int64_t n) { impl_->Append(data, n); }

void MemBuff::Append(const std::string& s) { impl_->Append(s); }

void MemBuff::Replace(const char* data, int64_t n, int64_t offset) { impl_->Replace(data, n, offset); }

void MemBuff::Replace(const std::string& s, int64_t offset) {
  Replace(s.data(), static_cast<int64_t>(s.size()), offset);
}

// An empty other can still extend the content: at offset 5, 3 bytes become 5.
void MemBuff::Replace(boost::shared_ptr<MemBuff> other, int64_t offset) {
  Replace(other->Get(), other->Length(), offset);
}

void MemBuff::Erase(int64_t n) { impl_->Erase(n); }

void MemBuff::Clear() { impl_->Clear(); }

char* MemBuff::Get() { return impl_->Get(); }

int64_t MemBuff::Length() const { return impl_->Length(); }

}  // namespace Net
