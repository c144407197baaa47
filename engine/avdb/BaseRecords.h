// Stored records of base files and their conversion into the compact
// in-memory forms that the scanner walks.
//
// Record types by subtype: 1 Jump, 2 Memory, 3 Sector, 4 File (8 slices),
// 5 CA (8 slices; second length 0: CA_heur, else CA_false), 6 Unpack and
// 7 Extract (8 slices); subtype 0 records are only counted. A sliced type's
// record enters every slice whose bit its slice mask sets.
//
// Conversion rules: the module index 0xFFFF gives link id 0, any other
// index selects one of the link ids registered by the base file's
// code-module block of the same subtype; the name offset must lie inside
// the names block; offsets and lengths that address the object's pages are
// clipped to their 37,888 bytes; the first length gives the mask (0, 0xFF or
// 0xFFFF) and mask bits (0, 8 or 16).
//
// Public header: the bases loader and the scanner use it.
#ifndef ENGINE_AVDB_BASERECORDS_H
#define ENGINE_AVDB_BASERECORDS_H

#include <cstdint>
#include <vector>

#include "engine/avdb/BaseFile.h"

namespace RuntimeBase {

struct R_File_Short {
  uint16_t offset;
  uint16_t value;  // masked
  uint8_t mask_bits;
  uint8_t length;
};
struct R_File_Full {
  uint32_t link;
  uint32_t sum1;
  uint32_t sum2;
  const char* name;
  uint16_t offset2;
  uint8_t length2;
  uint8_t cure_method;
  uint16_t cure[5];
};
struct R_CA_Heur_Full {
  uint32_t link;
  uint16_t value;  // not masked
  uint8_t mask_bits;
  uint8_t length;
  const char* name;
  uint32_t sum1;
  uint16_t offset;
};
struct R_CA_False_Short {
  uint16_t offset;
  uint16_t value;  // not masked
  uint8_t mask_bits;
  uint8_t length;
};
struct R_CA_False_Full {
  uint32_t link;
  uint32_t sum1;
  const char* name;
  uint32_t sum2;
  uint16_t offset2;
  uint8_t length2;
};
struct R_Unpack_Short {
  uint16_t offset;
  uint16_t value;  // masked
  uint16_t mask;
};
struct R_Unpack_Full {
  uint8_t length1;
  uint8_t length2;
  uint16_t offset2;
  uint32_t link;
  uint32_t sum1;
  uint32_t sum2;
  const char* name;
};
typedef R_Unpack_Short R_Extract_Short;
typedef R_Unpack_Full R_Extract_Full;
struct R_Sector_Short {
  uint16_t offset;
  uint16_t value;  // masked
  uint16_t mask;
};
struct R_Sector_Full {
  uint8_t length1;
  uint8_t length2;
  uint16_t offset2;
  uint32_t link;
  uint32_t sum1;
  uint32_t sum2;
  const char* name;
  uint16_t cure_a1, cure_a2, cure_b1, cure_b2;
  uint8_t cure_a3, cure_b3;
  uint8_t class_a, class_b;
};
struct R_Memory_Full {
  uint32_t link;
  uint32_t sum;
  const char* name;
  uint16_t segment;
  uint16_t offset;
  uint16_t cure_offset;
  uint8_t length;
  uint8_t first_byte;
  uint8_t method;
  uint8_t cure_length;
  uint8_t cure_bytes[5];
};
struct R_Jump_Short {
  uint16_t value;  // not masked
  uint8_t mask_bits;
  uint8_t length;  // at most 64
  uint32_t byte_mask;
};
struct R_Jump_Full {
  uint32_t link;
  uint32_t byte_mask2;
  uint32_t sum;
  uint16_t param1, param2, param3;
  uint8_t standard_jump;
};

}  // namespace RuntimeBase

// What a conversion needs of its base file.
struct TConvertContext {
  const char* names_area;   // LoadNamesArea's area (null: no names block)
  uint32_t names_size;      // the names block's data size
  const uint32_t* link_ids; // link ids of the code-module block of the record's subtype
  uint32_t link_count;      // its item count
  bool has_modules;         // whether that code-module block exists
};

const int kRecordSliceCount = 43;
const uint32_t kNoModule = 0xFFFF;

// One record type: where its slices start, its stored size, the sizes of
// its short form (0: none) and full form, and its two functions.
struct TRecordType {
  const char* name;
  uint16_t subtype;
  bool sliced;
  int first_slice;
  uint32_t stored_size;
  uint32_t short_size;
  uint32_t full_size;
  // Whether the stored record enters the slice with bit `slice_bit` (1 for
  // types without slices).
  bool (*should_load)(const uint8_t* stored, uint32_t slice_bit);
  // Fills the short form (when the type has one) and the full form; false
  // when the record makes its block fail.
  bool (*convert)(const uint8_t* stored, const TConvertContext& context, void* short_form, void* full_form);
};

// Jump, Memory, Sector, File, CA_heur, CA_false, Unpack, Extract.
extern const TRecordType kRecordTypes[8];

// One slice: `count` records, their short forms (possibly none) and full
// forms one after another.
struct TRecordSlice {
  uint32_t count = 0;
  std::vector<uint8_t> shorts;
  std::vector<uint8_t> fulls;
};

// Converts a record block of `subtype` (1 .. 7) into the slices of the
// record types it feeds; `slices` gets kRecordSliceCount entries and only
// the fed slices change. Damaged when the items do not fit the data or a
// record fails; then no slice changes.
TBaseStatus ConvertRecordBlock(uint16_t subtype, const uint8_t* data, uint32_t size, uint32_t item_count,
                               const TConvertContext& context, std::vector<TRecordSlice>& slices);

// Clipping of page offsets and lengths, and the mask of a first length.
uint16_t ClipOffset(uint32_t offset);
uint32_t ClipLength(uint32_t offset, uint32_t length);
uint8_t MaskBits(uint32_t length);
uint16_t MaskOf(uint32_t length);

#endif  // ENGINE_AVDB_BASERECORDS_H
