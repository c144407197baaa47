// Packed ("QVZF") files: a 20-byte header and a raw LZMA stream (lc 3, lp 0,
// pb 2, no properties header) that liblzma decodes and encodes.
//
//   +0  "QVZF"
//   +4  unpacked size, not 0          (all numbers u32 little-endian)
//   +8  packed size, not 0
//   +12 Crc32Update of the packed data started at 0, not complemented
//   +16 header size H (one byte, at least 20); the packed data starts at H
//   +17 3 bytes not examined
//
// Also the whole-file read and the replacing write that the packed-file and
// difference-file routines share: an output is written under a temporary name
// beside it and renamed into place only when every byte was written, so a
// failure or a kill never leaves a partial output or damages an older file.
//
// Nothing here logs; failures return false and leave the output untouched
// (vectors) or absent (files).
//
// Public header: the update core includes it.
#ifndef UPDATER_HELPER_PACKEDFILE_H
#define UPDATER_HELPER_PACKEDFILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The largest unpacked or rebuilt size accepted when the caller gives no
// limit of its own.
const uint64_t kUnpackSizeCap = 1024ull * 1024 * 1024;

const uint32_t kPackedHeaderSize = 20;

// Decodes the raw LZMA stream of `length` bytes into exactly `expected`
// bytes, appended to `out`. False (and `out` unchanged) when the stream is
// damaged, ends early or holds more than `expected` bytes, or when
// `expected` is above kUnpackSizeCap. The output grows as it is decoded, so
// a large stated size costs nothing for a stream that does not deliver it.
bool LzmaUnpack(const uint8_t* packed, size_t length, uint64_t expected, std::vector<uint8_t>& out);

// Encodes `length` bytes as a raw LZMA stream (lc 3, lp 0, pb 2, with an end
// marker) appended to `out`.
bool LzmaPack(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

// Unpacks a "QVZF" file of `length` bytes and appends its unpacked bytes to
// `out`. The stated unpacked size must not exceed `size_limit` (the file's
// indexed size; 0 means kUnpackSizeCap).
bool UnpackPackedBuffer(const uint8_t* file, size_t length, std::vector<uint8_t>& out, uint64_t size_limit = 0);

// Packs `length` bytes (1 to 4 GiB - 1) into a "QVZF" file appended to `out`.
bool PackPackedBuffer(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

// Unpacks the "QVZF" file at `packed_path` into `output_path` (created or
// replaced). False, with no output written, on any failure.
bool UnpackPackedFile(const char* packed_path, const char* output_path, uint64_t size_limit = 0);

// Reads the whole regular file at `path` into `out` (replacing its
// contents). False when it cannot be read whole or is larger than `limit`.
bool ReadWholeFile(const char* path, uint64_t limit, std::vector<uint8_t>& out);

// Writes `length` bytes to a new file beside `path` (mode as a plain create
// gives it) and renames it over `path`. False, with `path` untouched and the
// temporary file removed, when anything fails.
bool WriteFileReplacing(const char* path, const uint8_t* data, size_t length);

#endif  // UPDATER_HELPER_PACKEDFILE_H
