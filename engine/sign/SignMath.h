// Multiprecision arithmetic of the signature check: the fixed group and
// Montgomery arithmetic on 32 limbs of 16 bits (512 bits), plus the few
// operations modulo the subgroup order that key generation and signing need.
//
// The group of this project (chosen once; every signer and checker uses
// it): P is a 512-bit prime, q a 144-bit prime dividing P - 1, and G an
// element of order q. Numbers are byte strings, least significant first.
//
// Internal header of engine/sign and the project's signing tools.
#ifndef ENGINE_SIGN_SIGNMATH_H
#define ENGINE_SIGN_SIGNMATH_H

#include <cstddef>
#include <cstdint>

#include "engine/sign/Sign.h"

namespace signmath {

const int kLimbs = 32;        // 16-bit limbs of a number modulo P
const int kBytes = 64;        // bytes of a number modulo P
const int kOrderBytes = 18;   // bytes of a number modulo q

typedef uint16_t Number[kLimbs];

extern const uint8_t kModulusP[kBytes];
extern const uint8_t kOrderQ[kOrderBytes];
extern const uint8_t kBaseG[kBytes];

void FromBytes(Number out, const uint8_t* bytes);  // 64 bytes
void ToBytes(uint8_t* bytes, const Number in);
// -1, 0, 1 as a < b, a == b, a > b.
int Compare(const Number a, const Number b);
bool IsZero(const Number a);

// base^exponent mod P, exponent of `exponent_bytes` bytes (LSB first).
void PowMod(Number out, const Number base, const uint8_t* exponent, size_t exponent_bytes);
// a * b mod P.
void MulMod(Number out, const Number a, const Number b);
// G^a * y^b mod P with the table y, y^2, y^3; both exponents 18 bytes.
void DoublePow(Number out, const uint8_t* a, const uint8_t* b, const Number y1, const Number y2,
               const Number y3);

// Operations modulo q on 18-byte numbers.
bool OrderLess(const uint8_t* a);  // a < q
// out = (k + x * e) mod q; e has `e_bytes` bytes.
void OrderMulAdd(uint8_t* out, const uint8_t* k, const uint8_t* x, const uint8_t* e, size_t e_bytes);
// out = q - x (x in 1 .. q-1).
void OrderNegate(uint8_t* out, const uint8_t* x);

// SHA-1 of the verification message (authority text, the 128-byte signer
// field, v) started from the chaining words of the signed data; the digest
// is written as CTN_SHAEnd writes it (20 bytes).
void MessageDigest(const CTN_NotContext* context, const uint8_t* v, uint8_t* digest);

}  // namespace signmath

#endif  // ENGINE_SIGN_SIGNMATH_H
