// SplitUrl: splits the URL of an HTTP source or proxy into its parts.
//
// The scheme ("http://", or a colon and backslashes) is skipped and not
// returned; "user[:password]@" before the host gives the credentials; the
// first '/', '\' or ':' after the host ends it. The path keeps its first
// separator as written, "/" when there is none. False for a NULL or empty
// URL, for one whose host part is empty or begins with ':', and for a port
// above 65535 (which no port can carry; it would reach another port cut to
// 16 bits).
#ifndef UPDATER_NET_NETURL_H
#define UPDATER_NET_NETURL_H

#include <cstdint>
#include <string>

bool SplitUrl(const char* url, std::string& user, std::string& password, std::string& host, uint16_t& port,
              std::string& path);

#endif  // UPDATER_NET_NETURL_H
