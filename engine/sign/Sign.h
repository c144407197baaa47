// Signature check of data files: base files, set files, key and tree files
// end with a run of 64-byte signature records, each naming a signer and
// holding a short signature over every byte before the run. This is the one
// signature check of the system; the engine reads files through its own
// file layer (SignFile.h), the updater through its own file calls, and both
// hand the core a read callback.
//
// Signature record (64 bytes, at the end of the file, one after another):
//   +0  4  0x0D 0x0A 0x3B 0x20 ("\r\n; ")
//   +4  22 signer name: the first 22 characters of the signing key's name
//   +26 36 signature text: 27 bytes in the text encoding below
//   +62 2  0xAD 0xAD
// Only the run of consecutive records that ends exactly at the end of the
// file counts; a record followed by other data is signed data. A run holds
// at most kSignMaxRecords records; a longer run verifies for no key.
//
// Signature (27 bytes): part A, bytes 0-17, and part B, bytes 18-26, both
// unsigned numbers stored least significant byte first. It verifies for a
// key with public value Y when
//   v = G^A * Y^B mod P                      (64 bytes, LSB first)
//   h = SHA-1 of authority text (20) + signer name field (128, zero padded)
//       + v (64), started from the five chaining words of the SHA-1 of the
//       signed data and counting its length from 0
// gives part B in its first 9 bytes. P, G and its subgroup order q are
// fixed in SignMath.h; a signer with secret x publishes Y = G^-x and signs
// with a fresh k: v = G^k, B from h, A = k + x * B mod q.
//
// Public key, raw form (little-endian):
//   +0  4  check value: the byte sum of offsets 4 .. L-1 (32-bit, wrapping)
//   +4  2  total length L, 35 .. 396
//   +6  4  version, 1 or less
//   +10 2  name length n, 23 .. 128, with 12 + n <= L
//   +12 n  signer name
//   +12+n  the numbers, in pieces of 64 bytes (at most four are read):
//          Y, Y^2 mod P and Y^3 mod P, each 64 bytes LSB first
// Text form: "0001" or "0002" followed by the raw form in the text encoding.
//
// Text encoding: 6 bits a character, bytes packed least significant bit
// first, 4 characters for 3 bytes, over the alphabet kSignAlphabet; a
// character outside it ends decoding.
//
// Nothing here logs, throws or keeps global state; memory comes from the
// hooks __CTS_func_MA / __CTS_func_MF.
//
// Public header: the engine facade, the bases loader and the updater use it.
#ifndef ENGINE_SIGN_SIGN_H
#define ENGINE_SIGN_SIGN_H

#include <cstddef>
#include <cstdint>

// Result codes.
const int SIGN_OK = 0;
const int SIGN_ERR_BAD_SIGNATURE = -1001;  // a record of the signer does not verify
const int SIGN_ERR_BAD_KEY = -1002;        // malformed key
const int SIGN_ERR_NO_MEMORY = -1003;
const int SIGN_ERR_KEY_VERSION = -1004;    // key version above 1
const int SIGN_ERR_NO_KEY = -1006;         // no key to try, or a null key
const int SIGN_ERR_OPEN = -1007;           // the file cannot be opened
const int SIGN_ERR_NO_RECORD = -1014;      // no record names the key's signer
const int SIGN_ERR_READ = -1015;           // a read failed or returned more than asked
const int SIGN_ERR_BUFFER = -1016;         // buffer too small
// CTN_VerifyNot: the loaded signature does not verify.
const int CTN_VERIFY_FAILED = -100;

const uint32_t kSignRecordSize = 64;
const uint32_t kSignRecordHeaderSize = 4;
const uint32_t kSignSignerSize = 22;
const uint32_t kSignTextSize = 36;
const uint32_t kSignSignatureSize = 27;
const uint32_t kSignPartASize = 18;
const uint32_t kSignPartBSize = 9;
const uint32_t kSignMaxRecords = 20;
const uint8_t kSignRecordHeader[4] = {0x0D, 0x0A, 0x3B, 0x20};
const uint8_t kSignRecordTrailer[2] = {0xAD, 0xAD};

const int kSignKeyMinLength = 35;
const int kSignKeyMaxLength = 396;
const int kSignKeyMinName = 23;
const int kSignKeyMaxName = 128;
const int kSignKeyNumberSize = 64;
const int kSignKeyMaxNumbers = 4;
const int kSignAuthoritySize = 20;
// The built-in key: version 1, a 24-character name, three numbers.
const int kSignBuiltInKeySize = 228;
// The reading buffer of sign_check_file.
const int kSignReadPiece = 8192;

extern const char kSignAlphabet[65];

// Read callback: reads up to `size` bytes into `buffer`; returns the count
// (0 at the end), or a negative value when the read fails.
typedef int (*TSignReadCallback)(void* handle, void* buffer, int size);

// SHA-1 (FIPS 180-1). CTN_SHAEnd writes the digest into `digest`, each
// chaining word least significant byte first, and keeps the full chaining
// words in `h`, from which the verification continues.
#pragma pack(push, 1)
struct CTN_SHA_STATE {
  uint8_t digest[20];     // +0
  uint32_t count_low;     // +20 bytes hashed
  uint32_t count_high;    // +24
  uint32_t h[5];          // +28 chaining words
  uint8_t block[64];      // +48
  uint32_t used;          // +112 bytes waiting in block
  uint8_t reserved[92];   // +116
};
#pragma pack(pop)
static_assert(sizeof(CTN_SHA_STATE) == 208, "SHA-1 state is 208 bytes");

// Verification context.
struct CTN_NotContext {
  char authority[kSignAuthoritySize];
  char signer[kSignKeyMaxName + 1];     // terminated
  uint8_t numbers[kSignKeyMaxNumbers][kSignKeyNumberSize];
  int number_sizes[kSignKeyMaxNumbers];
  uint8_t part_a[kSignPartASize];
  uint8_t part_b[kSignPartBSize];
  CTN_SHA_STATE data;                   // finished state of the signed data
  uint8_t workspace[64];                // v of the last verification
};

// sign_check_buffer_callback: reads the data through `read` (pieces of
// `size` bytes into `buffer`; with a null callback the buffer holds the
// whole data), finds the trailing record run, hashes the signed data and
// tries the keys: the built-in key first when `use_builtin` is not 0, then
// `keys[0 .. key_count)`. With `all_keys` 0 the first key that verifies
// gives 0; otherwise every key must verify. A failing key gives -1014 when
// no record names its signer, else -1001. `signed_length` (may be null)
// receives the number of signed bytes.
int sign_check_buffer_callback(TSignReadCallback read, void* handle, void* buffer, int size,
                               int* signed_length, int use_builtin, const void* const* keys, int key_count,
                               int all_keys);

// sign_check_buffer_callback that also hands out the record that verified:
// with a result of 0, the 64 bytes of the record of the first key that
// verified go to `verified_record` (may be null), so a caller that compares
// signature texts compares the one that was checked.
int sign_check_buffer_record(TSignReadCallback read, void* handle, void* buffer, int size, int* signed_length,
                             int use_builtin, const void* const* keys, int key_count, int all_keys,
                             uint8_t* verified_record);

// Loads a key (raw or text form) into `context` (null: only validate).
// `key_length` (may be null) receives the raw length L. Errors: -1006 null
// key, -1002 malformed, -1004 version above 1.
int sign_load_open_key(CTN_NotContext* context, const void* key, int* key_length);
// -1006 for null; 1 for "0001", 2 for "0002", 0 otherwise.
int sign_get_txt_stream_version(const void* key);
// Sets *needed to 228; with a buffer, copies the built-in key (-1016 when
// size < 228). Returns 0.
int sign_get_qv_key(void* buffer, int size, int* needed);
// Byte sum of `count` bytes, 32-bit wrapping.
uint32_t sign_calc_hash_value(const void* data, uint32_t count);

// Text encoding. TextToBin: bytes produced; 0 for a null argument, a count
// of 0 or an output smaller than count / 4 * 3 + count % 4. BinToText:
// characters produced, no terminator; 0 when the output is too small, the
// count is 0, an argument is null or input and output are the same.
// BinToTextEx also converts overlapping ranges.
int TextToBin(const char* text, int count, void* output, int output_size);
int BinToText(const void* data, int count, char* output, int output_size);
int BinToTextEx(const void* data, int count, char* output, int output_size);
uint16_t my_strl(const char* text);

CTN_NotContext* CTN_NotConstructor();
void CTN_NotDestructor(CTN_NotContext* context);
void CTN_NotInitVariables(CTN_NotContext* context);
void CTN_SHAInit(CTN_SHA_STATE* state);
// Starts from the given chaining words with a byte count of 0.
void CTN_SHAInitFrom(CTN_SHA_STATE* state, const uint32_t words[5]);
void CTN_SHABuffer(CTN_SHA_STATE* state, const void* data, uint32_t count);
void CTN_SHAEnd(CTN_SHA_STATE* state);
// 0 when the loaded signature verifies for the loaded key, else -100.
int CTN_VerifyNot(CTN_NotContext* context);

// v = G^A * Y^B mod P with Y, Y^2, Y^3 given (64 bytes each, LSB first);
// writes 64 bytes. Returns 0, or -1 when the key numbers are not a valid
// public value and its powers (v is then zero).
int __CTS_func_SO(const uint8_t* part_a, const uint8_t* part_b, const uint8_t* y1, const uint8_t* y2,
                  const uint8_t* y3, uint8_t* output);
void* __CTS_func_MA(size_t size);
void __CTS_func_MF(void* block);
uint32_t __CTS_func_MC();

void* s_mcpy(void* destination, const void* source, size_t count);
void* s_mset(void* destination, int value, size_t count);
int s_mcmp(const void* first, const void* second, size_t count);

// The built-in key of this build (generated with the build's key pair).
extern const uint8_t qv_ok[kSignBuiltInKeySize];

// What a scan of signed data found: the signed length, the finished SHA-1
// state of the signed data and the trailing records (none when the run did
// not close exactly at the end, or was longer than kSignMaxRecords).
struct SignScanResult {
  uint64_t signed_length;
  CTN_SHA_STATE data;
  uint32_t record_count;
  uint8_t records[kSignMaxRecords][kSignRecordSize];
};
// The reading and scanning part of sign_check_buffer_callback, shared with
// the signer. Returns 0, -1016 (size 64 or less), -1015 (read) or -1003.
int sign_scan_data(TSignReadCallback read, void* handle, void* buffer, int size, SignScanResult* result);

#endif  // ENGINE_SIGN_SIGN_H
