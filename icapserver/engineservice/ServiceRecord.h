// What the process that started the service shares with the processes
// forked from it (the server's manager, its children): the daemon's socket
// path, the daemon's number and its mark as not answering, its progress,
// its loads of the bases and the pause of the scans, in a page mapped
// shared before the forks.
// Where the page is missing, each process keeps its own.
//
// Internal header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_SERVICERECORD_H
#define ICAPSERVER_ENGINESERVICE_SERVICERECORD_H

#include <cstdint>
#include <string>

namespace engine_service {

// The daemon's socket and the folder that holds it, as this process last
// knew them; the processes forked from the one that started the service
// learn a move to another folder through the shared record below.
extern std::string manager_path;
extern std::string service_dir;
// The daemon's number, where the shared record is missing.
extern uint32_t own_daemon_number;

// Publishes manager_path to the processes forked from this one.
void PublishAddress();

// Takes the published address (and its folder) when it differs from what
// this process knew: the service moved to a new folder after this process
// was forked.
void FollowAddress();

// A new page for a service that this process starts; one inherited from the
// process's parent belongs to the parent's service.
void MapSharedAddress();

// The daemon of now has moved on: it took a call, answered one, or has just
// been started.
void NoteProgress();

// A daemon has been started: it takes a new number, and a mark for the
// one before no longer counts (nor a load that it left unfinished).
void NewDaemonNumber();

// The daemon begins a load of the bases, which stops its local scan server
// first, and has ended one (MoxEngine_LoadsBegun, MoxEngine_LoadRunning).
void NoteLoadBegins();
void NoteLoadEnds();

// The clock of the progress moments (milliseconds, monotonic, the same in
// every process).
int64_t NowMs();

}  // namespace engine_service

#endif  // ICAPSERVER_ENGINESERVICE_SERVICERECORD_H
