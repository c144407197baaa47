/*
 * Checks the conversions between the packed and unpacked forms of squeezed containers and base
 * files, the difference coding of base records, and NormaliseBase, which builds on them. The tests
 * convert a good file there and back, then change one field or byte in a copy and expect a
 * refusal. Record and Header decode the file's own tables, so a changed value can be stored back
 * where the converter will read it. In the damage tests a refusal must leave the output as it was
 * and allocate little.
 */
#include "updater/helper/BaseConvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/avdb/BaseFileFormat.h"
#include "engine/avdb/Squeeze.h"
#include "tests/updater/packing/AllocationProbe.h"
#include "tests/updater/packing/PackingFixtures.h"
#include "updater/helper/ByteOrder.h"
#include "updater/helper/Crc32.h"

namespace {

using packingtest::Bytes;

// Reads a record through the header's table_offset without a range check, so the file must have
// its header at 128 and index must be below block_count.
BaseBlockRecord Record(const Bytes& file, uint32_t index) {
  const BaseFileHeader header = LoadBaseHeader(&file[128]);
  return LoadBlockRecord(&file[header.table_offset + index * kBaseBlockRecordSize]);
}

BaseFileHeader Header(const Bytes& file) { return LoadBaseHeader(&file[128]); }

// Records a wrong result without ending the calling test, and returns whatever the converter left
// in out.
Bytes Convert(const Bytes& file, bool pack, ConvertResult expected = ConvertResult::kDone) {
  Bytes out;
  EXPECT_EQ(expected, ConvertBaseFile(file.data(), file.size(), out, pack));
  return out;
}

Bytes Container(const Bytes& data) { return packingtest::SqueezedContainer(data); }

// The unsqueezed form replaces the magic with SQZU and keeps the other 28 of the 32 header bytes.
// Because the packed size and CRC survive in it, SqueezeContainer can tell whether its own packing
// gives the stated container again.
TEST(ContainerTest, RoundTripsAndRefusesDamage) {
  const Bytes data = packingtest::TextLike(30000, 4);
  const Bytes container = Container(data);
  Bytes unsqueezed;
  ASSERT_EQ(ConvertResult::kDone, UnsqueezeContainer(container.data(), container.size(), unsqueezed));
  ASSERT_EQ(32 + data.size(), unsqueezed.size());
  EXPECT_EQ(0, std::memcmp(unsqueezed.data(), "SQZU", 4));
  EXPECT_EQ(0, std::memcmp(&unsqueezed[4], &container[4], 28));
  EXPECT_EQ(0, std::memcmp(&unsqueezed[32], data.data(), data.size()));
  Bytes again;
  ASSERT_TRUE(SqueezeContainer(unsqueezed.data(), unsqueezed.size(), again));
  EXPECT_EQ(container, again);

  auto with = [&](size_t at, uint32_t value) {
    Bytes file = container;
    StoreLe32(&file[at], value);
    return file;
  };
  // Another magic, another version or only 24 bytes, fewer than the header's 32, mean that the
  // input is no container, which is a different answer from a damaged one.
  Bytes not_container = packingtest::ToBytes("plain text that is long enough");
  Bytes version2 = with(4, 2);
  EXPECT_EQ(ConvertResult::kNotApplicable, UnsqueezeContainer(not_container.data(), not_container.size(), again));
  EXPECT_EQ(ConvertResult::kNotApplicable, UnsqueezeContainer(version2.data(), version2.size(), again));
  EXPECT_EQ(ConvertResult::kNotApplicable, UnsqueezeContainer(container.data(), 24, again));

  // The header words are the header size at 8, the unpacked size at 12, the packed size at 16 and
  // the CRC at 20. A header size of 0xFFFFFFF0 plus the packed size would wrap in 32 bits and look
  // small, and one of 20 would end before the CRC.
  const struct {
    const char* name;
    Bytes file;
  } damaged[] = {
      {"CRC", with(20, LoadLe32(&container[20]) ^ 1)},
      {"packed size past the end", with(16, LoadLe32(&container[16]) + 1)},
      {"header size past the end", with(8, 0xFFFFFFF0u)},
      {"header size below its fields", with(8, 20)},
      {"one byte more stated", with(12, static_cast<uint32_t>(data.size() + 1))},
      {"4 GiB stated", with(12, 0xFFFFFFFFu)},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    // The marker must survive the refusal. The probe's bound of 8 MiB leaves room for the 30000
    // bytes of data but is far below the 4 GiB that one case states.
    Bytes out = {'k'};
    packingtest::ResetLargestAllocation();
    EXPECT_EQ(ConvertResult::kFailed, UnsqueezeContainer(c.file.data(), c.file.size(), out));
    EXPECT_LT(packingtest::LargestAllocation(), 8u << 20);
    EXPECT_EQ(Bytes{'k'}, out);
  }

  // Packing must reproduce the stated packed size and CRC exactly.
  Bytes wrong_size = unsqueezed;
  StoreLe32(&wrong_size[16], LoadLe32(&wrong_size[16]) - 1);
  EXPECT_FALSE(SqueezeContainer(wrong_size.data(), wrong_size.size(), again));
  Bytes wrong_crc = unsqueezed;
  wrong_crc[20] ^= 0x80;
  EXPECT_FALSE(SqueezeContainer(wrong_crc.data(), wrong_crc.size(), again));
  Bytes wrong_data = unsqueezed;
  // Byte 100 is data byte 68 after the 32-byte header; the packed result then no longer agrees
  // with the stated size and CRC.
  wrong_data[100] ^= 0x01;
  EXPECT_FALSE(SqueezeContainer(wrong_data.data(), wrong_data.size(), again));
}

// Unpacking then packing a base file whose blocks were packed here gives
// back its blocks byte for byte; only the size field differs, by the trailer
// room.
TEST(BaseFileTest, UnpackAndPackAreInverse) {
  const Bytes plain = packingtest::BuildBaseFile(packingtest::FixtureBlocks(1));
  const Bytes packed = Convert(plain, true);
  EXPECT_LT(packed.size(), plain.size());
  EXPECT_EQ(packed.size() + 64, Header(packed).file_size);
  // Packing applies to a file without packed blocks; unpacking does not.
  Convert(plain, false, ConvertResult::kNotApplicable);

  const Bytes unpacked = Convert(packed, false);
  EXPECT_EQ(plain.size(), unpacked.size());
  EXPECT_EQ(plain, unpacked);
  const Bytes repacked = Convert(unpacked, true);
  EXPECT_EQ(packed, repacked);

  // Every packed block is scrambled squeezed data with a matching checksum;
  // empty blocks keep their record.
  const BaseFileHeader header = Header(packed);
  // The unary plus makes a temporary of the field, so gtest's reference parameters do not bind to
  // the struct member itself.
  EXPECT_EQ(kBaseLeadSize, +header.table_offset);
  // The two sums cover neighbouring ranges, bytes 64 to 127 and 128 to 193; the last 4 of the 198
  // leading bytes are outside both.
  EXPECT_EQ(CalcSum(&packed[64], 64), +header.prefix_sum);
  EXPECT_EQ(CalcSum(&packed[128], 66), +header.header_sum);
  for (uint32_t i = 0; i < header.block_count; ++i) {
    SCOPED_TRACE(i);
    const BaseBlockRecord record = Record(packed, i);
    const BaseBlockRecord source = Record(plain, i);
    EXPECT_EQ(+source.item_count, +record.item_count);
    EXPECT_EQ(+source.reserved18, +record.reserved18);
    if (source.stored_size == 0) {
      EXPECT_EQ(0, std::memcmp(&source, &record, sizeof record));
      continue;
    }
    EXPECT_EQ(1, +record.packed);
    EXPECT_EQ(+source.stored_size, +record.unpacked_size);
    // The checksum is of the stored bytes, still scrambled, so it is compared before ScrambleBlock
    // runs.
    EXPECT_EQ(CalcSum(&packed[record.offset], record.stored_size), +record.check_sum);
    Bytes stored(packed.begin() + record.offset, packed.begin() + record.offset + record.stored_size);
    // Scrambling a second time restores the squeezed bytes. It works in place, hence the copy.
    ScrambleBlock(stored.data(), stored.size());
    Bytes data(record.unpacked_size);
    ASSERT_EQ(record.unpacked_size, unsqu(stored.data(), stored.size(), data.data(), data.size()));
    EXPECT_EQ(0, std::memcmp(data.data(), &plain[source.offset], data.size()));
  }
}

// A file whose header stands at 64 is read through its 134-byte leading part
// and comes out in the 198-byte form.
TEST(BaseFileTest, ShortLeadingPartBecomesTheLongForm) {
  // The long form holds the 64-byte prefix twice, at 0 and at 64, which moves the header to 128
  // and makes the leading part 134 + 64 = 198 bytes. Unpacking does not go back to the short form,
  // so the result has the size of the long file.
  const Bytes short_form = packingtest::BuildBaseFile(packingtest::FixtureBlocks(2), true);
  const Bytes packed = Convert(short_form, true);
  ASSERT_TRUE(HasBaseMagic(&packed[128]));
  EXPECT_EQ(0, std::memcmp(&packed[0], &short_form[0], 64));
  EXPECT_EQ(0, std::memcmp(&packed[64], &short_form[0], 64));
  EXPECT_EQ(0, std::memcmp(&packed[128], &short_form[64], 12));
  const Bytes long_form = packingtest::BuildBaseFile(packingtest::FixtureBlocks(2));
  const Bytes unpacked = Convert(packed, false);
  EXPECT_EQ(Convert(long_form, true).size(), packed.size());
  EXPECT_EQ(long_form.size(), unpacked.size());
}

TEST(BaseFileTest, RefusesDamagedBlocksAndTables) {
  const Bytes plain = packingtest::BuildBaseFile(packingtest::FixtureBlocks(3));
  const Bytes packed = Convert(plain, true);
  const BaseFileHeader header = Header(packed);
  // Changes one record in a copy of the packed file; block data and the other records stay good,
  // so the failure comes from the changed field.
  auto with_record = [&](uint32_t index, void (*change)(BaseBlockRecord&)) {
    Bytes file = packed;
    BaseBlockRecord record = Record(file, index);
    change(record);
    StoreBlockRecord(&file[header.table_offset + index * kBaseBlockRecordSize], record);
    return file;
  };
  auto with_header = [&](void (*change)(BaseFileHeader&)) {
    Bytes file = packed;
    BaseFileHeader h = Header(file);
    change(h);
    StoreBaseHeader(&file[128], h);
    return file;
  };
  const BaseBlockRecord first = Record(packed, 0);
  Bytes changed_byte = packed;
  changed_byte[first.offset + 5] ^= 0x10;
  Bytes wrong_length = with_record(0, [](BaseBlockRecord& r) { r.unpacked_size -= 1; });

  // Values near 2^32 test the range sums: an offset of 0xFFFFFF00 plus a stored size of 256 or
  // more wraps to a small number in 32 bits. A block_count of 0x10000000 takes the table's size
  // past 32 bits, since a record is longer than 16 bytes. With the unpacked size off by one, the
  // stored bytes still match their checksum.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"stored byte changed", changed_byte},
      {"checksum off", with_record(1, [](BaseBlockRecord& r) { r.check_sum ^= 1; })},
      {"unpacked size one less", wrong_length},
      {"unpacked size one more", with_record(0, [](BaseBlockRecord& r) { r.unpacked_size += 1; })},
      {"block beyond the file", with_record(2, [](BaseBlockRecord& r) { r.offset = 0xFFFFFF00u; })},
      {"stored bytes past the end", with_record(2, [](BaseBlockRecord& r) { r.stored_size += 100000; })},
      {"empty block with data size", with_record(5, [](BaseBlockRecord& r) { r.unpacked_size = 10; })},
      {"stored bytes without data size", with_record(1, [](BaseBlockRecord& r) { r.unpacked_size = 0; })},
      {"4 GiB unpacked size", with_record(0, [](BaseBlockRecord& r) { r.unpacked_size = 0xFFFFFFFFu; })},
      {"table past the end", with_header([](BaseFileHeader& h) { h.block_count = 0x10000000u; })},
      {"table offset past the end", with_header([](BaseFileHeader& h) { h.table_offset = 0xFFFFFFF0u; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Packing has to find the damage too, not pass the packed blocks through.
    for (bool pack : {false, true}) {
      Bytes out = {'k'};
      packingtest::ResetLargestAllocation();
      EXPECT_EQ(ConvertResult::kFailed, ConvertBaseFile(c.file.data(), c.file.size(), out, pack));
      EXPECT_LT(packingtest::LargestAllocation(), 8u << 20);
      EXPECT_EQ(Bytes{'k'}, out);
    }
    // A base that fails its checks is used unchanged as a difference base.
    Bytes normal;
    ASSERT_TRUE(NormaliseBase(c.file.data(), c.file.size(), normal));
    EXPECT_EQ(c.file, normal);
  }
  Bytes out;
  Bytes no_magic = packed;
  // Without the magic at 128, or with 197 bytes, one fewer than the leading part, the input counts
  // as no base file rather than a damaged one.
  no_magic[128] = 'X';
  EXPECT_EQ(ConvertResult::kNotApplicable, ConvertBaseFile(no_magic.data(), no_magic.size(), out, true));
  EXPECT_EQ(ConvertResult::kNotApplicable, ConvertBaseFile(packed.data(), 197, out, true));
}

// Entry fields become differences to the entry before them and come back;
// Jump records and other blocks are left alone.
TEST(BaseFileTest, DeltaCodingRoundTrips) {
  std::vector<packingtest::FixtureBlock> blocks = packingtest::FixtureBlocks(4);
  const Bytes plain = packingtest::BuildBaseFile(blocks);
  Bytes coded = plain;
  ASSERT_TRUE(DeltaCodeBaseRecords(coded, false));
  const BaseBlockRecord file_block = Record(plain, 0);
  ASSERT_EQ(4, +file_block.subtype);
  uint32_t previous = 0;
  size_t changed = 0;
  // In this subtype an entry has 34 bytes and its coded field stands at 19. Differences are taken
  // modulo 2^32, the first against 0: fields 5 and 3 would become 5 and 0xFFFFFFFE.
  for (uint32_t k = 0; k < file_block.item_count; ++k) {
    const size_t at = file_block.offset + k * 34 + 19;
    EXPECT_EQ(LoadLe32(&plain[at]) - previous, LoadLe32(&coded[at])) << k;
    previous = LoadLe32(&plain[at]);
  }
  // Fields that were all zero would pass the loop above unchanged, so at least one byte has to
  // differ.
  for (size_t i = 0; i < plain.size(); ++i) changed += plain[i] != coded[i];
  EXPECT_GT(changed, 0u);
  const BaseBlockRecord jump = Record(plain, 3);
  EXPECT_EQ(0, std::memcmp(&plain[jump.offset], &coded[jump.offset], jump.stored_size));
  ASSERT_TRUE(DeltaCodeBaseRecords(coded, true));
  EXPECT_EQ(plain, coded);

  // Refusals leave the file as it was.
  const Bytes packed = Convert(plain, true);
  Bytes copy = packed;
  EXPECT_FALSE(DeltaCodeBaseRecords(copy, false));
  EXPECT_EQ(packed, copy);
  Bytes overrun = plain;
  BaseBlockRecord record = Record(overrun, 1);
  // Block 1 now states far more entries than its data holds, while block 0 is still good. The copy
  // must stay equal, so no change to block 0 may remain when block 1 is refused.
  record.item_count = 0x7FFFFFFF;
  StoreBlockRecord(&overrun[kBaseLeadSize + kBaseBlockRecordSize], record);
  copy = overrun;
  EXPECT_FALSE(DeltaCodeBaseRecords(copy, false));
  EXPECT_EQ(overrun, copy);
}

// Entries of a malformed file that lie over its block table change the table
// while they are coded; the coding keeps to the ranges it checked first.
TEST(BaseFileTest, EntriesOverTheTableStayWithinTheirRanges) {
  std::vector<packingtest::FixtureBlock> blocks = {
      {kBlockRecords, 4, 2, packingtest::TextLike(68, 1)},
      {kBlockNames, 0, 1, packingtest::ToBytes("A\n")},
      {kBlockRecords, 2, 1, packingtest::TextLike(25, 2)},
  };
  Bytes file = packingtest::BuildBaseFile(blocks);
  // Block 0's second entry field is block 2's item count; its first entry
  // field (in block 1's record) holds a value larger than that count.
  const size_t count_at = kBaseLeadSize + 2 * kBaseBlockRecordSize + 20;
  BaseBlockRecord coder = Record(file, 0);
  // Puts the field of entry 1 on the count: offset + 34 + 19 = count_at. The field of entry 0 then
  // lies 34 bytes before it.
  coder.offset = static_cast<uint32_t>(count_at - 34 - 19);
  StoreBlockRecord(&file[kBaseLeadSize], coder);
  StoreLe32(&file[coder.offset + 19], 0x1000);
  const Bytes before = file;
  ASSERT_TRUE(DeltaCodeBaseRecords(file, false));
  EXPECT_EQ(before.size(), file.size());
  // Coding turns the count 1 into 1 - 0x1000 = 0xFFFFF001. A coder that read this count back for
  // block 2 would run far past the file, so it must keep to the count it checked.
  EXPECT_EQ(1u - 0x1000u, LoadLe32(&file[count_at]));
  // Taken from before, because the record in file now holds the overwritten count. Only three
  // 4-byte fields may differ: the two of block 0 and the one at 13 in block 2's entry.
  const BaseBlockRecord second = Record(before, 2);
  for (size_t i = 0; i < file.size(); ++i) {
    const bool coded = (i >= coder.offset + 19 && i < coder.offset + 23) || (i >= count_at && i < count_at + 4) ||
                       (i >= second.offset + 13 && i < second.offset + 17);
    if (!coded) {
      EXPECT_EQ(before[i], file[i]) << i;
    }
  }
}

// False is returned for a packed base that unpacks but cannot be coded, and for a broken
// container. A packed base that fails to unpack is copied instead, as the damage test above shows.
TEST(BaseFileTest, NormalisedForms) {
  // A packed base: unpacked and coded.
  const Bytes plain = packingtest::BuildBaseFile(packingtest::FixtureBlocks(5));
  const Bytes published = packingtest::PublishedBaseFile(5);
  Bytes normal;
  ASSERT_TRUE(NormaliseBase(published.data(), published.size(), normal));
  Bytes coded = plain;
  ASSERT_TRUE(DeltaCodeBaseRecords(coded, false));
  EXPECT_EQ(coded, normal);

  // Type-0 blocks without entries: the unpacked file cannot be coded.
  std::vector<packingtest::FixtureBlock> empty_records = {
      {kBlockRecords, 4, 0, Bytes()},
      {kBlockRecords, 2, 0, packingtest::TextLike(50, 1)},
      {kBlockNames, 0, 3, packingtest::ToBytes("A\nB\nC\n")},
  };
  const Bytes no_entries = Convert(packingtest::BuildBaseFile(empty_records), true);
  EXPECT_FALSE(NormaliseBase(no_entries.data(), no_entries.size(), normal));

  // A squeezed container: its unsqueezed form; a broken one fails.
  const Bytes data = packingtest::TextLike(4000, 6);
  Bytes container = Container(data);
  ASSERT_TRUE(NormaliseBase(container.data(), container.size(), normal));
  EXPECT_EQ(0, std::memcmp(normal.data(), "SQZU", 4));
  container[20] ^= 1;
  EXPECT_FALSE(NormaliseBase(container.data(), container.size(), normal));

  // Anything else, including a base without packed blocks, as it is.
  ASSERT_TRUE(NormaliseBase(plain.data(), plain.size(), normal));
  EXPECT_EQ(plain, normal);
  ASSERT_TRUE(NormaliseBase(data.data(), data.size(), normal));
  EXPECT_EQ(data, normal);
  // normal still holds the 4000 bytes of the call before, so this also shows that empty input
  // empties it.
  ASSERT_TRUE(NormaliseBase(nullptr, 0, normal));
  EXPECT_TRUE(normal.empty());
}

}  // namespace
