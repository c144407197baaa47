// Net::MemBuff: the byte buffer that the Net layer passes between descriptors
// and the code that produces or consumes their data.
//
// A buffer holds a window of valid bytes (its content) inside a growable
// storage: Append adds bytes behind the content, Erase consumes from its front
// without moving anything, and reads land straight in the free tail (see
// MemBuffImpl.h for the layout). Buffers travel as boost::shared_ptr so that a
// buffer handed to an asynchronous write lives until the write is done; they
// are never copied by value: MemBuff(const MemBuff*) makes an independent copy.
//
// Sizes, offsets and lengths are 64-bit. One thread uses a buffer at a time.
// Public header.
#ifndef ICAPSERVER_NET_MEMBUFF_H
#define ICAPSERVER_NET_MEMBUFF_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace Net {

class MemBuffImpl;

class MemBuff {
 public:
  MemBuff();
  // An independent copy of *other (same content); other must not be null.
  explicit MemBuff(const MemBuff* other);
  explicit MemBuff(const std::string& s);
  MemBuff(const char* data, int64_t n);
  virtual ~MemBuff();

  MemBuff(const MemBuff&) = delete;
  MemBuff& operator=(const MemBuff&) = delete;

  // Appends the content of other (left unchanged).
  virtual void Append(boost::shared_ptr<MemBuff> other);
  virtual void Append(const char* data, int64_t n);
  virtual void Append(const std::string& s);
  // Overwrites the content from offset on, extending it when the new bytes
  // reach past its end. An offset past the end makes the gap content too.
  virtual void Replace(const char* data, int64_t n, int64_t offset);
  virtual void Replace(const std::string& s, int64_t offset);
  virtual void Replace(boost::shared_ptr<MemBuff> other, int64_t offset);
  // Drops the first n bytes; n >= Length() empties the buffer.
  virtual void Erase(int64_t n);
  // Empties the buffer; the storage keeps its size.
  virtual void Clear();
  // The first valid byte, or null when the buffer is empty. The pointer may
  // be written through; Append, Replace and Resize invalidate it.
  virtual char* Get();
  virtual int64_t Length() const;

  // The implementation, for the descriptor layer's direct reads.
  MemBuffImpl& impl() { return *impl_; }
  const MemBuffImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<MemBuffImpl> impl_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_MEMBUFF_H
