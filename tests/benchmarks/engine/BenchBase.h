// The signed base of the engine benchmarks: "big.avc" of `records` file
// records with random values and sums (named Bench.Record.N) over the kernel
// module, with `extra` description lines (names, modules, records) added to
// it, and the set "big.set" naming it.
#ifndef TESTS_BENCHMARKS_ENGINE_BENCHBASE_H
#define TESTS_BENCHMARKS_ENGINE_BENCHBASE_H

#include <cstdio>
#include <random>
#include <string>

#include "engine/sign/SignTools.h"
#include "engine/tools/BaseBuilder.h"
#include "tests/support/TestSupport.h"

inline bool BuildBenchBase(const std::string& folder, std::mt19937& random, int records, const std::string& extra,
                           std::string& error) {
  std::string description =
      "base big.avc\n  pack on\n  module 0 file=" + testsupport::InBuildTree(BENCH_KERNEL_MODULE) + "\n" +
      extra;
  for (int i = 0; i < records; ++i) description += "  name Bench.Record." + std::to_string(i) + "\n";
  for (int i = 0; i < records; ++i) {
    char line[256];
    snprintf(line, sizeof(line),
             "  record file len1=32 off1=0 value=0x%X slices=0x01 sum1=0x%X len2=16 off2=32 sum2=0x%X "
             "name=Bench.Record.%d\n",
             static_cast<unsigned>(random() & 0xFFFF), static_cast<unsigned>(random()),
             static_cast<unsigned>(random()), i);
    description += line;
  }
  description += "set big.set big.avc\n";
  basebuild::Description parsed;
  signtool::PrivateKey key;
  return signtool::ReadPrivateKeyFile(testsupport::InBuildTree(VANTOR_SIGNING_KEY), key, error) &&
         basebuild::ParseDescription(description, folder, parsed, error) &&
         basebuild::WriteAll(parsed, folder, &key, error);
}

#endif  // TESTS_BENCHMARKS_ENGINE_BENCHBASE_H
