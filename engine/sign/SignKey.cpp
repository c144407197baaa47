// Verification context, key loading and the verification of one signature.
#include <cstring>

#include "engine/sign/Sign.h"
#include "engine/sign/SignMath.h"

namespace {

// The authority text enters every verification; it is put together here
// rather than stored as one string.
void BuildAuthority(char* out) {
  // Each row holds four characters and a terminator; copying 4 bytes per row drops the
  // terminators, so `out` gets 20 adjoining characters and no closing zero.
  static const char kParts[5][5] = {"VNTR", "-BAS", "E-SI", "GN-A", "UTH1"};
  for (int i = 0; i < 5; ++i) memcpy(out + 4 * i, kParts[i], 4);
}

uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// The sign matters: a stored 0xFFFF reads as -1, not 65535, and sign_load_open_key then refuses it
// as too short.
int16_t Read16s(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

// strchr also finds the terminating zero of the alphabet, so '\0' has to be excluded first;
// otherwise the counting loop in sign_load_open_key would run past the end of the text.
bool IsAlphabet(char c) { return c != '\0' && strchr(kSignAlphabet, c) != nullptr; }

}  // namespace

CTN_NotContext* CTN_NotConstructor() {
  CTN_NotContext* context = static_cast<CTN_NotContext*>(__CTS_func_MA(sizeof(CTN_NotContext)));
  if (context != nullptr) CTN_NotInitVariables(context);
  return context;
}

void CTN_NotDestructor(CTN_NotContext* context) {
  if (context == nullptr) return;
  // Wiped before it is freed, so no key or hash state stays behind in released memory.
  CTN_NotInitVariables(context);
  __CTS_func_MF(context);
}

void CTN_NotInitVariables(CTN_NotContext* context) {
  // Zeroed number_sizes also make CTN_VerifyNot fail until a key with three full numbers has been
  // loaded.
  if (context != nullptr) memset(context, 0, sizeof(*context));
}

int sign_get_txt_stream_version(const void* key) {
  if (key == nullptr) return SIGN_ERR_NO_KEY;
  const char* text = static_cast<const char*>(key);
  // Without the "000" prefix, or with another fourth character such as '3', the result is 0 and
  // sign_load_open_key parses the key as raw bytes.
  if (memcmp(text, "000", 3) != 0) return 0;
  if (text[3] == '1') return 1;
  if (text[3] == '2') return 2;
  return 0;
}

// Text and raw keys end in one layout: hash at 0, length at 4, version at 6, name length at 10,
// name at 12, then the numbers. The context is written only after every check has passed, so a
// refused key leaves it as it was; a null context just validates.
int sign_load_open_key(CTN_NotContext* context, const void* key, int* key_length) {
  if (key == nullptr) return SIGN_ERR_NO_KEY;
  const uint8_t* raw = static_cast<const uint8_t*>(key);
  uint8_t decoded[kSignKeyMaxLength];
  // A raw pointer carries no size, so the caller must keep at least 12 bytes, and as many as the
  // stated length up to this limit, readable.
  int available = kSignKeyMaxLength;  // bytes of a raw key we may read
  if (sign_get_txt_stream_version(key) > 0) {
    const char* text = static_cast<const char*>(key) + 4;
    // Count the encoded characters, stopping as soon as the key is too long.
    const int limit = (kSignKeyMaxLength + 1) * 4 / 3 + 4;
    int chars = 0;
    while (chars <= limit && IsAlphabet(text[chars])) ++chars;
    // Four characters count as 3 bytes and each leftover one as 1, so 10 characters count as 8.
    // This runs before decoding because `decoded` has a fixed size.
    if (chars / 4 * 3 + chars % 4 > kSignKeyMaxLength) return SIGN_ERR_BAD_KEY;
    available = chars == 0 ? 0 : TextToBin(text, chars, decoded, sizeof(decoded));
    raw = decoded;
  }
  if (available < 12) return SIGN_ERR_BAD_KEY;
  int length = Read16s(raw + 4);
  // Stored before the range check, so a caller can receive an unusable length together with an
  // error.
  if (key_length != nullptr) *key_length = length;
  if (length < kSignKeyMinLength || length > kSignKeyMaxLength || length > available) return SIGN_ERR_BAD_KEY;
  // The hash covers everything behind itself, from the length field on. The length must have been
  // bounded first, as it decides how many bytes are read.
  if (Read32(raw) != sign_calc_hash_value(raw + 4, static_cast<uint32_t>(length - 4))) return SIGN_ERR_BAD_KEY;
  if (static_cast<int32_t>(Read32(raw + 6)) > 1) return SIGN_ERR_KEY_VERSION;
  int name_length = raw[10] | (raw[11] << 8);
  if (name_length < kSignKeyMinName || name_length > kSignKeyMaxName || 12 + name_length > length) {
    return SIGN_ERR_BAD_KEY;
  }
  if (context != nullptr) {
    BuildAuthority(context->authority);
    memset(context->signer, 0, sizeof(context->signer));
    memcpy(context->signer, raw + 12, static_cast<size_t>(name_length));
    memset(context->numbers, 0, sizeof(context->numbers));
    int offset = 12 + name_length;
    // Numbers that are cut short or absent are not refused here: the slot keeps what there is and
    // number_sizes records it, down to 0.
    for (int i = 0; i < kSignKeyMaxNumbers; ++i) {
      int size = length - offset;
      if (size > kSignKeyNumberSize) size = kSignKeyNumberSize;
      if (size < 0) size = 0;
      if (size > 0) memcpy(context->numbers[i], raw + offset, static_cast<size_t>(size));
      context->number_sizes[i] = size;
      offset += size;
    }
  }
  return SIGN_OK;
}

int __CTS_func_SO(const uint8_t* part_a, const uint8_t* part_b, const uint8_t* y1, const uint8_t* y2,
                  const uint8_t* y3, uint8_t* output) {
  using namespace signmath;
  memset(output, 0, kBytes);
  Number p, y[3], check;
  FromBytes(p, kModulusP);
  FromBytes(y[0], y1);
  FromBytes(y[1], y2);
  FromBytes(y[2], y3);
  // The public value must lie in 2 .. P-1 and the table must hold its
  // square and cube; anything else would let a key steer the result.
  if (IsZero(y[0]) || Compare(y[0], p) >= 0) return -1;
  Number one = {0};
  one[0] = 1;
  if (Compare(y[0], one) == 0) return -1;
  MulMod(check, y[0], y[0]);
  if (Compare(check, y[1]) != 0) return -1;
  MulMod(check, check, y[0]);
  if (Compare(check, y[2]) != 0) return -1;
  // part_b can be shorter than the 18 bytes DoublePow reads. Numbers are stored least significant
  // byte first, so zeros at the end leave its value unchanged.
  uint8_t b[kOrderBytes] = {0};
  memcpy(b, part_b, kSignPartBSize);
  Number v;
  DoublePow(v, part_a, b, y[0], y[1], y[2]);
  ToBytes(output, v);
  return 0;
}

void signmath::MessageDigest(const CTN_NotContext* context, const uint8_t* v, uint8_t* digest) {
  uint8_t message[kSignAuthoritySize + kSignKeyMaxName + signmath::kBytes];
  memcpy(message, context->authority, kSignAuthoritySize);
  // The name is padded to its full field width, so v sits at the same offset whatever the name's
  // length.
  memset(message + kSignAuthoritySize, 0, kSignKeyMaxName);
  memcpy(message + kSignAuthoritySize, context->signer, strlen(context->signer));
  memcpy(message + kSignAuthoritySize + kSignKeyMaxName, v, signmath::kBytes);
  CTN_SHA_STATE h;
  // Starting from the data's chaining words ties the digest to the signed data, so that hash must
  // be complete before this call.
  CTN_SHAInitFrom(&h, context->data.h);
  CTN_SHABuffer(&h, message, sizeof(message));
  CTN_SHAEnd(&h);
  memcpy(digest, h.digest, sizeof(h.digest));
}

// Recomputes v = G^a * y^b from the signature's two parts and accepts when the digest over v gives
// part_b again. It works because with y = G^-x and a = k + x * b mod q the x terms cancel and v is
// G^k. Key, data hash and both parts must already be in the context.
int CTN_VerifyNot(CTN_NotContext* context) {
  if (context == nullptr) return CTN_VERIFY_FAILED;
  for (int i = 0; i < 3; ++i) {
    if (context->number_sizes[i] != kSignKeyNumberSize) return CTN_VERIFY_FAILED;
  }
  if (__CTS_func_SO(context->part_a, context->part_b, context->numbers[0], context->numbers[1],
                    context->numbers[2], context->workspace) != 0) {
    return CTN_VERIFY_FAILED;
  }
  uint8_t digest[20];
  signmath::MessageDigest(context, context->workspace, digest);
  return memcmp(digest, context->part_b, kSignPartBSize) == 0 ? 0 : CTN_VERIFY_FAILED;
}
