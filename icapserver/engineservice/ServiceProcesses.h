// The end of the engine service's process groups: a wait for a stopped
// daemon's group (through its handle, Comm_Process_Identity) with a kill at
// its bound, and the clearing of the local scan servers whose sockets lie
// in the service's folder, whose holders /proc tells where it shows the
// service's own pid namespace (and the sockets themselves elsewhere). A
// group is signalled only while it is provably the one looked at. What
// could not be ended is reported through MoxEngine_SetWarningLog.
//
// Internal header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_SERVICEPROCESSES_H
#define ICAPSERVER_ENGINESERVICE_SERVICEPROCESSES_H

#include <cstdint>

#include "icapserver/comm/Comm.h"

namespace engine_service {

// One rest of a wait for processes to end: 1 ms at first, then twice as
// long each time up to 100 ms, so that a quick end is seen at once and a
// slow one costs little. Safe in a signal handler.
void Rest(int64_t* pause_ms);

// One look of a watch over a process that may have stopped: true once
// every look for MoxDaemonWatch::kConfirmMs has found it stopped. A look
// that finds it running starts the count (*since_ms, 0 for none) again.
bool StoppedLongEnough(bool stopped_now, int64_t* since_ms);

// How long a daemon told to stop may take to end: it stops its local scan
// server, whose scans have ended with the server's children, and ends.
const int64_t kDaemonStopMs = 10 * 1000;

// Waits up to kDaemonStopMs for the stopped daemon's group to end
// (Comm_Group_Is_Running), then kills what is left of it, if it is still
// the daemon's: a daemon that does not take the stop signal (one that no
// longer answers) never holds the server's stop.
void AwaitGroupEnd(const Comm_Process_Identity& leader);

// How long the clearing of the local scan servers looks on for the
// processes that hold their sockets after its first look, and again after
// each look that ended a server not ended before: a server's leader hands
// its socket to the acceptor it forks, perhaps only once a look has passed
// it (or as a killed server's end lets it go on), and the hand-over gets
// this long from the kill, however long the looks themselves take. An
// acceptor forked after a look shows at the next one, within moments; a
// socket still held after this is held where this process cannot see
// (another user's process hidden in /proc, a message that carries it and
// is never read), or by a process that does not end when killed.
const int64_t kLocalServersClearMs = 5 * 1000;
// A look that finds none of the sockets left counts only once another look
// this long after it agrees.
const int64_t kLocalServersAgreeMs = 250;

// Ends the local scan servers that still listen on sockets of the
// service's folder, whose socket files may be gone with the folder. A
// server's leader forks its acceptor at the first connection, hands it the
// socket and ends, so one look may find the socket held by no process it
// saw (the acceptor came after the look began, the leader had closed the
// socket when its turn came): the looks go on, killing each group found,
// until no socket of the folder is held by any but processes that are not
// the service's, or kLocalServersClearMs have passed since the first look
// or the last that ended a server. The time is checked before each look,
// and a look, once begun, reads every process's descriptors: on a crowded
// host one look may take seconds (20 s were seen beside 3,000 sockets
// that came and went), so the clearing takes kLocalServersClearMs after
// its last kill plus the look then under way, and a look's own time never
// shortens what a hand-over gets. The kernel hands the list of sockets out
// a page per read and goes on by position, so a reading taken while other
// sockets come and go may pass a socket over: a look that finds none left
// counts only once a look kLocalServersAgreeMs later agrees (sockets come
// and go in bursts, a reload's workers, say, and a reading at once would
// fall within the same burst). Before each reading of the socket list, the
// hook set by EngineService_SetClearingLookHook runs. Where /proc shows
// another pid namespace than the service's (a pid namespace that shares the
// host's /proc), no holder can be told from it: each socket left is asked
// instead who listens at it (a server's leader, whose number is its
// group's); one that cannot be asked (its file gone) is reported at the
// end as one held where this process cannot see.
void EndLocalServers();

}  // namespace engine_service

#endif  // ICAPSERVER_ENGINESERVICE_SERVICEPROCESSES_H
