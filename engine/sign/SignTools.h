// The project's signing side: key pairs, the private key file and the
// signer that appends signature records. Used by the build tools
// (engine/tools) and by tests that make their own signers; never linked
// into the programs.
//
// Private key file (stays in the build tree, mode 0600):
//   +0  8   "VNTSKEY1"
//   +8  18  the secret x (LSB first), 1 <= x < q
//   +26 L   the public key in raw form (Sign.h), Y = G^-x mod P
#ifndef ENGINE_SIGN_SIGNTOOLS_H
#define ENGINE_SIGN_SIGNTOOLS_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sign/SignMath.h"

namespace signtool {

// The name of the key the build makes for its built-in key: 24 characters,
// so that its public half is the 228-byte built-in key.
extern const char kProjectKeyName[];

struct PrivateKey {
  uint8_t secret[signmath::kOrderBytes];
  std::vector<uint8_t> public_key;  // raw form
};

bool RandomBytes(uint8_t* out, size_t count);

// A new key pair for a signer `name` (23 to 128 characters).
bool GenerateKeyPair(const std::string& name, PrivateKey& key, std::string& error);
std::vector<uint8_t> EncodePrivateKey(const PrivateKey& key);
// Checks the magic, the public key and that it belongs to the secret.
bool DecodePrivateKey(const std::vector<uint8_t>& bytes, PrivateKey& key, std::string& error);
bool ReadPrivateKeyFile(const std::string& path, PrivateKey& key, std::string& error);
// Creates the file with mode 0600 (an existing file is replaced).
bool WritePrivateKeyFile(const std::string& path, const PrivateKey& key, std::string& error);
// C++ source that defines the built-in key qv_ok (a 228-byte public key).
std::string BuiltInKeySource(const std::vector<uint8_t>& public_key);
// The public key in text form ("0001" followed by the encoded raw form).
std::string PublicKeyText(const std::vector<uint8_t>& public_key);

// The 64-byte record that signs data whose finished SHA-1 state is `data`.
bool MakeRecord(const PrivateKey& key, const CTN_SHA_STATE& data, uint8_t* record, std::string& error);

// Appends a record of `key` to `file` (the signed data is everything before
// the trailing record run already there). Refuses a run that already holds
// kSignMaxRecords records.
bool AppendSignature(const PrivateKey& key, std::vector<uint8_t>& file, std::string& error);
bool SignFile(const PrivateKey& key, const std::string& path, std::string& error);

}  // namespace signtool

#endif  // ENGINE_SIGN_SIGNTOOLS_H
