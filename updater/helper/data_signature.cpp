#include "updater/helper/data_signature.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
  uint8_t record[kSignatureRecordSize];
  int result =
      sign_check_buffer_record(ReadPiece, file, buffer, kSignReadPiece, nullptr, 1, nullptr, 0, 0, record);
  free(buffer);
  OrvCloseHandle(file);
  if (result != SIGN_OK) return result;
  // The text of the record that verified: between its four opening and two
  // closing bytes.
  memcpy(verified_text, record + kSignRecordHeaderSize, kSignatureTextSize);
  verified_text[kSignatureTextSize] = '\0';
  return kSignVerified;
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
