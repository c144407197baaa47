/*
 * Formats into a stack buffer and copies the result out; a formatting error gives an empty string.
 */
#include "icapserver/log/StringPrintf.h"

#include <cstdio>

std::string string_vprintf(const char* format, va_list args) {
  char buffer[32768];
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return std::string();
  // vsnprintf reports the untruncated length: 40000 becomes 32767 here.
  if (static_cast<size_t>(n) >= sizeof buffer) n = sizeof buffer - 1;
  return std::string(buffer, static_cast<size_t>(n));
}

std::string string_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = string_vprintf(format, args);
  va_end(args);
  return result;
}
