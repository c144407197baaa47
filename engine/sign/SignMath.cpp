// Montgomery arithmetic modulo P on 16-bit limbs, and the small modulo-q
// operations of the signing tools.
#include "engine/sign/SignMath.h"

#include <cstring>

namespace signmath {

// The last byte is the most significant. Being 0x80, it puts P above 2^511, so the double of a
// reduced number can need a 513th bit but is always below 2P.
const uint8_t kModulusP[64] = {
    0x69, 0xBF, 0x38, 0xCD, 0xE2, 0xA1, 0xC1, 0xA0, 0xB8, 0x2A, 0x0F, 0xAD,
    0xA6, 0xFA, 0x5C, 0xE6, 0x7D, 0xE3, 0xC8, 0xAF, 0xA7, 0x56, 0x12, 0x46,
    0x7E, 0x56, 0xDA, 0xEC, 0x3E, 0xC5, 0x25, 0xE8, 0xDD, 0xA1, 0x9C, 0x30,
    0x7A, 0x63, 0xF9, 0x5F, 0x39, 0x4E, 0xDE, 0x4A, 0xA6, 0x4B, 0xCC, 0x16,
    0xB8, 0x24, 0xCE, 0xC0, 0xC1, 0xA1, 0xBE, 0xE1, 0xA9, 0xFD, 0x3B, 0x02,
    0x88, 0xFD, 0xFB, 0x80,
};
const uint8_t kOrderQ[18] = {
    0x49, 0xA9, 0x18, 0x28, 0x8A, 0x34, 0xC4, 0x45, 0x27, 0x83, 0x03, 0x0A,
    0xEE, 0xCE, 0xAE, 0x5E, 0xB8, 0xBB,
};
const uint8_t kBaseG[64] = {
    0x61, 0x15, 0x84, 0xA6, 0x86, 0xA2, 0x43, 0xB1, 0x99, 0x16, 0x8A, 0xE5,
    0x28, 0x8E, 0x3B, 0x6D, 0x30, 0xC0, 0x3D, 0x91, 0x8D, 0x76, 0x58, 0xE7,
    0xAF, 0xD0, 0x7F, 0x46, 0x67, 0x20, 0xE2, 0xC6, 0x25, 0x4A, 0xDF, 0xFA,
    0xFA, 0x0A, 0xBF, 0x21, 0xF5, 0x70, 0x1E, 0xAA, 0x39, 0x01, 0x85, 0x6F,
    0x17, 0x42, 0xAE, 0x81, 0xFB, 0x23, 0x44, 0x51, 0xA2, 0xA6, 0xEE, 0xF8,
    0xBD, 0x1F, 0xFD, 0x36,
};

namespace {

// Constants that Setup derives from kModulusP. A value x is held as x * R mod P, which lets
// MontMul replace division by P with dropping whole limbs.
struct Montgomery {
  Number p;
  uint16_t p0inv;  // -P^-1 mod 2^16
  Number r2;       // R^2 mod P, R = 2^512
  Number one;      // R mod P
};

// a -= b; returns the borrow.
uint32_t SubInPlace(uint16_t* a, const uint16_t* b, int limbs) {
  uint32_t borrow = 0;
  for (int i = 0; i < limbs; ++i) {
    // Unsigned wrap-around yields the borrow: 0 - 1 gives 0xFFFFFFFF, whose low half 0xFFFF is the
    // limb and whose bit 16 is the borrow.
    uint32_t d = static_cast<uint32_t>(a[i]) - b[i] - borrow;
    a[i] = static_cast<uint16_t>(d);
    borrow = (d >> 16) & 1;
  }
  return borrow;
}

// Returns a * b / R mod P, interleaving one limb of the product with one reduction step. The
// result is built in locals and copied at the end, so `out` may be the same array as `a` or `b`.
void MontMul(const Montgomery& m, Number out, const Number a, const Number b) {
  uint32_t t[kLimbs + 2] = {0};
  for (int i = 0; i < kLimbs; ++i) {
    uint32_t carry = 0;
    for (int j = 0; j < kLimbs; ++j) {
      // Cannot overflow: 0xFFFF + 0xFFFF * 0xFFFF + 0xFFFF is exactly 0xFFFFFFFF.
      uint32_t s = t[j] + static_cast<uint32_t>(a[j]) * b[i] + carry;
      t[j] = s & 0xFFFF;
      carry = s >> 16;
    }
    uint32_t s = t[kLimbs] + carry;
    t[kLimbs] = s & 0xFFFF;
    t[kLimbs + 1] = s >> 16;
    // This q is a multiplier, not the group order. It is chosen so that adding q * P clears the
    // lowest limb, which can then be dropped as an exact division by 2^16.
    uint32_t q = (t[0] * static_cast<uint32_t>(m.p0inv)) & 0xFFFF;
    s = t[0] + q * m.p[0];
    carry = s >> 16;
    for (int j = 1; j < kLimbs; ++j) {
      s = t[j] + q * m.p[j] + carry;
      t[j - 1] = s & 0xFFFF;
      carry = s >> 16;
    }
    s = t[kLimbs] + carry;
    t[kLimbs - 1] = s & 0xFFFF;
    t[kLimbs] = t[kLimbs + 1] + (s >> 16);
  }
  Number r;
  for (int j = 0; j < kLimbs; ++j) r[j] = static_cast<uint16_t>(t[j]);
  // The value is below 2P, so one subtraction is enough. When t[kLimbs] is set, the borrow that
  // SubInPlace returns cancels that extra limb and can be ignored.
  if (t[kLimbs] != 0 || Compare(r, m.p) >= 0) SubInPlace(r, m.p, kLimbs);
  memcpy(out, r, sizeof(Number));
}

void Setup(Montgomery& m) {
  FromBytes(m.p, kModulusP);
  // Newton iteration for P^-1 mod 2^16 (P is odd).
  uint32_t inv = m.p[0];
  // An odd number is its own inverse modulo 8, so the start is right in 3 bits; each round doubles
  // that to 6, 12, 24, and four rounds more than cover 16.
  for (int i = 0; i < 4; ++i) inv = (inv * (2 - m.p[0] * inv)) & 0xFFFF;
  m.p0inv = static_cast<uint16_t>((0x10000 - inv) & 0xFFFF);
  // R^2 mod P by doubling 1 a thousand and twenty-four times.
  Number r = {0};
  r[0] = 1;
  for (int step = 0; step < 2 * kLimbs * 16; ++step) {
    uint32_t carry = 0;
    for (int j = 0; j < kLimbs; ++j) {
      uint32_t v = (static_cast<uint32_t>(r[j]) << 1) | carry;
      r[j] = static_cast<uint16_t>(v);
      carry = v >> 16;
    }
    if (carry != 0 || Compare(r, m.p) >= 0) SubInPlace(r, m.p, kLimbs);
    // After 512 doublings r is 2^512 mod P, which is R mod P; the remaining 512 turn it into R^2.
    if (step == kLimbs * 16 - 1) memcpy(m.one, r, sizeof(Number));
  }
  memcpy(m.r2, r, sizeof(Number));
}

// Since r2 is below P, even an input of P or more comes out reduced.
void ToMont(const Montgomery& m, Number out, const Number a) { MontMul(m, out, a, m.r2); }

void FromMont(const Montgomery& m, Number out, const Number a) {
  Number unit = {0};
  unit[0] = 1;
  // Multiplying by plain 1 leaves only MontMul's division by R, which takes the factor R out
  // again.
  MontMul(m, out, a, unit);
}

unsigned Bits2(const uint8_t* bytes, int window) {
  // Window 0 is the lowest bit pair. Window 5 is bits 2 and 3 of byte 1: 5 / 4 = 1, and 5 % 4 * 2
  // = 2.
  return (bytes[window / 4] >> ((window % 4) * 2)) & 3;
}

}  // namespace

void FromBytes(Number out, const uint8_t* bytes) {
  for (int i = 0; i < kLimbs; ++i) out[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

void ToBytes(uint8_t* bytes, const Number in) {
  for (int i = 0; i < kLimbs; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(in[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(in[i] >> 8);
  }
}

int Compare(const Number a, const Number b) {
  for (int i = kLimbs - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool IsZero(const Number a) {
  for (int i = 0; i < kLimbs; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

void MulMod(Number out, const Number a, const Number b) {
  Montgomery m;
  // The constants are rebuilt on each call, over a thousand doublings, so loops should stay in
  // Montgomery form as PowMod does.
  Setup(m);
  Number am, bm, r;
  ToMont(m, am, a);
  ToMont(m, bm, b);
  MontMul(m, r, am, bm);
  FromMont(m, out, r);
}

void PowMod(Number out, const Number base, const uint8_t* exponent, size_t exponent_bytes) {
  Montgomery m;
  Setup(m);
  Number b, acc;
  ToMont(m, b, base);
  memcpy(acc, m.one, sizeof(Number));
  // Square and multiply from the top bit. Exponent 5, binary 101, takes acc through b, b^2 and
  // b^5; leading zeros only square 1, and exponent 0 gives 1.
  for (size_t i = exponent_bytes; i-- > 0;) {
    for (int bit = 7; bit >= 0; --bit) {
      MontMul(m, acc, acc, acc);
      if ((exponent[i] >> bit) & 1) MontMul(m, acc, acc, b);
    }
  }
  FromMont(m, out, acc);
}

// Walks both exponents together, two bits at a time, so they share the squarings. y2 and y3 must
// be the square and cube of y1; __CTS_func_SO checks that before it calls.
void DoublePow(Number out, const uint8_t* a, const uint8_t* b, const Number y1, const Number y2,
               const Number y3) {
  Montgomery m;
  Setup(m);
  // table[i][j] = G^i * Y^j in Montgomery form.
  Number table[4][4];
  Number g;
  FromBytes(g, kBaseG);
  memcpy(table[0][0], m.one, sizeof(Number));
  ToMont(m, table[1][0], g);
  MontMul(m, table[2][0], table[1][0], table[1][0]);
  MontMul(m, table[3][0], table[2][0], table[1][0]);
  ToMont(m, table[0][1], y1);
  ToMont(m, table[0][2], y2);
  ToMont(m, table[0][3], y3);
  for (int i = 1; i < 4; ++i) {
    for (int j = 1; j < 4; ++j) MontMul(m, table[i][j], table[i][0], table[0][j]);
  }
  Number acc;
  memcpy(acc, m.one, sizeof(Number));
  // Runs from window 71 down. Two squarings raise acc to the 4th power to make room for the next
  // pair: a = 6, pairs 1 and 2, gives G, then G^4 * G^2 = G^6. A zero pair in both picks
  // table[0][0], a multiplication by one.
  for (int window = kOrderBytes * 4 - 1; window >= 0; --window) {
    MontMul(m, acc, acc, acc);
    MontMul(m, acc, acc, acc);
    MontMul(m, acc, acc, table[Bits2(a, window)][Bits2(b, window)]);
  }
  FromMont(m, out, acc);
}

bool OrderLess(const uint8_t* a) {
  for (int i = kOrderBytes - 1; i >= 0; --i) {
    if (a[i] != kOrderQ[i]) return a[i] < kOrderQ[i];
  }
  // Equal counts as not less, so q itself is refused as a secret and gets subtracted in
  // OrderMulAdd.
  return false;
}

void OrderMulAdd(uint8_t* out, const uint8_t* k, const uint8_t* x, const uint8_t* e, size_t e_bytes) {
  // value = k + x * e, at most 18 + e_bytes + 1 bytes.
  const size_t n = kOrderBytes + e_bytes + 1;
  uint32_t value[64] = {0};
  for (size_t i = 0; i < kOrderBytes; ++i) {
    for (size_t j = 0; j < e_bytes; ++j) value[i + j] += static_cast<uint32_t>(x[i]) * e[j];
    value[i] += k[i];
    // Normalise as we go so no column overflows.
    for (size_t c = 0; c + 1 < n; ++c) {
      value[c + 1] += value[c] >> 8;
      value[c] &= 0xFF;
    }
  }
  // Reduce bit by bit: r = 2r + bit, minus q when r >= q.
  uint8_t r[kOrderBytes + 1] = {0};
  for (size_t i = n; i-- > 0;) {
    for (int bit = 7; bit >= 0; --bit) {
      unsigned carry = (value[i] >> bit) & 1;
      for (int c = 0; c <= kOrderBytes; ++c) {
        unsigned v = (static_cast<unsigned>(r[c]) << 1) | carry;
        r[c] = static_cast<uint8_t>(v);
        carry = v >> 8;
      }
      // OrderLess looks at the low 18 bytes only, so a set top byte has to be tested separately.
      bool ge = r[kOrderBytes] != 0 || !OrderLess(r);
      if (ge) {
        unsigned borrow = 0;
        for (int c = 0; c <= kOrderBytes; ++c) {
          unsigned qb = c < kOrderBytes ? kOrderQ[c] : 0;
          unsigned d = static_cast<unsigned>(r[c]) - qb - borrow;
          r[c] = static_cast<uint8_t>(d);
          borrow = (d >> 8) & 1;
        }
      }
    }
  }
  memcpy(out, r, kOrderBytes);
}

// Plain subtraction without reduction, so x = 0 would give q itself, which is out of range;
// callers pass 1 .. q-1. For x = 1 the lowest byte goes from 0x49 to 0x48.
void OrderNegate(uint8_t* out, const uint8_t* x) {
  unsigned borrow = 0;
  for (int c = 0; c < kOrderBytes; ++c) {
    unsigned d = static_cast<unsigned>(kOrderQ[c]) - x[c] - borrow;
    out[c] = static_cast<uint8_t>(d);
    borrow = (d >> 8) & 1;
  }
}

}  // namespace signmath
