// Word-like text with numbers for the updater's benchmarks: it compresses
// about as well as base data does.
#ifndef TESTS_BENCHMARKS_UPDATER_SAMPLEDATA_H
#define TESTS_BENCHMARKS_UPDATER_SAMPLEDATA_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

// The same size and seed give the same bytes, so runs can be compared.
inline std::vector<uint8_t> SampleData(size_t size, uint32_t seed) {
  static const char* kWords[] = {"scan",   "record", "block", "virus",  "trojan", "family", "update",
                                 "module", "offset", "name",  "sample", "check",  "packed", "entry"};
  std::vector<uint8_t> data;
  data.reserve(size + 64);
  // Xorshift would stay at zero forever from a zero state, so the low bit is forced on; seeds 2
  // and 3 therefore give the same data.
  uint32_t x = seed | 1;
  while (data.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const char* word = kWords[x % 14];
    data.insert(data.end(), word, word + std::strlen(word));
    char number[16];
    int n = std::snprintf(number, sizeof number, ".%u ", (x >> 8) % 100000);
    data.insert(data.end(), number, number + n);
    if (x % 7 == 0) data.push_back('\n');
  }
  // The last word and number may run past the end, so the surplus is cut off.
  data.resize(size);
  return data;
}

#endif  // TESTS_BENCHMARKS_UPDATER_SAMPLEDATA_H
