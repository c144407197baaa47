/* Calls a function that neither the engine nor an earlier module defines. */
#include "modkit.h"

int not_defined_anywhere(int value);
int helper_of_missing = 5;

int decode(void) { return not_defined_anywhere(helper_of_missing); }
