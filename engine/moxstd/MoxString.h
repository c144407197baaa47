// moxstd::string: the engine's small string, independent of the host's
// library.
//
// Layout: text pointer, length and capacity (32-bit each) and a 4-byte
// inline buffer. Up to 3 characters live in the inline buffer; longer texts
// live in a block of capacity + 1 bytes from the non-throwing array
// allocation. The text is always zero-terminated.
//
// Nothing throws. A growth that cannot get memory leaves the string as it
// was; so does a length that would not fit in 32 bits. assign/append accept
// the string's own text (or part of it) as their source.
//
// Positions are 32-bit; npos (all ones, "-1") stands for "none" or "to the
// end" as each operation says.
//
// Public header.
#ifndef ENGINE_MOXSTD_MOXSTRING_H
#define ENGINE_MOXSTD_MOXSTRING_H

#include <cstddef>
#include <cstdint>

namespace moxstd {

class string {
 public:
  static const uint32_t npos = 0xFFFFFFFFu;

  string();
  string(const char* text);  // NOLINT: implicit like the standard string
  string(const char* begin, const char* end);
  string(const char* text, size_t count);
  string(const string& other);
  ~string();

  string& operator=(const string& other);
  string& operator=(const char* text);
  string& operator+=(const string& other);
  string& operator+=(const char* text);
  string& operator+=(char c);

  // Null text or count 0 empties the string (back to the inline buffer); a
  // count within the capacity copies in place; otherwise a block of
  // count + 1 bytes replaces the old one and the capacity becomes count.
  // Returns false (string unchanged) when memory or the 32-bit length runs
  // out.
  bool assign(const char* text, size_t count);
  // Null text or count 0 does nothing; otherwise grows like assign (new
  // capacity = new length). False, string unchanged, on failure.
  bool append(const char* text, size_t count);

  // Index of the first character at or after `start` that is (is not) in
  // `set`, scanning up to the terminating zero; npos when `start` is at or
  // beyond the length or nothing matches.
  uint32_t find_first_of(const char* set, uint32_t start = 0) const;
  uint32_t find_first_not_of(const char* set, uint32_t start = 0) const;
  // The same from the last character backwards; npos when empty or no hit.
  uint32_t find_last_of(const char* set) const;
  uint32_t find_last_not_of(const char* set) const;

  // Characters from `position` (npos or beyond the length: the length) for
  // `count` characters (npos or past the end: up to the end).
  string substr(uint32_t position, uint32_t count = npos) const;
  // Removes [position, end); an end of npos or beyond the length means the
  // length; nothing when position is not below end.
  void erase(uint32_t position, uint32_t end = npos);

  const char* c_str() const { return text_; }
  uint32_t length() const { return length_; }
  uint32_t size() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }
  // True while the text lives in the inline buffer.
  bool is_inline() const { return text_ == inline_; }
  char operator[](uint32_t index) const { return text_[index]; }

 private:
  static const uint32_t kInlineCapacity = 3;
  void reset();
  bool replace_block(uint32_t new_capacity, const char* head, uint32_t head_length, const char* tail,
                     uint32_t tail_length);

  char* text_;
  uint32_t length_;
  uint32_t capacity_;
  char inline_[4];
};

string operator+(const string& a, const string& b);
string operator+(const string& a, const char* b);
string operator+(const char* a, const string& b);
string operator+(const string& a, char b);

// Same length and bytes.
bool operator==(const string& a, const string& b);
// Equal as zero-terminated texts; a null text equals nothing.
bool operator==(const string& a, const char* b);
bool operator==(const char* a, const string& b);
inline bool operator!=(const string& a, const string& b) { return !(a == b); }
inline bool operator!=(const string& a, const char* b) { return !(a == b); }

}  // namespace moxstd

#endif  // ENGINE_MOXSTD_MOXSTRING_H
