// process_guard_child DIR exit|wait|hold|forks|core: for ProcessGuard_test, a
// program that links the guard as every test binary does and leaves behind
//  - a program run through the shell, in a session of its own;
//  - a fork of itself in a session of its own;
//  - a program with an empty environment in a process group of its own;
//  - a daemon's start: a fork that closes every descriptor, forks again and
//    calls setsid; the second fork holds a lock on DIR/pids.<its pid>.daemon
//    (free once it has ended);
// and leaves two numbers that must not be signalled when it ends:
//  - that of a process group whose leader ended (and was reaped) at once,
//    as a peer that never listened does;
//  - that of a fork of itself that ended and was reaped.
// It writes the first three numbers and the last two, in that order, to
// DIR/pids.<its pid> and then waits to be killed ("wait"), ends at once
// ("exit"), ends once DIR/pids.<its pid>.end exists ("hold"; within 60 s),
// or forks without end, each fork in a session of its own and the one
// before it ended and reaped, until it is killed ("forks"; DIR/pids.<its
// pid>.forking exists once it has forked ten times): there is always a fork
// made just before; or dumps core ("core": SIGABRT, the core limit raised
// to the caller's hard one, in DIR).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

// The second fork of a daemon's start; the caller waits until it holds its
// lock.
bool StartDaemon(const std::string& lock) {
  const pid_t first = fork();
  if (first < 0) return false;
  if (first == 0) {
    close_range(0, ~0U, 0);
    if (fork() != 0) _exit(0);
    setsid();
    const std::string taking = lock + ".tmp";
    const int fd = open(taking.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || rename(taking.c_str(), lock.c_str()) != 0) _exit(1);
    for (;;) pause();
  }
  int status = 0;
  if (waitpid(first, &status, 0) != first) return false;
  for (int i = 0; i < 3000 && !testsupport::FileExists(lock); ++i) usleep(10000);
  return testsupport::FileExists(lock);
}

[[noreturn]] void ForkWithoutEnd(const std::string& forking) {
  pid_t before = -1;
  for (int forks = 1;; ++forks) {
    const pid_t now = fork();
    if (now == 0) {
      setsid();
      for (;;) pause();
    }
    if (before > 0) {
      kill(before, SIGKILL);
      waitpid(before, nullptr, 0);
    }
    before = now;
    if (forks == 10) testsupport::WriteFile(forking, "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string dir = argv[1];
  const std::string out = dir + "/pids." + std::to_string(getpid());
  const std::string mode = argv[2];
  const std::string pid_file = out + ".shell";
  if (testsupport::RunCommand("setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! >'" + pid_file + "'") !=
      0)
    return 1;
  const pid_t program = static_cast<pid_t>(atoi(testsupport::ReadFile(pid_file).c_str()));

  const pid_t fork_only = fork();
  if (fork_only == 0) {
    setsid();
    for (;;) pause();
  }

  char* const no_environment[] = {nullptr};
  const pid_t grouped = fork();
  if (grouped == 0) {
    setpgid(0, 0);
    char* const args[] = {const_cast<char*>("sleep"), const_cast<char*>("300"), nullptr};
    execve("/bin/sleep", args, no_environment);
    _exit(127);
  }
  if (fork_only < 0 || grouped < 0 || !StartDaemon(out + ".daemon")) return 1;

  // A peer that ends before it listens.
  const pid_t ended_group = fork();
  if (ended_group == 0) {
    setpgid(0, 0);
    char* const args[] = {const_cast<char*>("true"), nullptr};
    execve("/bin/true", args, no_environment);
    _exit(127);
  }
  int status = 0;
  if (ended_group < 0 || waitpid(ended_group, &status, 0) != ended_group) return 1;

  const pid_t ended_fork = fork();
  if (ended_fork == 0) _exit(0);
  if (ended_fork < 0 || waitpid(ended_fork, &status, 0) != ended_fork) return 1;

  std::ostringstream pids;
  pids << program << " " << fork_only << " " << grouped << " " << ended_group << " " << ended_fork << "\n";
  testsupport::WriteFile(out + ".tmp", pids.str());
  if (rename((out + ".tmp").c_str(), out.c_str()) != 0) return 1;
  if (mode == "exit") return 0;
  if (mode == "hold") {
    for (int i = 0; i < 3000 && !testsupport::FileExists(out + ".end"); ++i) usleep(20000);
    return 0;
  }
  if (mode == "forks") ForkWithoutEnd(out + ".forking");
  if (mode == "core") {
    // As large a core as the caller allows (AddressSanitizer lowers the
    // limit to none at its start), written in DIR where the cores' name is
    // a relative one.
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
    if (chdir(dir.c_str()) != 0) return 1;
    abort();
  }
  sleep(60);
  return 0;
}
