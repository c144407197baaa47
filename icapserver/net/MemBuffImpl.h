// Net::MemBuffImpl: the storage behind one Net::MemBuff. Used by the buffer
// façade and by the descriptor layer, which reads straight into the free tail;
// other components use Net::MemBuff.
//
//   storage:  | consumed  |      content       |     free tail     |
//             0         start                 end             size()
//
// Sizes and offsets are 64-bit so that large bodies never wrap in the 32-bit
// build. The storage never shrinks.
#ifndef ICAPSERVER_NET_MEMBUFFIMPL_H
#define ICAPSERVER_NET_MEMBUFFIMPL_H

#include <cstdint>
#include <string>
#include <vector>

namespace Net {

class MemBuffImpl {
 public:
  MemBuffImpl() : end_(0), start_(0) {}
  explicit MemBuffImpl(const std::string& s);

  void Append(const char* data, int64_t n);
  void Append(const std::string& s) { Append(s.data(), static_cast<int64_t>(s.size())); }
  // Overwrites the content from `offset` (counted from the first valid byte)
  // on, extending it when the data reaches past its end.
  void Replace(const char* data, int64_t n, int64_t offset);
  void Erase(int64_t n);
  void Clear() { end_ = start_ = 0; }
  char* Get() { return Length() > 0 ? &storage_[static_cast<size_t>(start_)] : nullptr; }
  int64_t Length() const { return end_ > start_ ? end_ - start_ : 0; }

  // Makes sure that at least n storage bytes follow the start offset. Content
  // may move to the front of the storage; pointers from Get() become invalid.
  void Resize(int64_t n);

  // The descriptor layer's view: where new bytes go, and how to commit them.
  char* Tail() { return storage_.data() + end_; }
  void Produce(int64_t n) { end_ += n; }
  int64_t StorageSize() const { return static_cast<int64_t>(storage_.size()); }
  int64_t EndOffset() const { return end_; }
  int64_t StartOffset() const { return start_; }

 private:
  // True when data points into the storage (the buffer's own bytes).
  bool Inside(const char* data) const;

  std::vector<char> storage_;
  int64_t end_;
  int64_t start_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_MEMBUFFIMPL_H
