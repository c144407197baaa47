#include "icapserver/server/TrafficDump.h"

#include <strings.h>

namespace IcapServer {

namespace {

// Longer names are no field this dump masks.
const size_t kMaxName = 64;

bool IsSecretName(const std::string& name) {
  static const char* const kSecret[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie",
                                        "X-Authenticated-User"};
  size_t end = name.find_last_not_of(" \t");
  const std::string trimmed = end == std::string::npos ? std::string() : name.substr(0, end + 1);
  for (const char* secret : kSecret) {
    if (strcasecmp(trimmed.c_str(), secret) == 0) return true;
  }
  return false;
}

}  // namespace

std::string TrafficDump::Mask(const char* data, size_t length) {
  std::string out(data, length);
  for (size_t i = 0; i < length; ++i) {
    const char c = data[i];
    if (c == '\r' || c == '\n') {
      // An empty line ends a header block: nothing continues a field then.
      if (c == '\n' && ++line_feeds_ >= 2) secret_ = false;
      state_ = LINE_START;
      continue;
    }
    line_feeds_ = 0;
    switch (state_) {
      case LINE_START:
        if (c == ' ' || c == '\t') {
          // A continuation line belongs to the field before it.
          state_ = VALUE;
          break;
        }
        secret_ = false;
        name_.assign(1, c);
        state_ = c == ':' ? VALUE : NAME;
        break;
      case NAME:
        if (c == ':') {
          secret_ = IsSecretName(name_);
          state_ = VALUE;
        } else if (name_.size() >= kMaxName) {
          state_ = OTHER;
        } else {
          name_ += c;
        }
        break;
      case VALUE:
        if (secret_ && c != ' ' && c != '\t') out[i] = '*';
        break;
      case OTHER:
        break;
    }
  }
  return out;
}

}  // namespace IcapServer
