// SHA-1 of the signature check (FIPS 180-1).
#include <cstring>

#include "engine/sign/Sign.h"

namespace {

// Computes SHA-1 piece by piece: an init call sets the five chaining words, CTN_SHABuffer gathers
// input into 64-byte blocks and runs Compress on each full one, and CTN_SHAEnd pads and writes the
// digest. The state keeps the partial block and a 64-bit byte count between calls, so input may
// come in pieces of any size. Rol is called with counts 1, 5 and 30; a count of 0 would shift by
// 32, which is undefined.
uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void Compress(uint32_t h[5], const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (static_cast<uint32_t>(block[4 * i]) << 24) | (static_cast<uint32_t>(block[4 * i + 1]) << 16) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 8) | block[4 * i + 3];
  }
  for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t t = Rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

void CTN_SHAInit(CTN_SHA_STATE* state) {
  static const uint32_t kInitial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  CTN_SHAInitFrom(state, kInitial);
}

void CTN_SHAInitFrom(CTN_SHA_STATE* state, const uint32_t words[5]) {
  memset(state, 0, sizeof(*state));
  memcpy(state->h, words, sizeof(state->h));
}

void CTN_SHABuffer(CTN_SHA_STATE* state, const void* data, uint32_t count) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t low = state->count_low + count;
  // A sum smaller than the old value means the low word wrapped, so the carry goes into the high
  // word.
  if (low < state->count_low) ++state->count_high;
  state->count_low = low;
  while (count > 0) {
    uint32_t take = 64 - state->used;
    if (take > count) take = count;
    memcpy(state->block + state->used, bytes, take);
    state->used += take;
    bytes += take;
    count -= take;
    if (state->used == 64) {
      Compress(state->h, state->block);
      state->used = 0;
    }
  }
}

void CTN_SHAEnd(CTN_SHA_STATE* state) {
  uint64_t bits = ((static_cast<uint64_t>(state->count_high) << 32) | state->count_low) * 8;
  uint8_t pad[72] = {0x80};
  // Padding ends at byte 56 of a block, so the 8 length bytes fill it exactly: used 3 takes 53
  // bytes, while used 60 takes 60 and runs into one more block.
  uint32_t pad_length = (state->used < 56 ? 56 : 120) - state->used;
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  // The two padding calls also add to the byte count, so the message's own count is kept here and
  // put back after them.
  uint32_t low = state->count_low, high = state->count_high;
  CTN_SHABuffer(state, pad, pad_length);
  CTN_SHABuffer(state, length, 8);
  state->count_low = low;
  state->count_high = high;
  for (int i = 0; i < 5; ++i) {
    // Words go out low byte first, the reverse of the standard's order: 0x67452301 becomes 01 23
    // 45 67.
    for (int j = 0; j < 4; ++j) state->digest[4 * i + j] = static_cast<uint8_t>(state->h[i] >> (8 * j));
  }
}
