// process_guard_child OUT wait|exit: for ProcessGuard_test, a program that
// links the guard as every test binary does and leaves behind
//  - a program run through the shell, in a session of its own;
//  - a fork of itself in a session of its own;
//  - a program with an empty environment in a process group registered
//    with the guard;
// writes their pids to OUT and then waits to be killed ("wait") or ends
// half a second later ("exit").
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/support/ProcessGuard.h"
#include "tests/support/TestSupport.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string out = argv[1];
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

  const pid_t grouped = fork();
  if (grouped == 0) {
    setpgid(0, 0);
    char* const args[] = {const_cast<char*>("sleep"), const_cast<char*>("300"), nullptr};
    char* const no_environment[] = {nullptr};
    execve("/bin/sleep", args, no_environment);
    _exit(127);
  }
  if (fork_only < 0 || grouped < 0 || testsupport::GuardGroup(grouped) < 0) return 1;

  std::ostringstream pids;
  pids << program << " " << fork_only << " " << grouped << "\n";
  testsupport::WriteFile(out + ".tmp", pids.str());
  if (rename((out + ".tmp").c_str(), out.c_str()) != 0) return 1;
  // Ending "by itself" still takes half a second: time enough for the guard
  // of an earlier run of the same command line to look.
  if (std::string(argv[2]) == "exit") {
    usleep(500000);
    return 0;
  }
  sleep(60);
  return 0;
}
