// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320) in the two forms the
// update formats store.
//
// Public header: any part of the updater may include it.
#ifndef UPDATER_HELPER_CRC32_H
#define UPDATER_HELPER_CRC32_H

#include <cstddef>
#include <cstdint>

// The table-driven step over `length` bytes from `value`, without inversion
// before or after: value = (value >> 8) ^ table[(value ^ byte) & 0xFF]. Packed
// ("QVZF") files store this step started at 0.
uint32_t Crc32Update(const void* data, size_t length, uint32_t value);

// The standard CRC-32 (as zlib and PNG compute it): the complement of
// Crc32Update started at 0xFFFFFFFF. Difference records, bundles and
// squeezed containers store it.
uint32_t Crc32Standard(const void* data, size_t length);

#endif  // UPDATER_HELPER_CRC32_H
