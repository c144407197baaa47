/* The extractor of curemove.c for test "store" archives that begin "MVTL":
 * members that stay where they are are not read by the cure, so that an
 * archive with a large (sparse) member before the infected one is cured by
 * moving only what follows it. */
#define CUREMOVE_MAGIC "MVTL"
#define CUREMOVE_SKIP_IN_PLACE 1
#include "curemove.c"
