/*
 * Defines a global that shared_b.c defines again with another value.
 */
#include "modkit.h"

int shared_value = 1;

int decode(void) { return shared_value; }
