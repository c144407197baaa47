// URL digests: MD5 against the RFC 1321 test suite, the unfinished CRC-32
// register, and the rules between digests of different types.
#include "icapserver/scan/Hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace IcapServer {
namespace {

// Compares digests as hex text with known strings, and through the Hash base checks how the two
// types treat each other. MD5 is computed both by the constructor and by Init, Update and Final,
// called in that order. The buffer holds the 32 digits of an MD5 and the closing zero; a CRC-32
// comes out shorter, without leading zeros.
std::string Hex(const Hash& hash) {
  char buffer[33];
  hash.Export_Hash(buffer);
  return buffer;
}

TEST(HashTest, Md5MatchesTheReferenceSuiteWholeAndInPieces) {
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
    EXPECT_EQ(c.digest, Hex(Md5_Hash(c.text)));
    // Fed in pieces of every size, across the 64-byte blocks.
    const std::string text(c.text);
    // The sizes are 1, 8, 15 and so on up to 64. With 57, the text of 80 digits goes in as 57 +
    // 23, so the second piece crosses a block's end; the empty text makes no Update call at all.
    for (size_t piece = 1; piece <= 65; piece += 7) {
      Md5_Hash hash;
      hash.Init();
      for (size_t at = 0; at < text.size(); at += piece) {
        const size_t n = std::min(piece, text.size() - at);
        hash.Update(reinterpret_cast<const unsigned char*>(text.data() + at), static_cast<uint32_t>(n));
      }
      hash.Final();
      EXPECT_EQ(c.digest, Hex(hash)) << piece;
    }
  }
  // The exported text keeps leading zero digits.
  Md5_Hash imported;
  const unsigned char digest[16] = {0x00, 0x01, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff};
  imported.Import_Hash(digest);
  EXPECT_EQ("00010a000000000000000000000000ff", Hex(imported));
}

TEST(HashTest, Crc32RegisterIsNeitherPresetNorInverted) {
  EXPECT_EQ("ca6598d0", Hex(Crc32_Hash("abc")));
  EXPECT_EQ("0", Hex(Crc32_Hash("")));
  // Starts at 1 so that the zero below must have been written by Export_Hash.
  uint32_t value = 1;
  Crc32_Hash("").Export_Hash(value);
  EXPECT_EQ(0u, value);
  Crc32_Hash("http://a.test/x").Export_Hash(value);
  EXPECT_EQ(0x2dba7ff8u, value);
  Crc32_Hash imported;
  imported.Import_Hash(0xf);
  EXPECT_EQ("f", Hex(imported));
  imported = 0xca6598d0u;
  EXPECT_TRUE(imported == Crc32_Hash("abc"));
}

TEST(HashTest, DigestsOfDifferentTypesNeverMeet) {
  Md5_Hash md5("abc");
  Crc32_Hash crc("abc");
  // Both all zero: equality still fails across types.
  Md5_Hash zero_md5;
  Crc32_Hash zero_crc;
  EXPECT_FALSE(zero_md5 == zero_crc);
  EXPECT_FALSE(zero_crc == zero_md5);
  EXPECT_FALSE(md5 == crc);
  EXPECT_FALSE(crc == md5);

  // The cast selects assignment from the base; with another type behind it, the target keeps its
  // own digest.
  md5 = static_cast<const Hash&>(crc);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(md5));
  crc = static_cast<const Hash&>(md5);
  EXPECT_EQ("ca6598d0", Hex(crc));

  // Same type: copied through the base, then equal.
  Md5_Hash other("other");
  Hash& base = other;
  // Assigned through the base reference, yet the digest of the derived object changes.
  base = md5;
  EXPECT_TRUE(other == md5);
  EXPECT_FALSE(Md5_Hash("abd") == md5);
  Crc32_Hash crc_copy;
  static_cast<Hash&>(crc_copy) = crc;
  EXPECT_TRUE(crc_copy == crc);
}

}  // namespace
}  // namespace IcapServer
