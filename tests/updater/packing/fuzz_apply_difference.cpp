// Applies arbitrary bytes as a difference to an arbitrary base. The input is
// a 2-byte base length (little-endian), the base, then the difference file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "updater/helper/DiffFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t base_length = data[0] | (data[1] << 8);
  if (base_length > size - 2) base_length = size - 2;
  const uint8_t* base = data + 2;
  const uint8_t* difference = base + base_length;
  const size_t difference_length = size - 2 - base_length;
  std::vector<uint8_t> out;
  ApplyDifference(base, base_length, difference, difference_length, out);
  // The payload decoder alone, with the same split.
  ApplyDifferencePayload(base, base_length, difference, difference_length, out);
  return 0;
}
