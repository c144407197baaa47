/* A module that calls a function nothing defines: it cannot be linked. */
#include "modkit.h"

int NoSuchEngineFunction(void);

int decode(void) { return NoSuchEngineFunction(); }
