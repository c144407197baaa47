// Helpers shared by the base file tests.
#ifndef TESTS_ENGINE_AVDB_AVDBTESTUTIL_H
#define TESTS_ENGINE_AVDB_AVDBTESTUTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace avdbtest {

inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace avdbtest

#endif  // TESTS_ENGINE_AVDB_AVDBTESTUTIL_H
