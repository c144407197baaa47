#include "updater/helper/Base64.h"

#include <cstddef>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a standard alphabet character, 64 for "=", -1 for anything else.
int StandardValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return -1;
}

struct UrlSafeTable {
  char code[64];
  signed char value[256];
};

const UrlSafeTable& UrlSafe() {
  static const UrlSafeTable table = [] {
    UrlSafeTable t;
    for (int i = 0; i < 256; ++i) t.value[i] = -1;
    for (int i = 0; i < 64; ++i) {
      t.code[i] = i == 62 ? '-' : i == 63 ? '_' : kAlphabet[i];
      t.value[static_cast<unsigned char>(t.code[i])] = static_cast<signed char>(i);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::vector<char> Base64Encode(const void* data, int length) {
  if (!data || length < 0) length = 0;
  size_t input = static_cast<size_t>(length);
  size_t characters = (input + 2) / 3 * 4;
  std::vector<char> out(characters + characters / 76 * 2 + 1, '\0');
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= input; i += 3) {
    uint32_t group =
        (static_cast<uint32_t>(bytes[i]) << 16) | (static_cast<uint32_t>(bytes[i + 1]) << 8) | bytes[i + 2];
    out[o++] = kAlphabet[(group >> 18) & 63];
    out[o++] = kAlphabet[(group >> 12) & 63];
    out[o++] = kAlphabet[(group >> 6) & 63];
    out[o++] = kAlphabet[group & 63];
  }
  size_t rest = input - i;
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    out[o++] = kAlphabet[(group >> 18) & 63];
    out[o++] = kAlphabet[(group >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::vector<uint8_t> Base64Decode(const char* text) {
  std::vector<uint8_t> out;
  if (!text) return out;
  int group[4];
  int count = 0;
  for (const char* p = text; *p; ++p) {
    int value = StandardValue(static_cast<unsigned char>(*p));
    if (value < 0) continue;
    group[count++] = value;
    if (count < 4) continue;
    count = 0;
    uint32_t bits = (static_cast<uint32_t>(group[0] & 63) << 18) |
                    (static_cast<uint32_t>(group[1] & 63) << 12) |
                    (static_cast<uint32_t>(group[2] & 63) << 6) | static_cast<uint32_t>(group[3] & 63);
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (group[3] == 64 && group[2] == 64) continue;
    out.push_back(static_cast<uint8_t>(bits >> 8));
    if (group[3] == 64) continue;
    out.push_back(static_cast<uint8_t>(bits));
  }
  // An unpadded tail: two characters carry one byte, three carry two.
  if (count >= 2 && group[1] != 64) {
    uint32_t bits = (static_cast<uint32_t>(group[0] & 63) << 18) | (static_cast<uint32_t>(group[1]) << 12);
    bool two = count == 3 && group[2] != 64;
    if (two) bits |= static_cast<uint32_t>(group[2]) << 6;
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (two) out.push_back(static_cast<uint8_t>(bits >> 8));
  }
  return out;
}

void InitUrlSafeCodeTable() { UrlSafe(); }

bool EncodeUrlSafe64(const void* source, int count, char* destination, int capacity, int* written, bool pad) {
  if (written) *written = 0;
  if (!source || !destination) return false;
  const UrlSafeTable& table = UrlSafe();
  const unsigned char* bytes = static_cast<const unsigned char*>(source);
  int n = 0;
  uint32_t bits = 0;
  int held = 0;
  for (int i = 0; i < count && n < capacity; ++i) {
    bits |= static_cast<uint32_t>(bytes[i]) << held;
    held += 8;
    while (held >= 6 && n < capacity) {
      destination[n++] = table.code[bits & 63];
      bits >>= 6;
      held -= 6;
    }
  }
  if (held > 0 && n < capacity) destination[n++] = table.code[bits & 63];
  if (pad) {
    while (n % 4 != 0 && n < capacity) destination[n++] = '=';
  }
  if (written) *written = n;
  return true;
}

bool DecodeUrlSafe64(const char* text, int length, void* destination, int capacity, int* written) {
  if (written) *written = 0;
  if (!text || !destination || length < 0) return false;
  const UrlSafeTable& table = UrlSafe();
  unsigned char* out = static_cast<unsigned char*>(destination);
  int n = 0;
  uint32_t bits = 0;
  int held = 0;
  int i = 0;
  for (; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n' || c == '=') continue;
    int value = table.value[c];
    if (value < 0) break;
    bits |= static_cast<uint32_t>(value) << held;
    held += 6;
    if (held >= 8) {
      if (n >= capacity) break;
      out[n++] = static_cast<unsigned char>(bits);
      bits >>= 8;
      held -= 8;
    }
  }
  if (written) *written = n;
  return i == length;
}

bool EncodeNumberUrlSafe(uint32_t number, char* destination, int capacity, int* written) {
  if (written) *written = 0;
  if (!destination) return false;
  const UrlSafeTable& table = UrlSafe();
  int n = 0;
  do {
    if (n >= capacity) {
      if (written) *written = 0;
      return false;
    }
    uint32_t value = number & 31;
    number >>= 5;
    if (number != 0) value += 32;
    destination[n++] = table.code[value];
  } while (number != 0);
  if (written) *written = n;
  return true;
}

bool DecodeNumberUrlSafe(const char* text, int length, uint32_t* number, int* used) {
  if (used) *used = 0;
  if (!text || !number) return false;
  const UrlSafeTable& table = UrlSafe();
  uint32_t result = 0;
  for (int i = 0; i < length; ++i) {
    int value = table.value[static_cast<unsigned char>(text[i])];
    if (value < 0) return false;
    int shift = 5 * i;
    uint32_t piece = static_cast<uint32_t>(value & 31);
    // 32 bits take at most 7 characters, the last holding 2 bits.
    if (shift >= 32 || (shift == 30 && piece > 3)) return false;
    result |= piece << shift;
    if (!(value & 32)) {
      *number = result;
      if (used) *used = i + 1;
      return true;
    }
  }
  return false;
}
