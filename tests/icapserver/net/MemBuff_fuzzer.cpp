// Runs a sequence of buffer operations taken from the input against a plain
// string that models the content, and stops at the first difference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "icapserver/net/MemBuff.h"

namespace {

std::string Content(Net::MemBuff& b) { return b.Length() ? std::string(b.Get(), b.Length()) : std::string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Net::MemBuff buffer;
  std::string model;
  size_t at = 0;
  while (at + 2 <= size) {
    uint8_t op = data[at] % 8;
    size_t n = data[at + 1];
    at += 2;
    size_t available = size - at < n ? size - at : n;
    const char* bytes = reinterpret_cast<const char*>(data + at);
    switch (op) {
      case 0:  // append
        buffer.Append(bytes, static_cast<int64_t>(available));
        model.append(bytes, available);
        at += available;
        break;
      case 1:  // erase
        buffer.Erase(static_cast<int64_t>(n));
        model.erase(0, n);
        break;
      case 2: {  // replace inside or at the end of the content
        size_t offset = model.empty() ? 0 : n % (model.size() + 1);
        size_t count = available / 2;
        buffer.Replace(bytes, static_cast<int64_t>(count), static_cast<int64_t>(offset));
        if (offset + count > model.size()) model.resize(offset + count);
        model.replace(offset, count, bytes, count);
        at += count;
        break;
      }
      case 3:  // clear
        buffer.Clear();
        model.clear();
        break;
      case 4: {  // an independent copy
        Net::MemBuff copy(&buffer);
        if (Content(copy) != model) abort();
        if (copy.Length() > 0) copy.Get()[0] ^= 1;
        copy.Append("x", 1);
        break;
      }
      case 5:  // write through the pointer
        if (!model.empty()) {
          buffer.Get()[n % model.size()] = static_cast<char>(n);
          model[n % model.size()] = static_cast<char>(n);
        }
        break;
      case 6:  // append a piece of the buffer's own content (bounded growth)
        if (!model.empty() && model.size() < 65536) {
          const size_t from = n % model.size();
          const size_t count = model.size() - from;
          buffer.Append(buffer.Get() + from, static_cast<int64_t>(count));
          model.append(model, from, count);
        }
        break;
      case 7:  // replace from the buffer's own content
        if (!model.empty()) {
          const size_t from = n % model.size();
          const size_t offset = (n * 7) % (model.size() + 1);
          const size_t count = model.size() - from;
          buffer.Replace(buffer.Get() + from, static_cast<int64_t>(count), static_cast<int64_t>(offset));
          const std::string piece = model.substr(from, count);
          if (offset + count > model.size()) model.resize(offset + count);
          model.replace(offset, count, piece);
        }
        break;
    }
    if (Content(buffer) != model) abort();
    if (buffer.Length() == 0 && buffer.Get() != nullptr) abort();
  }
  return 0;
}
