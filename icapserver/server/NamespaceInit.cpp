/*
 * Forks the server off the first process of a pid namespace and keeps the parent in a loop. Each
 * turn first reaps what has ended, then waits for one signal and forwards it. Once the server is
 * reaped, forwarding stops and the wait gets a deadline.
 */
#include "icapserver/server/NamespaceInit.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "icapserver/server/Entry.h"

namespace IcapServer {

namespace {

bool forked_by_init = false;

void TakeSignal(int) {}

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Exit status 3 gives 3; an end by SIGKILL (9) gives 137.
int StatusCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

bool ForkedByNamespaceInit() { return forked_by_init; }

void StayAsNamespaceInit() {
  const int passed[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGCHLD);
  for (int sig : passed) sigaddset(&taken, sig);
  // Blocked before the fork: a signal that comes meanwhile waits for the
  // one process that takes it.
  sigprocmask(SIG_BLOCK, &taken, nullptr);
  // Buffered output is written before the fork copies the buffers, so it cannot appear twice.
  fflush(nullptr);
  const pid_t server = fork();
  if (server < 0) {
    fprintf(stderr, "vantord: cannot fork the server from the first process of its pid namespace: %s\n",
            strerror(errno));
    _exit(EXIT_RUNTIME);
  }
  if (server == 0) {
    forked_by_init = true;
    return;
  }

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = TakeSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
  for (int sig : passed) sigaction(sig, &action, nullptr);

  bool ended = false;
  int status = 0;
  int64_t drain_until = 0;
  for (;;) {
    // Pending SIGCHLDs merge into one, so a single signal may stand for several ended children:
    // reap until none is left to collect.
    for (;;) {
      int reaped = 0;
      const pid_t pid = waitpid(-1, &reaped, WNOHANG);
      if (pid == server) {
        ended = true;
        status = reaped;
        drain_until = NowMs() + kInitDrainSeconds * 1000;
        continue;
      }
      if (pid > 0) continue;
      if (pid < 0 && errno == EINTR) continue;
      // No process is left in the namespace but this one.
      if (pid < 0 && ended) _exit(StatusCode(status));
      break;
    }
    siginfo_t info;
    int sig;
    if (ended) {
      // Counted afresh each turn, so orphans that end meanwhile do not lengthen the wait; 2500 ms
      // left becomes 2 s and 500000000 ns.
      const int64_t left = drain_until - NowMs();
      if (left <= 0) _exit(StatusCode(status));
      timespec wait = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
      sig = sigtimedwait(&taken, &info, &wait);
    } else {
      sig = sigwaitinfo(&taken, &info);
    }
    // A reaped server's pid may be reused, so nothing is sent to it after its end.
    if (sig <= 0 || sig == SIGCHLD || ended) continue;
    kill(server, sig == SIGINT ? SIGTERM : sig);
  }
}

}  // namespace IcapServer
