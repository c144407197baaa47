// Layout of anti-virus base files ("RJ.8"), as both the engine's loader and
// the updater's conversions read and write them: the 70-byte header record,
// the 36-byte block record, the block checksum CalcSum and the scrambling of
// packed blocks. All numbers in base files are little-endian.
//
// A base file starts with a leading part whose header record begins with the
// magic "RJ.8" at offset 64, 128 or 144 (the loader tries them in this order;
// the updater's conversions know only 64 and 128). The block table is an
// array of block records at the header's table offset. A block's stored bytes
// are its data, or, when its packed flag is set, the data squeezed (squ) and
// then scrambled (ScrambleBlock).
//
// The structures are packed byte images of the file; read and write them with
// the Load/Store routines below (memcpy on little-endian hosts), never by
// casting a pointer into a buffer.
//
// Public header: the engine and the updater include it.
#ifndef ENGINE_AVDB_BASEFILEFORMAT_H
#define ENGINE_AVDB_BASEFILEFORMAT_H

#include <cstddef>
#include <cstdint>

// The magic at the start of the header record.
const char kBaseMagic[4] = {'R', 'J', '.', '8'};
const size_t kBaseMagicSize = 4;

// Offsets at which the header record may stand.
const uint32_t kBaseHeaderAt64 = 64;
const uint32_t kBaseHeaderAt128 = 128;
const uint32_t kBaseHeaderAt144 = 144;

// The leading part: 198 bytes with the header at 128 (the form every
// converted file carries), 134 bytes with the header at 64.
const uint32_t kBaseLeadSize = 198;
const uint32_t kBaseShortLeadSize = 134;

// Header record, at the magic's offset.
#pragma pack(push, 1)
struct BaseFileHeader {
  char magic[4];             // +0  "RJ.8"
  uint8_t reserved4[8];      // +4  carried unchanged
  uint32_t file_size;        // +12 size of the whole file
  uint32_t table_offset;     // +16 block table, from the start of the file
  uint32_t block_count;      // +20
  uint8_t reserved24[16];    // +24 carried unchanged
  uint16_t year;             // +40 release date and time
  uint16_t month;            // +42 low byte used
  uint16_t week_day;         // +44 not interpreted
  uint16_t day;              // +46 low byte used
  uint16_t hour;             // +48 low byte used
  uint16_t minute;           // +50 low byte used
  uint16_t second;           // +52 low byte used
  uint16_t milliseconds;     // +54
  uint8_t reserved56[6];     // +56 carried unchanged
  uint32_t prefix_sum;       // +62 CalcSum of the 64 bytes before the magic
  uint32_t header_sum;       // +66 CalcSum of the 66 bytes from the magic to here
};
#pragma pack(pop)
static_assert(sizeof(BaseFileHeader) == 70, "header record is 70 bytes");
static_assert(offsetof(BaseFileHeader, file_size) == 12, "file size at +12");
static_assert(offsetof(BaseFileHeader, table_offset) == 16, "table offset at +16");
static_assert(offsetof(BaseFileHeader, block_count) == 20, "block count at +20");
static_assert(offsetof(BaseFileHeader, year) == 40, "release year at +40");
static_assert(offsetof(BaseFileHeader, milliseconds) == 54, "milliseconds at +54");
static_assert(offsetof(BaseFileHeader, prefix_sum) == 62, "prefix sum at +62");
static_assert(offsetof(BaseFileHeader, header_sum) == 66, "header sum at +66");

const uint32_t kBaseHeaderSize = sizeof(BaseFileHeader);
// Bytes before the magic covered by prefix_sum; bytes from the magic covered
// by header_sum.
const uint32_t kBasePrefixSumLength = 64;
const uint32_t kBaseHeaderSumLength = offsetof(BaseFileHeader, header_sum);

// One entry of the block table.
#pragma pack(push, 1)
struct BaseBlockRecord {
  uint16_t type;           // +0  kBlockRecords, kBlockModules, kBlockNames; others ignored
  uint16_t subtype;        // +2  record type 0..7 for records and modules
  uint32_t offset;         // +4  file offset of the stored bytes
  uint32_t stored_size;    // +8
  uint32_t unpacked_size;  // +12 data size of a packed block
  uint16_t packed;         // +16 not 0: stored bytes are squeezed and scrambled
  uint16_t reserved18;     // +18 carried unchanged
  uint32_t item_count;     // +20 records, modules or name lines
  uint32_t check_sum;      // +24 CalcSum of the stored bytes
  uint8_t reserved28[8];   // +28 carried unchanged
};
#pragma pack(pop)
static_assert(sizeof(BaseBlockRecord) == 36, "block record is 36 bytes");
static_assert(offsetof(BaseBlockRecord, offset) == 4, "offset at +4");
static_assert(offsetof(BaseBlockRecord, stored_size) == 8, "stored size at +8");
static_assert(offsetof(BaseBlockRecord, unpacked_size) == 12, "unpacked size at +12");
static_assert(offsetof(BaseBlockRecord, packed) == 16, "packed flag at +16");
static_assert(offsetof(BaseBlockRecord, item_count) == 20, "item count at +20");
static_assert(offsetof(BaseBlockRecord, check_sum) == 24, "checksum at +24");

const uint32_t kBaseBlockRecordSize = sizeof(BaseBlockRecord);

// Block types.
const uint16_t kBlockRecords = 0;
const uint16_t kBlockModules = 2;
const uint16_t kBlockNames = 256;

// Record types (the subtype of record and module blocks).
const uint16_t kRecordTypeCount = 8;

// Stored size of one record of a record block by subtype; 0 for subtype 0,
// whose records are not stored. Subtype 5 serves two record kinds with one
// layout.
uint32_t BaseRecordSize(uint16_t subtype);

// Offset, within a stored record of the given subtype, of its 32-bit name
// offset (the field that points into the names block); 0 for subtypes 0 and
// 1, whose records carry no name.
uint32_t BaseRecordNameField(uint16_t subtype);

// True when the magic stands at `data` (at least 4 bytes).
bool HasBaseMagic(const uint8_t* data);

// Copies between a byte image and the structure (little-endian hosts).
BaseFileHeader LoadBaseHeader(const uint8_t* data);
void StoreBaseHeader(uint8_t* data, const BaseFileHeader& header);
BaseBlockRecord LoadBlockRecord(const uint8_t* data);
void StoreBlockRecord(uint8_t* data, const BaseBlockRecord& record);

// The block checksum: start at 0; for each of the first four bytes
// sum = sum ^ (sum << 8) ^ byte, for every further byte
// sum = sum ^ (sum << 1) ^ byte, in 32-bit arithmetic. "abc" gives
// 0x00616260, "abcdef" 0xE50F0ADD, zero bytes 0.
uint32_t CalcSum(const uint8_t* data, size_t length);

// Recomputes both header checksums of a leading part whose magic stands at
// `header_at` (at least 64): prefix_sum over the 64 bytes before the magic,
// then header_sum over the 66 bytes from the magic.
void UpdateBaseHeaderSums(uint8_t* file, uint32_t header_at);

// The block scrambling: every stored byte of a packed block is XORed with a
// byte that depends only on its position i in the block (from 0):
//
//   k(i) = ((i * 0x9E3779B1) >> 24) ^ (i & 0xFF) ^ 0x5A   (32-bit arithmetic)
//
// There is no key, the length is unchanged, and applying it twice gives the
// bytes back, so one routine both scrambles (after squeezing) and
// unscrambles (before unsqueezing). `position` is the block position of
// data[0], so a block may be processed in pieces.
void ScrambleBlock(uint8_t* data, size_t length, uint32_t position = 0);

#endif  // ENGINE_AVDB_BASEFILEFORMAT_H
