/*
 * Checks three text codes: standard base64, a URL-safe code and a variable-length code for 32-bit
 * numbers. The first is compared with the system's base64 tool run on a scratch file, then pinned
 * at its size boundaries and with malformed text. The other two use fixed expected texts, plus a
 * round trip for the URL-safe one. They are not base64 with two characters swapped: they take the
 * low bits first, so "abc" is "hJ2Y" here but "YWJj" in base64. The code table is set up before
 * they encode.
 */
#include "updater/helper/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/codecs/CodecFixtures.h"

namespace {

// Relies on the zero that ends the encoding, and stops at the first one, so it cannot show what
// follows the text.
std::string Text(const std::vector<char>& encoded) { return std::string(encoded.data()); }

// Built from the range, so zero bytes in the decoded data survive the comparison.
std::string Bytes(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every fixture size: the encoding equals the system's unwrapped base64, the
// vector has the documented size with zeros after the text, and the system's
// wrapped output (line breaks every 76 characters) decodes back.
TEST(Base64Test, MatchesSystemBase64) {
  testsupport::TempDir dir;
  for (size_t size : codectest::FixtureSizes()) {
    SCOPED_TRACE(size);
    std::string data = codectest::PseudoRandomBytes(size, static_cast<uint32_t>(size));
    std::string path = dir.file("data");
    testsupport::WriteFile(path, data);

    std::vector<char> encoded = Base64Encode(data.data(), static_cast<int>(data.size()));
    std::string expected = codectest::ToolOutput(dir, "base64 -w0", path);
    EXPECT_EQ(expected, Text(encoded));
    // Each started group of 3 bytes gives 4 characters, and the vector adds 2 bytes per full 76
    // characters plus 1: 58 bytes give 80 characters in a vector of 83.
    size_t characters = (size + 2) / 3 * 4;
    ASSERT_EQ(characters + characters / 76 * 2 + 1, encoded.size());
    for (size_t i = characters; i < encoded.size(); ++i) EXPECT_EQ('\0', encoded[i]) << i;

    std::string wrapped = codectest::ToolOutput(dir, "base64", path);
    EXPECT_EQ(data, Bytes(Base64Decode(wrapped.c_str())));
  }
}

TEST(Base64Test, EncodedSizesAtTheLineLength) {
  const struct {
    int length;
    size_t characters;
    size_t zeros;
  } cases[] = {{0, 0, 1}, {1, 4, 1}, {57, 76, 3}, {58, 80, 3}, {113, 152, 5}, {114, 152, 5}};
  std::string data(200, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<char> encoded = Base64Encode(data.data(), c.length);
    EXPECT_EQ(c.characters + c.zeros, encoded.size());
    EXPECT_EQ(c.characters, std::strlen(encoded.data()));
  }
  // Null or negative input still yields one zero, so data() can be read as an empty C string.
  EXPECT_EQ(std::vector<char>(1, '\0'), Base64Encode(nullptr, 5));
  EXPECT_EQ(std::vector<char>(1, '\0'), Base64Encode(data.data(), -3));
}

TEST(Base64Test, DecodeSkipsForeignCharactersAndHandlesShortGroups) {
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"YWJj", "abc"},
      {"YW\nJj", "abc"},
      {"Y W\r\nJ\tj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YQ==YWJj", "aabc"},
      {"YWJjZA", "abcd"},
      {"YWJjZGU", "abcde"},
      {"YWJjZ", "abc"},
      {"YWJjZ=", "abc"},
      {"*!YWJj~", "abc"},
      {"", ""},
      {"AAAA", std::string(3, '\0')},
  };
  // Skipped characters do not count towards a group of four, and decoding goes on after padding. A
  // short last group gives its whole bytes only: "ZA" holds 12 bits and gives "d", while a lone
  // "Z" holds 6 and gives nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.bytes, Bytes(Base64Decode(c.text)));
  }
  EXPECT_TRUE(Base64Decode(nullptr).empty());
}

std::string UrlSafe(const std::string& source, int capacity, bool pad, int* written_out = nullptr) {
  InitUrlSafeCodeTable();
  // At least one element, so that a capacity of 0 still comes with a real destination pointer.
  std::vector<char> out(capacity > 0 ? capacity : 1, '#');
  int written = -1;
  // Output cut short by the capacity still counts as success: "abc" with room for 3 gives "hJ2".
  EXPECT_TRUE(
      EncodeUrlSafe64(source.data(), static_cast<int>(source.size()), out.data(), capacity, &written, pad));
  if (written_out) *written_out = written;
  return std::string(out.data(), written > 0 ? written : 0);
}

TEST(Base64Test, UrlSafeCode) {
  const struct {
    std::string source;
    int capacity;
    bool pad;
    std::string text;
  } cases[] = {
      {"abc", 16, false, "hJ2Y"},
      {"abc", 16, true, "hJ2Y"},
      {"\xff", 16, false, "_D"},
      {"\xff", 16, true, "_D=="},
      {"\xff", 3, true, "_D="},
      {"abc", 3, false, "hJ2"},
      {"abc", 3, true, "hJ2"},
      {"", 8, true, ""},
      {std::string("\0", 1), 8, false, "AA"},
      {"\xfb\xff", 8, false, "7_P"},
      {"\xff\xff\xff", 8, false, "____"},
      {"abcd", 16, true, "hJ2YkB=="},
      {"abcd", 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int written = -1;
    EXPECT_EQ(c.text, UrlSafe(c.source, c.capacity, c.pad, &written));
    EXPECT_EQ(static_cast<int>(c.text.size()), written);
  }
  char out[4];
  int written = 7;
  EXPECT_FALSE(EncodeUrlSafe64(nullptr, 3, out, 4, &written, false));
  EXPECT_FALSE(EncodeUrlSafe64("abc", 3, nullptr, 4, nullptr, false));
}

TEST(Base64Test, UrlSafeCodeRoundTrip) {
  for (size_t size : {0, 1, 2, 3, 4, 5, 16, 100}) {
    SCOPED_TRACE(size);
    std::string data = codectest::PseudoRandomBytes(size, 7);
    std::string text = UrlSafe(data, 200, true);
    std::vector<uint8_t> back(size + 4, 0);
    int written = -1;
    EXPECT_TRUE(DecodeUrlSafe64(text.data(), static_cast<int>(text.size()), back.data(),
                                static_cast<int>(back.size()), &written));
    // Stops the test on a mismatch, because the next line uses the count as an iterator offset.
    ASSERT_EQ(static_cast<int>(size), written);
    EXPECT_EQ(data, std::string(back.begin(), back.begin() + written));
  }
  uint8_t out[8];
  int written = -1;
  EXPECT_TRUE(DecodeUrlSafe64("hJ\r\n2Y", 6, out, 8, &written));
  EXPECT_EQ(3, written);
  EXPECT_EQ(0, std::memcmp(out, "abc", 3));
  // A character outside the alphabet stops the decoding and fails it.
  EXPECT_FALSE(DecodeUrlSafe64("hJ+Y", 4, out, 8, &written));
  // The count covers bytes finished before the failure: 'h' (33) and 'J' (9) give 33 + (9 & 3) *
  // 64 = 97, which is 'a'.
  EXPECT_EQ(1, written);
  // So does a destination that is too small.
  EXPECT_FALSE(DecodeUrlSafe64("hJ2Y", 4, out, 2, &written));
  EXPECT_EQ(2, written);
}

TEST(Base64Test, NumberCode) {
  InitUrlSafeCodeTable();
  // Each character carries 5 bits, lowest first, and 32 is added while more follow: 1024 is 0, 0,
  // 1 in base 32, hence 32, 32, 1, or "ggB".
  const struct {
    uint32_t number;
    const char* text;
  } cases[] = {
      {0, "A"},   {1, "B"},     {31, "f"},     {32, "gB"},
      {33, "hB"}, {1023, "_f"}, {1024, "ggB"}, {0xFFFFFFFFu, "______D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char out[16];
    int written = -1;
    ASSERT_TRUE(EncodeNumberUrlSafe(c.number, out, sizeof(out), &written));
    EXPECT_EQ(c.text, std::string(out, written));

    // The last digit lacks the added 32, so decoding must stop there and leave "Zz" unread.
    std::string followed = std::string(c.text) + "Zz";
    uint32_t number = 12345;
    int used = -1;
    ASSERT_TRUE(DecodeNumberUrlSafe(followed.data(), static_cast<int>(followed.size()), &number, &used));
    EXPECT_EQ(c.number, number);
    EXPECT_EQ(static_cast<int>(std::strlen(c.text)), used);
  }
  char small[2];
  int written = -1;
  EXPECT_FALSE(EncodeNumberUrlSafe(1024, small, sizeof(small), &written));
  EXPECT_EQ(0, written);
  // Two characters exactly fill the buffer: no room for a terminator is needed, and the count
  // pointer may be null.
  EXPECT_TRUE(EncodeNumberUrlSafe(1023, small, sizeof(small), nullptr));

  uint32_t number = 0;
  int used = 0;
  EXPECT_FALSE(DecodeNumberUrlSafe("gg", 2, &number, &used));        // ends while continued
  EXPECT_FALSE(DecodeNumberUrlSafe("+", 1, &number, &used));         // not in the alphabet
  EXPECT_FALSE(DecodeNumberUrlSafe("______H", 7, &number, &used));   // beyond 32 bits
  EXPECT_FALSE(DecodeNumberUrlSafe("______gA", 8, &number, &used));  // too many characters
}

}  // namespace
