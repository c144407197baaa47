#include "engine/avdb/Squeeze.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/avdb/AvdbTestUtil.h"

namespace {

std::vector<uint8_t> Squeeze(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  size_t count = squ(data.data(), data.size(), out);
  EXPECT_EQ(out.size(), count);
  return out;
}

using avdbtest::Bytes;

// Unsqueezes into exactly `capacity` bytes; empty on failure.
bool Unsqueeze(const std::vector<uint8_t>& stream, size_t capacity, std::vector<uint8_t>& out) {
  out.assign(capacity, 0);
  int64_t n = unsqu(stream.data(), stream.size(), out.data(), out.size());
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  return true;
}

std::vector<uint8_t> Mixed(size_t size, uint32_t seed) {
  // Text-like data with repeats at every distance class, and random stretches.
  std::vector<uint8_t> data;
  uint32_t x = seed * 2654435761u + 1;
  while (data.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    size_t kind = x % 4;
    size_t length = 1 + (x >> 8) % 300;
    if (kind == 0 || data.size() < 16) {
      for (size_t i = 0; i < length; ++i) data.push_back(static_cast<uint8_t>((x >> (i % 24)) * 37 + i));
    } else {
      size_t back = 1 + (x >> 4) % (kind == 1 ? 8 : kind == 2 ? 300 : 12000);
      if (back > data.size()) back = data.size();
      size_t from = data.size() - back;
      for (size_t i = 0; i < length; ++i) data.push_back(data[from + i]);
    }
  }
  data.resize(size);
  return data;
}

TEST(SqueezeTest, PackerWritesTheFixedBytes) {
  const struct {
    const char* name;
    std::vector<uint8_t> source;
    std::vector<uint8_t> packed;
  } cases[] = {
      {"three repeats", Bytes("abcabcabc"), {0x57, 0x00, 0x61, 0x62, 0x63, 0xFD, 0xFC, 0xFF, 0x00, 0x00}},
      // Bits 1 (literal), 0 1 (end code).
      {"one byte", Bytes("Q"), {0x05, 0x00, 'Q', 0xFF, 0x00, 0x00}},
      // A literal, 256 bytes at distance 1, 43 at distance 1, the end code.
      {"300 equal bytes",
       std::vector<uint8_t>(300, 'z'),
       {0x55, 0x00, 'z', 0xFF, 0xF8, 0xFF, 0xFF, 0xF8, 0x2A, 0xFF, 0x00, 0x00}},
      // Two nearby pairs: a short reference of length 2 at distance 2.
      {"short reference", Bytes("xyxy"), {0x83, 0x00, 'x', 'y', 0xFE, 0xFF, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.packed, Squeeze(c.source));
    std::vector<uint8_t> back;
    ASSERT_TRUE(Unsqueeze(c.packed, c.source.size(), back));
    EXPECT_EQ(c.source, back);
  }
  std::vector<uint8_t> none;
  EXPECT_EQ(0u, squ(nullptr, 0, none));
  EXPECT_TRUE(none.empty());
}

// When the end code supplies the 16th control bit, the last group is a zero
// word in front of the end code's bytes.
TEST(SqueezeTest, EndCodeFillingAWordLeavesAZeroWordGroup) {
  std::vector<uint8_t> source = Bytes("ABCDEFGHIJKLMN");  // 14 literals
  std::vector<uint8_t> packed = Squeeze(source);
  ASSERT_EQ(2u + 14 + 2 + 3, packed.size());
  EXPECT_EQ(0xFF, packed[0]);
  EXPECT_EQ(0xBF, packed[1]);
  const std::vector<uint8_t> tail(packed.end() - 5, packed.end());
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0xFF, 0x00, 0x00}), tail);
}

// Pairs repeating at distance 255 become a short reference; at 256 they
// stay literals (a two-byte long reference is never written).
TEST(SqueezeTest, TwoByteRepeatsNeedDistanceBelow256) {
  for (size_t distance : {255u, 256u}) {
    SCOPED_TRACE(distance);
    std::vector<uint8_t> source;
    for (size_t i = 0; i < distance; ++i) source.push_back(static_cast<uint8_t>(i));
    source.push_back(0);
    source.push_back(1);
    const size_t literals = distance == 255 ? distance : distance + 2;
    const size_t bits = literals + (distance == 255 ? 4 : 0) + 2;
    const size_t data_bytes = literals + (distance == 255 ? 1 : 0) + 3;
    const size_t words = bits / 16 + 1;
    std::vector<uint8_t> packed = Squeeze(source);
    EXPECT_EQ(2 * words + data_bytes, packed.size());
    std::vector<uint8_t> back;
    ASSERT_TRUE(Unsqueeze(packed, source.size(), back));
    EXPECT_EQ(source, back);
  }
}

// Data long enough to slide the window several times, with matches at every
// reach, comes back unchanged, and the packer is deterministic.
TEST(SqueezeTest, RoundTripsAcrossWindowSlides) {
  for (size_t size : {1u, 2u, 17663u, 17664u, 17665u, 200000u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> source = Mixed(size, static_cast<uint32_t>(size));
    std::vector<uint8_t> packed = Squeeze(source);
    EXPECT_EQ(packed, Squeeze(source));
    std::vector<uint8_t> back;
    ASSERT_TRUE(Unsqueeze(packed, source.size(), back));
    EXPECT_EQ(source, back);
    if (size > 1000) {
      EXPECT_LT(packed.size(), source.size());
    }
  }
}

TEST(SqueezeTest, DecoderAcceptsEveryTokenForm) {
  const struct {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> output;
  } cases[] = {
      // Literal, short reference of 5 at distance 1, end code 00 00 00.
      {"short reference", {0x59, 0x00, 0x41, 0xFF, 0x00, 0x00, 0x00}, std::vector<uint8_t>(6, 0x41)},
      {"end code with zero offset", {0x05, 0x00, 0x41, 0x00, 0x00, 0x00}, {0x41}},
      // Literal, no-operation (01 then 00 00 01), literal, end code.
      {"no-operation token", {0x2D, 0x00, 'a', 0xFF, 0xF8, 0x01, 'b', 0xFF, 0x00, 0x00}, Bytes("ab")},
      // 16 literals: the next word arrives before the 16th literal's byte.
      {"word refill before data",
       {0xFF, 0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 0x02, 0x00, 'p', 0xFF,
        0x00, 0x00},
       Bytes("abcdefghijklmnop")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    ASSERT_TRUE(Unsqueeze(c.stream, c.output.size(), out));
    EXPECT_EQ(c.output, out);
  }
  // A long reference with a count byte: 1 literal then 200 bytes at distance 1.
  std::vector<uint8_t> stream = {0x15, 0x00, 'r', 0xFF, 0xF8, 199, 0xFF, 0x00, 0x00};
  std::vector<uint8_t> out;
  ASSERT_TRUE(Unsqueeze(stream, 201, out));
  EXPECT_EQ(std::vector<uint8_t>(201, 'r'), out);
}

TEST(SqueezeTest, DecoderRefusesDamagedStreams) {
  std::vector<uint8_t> source = Mixed(3000, 7);
  std::vector<uint8_t> packed = Squeeze(source);
  std::vector<uint8_t> out;
  // Every cut before the end code's last byte is a stream without an end.
  for (size_t cut = 0; cut < packed.size(); cut += (cut < 40 ? 1 : 97)) {
    std::vector<uint8_t> part(packed.begin(), packed.begin() + cut);
    EXPECT_FALSE(Unsqueeze(part, source.size(), out)) << cut;
  }
  std::vector<uint8_t> shorter(packed.begin(), packed.end() - 1);
  EXPECT_FALSE(Unsqueeze(shorter, source.size(), out));
  // One byte less room than the data needs.
  EXPECT_FALSE(Unsqueeze(packed, source.size() - 1, out));
  EXPECT_TRUE(Unsqueeze(packed, source.size() + 1, out));
  EXPECT_EQ(source, out);

  const struct {
    const char* name;
    std::vector<uint8_t> stream;
  } damaged[] = {
      // A reference before any output: copying from before the start.
      {"reference first", {0x04, 0x00, 0xFF, 0xFF, 0x00, 0x00}},
      // A literal, then 3 bytes from 2 back.
      {"reach beyond the output", {0x05, 0x00, 'a', 0xFE, 0xF9, 0xFF, 0x00, 0x00}},
      {"no end code", {0xFF, 0xFF, 'a'}},
      {"one byte", {0x01}},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Unsqueeze(c.stream, 64, out));
  }
}

TEST(SqueezeTest, ProgressRunsAtTheSecondRefillAndEvery202nd) {
  // 600 words of 16 literals each; the 16th literal's byte of a word stands
  // behind the next word, and the last word is followed by the end code's.
  std::vector<uint8_t> stream = {0xFF, 0xFF};
  for (size_t i = 0; i < 15; ++i) stream.push_back(static_cast<uint8_t>(i));
  for (size_t w = 1; w < 600; ++w) {
    stream.push_back(0xFF);
    stream.push_back(0xFF);
    for (size_t i = 0; i < 16; ++i) stream.push_back(static_cast<uint8_t>(w + i));
  }
  stream.insert(stream.end(), {0x02, 0x00, 'x', 0xFF, 0x00, 0x00});
  int calls = 0;
  std::vector<uint8_t> out(16 * 600);
  int64_t n = unsqu(stream.data(), stream.size(), out.data(), out.size(),
                    [](void* argument) { ++*static_cast<int*>(argument); }, &calls);
  ASSERT_EQ(16 * 600, n);
  // 600 refills: calls at refills 2, 204 and 406.
  EXPECT_EQ(3, calls);
}

}  // namespace
