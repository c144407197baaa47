// Internal header of the server component: trace lines of the server's
// classes go to the process-wide report log, and are built only when a log
// exists and its report level admits them.
#ifndef ICAPSERVER_SERVER_SERVERLOG_H
#define ICAPSERVER_SERVER_SERVERLOG_H

#include <cstdint>

#include "icapserver/log/MoxLog.h"
#include "icapserver/server/Globals.h"

namespace IcapServer {

inline bool LogOn(uint32_t level) { return Log && Log->GetReportLevel() >= level; }

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_SERVERLOG_H
