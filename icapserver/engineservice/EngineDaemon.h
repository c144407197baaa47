// The engine-manager daemon as the process that starts the service knows
// it: the fork of the daemon and the identity under which its group is
// signalled. The daemon's own state, the operations of "manager" it serves
// and its local scan server live in EngineDaemon.cpp (the operations on
// that server in ServiceInternal.h).
//
// Internal header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_ENGINEDAEMON_H
#define ICAPSERVER_ENGINESERVICE_ENGINEDAEMON_H

#include <sys/types.h>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/EngineStubs.h"

namespace engine_service {

// The daemon this process started (StartDaemon records it, ForgetDaemon
// clears it): its process group, 0 when none is known.
pid_t DaemonGroup();
// The daemon's leader as it was when it started, with a handle of its own
// on the daemon's group (Comm_Process_Identity; ForgetDaemon releases it):
// its group is signalled only while it is provably still that one.
const Comm_Process_Identity& DaemonIdentity();
// Whether the daemon's group is led by the daemon as it started (a group
// of 0 or 1 is no daemon's to signal).
inline bool DaemonLeadsGroup() { return DaemonGroup() == DaemonIdentity().pid; }
inline bool DaemonKnown() { return DaemonGroup() > 1 && DaemonLeadsGroup(); }
// Forgets the daemon, its instance, group and identity, once it has been
// stopped or found dead.
void ForgetDaemon();
// The operations the daemon serves; its stop (manager_table.stop) once
// it was started.
extern manager_server_ops manager_table;
// Whether EngineService_SetEngineMaker was called.
extern bool engine_maker_set;

// Forks the daemon listening at manager_path inside service_dir, making
// the folder again when it has gone. When the folder's name holds what is
// not the service's own (a link, another user's folder), that is left
// alone and the service goes on in a new folder under a fresh name, as at
// its start. On failure the paths stay, so that the next call tries again
// at the same place.
// Throws MoxEngineError code 3 on failure.
void StartDaemon();

}  // namespace engine_service

#endif  // ICAPSERVER_ENGINESERVICE_ENGINEDAEMON_H
