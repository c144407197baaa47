// Text encoding of keys and signatures, byte helpers and memory hooks.
#include <cstdlib>
#include <cstring>

#include "engine/sign/Sign.h"

// The project's alphabet: 64 printable characters, none of them a blank, a
// quote or a path separator.
const char kSignAlphabet[65] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$";

namespace {

int CharValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  if (c == '#') return 62;
  if (c == '$') return 63;
  return -1;
}

int TextSize(int count) { return count / 3 * 4 + (count % 3 == 2 ? 3 : count % 3 == 1 ? 2 : 0); }

// Encodes one group of up to 3 bytes into 2 to 4 characters.
void EncodeGroup(const uint8_t* data, int bytes, char* out) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(data[i]) << (8 * i);
  int chars = bytes + 1;
  for (int i = 0; i < chars; ++i) out[i] = kSignAlphabet[(v >> (6 * i)) & 63];
}

}  // namespace

int TextToBin(const char* text, int count, void* output, int output_size) {
  if (text == nullptr || output == nullptr || count <= 0) return 0;
  if (output_size < count / 4 * 3 + count % 4) return 0;
  uint8_t* out = static_cast<uint8_t*>(output);
  int produced = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < count; ++i) {
    int v = CharValue(text[i]);
    if (v < 0) break;
    acc |= static_cast<uint32_t>(v) << bits;
    bits += 6;
    if (bits >= 8) {
      out[produced++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  return produced;
}

int BinToText(const void* data, int count, char* output, int output_size) {
  if (data == nullptr || output == nullptr || count <= 0) return 0;
  if (static_cast<const void*>(output) == data) return 0;
  int need = TextSize(count);
  if (output_size < need) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  int written = 0;
  for (int i = 0; i < count; i += 3) {
    int bytes = count - i < 3 ? count - i : 3;
    EncodeGroup(in + i, bytes, output + written);
    written += bytes + 1;
  }
  return written;
}

int BinToTextEx(const void* data, int count, char* output, int output_size) {
  if (data == nullptr || output == nullptr || count <= 0) return 0;
  int need = TextSize(count);
  if (output_size < need) return 0;
  // Converting from the end, a group at a time through a small copy, is
  // safe for any overlap in which the text starts at or before the data or
  // lies after it entirely; a copy of the input covers every other case.
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint8_t* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(count)));
  if (copy == nullptr) return 0;
  memcpy(copy, in, static_cast<size_t>(count));
  int written = BinToText(copy, count, output, output_size);
  free(copy);
  return written;
}

uint16_t my_strl(const char* text) {
  if (text == nullptr) return 0;
  return static_cast<uint16_t>(strlen(text));
}

uint32_t sign_calc_hash_value(const void* data, uint32_t count) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

void* __CTS_func_MA(size_t size) { return malloc(size); }
void __CTS_func_MF(void* block) { free(block); }
uint32_t __CTS_func_MC() { return 16777215u; }

void* s_mcpy(void* destination, const void* source, size_t count) {
  return memmove(destination, source, count);
}
void* s_mset(void* destination, int value, size_t count) { return memset(destination, value, count); }
int s_mcmp(const void* first, const void* second, size_t count) { return memcmp(first, second, count); }
