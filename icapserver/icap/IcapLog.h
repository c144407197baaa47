// Internal header of the ICAP component: how its classes write report-log
// lines. Every line begins "PROCESS pid = %d SID=%s " (process id, connection
// id); the caller gives the rest. A line is built only when a log is attached
// and its report level admits the line, so trace calls cost little when the
// level is low.
#ifndef ICAPSERVER_ICAP_ICAPLOG_H
#define ICAPSERVER_ICAP_ICAPLOG_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "icapserver/icap/IcapTypes.h"
#include "icapserver/log/MoxLog.h"

namespace ICAP_Parser {

inline bool LogOn(const boost::shared_ptr<MoxLog>& log, uint32_t level) {
  return log && log->GetReportLevel() >= level;
}

// Writes "PROCESS pid = <pid> SID=<sid> " followed by the formatted text at
// `level`, when LogOn(log, level).
void IcapLog(const boost::shared_ptr<MoxLog>& log, uint32_t level, const std::string& sid, const char* format,
             ...) __attribute__((format(printf, 4, 5)));

// Header fields whose values are credentials or session keys; their values
// never reach the report log in clear.
bool IsSecretField(const std::string& name);
// `value`, or a mask of the same meaning when the field is secret.
std::string LoggableValue(bool secret, const std::string& value);
// Header text (lines of fields) with the values of secret fields masked.
std::string MaskSecretHeaders(const std::string& text);

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_ICAPLOG_H
