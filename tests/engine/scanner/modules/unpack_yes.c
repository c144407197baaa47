/* An unpack record's module that recognises its packer (answer 0). */
#include "modkit.h"

int decode(void) { return P_N; }
