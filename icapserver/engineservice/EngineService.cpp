#include "icapserver/engineservice/EngineService.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/EngineStubs.h"
#include "icapserver/engineservice/MoxAVerror.h"
#include "icapserver/engineservice/ScanWorker.h"
#include "icapserver/engineservice/ServiceInternal.h"

namespace {

const int kPathSize = 4095;

// ---- Known in the process that called MoxEngine_Init ---------------------------
std::string manager_path;
std::string service_dir;
Comm_Instance* manager_instance = nullptr;
pid_t daemon_group = 0;
manager_server_ops manager_table = {};
// A call to the daemon passed its wait limit: it counts as dead.
bool daemon_unanswered = false;

WorkerEngineMaker engine_maker = nullptr;
bool engine_maker_set = false;

// ---- The daemon's state ------------------------------------------------------------
std::string local_path;
std::string bases_path;
std::string backup_path;
WorkerEngine* engine = nullptr;
bool engine_created = false;
bool bases_loaded = false;
bool local_started = false;
pid_t daemon_pid = 0;
int standard_set = -1;
int extended_set = -1;
Comm_Instance* local_instance = nullptr;
server_local_server_ops local_table = {};
// For the stop signal: what the handler needs, without allocation.
volatile pid_t local_group = 0;
char local_path_copy[kPathSize + 1] = "";

const char* TempBase() {
  for (const char* name : {"TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value && *value && access(value, R_OK | W_OK) == 0) return value;
  }
  return "/tmp";
}

// Reserves a fresh name "ke<pid><random>" in the folder: created
// exclusively, closed and removed again, so that the socket can take it.
bool MakeSocketPath(const std::string& folder, std::string* path, std::string* reason) {
  char buffer[kPathSize + 1];
  for (;;) {
    const int r = rand();
    snprintf(buffer, sizeof(buffer), "%s/ke%x%04x", folder.c_str(), static_cast<unsigned>(getpid()),
             static_cast<unsigned>(r));
    const int fd = open(buffer, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
    if (fd >= 0) {
      close(fd);
      unlink(buffer);
      *path = buffer;
      return true;
    }
    if (errno == EEXIST || errno == EAGAIN || errno == ETXTBSY) continue;
    *reason = "Cannot create a file in " + folder + " " + strerror(errno);
    return false;
  }
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Nap() {
  struct timespec ts = {0, 5 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// Whether a server listens at the socket path: a connect that does not
// wait. A server whose backlog is full still lives; a refused connect or a
// missing socket means that nobody serves the path any more.
bool Listening(const std::string& path, pid_t* peer = nullptr) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing known: take it as alive
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  } while (rc == -1 && errno == EINTR);
  const bool alive = rc == 0 || errno == EAGAIN;
  if (rc == 0 && peer != nullptr) {
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) &&
        cred.uid == geteuid())
      *peer = cred.pid;
  }
  close(fd);
  return alive;
}

// Stops the local scan server from the daemon's stop signal: only calls
// that are safe in a handler. The daemon adopts the server's processes
// (child subreaper) and ignores SIGCHLD, so they vanish from the group as
// they end.
void StopLocalFromSignal() {
  if (getpid() != daemon_pid) return;
  const pid_t group = local_group;
  if (group > 1) {
    kill(-group, SIGRTMIN + 3);
    const int64_t end = NowMs() + 120 * 1000;
    while (kill(-group, 0) == 0 && NowMs() < end) Nap();
    if (kill(-group, 0) == 0) kill(-group, SIGKILL);
  }
  if (local_path_copy[0] != '\0') unlink(local_path_copy);
}

void OnDaemonSignal(int sig) {
  comm_signal_enter();
  if (sig == SIGRTMIN + 3) {
    StopLocalFromSignal();
    comm_server_stop();
  }
  comm_signal_leave();
}

void OnLocalServerStart() { ScanWorker_InstallSignals(); }

void OnDaemonStart() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnDaemonSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGRTMIN + 3, &action, nullptr);
  sigaction(SIGRTMIN + 4, &action, nullptr);
  daemon_pid = getpid();
  // The local scan server's processes become the daemon's children once
  // their parents are gone, so that the daemon can wait for them.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

// ---- Operations of "manager" ------------------------------------------------------

char* CommText(const std::string& text) {
  char* out = static_cast<char*>(comm_malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void OpInit(ManagerInitRequest* request, RpcStatusReply*) {
  if (engine_created) return;
  engine_created = true;
  if (request->backup_path != nullptr) backup_path = request->backup_path;
  delete engine;
  engine = engine_maker ? engine_maker(backup_path) : nullptr;
  ScanWorker_SetEngine(engine, backup_path);
}

void OpLoadBases(LoadBasesRequest* request, LoadBasesReply* reply) {
  standard_set = extended_set = -1;
  ScanWorker_SetScanSets(-1, -1);
  bases_loaded = false;
  if (local_started) {
    Local_Server_Stop();
    local_started = false;
  }
  bases_path = request->bases_dir ? request->bases_dir : "";
  const bool extended = request->bases_set == MOX_BASES_EXTENDED;
  reply->error_code = MOX_ERR_NO_BASES;
  if (engine == nullptr) {
    reply->error_text = CommText(MoxAVerror::AsText(MoxAVerror::NOT_READY));
    return;
  }
  if (!engine->LoadBases(bases_path.c_str(), extended)) {
    reply->error_text = CommText(engine->ErrorText());
    return;
  }
  const MoxBasesInfo info = engine->BaseInfo();
  reply->base_name = info.name.empty() ? nullptr : CommText(info.name);
  reply->virus_count = info.virus_count;
  reply->record_count = info.record_count;
  reply->year = info.year;
  reply->day = info.day;
  reply->month = info.month;
  if ((extended && !engine->LoadScanSet(bases_path.c_str(), "orv_ext.set", &extended_set)) ||
      !engine->LoadScanSet(bases_path.c_str(), "orv.set", &standard_set)) {
    reply->error_text = CommText(engine->ErrorText());
    standard_set = extended_set = -1;
    return;
  }
  ScanWorker_SetScanSets(standard_set, extended_set);
  bases_loaded = true;
  reply->error_code = 0;
}

void OpGetLocalServer(GetLocalServerReply* reply) {
  if (!bases_loaded) {
    reply->error_code = MOX_ERR_NO_BASES;
    reply->error_text = CommText("bases are not loaded");
    return;
  }
  if (local_started && !Listening(local_path)) {
    // The local scan server has gone (killed): what is left of it is
    // stopped and a new one takes its place, so that a dead socket path is
    // never handed out.
    Local_Server_Stop();
    local_started = false;
  }
  if (!local_started) {
    std::string path;
    std::string reason;
    if (!MakeSocketPath(service_dir, &path, &reason)) {
      reply->error_code = MOX_ERR_SERVICE_START;
      reply->error_text = CommText("Cannot generate a file for localserver: " + reason);
      return;
    }
    const int rc = Local_Server_Start(path.c_str());
    if (rc != 0) {
      // Nothing runs: the next request tries again.
      reply->error_code = static_cast<uint32_t>(rc);
      reply->error_text = CommText("local server starting error");
      return;
    }
    local_started = true;
  }
  reply->socket_path = CommText(local_path);
}

// Stops the local scan server before the daemon ends; the daemon's own
// instance is gone by then and is not touched again.
void DaemonExit() {
  if (local_started && getpid() == daemon_pid) {
    Local_Server_Stop();
    local_started = false;
  }
}

void OpFinit(RpcStatusReply*) {
  if (manager_table.stop != nullptr) (*manager_table.stop)();
  DaemonExit();
  delete engine;
  engine = nullptr;
  ScanWorker_SetEngine(nullptr, std::string());
  comm_exit();
}

// Processes of the group that still run (zombies count as gone).
int LiveInGroup(pid_t group) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return kill(-group, 0) == 0 ? 1 : 0;
  int live = 0;
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 > line.size()) continue;
    std::istringstream fields(line.substr(close_paren + 2));
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') ++live;
  }
  closedir(proc);
  return live;
}

// Waits up to two minutes for the stopped group, then kills what is left.
void AwaitGroupEnd(pid_t group) {
  if (group <= 1) return;
  const int64_t end = NowMs() + 120 * 1000;
  while (LiveInGroup(group) > 0) {
    if (NowMs() >= end) {
      kill(-group, SIGKILL);
      break;
    }
    Nap();
  }
}

}  // namespace

void EngineService_SetEngineMaker(WorkerEngineMaker maker) {
  engine_maker = maker;
  engine_maker_set = true;
}

int Local_Server_Start(const char* path) {
  local_path = path;
  Comm_Instance* instance = nullptr;
  if (Comm_Instance_Create(&instance) != COMM_OK) return MOX_ERR_LOCAL_SERVER;
  if (Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, path) != COMM_OK) {
    Comm_Instance_Destroy(instance, 1);
    return MOX_ERR_LOCAL_SERVER;
  }
  ScanWorker_ResetFlags();
  local_table = server_local_server_ops{nullptr, ScanWorker_CheckFile};
  rpc_server_pair pair = {instance, COMM_MODE_FORK};
  if (server_local_Server_Sync(&pair, &local_table, OnLocalServerStart) != COMM_OK) {
    Comm_Instance_Destroy(instance, 1);
    delete local_table.stop;
    local_table.stop = nullptr;
    unlink(path);
    local_path.clear();
    return MOX_ERR_LOCAL_SERVER;
  }
  local_instance = instance;
  local_group = Comm_Instance_Server_Group(instance);
  snprintf(local_path_copy, sizeof(local_path_copy), "%s", path);
  return 0;
}

void Local_Server_Stop() {
  if (local_table.stop == nullptr || local_instance == nullptr) return;
  (*local_table.stop)();
  unlink(local_path.c_str());
  local_instance = nullptr;
  delete local_table.stop;
  local_table.stop = nullptr;
  local_group = 0;
  local_path_copy[0] = '\0';
}

namespace {

// Forks the daemon listening at manager_path inside service_dir.
void StartDaemon() {
  engine_created = bases_loaded = local_started = false;
  local_path.clear();
  auto fail = [](Comm_Instance* instance) {
    if (instance != nullptr) Comm_Instance_Destroy(instance, 1);
    Comm_Private_Dir_Remove(service_dir.c_str());
    service_dir.clear();
    manager_path.clear();
    throw MoxEngineError(MOX_ERR_SERVICE_START);
  };
  Comm_Instance* instance = nullptr;
  if (Comm_Instance_Create(&instance) != COMM_OK) fail(nullptr);
  if (Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, manager_path.c_str()) != COMM_OK) fail(instance);
  manager_table = manager_server_ops{nullptr, OpInit, OpFinit, OpLoadBases, OpGetLocalServer};
  rpc_server_pair pair = {instance, COMM_MODE_SINGLE};
  if (manager_Server_Sync(&pair, &manager_table, OnDaemonStart) != COMM_OK) {
    delete manager_table.stop;
    manager_table.stop = nullptr;
    unlink(manager_path.c_str());
    fail(instance);
  }
  manager_instance = instance;
  daemon_group = Comm_Instance_Server_Group(instance);
}

// Ends what is left of a daemon that no longer answers: its process group,
// and the local scan servers it started, found through the sockets they
// listen on in the service's folder (each leads its own process group).
void ClearDeadDaemon() {
  if (manager_table.stop != nullptr) {
    (*manager_table.stop)();
    delete manager_table.stop;
    manager_table.stop = nullptr;
  }
  if (daemon_group > 1 && daemon_group != getpgrp()) kill(-daemon_group, SIGKILL);
  manager_instance = nullptr;
  daemon_group = 0;
  if (DIR* folder = opendir(service_dir.c_str())) {
    while (struct dirent* entry = readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = service_dir + "/" + entry->d_name;
      if (path == manager_path) continue;
      pid_t peer = 0;
      if (Listening(path, &peer) && peer > 1) {
        // The peer is the process that listened, the leader of the server's
        // group; the group keeps its number after the leader has ended.
        pid_t group = getpgid(peer);
        if (group == -1) group = peer;
        if (group > 1 && group != getpgrp() && group != getpid()) kill(-group, SIGKILL);
      }
      unlink(path.c_str());
    }
    closedir(folder);
  }
  unlink(manager_path.c_str());
}

}  // namespace

void MoxEngine_Init() {
  if (!manager_path.empty()) {
    // Started already: nothing to do while the daemon answers. One that no
    // longer does is replaced by a new daemon at the same path, so that
    // every client finds it where it was. (The server calls this only from
    // its manager process, which daemonizing has made a fork of the
    // process that started the service.) A daemon that did not answer in
    // time is replaced although its socket still takes connections.
    if (Listening(manager_path) && !daemon_unanswered) return;
    daemon_unanswered = false;
    ClearDeadDaemon();
    StartDaemon();
    return;
  }
  if (!engine_maker_set) EngineService_SetEngineMaker(ScanWorker_DefaultMaker());
  if (Comm_Proto_Trans(COMM_TRANSPORT_UNIX) == nullptr) Comm_Init();
  char dir[kPathSize + 1];
  if (Comm_Private_Dir_Create(dir, sizeof(dir)) != COMM_OK)
    throw MoxEngineError(MOX_ERR_SERVICE_START,
                         std::string("Cannot create a file in ") + TempBase() + " " + strerror(errno));
  std::string path;
  std::string reason;
  if (!MakeSocketPath(dir, &path, &reason)) {
    Comm_Private_Dir_Remove(dir);
    throw MoxEngineError(MOX_ERR_SERVICE_START, reason);
  }
  service_dir = dir;
  manager_path = path;
  StartDaemon();
}

void MoxEngine_Finit() {
  if (manager_table.stop != nullptr) {
    (*manager_table.stop)();
    delete manager_table.stop;
    manager_table.stop = nullptr;
    AwaitGroupEnd(daemon_group);
  }
  manager_instance = nullptr;
  daemon_group = 0;
  daemon_unanswered = false;
  if (!manager_path.empty()) unlink(manager_path.c_str());
  manager_path.clear();
  if (!service_dir.empty()) Comm_Private_Dir_Remove(service_dir.c_str());
  service_dir.clear();
}

void MoxEngine_DaemonUnanswered() { daemon_unanswered = true; }

const std::string& Manager_Get_Manager_Address() { return manager_path; }
