#include "icapserver/engineservice/EngineService.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/EngineDaemon.h"
#include "icapserver/engineservice/ScanWorker.h"
#include "icapserver/engineservice/ServiceFolder.h"
#include "icapserver/engineservice/ServiceInternal.h"
#include "icapserver/engineservice/ServiceProcesses.h"
#include "icapserver/engineservice/ServiceRecord.h"

using namespace engine_service;

namespace {

// Ends the local scan servers that still listen on sockets of the
// service's folder, and removes the socket files there (through the
// folder's descriptor: nothing in a folder that is not the service's own).
void ClearLocalServers() {
  EndLocalServers();
  const int folder = Comm_Private_Dir_Open(service_dir.c_str());
  if (folder < 0) return;
  const size_t slash = manager_path.rfind('/');
  Comm_Private_Dir_Clear(folder, slash == std::string::npos ? nullptr : manager_path.c_str() + slash + 1);
  close(folder);
}

// Whether a signal to a group was left unsent, or a group's check failed,
// for a passing reason (a full descriptor table), as against a group that
// provably is not the recorded one (ESRCH) or may not be signalled (EPERM).
bool Unchecked(int error) { return error != ESRCH && error != EPERM; }

std::string UncheckedDaemon(int error) {
  return std::string("Cannot check the engine service's daemon ") + strerror(error);
}

// Whether what this process knows of the service can be looked at now: its
// folder opens (or is found gone, or not the service's own) and its daemon's
// group is identified (or found ended). False with the reason when a
// passing failure (a full descriptor table, no memory) hides either: then
// nothing may be decided, changed or forgotten.
bool StateCheckable(std::string* reason) {
  if (!service_dir.empty()) {
    const int fd = Comm_Private_Dir_Open(service_dir.c_str());
    bool foreign = false;
    if (fd >= 0) {
      close(fd);
    } else if (errno != ENOENT) {
      *reason = OpenFailure(service_dir, &foreign);
      if (!foreign) return false;
    }
  }
  if (DaemonKnown() && !Comm_Group_Is_Recorded(&DaemonIdentity()) && Unchecked(errno)) {
    *reason = UncheckedDaemon(errno);
    return false;
  }
  return true;
}

// Ends what is left of a daemon that no longer answers: its process group,
// and the local scan servers it started. A group is signalled only while it
// is provably the service's; one that cannot be checked for a passing
// reason stays known (MoxEngineError with the reason).
void ClearDeadDaemon() {
  // Killed first: a daemon that still works on a request nobody waits for
  // would take the stop signal only once it is done, and the stop waits.
  if (DaemonKnown() && !Comm_Group_Signal(&DaemonIdentity(), SIGKILL) && Unchecked(errno))
    throw MoxEngineError(MOX_ERR_SERVICE_START, UncheckedDaemon(errno));
  if (manager_table.stop != nullptr) {
    (*manager_table.stop)();
    delete manager_table.stop;
    manager_table.stop = nullptr;
  }
  ForgetDaemon();
  ClearLocalServers();
  Comm_Private_Socket_Remove(manager_path.c_str());
}

}  // namespace

void MoxEngine_Init() {
  FollowAddress();
  if (!manager_path.empty()) {
    // Started already: nothing to do while the daemon answers. One that no
    // longer does is replaced by a new daemon at the same path, so that
    // every client finds it where it was; at a new path in a new folder
    // when the folder's name no longer leads to the service's own folder.
    // (The server calls this only from its manager process, which
    // daemonizing has made a fork of the process that started the
    // service.) A daemon that did not answer in time, or has stopped, is
    // replaced although its socket still takes connections. A folder or a
    // daemon that cannot be looked at for a passing reason (a full
    // descriptor table) fails the call with that reason and changes nothing.
    std::string reason;
    if (!StateCheckable(&reason)) throw MoxEngineError(MOX_ERR_SERVICE_START, reason);
    if (Listening(manager_path) && !MoxEngine_Unanswered() && !MoxEngine_DaemonStopped()) return;
    ClearDeadDaemon();
    StartDaemon();
    return;
  }
  if (!engine_maker_set) EngineService_SetEngineMaker(ScanWorker_DefaultMaker());
  if (Comm_Proto_Trans(COMM_TRANSPORT_UNIX) == nullptr) Comm_Init();
  // A socket path that does not fit a socket address would be cut by the
  // messaging layer and never be reached: refused before anything starts.
  const std::string temp = TempBase();
  if (temp.size() > MoxEngine_TempFolderLimit())
    throw MoxEngineError(MOX_ERR_SERVICE_START,
                         "The temporary folder " + temp + " is " + std::to_string(temp.size()) +
                             " bytes long: the engine service's socket paths in it would pass the " +
                             std::to_string(kLongestSocketPath) + " bytes of a UNIX socket address (at most " +
                             std::to_string(MoxEngine_TempFolderLimit()) + " bytes)");
  NewServiceDir(&service_dir, &manager_path);
  MapSharedAddress();
  PublishAddress();
  try {
    StartDaemon();
  } catch (const MoxEngineError&) {
    // Nothing was started: nothing is left behind.
    Comm_Private_Dir_Remove(service_dir.c_str());
    service_dir.clear();
    manager_path.clear();
    PublishAddress();
    throw;
  }
}

bool MoxEngine_Reachable() {
  FollowAddress();
  return manager_path.empty() || Listening(manager_path);
}

bool MoxEngine_DaemonGone() {
  FollowAddress();
  if (manager_path.empty() || manager_path.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
  // Only where the daemon on record is the daemon of now: a process forked
  // before a replacement knows the one before. A leader that has ended and
  // waits to be reaped (by an init that reaps late, or a subreaper) runs no
  // more: its socket may still have taken connections in its last moments,
  // so the socket's answer below would not prove its end.
  if (own_daemon_number == MoxEngine_DaemonNumber() && DaemonKnown() && !Comm_Group_Is_Running(&DaemonIdentity()) &&
      errno == ESRCH)
    return true;
  if (InOwnFolder(manager_path) != 1) return false;
  int error = 0;
  const int fd = ConnectWithoutWait(manager_path, &error);
  if (fd < 0) return false;
  close(fd);
  return error == ECONNREFUSED || error == ENOENT;
}

void MoxEngine_Finit() {
  FollowAddress();
  // A folder or a daemon that cannot be looked at for a passing reason (a
  // full descriptor table): nothing is stopped, removed or forgotten, and a
  // later call ends them.
  std::string reason;
  if (!StateCheckable(&reason)) return;
  if (manager_table.stop != nullptr) {
    // A daemon that did not answer (stopped, or busy with a request that
    // nobody waits for) would take the stop signal only once it is done.
    if (MoxEngine_Unanswered() && DaemonLeadsGroup()) Comm_Group_Signal(&DaemonIdentity(), SIGKILL);
    const int stopped = (*manager_table.stop)();
    delete manager_table.stop;
    manager_table.stop = nullptr;
    if (stopped != COMM_OK && DaemonKnown()) return;
    if (DaemonLeadsGroup()) AwaitGroupEnd(DaemonIdentity());
  } else if (DaemonKnown()) {
    // A stop that could not check the daemon left it known: stopped here
    // through its identity.
    if (!Comm_Group_Signal(&DaemonIdentity(), SIGRTMIN + 3) && Unchecked(errno)) return;
    Comm_Group_Signal(&DaemonIdentity(), SIGCONT);
    AwaitGroupEnd(DaemonIdentity());
  }
  // A daemon that ended before (killed) left its local scan server behind.
  if (!service_dir.empty()) ClearLocalServers();
  ForgetDaemon();
  NewDaemonNumber();
  if (!manager_path.empty()) Comm_Private_Socket_Remove(manager_path.c_str());
  manager_path.clear();
  if (!service_dir.empty()) Comm_Private_Dir_Remove(service_dir.c_str());
  service_dir.clear();
  PublishAddress();
}

namespace {

// The identity of the process that listens at the daemon's socket now, by
// the socket's credentials: a process forked before the daemon was last
// replaced has only the one before on record. False when nobody listens,
// or the socket's folder is not the service's own (not connected to).
bool ListenerIdentity(Comm_Process_Identity* out) {
  const std::string& path = Manager_Get_Manager_Address();
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path) || InOwnFolder(path) <= 0) return false;
  int error = 0;
  const int fd = ConnectWithoutWait(path, &error);
  if (fd < 0) return false;
  struct ucred peer;
  socklen_t length = sizeof(peer);
  const bool known = error == 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 1 &&
                     Comm_Process_Identify(peer.pid, out) == COMM_OK;
  close(fd);
  return known;
}

}  // namespace

bool MoxDaemonWatch::Stopped() {
  if (!known_) {
    known_ = true;
    daemon_ = DaemonIdentity();
    Comm_Process_Identity now;
    if (daemon_.pid <= 1 || Comm_Process_Identify(daemon_.pid, &now) != COMM_OK ||
        now.start_time != daemon_.start_time) {
      if (!ListenerIdentity(&daemon_)) daemon_ = Comm_Process_Identity{0, 0, 0, -1, 0};
    }
  }
  return StoppedLongEnough(daemon_.pid > 1 && Comm_Process_Is_Stopped(&daemon_), &since_ms_);
}

bool MoxEngine_DaemonStopped() {
  MoxDaemonWatch watch;
  while (!watch.Stopped()) {
    if (!watch.Stopping()) return false;
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}
