#include "updater/helper/data_signature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/sign/Sign.h"
#include "updater/core/Log.h"
#include "updater/helper/OrvFile.h"
#include "updater/helper/SafePath.h"

namespace {

const char kSource[] = "helper/data_signature";

// The read callback of the check: the next piece through the updater's own
// file calls; -1 when the read fails.
int ReadPiece(void* handle, void* buffer, int size) {
  uint32_t got = 0;
  if (size < 0 || !OrvReadFile(static_cast<OrvHandle>(handle), buffer, static_cast<uint32_t>(size), &got)) {
    return -1;
  }
  return static_cast<int>(got);
}

// The signer field of the built-in key's records: the first 22 characters
// of its name.
bool BuiltInSigner(std::string& signer) {
  int needed = 0;
  sign_get_qv_key(nullptr, 0, &needed);
  if (needed < 12) return false;
  std::vector<uint8_t> key(static_cast<size_t>(needed));
  if (sign_get_qv_key(key.data(), needed, &needed) != SIGN_OK) return false;
  const size_t name_length = static_cast<size_t>(key[10] | (key[11] << 8));
  if (name_length < kSignSignerSize || 12 + name_length > key.size()) return false;
  signer.assign(reinterpret_cast<const char*>(&key[12]), kSignSignerSize);
  return true;
}

// The text of the record that the built-in key verified: the first record
// of the trailing run [signed_length, end) that names its signer, which is
// the one the check tries.
int VerifiedRecordText(int fd, int signed_length, char* text) {
  struct stat info;
  if (signed_length < 0 || fstat(fd, &info) != 0) return kSignTextUnreadable;
  const int64_t run = static_cast<int64_t>(info.st_size) - signed_length;
  if (run <= 0 || run % kSignatureRecordSize != 0 || run > int64_t(kSignMaxRecords) * kSignatureRecordSize) {
    return kSignTextUnreadable;
  }
  std::vector<char> records(static_cast<size_t>(run));
  if (pread(fd, records.data(), records.size(), signed_length) != static_cast<ssize_t>(records.size())) {
    return kSignTextUnreadable;
  }
  std::string signer;
  if (!BuiltInSigner(signer)) return kSignTextUnreadable;
  for (size_t at = 0; at < records.size(); at += kSignatureRecordSize) {
    const char* record = &records[at];
    if (memcmp(record + kSignRecordHeaderSize, signer.data(), kSignSignerSize) != 0) continue;
    memcpy(text, record + kSignRecordHeaderSize, kSignatureTextSize);
    text[kSignatureTextSize] = '\0';
    return kSignVerified;
  }
  return kSignTextUnreadable;
}

// The product's check: the file read once through the updater's file calls
// in pieces of 8192 bytes, the built-in key only.
int CheckWithBuiltInKey(const char* path, char* verified_text) {
  OrvHandle file = OrvCreateFile(path, ORV_GENERIC_READ, 1, nullptr, ORV_OPEN_EXISTING);
  if (file == OrvInvalidHandle()) return kSignCannotOpen;
  void* buffer = malloc(kSignReadPiece);
  if (buffer == nullptr) {
    OrvCloseHandle(file);
    return kSignNoMemory;
  }
  int signed_length = 0;
  int result =
      sign_check_buffer_callback(ReadPiece, file, buffer, kSignReadPiece, &signed_length, 1, nullptr, 0, 0);
  free(buffer);
  if (result == SIGN_OK) result = VerifiedRecordText(file->fd, signed_length, verified_text);
  OrvCloseHandle(file);
  return result;
}

DataFileSignatureCheck g_check = &CheckWithBuiltInKey;

}  // namespace

DataFileSignatureCheck SetDataFileSignatureCheck(DataFileSignatureCheck check) {
  DataFileSignatureCheck previous = g_check;
  g_check = check;
  return previous;
}

int CheckDataFileSignature(const char* path) {
  char text[kSignatureTextSize + 1];
  return g_check ? g_check(path, text) : kSignNoKey;
}

int ReadFileSignature(const char* path, char* buffer) {
  if (!g_check) return kSignNoKey;
  // The check's text is taken from the file as it verified, never from the
  // file's last record.
  char text[kSignatureTextSize + 1];
  memset(text, 0, sizeof(text));
  int result = g_check(path, text);
  if (result != kSignVerified) return result;
  // The record's text has a fixed length; a shorter one was not delivered.
  if (memchr(text, 0, kSignatureTextSize) != nullptr) return kSignTextUnreadable;
  memcpy(buffer, text, kSignatureTextSize);
  buffer[kSignatureTextSize] = '\0';
  return kSignVerified;
}

int GetFileSignature(const char* path, char** text) {
  char buffer[kSignatureTextSize + 1];
  memset(buffer, 0, sizeof(buffer));
  int result = ReadFileSignature(path, buffer);
  if (text == nullptr || result != kSignVerified) return result;
  char* copy = static_cast<char*>(malloc(sizeof(buffer)));
  if (copy == nullptr) return kSignNoMemory;
  memcpy(copy, buffer, sizeof(buffer));
  *text = copy;
  return kSignVerified;
}

bool VerifyFileSignature(const STRING& path, const STRING& expected, Log* log) {
  if (expected == "") return true;
  const std::string name = path.GetString();
  char* actual = nullptr;
  int result = GetFileSignature(name.c_str(), &actual);
  if (result != kSignVerified) {
    free(actual);
    TraceWrite(log, kSource, "Failed to get file signature for file '%s', result %d",
               PrintableText(name).c_str(), result);
    return false;
  }
  const std::string wanted = expected.GetString();
  bool equal = wanted == actual;
  if (!equal) {
    TraceWrite(log, kSource, "Wrong signature for file '%s', actually '%s' expected '%s'",
               PrintableText(name).c_str(), PrintableText(actual).c_str(), PrintableText(wanted).c_str());
  }
  free(actual);
  return equal;
}
