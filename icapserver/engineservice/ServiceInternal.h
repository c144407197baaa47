// The engine-manager daemon's own operations on its local scan server, and
// the choice of the engine the daemon makes at its first Init.
//
// Internal header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_SERVICEINTERNAL_H
#define ICAPSERVER_ENGINESERVICE_SERVICEINTERNAL_H

#include "icapserver/engineservice/ScanWorker.h"

// Starts the local scan server ("server_local", a worker per connection)
// on the socket path: 0, or 6 on any failure.
int Local_Server_Start(const char* path);
// Stops it, waits for its processes and removes its socket; nothing when
// none runs.
void Local_Server_Stop();

// A step of the daemon's load of the bases (a base file begun, a block of
// its modules or records taken in, the file done): the daemon's progress
// advances (MoxEngine_DaemonProgress), so that a load that works through
// its files is never taken for a silent daemon, however long it takes.
// Called by the daemon's engine as it loads; nothing in other processes.
void EngineService_LoadStep();

// The engine the daemon makes at its first Init; set before MoxEngine_Init
// (the daemon takes the maker with it). Without a call, the facade's.
void EngineService_SetEngineMaker(WorkerEngineMaker maker);

// Called before each reading of the list of sockets in the clearing of a
// replaced daemon's local scan servers, in the process that replaces it:
// for tests, which set what the next reading finds and how long a look
// takes. Null (the default): nothing.
void EngineService_SetClearingLookHook(void (*hook)());

#endif  // ICAPSERVER_ENGINESERVICE_SERVICEINTERNAL_H
