// Key pairs and private key files of the project's signer.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/sign/SignTools.h"

namespace signtool {

const char kProjectKeyName[] = "Vantor Project Bases Key";
// The name's length fixes the key's size: 12 + 24 + 3 * 64 = 228 bytes.
static_assert(sizeof(kProjectKeyName) - 1 == 24, "the built-in key's name has 24 characters");

namespace {

// Eight characters without a terminator, so sizeof gives exactly the bytes to write and compare.
const char kPrivateMagic[8] = {'V', 'N', 'T', 'S', 'K', 'E', 'Y', '1'};

// Put16 and Put32 overwrite bytes in place, low byte first, and never grow the vector; it must
// already have its full size.
void Put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Y = G^-x and its square and cube.
void PublicNumbers(const uint8_t* secret, uint8_t* y1, uint8_t* y2, uint8_t* y3) {
  using namespace signmath;
  uint8_t negated[kOrderBytes];
  // G has order q, so G^(q - x) equals G^-x and no modular inverse is needed.
  OrderNegate(negated, secret);
  Number g, y, y_2, y_3;
  FromBytes(g, kBaseG);
  PowMod(y, g, negated, kOrderBytes);
  MulMod(y_2, y, y);
  MulMod(y_3, y_2, y);
  ToBytes(y1, y);
  ToBytes(y2, y_2);
  ToBytes(y3, y_3);
}

bool NonZero(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) return true;
  }
  return false;
}

}  // namespace

bool RandomBytes(uint8_t* out, size_t count) {
  while (count > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop
    // that advances by what arrived.
    ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

bool GenerateKeyPair(const std::string& name, PrivateKey& key, std::string& error) {
  if (name.size() < static_cast<size_t>(kSignKeyMinName) || name.size() > static_cast<size_t>(kSignKeyMaxName)) {
    error = "a signer name has 23 to 128 characters";
    return false;
  }
  // Draws again until the secret lies in 1 .. q-1. The top byte of q is 0xBB, so roughly 73 draws
  // in 100 pass, and no value is favoured as it would be by reducing modulo q.
  do {
    if (!RandomBytes(key.secret, sizeof(key.secret))) {
      error = "no random bytes";
      return false;
    }
  } while (!NonZero(key.secret, sizeof(key.secret)) || !signmath::OrderLess(key.secret));
  const size_t length = 12 + name.size() + 3 * signmath::kBytes;
  std::vector<uint8_t>& pub = key.public_key;
  pub.assign(length, 0);
  Put16(pub, 4, static_cast<uint32_t>(length));
  Put32(pub, 6, 1);
  Put16(pub, 10, static_cast<uint32_t>(name.size()));
  memcpy(&pub[12], name.data(), name.size());
  uint8_t* numbers = &pub[12 + name.size()];
  PublicNumbers(key.secret, numbers, numbers + signmath::kBytes, numbers + 2 * signmath::kBytes);
  // Must come last: the hash covers the length, version, name and numbers filled in above.
  Put32(pub, 0, sign_calc_hash_value(&pub[4], static_cast<uint32_t>(length - 4)));
  return true;
}

// Writes magic, secret and public key back to back. No total is stored; DecodePrivateKey compares
// the remaining bytes with the length inside the public key.
std::vector<uint8_t> EncodePrivateKey(const PrivateKey& key) {
  std::vector<uint8_t> out(sizeof(kPrivateMagic) + sizeof(key.secret) + key.public_key.size());
  memcpy(out.data(), kPrivateMagic, sizeof(kPrivateMagic));
  memcpy(out.data() + sizeof(kPrivateMagic), key.secret, sizeof(key.secret));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!key.public_key.empty()) {
    memcpy(out.data() + sizeof(kPrivateMagic) + sizeof(key.secret), key.public_key.data(), key.public_key.size());
  }
  return out;
}

// `key` is filled before the later checks run, so its contents count only when this returns true.
bool DecodePrivateKey(const std::vector<uint8_t>& bytes, PrivateKey& key, std::string& error) {
  const size_t head = sizeof(kPrivateMagic) + sizeof(key.secret);
  if (bytes.size() < head + kSignKeyMinLength || memcmp(bytes.data(), kPrivateMagic, sizeof(kPrivateMagic)) != 0) {
    error = "not a private key file";
    return false;
  }
  memcpy(key.secret, &bytes[sizeof(kPrivateMagic)], sizeof(key.secret));
  key.public_key.assign(bytes.begin() + head, bytes.end());
  std::vector<uint8_t> padded(key.public_key);
  // sign_load_open_key cannot see the vector's size and trusts the stated length up to the
  // maximum, so the copy is padded to that. A longer key is cut here and then fails the size
  // comparison below.
  padded.resize(kSignKeyMaxLength, 0);
  int length = 0;
  if (sign_load_open_key(nullptr, padded.data(), &length) != SIGN_OK ||
      static_cast<size_t>(length) != key.public_key.size()) {
    error = "the private key file holds a damaged public key";
    return false;
  }
  size_t name_length = key.public_key[10] | (key.public_key[11] << 8);
  // The loader accepts a key with missing numbers; this demands exactly three, which also keeps
  // the memcmp below inside the key.
  if (key.public_key.size() != 12 + name_length + 3 * signmath::kBytes || !NonZero(key.secret, sizeof(key.secret)) ||
      !signmath::OrderLess(key.secret)) {
    error = "the private key file is damaged";
    return false;
  }
  uint8_t numbers[3 * signmath::kBytes];
  PublicNumbers(key.secret, numbers, numbers + signmath::kBytes, numbers + 2 * signmath::kBytes);
  if (memcmp(numbers, &key.public_key[12 + name_length], sizeof(numbers)) != 0) {
    error = "the public key does not belong to the secret";
    return false;
  }
  return true;
}

bool ReadPrivateKeyFile(const std::string& path, PrivateKey& key, std::string& error) {
  // A terminal given as the key file does not become the controlling
  // terminal of a tool that has none.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    // The message is built before close, which could change errno.
    error = path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // The largest public key takes 12 + 128 + 192 = 332 bytes, so 1024 leaves ample room for the
  // magic and the secret.
  std::vector<uint8_t> bytes(1024);
  size_t got = fread(bytes.data(), 1, bytes.size(), file);
  fclose(file);
  bytes.resize(got);
  if (!DecodePrivateKey(bytes, key, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

bool WritePrivateKeyFile(const std::string& path, const PrivateKey& key, std::string& error) {
  // The key is written beside its target and renamed over it, so an existing file is replaced
  // whole or left alone. A leftover temporary is removed first because O_EXCL refuses an existing
  // file.
  std::string temporary = path + ".new";
  unlink(temporary.c_str());
  // Mode 0600 applies from creation, so the secret is at no moment readable by other users.
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = temporary + ": " + strerror(errno);
    return false;
  }
  std::vector<uint8_t> bytes = EncodePrivateKey(key);
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // close stands first in the expression so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    error = path + ": " + strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::string BuiltInKeySource(const std::vector<uint8_t>& public_key) {
  std::string out =
      "// Generated by vantor-keygen from this build tree's key pair; not to be edited or committed.\n"
      "#include \"engine/sign/Sign.h\"\n\nconst uint8_t qv_ok[kSignBuiltInKeySize] = {";
  char piece[16];
  for (size_t i = 0; i < public_key.size(); ++i) {
    // The longest piece is a line break, four spaces and "0xFF": 9 characters and the terminator,
    // within the 16 bytes.
    snprintf(piece, sizeof(piece), "%s0x%02X", i % 12 == 0 ? "\n    " : " ", public_key[i]);
    out += piece;
    out += ",";
  }
  out += "\n};\n";
  return out;
}

std::string PublicKeyText(const std::vector<uint8_t>& public_key) {
  // Three bytes become four characters, and the extra 4 hold a remainder: 228 bytes get 308
  // places.
  std::string text(public_key.size() / 3 * 4 + 4, '\0');
  int chars = BinToText(public_key.data(), static_cast<int>(public_key.size()), &text[0],
                        static_cast<int>(text.size()));
  text.resize(static_cast<size_t>(chars));
  // The "0001" prefix makes sign_get_txt_stream_version return 1, and sign_load_open_key skips
  // these four characters before decoding.
  return "0001" + text;
}

}  // namespace signtool
