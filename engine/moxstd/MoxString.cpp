/*
 * Keeps a zero-terminated text in either the inline buffer or one owned heap block, with
 * is_inline() deciding whether there is a block to free. Construction starts from reset(), and new
 * text then goes through assign or append, which write in place when the capacity suffices and
 * otherwise hand over to replace_block. The operators drop the success flag of those two, so a
 * failed growth shows only as a left operand that kept its old text. Searches work on positions,
 * and substr and operator+ build new strings.
 */
#include "engine/moxstd/MoxString.h"

#include <cstring>
#include <new>

namespace moxstd {

namespace {
// strchr also matches the terminator of the set, so without the first test a zero character would
// count as a member of every set.
bool InSet(const char* set, char c) { return c != '\0' && set != nullptr && std::strchr(set, c) != nullptr; }
}  // namespace

string::string() { reset(); }

string::string(const char* text) {
  reset();
  if (text != nullptr) assign(text, std::strlen(text));
}

string::string(const char* begin, const char* end) {
  reset();
  // A reversed range must stop here, because its negative difference would become a huge size_t.
  if (begin != nullptr && end > begin) assign(begin, static_cast<size_t>(end - begin));
}

string::string(const char* text, size_t count) {
  reset();
  assign(text, count);
}

string::string(const string& other) {
  reset();
  assign(other.text_, other.length_);
}

string::~string() {
  if (!is_inline()) delete[] text_;
}

// Overwrites text_ without freeing it, so a heap block must be released first. Constructors call
// it before assign, which reads capacity_ and text_.
void string::reset() {
  text_ = inline_;
  length_ = 0;
  capacity_ = kInlineCapacity;
  std::memset(inline_, 0, sizeof(inline_));
}

string& string::operator=(const string& other) {
  if (this != &other) assign(other.text_, other.length_);
  return *this;
}

string& string::operator=(const char* text) {
  assign(text, text != nullptr ? std::strlen(text) : 0);
  return *this;
}

string& string::operator+=(const string& other) {
  append(other.text_, other.length_);
  return *this;
}

string& string::operator+=(const char* text) {
  if (text != nullptr) append(text, std::strlen(text));
  return *this;
}

string& string::operator+=(char c) {
  append(&c, 1);
  return *this;
}

// Makes a block of new_capacity + 1 bytes holding head then tail, and only
// then frees the old block, so head or tail may point into the old text.
bool string::replace_block(uint32_t new_capacity, const char* head, uint32_t head_length, const char* tail,
                           uint32_t tail_length) {
  char* block = new (std::nothrow) char[static_cast<size_t>(new_capacity) + 1];
  if (block == nullptr) return false;
  if (head_length != 0) std::memcpy(block, head, head_length);
  if (tail_length != 0) std::memcpy(block + head_length, tail, tail_length);
  block[head_length + tail_length] = '\0';
  if (!is_inline()) delete[] text_;
  text_ = block;
  length_ = head_length + tail_length;
  capacity_ = new_capacity;
  return true;
}

bool string::assign(const char* text, size_t count) {
  if (text == nullptr || count == 0) {
    if (!is_inline()) delete[] text_;
    reset();
    return true;
  }
  // count + 1 bytes must be addressable and the length must fit 32 bits.
  if (count >= npos) return false;
  uint32_t n = static_cast<uint32_t>(count);
  // A shorter text keeps the current block and capacity; only an empty one goes back to the inline
  // buffer.
  if (n <= capacity_) {
    // memmove, since the source may overlap the target: assigning "bc" from inside "abc" shifts it
    // down by one.
    std::memmove(text_, text, n);
    text_[n] = '\0';
    length_ = n;
    return true;
  }
  return replace_block(n, text, n, nullptr, 0);
}

bool string::append(const char* text, size_t count) {
  if (text == nullptr || count == 0) return true;
  // Subtracting from npos avoids a wrapping sum. With length_ 0xFFFFFFF0 the difference is 15, so
  // at most 14 characters fit and the new length stays below npos.
  if (count >= npos || count >= static_cast<size_t>(npos - length_)) return false;
  uint32_t n = static_cast<uint32_t>(count);
  uint32_t new_length = length_ + n;
  if (new_length <= capacity_) {
    // The source may be this string's own text: it lies before length_,
    // where nothing is written.
    std::memmove(text_ + length_, text, n);
    length_ = new_length;
    text_[length_] = '\0';
    return true;
  }
  // Growth is exact: "abc" plus "d" needs length 4 over capacity 3, so a 5-byte block is made and
  // the capacity becomes 4.
  return replace_block(new_length, text_, length_, text, n);
}

uint32_t string::find_first_of(const char* set, uint32_t start) const {
  if (start >= length_) return npos;
  for (uint32_t i = start; text_[i] != '\0'; ++i) {
    if (InSet(set, text_[i])) return i;
  }
  return npos;
}

uint32_t string::find_first_not_of(const char* set, uint32_t start) const {
  if (start >= length_) return npos;
  for (uint32_t i = start; text_[i] != '\0'; ++i) {
    if (!InSet(set, text_[i])) return i;
  }
  return npos;
}

uint32_t string::find_last_of(const char* set) const {
  // i stays one above the index tested, so the unsigned counter ends at 0 without wrapping. Unlike
  // the forward searches, this scan passes over zeros embedded in the text.
  for (uint32_t i = length_; i > 0; --i) {
    if (InSet(set, text_[i - 1])) return i - 1;
  }
  return npos;
}

uint32_t string::find_last_not_of(const char* set) const {
  for (uint32_t i = length_; i > 0; --i) {
    if (!InSet(set, text_[i - 1])) return i - 1;
  }
  return npos;
}

string string::substr(uint32_t position, uint32_t count) const {
  if (position > length_) position = length_;
  uint32_t rest = length_ - position;
  // Comparing with the rest, not adding to position, keeps a count of npos from wrapping.
  if (count > rest) count = rest;
  return string(text_ + position, static_cast<size_t>(count));
}

void string::erase(uint32_t position, uint32_t end) {
  if (end > length_) end = length_;
  if (position >= end) return;
  // The + 1 moves the terminator too: erasing [1, 3) from "abcdef" moves the 4 bytes of "def" and
  // its zero, leaving "adef" with length 4.
  std::memmove(text_ + position, text_ + end, length_ - end + 1);
  length_ -= end - position;
}

string operator+(const string& a, const string& b) {
  string result(a);
  result += b;
  return result;
}

string operator+(const string& a, const char* b) {
  string result(a);
  result += b;
  return result;
}

string operator+(const char* a, const string& b) {
  string result(a);
  result += b;
  return result;
}

string operator+(const string& a, char b) {
  string result(a);
  result += b;
  return result;
}

bool operator==(const string& a, const string& b) {
  return a.length() == b.length() && std::memcmp(a.c_str(), b.c_str(), a.length()) == 0;
}

// strcmp stops at the first zero, so a string with an embedded zero can equal a shorter text here.
bool operator==(const string& a, const char* b) { return b != nullptr && std::strcmp(a.c_str(), b) == 0; }

bool operator==(const char* a, const string& b) { return b == a; }

}  // namespace moxstd
