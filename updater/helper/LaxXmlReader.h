// LAX: the small pull reader of XML start tags, end tags and attributes on
// which the updater's index, sites and configuration parsers are built.
//
// The reader works over bytes that the caller holds in memory; it never
// copies them and never reads past the end it was given. Element names are
// returned as pointer and length into the caller's buffer, so the buffer must
// stay alive and unchanged while the reader and the elements it returned are
// used. Text content is never returned: everything between tags is skipped.
// There is no document-type, namespace or character-set handling; character
// references in attribute names and values are decoded to UTF-8.
//
// Every syntax error throws LAX::XmlException carrying one of the fixed texts
// below; after a throw the reader's position is undefined and the reader is
// not used again.
//
// Typical walk:
//   LAX::XmlReader reader(text, length);
//   LAX::XmlElement element;
//   while (reader.ReadStartTag(element, 0) == 0) {
//     element.GetAttributes(attributes);
//     if (!element.IsSelfClosed()) { ...children...; }
//     reader.ReadEndTag(element);
//   }
//
// Public header: the updater's XML parsers include it.
#ifndef UPDATER_HELPER_LAXXMLREADER_H
#define UPDATER_HELPER_LAXXMLREADER_H

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace LAX {

// Error codes; RaiseError throws the text of a code.
enum ErrorCode {
  XML_OK = 0,
  XML_INVALID_SYNTAX = -1,        // "XML:invalid syntax"
  XML_INVALID_ENTITY = -2,        // "XML:invalid entity"
  XML_ELEMENT_EXPECTED = -3,      // "XML:element expected"
  XML_INVALID_TAG_NAME = -4,      // "XML:invalid tag name"
  XML_ENDING_TAG_NOT_FOUND = -5,  // "XML:ending tag not found"
  XML_INVALID_ENDING_TAG = -6,    // "XML:invalid ending tag"
};

// The text of a code; "XML:unknown error" for any number not listed above.
const char* ErrorText(int code);

class XmlException : public std::exception {
 public:
  // `text` must be a constant text that outlives the exception.
  explicit XmlException(const char* text) : text_(text) {}
  ~XmlException() override {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

// Throws XmlException with the text of `code`.
[[noreturn]] void RaiseError(int code);

// What the reader sees at its position (XmlReader::NextTokenKind).
enum TokenKind {
  TOKEN_END = 1,        // end of the text
  TOKEN_TEXT = 2,       // any byte other than "<"
  TOKEN_START_TAG = 3,  // "<" and a name-start byte
  TOKEN_END_TAG = 4,    // "</"
  TOKEN_COMMENT = 5,    // "<!--"
  TOKEN_CDATA = 6,      // "<![CDATA["
  TOKEN_PI = 7,         // "<?"
  TOKEN_OTHER = 8,      // anything else after "<", or "<" as the last byte
};

// Options of XmlReader::ReadStartTag.
enum ReadOptions {
  READ_REQUIRED = 1,      // no start tag throws XML_ELEMENT_EXPECTED instead of returning 1
  READ_SKIP_ELEMENT = 2,  // also skip the element's content and read its end tag
};

typedef std::vector<std::pair<std::string, std::string> > Attributes;

// One start tag, pointing into the reader's buffer.
class XmlElement {
 public:
  XmlElement() : start_(nullptr), end_(nullptr), name_(nullptr), name_length_(0) {}

  const char* Start() const { return start_; }  // the "<"
  const char* End() const { return end_; }      // just after the ">"
  const char* Name() const { return name_; }
  size_t NameLength() const { return name_length_; }
  std::string NameString() const { return std::string(name_, name_length_); }

  // True when the byte before the closing ">" is "/".
  bool IsSelfClosed() const { return end_ - start_ >= 2 && end_[-2] == '/'; }

  // Empties `attributes`, then appends every attribute of the start tag in
  // its order (duplicates kept), name and value decoded by DecodeEntities.
  // Throws XML_INVALID_SYNTAX on bad attribute syntax. Returns 0.
  int GetAttributes(Attributes& attributes) const;

 private:
  friend class XmlReader;
  const char* start_;
  const char* end_;
  const char* name_;
  size_t name_length_;
};

class XmlReader {
 public:
  // Reads the bytes [text, text + length).
  XmlReader(const char* text, size_t length) : pos_(text), end_(text + length) {}

  // Looks at the next bytes without moving; one of TokenKind.
  int NextTokenKind() const;

  // Skips white space, comments and processing instructions, then reads one
  // start tag into `element` and returns 0. Returns 1 when the next item is
  // anything else (end of text, text, an end tag, CDATA, other markup), or
  // throws XML_ELEMENT_EXPECTED then when `options` holds READ_REQUIRED.
  // With READ_SKIP_ELEMENT the element's content and end tag are consumed too.
  int ReadStartTag(XmlElement& element, int options);

  // Unless the element is self-closed, skips everything up to (not
  // including) its end tag; stops at the end of the text. Returns 0.
  int SkipContent(const XmlElement& element);

  // Unless the element is self-closed, skips the remaining content and reads
  // the end tag, whose name must equal the start tag's. Returns 0.
  int ReadEndTag(const XmlElement& element);

  // The position of the next unread byte.
  const char* Position() const { return pos_; }

 private:
  void SkipWhiteSpace();
  // Reads a start tag standing at the position (NextTokenKind gave 3).
  void ReadTagAt(XmlElement& element);
  // Reads "</name>" for an element whose name is given; the position stands
  // where the end tag is expected (after white space).
  void ReadClosingTag(const char* name, size_t name_length);
  // Skips a comment, CDATA section or processing instruction.
  void SkipMarkup(const char* prefix, const char* terminator);
  void SkipComment();

  const char* pos_;
  const char* end_;
};

// Appends `text` with its character references replaced to `out`. Returns 1,
// or 0 when a named reference of a length other than 2, 3 or 4 bytes or a
// numeric reference with a bad digit was met (those stay unchanged).
int DecodeEntities(const char* text, size_t length, std::string& out);

// Appends the UTF-8 form of a code point: 1 byte below 0x80, 2 below 0x800,
// 3 up to 0xFFFF. Returns the number of bytes written; 0 (nothing written)
// above 0xFFFF.
int EncodeUtf8(unsigned long code_point, std::string& out);

}  // namespace LAX

#endif  // UPDATER_HELPER_LAXXMLREADER_H
