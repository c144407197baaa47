#include "updater/helper/Crc32.h"

namespace {

struct Crc32Table {
  uint32_t entries[256];
  Crc32Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};

const Crc32Table kTable;

}  // namespace

uint32_t Crc32Update(const void* data, size_t length, uint32_t value) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) value = (value >> 8) ^ kTable.entries[(value ^ bytes[i]) & 0xFF];
  return value;
}

uint32_t Crc32Standard(const void* data, size_t length) { return ~Crc32Update(data, length, 0xFFFFFFFFu); }
