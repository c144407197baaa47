#include "updater/helper/data_signature.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "updater/core/Log.h"
#include "updater/helper/SafePath.h"

namespace {

const char kSource[] = "helper/data_signature";

DataFileSignatureCheck g_check = nullptr;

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
