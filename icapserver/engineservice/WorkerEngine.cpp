#include "icapserver/engineservice/ScanWorker.h"

WorkerEngineMaker ScanWorker_DefaultMaker() { return nullptr; }
