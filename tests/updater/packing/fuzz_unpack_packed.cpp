// Unpacks arbitrary bytes as a packed file; only crashes, sanitizer reports
// and a result of the wrong size count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "updater/helper/ByteOrder.h"
#include "updater/helper/PackedFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  // The caller's limit keeps stated sizes within what a fuzzing run may hold.
  if (UnpackPackedBuffer(data, size, out, 64u << 20) && out.size() != LoadLe32(data + 4)) std::abort();
  return 0;
}
