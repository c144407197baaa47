/*
 * Trims and lowercases copies of a text byte by byte, without consulting the locale.
 */
#include "icapserver/config/TextUtil.h"

namespace MoxConfig {

const char* const kBlanks = " \r\n\t";

std::string TrimBlanks(const std::string& text) {
  const std::string::size_type first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return text;
  const std::string::size_type last = text.find_last_not_of(kBlanks);
  // Both positions are inclusive, hence the + 1: " a b " has first 1 and last 3, giving 3
  // characters.
  return text.substr(first, last - first + 1);
}

std::string LowerAscii(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace MoxConfig
