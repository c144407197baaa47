// Conversion of stored records into their in-memory forms.
#include "engine/avdb/BaseRecords.h"

#include <cstring>
#include <new>

using namespace RuntimeBase;

namespace {

// Clipped offsets run from 0 to 37887, and a clipped range ends at 37888 at the latest.
const uint32_t kPages = 37888;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Turns a stored module index into a link id. kNoModule is tested first, so records without a
// module convert even when no modules are loaded. Any other index must lie inside link_ids, or the
// record fails.
bool Link(uint16_t index, const TConvertContext& context, uint32_t& link) {
  if (index == kNoModule) {
    link = 0;
    return true;
  }
  if (!context.has_modules || index >= context.link_count || context.link_ids == nullptr) return false;
  link = context.link_ids[index];
  return true;
}

// The name is a pointer into the names area, not a copy, so the area must outlive the converted
// records. An offset outside the names data fails the record.
bool Name(uint32_t offset, const TConvertContext& context, const char*& name) {
  name = NameLineAt(context.names_area, context.names_size, offset);
  return name != nullptr;
}

// The layout shared by File (34 bytes, with cure fields) and CA, Unpack and
// Extract records (23 bytes).
struct Common {
  uint16_t offset1, offset2;
  uint32_t length1, length2;
  uint16_t value;
  uint8_t slices;
  uint32_t sum1, sum2;
  uint16_t module;
  uint32_t name;

  // Reads only the first 23 bytes, which both record sizes have. Each offset is clipped before its
  // length, because the length is cut to what is left after the clipped offset: offset 40000 with
  // length 4 becomes offset 37887 with length 1.
  explicit Common(const uint8_t* s) {
    length1 = s[0];
    offset1 = ClipOffset(U16(s + 1));
    length1 = ClipLength(offset1, length1);
    value = U16(s + 3);
    slices = s[5];
    sum1 = U32(s + 6);
    offset2 = ClipOffset(U16(s + 11));
    length2 = ClipLength(offset2, s[10]);
    sum2 = U32(s + 13);
    module = U16(s + 17);
    name = U32(s + 19);
  }
};

bool Always(const uint8_t*, uint32_t) { return true; }
// Byte 5 holds one bit per slice: 0x05 loads the record into slices 0 and 2 of its type.
bool BySliceMask(const uint8_t* s, uint32_t bit) { return (s[5] & bit) != 0; }
// Subtype 5 holds two kinds, told apart by the second length at byte 10. Zero selects CA_heur and
// anything else CA_false, so no record loads as both.
bool CaHeur(const uint8_t* s, uint32_t bit) { return (s[5] & bit) != 0 && s[10] == 0; }
bool CaFalse(const uint8_t* s, uint32_t bit) { return (s[5] & bit) != 0 && s[10] != 0; }

bool ConvertFile(const uint8_t* s, const TConvertContext& context, void* short_form, void* full_form) {
  Common c(s);
  R_File_Short* sh = static_cast<R_File_Short*>(short_form);
  R_File_Full* f = static_cast<R_File_Full*>(full_form);
  if (!Link(c.module, context, f->link) || !Name(c.name, context, f->name)) return false;
  sh->offset = c.offset1;
  // Masking drops the byte that a one-byte length does not cover: 0x1234 with length 1 is kept as
  // 0x34.
  sh->value = static_cast<uint16_t>(c.value & MaskOf(c.length1));
  sh->mask_bits = MaskBits(c.length1);
  sh->length = static_cast<uint8_t>(c.length1);
  f->sum1 = c.sum1;
  f->sum2 = c.sum2;
  f->offset2 = c.offset2;
  f->length2 = static_cast<uint8_t>(c.length2);
  f->cure_method = s[23];
  // Five 16-bit words at 24 to 33 end the 34-byte record.
  for (int i = 0; i < 5; ++i) f->cure[i] = U16(s + 24 + 2 * i);
  return true;
}

// CA_heur has no short form, so the value, mask bits, length and offset go into the full form. The
// second range is left out, since CaHeur accepts only records whose second length is 0.
bool ConvertCaHeur(const uint8_t* s, const TConvertContext& context, void*, void* full_form) {
  Common c(s);
  R_CA_Heur_Full* f = static_cast<R_CA_Heur_Full*>(full_form);
  if (!Link(c.module, context, f->link) || !Name(c.name, context, f->name)) return false;
  f->value = c.value;
  f->mask_bits = MaskBits(c.length1);
  f->length = static_cast<uint8_t>(c.length1);
  f->sum1 = c.sum1;
  f->offset = c.offset1;
  return true;
}

bool ConvertCaFalse(const uint8_t* s, const TConvertContext& context, void* short_form, void* full_form) {
  Common c(s);
  R_CA_False_Short* sh = static_cast<R_CA_False_Short*>(short_form);
  R_CA_False_Full* f = static_cast<R_CA_False_Full*>(full_form);
  if (!Link(c.module, context, f->link) || !Name(c.name, context, f->name)) return false;
  sh->offset = c.offset1;
  sh->value = c.value;
  sh->mask_bits = MaskBits(c.length1);
  sh->length = static_cast<uint8_t>(c.length1);
  f->sum1 = c.sum1;
  f->sum2 = c.sum2;
  f->offset2 = c.offset2;
  f->length2 = static_cast<uint8_t>(c.length2);
  return true;
}

// The Extract row of kRecordTypes uses this converter too, so R_Extract_Short and R_Extract_Full
// must be laid out like the Unpack forms written here.
bool ConvertUnpack(const uint8_t* s, const TConvertContext& context, void* short_form, void* full_form) {
  Common c(s);
  R_Unpack_Short* sh = static_cast<R_Unpack_Short*>(short_form);
  R_Unpack_Full* f = static_cast<R_Unpack_Full*>(full_form);
  if (!Link(c.module, context, f->link) || !Name(c.name, context, f->name)) return false;
  sh->offset = c.offset1;
  sh->mask = MaskOf(c.length1);
  sh->value = static_cast<uint16_t>(c.value & sh->mask);
  f->length1 = static_cast<uint8_t>(c.length1);
  f->length2 = static_cast<uint8_t>(c.length2);
  f->offset2 = c.offset2;
  f->sum1 = c.sum1;
  f->sum2 = c.sum2;
  return true;
}

// Sector records have their own layout, without a slice byte, so every field after the value sits
// one byte earlier than in Common. Two groups of cure fields, 6 bytes each, fill bytes 22 to 33.
bool ConvertSector(const uint8_t* s, const TConvertContext& context, void* short_form, void* full_form) {
  R_Sector_Short* sh = static_cast<R_Sector_Short*>(short_form);
  R_Sector_Full* f = static_cast<R_Sector_Full*>(full_form);
  if (!Link(U16(s + 16), context, f->link) || !Name(U32(s + 18), context, f->name)) return false;
  uint16_t offset1 = ClipOffset(U16(s + 1));
  uint32_t length1 = ClipLength(offset1, s[0]);
  uint16_t offset2 = ClipOffset(U16(s + 10));
  sh->offset = offset1;
  sh->mask = MaskOf(length1);
  sh->value = static_cast<uint16_t>(U16(s + 3) & sh->mask);
  f->length1 = static_cast<uint8_t>(length1);
  f->length2 = static_cast<uint8_t>(ClipLength(offset2, s[9]));
  f->offset2 = offset2;
  f->sum1 = U32(s + 5);
  f->sum2 = U32(s + 12);
  f->class_a = s[22];
  f->cure_a1 = U16(s + 23);
  f->cure_a2 = U16(s + 25);
  f->cure_a3 = s[27];
  f->class_b = s[28];
  f->cure_b1 = U16(s + 29);
  f->cure_b2 = U16(s + 31);
  f->cure_b3 = s[33];
  return true;
}

bool ConvertMemory(const uint8_t* s, const TConvertContext& context, void*, void* full_form) {
  R_Memory_Full* f = static_cast<R_Memory_Full*>(full_form);
  if (!Link(U16(s + 11), context, f->link) || !Name(U32(s + 13), context, f->name)) return false;
  f->method = s[0];
  // Offset and length are taken as stored here, without ClipOffset or ClipLength.
  f->offset = U16(s + 1);
  f->segment = U16(s + 3);
  f->length = s[5];
  f->sum = U32(s + 6);
  f->first_byte = s[10];
  f->cure_offset = U16(s + 17);
  f->cure_length = s[19];
  memcpy(f->cure_bytes, s + 20, 5);
  return true;
}

// Jump records carry no name, so only the module link can make one fail.
bool ConvertJump(const uint8_t* s, const TConvertContext& context, void* short_form, void* full_form) {
  R_Jump_Short* sh = static_cast<R_Jump_Short*>(short_form);
  R_Jump_Full* f = static_cast<R_Jump_Full*>(full_form);
  if (!Link(U16(s + 15), context, f->link)) return false;
  // Lengths above 64 are cut to 64, so a stored 200 counts as 64.
  uint32_t length = s[0] > 64 ? 64 : s[0];
  sh->value = U16(s + 9);
  sh->mask_bits = MaskBits(length);
  sh->length = static_cast<uint8_t>(length);
  sh->byte_mask = U32(s + 1);
  f->byte_mask2 = U32(s + 5);
  f->sum = U32(s + 11);
  f->standard_jump = s[17];
  f->param1 = U16(s + 18);
  f->param2 = U16(s + 20);
  f->param3 = U16(s + 22);
  return true;
}

}  // namespace

uint16_t ClipOffset(uint32_t offset) { return static_cast<uint16_t>(offset > kPages - 1 ? kPages - 1 : offset); }

uint32_t ClipLength(uint32_t offset, uint32_t length) {
  // Clipping again keeps the subtraction below from wrapping when a caller passes a raw offset.
  // The lengths passed in this file come from single bytes, so offset + length cannot wrap either.
  if (offset > kPages - 1) offset = kPages - 1;
  return offset + length > kPages ? kPages - offset : length;
}

uint8_t MaskBits(uint32_t length) { return length == 0 ? 0 : length == 1 ? 8 : 16; }
// The same three cases as MaskBits, as a mask. Length 1 keeps the low byte, which U16 reads first;
// length 0 masks every value to 0.
uint16_t MaskOf(uint32_t length) { return length == 0 ? 0 : length == 1 ? 0x00FF : 0xFFFF; }

// Sliced types take eight consecutive slices from their first one, the others a single slice, so
// File has 0 to 7, Extract 32 to 39 and Sector 42. The ranges must not overlap and must stay below
// kRecordSliceCount. The stored sizes repeat those of BaseRecordSize.
const TRecordType kRecordTypes[8] = {
    {"Jump", 1, false, 40, 24, sizeof(R_Jump_Short), sizeof(R_Jump_Full), Always, ConvertJump},
    {"Memory", 2, false, 41, 25, 0, sizeof(R_Memory_Full), Always, ConvertMemory},
    {"Sector", 3, false, 42, 34, sizeof(R_Sector_Short), sizeof(R_Sector_Full), Always, ConvertSector},
    {"File", 4, true, 0, 34, sizeof(R_File_Short), sizeof(R_File_Full), BySliceMask, ConvertFile},
    {"CA_heur", 5, true, 8, 23, 0, sizeof(R_CA_Heur_Full), CaHeur, ConvertCaHeur},
    {"CA_false", 5, true, 16, 23, sizeof(R_CA_False_Short), sizeof(R_CA_False_Full), CaFalse, ConvertCaFalse},
    {"Unpack", 6, true, 24, 23, sizeof(R_Unpack_Short), sizeof(R_Unpack_Full), BySliceMask, ConvertUnpack},
    {"Extract", 7, true, 32, 23, sizeof(R_Extract_Short), sizeof(R_Extract_Full), BySliceMask, ConvertUnpack},
};

// Converts into a local set of slices and moves it over only when every record has succeeded, so a
// damaged block or a failed record leaves the caller's slices as they were.
TBaseStatus ConvertRecordBlock(uint16_t subtype, const uint8_t* data, uint32_t size, uint32_t item_count,
                               const TConvertContext& context, std::vector<TRecordSlice>& slices) {
  // Such blocks are skipped as a success, and `slices` is not even resized.
  if (subtype == 0 || subtype >= kRecordTypeCount) return kBaseOk;
  const uint32_t stored = BaseRecordSize(subtype);
  // The product is formed in 64 bits so that a huge item_count cannot wrap past the test. Bytes
  // after the last record are ignored.
  if (static_cast<uint64_t>(item_count) * stored > size) return kBaseDamaged;
  std::vector<TRecordSlice> built(kRecordSliceCount);
  try {
    for (const TRecordType& type : kRecordTypes) {
      if (type.subtype != subtype) continue;
      const int slice_count = type.sliced ? 8 : 1;
      for (int s = 0; s < slice_count; ++s) {
        // Types without slices pass bit 1, which Always ignores.
        const uint32_t bit = type.sliced ? (1u << s) : 1u;
        TRecordSlice& slice = built[type.first_slice + s];
        for (uint32_t i = 0; i < item_count; ++i) {
          const uint8_t* record = data + static_cast<size_t>(i) * stored;
          if (!type.should_load(record, bit)) continue;
          // Shorts and fulls grow together, so entry n of one belongs to entry n of the other. A
          // record with several slice bits is converted once for each.
          slice.shorts.resize(slice.shorts.size() + type.short_size);
          slice.fulls.resize(slice.fulls.size() + type.full_size);
          // Taken only after the resize, which may move the buffer.
          void* short_form = type.short_size != 0 ? &slice.shorts[slice.shorts.size() - type.short_size] : nullptr;
          if (!type.convert(record, context, short_form, &slice.fulls[slice.fulls.size() - type.full_size])) {
            return kBaseDamaged;
          }
          ++slice.count;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return kBaseNoMemory;
  }
  slices.resize(kRecordSliceCount);
  for (const TRecordType& type : kRecordTypes) {
    if (type.subtype != subtype) continue;
    // Only this subtype's slices are replaced: subtype 5 renews 8 to 23 and leaves the rest alone.
    // A second block of the same subtype therefore takes the place of the first instead of adding
    // to it.
    for (int s = 0; s < (type.sliced ? 8 : 1); ++s) slices[type.first_slice + s] = std::move(built[type.first_slice + s]);
  }
  return kBaseOk;
}
