// A program of the build tree for the launcher's test: says that it started
// (with its first argument), waits for the end of its input, says so and
// exits with status 7. With the argument "--highest-address" it says
// instead how far up its mappings reach once it has mapped (without
// touching) all the addresses it can get: the end of the highest.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Maps 16 MiB blocks until no more are given (at most 1024 of them, more
// than a 32-bit program can hold); the highest end that it got.
uint64_t HighestAddress() {
  const size_t block = 16u << 20;
  uint64_t highest = 0;
  for (int i = 0; i < 1024; ++i) {
    void* at = mmap(nullptr, block, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) break;
    const uint64_t end = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(at)) + block;
    if (end > highest) highest = end;
  }
  return highest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--highest-address") == 0)
    std::printf("highest 0x%" PRIx64 "\n", HighestAddress());
  else
    std::printf("started %s\n", argc > 1 ? argv[1] : "");
  std::fflush(stdout);
  char buffer[64];
  for (;;) {
    const ssize_t got = read(0, buffer, sizeof(buffer));
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    break;
  }
  std::printf("ended\n");
  return 7;
}
