// Files of chosen sizes with pseudo-random content, and the answers of the
// system's md5sum and base64 for them, shared by the digest and codec tests.
#ifndef TESTS_UPDATER_CODECS_CODECFIXTURES_H
#define TESTS_UPDATER_CODECS_CODECFIXTURES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace codectest {

// Sizes around the 3-byte groups, the 76-character lines and the 64-byte
// MD5 blocks, up to a few hundred KB.
inline std::vector<size_t> FixtureSizes() {
  return {0, 1, 2, 3, 4, 55, 56, 57, 58, 63, 64, 65, 119, 120, 1000, 65536, 300001};
}

inline std::string PseudoRandomBytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data[i] = static_cast<char>(x >> 24);
  }
  return data;
}

// Runs `tool` (a fixed command of the test) on `input` and returns what it
// printed; fails the test when it did not exit with 0.
inline std::string ToolOutput(const testsupport::TempDir& dir, const std::string& tool,
                              const std::string& input) {
  std::string out = dir.file("tool.out");
  int status = testsupport::RunCommand(tool + " '" + input + "' > '" + out + "'");
  EXPECT_EQ(0, status) << tool;
  return testsupport::ReadFile(out);
}

inline std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace codectest

#endif  // TESTS_UPDATER_CODECS_CODECFIXTURES_H
