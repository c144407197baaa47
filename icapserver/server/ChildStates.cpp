/*
 * Turns the kernel's wait reports into a set of stopped children: collecting consumes a report and
 * updates the set, while a state query peeks at a report still queued and otherwise falls back on
 * the set.
 */
#include "icapserver/server/ChildStates.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "icapserver/server/ServerLog.h"

namespace IcapServer {

bool ChildStates::Collect(pid_t* pid, int* status) {
  pid_t got;
  do {
    *status = 0;
    got = waitpid(-1, status, WNOHANG | WUNTRACED | WCONTINUED);
  } while (got < 0 && errno == EINTR);
  // Zero means children exist but none has news; a negative result includes having no children.
  // `pid` then stays untouched, though `status` is already zeroed.
  if (got <= 0) return false;
  *pid = got;
  if (WIFSTOPPED(*status))
    stopped_.insert(got);
  else
    stopped_.erase(got);
  return true;
}

ChildStates::State ChildStates::Of(pid_t pid) const {
  if (pid <= 0) return kUnknown;
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (waitid(P_PID, pid, &info, WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED) != 0) return kUnknown;
  // With WNOHANG, waitid also succeeds when nothing is pending, leaving si_pid 0, so the set
  // decides below.
  if (info.si_pid == pid) {
    switch (info.si_code) {
      case CLD_STOPPED:
        return kStopped;
      case CLD_CONTINUED:
        return kRunning;
      default:
        return kEnded;
    }
  }
  return stopped_.count(pid) != 0 ? kStopped : kRunning;
}

// Reads the set alone: after a SIGCONT not yet collected it still answers true, where Of already
// gives kRunning.
bool ChildStates::ChildStopped(pid_t pid) const { return stopped_.count(pid) != 0; }

void ChildStates::HolderEnded(pid_t holder, bool stopped) const {
  if (!LogOn(MoxLog::INFO)) return;
  if (stopped)
    Log->PutLog(true, MoxLog::INFO,
                "PROCESS pid = %d Child mgr (%d) is stopped holding a score board's lock, KILL signal was sent",
                static_cast<int>(getpid()), static_cast<int>(holder));
  else
    Log->PutLog(true, MoxLog::INFO,
                "PROCESS pid = %d Child mgr (%d) has held a score board's lock for %d s, KILL signal was sent",
                static_cast<int>(getpid()), static_cast<int>(holder), Ipc::ShmLocker::kHeldMilliseconds / 1000);
}

}  // namespace IcapServer
