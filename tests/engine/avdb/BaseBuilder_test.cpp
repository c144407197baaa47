// The base builder: descriptions, what it writes, and the one command that
// builds a signed base set.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/avdb/BaseFile.h"
#include "engine/avdb/BaseRecords.h"
#include "engine/sign/Sign.h"
#include "engine/tools/BaseBuilder.h"
#include "tests/engine/avdb/AvdbTestUtil.h"
#include "tests/support/TestSupport.h"

namespace {

// Read callback for the signature check. The handle points to a pair of the file's bytes and the
// current position; each call copies at most size bytes, moves the position on and returns the
// number copied, which is 0 at the end.
int ReadMemory(void* handle, void* buffer, int size) {
  auto* data = static_cast<std::pair<const std::vector<uint8_t>*, size_t>*>(handle);
  size_t take = data->first->size() - data->second;
  if (take > static_cast<size_t>(size)) take = static_cast<size_t>(size);
  if (take > 0) memcpy(buffer, data->first->data() + data->second, take);
  data->second += take;
  return static_cast<int>(take);
}

// Feeds the whole file through ReadMemory from position 0. The tests take a result of 0 as a good
// signature.
int CheckSignature(const std::vector<uint8_t>& file) {
  std::pair<const std::vector<uint8_t>*, size_t> reader(&file, 0);
  std::vector<uint8_t> buffer(kSignReadPiece);
  return sign_check_buffer_callback(ReadMemory, &reader, buffer.data(), kSignReadPiece, nullptr, 1, nullptr, 0, 0);
}

using avdbtest::Bytes;

// Shared by the parse-back test and the command test, which depend on its exact values. The first
// base covers names, a module and two record types; the second has just a header line; the set
// lists both files.
const char kDescription[] =
    "# two base files and a set\n"
    "base one.avc\n"
    "  date 2026-12-14 10:30:00.500\n"
    "  pack on\n"
    "  name Test.File.Sample\n"
    "  name ..Variant\n"
    "  module 4 code=4C010000 extra=AABB\n"
    "  record file len1=2 off1=0 value=0x5A4D slices=0xFF sum1=0x1234 len2=4 off2=60 sum2=0x5678 module=0 "
    "name=..Variant cure=1 cure1=2\n"
    "  record extract len1=2 value=0x4B50 slices=3 module=none name=Test.File.Sample\n"
    "base two.avc\n"
    "  header 64\n"
    "set all.set one.avc two.avc\n";

}  // namespace

// Builds the first base in memory, reads it back with the engine's own reader and converters, and
// compares the result with the values in kDescription. A change to either side of the format shows
// up here.
TEST(BaseBuilderTest, OutputParsesBackToTheDescribedRecords) {
  basebuild::Description description;
  std::string error;
  ASSERT_TRUE(basebuild::ParseDescription(kDescription, ".", description, error)) << error;
  ASSERT_EQ(description.bases.size(), 2u);
  std::vector<uint8_t> file = basebuild::BuildBaseFile(description.bases[0], false);
  TBaseMemoryReader reader(file.data(), file.size());
  TBaseFileInfo info;
  ASSERT_EQ(ReadBaseFileInfo(reader, info), kBaseOk);
  EXPECT_EQ(info.header_at, 128u);
  // The unary plus makes a plain value of the field, so gtest's reference parameters do not bind
  // to the header's member itself.
  EXPECT_EQ(+info.header.file_size, file.size());
  EXPECT_EQ(+info.header.table_offset, 198u) << "the table right after the leading part";
  // This sum covers bytes 64 to 127, which end where the header starts. The next one covers 66
  // bytes from 128, up to 194, four bytes before the table at 198.
  EXPECT_EQ(+info.header.prefix_sum, CalcSum(&file[64], 64));
  EXPECT_EQ(+info.header.header_sum, CalcSum(&file[128], 66));
  EXPECT_EQ(+info.header.year, 2026);
  EXPECT_EQ(+info.header.milliseconds, 500);
  ASSERT_EQ(info.blocks.size(), 4u);  // names, modules of 4, records of 4 and 7
  std::vector<std::vector<uint8_t>> data(4);
  for (size_t i = 0; i < 4; ++i) {
    // The description says "pack on", so each block must be marked packed; the comparisons below
    // then work on the unpacked content.
    EXPECT_NE(+info.blocks[i].packed, 0);
    ASSERT_EQ(ReadBaseBlock(reader, info.blocks[i], data[i]), kBaseOk) << i;
  }
  EXPECT_EQ(std::string(data[0].begin(), data[0].end()), "Test.File.Sample\n..Variant\n");
  std::vector<TBaseModuleItem> modules;
  ASSERT_EQ(SplitModuleItems(data[1].data(), static_cast<uint32_t>(data[1].size()), info.blocks[1].item_count, modules),
            kBaseOk);
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].extra_size, 2u);
  EXPECT_EQ(modules[0].code_size, 4u);
  std::vector<char> names;
  ASSERT_EQ(LoadNamesArea(data[0].data(), static_cast<uint32_t>(data[0].size()), 2, names), kBaseOk);
  // The link value for module 0. The file record names that module and must come out with 42,
  // while the extract record has module=none and must come out with 0.
  const uint32_t links[] = {42};
  TConvertContext context = {names.data(), static_cast<uint32_t>(data[0].size()), links, 1, true};
  std::vector<TRecordSlice> slices;
  ASSERT_EQ(+info.blocks[2].subtype, 4);
  ASSERT_EQ(ConvertRecordBlock(4, data[2].data(), static_cast<uint32_t>(data[2].size()), info.blocks[2].item_count,
                               context, slices),
            kBaseOk);
  const auto* full = reinterpret_cast<const RuntimeBase::R_File_Full*>(slices[7].fulls.data());
  EXPECT_EQ(full->link, 42u);
  EXPECT_EQ(full->sum1, 0x1234u);
  EXPECT_EQ(full->sum2, 0x5678u);
  EXPECT_EQ(full->offset2, 60);
  // The description's cure=1 arrives as the method, and cure1=2 as the first entry of the cure
  // array.
  EXPECT_EQ(full->cure_method, 1);
  EXPECT_EQ(full->cure[0], 2);
  char name[64];
  // The stored name "..Variant" leaves its first two parts empty, and they are filled from the
  // name before it: "Test.File.Sample" supplies "Test" and "File".
  ASSERT_TRUE(BaseMakeFullName(name, sizeof(name), full->name, names.data()));
  EXPECT_STREQ(name, "Test.File.Variant");
  ASSERT_EQ(ConvertRecordBlock(7, data[3].data(), static_cast<uint32_t>(data[3].size()), info.blocks[3].item_count,
                               context, slices),
            kBaseOk);
  // The extract record's slices=3 has two bits set, so the record is expected twice across these
  // slices.
  EXPECT_EQ(slices[32].count + slices[33].count + slices[34].count, 2u);
  const auto* extract = reinterpret_cast<const RuntimeBase::R_Extract_Short*>(slices[33].shorts.data());
  EXPECT_EQ(extract->value, 0x4B50);
  EXPECT_EQ(reinterpret_cast<const RuntimeBase::R_Extract_Full*>(slices[33].fulls.data())->link, 0u);
}

TEST(BaseBuilderTest, DescriptionErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"name X\n", "line 1"},
      {"base a\nrecord virus x=1\n", "unknown record type"},
      {"base a\nrecord file bogus=1\n", "unknown field"},
      {"base a\nrecord file len1=256\n", "bad value"},
      {"base a\nrecord file name=Missing\n", "no names line"},
      {"base a\nheader 100\n", "header takes"},
      {"base a\n\n# c\ndate 2026-13-01 00:00:00\n", "line 4"},
      {"base a\nmodule 8\n", "subtype"},
      {"base a\nmodule 1 file=/nonexistent/module.o\n", "cannot read"},
      {"base a\nmodule 1 code=ABC\n", "bad hex"},
  };
  for (const Case& c : cases) {
    // A new description for each case keeps anything parsed before one error from reaching the
    // next.
    basebuild::Description description;
    std::string error;
    EXPECT_FALSE(basebuild::ParseDescription(c.text, ".", description, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave " << error;
  }
}

// Runs the built tool as a user would, with a key, and checks the files it leaves: signatures on
// all three, and readable headers on the two bases.
TEST(BaseBuilderTest, OneCommandBuildsASignedBaseSet) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("bases.txt"), kDescription);
  const std::string tool = testsupport::BinaryDir() + "/engine/tools/vantor-basebuild";
  std::string command = testsupport::RunProgramScript() + " " + tool + " -k " +
                        testsupport::InBuildTree(VANTOR_SIGNING_KEY_PATH) + " " + dir.file("bases.txt") +
                        " " + dir.path();
  ASSERT_EQ(testsupport::RunCommand(command), 0) << command;
  for (const char* name : {"one.avc", "two.avc", "all.set"}) {
    std::vector<uint8_t> file = Bytes(testsupport::ReadFile(dir.file(name)));
    EXPECT_EQ(CheckSignature(file), 0) << name;
    // The set is a text list of file names with a signature, not a base file, so the header checks
    // do not apply to it.
    if (std::string(name) == "all.set") continue;
    TBaseMemoryReader reader(file.data(), file.size());
    TBaseFileInfo info;
    ASSERT_EQ(ReadBaseFileInfo(reader, info), kBaseOk) << name;
    EXPECT_EQ(+info.header.file_size, file.size()) << "the size counts the signature record";
  }
  std::string set = testsupport::ReadFile(dir.file("all.set"));
  // Two lines of 8 characters make 16; only this start is compared, because signature data belongs
  // to the file as well.
  EXPECT_EQ(set.substr(0, 16), "one.avc\ntwo.avc\n");
  // A failing description writes nothing and says why.
  testsupport::WriteFile(dir.file("bad.txt"), "base ../escape.avc\n");
  EXPECT_NE(testsupport::RunCommand(testsupport::RunProgramScript() + " " + tool + " " + dir.file("bad.txt") + " " +
                                    dir.path() + " 2>/dev/null"),
            0);
  // The base name points outside the output folder, so the check looks in the parent folder, where
  // a file would have landed had the name been accepted.
  EXPECT_FALSE(testsupport::FileExists(dir.path() + "/../escape.avc"));
}
