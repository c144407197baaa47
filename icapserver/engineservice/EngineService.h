// The engine service's processes as the server starts and stops them.
//
// MoxEngine_Init starts the engine-manager daemon once per process life (a
// later call, also in a forked child, does nothing while the daemon answers
// at its socket; when it does not, the caller starts a new daemon at the
// same socket path, after ending what is left of the old one and of its
// local scan servers; in a new folder under a fresh name when the folder's
// name no longer leads to a private folder of the service's user, a link
// or another user's folder planted there, which is left alone, never
// connected to nor cleared; the processes forked from the one that started
// the service, before or after, follow the move): a Comm server of the
// "manager" interface in mode 0, listening on "ke<pid><random>" inside a
// private folder (mode 0700) under TMP, else TEMP, else /tmp. The daemon
// owns the one engine of the service, loads the bases into it and, when a
// client asks after a successful load, forks the local scan server (mode 1,
// "server_local", a worker per connection) on a new socket of that folder;
// a reload stops that server, or the server goes (killed), and the next
// request starts another one at a new path. A failure raises MoxEngineError code 3;
// when a renewal fails the paths stay, and the next call tries again (the
// folder is made again when a cleaner has removed it). The service's
// processes are signalled only while they are provably the ones started
// (Comm_Group_Signal): a daemon that no longer answers is ended with the
// local scan servers found as its children or through their sockets (looked
// for again until no process of the service holds such a socket, for a few
// seconds after the first look and after the last that ended a server; a
// server that could not be ended is reported through
// MoxEngine_SetWarningLog).
//
// MoxEngine_Finit stops the daemon (SIGRTMIN+3 to its process group; the
// daemon stops its local scan server first), waits for its processes to
// end (a daemon that has not ended within seconds, one that no longer
// answers, is killed, and its local scan servers with it), and removes the
// socket and the folder. Every removal inside the
// folder goes through a descriptor of the folder opened without following
// a link at its name and checked to be a private folder of the service's
// user (Comm_Private_Dir_Open).
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_ENGINESERVICE_H
#define ICAPSERVER_ENGINESERVICE_ENGINESERVICE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <string>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/MoxEngineError.h"

void MoxEngine_Init();
void MoxEngine_Finit();
// The daemon of now, as a number that every start of a daemon makes new;
// the processes forked from the one that started the service (the
// server's manager and its children) see the same number.
uint32_t MoxEngine_DaemonNumber();
// Marks the daemon numbered `daemon` (the daemon of now without an
// argument) as not answering: a call to it found it stopped (a stopped
// daemon still takes connections at its socket) or ended, or silent (it
// took no call and answered none for the caller's silence limit), or was
// given up while the daemon worked on it. The mark is
// seen by every process forked from the one that started the service, so
// that a child's call that met the daemon stopped reaches the server's
// manager; a mark for a daemon that has been replaced since counts for
// nothing. The next MoxEngine_Init of the process that started the service
// then replaces the daemon as it replaces a dead one, and MoxEngine_Finit
// ends it without waiting for it. A new mark calls the notice (below).
void MoxEngine_DaemonUnanswered(uint32_t daemon);
void MoxEngine_DaemonUnanswered();
// Whether the daemon of now counts as not answering (until a new one is
// started).
bool MoxEngine_Unanswered();
// Called in the process that makes a new mark: the server wakes its
// manager with it, which replaces the daemon. Null (the default): none.
// Process-wide; inherited through fork.
void MoxEngine_SetUnansweredNotice(void (*notice)());
// Where the service reports what it could not do and went on without (a
// replaced daemon's local scan server that could not be ended): one line
// of text per call. Null (the default): the system log, as a warning.
// Process-wide; inherited through fork.
void MoxEngine_SetWarningLog(void (*log)(const char* text));

// The daemon's progress, as every process forked from the one that started
// the service sees it: a count that the daemon of now advances as it takes
// each call and again as it has answered it, and at each step of real work
// inside a call (each step of a load of the bases, each wait step of its
// local scan server's stop while that server's scans advance or its
// processes end); a start of a daemon advances it too. With it the moment
// of the last advance (MoxEngine_NowMs). A daemon that works through the
// calls of many processes one at a time, or through one long call,
// advances it all along, however long one caller waits; one that does
// nothing (stopped, hung, held) leaves it as it was. Nothing advances it
// by the clock alone. False where no process of the service shares it.
bool MoxEngine_DaemonProgress(uint32_t* count, int64_t* at_ms);
// The clock of those moments (milliseconds, monotonic, the same in every
// process).
int64_t MoxEngine_NowMs();

// A pause of the scans of every process forked from the one that started
// the service, around a load of the bases: the server's manager sets it
// before it looks whether a process still scans, and clears it once the
// load is over. A process that starts a scan marks itself busy first (where
// the manager looks) and then asks here: with the pause set it holds the
// scan back, so that no scan is sent after the manager's look found it
// idle, whatever the moment its signal to pause reaches it; and it does
// not call the daemon to renew its clients meanwhile (the daemon serves
// the load first). Both sides use sequentially consistent order. Where no
// process of the service shares the record: never paused.
void MoxEngine_PauseScans(bool paused);
bool MoxEngine_ScansPaused();

// The loads of the bases that the daemons have begun, as every process
// forked from the one that started the service sees them: a load stops
// the daemon's local scan server (its scans end without a reply) before
// it loads, and the next GetLocalServer starts a new one at a new path.
// A client whose local scan server was asked for before the count moved
// holds connections to a server that a load has ended. Whether a load has
// begun and not yet ended (a daemon that ended meanwhile ends it too).
// Where no process of the service shares the record: 0 and false.
uint32_t MoxEngine_LoadsBegun();
bool MoxEngine_LoadRunning();

// Watches the daemon over a wait, one look at a time: Stopped() holds
// once every look for kConfirmMs has found the daemon's process stopped
// (an operator's SIGSTOP, state 'T') or held by a tracer ('t'). A look that
// finds it running starts the count again, so a daemon that a tracer holds
// only for moments does not count. The daemon is the one on record, or,
// where that one has gone (a process forked before the daemon was
// replaced), the process that listens at the daemon's socket now; with
// neither, nothing counts.
class MoxDaemonWatch {
 public:
  static const int64_t kConfirmMs = 1000;
  // Looks once.
  bool Stopped();
  // The last look found it stopped (not yet for kConfirmMs, perhaps).
  bool Stopping() const { return since_ms_ != 0; }

 private:
  bool known_ = false;  // daemon_ was found at the first look
  Comm_Process_Identity daemon_ = {0, 0, 0, -1, 0};
  int64_t since_ms_ = 0;  // the first look of a run of stopped looks; 0: none
};

// Whether the daemon has stopped, by looks 100 ms apart: false at the first
// look that finds it running, true after kConfirmMs of stopped looks.
bool MoxEngine_DaemonStopped();

// The daemon's socket path; empty before MoxEngine_Init and after
// MoxEngine_Finit.
const std::string& Manager_Get_Manager_Address();

// False when the service was started and its daemon no longer listens at
// its socket (killed, or its socket removed with the folder): clients
// cannot reach it, whatever a connection made before still gets.
bool MoxEngine_Reachable();

// Whether the daemon of now has provably ended: its socket inside the
// service's own folder refuses connections or has gone from it, or, in a
// process that knows the daemon of now (the one that started it, and those
// forked from it since), no process of its group runs any more
// (Comm_Group_Is_Running with ESRCH): a leader that has ended counts as
// ended while it waits to be reaped. What cannot be looked at for a
// passing reason (a full descriptor table), and a folder that is gone or
// not the service's own, prove nothing: false.
bool MoxEngine_DaemonGone();

// Whether the socket path lies in a private folder of the service's user
// (not a link at the folder's name, not another user's folder): the
// service's clients connect to nothing else. False also when that cannot be
// told for a passing reason (a full descriptor table), with errno then
// other than ENOENT and those of Comm_Private_Dir_Is_Foreign.
bool MoxEngine_InServiceFolder(const std::string& path);

// The longest temporary folder (TMP) under which every socket path of the
// service fits a UNIX socket address; MoxEngine_Init refuses a longer one.
size_t MoxEngine_TempFolderLimit();

#endif  // ICAPSERVER_ENGINESERVICE_ENGINESERVICE_H
