/*
 * Loaded after shared_a.c, its definition takes over the global name.
 */
#include "modkit.h"

int shared_value = 2;

int decode(void) { return shared_value; }
