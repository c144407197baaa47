// Compiles the layout checks of the descriptor and the work area.
#include "engine/scanner/OrvScanObject.h"
