/*
 * Defines the RPC names once; without the included header's extern declarations, these const
 * arrays would have internal linkage.
 */
#include "icapserver/engineservice/EngineRpc.h"

const char kRpcManager[] = "manager";
const char kRpcServerLocal[] = "server_local";
const char kRpcInit[] = "Init";
const char kRpcFinit[] = "Finit";
const char kRpcLoadBases[] = "LoadBases";
const char kRpcGetLocalServer[] = "GetLocalServer";
const char kRpcCheckFile[] = "CheckFile";
