#include "icapserver/scan/Queue.h"

#include <unistd.h>

#include "icapserver/server/ServerLog.h"

namespace IcapServer {

void Queue::Sleep(bool on) {
  sleeping_ = on;
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d %s: SLEEP=%s", static_cast<int>(getpid()), "Sleep",
                on ? "ON" : "OFF");
}

}  // namespace IcapServer
