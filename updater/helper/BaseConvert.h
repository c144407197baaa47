// Conversions of squeezed containers ("SQZE") and anti-virus base files
// ("RJ.8") between their stored form and the normalised form to which
// differences apply. Layout, checksum, scrambling and the squeeze codec come
// from engine/avdb, which the engine's loader shares.
//
// "SQZE" container (u32 little-endian): +0 magic, +4 version 1, +8 header
// size H, +12 unpacked size, +16 packed size, +20 standard CRC-32 of the
// packed data, then H - 24 further header bytes and the packed data at H.
// Its unpacked form "SQZU" keeps the header (magic aside) and holds the
// unpacked data at H.
//
// Base files are converted in their 198-byte leading form (header at 128); a
// file whose header stands at 64 is read as its first 64 bytes followed by
// its first 134 bytes. Packed blocks are squeezed, then scrambled.
//
// Every size, count and offset read from the input is checked in 64-bit
// arithmetic before use; unpacked sizes are bounded by kUnpackSizeCap and by
// what their stored bytes can produce. Nothing here logs.
//
// Public header: the difference code and the update-source generator use it.
#ifndef UPDATER_HELPER_BASECONVERT_H
#define UPDATER_HELPER_BASECONVERT_H

#include <cstddef>
#include <cstdint>
#include <vector>

enum class ConvertResult {
  kNotApplicable,  // not this kind of file; the caller uses it unchanged
  kDone,           // converted into the output
  kFailed,         // this kind of file, but damaged or inconsistent
};

// True when the buffer is a container of the form ("SQZE" or "SQZU"): at
// least 25 bytes, the magic and version 1.
bool IsSqueezedContainer(const uint8_t* data, size_t length);
bool IsUnsqueezedContainer(const uint8_t* data, size_t length);

// "SQZE" -> "SQZU" into `out` (replaced). kNotApplicable when `data` is no
// "SQZE" container.
ConvertResult UnsqueezeContainer(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

// "SQZU" -> "SQZE" into `out` (replaced). The packed data must come out with
// exactly the header's packed size and CRC.
bool SqueezeContainer(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

// Unpacks (pack false) or packs (pack true) every block of a base file into
// `out` (replaced); the output carries the 198-byte leading part, the block
// table right after it and the blocks in table order. Unpacking applies only
// to a file with at least one packed block. Packing sets the file size field
// 64 bytes beyond the output, the room of the trailer that a difference
// appends.
ConvertResult ConvertBaseFile(const uint8_t* data, size_t length, std::vector<uint8_t>& out, bool pack);

// Codes (restore false) or restores (restore true) the one 32-bit field of
// each entry of the type-0 blocks of subtypes 2 to 7 as the difference to
// the entry before it, in place. False when a block is packed, the entries
// of a coded block run past the file, or no type-0 block has entries.
bool DeltaCodeBaseRecords(std::vector<uint8_t>& file, bool restore);

// The form of a base to which differences apply, into `out` (replaced): a
// base file with packed blocks unpacked and its entry fields coded, a
// squeezed container unsqueezed, any other file unchanged. False when the
// conversion that applies fails.
bool NormaliseBase(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

#endif  // UPDATER_HELPER_BASECONVERT_H
