// IcapServer::Manager: the manager process of the server, which keeps the
// pool of pre-forked children. The signals it acts on have names here and
// are used everywhere in place of the bare numbers.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_MANAGER_H
#define ICAPSERVER_SERVER_MANAGER_H

#include <signal.h>

namespace IcapServer {

class Manager {
 public:
  static constexpr int RELOAD_SIG = SIGHUP;         // restart with a fresh configuration
  static constexpr int TERMINATE_SIG = SIGTERM;     // stop
  static constexpr int BASES_RELOAD_SIG = SIGUSR1;  // reload the anti-virus bases
  static constexpr int LOG_ROTATE_SIG = SIGUSR2;    // write counters, reopen logs
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_MANAGER_H
