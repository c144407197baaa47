// Unpacking a packed file and applying a difference to a 50 MB file, in MB/s
// of output, with `xz -d` decoding the same raw LZMA stream beside them.
//
//   bench_packing [size in MB, default 50]
//
// Each figure is the best of three runs. Building the packed file and the
// difference (LZMA encoding) takes a while and is not measured.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/benchmarks/updater/SampleData.h"
#include "updater/helper/DiffFile.h"
#include "updater/helper/PackedFile.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double BestSeconds(F run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    Clock::time_point start = Clock::now();
    if (!run()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (seconds < best) best = seconds;
  }
  return best;
}

bool RunXz(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
    execlp("xz", "xz", "--format=raw", "--lzma1=lc=3,lp=0,pb=2,dict=64MiB", "-dc", path.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const size_t size = megabytes << 20;
  const double mb = static_cast<double>(size) / (1 << 20);
  std::vector<uint8_t> data = SampleData(size, 1);

  std::vector<uint8_t> packed;
  if (!PackPackedBuffer(data.data(), data.size(), packed)) return 1;
  std::vector<uint8_t> out;
  double unpack = BestSeconds([&] {
    out.clear();
    return UnpackPackedBuffer(packed.data(), packed.size(), out) && out.size() == size;
  });

  char raw_path[] = "/tmp/bench-packing-XXXXXX";
  int fd = mkstemp(raw_path);
  if (fd < 0 || write(fd, packed.data() + kPackedHeaderSize, packed.size() - kPackedHeaderSize) !=
                    static_cast<ssize_t>(packed.size() - kPackedHeaderSize))
    return 1;
  close(fd);
  double xz = BestSeconds([&] { return RunXz(raw_path); });
  unlink(raw_path);

  // A new version: every 64 KB a few bytes change, and a stretch moves.
  std::vector<uint8_t> target = data;
  for (size_t at = 1000; at + 8 < target.size(); at += 65536) std::memcpy(&target[at], "CHANGED!", 8);
  target.insert(target.begin() + size / 3, data.begin() + size / 2, data.begin() + size / 2 + 100000);
  std::vector<uint8_t> record;
  if (!MakeDifferenceRecord(data.data(), data.size(), target.data(), target.size(), record)) return 1;
  double apply = BestSeconds([&] {
    out.clear();
    return ApplyDifference(data.data(), data.size(), record.data(), record.size(), out) && out == target;
  });

  std::printf("data %.0f MB, packed %.1f MB, difference %.1f KB\n", mb, packed.size() / 1048576.0,
              record.size() / 1024.0);
  std::printf("UnpackPackedBuffer   %8.1f MB/s\n", mb / unpack);
  std::printf("xz -d (same stream)  %8.1f MB/s\n", mb / xz);
  std::printf("ApplyDifference      %8.1f MB/s\n", target.size() / 1048576.0 / apply);
  return 0;
}
