// Time of the updater's folder operations on large inputs: cleaning away a
// chain of N nested folders (one file in each), cleaning a tree of N folders
// of 100 files each, and normalising a folder text of N slashes. The trees
// are built again, outside the timing, before each iteration.
//
// clang-format off
// Run (from the top of the repository):
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=ON && cmake --build build/bench --target bench_updater_folders && build/bench/tests/benchmarks/updater/bench_updater_folders
// clang-format on
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/STRING.h"
#include "updater/helper/local_file_common.h"

namespace {

// A scratch folder under TMPDIR, removed (with what is left in it) at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vantor-bench-folders-XXXXXX";
    if (mkdtemp(&path_[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  }
  ~ScratchFolder() { CleanFolder(STRING(path_ + "/"), nullptr); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void AddFile(int folder, const std::string& name) {
  const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  Check(fd >= 0, "cannot create a file");
  close(fd);
}

// Builds `top` with `levels` folders nested one in the other, a file in each.
void BuildChain(const std::string& top, int levels) {
  Check(mkdir(top.c_str(), 0700) == 0, "cannot create the chain");
  int folder = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < levels; ++level) {
    Check(folder >= 0, "cannot open a folder of the chain");
    AddFile(folder, "file");
    Check(mkdirat(folder, "d", 0700) == 0, "cannot create a folder of the chain");
    const int inner = openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(folder);
    folder = inner;
  }
  close(folder);
}

// Builds `top` with `folders` folders of 100 files each.
void BuildWideTree(const std::string& top, int folders) {
  Check(mkdir(top.c_str(), 0700) == 0, "cannot create the tree");
  for (int i = 0; i < folders; ++i) {
    const std::string folder_path = top + "/f" + std::to_string(i);
    Check(mkdir(folder_path.c_str(), 0700) == 0, "cannot create a folder of the tree");
    const int folder = open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(folder >= 0, "cannot open a folder of the tree");
    for (int j = 0; j < 100; ++j) AddFile(folder, "file" + std::to_string(j));
    close(folder);
  }
}

void Clean(benchmark::State& state, void (*build)(const std::string&, int)) {
  ScratchFolder scratch;
  const std::string top = scratch.path() + "/tree";
  for (auto _ : state) {
    state.PauseTiming();
    build(top, static_cast<int>(state.range(0)));
    state.ResumeTiming();
    Check(CleanFolder(STRING(top + "/"), nullptr), "CleanFolder failed");
  }
}

void BM_CleanChain(benchmark::State& state) { Clean(state, BuildChain); }
void BM_CleanWideTree(benchmark::State& state) { Clean(state, BuildWideTree); }

void BM_ExpandSlashes(benchmark::State& state) {
  const std::string text = "/" + std::string(static_cast<size_t>(state.range(0)), '/') + "a";
  const MapStringStringWrapper none;
  for (auto _ : state) {
    STRING path(text);
    ExpandPath(path, none);
    benchmark::DoNotOptimize(path);
  }
}

}  // namespace

BENCHMARK(BM_CleanChain)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanWideTree)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandSlashes)->Arg(200000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
