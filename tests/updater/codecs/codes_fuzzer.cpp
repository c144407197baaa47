// Round trips of the updater's text codes on arbitrary bytes: base64, the
// URL-safe byte code and number code give back what they were given, and
// their decoders take any text. The input read as a folder text is
// normalised by ExpandPath, and a second pass changes nothing. A broken
// property aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "updater/helper/Base64.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/STRING.h"
#include "updater/helper/local_file_common.h"

namespace {

void Require(bool property) {
  if (!property) abort();
}

void Base64RoundTrip(const uint8_t* data, size_t size, const std::string& text) {
  const std::vector<char> encoded = Base64Encode(data, static_cast<int>(size));
  const std::vector<uint8_t> decoded = Base64Decode(&encoded[0]);
  Require(decoded.size() == size && (size == 0 || std::memcmp(&decoded[0], data, size) == 0));
  // Any text decodes to something that itself goes round.
  const std::vector<uint8_t> any = Base64Decode(text.c_str());
  const std::vector<char> again = Base64Encode(any.empty() ? nullptr : &any[0], static_cast<int>(any.size()));
  Require(Base64Decode(&again[0]) == any);
}

void UrlSafeRoundTrip(const uint8_t* data, size_t size) {
  const int count = static_cast<int>(size);
  std::vector<char> text(size * 4 / 3 + 8);
  int written = -1;
  Require(EncodeUrlSafe64(data, count, &text[0], static_cast<int>(text.size()), &written, true));
  Require(written % 4 == 0);
  std::vector<uint8_t> back(size + 4);
  int got = -1;
  Require(DecodeUrlSafe64(&text[0], written, &back[0], static_cast<int>(back.size()), &got));
  Require(got == count && (size == 0 || std::memcmp(&back[0], data, size) == 0));
  // Any text: a bounded result and no overrun.
  got = -1;
  DecodeUrlSafe64(reinterpret_cast<const char*>(data), count, &back[0], static_cast<int>(back.size()), &got);
  Require(got >= 0 && got <= static_cast<int>(back.size()));
}

void NumberRoundTrip(const uint8_t* data, size_t size) {
  uint32_t number = 0;
  std::memcpy(&number, data, size < sizeof(number) ? size : sizeof(number));
  char text[16];
  int written = -1;
  Require(EncodeNumberUrlSafe(number, text, sizeof(text), &written));
  uint32_t back = 0;
  int used = -1;
  Require(DecodeNumberUrlSafe(text, written, &back, &used));
  Require(back == number && used == written);
  used = -1;
  if (DecodeNumberUrlSafe(reinterpret_cast<const char*>(data), static_cast<int>(size), &back, &used)) {
    Require(used > 0 && used <= static_cast<int>(size));
  }
}

void ExpandTwice(const std::string& text) {
  // Values that are normal folder texts themselves (no backslash, no
  // variable), as the configuration supplies them.
  static const MapStringStringWrapper variables = [] {
    MapStringStringWrapper map;
    map.Add("%UpdateRoot%", "/opt/b");
    map.Add("%Bases%", "../bases/x");
    map.Add("%Url%", "http://host//a/");
    return map;
  }();
  STRING once(text.substr(0, text.find('\0')));
  ExpandPath(once, variables);
  const std::string first = once.GetString();
  Require(!first.empty() && first.back() == '/');
  STRING twice(first);
  ExpandPath(twice, variables);
  Require(twice.GetString() == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Base64RoundTrip(data, size, text);
  UrlSafeRoundTrip(data, size);
  NumberRoundTrip(data, size);
  ExpandTwice(text);
  return 0;
}
