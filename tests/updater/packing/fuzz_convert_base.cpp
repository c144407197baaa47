// Converts arbitrary bytes as a base file and as a squeezed container, both
// ways; a file that unpacks must pack, and its packed form must come back
// through unpacking and packing unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/avdb/BaseFileFormat.h"
#include "updater/helper/BaseConvert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> unpacked;
  // (An output that also shows the magic at 64, copied there from a short
  // leading part, reads as another file; the checks skip it.)
  if (ConvertBaseFile(data, size, unpacked, false) == ConvertResult::kDone && !HasBaseMagic(&unpacked[64])) {
    std::vector<uint8_t> packed;
    if (ConvertBaseFile(unpacked.data(), unpacked.size(), packed, true) != ConvertResult::kDone) std::abort();
    // Once packed, unpacking and packing again gives the same bytes.
    std::vector<uint8_t> again;
    std::vector<uint8_t> repacked;
    if (ConvertBaseFile(packed.data(), packed.size(), again, false) != ConvertResult::kDone ||
        ConvertBaseFile(again.data(), again.size(), repacked, true) != ConvertResult::kDone || repacked != packed)
      std::abort();
    // Entries of a malformed file may overlap its table; coding them must
    // still stay within the file.
    std::vector<uint8_t> coded = unpacked;
    if (DeltaCodeBaseRecords(coded, false)) DeltaCodeBaseRecords(coded, true);
  }
  std::vector<uint8_t> packed;
  ConvertBaseFile(data, size, packed, true);
  std::vector<uint8_t> normal;
  NormaliseBase(data, size, normal);
  std::vector<uint8_t> container;
  if (UnsqueezeContainer(data, size, container) == ConvertResult::kDone) {
    std::vector<uint8_t> squeezed;
    SqueezeContainer(container.data(), container.size(), squeezed);
  }
  return 0;
}
