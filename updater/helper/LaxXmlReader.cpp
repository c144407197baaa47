#include "updater/helper/LaxXmlReader.h"

#include <cstring>

namespace LAX {

namespace {

bool IsWhiteSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

// Attribute names continue with these.
bool IsNameByte(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The Latin-1 letters that XML 1.0 allows in names.
bool IsHighNameLetter(unsigned char c) {
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

// Element names also continue with the Latin-1 letters and the middle dot.
bool IsElementNameByte(unsigned char c) { return IsNameByte(c) || c == 0xB7 || IsHighNameLetter(c); }

// True when [pos, end) begins with `prefix`; never reads past `end`.
bool HasPrefixAt(const char* pos, const char* end, const char* prefix) {
  size_t length = std::strlen(prefix);
  return static_cast<size_t>(end - pos) >= length && std::memcmp(pos, prefix, length) == 0;
}

// The first occurrence of `needle` in [from, end), or nullptr.
const char* FindText(const char* from, const char* end, const char* needle) {
  size_t length = std::strlen(needle);
  for (const char* p = from; static_cast<size_t>(end - p) >= length; ++p) {
    if (std::memcmp(p, needle, length) == 0) return p;
  }
  return nullptr;
}

// Reads the bytes of an element name starting at `pos`; returns its end, or
// `pos` itself when no name starts there.
const char* ScanElementName(const char* pos, const char* end) {
  if (pos >= end || !IsNameStart(static_cast<unsigned char>(*pos))) return pos;
  const char* p = pos + 1;
  while (p < end && IsElementNameByte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

int DigitValue(unsigned char c, int base) {
  int value;
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  } else {
    return -1;
  }
  return value < base ? value : -1;
}

// Anything above this is dropped as not representable; larger values are
// held at it so that a long run of digits cannot overflow.
const unsigned long kCodePointCeiling = 0x110000;

}  // namespace

const char* ErrorText(int code) {
  switch (code) {
    case XML_OK:
      return "XML:OK";
    case XML_INVALID_SYNTAX:
      return "XML:invalid syntax";
    case XML_INVALID_ENTITY:
      return "XML:invalid entity";
    case XML_ELEMENT_EXPECTED:
      return "XML:element expected";
    case XML_INVALID_TAG_NAME:
      return "XML:invalid tag name";
    case XML_ENDING_TAG_NOT_FOUND:
      return "XML:ending tag not found";
    case XML_INVALID_ENDING_TAG:
      return "XML:invalid ending tag";
    default:
      return "XML:unknown error";
  }
}

void RaiseError(int code) { throw XmlException(ErrorText(code)); }

int XmlReader::NextTokenKind() const {
  if (pos_ >= end_) return TOKEN_END;
  if (*pos_ != '<') return TOKEN_TEXT;
  if (end_ - pos_ < 2) return TOKEN_OTHER;
  unsigned char next = static_cast<unsigned char>(pos_[1]);
  if (next == '/') return TOKEN_END_TAG;
  if (IsNameStart(next) || IsHighNameLetter(next)) return TOKEN_START_TAG;
  if (HasPrefixAt(pos_, end_, "<!--")) return TOKEN_COMMENT;
  if (HasPrefixAt(pos_, end_, "<![CDATA[")) return TOKEN_CDATA;
  if (next == '?') return TOKEN_PI;
  return TOKEN_OTHER;
}

void XmlReader::SkipWhiteSpace() {
  while (pos_ < end_ && IsWhiteSpace(static_cast<unsigned char>(*pos_))) ++pos_;
}

void XmlReader::SkipMarkup(const char* prefix, const char* terminator) {
  SkipWhiteSpace();
  if (!HasPrefixAt(pos_, end_, prefix)) RaiseError(XML_INVALID_ENTITY);
  const char* found = FindText(pos_ + std::strlen(prefix), end_, terminator);
  if (!found) RaiseError(XML_INVALID_SYNTAX);
  pos_ = found + std::strlen(terminator);
}

// A comment ends at the first ">" after its first "--".
void XmlReader::SkipComment() {
  SkipWhiteSpace();
  if (!HasPrefixAt(pos_, end_, "<!--")) RaiseError(XML_INVALID_ENTITY);
  const char* dashes = FindText(pos_ + 4, end_, "--");
  if (!dashes) RaiseError(XML_INVALID_SYNTAX);
  const char* close = FindText(dashes + 2, end_, ">");
  if (!close) RaiseError(XML_INVALID_SYNTAX);
  pos_ = close + 1;
}

void XmlReader::ReadTagAt(XmlElement& element) {
  const char* start = pos_;
  const char* name = start + 1;
  const char* name_end = ScanElementName(name, end_);
  if (name_end == name) RaiseError(XML_INVALID_SYNTAX);
  // The first ">" ends the tag, even one inside an attribute value.
  const char* close = FindText(name_end, end_, ">");
  if (!close) RaiseError(XML_ENDING_TAG_NOT_FOUND);
  element.start_ = start;
  element.end_ = close + 1;
  element.name_ = name;
  element.name_length_ = static_cast<size_t>(name_end - name);
  pos_ = close + 1;
}

int XmlReader::ReadStartTag(XmlElement& element, int options) {
  for (;;) {
    SkipWhiteSpace();
    int kind = NextTokenKind();
    if (kind == TOKEN_COMMENT) {
      SkipComment();
      continue;
    }
    if (kind == TOKEN_PI) {
      SkipMarkup("<?", "?>");
      continue;
    }
    if (kind == TOKEN_START_TAG) break;
    if (options & READ_REQUIRED) RaiseError(XML_ELEMENT_EXPECTED);
    return 1;
  }
  ReadTagAt(element);
  if (options & READ_SKIP_ELEMENT) {
    SkipContent(element);
    return ReadEndTag(element);
  }
  return 0;
}

void XmlReader::ReadClosingTag(const char* name, size_t name_length) {
  if (!HasPrefixAt(pos_, end_, "</")) RaiseError(XML_ENDING_TAG_NOT_FOUND);
  pos_ += 2;
  const char* found = pos_;
  const char* found_end = ScanElementName(found, end_);
  if (found_end == found) RaiseError(XML_INVALID_SYNTAX);
  pos_ = found_end;
  SkipWhiteSpace();
  if (pos_ >= end_ || *pos_ != '>') RaiseError(XML_INVALID_SYNTAX);
  ++pos_;
  if (static_cast<size_t>(found_end - found) != name_length || std::memcmp(found, name, name_length) != 0) {
    RaiseError(XML_ENDING_TAG_NOT_FOUND);
  }
}

// Nested elements are tracked on a heap stack rather than by recursion, so a
// deeply nested document cannot exhaust the call stack. The result is the
// same as reading each nested start tag with READ_REQUIRED|READ_SKIP_ELEMENT.
int XmlReader::SkipContent(const XmlElement& element) {
  if (element.IsSelfClosed()) return 0;
  std::vector<XmlElement> open;
  for (;;) {
    switch (NextTokenKind()) {
      case TOKEN_END:
        // The element itself simply ends here; its end tag is then reported
        // missing by ReadEndTag. A nested one is missing its end tag now.
        if (open.empty()) return 0;
        RaiseError(XML_ENDING_TAG_NOT_FOUND);
      case TOKEN_START_TAG: {
        XmlElement child;
        ReadTagAt(child);
        if (!child.IsSelfClosed()) open.push_back(child);
        break;
      }
      case TOKEN_END_TAG:
        if (open.empty()) return 0;
        ReadClosingTag(open.back().name_, open.back().name_length_);
        open.pop_back();
        break;
      case TOKEN_TEXT: {
        const void* next = std::memchr(pos_, '<', static_cast<size_t>(end_ - pos_));
        pos_ = next ? static_cast<const char*>(next) : end_;
        break;
      }
      case TOKEN_COMMENT:
        SkipComment();
        break;
      case TOKEN_CDATA:
        SkipMarkup("<![CDATA[", "]]>");
        break;
      case TOKEN_PI:
        SkipMarkup("<?", "?>");
        break;
      default:
        RaiseError(XML_INVALID_ENTITY);
    }
  }
}

int XmlReader::ReadEndTag(const XmlElement& element) {
  if (element.IsSelfClosed()) return 0;
  SkipContent(element);
  SkipWhiteSpace();
  ReadClosingTag(element.name_, element.name_length_);
  return 0;
}

int XmlElement::GetAttributes(Attributes& attributes) const {
  attributes.clear();
  const char* p = name_ + name_length_;
  const char* close = end_ - 1;  // the ">"
  for (;;) {
    const char* before = p;
    while (p < close && IsWhiteSpace(static_cast<unsigned char>(*p))) ++p;
    unsigned char c = static_cast<unsigned char>(*p);
    if (p >= close || c == '/' || c == '?') return 0;
    if (!IsNameStart(c)) RaiseError(XML_INVALID_SYNTAX);
    // An attribute must be separated from the name or the previous value.
    if (p == before) RaiseError(XML_INVALID_SYNTAX);
    const char* name = p;
    while (p < close && IsNameByte(static_cast<unsigned char>(*p))) ++p;
    const char* name_end = p;
    while (p < close && IsWhiteSpace(static_cast<unsigned char>(*p))) ++p;
    if (p >= close || *p != '=') RaiseError(XML_INVALID_SYNTAX);
    ++p;
    while (p < close && IsWhiteSpace(static_cast<unsigned char>(*p))) ++p;
    if (p >= close || (*p != '"' && *p != '\'')) RaiseError(XML_INVALID_SYNTAX);
    char quote = *p++;
    const void* found = std::memchr(p, quote, static_cast<size_t>(close - p));
    if (!found) RaiseError(XML_INVALID_SYNTAX);
    const char* value_end = static_cast<const char*>(found);
    std::pair<std::string, std::string> attribute;
    DecodeEntities(name, static_cast<size_t>(name_end - name), attribute.first);
    DecodeEntities(p, static_cast<size_t>(value_end - p), attribute.second);
    attributes.push_back(attribute);
    p = value_end + 1;
  }
}

int EncodeUtf8(unsigned long code_point, std::string& out) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  return 0;
}

namespace {

// Decodes one reference (the bytes between "&" and ";", at least two).
// Appends its replacement, or the reference unchanged; clears `result` for
// the cases that DecodeEntities reports.
void DecodeReference(const char* ref, size_t length, std::string& out, int& result) {
  std::string unchanged = "&" + std::string(ref, length) + ";";
  if (ref[0] != '#') {
    static const struct {
      const char* name;
      char value;
    } kNamed[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    if (length < 2 || length > 4) {
      result = 0;
      out += unchanged;
      return;
    }
    for (const auto& named : kNamed) {
      if (std::strlen(named.name) == length && std::memcmp(named.name, ref, length) == 0) {
        out += named.value;
        return;
      }
    }
    out += unchanged;
    return;
  }
  int base = 10;
  size_t i = 1;
  if (ref[1] == 'x') {
    base = 16;
    i = 2;
  }
  unsigned long code_point = 0;
  for (; i < length; ++i) {
    int digit = DigitValue(static_cast<unsigned char>(ref[i]), base);
    if (digit < 0) {
      result = 0;
      out += unchanged;
      return;
    }
    code_point = code_point * base + static_cast<unsigned long>(digit);
    if (code_point > kCodePointCeiling) code_point = kCodePointCeiling;
  }
  if (code_point == 0) {
    out += unchanged;
    return;
  }
  // Code points above 0xFFFF are dropped with their reference.
  EncodeUtf8(code_point, out);
}

}  // namespace

int DecodeEntities(const char* text, size_t length, std::string& out) {
  int result = 1;
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
    if (!amp) break;
    out.append(p, static_cast<size_t>(amp - p));
    const char* semi = static_cast<const char*>(std::memchr(amp, ';', static_cast<size_t>(end - amp)));
    if (!semi) {
      p = amp;
      break;
    }
    size_t ref_length = static_cast<size_t>(semi - amp - 1);
    if (ref_length < 2) {
      out.append(amp, ref_length + 2);
    } else {
      DecodeReference(amp + 1, ref_length, out, result);
    }
    p = semi + 1;
  }
  out.append(p, static_cast<size_t>(end - p));
  return result;
}

}  // namespace LAX
