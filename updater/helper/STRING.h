// STRING: the text value type that every interface of the updater passes.
//
// A STRING holds a byte string with no encoding attached; comparison is
// byte-wise and case-sensitive. It is a plain value: copy it into and out of
// calls freely. Every operation that takes a pointer accepts NULL, which
// counts as the empty text.
//
// Public header: any part of the updater may include it.
#ifndef UPDATER_HELPER_STRING_H
#define UPDATER_HELPER_STRING_H

#include <string>
#include <vector>

// Converts zero-terminated wide text one character at a time with wctomb in
// the current locale. A character that the locale cannot represent is
// dropped silently; NULL gives the empty text.
std::string WideToString(const wchar_t* text);

class STRING {
 public:
  STRING() {}
  STRING(const char* text) : text_(text ? text : "") {}
  STRING(const std::string& text) : text_(text) {}
  STRING(const wchar_t* text) : text_(WideToString(text)) {}
  STRING(const STRING&) = default;
  STRING& operator=(const STRING&) = default;
  virtual ~STRING() {}

  STRING operator+(const STRING& other) const { return STRING(text_ + other.text_); }
  STRING operator+(const std::string& other) const { return STRING(text_ + other); }
  STRING operator+(const char* other) const;
  STRING operator+(const wchar_t* other) const;

  STRING& operator+=(const STRING& other);
  STRING& operator+=(const std::string& other);
  STRING& operator+=(const char* other);
  STRING& operator+=(const wchar_t* other);

  bool operator==(const STRING& other) const { return text_ == other.text_; }
  bool operator==(const std::string& other) const { return text_ == other; }
  bool operator==(const char* other) const;
  bool operator==(const wchar_t* other) const;
  bool operator!=(const STRING& other) const { return !(*this == other); }
  bool operator!=(const std::string& other) const { return !(*this == other); }
  bool operator!=(const char* other) const { return !(*this == other); }
  bool operator!=(const wchar_t* other) const { return !(*this == other); }

  // A copy of the text; take c_str() of the copy for a zero-terminated form.
  std::string GetString() const { return text_; }

  // Empties `pieces`, then appends the pieces of the text between
  // separators: an empty piece for a leading separator and for each pair of
  // adjacent ones; a last piece only when it is not empty. With '/' the text
  // "/a//b/" gives "", "a", "", "b".
  void Split(std::vector<STRING>& pieces, char separator) const;

  // True when `text` is at least as long as `prefix` and begins with it.
  static bool StartsWith(const STRING& prefix, const STRING& text);

 private:
  std::string text_;
};

#endif  // UPDATER_HELPER_STRING_H
