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
  log->PutLog(true, static_cast<MoxLog::Mask>(level), "PROCESS pid = %d SID=%s %s",
              static_cast<int>(getpid()), sid.c_str(), text.c_str());
}

bool IsSecretField(const std::string& name) {
  static const char* const kSecret[] = {"Authorization", "Proxy-Authorization", "Cookie"};
  for (const char* secret : kSecret) {
    if (strcasecmp(name.c_str(), secret) == 0) return true;
  }
  return false;
}

std::string LoggableValue(bool secret, const std::string& value) { return secret ? "*****" : value; }

}  // namespace ICAP_Parser
