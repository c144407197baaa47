// Difference files: a "DIFF" record, or a "BDIF" bundle of records for
// several possible bases, that rebuilds a new file from the installed one.
// The base is first brought into its normalised form (NormaliseBase); the
// record made for exactly that form (size and folded MD5) rebuilds the
// normalised new file, which is checked and turned back into its stored form.
//
// "DIFF" record (u32 little-endian unless stated):
//   +0 "DIFF"  +4 standard CRC-32 of bytes 8..record size  +8 record size
//   +12 version 2 (u16)  +14 flags (u16)  +16 folded MD5 of the base
//   +24 folded MD5 of the result  +32 base size  +36 result size
//   +40 payload size  +44 standard CRC-32 of the payload
//   +48 64-byte trailer (flag 8 only), then the payload to the record size.
// Flags: 1 pack the result's blocks again, 2 restore the result's entry
// fields, 4 the payload is a raw LZMA stream, 8 append the trailer.
//
// "BDIF" bundle: +0 "BDIF"  +4 standard CRC-32 of bytes 8..total  +8 version
// 1 (u16)  +10 not examined  +12 total  +16 record sizes (u32 each) ended by
// 0xFFFFFFFF, then the records in that order.
//
// Payload (u32 big-endian): +0 control length K, +4 new size N, +8
// difference length D, +12 extra length E, then K bytes of control triples
// (add x, copy y, seek s), D difference bytes and E extra bytes. For each
// triple: x difference bytes plus the base bytes at the old position go out,
// then y extra bytes; the old position moves by x and then by s (signed).
//
// Every size, offset and count is checked in 64-bit arithmetic before use; a
// base byte is added only at old positions within the base. Nothing here logs.
//
// Public header: the update core and the update-source generator use it.
#ifndef UPDATER_HELPER_DIFFFILE_H
#define UPDATER_HELPER_DIFFFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#pragma pack(push, 1)
struct DifferenceRecordHeader {
  char magic[4];              // "DIFF"
  uint32_t crc;               // standard CRC-32 of bytes 8 .. record_size
  uint32_t record_size;
  uint16_t version;           // 2
  uint16_t flags;             // kDifference* bits
  uint8_t base_digest[8];     // folded MD5 of the normalised base
  uint8_t result_digest[8];   // folded MD5 of the normalised result
  uint32_t base_size;
  uint32_t result_size;
  uint32_t payload_size;      // unpacked
  uint32_t payload_crc;       // standard CRC-32 of the unpacked payload
};
struct DifferenceBundleHeader {
  char magic[4];      // "BDIF"
  uint32_t crc;       // standard CRC-32 of bytes 8 .. total_length
  uint16_t version;   // 1
  uint16_t reserved;  // not examined
  uint32_t total_length;
};
#pragma pack(pop)
static_assert(sizeof(DifferenceRecordHeader) == 48, "difference record header is 48 bytes");
static_assert(offsetof(DifferenceRecordHeader, flags) == 14, "flags at +14");
static_assert(offsetof(DifferenceRecordHeader, base_size) == 32, "base size at +32");
static_assert(offsetof(DifferenceRecordHeader, payload_crc) == 44, "payload CRC at +44");
static_assert(sizeof(DifferenceBundleHeader) == 16, "bundle header is 16 bytes");
static_assert(offsetof(DifferenceBundleHeader, total_length) == 12, "total length at +12");

const uint16_t kDifferencePackResult = 1;
const uint16_t kDifferenceRestoreEntries = 2;
const uint16_t kDifferenceLzmaPayload = 4;
const uint16_t kDifferenceTrailer = 8;
const uint32_t kDifferenceTrailerSize = 64;
const uint32_t kDifferenceBundleEnd = 0xFFFFFFFFu;

// Bytes by which a difference file on an update source may exceed the file
// it rebuilds: the updater fetches no more, and the source maker writes no
// larger difference.
const uint32_t kDifferenceSizeMargin = 64 * 1024;

// One record inside a difference buffer, with the bytes available to it.
struct DifferenceRecordView {
  const uint8_t* data;
  size_t available;
};

// Builds the new file from the base file at `base_path` and the difference
// file at `difference_path`, and writes it to `output_path` (created or
// replaced). False, with no output written, on any failure, including a new
// file longer than `size_limit` bytes (0: kUnpackSizeCap).
bool ApplyDifferenceFile(const char* base_path, const char* difference_path, const char* output_path,
                         uint64_t size_limit = 0);

// The three characters that name the difference file of a base on an update
// source: the URL-safe code of the first three bytes of the base's MD5,
// capitals written small.
std::string DifferenceNameCode(const uint8_t md5[16]);

// Builds the new file from the base and difference bytes and appends it to
// `out`. False, and `out` unchanged, on any failure.
bool ApplyDifference(const uint8_t* base, size_t base_length, const uint8_t* difference, size_t difference_length,
                     std::vector<uint8_t>& out);

// The records of a "DIFF" or "BDIF" buffer, each valid; false when the buffer
// or any of its records fails its checks.
bool ParseDifferenceFile(const uint8_t* data, size_t length, std::vector<DifferenceRecordView>& records);

// True when `available` bytes at `record` hold a valid version-2 record whose
// size fits them and whose CRC matches.
bool CheckDifferenceRecord(const uint8_t* record, size_t available);

// Index of the first record made for a normalised base of this length and
// folded MD5, or -1.
int FindDifferenceRecord(const std::vector<DifferenceRecordView>& records, uint64_t base_length,
                         const uint8_t base_digest[8]);

// Rebuilds the new file from a checked record and the normalised base and
// appends it to `out`. False, and `out` unchanged, on any failure.
bool ApplyDifferenceRecord(const DifferenceRecordView& record, const std::vector<uint8_t>& base,
                           std::vector<uint8_t>& out);

// Runs a payload over the base; `out` becomes exactly the N new bytes. False
// on any violated bound or short stream.
bool ApplyDifferencePayload(const uint8_t* base, size_t base_length, const uint8_t* payload, size_t payload_length,
                            std::vector<uint8_t>& out);

// Writers for update sources.

// A payload that turns `base` into `target`: blocks of the target found in
// the base become difference bytes (mostly zeros), the rest extra bytes.
bool MakeDifferencePayload(const uint8_t* base, size_t base_length, const uint8_t* target, size_t target_length,
                           std::vector<uint8_t>& payload);

// A "DIFF" record (replacing `record`) that rebuilds the stored file `target`
// from the stored file `base`, choosing the normalised forms, flags and
// payload compression; the record is applied once to prove it rebuilds
// `target` byte for byte. False when no record can do that.
bool MakeDifferenceRecord(const uint8_t* base, size_t base_length, const uint8_t* target, size_t target_length,
                          std::vector<uint8_t>& record);

// A "BDIF" bundle (replacing `bundle`) of the given records, in order.
bool MakeDifferenceBundle(const std::vector<std::vector<uint8_t>>& records, std::vector<uint8_t>& bundle);

#endif  // UPDATER_HELPER_DIFFFILE_H
