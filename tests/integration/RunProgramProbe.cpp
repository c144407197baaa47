// A program of the build tree for the launcher's test: says that it started
// (with its first argument), waits for the end of its input, says so and
// exits with status 7.
#include <errno.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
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
