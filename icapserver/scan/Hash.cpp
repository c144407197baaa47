/*
 * Computes MD5 and a table-driven CRC over state the caller holds, and wraps both in the Hash
 * classes. MD5Update collects input in a 64-byte buffer and sends each full block through Md5Block
 * into the four state words; MD5Final pads, appends the bit length and writes the digest. The CRC
 * needs no buffer, since its register takes one byte at a time. Text constructors run Init, Update
 * and Final in that order, and callers that feed data in pieces must keep to it as well.
 */
#include "icapserver/scan/Hash.h"

#include <cstdio>
#include <cstring>

namespace {

// RFC 1321, 3.4: T[i] = floor(2^32 * abs(sin(i))), i = 1..64.
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Per round: the rotation of each of its four steps, the first message word
// and the stride between the words of consecutive steps (mod 16).
struct Round {
  unsigned rotate[4];
  unsigned first_word;
  unsigned word_step;
};
// Round 1 starts at word 1 with stride 5 and reads words 1, 6, 11, 0, 5 and so on. Every stride is
// odd, so the sixteen steps of a round use each word exactly once.
const Round kRounds[4] = {
    {{7, 12, 17, 22}, 0, 1}, {{5, 9, 14, 20}, 1, 5}, {{4, 11, 16, 23}, 5, 3}, {{6, 10, 15, 21}, 0, 7}};

// n must lie in 1 to 31, because a shift by 32 is undefined; the table holds 4 to 23.
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// In round 0 each bit of x chooses between y and z; in round 1 each bit of z chooses between x and
// y.
inline uint32_t Mix(unsigned round, uint32_t x, uint32_t y, uint32_t z) {
  switch (round) {
    case 0: return (x & y) | (~x & z);
    case 1: return (x & z) | (y & ~z);
    case 2: return x ^ y ^ z;
    default: return y ^ (x | ~z);
  }
}

void Md5Block(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  // Words are built low byte first by shifts, so the host's byte order does not matter: bytes 01
  // 02 03 04 give 0x04030201.
  for (unsigned i = 0; i < 16; ++i)
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
           uint32_t(block[4 * i + 3]) << 24;
  uint32_t v[4] = {state[0], state[1], state[2], state[3]};  // a, b, c, d
  for (unsigned r = 0; r < 4; ++r) {
    unsigned word = kRounds[r].first_word;
    for (unsigned s = 0; s < 16; ++s) {
      // Step s works on the registers rotated by s: a, d, c, b in turn.
      uint32_t& a = v[(4 - s % 4) % 4];
      // For s = 1, a is v[3], b is v[0], c is v[1] and d is v[2]. Turning the indices saves moving
      // the registers after every step, and starting from 4 or more keeps the unsigned subtraction
      // from wrapping.
      const uint32_t b = v[(5 - s % 4) % 4], c = v[(6 - s % 4) % 4], d = v[(7 - s % 4) % 4];
      a = b + Rotl(a + Mix(r, b, c, d) + x[word] + kT[16 * r + s], kRounds[r].rotate[s % 4]);
      word = (word + kRounds[r].word_step) % 16;
    }
  }
  // The block's result is added to the old state, not stored over it, which chains each block to
  // those before it.
  for (unsigned i = 0; i < 4; ++i) state[i] += v[i];
}

const uint32_t kCrcPolynomial = 0xEDB88320u;

// entry[n] is what eight single-bit steps make of byte n, so an update needs one lookup per byte.
// For n = 128, seven shifts leave 1 and the eighth step yields the polynomial itself.
struct CrcTable {
  uint32_t entry[256];
  CrcTable() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
      entry[n] = c;
    }
  }
};

const CrcTable& Table() {
  // Built on the first call; the language guarantees a single initialization even when threads
  // race for it.
  static const CrcTable table;
  return table;
}

}  // namespace

void MD5Init(MD5_CTX* context) {
  std::memset(context, 0, sizeof(*context));
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* context, const unsigned char* input, uint32_t length) {
  // count is in bits, so dividing by 8 and taking the rest mod 64 gives the fill of the buffer:
  // after 70 bytes it is 6.
  uint32_t used = (context->count[0] >> 3) & 0x3F;
  const uint32_t low = context->count[0] + (length << 3);
  // A sum smaller than the old low word has wrapped and carries one. The three bits that length <<
  // 3 drops are added to the high word by length >> 29.
  if (low < context->count[0]) ++context->count[1];
  context->count[0] = low;
  context->count[1] += length >> 29;
  while (length > 0) {
    // With 60 bytes held and 10 coming in, the first pass takes 4 and hashes the block, the second
    // stores the other 6.
    const uint32_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(context->buffer + used, input, take);
    used += take;
    input += take;
    length -= take;
    if (used == 64) {
      Md5Block(context->state, context->buffer);
      used = 0;
    }
  }
}

void MD5Final(MD5_CTX* context) {
  unsigned char bits[8];
  // The length is saved before padding, because the MD5Update calls below advance count.
  for (unsigned i = 0; i < 8; ++i) bits[i] = static_cast<unsigned char>(context->count[i / 4] >> (8 * (i % 4)));
  // Pad with 0x80 and zeros up to 56 bytes mod 64, then the length.
  const uint32_t used = (context->count[0] >> 3) & 0x3F;
  static const unsigned char kPadding[64] = {0x80};
  // With 3 bytes used, 53 of padding and 8 of length fill one block; with 60 used, 60 of padding
  // spill into a second. The longest padding is 64, at 56 used, which is the size of kPadding.
  MD5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  MD5Update(context, bits, 8);
  for (unsigned i = 0; i < 16; ++i)
    context->digest[i] = static_cast<unsigned char>(context->state[i / 4] >> (8 * (i % 4)));
  std::memset(context->buffer, 0, sizeof(context->buffer));
}

void CRC32_Init(uint32_t* crc) { *crc = 0; }

void CRC32_Update(uint32_t* crc, const unsigned char* input, uint32_t length) {
  const CrcTable& table = Table();
  uint32_t c = *crc;
  // The register carries over between calls, so a text fed in pieces gives the same value as in
  // one call. Zero bytes at the start leave it at 0.
  for (uint32_t i = 0; i < length; ++i) c = (c >> 8) ^ table.entry[(c ^ input[i]) & 0xFF];
  *crc = c;
}

namespace IcapServer {

Md5_Hash::Md5_Hash() : Hash(MD5) { std::memset(&context_, 0, sizeof(context_)); }

Md5_Hash::Md5_Hash(const char* text) : Hash(MD5) {
  Init();
  Update(reinterpret_cast<const unsigned char*>(text), static_cast<uint32_t>(std::strlen(text)));
  Final();
}

void Md5_Hash::Init() { MD5Init(&context_); }
void Md5_Hash::Update(const unsigned char* data, uint32_t length) { MD5Update(&context_, data, length); }
void Md5_Hash::Final() { MD5Final(&context_); }

// Only the digest changes, which is enough for comparing and exporting; the chaining state is not
// rebuilt, so Update needs a new Init.
void Md5_Hash::Import_Hash(const unsigned char digest[16]) { std::memcpy(context_.digest, digest, 16); }

void Md5_Hash::Export_Hash(char* buffer) const {
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < 16; ++i) {
    buffer[2 * i] = kDigits[context_.digest[i] >> 4];
    buffer[2 * i + 1] = kDigits[context_.digest[i] & 0xF];
  }
  buffer[32] = '\0';
}

Md5_Hash& Md5_Hash::operator=(const Hash& other) {
  // The type check must come before the cast, since other may be a Crc32_Hash.
  if (other.Type() == MD5 && &other != this) context_ = static_cast<const Md5_Hash&>(other).context_;
  return *this;
}

bool Md5_Hash::operator==(const Hash& other) const {
  // Only the digest counts, so an imported digest equals a computed one although the rest of their
  // contexts differ.
  return other.Type() == MD5 &&
         std::memcmp(context_.digest, static_cast<const Md5_Hash&>(other).context_.digest, 16) == 0;
}

Crc32_Hash::Crc32_Hash() : Hash(CRC32), crc_(0) {}

Crc32_Hash::Crc32_Hash(const char* text) : Hash(CRC32), crc_(0) {
  Init();
  Update(reinterpret_cast<const unsigned char*>(text), static_cast<uint32_t>(std::strlen(text)));
  Final();
}

void Crc32_Hash::Init() { CRC32_Init(&crc_); }
void Crc32_Hash::Update(const unsigned char* data, uint32_t length) { CRC32_Update(&crc_, data, length); }

void Crc32_Hash::Export_Hash(char* buffer) const {
  // The register has 32 bits, so at most eight digits and the NUL are written; 0x1a gives "1a".
  std::snprintf(buffer, 33, "%lx", static_cast<unsigned long>(crc_));
}

Crc32_Hash& Crc32_Hash::operator=(const Hash& other) {
  if (other.Type() == CRC32) crc_ = static_cast<const Crc32_Hash&>(other).crc_;
  return *this;
}

bool Crc32_Hash::operator==(const Hash& other) const {
  return other.Type() == CRC32 && static_cast<const Crc32_Hash&>(other).crc_ == crc_;
}

}  // namespace IcapServer
