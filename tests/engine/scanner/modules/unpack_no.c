/* An unpack record's module that does not recognise its packer. */
#include "modkit.h"

int decode(void) { return 1; }
