// MD5 digests (RFC 1321) as the updater uses them: of a buffer, of a whole
// file, and folded to 8 bytes to name the base of a difference record.
//
// Public header: any part of the updater may include it.
#ifndef UPDATER_HELPER_MD5_H
#define UPDATER_HELPER_MD5_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Incremental MD5 state: four chaining words, the message length in bits and
// one 64-byte block buffer.
class Md5Context {
 public:
  Md5Context();
  void Update(const void* data, size_t length);
  // Completes the message and writes the 16-byte digest in the RFC's byte
  // order; the context must not be used afterwards.
  void Final(uint8_t digest[16]);

 private:
  void Transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t bit_count_;
  uint8_t buffer_[64];
};

// MD5 of `length` bytes; a length of zero or less hashes no bytes.
void Md5Buffer(const void* data, int length, uint8_t digest[16]);

// MD5 of the whole file at `path`. On success `digest` holds exactly 16
// bytes; false, and `digest` untouched, when the file cannot be read.
bool Md5File(const char* path, std::vector<uint8_t>& digest);

// The MD5 of the data folded to 8 bytes: byte i is digest[i] ^ digest[i + 8].
// False when `data` or `out` is NULL.
bool Md5Folded(const void* data, int length, uint8_t out[8]);

#endif  // UPDATER_HELPER_MD5_H
