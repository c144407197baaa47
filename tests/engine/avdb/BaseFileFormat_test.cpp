#include "engine/avdb/BaseFileFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/avdb/AvdbTestUtil.h"

namespace {

using avdbtest::Bytes;

TEST(BaseFileFormatTest, CalcSumKnownValues) {
  const struct {
    std::vector<uint8_t> data;
    uint32_t sum;
  } cases[] = {
      {{}, 0},
      {std::vector<uint8_t>(100, 0), 0},
      {Bytes("a"), 0x61},
      {Bytes("abc"), 0x00616260},
      {Bytes("abcdef"), 0xE50F0ADD},
  };
  for (const auto& c : cases) EXPECT_EQ(c.sum, CalcSum(c.data.data(), c.data.size())) << c.data.size();
  // From the fifth byte the step shifts by one, so the order of later bytes counts.
  EXPECT_NE(CalcSum(Bytes("abcdxy").data(), 6), CalcSum(Bytes("abcdyx").data(), 6));
}

// The byte images that the engine and the updater both read: fields at their
// file offsets, little-endian.
TEST(BaseFileFormatTest, RecordAndHeaderImages) {
  BaseBlockRecord record = {};
  record.type = 0x0102;
  record.subtype = 4;
  record.offset = 0x11223344;
  record.stored_size = 0x55667788;
  record.unpacked_size = 0x99AABBCC;
  record.packed = 1;
  record.item_count = 7;
  record.check_sum = 0xDEADBEEF;
  record.reserved28[7] = 0xEE;
  uint8_t image[36];
  StoreBlockRecord(image, record);
  const uint8_t expected[36] = {0x02, 0x01, 4,    0,    0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                                0xCC, 0xBB, 0xAA, 0x99, 1,    0,    0,    0,    7,    0,    0,    0,
                                0xEF, 0xBE, 0xAD, 0xDE, 0,    0,    0,    0,    0,    0,    0,    0xEE};
  EXPECT_EQ(0, std::memcmp(expected, image, 36));
  BaseBlockRecord back = LoadBlockRecord(image);
  EXPECT_EQ(+record.check_sum, +back.check_sum);
  EXPECT_EQ(+record.unpacked_size, +back.unpacked_size);

  // Header sums: prefix over the 64 bytes before the magic, then the 66 bytes
  // from the magic, which include the freshly written prefix sum.
  std::vector<uint8_t> lead(kBaseLeadSize);
  for (size_t i = 0; i < lead.size(); ++i) lead[i] = static_cast<uint8_t>(i * 7 + 3);
  std::memcpy(&lead[kBaseHeaderAt128], kBaseMagic, 4);
  UpdateBaseHeaderSums(lead.data(), kBaseHeaderAt128);
  BaseFileHeader header = LoadBaseHeader(&lead[kBaseHeaderAt128]);
  EXPECT_EQ(CalcSum(&lead[64], 64), +header.prefix_sum);
  EXPECT_EQ(CalcSum(&lead[128], 66), +header.header_sum);
  EXPECT_EQ(+header.prefix_sum, static_cast<uint32_t>(lead[190] | lead[191] << 8 | lead[192] << 16 | lead[193] << 24));
  EXPECT_TRUE(HasBaseMagic(&lead[kBaseHeaderAt128]));
}

TEST(BaseFileFormatTest, RecordSizesAndNameFields) {
  const uint32_t sizes[] = {0, 24, 25, 34, 34, 23, 23, 23, 0};
  const uint32_t names[] = {0, 0, 13, 18, 19, 19, 19, 19, 0};
  for (uint16_t subtype = 0; subtype < 9; ++subtype) {
    EXPECT_EQ(sizes[subtype], BaseRecordSize(subtype)) << subtype;
    EXPECT_EQ(names[subtype], BaseRecordNameField(subtype)) << subtype;
  }
}

// The scrambling is fixed by its definition: both programs must produce
// these bytes, applying it twice restores the data, and a block may be
// processed in pieces.
TEST(BaseFileFormatTest, ScramblingIsPinnedAndSelfInverse) {
  std::vector<uint8_t> zeros(70001, 0);
  ScrambleBlock(zeros.data(), zeros.size());
  EXPECT_EQ(0x5A, zeros[0]);
  EXPECT_EQ(0xC5, zeros[1]);
  EXPECT_EQ(0x64, zeros[2]);
  EXPECT_EQ(0x83, zeros[3]);
  EXPECT_EQ(0x3C, zeros[255]);
  EXPECT_EQ(0x6D, zeros[256]);
  EXPECT_EQ(0x4B, zeros[70000]);

  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  std::vector<uint8_t> whole = data;
  ScrambleBlock(whole.data(), whole.size());
  EXPECT_NE(data, whole);
  std::vector<uint8_t> pieces = data;
  ScrambleBlock(pieces.data(), 1234, 0);
  ScrambleBlock(pieces.data() + 1234, pieces.size() - 1234, 1234);
  EXPECT_EQ(whole, pieces);
  ScrambleBlock(whole.data(), whole.size());
  EXPECT_EQ(data, whole);
}

}  // namespace
