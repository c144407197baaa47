/*
 * Cuts a URL from left to right into credentials, host, port and path, removing each part from the
 * working copy before looking for the next. The outputs are cleared first, so a part the URL lacks
 * comes back empty, or as 0 for the port.
 */
#include "updater/net/NetUrl.h"

#include <cerrno>
#include <cstdlib>

namespace {

// The port number that leads the text (0 when none, as strtol reads it);
// false for a number outside 0 to 65535, which a 16-bit port would carry
// cut short to another port.
bool PortNumber(const std::string& text, uint16_t& port) {
  // strtol reports overflow through errno and does not reset it on success, so an old ERANGE would
  // reject a good port.
  errno = 0;
  const long value = strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool SplitUrl(const char* url, std::string& user, std::string& password, std::string& host, uint16_t& port,
              std::string& path) {
  user.clear();
  password.clear();
  host.clear();
  path.clear();
  port = 0;
  if (!url || !*url) return false;

  std::string rest(url);
  std::string::size_type scheme = rest.find("://");
  std::string::size_type backslashScheme = rest.find(":\\");
  // The earlier separator wins, so a ":\" further along in the path does not count as the scheme.
  if (backslashScheme != std::string::npos && (scheme == std::string::npos || backslashScheme < scheme)) {
    scheme = backslashScheme;
  }
  // Guards against a URL that ends right after ":\", such as "hd:\": the cut would start at 5 in a
  // text of 4, and substr would throw.
  if (scheme != std::string::npos) rest = scheme + 3 <= rest.size() ? rest.substr(scheme + 3) : std::string();

  if (!rest.empty() && rest[0] == '@') {
    rest.erase(0, 1);
  } else {
    std::string::size_type at = rest.find('@');
    if (at != std::string::npos) {
      std::string login = rest.substr(0, at);
      std::string::size_type colon = login.find(':');
      // Only the first colon divides the login, so "u:a:b" gives user "u" and password "a:b".
      if (colon == std::string::npos) {
        user = login;
      } else {
        user = login.substr(0, colon);
        password = login.substr(colon + 1);
      }
      rest.erase(0, at + 1);
    }
  }
  if (rest.empty() || rest[0] == ':') return false;

  std::string::size_type stop = rest.find_first_of("/\\:");
  if (stop == std::string::npos) {
    host = rest;
    path = "/";
  } else if (rest[stop] != ':') {
    host = rest.substr(0, stop);
    path = rest.substr(stop);
  } else {
    host = rest.substr(0, stop);
    std::string afterColon = rest.substr(stop + 1);
    if (afterColon.empty()) {
      path = "/";
    } else {
      // "8080/dir/f" gives port 8080 and path "/dir/f". After a port the path begins with '/' even
      // if the URL had a backslash there.
      std::string::size_type separator = afterColon.find_first_of("/\\");
      const std::string number = separator == std::string::npos ? afterColon : afterColon.substr(0, separator);
      if (!PortNumber(number, port)) {
        user.clear();
        password.clear();
        host.clear();
        port = 0;
        return false;
      }
      path = separator == std::string::npos ? "/" : "/" + afterColon.substr(separator + 1);
    }
  }
  return true;
}
