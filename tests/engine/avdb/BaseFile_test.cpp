// Reading base files: header, block table, block data, names, module items,
// set files, record conversion, and what the base builder writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/avdb/BaseFile.h"
#include "engine/avdb/BaseRecords.h"
#include "engine/tools/BaseBuilder.h"

using namespace RuntimeBase;

namespace {

// A parse error or a base count other than one is recorded as a test failure but does not stop the
// test; the caller then goes on with an empty BaseSpec instead of indexing an empty vector.
basebuild::BaseSpec Parse(const std::string& text) {
  basebuild::Description description;
  std::string error;
  EXPECT_TRUE(basebuild::ParseDescription(text, ".", description, error)) << error;
  EXPECT_EQ(description.bases.size(), 1u);
  return description.bases.empty() ? basebuild::BaseSpec() : description.bases[0];
}

std::vector<uint8_t> Build(const std::string& text) { return basebuild::BuildBaseFile(Parse(text), false); }

// Reads the header and the block table, not the block data. The reader spans exactly file.size()
// bytes, so range checks work against the true end of the image.
TBaseStatus Info(const std::vector<uint8_t>& file, TBaseFileInfo& info) {
  TBaseMemoryReader reader(file.data(), file.size());
  return ReadBaseFileInfo(reader, info);
}

// The first line, LF included, is 15 characters long. Tests that need their own base line use
// kSmall + 15 to keep just the name and record lines, so renaming small.avc means changing that
// offset too.
const char kSmall[] =
    "base small.avc\n"
    "name Alpha.Beta\n"
    "record file len1=2 off1=0 value=0x5A4D slices=1 name=Alpha.Beta\n";

// A loaded base file: its info, names area and the converted slices of one
// record subtype.
struct Loaded {
  TBaseFileInfo info;
  std::vector<char> names;
  // Size of the names block as stored, which is the bound for name offsets. names.size() does not
  // serve here, because the loaded area has at least one extra byte in front of the first line.
  uint32_t names_size = 0;
  std::vector<uint32_t> links;
  bool has_modules = false;
  // Indexed by a slice number that runs across the record kinds. The tests below find file records
  // at 0 to 7, CA heuristics from 8, CA false alarms from 16, unpack records from 24, jump at 40,
  // memory at 41 and sector at 42.
  std::vector<TRecordSlice> slices;
  // First status other than kBaseOk, at which loading stops; the other fields then hold just what
  // was filled before it.
  TBaseStatus status = kBaseOk;
};

// Takes a file image through the whole reading path: header and table, block data, names and
// module items, then conversion of the records of one subtype. Module and record blocks of other
// subtypes are still read and checked, but their contents are dropped.
Loaded Load(const std::vector<uint8_t>& file, uint16_t subtype) {
  Loaded loaded;
  TBaseMemoryReader reader(file.data(), file.size());
  loaded.status = ReadBaseFileInfo(reader, loaded.info);
  if (loaded.status != kBaseOk) return loaded;
  std::vector<uint8_t> records;
  uint32_t record_items = 0;
  // Records are set aside during this loop and converted after it, because conversion needs the
  // names and links, and those blocks may stand anywhere in the table.
  for (const BaseBlockRecord& block : loaded.info.blocks) {
    std::vector<uint8_t> data;
    loaded.status = ReadBaseBlock(reader, block, data);
    if (loaded.status != kBaseOk) return loaded;
    if (block.type == kBlockNames) {
      loaded.names_size = static_cast<uint32_t>(data.size());
      loaded.status = LoadNamesArea(data.data(), loaded.names_size, block.item_count, loaded.names);
      if (loaded.status != kBaseOk) return loaded;
    } else if (block.type == kBlockModules && block.subtype == subtype) {
      std::vector<TBaseModuleItem> items;
      loaded.status = SplitModuleItems(data.data(), static_cast<uint32_t>(data.size()), block.item_count, items);
      if (loaded.status != kBaseOk) return loaded;
      loaded.has_modules = true;
      for (size_t i = 0; i < items.size(); ++i) loaded.links.push_back(static_cast<uint32_t>(100 + i));
    } else if (block.type == kBlockRecords && block.subtype == subtype) {
      // Replaces what an earlier block of the same subtype left, so the helper suits files with
      // one record block per subtype.
      records = data;
      record_items = block.item_count;
    }
  }
  // Without a names block the pointer is null and the size 0. The context points into the vectors
  // of loaded, which must not change until the conversion is done.
  TConvertContext context = {loaded.names.empty() ? nullptr : loaded.names.data(), loaded.names_size,
                             loaded.links.data(), static_cast<uint32_t>(loaded.links.size()), loaded.has_modules};
  loaded.status = ConvertRecordBlock(subtype, records.data(), static_cast<uint32_t>(records.size()), record_items,
                                     context, loaded.slices);
  return loaded;
}

// Views a slice's raw bytes as an array of T, so adding 1 steps over one whole record. Nothing
// checks the length here: the slice must hold as many records as the caller reads.
template <class T>
const T* Forms(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const T*>(bytes.data());
}

}  // namespace

TEST(BaseFileTest, HeaderIsFoundAt64Then128Then144) {
  for (uint32_t at : {64u, 128u, 144u}) {
    // Dropping the first 15 characters of kSmall removes its base line, and the header line takes
    // its place under a new one.
    std::vector<uint8_t> file = Build(std::string("base h.avc\nheader ") + std::to_string(at) + "\n" + (kSmall + 15));
    TBaseFileInfo info;
    ASSERT_EQ(Info(file, info), kBaseOk) << at;
    EXPECT_EQ(info.header_at, at);
    // One block for the names and one for the file record.
    EXPECT_EQ(info.blocks.size(), 2u);
  }
  // The magic at 64 wins over a header at 128.
  std::vector<uint8_t> file = Build(kSmall);
  // Only the four magic bytes are written, while the builder's own header still stands at 128.
  // That header_at becomes 64 shows that the search goes upwards and stops at the first match.
  memcpy(&file[64], "RJ.8", 4);
  TBaseFileInfo info;
  EXPECT_EQ(Info(file, info), kBaseOk);
  EXPECT_EQ(info.header_at, 64u);
  // Clears both the magic planted at 64 and the builder's at 128, which leaves nothing to find at
  // 144 either.
  memset(&file[64], 0, 4);
  memset(&file[128], 0, 4);
  EXPECT_EQ(Info(file, info), kBaseDamaged) << "no magic anywhere";
  // The image ends before 128 and 144, so the search has to give up without reading at those
  // positions.
  std::vector<uint8_t> tiny(100, 0);
  EXPECT_EQ(Info(tiny, info), kBaseDamaged);
  // No blocks: a valid file with nothing to load.
  std::vector<uint8_t> empty = Build("base e.avc\n");
  ASSERT_EQ(Info(empty, info), kBaseOk);
  EXPECT_TRUE(info.blocks.empty());
}

// Each case damages one field of a good file. The wrapping count is chosen so that 0x71C71C72 * 36
// is 2^36 + 8: in 32 bits the table would seem to be 8 bytes long and pass a careless range check.
// Likewise a stored size of 0xFFFFFFF0 wraps when added to an offset of 16 or more.
TEST(BaseFileTest, TableAndBlockRangesMustLieInsideTheFile) {
  const std::vector<uint8_t> good = Build(kSmall);
  TBaseFileInfo info;
  ASSERT_EQ(Info(good, info), kBaseOk);
  const uint32_t header = info.header_at;
  struct Case {
    const char* what;
    size_t at;  // offset in the file of a 32-bit field to overwrite
    uint32_t value;
  } cases[] = {
      {"block count too large", header + 20, 0x10000000u},
      {"block count times 36 wraps", header + 20, 0x71C71C72u},
      {"table past the end", header + 16, static_cast<uint32_t>(good.size())},
      {"block offset past the end", info.header.table_offset + 4, static_cast<uint32_t>(good.size())},
      {"block size past the end", info.header.table_offset + 8, 0xFFFFFFF0u},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps the damage of one case out of the next.
    std::vector<uint8_t> bad = good;
    // Copies the value in the machine's byte order, which matches the little-endian file on
    // little-endian hosts. memcpy also avoids any alignment demand on the offset.
    memcpy(&bad[c.at], &c.value, 4);
    EXPECT_EQ(Info(bad, info), kBaseDamaged) << c.what;
  }
}

TEST(BaseFileTest, BlockDataIsCheckedAndUnpacked) {
  std::string text = std::string("base p.avc\npack on\n") + (kSmall + 15);
  // Forty nearly equal names give the packer enough repeats for the names block to be stored
  // packed, which the assertions below rely on.
  for (int i = 0; i < 40; ++i) text += "name Gamma.Delta.Epsilon.Zeta." + std::to_string(i) + "\n";
  const std::vector<uint8_t> file = Build(text);
  TBaseFileInfo info;
  ASSERT_EQ(Info(file, info), kBaseOk);
  const BaseBlockRecord names = info.blocks[0];
  // The unary plus hands gtest a plain value instead of a reference to the record's field.
  ASSERT_EQ(+names.type, kBlockNames);
  ASSERT_NE(+names.packed, 0);
  EXPECT_LT(+names.stored_size, +names.unpacked_size);
  TBaseMemoryReader reader(file.data(), file.size());
  std::vector<uint8_t> data;
  ASSERT_EQ(ReadBaseBlock(reader, names, data), kBaseOk);
  // Ten characters of the name and its LF: unpacked data is the lines as text, in the order of the
  // description.
  EXPECT_EQ(std::string(data.begin(), data.begin() + 11), "Alpha.Beta\n");
  struct Case {
    const char* what;
    int unpacked_delta;
    uint32_t sum_xor;
    // Replaces the unpacked size when it is not 0; otherwise unpacked_delta is applied.
    uint32_t unpacked;
  } cases[] = {
      {"one byte more", 1, 0, 0},
      {"one byte less", -1, 0, 0},
      {"checksum", 0, 1, 0},
      {"size beyond what the stream can hold", 0, 0, 0x7FFFFFFFu},
  };
  for (const Case& c : cases) {
    BaseBlockRecord bad = names;
    // The delta of -1 is converted to unsigned and wraps, which gives the size less one.
    bad.unpacked_size = c.unpacked != 0 ? c.unpacked : names.unpacked_size + c.unpacked_delta;
    bad.check_sum ^= c.sum_xor;
    // The file bytes stay intact and just the record lies, so the failure must come from comparing
    // the data with its record.
    EXPECT_EQ(ReadBaseBlock(reader, bad, data), kBaseDamaged) << c.what;
  }
}

TEST(BaseFileTest, UnsqueezeExamples) {
  // Control word 0x0059, read from the lowest bit: 1 copies the literal 0x41; 00 with 11 is a
  // short reference of 5 bytes whose offset byte 0xFF means one back; 01 with three zero bytes is
  // the end code. That makes 1 + 5 = 6 bytes.
  const uint8_t six_a[] = {0x59, 0x00, 0x41, 0xFF, 0x00, 0x00, 0x00};
  // Control word 0x0005 gives the bits 1, 0, 1: one literal, then the end code.
  const uint8_t one_a[] = {0x05, 0x00, 0x41, 0x00, 0x00, 0x00};
  uint8_t out[16];
  EXPECT_EQ(unsqu_y(six_a, sizeof(six_a), out, sizeof(out), nullptr, nullptr), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "AAAAAA");
  EXPECT_EQ(unsqu_y(one_a, sizeof(one_a), out, sizeof(out), nullptr, nullptr), 1);
  EXPECT_EQ(out[0], 0x41);
  // Six bytes do not fit into five, and the result is -1 rather than the count written so far.
  EXPECT_EQ(unsqu_y(six_a, sizeof(six_a), out, 5, nullptr, nullptr), -1) << "output bound";
  // The cut takes the last byte of the end code. All the output could be produced by then, yet a
  // stream without a complete end is refused.
  EXPECT_EQ(unsqu_y(six_a, sizeof(six_a) - 1, out, sizeof(out), nullptr, nullptr), -1) << "input bound";
}

TEST(BaseFileTest, ReleaseDatesCompareFieldByField) {
  basebuild::BaseSpec a = Parse("base a\ndate 2026-03-04 05:06:07.089\n");
  std::vector<uint8_t> file = basebuild::BuildBaseFile(a, false);
  TBaseFileInfo info;
  ASSERT_EQ(Info(file, info), kBaseOk);
  TBaseReleaseDate date = BaseReleaseDate(info.header);
  EXPECT_EQ(date.year, 2026);
  EXPECT_EQ(date.month, 3);
  EXPECT_EQ(date.day, 4);
  // One byte each for hour, minute, second and hundredths, highest first, so comparing the
  // integers compares the times. The 89 milliseconds are cut to 8 hundredths, not rounded to 9.
  EXPECT_EQ(date.time, 0x05060708u);
  EXPECT_EQ(+info.header.week_day, 3) << "2026-03-04 is a Wednesday";
  TBaseReleaseDate later = date;
  later.time += 1;
  EXPECT_LT(CompareBaseReleaseDates(date, later), 0);
  later = date;
  // The day becomes larger (28 against 4) while the month becomes smaller, so the result shows
  // that the month decides before the day is looked at.
  later.month = 2;
  later.day = 28;
  EXPECT_GT(CompareBaseReleaseDates(date, later), 0);
  EXPECT_EQ(CompareBaseReleaseDates(date, date), 0);
}

TEST(BaseRecordsTest, FileRecordsAreClippedMaskedAndSliced) {
  // Positions are clipped to a window of 37888 bytes. Offset 40000 becomes 37887, which leaves 1
  // of the 10 bytes; the second range starts at 37880 and keeps 37888 - 37880 = 8 of its 20. One
  // remaining byte means 8 mask bits, so the value 0x1234 is reduced to 0x34.
  Loaded loaded = Load(Build("base f\nname N\n"
                             "record file len1=10 off1=40000 value=0x1234 slices=0xFF len2=20 off2=37880 name=N\n"
                             "record file len1=1 off1=5 value=0x1234 slices=0 name=N\n"
                             "record file len1=2 off1=7 value=0x1234 slices=0x04 sum1=9 sum2=8 name=N cure=3 cure5=77\n"),
                       4);
  ASSERT_EQ(loaded.status, kBaseOk);
  // The first record enters every slice, the second none, the third slice 2.
  for (int s = 0; s < 8; ++s) EXPECT_EQ(loaded.slices[s].count, s == 2 ? 2u : 1u) << s;
  const R_File_Short* first = Forms<R_File_Short>(loaded.slices[0].shorts);
  EXPECT_EQ(first->offset, 37887);
  EXPECT_EQ(first->length, 1);
  EXPECT_EQ(first->mask_bits, 8);
  EXPECT_EQ(first->value, 0x34);
  const R_File_Full* full = Forms<R_File_Full>(loaded.slices[0].fulls);
  EXPECT_EQ(full->offset2, 37880);
  EXPECT_EQ(full->length2, 8);
  EXPECT_EQ(full->link, 0u);
  EXPECT_STREQ(full->name, "N");
  // In slice 2 this record follows the first one, and the same index finds its short and its full
  // form.
  const R_File_Short* third = Forms<R_File_Short>(loaded.slices[2].shorts) + 1;
  const R_File_Full* third_full = Forms<R_File_Full>(loaded.slices[2].fulls) + 1;
  EXPECT_EQ(third->value, 0x1234);
  EXPECT_EQ(third->mask_bits, 16);
  EXPECT_EQ(third_full->sum1, 9u);
  EXPECT_EQ(third_full->sum2, 8u);
  EXPECT_EQ(third_full->cure_method, 3);
  // The description counts cure bytes from 1, the array from 0, so cure5 lands in cure[4].
  EXPECT_EQ(third_full->cure[4], 77);
}

// The second length chooses the group: 0 makes a heuristic record, anything else in these examples
// a false alarm. Bit 0 of slices then picks the first slice of that group, 8 or 16. Order is kept
// within a slice, so Three directly follows One once Two has gone to the other group.
TEST(BaseRecordsTest, CaRecordsSplitIntoHeuristicAndFalseAlarm) {
  Loaded loaded = Load(Build("base c\nname One\nname Two\nname Three\n"
                             "record ca len1=1 value=0x1234 slices=1 len2=0 name=One\n"
                             "record ca len1=2 value=0x1234 slices=1 len2=5 off2=3 sum2=6 name=Two\n"
                             "record ca len1=0 value=0x1234 slices=1 len2=0 name=Three\n"),
                       5);
  ASSERT_EQ(loaded.status, kBaseOk);
  ASSERT_EQ(loaded.slices[8].count, 2u);
  ASSERT_EQ(loaded.slices[16].count, 1u);
  EXPECT_TRUE(loaded.slices[8].shorts.empty()) << "CA_heur has no short form";
  const R_CA_Heur_Full* heur = Forms<R_CA_Heur_Full>(loaded.slices[8].fulls);
  EXPECT_STREQ(heur[0].name, "One");
  EXPECT_EQ(heur[0].value, 0x1234) << "not masked";
  EXPECT_EQ(heur[0].mask_bits, 8);
  EXPECT_STREQ(heur[1].name, "Three");
  // A first length of 0 is accepted and gives 0 mask bits.
  EXPECT_EQ(heur[1].mask_bits, 0);
  const R_CA_False_Full* alarm = Forms<R_CA_False_Full>(loaded.slices[16].fulls);
  EXPECT_STREQ(alarm->name, "Two");
  EXPECT_EQ(alarm->length2, 5);
  EXPECT_EQ(alarm->sum2, 6u);
}

// A module index must be below the item count of the module block with the record's own subtype; a
// block of another subtype does not help. A record that names no module gets link 0. With the
// links made by Load, module 1 of two becomes 100 + 1 = 101.
TEST(BaseRecordsTest, LinksAndNamesMustResolve) {
  struct Case {
    const char* what;
    std::string text;
    uint16_t subtype;
    TBaseStatus status;
    uint32_t link;
  } cases[] = {
      {"no module", "base x\nname N\nrecord unpack slices=1 name=N\n", 6, kBaseOk, 0},
      {"second module", "base x\nname N\nmodule 6 code=00\nmodule 6\nrecord unpack slices=1 module=1 name=N\n", 6,
       kBaseOk, 101},
      {"index equal to the item count", "base x\nname N\nmodule 6 code=00\nrecord unpack slices=1 module=1 name=N\n", 6,
       kBaseDamaged, 0},
      {"no module block", "base x\nname N\nmodule 7 code=00\nrecord unpack slices=1 module=0 name=N\n", 6,
       kBaseDamaged, 0},
      {"jump record without a name", "base x\nmodule 1\nrecord jump length=70 module=0 value=7\n", 1, kBaseOk, 100},
  };
  for (const Case& c : cases) {
    Loaded loaded = Load(Build(c.text), c.subtype);
    EXPECT_EQ(loaded.status, c.status) << c.what;
    // The slices are not examined after a refused block.
    if (c.status != kBaseOk) continue;
    if (c.subtype == 6) {
      EXPECT_EQ(Forms<R_Unpack_Full>(loaded.slices[24].fulls)->link, c.link) << c.what;
    }
    if (c.subtype == 1) {
      EXPECT_EQ(Forms<R_Jump_Full>(loaded.slices[40].fulls)->link, c.link);
      EXPECT_EQ(Forms<R_Jump_Short>(loaded.slices[40].shorts)->length, 64) << "cut to 64";
    }
  }
  // A name offset outside the names block fails the record block.
  std::vector<uint8_t> record(23, 0);
  record[5] = 1;
  // 0xFFFF in these two bytes stands for no module, so the empty link table is not what makes the
  // conversion fail.
  record[17] = 0xFF;
  record[18] = 0xFF;
  record[19] = 2;  // offset 2 of a 2-byte names block
  std::vector<char> area;
  ASSERT_EQ(LoadNamesArea(reinterpret_cast<const uint8_t*>("N\n"), 2, 1, area), kBaseOk);
  TConvertContext context = {area.data(), 2, nullptr, 0, false};
  std::vector<TRecordSlice> slices;
  EXPECT_EQ(ConvertRecordBlock(6, record.data(), 23, 1, context, slices), kBaseDamaged);
  // The last offset inside the 2-byte block. The same record now converts, which proves that the
  // name offset alone caused the failure before.
  record[19] = 1;
  EXPECT_EQ(ConvertRecordBlock(6, record.data(), 23, 1, context, slices), kBaseOk);
  // Two items would need 46 bytes, and the data has 23.
  EXPECT_EQ(ConvertRecordBlock(6, record.data(), 23, 2, context, slices), kBaseDamaged) << "items beyond the data";
}

// One file holds all three record kinds, and Load picks them out by subtype. Nearly all values
// within a record differ, so two fields swapped in the conversion would show.
TEST(BaseRecordsTest, SectorMemoryAndJumpFields) {
  const char* text =
      "base s\nname S\nname M\n"
      "record sector len1=1 off1=2 value=0xABCD sum1=3 len2=4 off2=5 sum2=6 name=S class-a=7 a1=8 a2=9 a3=10 "
      "class-b=11 b1=12 b2=13 b3=14\n"
      "record memory method=1 offset=2 segment=3 length=4 sum=5 first=6 name=M cure-offset=7 cure-length=8 "
      "cure-bytes=0102030405\n"
      "record jump length=2 mask=0x11 mask2=0x22 value=0x3344 sum=0x55 standard=1 p1=6 p2=7 p3=8\n";
  std::vector<uint8_t> file = Build(text);
  Loaded sector = Load(file, 3);
  ASSERT_EQ(sector.status, kBaseOk);
  const R_Sector_Short* ss = Forms<R_Sector_Short>(sector.slices[42].shorts);
  const R_Sector_Full* sf = Forms<R_Sector_Full>(sector.slices[42].fulls);
  // A first length of 1 keeps the low byte of 0xABCD and gives the mask 0xFF.
  EXPECT_EQ(ss->value, 0xCD);
  EXPECT_EQ(ss->mask, 0xFF);
  EXPECT_EQ(ss->offset, 2);
  EXPECT_EQ(sf->length2, 4);
  EXPECT_EQ(sf->offset2, 5);
  EXPECT_EQ(sf->sum1, 3u);
  EXPECT_EQ(sf->sum2, 6u);
  EXPECT_STREQ(sf->name, "S");
  EXPECT_EQ(sf->class_a, 7);
  EXPECT_EQ(sf->cure_a1, 8);
  EXPECT_EQ(sf->cure_a2, 9);
  EXPECT_EQ(sf->cure_a3, 10);
  EXPECT_EQ(sf->class_b, 11);
  EXPECT_EQ(sf->cure_b1, 12);
  EXPECT_EQ(sf->cure_b2, 13);
  EXPECT_EQ(sf->cure_b3, 14);
  Loaded memory = Load(file, 2);
  ASSERT_EQ(memory.status, kBaseOk);
  const R_Memory_Full* mf = Forms<R_Memory_Full>(memory.slices[41].fulls);
  EXPECT_EQ(mf->method, 1);
  EXPECT_EQ(mf->offset, 2);
  EXPECT_EQ(mf->segment, 3);
  EXPECT_EQ(mf->length, 4);
  EXPECT_EQ(mf->sum, 5u);
  EXPECT_EQ(mf->first_byte, 6);
  EXPECT_STREQ(mf->name, "M");
  EXPECT_EQ(mf->cure_offset, 7);
  EXPECT_EQ(mf->cure_length, 8);
  EXPECT_EQ(mf->cure_bytes[4], 5);
  Loaded jump = Load(file, 1);
  ASSERT_EQ(jump.status, kBaseOk);
  const R_Jump_Short* js = Forms<R_Jump_Short>(jump.slices[40].shorts);
  const R_Jump_Full* jf = Forms<R_Jump_Full>(jump.slices[40].fulls);
  EXPECT_EQ(js->value, 0x3344);
  // Length 2 times 8; both value bytes are therefore kept.
  EXPECT_EQ(js->mask_bits, 16);
  EXPECT_EQ(js->byte_mask, 0x11u);
  EXPECT_EQ(jf->byte_mask2, 0x22u);
  EXPECT_EQ(jf->sum, 0x55u);
  EXPECT_EQ(jf->standard_jump, 1);
  EXPECT_EQ(jf->param3, 8);
}

namespace {

// Lines joined by LF into a names area; returns the line pointers.
std::vector<const char*> Area(const std::vector<std::string>& lines, std::vector<char>& area) {
  std::string data;
  for (const std::string& line : lines) data += line + "\n";
  EXPECT_EQ(LoadNamesArea(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
                          static_cast<uint32_t>(lines.size()), area),
            kBaseOk);
  std::vector<const char*> pointers;
  // The area has one byte in front of the first line, so line pointers start at 1. They point into
  // the caller's vector and are valid until it is loaded again.
  size_t at = 1;
  for (const std::string& line : lines) {
    pointers.push_back(area.data() + at);
    // The extra 1 steps over the place of the line's LF.
    at += line.size() + 1;
  }
  return pointers;
}

}  // namespace

// The number of leading dots says how many components to take from the expanded name above: after
// Alpha.Beta, ".X" gives Alpha.X, and "..Y" below it gives Alpha.X.Y. Lines starting with # are
// passed over when looking upwards, and asking for one returns the name above it, or fails if
// there is none. With nothing above, the leading dot is simply dropped.
TEST(BaseNamesTest, LinesExpandFromTheLinesAbove) {
  struct Case {
    std::vector<std::string> lines;
    size_t line;
    bool ok;
    std::string name;
  } cases[] = {
      {{"Alpha.Beta.Gamma", "..Delta"}, 1, true, "Alpha.Beta.Delta"},
      {{"Alpha.Beta.Gamma", "#x", "...Delta"}, 2, true, "Alpha.Beta.Gamma.Delta"},
      {{"Alpha.Beta", ".X", "..Y"}, 2, true, "Alpha.X.Y"},
      {{"Alpha.Beta", "#comment"}, 1, true, "Alpha.Beta"},
      {{"#first", "A"}, 0, false, ""},
      {{".Orphan"}, 0, true, "Orphan"},
      {{"Plain"}, 0, true, "Plain"},
      {{std::string(503, 'x')}, 0, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> area;
    std::vector<const char*> lines = Area(c.lines, area);
    // Larger than the 503-character line, so that case fails on the limit for names and not for
    // want of room.
    char name[600];
    EXPECT_EQ(BaseMakeFullName(name, sizeof(name), lines[c.line], area.data()), c.ok) << c.lines[c.line];
    // On failure the expected name is empty, so the function must end the buffer even when it
    // returns false.
    EXPECT_EQ(std::string(name), c.name);
  }
  std::vector<char> area;
  std::vector<const char*> lines = Area({"Alpha.Beta", "..Gamma"}, area);
  char name[32];
  // Alpha.Beta.Gamma has 16 characters and needs 17 bytes with its terminating zero.
  EXPECT_FALSE(BaseMakeFullName(name, 16, lines[1], area.data())) << "exactly the length";
  EXPECT_STREQ(name, "");
  EXPECT_TRUE(BaseMakeFullName(name, 17, lines[1], area.data()));
  EXPECT_STREQ(name, "Alpha.Beta.Gamma");
  EXPECT_FALSE(BaseMakeFullName(nullptr, 17, lines[1], area.data()));
  EXPECT_FALSE(BaseMakeFullName(name, 17, nullptr, area.data()));
  // Long components stay within 500 characters.
  std::vector<std::string> long_lines;
  for (int i = 0; i < 16; ++i) long_lines.push_back(std::string(static_cast<size_t>(i), '.') + std::string(120, 'a'));
  lines = Area(long_lines, area);
  char big[1024];
  ASSERT_TRUE(BaseMakeFullName(big, sizeof(big), lines[15], area.data()));
  EXPECT_LE(strlen(big), 500u);
  // Names and the line count of a names block.
  EXPECT_EQ(CountNames(area, 16), 16u);
  std::vector<char> with_comment;
  Area({"A", "#c", "B"}, with_comment);
  // Three lines go in, but the comment line is not a name.
  EXPECT_EQ(CountNames(with_comment, 3), 2u);
  // The item count is checked against the LFs: this text has one LF, so a count of 2 is refused,
  // while the count of 1 below is accepted although a second line follows.
  EXPECT_EQ(LoadNamesArea(reinterpret_cast<const uint8_t*>("A\nB"), 3, 2, with_comment), kBaseDamaged);
  // A last line without its LF still ends inside the area.
  ASSERT_EQ(LoadNamesArea(reinterpret_cast<const uint8_t*>("A\n.B"), 4, 1, with_comment), kBaseOk);
  // A is at 1 and its LF at 2, which puts the second line at 3.
  ASSERT_TRUE(BaseMakeFullName(big, sizeof(big), with_comment.data() + 3, with_comment.data()));
  EXPECT_STREQ(big, "A.B");
}

TEST(BaseModulesTest, ItemsSplitAndBadLengthsAreDamaged) {
  // An item is its total length, the size of its extra part, the extra bytes and then the code.
  // The first has 8 + 2 + 1 = 11 bytes, the second is just the 8 bytes of the two sizes.
  const uint8_t good[] = {11, 0, 0, 0, 2, 0, 0, 0, 0xE1, 0xE2, 0xC1, 8, 0, 0, 0, 0, 0, 0, 0};
  std::vector<TBaseModuleItem> items;
  ASSERT_EQ(SplitModuleItems(good, sizeof(good), 2, items), kBaseOk);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].extra_size, 2u);
  EXPECT_EQ(items[0].code_size, 1u);
  EXPECT_EQ(items[0].code[0], 0xC1);
  EXPECT_EQ(items[1].code_size, 0u);
  EXPECT_EQ(SplitModuleItems(good, sizeof(good), 3, items), kBaseDamaged) << "more items than data";
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"length 0", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"length below 8", {7, 0, 0, 0, 0, 0, 0, 0}},
      {"extra past the item", {9, 0, 0, 0, 2, 0, 0, 0, 1}},
      {"item past the data", {20, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"extra wraps", {8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  // The wrapping case has the extra size 0xFFFFFFFF: added to 8 in 32 bits it gives 7, which would
  // seem to fit an item of length 8. A length of 0 matters as well, since it would not move the
  // reader forward.
  for (const Case& c : cases) {
    EXPECT_EQ(SplitModuleItems(c.data.data(), static_cast<uint32_t>(c.data.size()), 1, items), kBaseDamaged) << c.what;
  }
}

// The CR before an LF is removed, lines that begin with a space or a semicolon and empty lines are
// skipped, and the last line counts without an LF.
TEST(BaseSetFileTest, LinesNameBaseFilesInOrder) {
  const std::string text = "a1.bin\r\n old.bin\n;comment\n\na2.bin";
  // The separator is added just when the directory lacks one, so both spellings give the same
  // paths.
  for (const char* directory : {"/bases/", "/bases"}) {
    std::vector<TSetFileEntry> entries;
    ASSERT_TRUE(ParseSetFile(text.data(), text.size(), directory, "set.set", entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, "/bases/a1.bin");
    EXPECT_EQ(entries[0].base, "a1");
    EXPECT_EQ(entries[1].path, "/bases/a2.bin");
  }
  std::vector<TSetFileEntry> entries;
  // No directory: the lines name files beside the set file, as it does.
  ASSERT_TRUE(ParseSetFile(text.data(), text.size(), "", "set.set", entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "a1.bin");
  entries.clear();
  // A zero byte ends a line as an LF does. It is appended as a character because a C string
  // literal would be cut there.
  const std::string nul = std::string("x.avc") + '\0' + "y";
  ASSERT_TRUE(ParseSetFile(nul.data(), nul.size(), "/d", "s", entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].base, "y");
  const std::string long_line = std::string(507, 'n');
  entries.clear();
  // The limit applies to the joined path: "/dd/" and 507 letters make 511, one too many, while
  // "/d/" makes 510.
  EXPECT_FALSE(ParseSetFile(long_line.data(), long_line.size(), "/dd", "s", entries)) << "511 characters";
  EXPECT_TRUE(ParseSetFile(long_line.data(), long_line.size(), "/d", "s", entries)) << "510 characters";
  // The path of the set file itself is held to a limit too: 500 + 1 + 11 = 512 characters fail
  // even though the text is empty.
  EXPECT_FALSE(ParseSetFile("", 0, std::string(500, 'd'), std::string(11, 's'), entries));
}
