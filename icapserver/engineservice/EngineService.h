// The engine service's processes as the server starts and stops them.
//
// MoxEngine_Init starts the engine-manager daemon once per process life; a
// second call, also in a forked child, does nothing. A failure raises
// MoxEngineError code 3. MoxEngine_Finit stops the daemon that
// MoxEngine_Init started and forgets it.
//
// This build has no engine-manager daemon: MoxEngine_Init records that it
// ran and succeeds, MoxEngine_Finit forgets that.
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_ENGINESERVICE_H
#define ICAPSERVER_ENGINESERVICE_ENGINESERVICE_H

#include "icapserver/engineservice/MoxEngineError.h"

void MoxEngine_Init();
void MoxEngine_Finit();

#endif  // ICAPSERVER_ENGINESERVICE_ENGINESERVICE_H
