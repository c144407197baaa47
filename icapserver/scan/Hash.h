// Digests of short texts, the way the checking queue compares bodies: by a
// digest of their URL rather than the URL itself.
//
// IcapServer::Hash is the abstract family; IcapServer::Md5_Hash is MD5 (RFC
// 1321), IcapServer::Crc32_Hash a plain 32-bit cyclic redundancy check over
// the reflected IEEE 802.3 polynomial 0xEDB88320 whose register starts at 0
// and is never inverted, so its value differs from the common CRC-32 check
// value of the same bytes. Digests of different types never compare equal,
// and assigning one type to the other changes nothing.
//
// Below the classes lie the plain functions MD5Init, MD5Update, MD5Final,
// CRC32_Init and CRC32_Update over a context record that the caller holds.
//
// Public header of the scan component. Values; not shared between threads.
#ifndef ICAPSERVER_SCAN_HASH_H
#define ICAPSERVER_SCAN_HASH_H

#include <cstdint>

// The MD5 context record: the message length in bits (low word first), the
// four chaining words, the input block being filled and, after MD5Final,
// the 16 digest bytes.
struct MD5_CTX {
  uint32_t count[2];
  uint32_t state[4];
  unsigned char buffer[64];
  unsigned char digest[16];
};
static_assert(sizeof(MD5_CTX) == 104, "the MD5 context is a fixed record");

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const unsigned char* input, uint32_t length);
void MD5Final(MD5_CTX* context);

void CRC32_Init(uint32_t* crc);
void CRC32_Update(uint32_t* crc, const unsigned char* input, uint32_t length);

namespace IcapServer {

class Hash {
 public:
  enum hash_type : int32_t { MD5 = 0, CRC32 = 1 };

  virtual ~Hash() {}
  virtual void Init() = 0;
  virtual void Update(const unsigned char* data, uint32_t length) = 0;
  virtual void Final() = 0;
  // Writes the digest as NUL-terminated lower-case hexadecimal; the buffer
  // holds at least 33 characters.
  virtual void Export_Hash(char* buffer) const = 0;
  // Copies the other digest when it has this digest's type; otherwise
  // nothing changes.
  virtual Hash& operator=(const Hash& other) = 0;
  // True only for a digest of the same type and the same value.
  virtual bool operator==(const Hash& other) const = 0;

  hash_type Type() const { return type_; }

 protected:
  explicit Hash(hash_type type) : type_(type) {}
  Hash(const Hash&) = default;

  hash_type type_;
};

class Md5_Hash : public Hash {
 public:
  // An all-zero context; Init comes before Update.
  Md5_Hash();
  // The digest of the text's characters up to its NUL.
  explicit Md5_Hash(const char* text);
  Md5_Hash(const Md5_Hash&) = default;

  void Init() override;
  void Update(const unsigned char* data, uint32_t length) override;
  void Final() override;
  const MD5_CTX& Get_Md5() const { return context_; }
  // Copies 16 bytes into the digest.
  void Import_Hash(const unsigned char digest[16]);
  // 32 hexadecimal digits, two per byte in byte order, and a NUL.
  void Export_Hash(char* buffer) const override;
  Md5_Hash& operator=(const Hash& other) override;
  Md5_Hash& operator=(const Md5_Hash& other) { return operator=(static_cast<const Hash&>(other)); }
  bool operator==(const Hash& other) const override;

 private:
  MD5_CTX context_;
};

class Crc32_Hash : public Hash {
 public:
  // Register 0.
  Crc32_Hash();
  // The register over the text's characters up to its NUL.
  explicit Crc32_Hash(const char* text);
  Crc32_Hash(const Crc32_Hash&) = default;

  void Init() override;
  void Update(const unsigned char* data, uint32_t length) override;
  // Nothing: the register is the digest.
  void Final() override {}
  // The register without leading zeros ("0" for 0).
  void Export_Hash(char* buffer) const override;
  void Export_Hash(uint32_t& value) const { value = crc_; }
  void Import_Hash(uint32_t value) { crc_ = value; }
  Crc32_Hash& operator=(uint32_t value) {
    crc_ = value;
    return *this;
  }
  Crc32_Hash& operator=(const Hash& other) override;
  Crc32_Hash& operator=(const Crc32_Hash& other) { return operator=(static_cast<const Hash&>(other)); }
  bool operator==(const Hash& other) const override;

 private:
  uint32_t crc_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_HASH_H
