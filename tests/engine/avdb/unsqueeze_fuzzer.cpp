// Fuzz target: the unsqueezer over any stream, with an output size the
// input chooses; it must stay inside both buffers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/avdb/BaseFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t capacity = (static_cast<size_t>(data[0]) << 8 | data[1]) * 4;
  // Exact-size copies so any read or write outside shows up.
  std::vector<uint8_t> input(data + 2, data + size);
  std::vector<uint8_t> output(capacity);
  int64_t produced = unsqu_y(input.data(), input.size(), output.data(), output.size(), nullptr, nullptr);
  if (produced > static_cast<int64_t>(capacity)) __builtin_trap();
  return 0;
}
