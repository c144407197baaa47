/*
 * Totals the padded bytes and largest alignment per protection class, storing them only if they
 * fit.
 */
#include "engine/pagemanager/TMemSize.h"

bool TMemSize::Reserve(uint64_t bytes, long alignment_wanted, PageManager::EProtection protection) {
  if (protection < 0 || protection >= PageManager::kProtectionClasses) return false;
  uint64_t align = alignment_wanted > 0 ? static_cast<uint64_t>(alignment_wanted) : 1;
  uint64_t count = size[protection];
  // A count of 10 with alignment 8 becomes (10 + 7) / 8 * 8 = 16.
  uint64_t padded = (count + align - 1) / align * align;
  uint64_t total = padded + bytes;
  if (bytes > UINT32_MAX || align > UINT32_MAX || total > UINT32_MAX) return false;
  size[protection] = static_cast<uint32_t>(total);
  if (align > alignment[protection]) alignment[protection] = static_cast<uint32_t>(align);
  return true;
}
