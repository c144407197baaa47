/*
 * Turns wide text into locale bytes and supplies the joining, comparing and splitting operations
 * of STRING. Wide operands pass through WideToString first, so the stored text holds bytes only
 * and the result depends on the locale in force at the call. The + operators copy the left side
 * and leave the rest, NULL included, to +=.
 */
#include "updater/helper/STRING.h"

#include <climits>
#include <cstdlib>

std::string WideToString(const wchar_t* text) {
  std::string result;
  if (!text) return result;
  char buffer[MB_LEN_MAX];
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    int length = wctomb(buffer, *p);
    // The test must come before the cast below, which would turn -1 into a huge size.
    if (length < 0) continue;  // not representable in this locale: dropped
    result.append(buffer, static_cast<size_t>(length));
  }
  return result;
}

STRING STRING::operator+(const char* other) const {
  STRING result(*this);
  result += other;
  return result;
}

STRING STRING::operator+(const wchar_t* other) const {
  STRING result(*this);
  result += other;
  return result;
}

STRING& STRING::operator+=(const STRING& other) {
  text_ += other.text_;
  return *this;
}

STRING& STRING::operator+=(const std::string& other) {
  text_ += other;
  return *this;
}

STRING& STRING::operator+=(const char* other) {
  if (other) text_ += other;
  return *this;
}

STRING& STRING::operator+=(const wchar_t* other) {
  if (other) text_ += WideToString(other);
  return *this;
}

bool STRING::operator==(const char* other) const {
  // NULL compares as the empty text, the same as for wide text.
  return text_ == (other ? other : "");
}

bool STRING::operator==(const wchar_t* other) const { return text_ == WideToString(other); }

void STRING::Split(std::vector<STRING>& pieces, char separator) const {
  pieces.clear();
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type end = text_.find(separator, start);
    if (end == std::string::npos) break;
    pieces.push_back(STRING(text_.substr(start, end - start)));
    start = end + 1;
  }
  // A separator at the very end leaves start equal to the size, so "a/" gives only "a", and an
  // empty text gives no piece.
  if (start < text_.size()) pieces.push_back(STRING(text_.substr(start)));
}

bool STRING::StartsWith(const STRING& prefix, const STRING& text) {
  return text.text_.size() >= prefix.text_.size() &&
         text.text_.compare(0, prefix.text_.size(), prefix.text_) == 0;
}
