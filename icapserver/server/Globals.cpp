#include "icapserver/server/Globals.h"

#include "icapserver/engineservice/MoxEngine_Manager.h"
#include "icapserver/log/MoxLog.h"
#include "icapserver/server/Groups.h"
#include "icapserver/server/IcapConfig.h"

namespace IcapServer {

namespace {

sigset_t EmptySignalSet() {
  sigset_t set;
  sigemptyset(&set);
  return set;
}

}  // namespace

IcapConfig_I::~IcapConfig_I() {}

// Defined in one unit so that they are made in this order before `main`
// and released in the reverse order at exit.
std::ostringstream MOX_ICAP_APPNAME;
boost::shared_ptr<MoxLog> Log;
boost::shared_ptr<IcapConfig_I> Config;
boost::shared_ptr<MoxEngine_Manager> AvEngine_;
boost::shared_ptr<Groups> Groups_;
sigset_t ProcMask = EmptySignalSet();

}  // namespace IcapServer
