/* The kernel module of the daemon tests' bases: the sample bases' kernel,
 * except that an object whose first bytes read "LOOP" keeps the scan busy
 * until the scan is cancelled (the engine's rotate answers 1), as a module
 * that runs away would. */
#include "modkit.h"

#define KERNEL_FIRST_ENTRY_HOOK()                                                   \
  do {                                                                              \
    if (Header[0] == 'L' && Header[1] == 'O' && Header[2] == 'O' && Header[3] == 'P') \
      while (_Rotate(Area_Owner, 0) == 0) {                                         \
      }                                                                             \
  } while (0)

#include "../../../etc/bases/kernel.c"
