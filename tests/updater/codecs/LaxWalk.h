// The walk of a whole document as the updater's XML parsers make it, shared
// by the reader's tests and its fuzz target.
#ifndef TESTS_UPDATER_CODECS_LAXWALK_H
#define TESTS_UPDATER_CODECS_LAXWALK_H

#include <cstring>
#include <memory>
#include <string>

#include "updater/helper/LaxXmlReader.h"

namespace laxtest {

// The parsers' nesting limit.
const int kMaxDepth = 20;

inline void WalkLevel(LAX::XmlReader& reader, std::string& out, int depth) {
  LAX::XmlElement element;
  LAX::Attributes attributes;
  while (reader.ReadStartTag(element, 0) == 0) {
    out += element.NameString();
    element.GetAttributes(attributes);
    for (const auto& attribute : attributes) out += " " + attribute.first + "=" + attribute.second;
    if (!element.IsSelfClosed()) {
      out += "(";
      if (depth < kMaxDepth) {
        WalkLevel(reader, out, depth + 1);
      }
      out += ")";
    }
    reader.ReadEndTag(element);
    out += ";";
  }
}

// Walks a copy of `document` held in a buffer of exactly its size, so a read
// past its end is caught by the sanitizer. Returns the walk's output, ended
// by "!" and the error text when the reader threw.
inline std::string Walk(const char* data, size_t size) {
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  LAX::XmlReader reader(exact.get(), size);
  std::string out;
  try {
    WalkLevel(reader, out, 0);
  } catch (const LAX::XmlException& e) {
    out += "!";
    out += e.what();
  }
  return out;
}

inline std::string Walk(const std::string& document) { return Walk(document.data(), document.size()); }

}  // namespace laxtest

#endif  // TESTS_UPDATER_CODECS_LAXWALK_H
