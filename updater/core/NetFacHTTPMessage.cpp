// The request and answer texts of the HTTP facility: CHTTPData (request line
// and fields) and HttpResponseHeader (status line and the fields acted on).
#include <strings.h>

#include <cctype>
#include <cstring>

#include "updater/core/Log.h"
#include "updater/core/NetFacHTTP.h"
#include "updater/helper/Base64.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/local_file_common.h"

namespace {

const char kSource[] = "core/NetFacHTTP";

bool HasControlCharacter(const std::string& text) {
  // The unsigned type matters: as a signed char, a byte above 127 would be negative, fall below
  // 0x20 and make every non-ASCII name count as a control character.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// ExpandPathText edits the string it is handed, so it gets a copy and the caller's record keeps
// its folder text.
std::string NormalisedFolder(const std::string& folder) {
  std::string path = folder;
  ExpandPathText(path, MapStringStringWrapper());
  return path;
}

// Adds one line so that the text keeps ending with the empty line.
void AppendRequestLine(std::string& text, const std::string& line) {
  // Drops the closing "\r\n" of the empty line but keeps the one that ends the previous line. The
  // text must therefore be empty or come from an earlier call; anything else would lose its last
  // two characters.
  if (!text.empty()) text.resize(text.size() - 2);
  text += line;
  text += "\r\n\r\n";
}

int DefaultPort(const std::string& scheme) { return scheme == "ftp" ? 21 : 80; }

// Host and, when it is not the scheme's default, ":port".
std::string HostWithPort(const std::string& host, uint16_t port, const std::string& scheme) {
  // Port 0 counts as not given. For "http", port 8080 gives "host:8080" and port 80 gives "host";
  // for "ftp" it is 21 that is left out.
  if (port == 0 || port == DefaultPort(scheme)) return host;
  return host + ":" + std::to_string(port);
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t length = strlen(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

// The result never passes text.size() when `at` starts within the text, so callers can hand it to
// substr() or index up to it without a further check.
size_t SkipBlanks(const std::string& text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// A non-negative decimal number that fills the text up to trailing blanks
// and fits 63 bits; `end` (may be NULL) receives where the digits stop and
// then text may follow them.
bool ReadDecimal64(const std::string& text, size_t at, int64_t& value, size_t* end) {
  size_t start = at;
  int64_t number = 0;
  while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) {
    int digit = text[at] - '0';
    // Tested before multiplying, because signed overflow is undefined. With 922337203685477580
    // read so far, a next digit 7 gives exactly INT64_MAX and passes; with 8 the bound drops to
    // 922337203685477579 and the number is refused.
    if (number > (INT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
    ++at;
  }
  // At least one digit is required, so an empty value or "-5" fails. `value` is written only on
  // success.
  if (at == start) return false;
  if (end) {
    *end = at;
  } else if (SkipBlanks(text, at) != text.size()) {
    return false;
  }
  value = number;
  return true;
}

// The whole value must match, whatever its case. A list such as "keep-alive, x" gives
// kConnectionNotGiven.
int ConnectionValueOf(const std::string& line, size_t prefixLength) {
  size_t at = SkipBlanks(line, prefixLength);
  std::string value = line.substr(at);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (strcasecmp(value.c_str(), "close") == 0) return HttpResponseHeader::kConnectionClose;
  if (strcasecmp(value.c_str(), "keep-alive") == 0) return HttpResponseHeader::kConnectionKeepAlive;
  return HttpResponseHeader::kConnectionNotGiven;
}

// The next header line from `at`: leading line ends and blanks skipped; the
// line ends at '\r', '\n' or the end. False for a line above the limit.
bool NextHeaderLine(const char* text, size_t& at, std::string& line) {
  while (text[at] == '\r' || text[at] == '\n' || text[at] == ' ') ++at;
  size_t start = at;
  while (text[at] != '\0' && text[at] != '\r' && text[at] != '\n') ++at;
  // The line end is not counted in the limit. A line may come back empty when only line ends or
  // blanks were left; Parse skips those.
  if (at - start > static_cast<size_t>(kHttpMaxHeaderLine)) return false;
  line.assign(text + start, at - start);
  return true;
}

}  // namespace

int MapHttpStatus(int status) {
  switch (status) {
    case 200:
    case 206:
      return kFacNoError;
    case 401:
      return kFacServerAuthFailed;
    case 404:
      return kFacFileNotFound;
    case 407:
      return kFacProxyAuthFailed;
    case 503:
      return kFacHttpConnectFailed;
    // Status 0, left by an unreadable status line, also ends up here.
    default:
      return kFacHttpDownloadFailed;
  }
}

std::string EncodeRequestPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (unsigned char c : path) {
    // "%" is encoded as well, so the path must arrive unencoded and pass through here only once:
    // "a%20b" becomes "a%2520b".
    if (c == ' ' || c == '%' || c == '?' || c == '#' || c > 127) {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    } else {
      encoded += static_cast<char>(c);
    }
  }
  return encoded;
}

CHTTPData::CHTTPData(Log* log) : address(0), port(0), proxied(false), scheme("http"), hostPort(0), log(log) {}

void CHTTPData::Reset() {
  address = 0;
  port = 0;
  proxied = false;
  proxyAuthorization.clear();
  host.clear();
  hostPort = 0;
  userAgent.clear();
  proxyUser.clear();
  proxyPassword.clear();
  keepAlive = TriState();
}

int CHTTPData::Prepare(const CNetSourceInfo& source, const CNetProxyInfo& proxy, const CNetFileInfo& request,
                       const int& type, const int& phase) {
  Reset();
  if (proxy.kind == kProxyNone) {
    proxied = false;
  } else if (proxy.kind == kProxyHttp) {
    proxied = true;
  } else {
    return kFacInternalError;
  }
  if (source.kind == kNetSourceHttp) {
    scheme = "http";
  } else if (source.kind == kNetSourceFtp) {
    scheme = "ftp";
  } else if (proxied) {
    return kFacInternalError;
  }
  // Control characters would end the request line or a field early and let
  // the rest of a name speak as fields of its own.
  if (HasControlCharacter(request.remoteFolder) || HasControlCharacter(request.remoteName) ||
      HasControlCharacter(source.path) || HasControlCharacter(source.host)) {
    TraceWrite(log, kSource, "A control character in the host, folder or name of '%s' is refused",
               EncodeRequestPath(request.remoteName).c_str());
    return kFacInternalError;
  }
  host = source.host;
  hostPort = source.port;
  keepAlive = true;
  userAgent = source.userAgent;
  if (proxied) {
    proxyUser = proxy.user;
    proxyPassword = proxy.password;
    // The user and password must be copied first, since the Basic phase builds its value from
    // these two members.
    int r = PrepareAuthorization(type, phase, "");
    if (r != kFacNoError) return r;
  }
  std::string folder = NormalisedFolder(request.remoteFolder);
  // One leading slash goes so that the join does not double it: a source path "/pub/" and a folder
  // "/bases/" give "/pub/bases/".
  if (!folder.empty() && folder[0] == '/') folder.erase(0, 1);
  remoteFolder = NormalisedFolder(source.path) + folder;
  remoteName = request.remoteName;
  localFolder = request.localFolder;
  localName = request.localName;
  regetting = request.regetting;
  position = request.position;
  if (proxied) {
    // Only the connection goes to the proxy; host and hostPort still name the source, for the
    // request line and the Host field.
    address = proxy.address;
    port = proxy.port;
  } else {
    address = source.address;
    port = source.port;
  }
  return kFacNoError;
}

std::string CHTTPData::BuildRequest() const {
  std::string text;
  std::string target = EncodeRequestPath(NormalisedFolder(remoteFolder) + remoteName);
  if (proxied) target = scheme + "://" + HostWithPort(host, hostPort, scheme) + target;
  // HTTP/1.0 has no chunked bodies, so the end of the body follows from Content-Length or the
  // closing of the connection.
  AppendRequestLine(text, "GET " + target + " HTTP/1.0");
  AppendRequestLine(text, "Host: " + HostWithPort(host, hostPort, scheme));
  AppendRequestLine(text, "Pragma: no-cache");
  AppendRequestLine(text, "Cache-Control: no-cache");
  if (keepAlive.IsKnown()) {
    std::string value = keepAlive.IsYes() ? "keep-alive" : "close";
    AppendRequestLine(text, (proxied ? "Proxy-Connection: " : "Connection: ") + value);
  }
  if (!userAgent.empty()) AppendRequestLine(text, "User-Agent: " + userAgent);
  if (proxied && !proxyAuthorization.empty()) {
    AppendRequestLine(text, "Proxy-Authorization: " + proxyAuthorization);
  }
  // Position 0 asks for the whole file even when regetting; position 1000 gives "Range:
  // bytes=1000-".
  if (regetting && position != 0) AppendRequestLine(text, "Range: bytes=" + std::to_string(position) + "-");
  return text;
}

int CHTTPData::PrepareAuthorization(const int& /*type*/, const int& phase, const char* challenge) {
  switch (phase) {
    case kPhaseUnknown:
    case kPhaseNotRequired:
    case kPhaseNtlmAuthorized:
      // Clearing keeps a value prepared for an earlier phase out of the next request.
      proxyAuthorization.clear();
      return kFacNoError;
    case kPhaseBasicRequired: {
      // User "a" and password "b" are joined to "a:b" and sent as "Basic YTpi".
      std::string credentials = proxyUser + ":" + proxyPassword;
      std::vector<char> encoded = Base64Encode(credentials.data(), static_cast<int>(credentials.size()));
      // The vector is read as a C string, so it has to end with a zero byte.
      proxyAuthorization = std::string("Basic ") + encoded.data();
      return kFacNoError;
    }
    case kPhaseNtlmInitial:
      TraceWrite(log, kSource, "NTLM authorization is not implemented under UNIX");
      return kFacAuthPreparationFailed;
    case kPhaseNtlmTokenObtained:
      // A challenge longer than the bare scheme name only adds a log line; the result is the same
      // either way.
      if (challenge && strlen(challenge) > strlen("NTLM")) {
        TraceWrite(log, kSource, "NTLM authorization is not implemented under UNIX");
      }
      return kFacAuthPreparationFailed;
    default:
      return kFacInternalError;
  }
}

void HttpResponseHeader::Reset() {
  status = 0;
  connection = kConnectionNotGiven;
  proxyConnection = kConnectionNotGiven;
  contentLength = -1;
  contentRangeStart = -1;
  offeredSchemes.clear();
}

bool HttpResponseHeader::Parse(const char* text) {
  // Resetting first lets one object serve several answers. After a false return, the fields read
  // before the bad line stay set, so the result must be checked.
  Reset();
  if (!text) return false;
  size_t at = 0;
  bool first = true;
  std::string line;
  while (text[at] != '\0') {
    if (!NextHeaderLine(text, at, line)) return false;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    size_t end = colon == std::string::npos ? line.size() : colon;
    // Only the part before the first colon is lowered; values keep their case, which matters for
    // challenge texts.
    for (size_t i = 0; i < end; ++i)
      line[i] = static_cast<char>(tolower(static_cast<unsigned char>(line[i])));
    // The first non-empty line is taken as the status line and is never tried as a field.
    if (first) {
      ParseStatusLine(line);
      first = false;
    } else if (!ParseLine(line)) {
      return false;
    }
  }
  return true;
}

void HttpResponseHeader::ParseStatusLine(const std::string& line) {
  if (!StartsWithNoCase(line, "http/") || line.size() < 8) return;
  // 8 is the length of "http/1.1". In "http/1.1 206 partial content" the digits start at 9 and
  // give 206. A line that does not fit leaves status at 0.
  size_t at = SkipBlanks(line, 8);
  if (line.size() - at < 3) return;
  int value = 0;
  for (size_t i = at; i < at + 3; ++i) {
    if (!isdigit(static_cast<unsigned char>(line[i]))) return;
    value = value * 10 + (line[i] - '0');
  }
  status = value;
}

bool HttpResponseHeader::ParseLine(const std::string& line) {
  if (StartsWithNoCase(line, "connection:")) {
    int value = ConnectionValueOf(line, strlen("connection:"));
    // An unrecognised value does not erase an earlier "close" or "keep-alive"; among recognised
    // ones the last wins.
    if (value != kConnectionNotGiven) connection = value;
  } else if (StartsWithNoCase(line, "proxy-connection:")) {
    int value = ConnectionValueOf(line, strlen("proxy-connection:"));
    if (value != kConnectionNotGiven) proxyConnection = value;
  } else if (StartsWithNoCase(line, "content-length:")) {
    int64_t value = 0;
    if (!ReadDecimal64(line, SkipBlanks(line, strlen("content-length:")), value, nullptr)) return false;
    // Two lengths that disagree leave the end of the body unknown.
    if (contentLength >= 0 && contentLength != value) return false;
    contentLength = value;
  } else if (StartsWithNoCase(line, "content-range:")) {
    size_t at = SkipBlanks(line, strlen("content-range:"));
    int64_t first = 0;
    size_t end = 0;
    // Cleared first, so a later unreadable line also cancels an earlier good one.
    contentRangeStart = -1;
    if (StartsWithNoCase(line.substr(at), "bytes ") &&
        ReadDecimal64(line, SkipBlanks(line, at + 6), first, &end) && end < line.size() && line[end] == '-') {
      contentRangeStart = first;
    }
  } else if (StartsWithNoCase(line, "proxy-authenticate:")) {
    // Each line adds one entry holding its full value, parameters included, in the order received.
    offeredSchemes.push_back(line.substr(SkipBlanks(line, strlen("proxy-authenticate:"))));
  }
  return true;
}
