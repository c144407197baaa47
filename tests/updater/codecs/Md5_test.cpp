/*
 * Checks the MD5 helpers against fixed digests and against the system's md5sum. Digests are turned
 * into hex so that the buffer, file and piecewise routes can all be compared with one expected
 * string. The comparison with md5sum needs that tool on the machine running the tests.
 */
#include "updater/helper/Md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/codecs/CodecFixtures.h"

namespace {

// The length is passed as an int, so the data must stay below 2 GB; the largest fixture has
// 300,001 bytes.
std::string Md5Hex(const std::string& data) {
  uint8_t digest[16];
  Md5Buffer(data.data(), static_cast<int>(data.size()), digest);
  return codectest::Hex(digest, 16);
}

TEST(Md5Test, Rfc1321Suite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.digest, Md5Hex(c.text));
  }
  uint8_t digest[16];
  // A negative length counts as empty, and a null pointer is accepted with length 0; both give the
  // digest of no data.
  Md5Buffer("abc", -1, digest);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", codectest::Hex(digest, 16));
  Md5Buffer(nullptr, 0, digest);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", codectest::Hex(digest, 16));
}

// Every fixture size: the digest of the buffer, of the file and of the data
// fed in uneven pieces equals the system's md5sum.
TEST(Md5Test, MatchesSystemMd5sum) {
  testsupport::TempDir dir;
  // Padding takes one byte and the length eight, so 55 bytes still fit one 64-byte block (55 + 1 +
  // 8) while 56 need a second.
  for (size_t size : codectest::FixtureSizes()) {
    SCOPED_TRACE(size);
    std::string data = codectest::PseudoRandomBytes(size, static_cast<uint32_t>(size) + 11);
    std::string path = dir.file("data");
    testsupport::WriteFile(path, data);
    // md5sum prints 32 hex digits and then the file name; only the digits are kept.
    std::string expected = codectest::ToolOutput(dir, "md5sum", path).substr(0, 32);

    EXPECT_EQ(expected, Md5Hex(data));

    std::vector<uint8_t> digest;
    ASSERT_TRUE(Md5File(path.c_str(), digest));
    ASSERT_EQ(16u, digest.size());
    EXPECT_EQ(expected, codectest::Hex(digest.data(), 16));

    Md5Context context;
    size_t done = 0;
    // The pieces are 2, 5, 14, 41, 122, 165 and so on, at most 200 bytes, so they end at changing
    // offsets within a block. Each takes at least one byte, so the loop ends even after piece
    // wraps round. For size 0 Update is never called and Final works on a fresh context.
    for (size_t piece = 1; done < size; piece = piece * 3 + 1) {
      size_t take = std::min(piece % 200 + 1, size - done);
      context.Update(data.data() + done, take);
      done += take;
    }
    uint8_t pieces[16];
    context.Final(pieces);
    EXPECT_EQ(expected, codectest::Hex(pieces, 16));
  }
}

TEST(Md5Test, FileThatCannotBeReadLeavesDigestUntouched) {
  testsupport::TempDir dir;
  // Three bytes of 0xAB cannot be mistaken for a digest, so a write or resize on failure would
  // show.
  std::vector<uint8_t> digest(3, 0xAB);
  EXPECT_FALSE(Md5File(dir.file("missing").c_str(), digest));
  EXPECT_EQ(std::vector<uint8_t>(3, 0xAB), digest);
  EXPECT_FALSE(Md5File(nullptr, digest));
  EXPECT_EQ(std::vector<uint8_t>(3, 0xAB), digest);

  // A longer vector is cut to the 16 bytes of the digest.
  std::string path = dir.file("empty");
  testsupport::WriteFile(path, "");
  std::vector<uint8_t> longer(40, 1);
  ASSERT_TRUE(Md5File(path.c_str(), longer));
  // Hex runs over the vector's own size, so one left at 40 bytes would print 80 digits and fail.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", codectest::Hex(longer.data(), longer.size()));
}

TEST(Md5Test, Folded) {
  uint8_t out[8];
  // The 16-byte digest is folded by XOR of its halves: for "abc", 900150983cd24fb0 ^
  // d6963f7d28e17f72 = 46976fe5143330c2.
  ASSERT_TRUE(Md5Folded("abc", 3, out));
  EXPECT_EQ("46976fe5143330c2", codectest::Hex(out, 8));
  ASSERT_TRUE(Md5Folded("", 0, out));
  // d41d8cd98f00b204 ^ e9800998ecf8427e
  EXPECT_EQ("3d9d854163f8f07a", codectest::Hex(out, 8));

  uint8_t untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(Md5Folded(nullptr, 3, untouched));
  EXPECT_EQ("0102030405060708", codectest::Hex(untouched, 8));
  EXPECT_FALSE(Md5Folded("abc", 3, nullptr));
}

}  // namespace
