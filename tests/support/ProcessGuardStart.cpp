// Starts the guard of ProcessGuard.h before main; linked into every test
// binary (and only there: the programs that tests start as daemons must not
// stop their own processes when they end). The guard is the program
// vantor_process_guard of the build tree (ProcessGuardWatch.cpp).
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/ProcessGuardTable.h"
#include "tests/support/TestSupport.h"

namespace testsupport {
namespace {

GuardTable* recorded_table = nullptr;

// Before main, while the binary runs one thread: marks the environment
// and runs the guard, which forks and ends at once (so that the guard is
// not the binary's child; the binary waits only for that).
struct GuardStart {
  GuardStart() {
    const pid_t owner = getpid();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char name[96];
    snprintf(name, sizeof(name), "VANTOR_TEST_GUARD_%ld_%ld%09ld", static_cast<long>(owner),
             static_cast<long>(now.tv_sec), static_cast<long>(now.tv_nsec));
    if (setenv(name, "1", 1) != 0) return;
    const std::string mark = std::string(name) + "=1";
    const std::string program = InBuildTree("tests/support/vantor_process_guard");
    const std::string owner_text = std::to_string(owner);
    GuardTable* const table = TheGuardTable();
    const int table_fd = table != nullptr ? GuardTableDescriptor() : -1;
    const pid_t starter = fork();
    if (starter == 0) {
      // The table's descriptor is close-on-exec; its copy is not.
      const int passed = table_fd >= 0 ? fcntl(table_fd, F_DUPFD, 3) : -1;
      char fd_text[16];
      snprintf(fd_text, sizeof(fd_text), "%d", passed);
      execl(program.c_str(), program.c_str(), owner_text.c_str(), mark.c_str(), fd_text,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (starter > 0) {
      int status = 0;
      while (waitpid(starter, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fprintf(stderr, "no guard for the processes of this test binary: %s did not start\n",
                program.c_str());
    }
    // The guard has mapped the table before its start ended.
    if (table_fd >= 0) close(table_fd);
    // From now on every fork records itself; async-signal-safe, as a fork of
    // a process that runs threads must be.
    recorded_table = table;
    if (table != nullptr)
      pthread_atfork(nullptr, nullptr, [] {
        const unsigned at = recorded_table->next_fork.fetch_add(1) % GuardTable::kForks;
        recorded_table->forks[at].store(getpid());
      });
  }
};

const GuardStart guard_start;

}  // namespace
}  // namespace testsupport
