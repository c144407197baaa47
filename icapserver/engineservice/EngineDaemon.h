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

// The daemon this process started: its instance and its process group.
extern Comm_Instance* manager_instance;
extern pid_t daemon_group;
// The daemon's leader as it was when it started: its group is signalled
// only while it is provably still that one.
extern Comm_Process_Identity daemon_identity;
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
