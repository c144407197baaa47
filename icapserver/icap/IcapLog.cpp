/*
 * Writes report-log lines that carry the process and connection ids, and masks the values of
 * secret fields in header text. MaskSecretHeaders splits the text into lines, asks IsSecretField
 * about each field name and takes the mask from LoggableValue. IcapLog does no masking itself, so
 * a caller has to mask header text before passing it on.
 */
#include "icapserver/icap/IcapLog.h"

#include <strings.h>
#include <unistd.h>

#include <cstdarg>

#include "icapserver/log/StringPrintf.h"

namespace ICAP_Parser {

void IcapLog(const boost::shared_ptr<MoxLog>& log, uint32_t level, const std::string& sid, const char* format,
             ...) {
  if (!LogOn(log, level)) return;
  va_list args;
  va_start(args, format);
  std::string text = string_vprintf(format, args);
  va_end(args);
  // The finished text goes in as an argument of "%s", so percent signs in logged data are not read
  // as formats.
  log->PutLog(true, static_cast<MoxLog::Mask>(level), "PROCESS pid = %d SID=%s %s",
              static_cast<int>(getpid()), sid.c_str(), text.c_str());
}

bool IsSecretField(const std::string& name) {
  static const char* const kSecret[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie",
                                        "X-Authenticated-User"};
  for (const char* secret : kSecret) {
    if (strcasecmp(name.c_str(), secret) == 0) return true;
  }
  return false;
}

std::string LoggableValue(bool secret, const std::string& value) { return secret ? "*****" : value; }

std::string MaskSecretHeaders(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool secret = false;  // the field being continued is secret
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t colon = line.find(':');
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    // A continuation line keeps the state of its field. In "Cookie: a=1\r\n b=2\r\nHost: x" the
    // first line becomes "Cookie: *****", the folded one "*****", and "Host: x" clears the flag
    // and is copied.
    if (!continuation) secret = colon != std::string::npos && IsSecretField(line.substr(0, colon));
    if (secret && continuation) {
      out += LoggableValue(true, line);
    } else if (secret) {
      out += line.substr(0, colon + 1) + " " + LoggableValue(true, line);
    } else {
      out += line;
    }
    size_t next = end;
    while (next < text.size() && (text[next] == '\r' || text[next] == '\n') && next - end < 2) ++next;
    out.append(text, end, next - end);
    if (next == end) break;
    start = next;
  }
  return out;
}

}  // namespace ICAP_Parser
