// Base64 (RFC 4648, standard alphabet) and the updater's URL-safe codes.
//
// Base64Encode/Base64Decode carry MD5 digests in index files, the rollback
// list and file descriptions, and proxy credentials in HTTP.
//
// The URL-safe codes use the RFC 4648 URL-safe alphabet ("-" for 62, "_" for
// 63) but pack bits least significant first, so they are not base64 text:
// the bytes "abc" encode to "hJ2Y" (base64 would give "YWJj"). The number
// code writes 5 bits per character from the low end, adding 32 (the
// continuation mark) to every character but the last: 0 gives "A", 32 "gB".
//
// Public header: any part of the updater may include it.
#ifndef UPDATER_HELPER_BASE64_H
#define UPDATER_HELPER_BASE64_H

#include <cstdint>
#include <vector>

// The encoded text followed by zero bytes, so the vector can be used as a
// zero-terminated text. The vector holds 4 characters per started group of
// three bytes, plus 2 for every full 76 of them, plus 1; the room kept for
// line breaks is never written. An empty (or negative) length gives one zero.
std::vector<char> Base64Encode(const void* data, int length);

// Decodes a zero-terminated text in groups of four characters of the
// alphabet or "="; any other character (line breaks, blanks) is skipped. A
// group ending in "=" gives two bytes, in "==" one. An incomplete last group
// of 2 or 3 characters gives 1 or 2 bytes; a single left-over character gives
// nothing. NULL gives an empty vector.
std::vector<uint8_t> Base64Decode(const char* text);

// Builds the URL-safe table on the first call; later calls do nothing. The
// encoders and decoders below call it themselves as well.
void InitUrlSafeCodeTable();

// Encodes `count` source bytes with the URL-safe alphabet, least significant
// bits first, into `destination` (no terminator written). With `pad`, "="
// follow until the count of characters is a multiple of 4. Characters that
// do not fit in `capacity` are dropped. The count written goes to `written`
// (may be NULL). False when the source or the destination is NULL.
bool EncodeUrlSafe64(const void* source, int count, char* destination, int capacity, int* written, bool pad);

// Reverses EncodeUrlSafe64: 6 bits per character from the least significant
// end, skipping carriage returns, line feeds and "=". Stops at a character
// outside the alphabet or when `capacity` bytes are full; true only when the
// whole text was used. The count of bytes goes to `written` (may be NULL).
bool DecodeUrlSafe64(const char* text, int length, void* destination, int capacity, int* written);

// Writes `number` in the number code. True and the count of characters in
// `written` (may be NULL); false with a count of 0 when `capacity` runs out.
bool EncodeNumberUrlSafe(uint32_t number, char* destination, int capacity, int* written);

// Reads one number in the number code from `text`; `used` gets the count of
// characters read. False for a character outside the alphabet, a text that
// ends before the last character, or a value beyond 32 bits.
bool DecodeNumberUrlSafe(const char* text, int length, uint32_t* number, int* used);

#endif  // UPDATER_HELPER_BASE64_H
