// The process-wide objects of the server: the version text, the report log,
// the configuration, the engine client, the client groups and the set of
// signals that the server handles.
//
// All start empty before `main` runs. The program entry and the process
// start-up replace the log, the configuration, the engine client and the
// groups in every turn of the restart loop; a replaced object goes with its
// last holder, so a child forked in an earlier turn keeps its own copies.
// The version text and the signal set are filled once per process life.
// They are read and replaced only outside signal handlers, except that
// handlers read the log and the configuration.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_GLOBALS_H
#define ICAPSERVER_SERVER_GLOBALS_H

#include <signal.h>

#include <boost/shared_ptr.hpp>
#include <sstream>

class MoxLog;
class MoxEngine_Manager;

namespace IcapServer {

class IcapConfig_I;
class Groups;

// The version text; also the product text of the page macros and of the
// start line.
extern std::ostringstream MOX_ICAP_APPNAME;
extern boost::shared_ptr<MoxLog> Log;
extern boost::shared_ptr<IcapConfig_I> Config;
extern boost::shared_ptr<MoxEngine_Manager> AvEngine_;
extern boost::shared_ptr<Groups> Groups_;
// SIGCHLD, SIGTERM, SIGINT, SIGCONT, SIGHUP, SIGUSR1, SIGUSR2 and SIGPIPE
// once `main` has filled it.
extern sigset_t ProcMask;

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_GLOBALS_H
