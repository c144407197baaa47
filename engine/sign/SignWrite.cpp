// The signer: appends signature records.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/sign/SignTools.h"

namespace signtool {

namespace {

// Signs data by adding one fixed-size record at its end. SignFile loads a file, AppendSignature
// scans the bytes through a MemoryReader to get the SHA-1 state of the signed data and the number
// of records already there, and MakeRecord turns that state and the key into a record. Only then
// does SignFile write the new record to disk.
struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t at;
};

int ReadMemory(void* handle, void* buffer, int size) {
  MemoryReader* reader = static_cast<MemoryReader*>(handle);
  // The reader's position never passes its size, so this cannot wrap; at the end it gives 0, which
  // the caller sees as end of data.
  size_t take = reader->size - reader->at;
  if (take > static_cast<size_t>(size)) take = static_cast<size_t>(size);
  // An empty file has no data pointer at all; there is nothing to copy.
  if (take != 0) memcpy(buffer, reader->data + reader->at, take);
  reader->at += take;
  return static_cast<int>(take);
}

}  // namespace

bool MakeRecord(const PrivateKey& key, const CTN_SHA_STATE& data, uint8_t* record, std::string& error) {
  using namespace signmath;
  CTN_NotContext context;
  CTN_NotInitVariables(&context);
  std::vector<uint8_t> padded(key.public_key);
  padded.resize(kSignKeyMaxLength, 0);
  if (sign_load_open_key(&context, padded.data(), nullptr) != SIGN_OK) {
    error = "damaged public key";
    return false;
  }
  context.data = data;
  uint8_t k[kOrderBytes];
  // Draws again until k is nonzero and below the order, which keeps it uniform over that range
  // where a reduction would not. k must be fresh for each record, since two signatures sharing it
  // would reveal the secret.
  do {
    if (!RandomBytes(k, sizeof(k))) {
      error = "no random bytes";
      return false;
    }
  } while (!OrderLess(k) || std::all_of(k, k + sizeof(k), [](uint8_t b) { return b == 0; }));
  Number g, v;
  FromBytes(g, kBaseG);
  PowMod(v, g, k, sizeof(k));
  uint8_t v_bytes[kBytes];
  ToBytes(v_bytes, v);
  uint8_t digest[20];
  MessageDigest(&context, v_bytes, digest);
  uint8_t signature[kSignSignatureSize];
  // The first part is k + secret * e modulo the order, e being the leading kSignPartBSize bytes of
  // the digest. As the public key is G^-x, raising G to this part and Y to e multiplies back to v.
  OrderMulAdd(signature, k, key.secret, digest, kSignPartBSize);
  memcpy(signature + kSignPartASize, digest, kSignPartBSize);
  memcpy(record, kSignRecordHeader, kSignRecordHeaderSize);
  memcpy(record + kSignRecordHeaderSize, context.signer, kSignSignerSize);
  int chars = BinToText(signature, sizeof(signature),
                        reinterpret_cast<char*>(record + kSignRecordHeaderSize + kSignSignerSize), kSignTextSize);
  if (chars != static_cast<int>(kSignTextSize)) {
    error = "signature text";
    return false;
  }
  memcpy(record + kSignRecordSize - 2, kSignRecordTrailer, 2);
  return true;
}

bool AppendSignature(const PrivateKey& key, std::vector<uint8_t>& file, std::string& error) {
  MemoryReader reader = {file.data(), file.size(), 0};
  std::vector<uint8_t> buffer(kSignReadPiece);
  SignScanResult* scan = new SignScanResult;
  int status = sign_scan_data(ReadMemory, &reader, buffer.data(), static_cast<int>(buffer.size()), scan);
  bool ok = false;
  uint8_t record[kSignRecordSize];
  if (status != SIGN_OK) {
    error = "cannot read the data";
  } else if (scan->record_count >= kSignMaxRecords) {
    error = "the file already carries the most signature records";
  } else {
    ok = MakeRecord(key, scan->data, record, error);
  }
  delete scan;
  // The insert may move the bytes that reader points to, so it has to follow the scan. A failure
  // leaves the file as it was.
  if (ok) file.insert(file.end(), record, record + sizeof(record));
  return ok;
}

bool SignFile(const PrivateKey& key, const std::string& path, std::string& error) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    error = path + ": " + strerror(errno);
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t piece[65536];
  ssize_t got;
  while ((got = read(fd, piece, sizeof(piece))) > 0) bytes.insert(bytes.end(), piece, piece + got);
  size_t before = bytes.size();
  // got is 0 only at end of file; after a read error it is negative, and the partly read data is
  // not signed.
  bool ok = got == 0 && AppendSignature(key, bytes, error);
  if (got < 0) error = path + ": " + strerror(errno);
  if (ok) {
    // Writes just the new record at the old end; the existing bytes stay untouched on disk.
    ok = pwrite(fd, &bytes[before], kSignRecordSize, static_cast<off_t>(before)) ==
         static_cast<ssize_t>(kSignRecordSize);
    if (!ok) error = path + ": " + strerror(errno);
  } else if (got == 0) {
    error = path + ": " + error;
  }
  // close stands first so that it runs even when ok is already false.
  ok = close(fd) == 0 && ok;
  return ok;
}

}  // namespace signtool
