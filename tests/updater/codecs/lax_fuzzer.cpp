// Walks arbitrary bytes as an XML document the way the updater's parsers do,
// and decodes them as attribute text; only crashes and sanitizer reports
// count.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "tests/updater/codecs/LaxWalk.h"
#include "updater/helper/LaxXmlReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  laxtest::Walk(text, size);
  std::string decoded;
  LAX::DecodeEntities(text, size, decoded);
  // Skipping from the first start tag exercises the content skipper alone.
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  if (size) std::memcpy(exact.get(), text, size);
  LAX::XmlReader reader(exact.get(), size);
  LAX::XmlElement element;
  try {
    while (reader.ReadStartTag(element, LAX::READ_SKIP_ELEMENT) == 0) {
    }
  } catch (const LAX::XmlException&) {
  }
  return 0;
}
