// Load time of the INI reader for large files: N section headers alone
// ("[s1]", "[s2]", ...: 16,000 of them make about 130 KB), the same with one
// key under each, and N groups of one section ("[g:s1]", ...). Each iteration
// reads the file from disk into a fresh tree.
//
// clang-format off
// Run (from the top of the repository):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=ON && cmake --build build/bench --target bench_config_ini && build/bench/tests/benchmarks/config/bench_config_ini
// clang-format on
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "icapserver/config/ConfigIni.h"

namespace {

// A file holding `text`, removed again with the object.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& text) {
    const char* tmp = getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vantor-bench-ini-XXXXXX";
    const int fd = mkstemp(&path_[0]);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) throw std::runtime_error("write failed");
  }
  ~ScratchFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

enum Shape { kHeaders, kHeadersWithKeys, kGroups };

std::string MakeFile(Shape shape, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += (shape == kGroups ? "[g:s" : "[s") + std::to_string(i) + "]\n";
    if (shape != kHeaders) text += "key = value " + std::to_string(i) + "\n";
  }
  return text;
}

void LoadFile(benchmark::State& state, Shape shape) {
  const std::string text = MakeFile(shape, static_cast<int>(state.range(0)));
  ScratchFile file(text);
  for (auto _ : state) {
    MoxConfig::ConfigIni ini(file.path().c_str());
    ini.Load();
    benchmark::DoNotOptimize(ini.GetParams());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_IniHeaders(benchmark::State& state) { LoadFile(state, kHeaders); }
void BM_IniHeadersWithKeys(benchmark::State& state) { LoadFile(state, kHeadersWithKeys); }
void BM_IniGroups(benchmark::State& state) { LoadFile(state, kGroups); }

}  // namespace

BENCHMARK(BM_IniHeaders)->Arg(1000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IniHeadersWithKeys)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IniGroups)->Arg(16000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
