// process_guard_child OUT wait|exit|hold: for ProcessGuard_test, a program
// that links the guard as every test binary does and leaves behind
//  - a program run through the shell, in a session of its own;
//  - a fork of itself in a session of its own;
//  - a program with an empty environment in a process group registered
//    with the guard;
// and leaves two numbers that must not be signalled when it ends:
//  - that of a registered process group whose leader ended (and was reaped)
//    at once, as a peer that never listened does;
//  - that of a fork of itself that ended and was reaped.
// It writes the five numbers, in that order, to OUT.<its pid> and then
// waits to be killed ("wait"), ends half a second later ("exit") or ends
// once OUT.<its pid>.end exists ("hold"; within 60 s).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/support/ProcessGuard.h"
#include "tests/support/TestSupport.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string out = std::string(argv[1]) + "." + std::to_string(getpid());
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
  if (fork_only < 0 || grouped < 0 || !testsupport::GuardGroup(grouped)) return 1;

  // A peer that ends before it listens, as PeerProcess::Start sees one.
  const pid_t ended_group = fork();
  if (ended_group == 0) {
    setpgid(0, 0);
    char* const args[] = {const_cast<char*>("true"), nullptr};
    execve("/bin/true", args, no_environment);
    _exit(127);
  }
  if (ended_group < 0 || !testsupport::GuardGroup(ended_group)) return 1;
  int status = 0;
  if (waitpid(ended_group, &status, 0) != ended_group) return 1;

  const pid_t ended_fork = fork();
  if (ended_fork == 0) _exit(0);
  if (ended_fork < 0 || waitpid(ended_fork, &status, 0) != ended_fork) return 1;

  std::ostringstream pids;
  pids << program << " " << fork_only << " " << grouped << " " << ended_group << " " << ended_fork << "\n";
  testsupport::WriteFile(out + ".tmp", pids.str());
  if (rename((out + ".tmp").c_str(), out.c_str()) != 0) return 1;
  // Ending "by itself" still takes half a second: time enough for the guard
  // of an earlier run of the same command line to look.
  if (mode == "exit") {
    usleep(500000);
    return 0;
  }
  if (mode == "hold") {
    for (int i = 0; i < 3000 && !testsupport::FileExists(out + ".end"); ++i) usleep(20000);
    return 0;
  }
  sleep(60);
  return 0;
}
