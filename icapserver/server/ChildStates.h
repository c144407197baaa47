// IcapServer::ChildStates: what the manager process knows of the states of
// its children (running, stopped by a signal, ended), learnt only from what
// the kernel reports to their parent: the wait family's reports of a stop,
// a continue and an end. No number is looked up in /proc, so the answers
// hold in any pid namespace, also where /proc is another namespace's and
// its numbers name other processes or none.
//
// What it knows, and when:
// - Collect() takes the reports that have come (waitpid(-1, WNOHANG |
//   WUNTRACED | WCONTINUED)) one at a time and records each stop and
//   continue; an end is handed to the caller and the child forgotten. The
//   manager collects at each SIGCHLD (a child's stop, continue and end
//   each send one: its disposition has no SA_NOCLDSTOP) and at every turn.
// - Of(pid) answers from the report that the kernel still holds for the
//   child, if any (waitid with WNOWAIT, which leaves it for Collect), else
//   from the last stop or continue collected: a stop that the manager has
//   not collected yet is seen at once.
// What it cannot see: a child held by a tracer in a stop of the tracer's
// own (a ptrace stop is reported to the tracer only) counts as running; a
// child stopped and continued between two looks, whose reports were not
// collected meanwhile, counts as running. A process that is not a child of
// the calling process is kUnknown: the manager judges such a child as if
// it ran.
//
// Every generation of a restart shares one object: their children are
// children of the same process, collected by the same reaping. The object
// is also the score boards' LockWatch (Ipc::ShmLocker): the manager's waits
// for a board's lock learn from it that a holder was reported stopped, and
// a wait that ended a holder logs why, in the process that ended it.
//
// Internal header of the server component.
#ifndef ICAPSERVER_SERVER_CHILDSTATES_H
#define ICAPSERVER_SERVER_CHILDSTATES_H

#include <sys/types.h>

#include <set>

#include "icapserver/ipc/ShmLocker.h"

namespace IcapServer {

class ChildStates : public Ipc::LockWatch {
 public:
  enum State { kUnknown, kRunning, kStopped, kEnded };

  ChildStates() = default;
  ChildStates(const ChildStates&) = delete;
  ChildStates& operator=(const ChildStates&) = delete;

  // Takes one pending report of any child of this process: a stop or a
  // continue is recorded, an end forgets the child; `pid` and `status` (as
  // waitpid gives it) tell which. False when none is pending. An
  // interrupted call is repeated.
  bool Collect(pid_t* pid, int* status);
  // A child has just been forked as `pid`: a stop recorded for a process
  // that had the number before (one whose end another wait took) is
  // forgotten.
  void Started(pid_t pid) { stopped_.erase(pid); }
  // The state of the child `pid` now (see above).
  State Of(pid_t pid) const;
  bool Stopped(pid_t pid) const { return Of(pid) == kStopped; }

  // Ipc::LockWatch.
  bool ChildStopped(pid_t pid) const override;
  void HolderEnded(pid_t holder, bool stopped) const override;

 private:
  // The children whose last report collected was a stop.
  std::set<pid_t> stopped_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_CHILDSTATES_H
