/*
 * Tests packing and unpacking, in memory and on disk, and the two CRC forms used with them. A
 * Python tool run as a separate process supplies or reads the other side, so that an error shared
 * by packer and unpacker still shows. The refusal test spoils one good packed buffer in a
 * different way per case, while the allocation probe watches what the attempt asks for. The disk
 * test works in a temporary folder and looks at what is left there after failures and after a
 * success.
 */
#include "updater/helper/PackedFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/packing/AllocationProbe.h"
#include "tests/updater/packing/PackingFixtures.h"
#include "updater/helper/ByteOrder.h"
#include "updater/helper/Crc32.h"

namespace {

using packingtest::Bytes;
using testsupport::TempDir;

// Gives eight lower-case digits with leading zeros, so 0x1F becomes "0000001f"; the ninth byte
// holds the terminating zero. The text is compared with the tool's output, so width and case
// matter.
std::string Hex32(uint32_t value) {
  char text[9];
  snprintf(text, sizeof text, "%08x", value);
  return text;
}

// A failed packing is recorded as a test failure but does not stop the caller, which goes on with
// whatever the buffer holds.
Bytes Packed(const Bytes& data) {
  Bytes file;
  EXPECT_TRUE(PackPackedBuffer(data.data(), data.size(), file));
  return file;
}

// The list is written beside the folder, not into it, so that it does not list itself. With -A
// hidden names appear too, so a leftover temporary file starting with a dot would show.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::string out = folder + ".list";
  testsupport::RunCommand("ls -A '" + folder + "' > '" + out + "'");
  std::vector<std::string> lines = testsupport::ReadLines(out);
  std::remove(out.c_str());
  return lines;
}

// Both CRC forms against Python's zlib, and the relation between them.
TEST(Crc32Test, MatchesZlib) {
  TempDir dir;
  for (size_t size : {0u, 1u, 3u, 4u, 5u, 1000u, 65537u}) {
    SCOPED_TRACE(size);
    Bytes data = packingtest::TextLike(size, static_cast<uint32_t>(size));
    std::string path = dir.file("data");
    testsupport::WriteFile(path, packingtest::ToString(data));
    ASSERT_EQ(0, packingtest::RunTool("crc '" + path + "' > '" + dir.file("crc") + "'"));
    std::string expected = testsupport::ReadFile(dir.file("crc"));
    std::string standard = Hex32(Crc32Standard(data.data(), data.size()));
    std::string step = Hex32(Crc32Update(data.data(), data.size(), 0));
    // The tool prints the standard value, a space, then the step value started from 0.
    EXPECT_EQ(expected, standard + " " + step + "\n");
    // For no bytes both forms give 0, so they can differ only when there is data.
    if (size > 0) {
      EXPECT_NE(standard, step);
    }
    // The step runs on from any value: in two pieces it gives the same.
    uint32_t half = Crc32Update(data.data(), size / 2, 0xFFFFFFFFu);
    // The standard form is the step started from all ones with its result inverted. For size 5 the
    // pieces are 2 and 3 bytes; for sizes 0 and 1 the first piece is empty.
    EXPECT_EQ(Crc32Standard(data.data(), size), ~Crc32Update(data.data() + size / 2, size - size / 2, half));
  }
  // This is the well-known CRC-32 check value for these nine digits, so the line holds without the
  // Python tool.
  EXPECT_EQ(0xCBF43926u, Crc32Standard("123456789", 9));
}

// Files packed by Python's lzma unpack here, and files packed here unpack in
// Python, both to the original bytes.
TEST(PackedFileTest, CrossChecksWithPythonLzma) {
  TempDir dir;
  for (size_t size : {1u, 4095u, 300000u}) {
    SCOPED_TRACE(size);
    Bytes data = packingtest::TextLike(size, static_cast<uint32_t>(size) + 1);
    testsupport::WriteFile(dir.file("plain"), packingtest::ToString(data));

    ASSERT_EQ(0, packingtest::RunTool("qvzf '" + dir.file("plain") + "' '" + dir.file("python.qvz") + "'"));
    ASSERT_TRUE(UnpackPackedFile(dir.file("python.qvz").c_str(), dir.file("out").c_str()));
    EXPECT_EQ(packingtest::Md5Sum(dir, dir.file("plain")), packingtest::Md5Sum(dir, dir.file("out")));

    Bytes mine = Packed(data);
    testsupport::WriteFile(dir.file("mine.qvz"), packingtest::ToString(mine));
    ASSERT_EQ(0, packingtest::RunTool("unqvzf '" + dir.file("mine.qvz") + "' '" + dir.file("back") + "'"));
    EXPECT_EQ(packingtest::ToString(data), testsupport::ReadFile(dir.file("back")));
  }
}

// Broken and hostile packed files: each fails, appends nothing and reserves
// no memory for what it claims.
TEST(PackedFileTest, RefusesBrokenAndHostileFiles) {
  const Bytes data = packingtest::TextLike(5000, 3);
  const Bytes good = Packed(data);
  ASSERT_GT(good.size(), 20u);
  // Returns a copy of the good file with one little-endian header field replaced: the unpacked
  // size is at 4, the packed size at 8 and the CRC at 12. The header size is a byte at 16.
  auto with = [&](size_t at, uint32_t value) {
    Bytes file = good;
    StoreLe32(&file[at], value);
    return file;
  };
  const uint32_t packed_size = LoadLe32(&good[8]);
  const uint32_t crc = LoadLe32(&good[12]);
  Bytes header_byte = good;
  // States one byte more than the 20 that are there, so the data would begin one byte late.
  header_byte[16] = 21;
  // The packed data right behind a 19-byte header.
  Bytes short_header(good.begin(), good.begin() + 19);
  // Byte 19 is left out and 19 is stated, so the stated size matches where the data begins; the
  // minimum header size is what the file breaks.
  short_header.insert(short_header.end(), good.begin() + 20, good.end());
  short_header[16] = 19;
  Bytes changed_data = good;
  changed_data[30] ^= 1;
  const Bytes longer_stream = [&] {
    // The stream of 5001 bytes under the header of 5000.
    Bytes more = data;
    more.push_back('!');
    Bytes file = Packed(more);
    // Packed size and CRC still belong to the longer stream, so the unpacked size is the one field
    // that disagrees.
    StoreLe32(&file[4], 5000);
    return file;
  }();

  // The values sit just beside the valid ones: packed_size + 1 reaches one byte past the end, and
  // 4999 and 5001 surround the true 5000. ~crc is the standard form, because the file holds the
  // value without the final inversion.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"19 bytes", Bytes(good.begin(), good.begin() + 19)},
      {"header only", Bytes(good.begin(), good.begin() + 20)},
      {"wrong magic", [&] { Bytes f = good; f[0] = 'X'; return f; }()},
      {"unpacked size 0", with(4, 0)},
      {"packed size 0", with(8, 0)},
      {"header size plus packed size past the end", with(8, packed_size + 1)},
      {"header size moved", header_byte},
      {"header size below 20", short_header},
      {"standard CRC stored", with(12, ~crc)},
      {"packed data changed", changed_data},
      {"one byte less stated", with(4, 4999)},
      {"one byte more stated", with(4, 5001)},
      {"stream longer than stated", longer_stream},
      {"4 GiB stated", with(4, 0xFFFFFFFFu)},
      {"just above the cap", with(4, static_cast<uint32_t>(kUnpackSizeCap + 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A byte already in the output shows that a failure neither appends to it nor clears it.
    Bytes out = {'k'};
    packingtest::ResetLargestAllocation();
    EXPECT_FALSE(UnpackPackedBuffer(c.file.data(), c.file.size(), out));
    // The bound is 4 MiB (4 * 1048576), far below the 4 GiB that one case states, so memory
    // reserved on the header's word alone would exceed it.
    EXPECT_LT(packingtest::LargestAllocation(), 4u << 20);
    EXPECT_EQ(Bytes{'k'}, out);
  }
  // A stated size above the caller's limit fails; at the limit it passes.
  Bytes out;
  EXPECT_FALSE(UnpackPackedBuffer(good.data(), good.size(), out, 4999));
  EXPECT_TRUE(UnpackPackedBuffer(good.data(), good.size(), out, 5000));
  EXPECT_EQ(data, out);
  EXPECT_FALSE(PackPackedBuffer(data.data(), 0, out));
}

// The output appears whole or not at all: a failure leaves an older file as
// it was and no temporary file beside it.
TEST(PackedFileTest, FileOutputIsReplacedOnlyOnSuccess) {
  TempDir dir;
  const Bytes data = packingtest::TextLike(20000, 9);
  Bytes packed = Packed(data);
  testsupport::WriteFile(dir.file("good.qvz"), packingtest::ToString(packed));
  packed[packed.size() - 3] ^= 0x40;
  testsupport::WriteFile(dir.file("bad.qvz"), packingtest::ToString(packed));
  testsupport::WriteFile(dir.file("out"), "older contents");

  EXPECT_FALSE(UnpackPackedFile(dir.file("bad.qvz").c_str(), dir.file("out").c_str()));
  EXPECT_EQ("older contents", testsupport::ReadFile(dir.file("out")));
  EXPECT_FALSE(UnpackPackedFile(dir.file("missing.qvz").c_str(), dir.file("new").c_str()));
  EXPECT_FALSE(testsupport::FileExists(dir.file("new")));
  // A folder as input has to fail like a missing file. On Linux it can be opened for reading, and
  // only the read itself fails.
  EXPECT_FALSE(UnpackPackedFile(dir.path().c_str(), dir.file("new").c_str()));
  EXPECT_FALSE(testsupport::FileExists(dir.file("new")));
  // An output folder that does not exist: nothing is written anywhere.
  EXPECT_FALSE(UnpackPackedFile(dir.file("good.qvz").c_str(), dir.file("no/such/out").c_str()));

  // The umask belongs to the whole process, so it is fixed for this one call and then put back.
  // With 022 the usual 0666 becomes the 0644 expected below.
  mode_t mask = umask(022);
  EXPECT_TRUE(UnpackPackedFile(dir.file("good.qvz").c_str(), dir.file("out").c_str()));
  umask(mask);
  EXPECT_EQ(packingtest::ToString(data), testsupport::ReadFile(dir.file("out")));
  struct stat info;
  ASSERT_EQ(0, stat(dir.file("out").c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 0777);
  EXPECT_EQ((std::vector<std::string>{"bad.qvz", "good.qvz", "out"}), FolderEntries(dir.path()));
}

}  // namespace
