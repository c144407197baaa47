#include "updater/helper/Crc32.h"

#include <cstring>

namespace {

// Eight tables: entries[0] is the byte table of the polynomial; entries[k]
// advances a byte through k further zero bytes, so eight bytes take one
// step (slicing by eight).
struct Crc32Tables {
  uint32_t entries[8][256];
  Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int k = 1; k < 8; ++k) entries[k][i] = (entries[k - 1][i] >> 8) ^ entries[0][entries[k - 1][i] & 0xFF];
  }
};

const Crc32Tables kTables;

}  // namespace

uint32_t Crc32Update(const void* data, size_t length, uint32_t value) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the eight-byte step reads little-endian words");
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const auto& t = kTables.entries;
  for (; length >= 8; length -= 8, bytes += 8) {
    uint32_t low;
    uint32_t high;
    std::memcpy(&low, bytes, 4);
    std::memcpy(&high, bytes + 4, 4);
    low ^= value;
    value = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
            t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
  }
  for (; length > 0; --length, ++bytes) value = (value >> 8) ^ t[0][(value ^ *bytes) & 0xFF];
  return value;
}

uint32_t Crc32Standard(const void* data, size_t length) { return ~Crc32Update(data, length, 0xFFFFFFFFu); }
