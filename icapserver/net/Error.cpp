#include "icapserver/net/Error.h"

#include <cstring>

namespace Net {

std::string errno_str(int e) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  const char* text = strerror_r(e, buffer, sizeof buffer);
  return std::string(text ? text : "");
}

}  // namespace Net
