// The engine-manager daemon (EngineDaemon.h): its start, its state, the
// operations of "manager" it serves and its local scan server.
#include "icapserver/engineservice/EngineDaemon.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/EngineService.h"
#include "icapserver/engineservice/MoxAVerror.h"
#include "icapserver/engineservice/ScanWorker.h"
#include "icapserver/engineservice/ServiceFolder.h"
#include "icapserver/engineservice/ServiceInternal.h"
#include "icapserver/engineservice/ServiceProcesses.h"
#include "icapserver/engineservice/ServiceRecord.h"

using namespace engine_service;

namespace engine_service {

manager_server_ops manager_table = {};
bool engine_maker_set = false;

}  // namespace engine_service

namespace {

// The daemon this process started (EngineDaemon.h).
Comm_Instance* manager_instance = nullptr;
pid_t daemon_group = 0;
Comm_Process_Identity daemon_identity = {0, 0, 0, -1, 0};

WorkerEngineMaker engine_maker = nullptr;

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
// For the stop signal: what the handler needs, without allocation. The
// identity is valid while local_group is set.
volatile pid_t local_group = 0;
Comm_Process_Identity local_identity = {0, 0, 0, -1, 0};
// The local scan server's acceptor (Comm_Server_Set_Acceptor_Hook), which
// serves its socket once the leader has handed it over: written by the
// acceptor as it starts, read by the daemon. A page mapped shared by the
// daemon before it forks its first local scan server; 0: no acceptor yet
// (the leader itself serves).
struct LocalAcceptor {
  std::atomic<int32_t> pid;
  // Every beat of a scan of the local scan server (ScanWorker_SetBeatCount).
  std::atomic<uint32_t> beats;
};
LocalAcceptor* local_acceptor = nullptr;
char local_path_copy[kPathSize + 1] = "";

// Stops the local scan server from the daemon's stop signal: only calls
// that are safe in a handler. The daemon adopts the server's processes
// (child subreaper) and ignores SIGCHLD, so they vanish from the group as
// they end. A stopped (SIGSTOP) server takes the stop signal only once it
// runs again, so SIGCONT follows it. A group that is no longer the one
// started (its processes ended, its number perhaps taken) is left alone.
void StopLocalFromSignal() {
  if (getpid() != daemon_pid) return;
  const pid_t group = local_group;
  if (group > 1) {
    const Comm_Process_Identity leader = local_identity;
    if (leader.pid == group && Comm_Group_Signal(&leader, SIGRTMIN + 3)) {
      Comm_Group_Signal(&leader, SIGCONT);
      const int64_t end = NowMs() + 120 * 1000;
      int64_t pause_ms = 1;
      while (Comm_Group_Is_Recorded(&leader) && NowMs() < end) Rest(&pause_ms);
      Comm_Group_Signal(&leader, SIGKILL);
    }
  }
  if (local_path_copy[0] != '\0') Comm_Private_Socket_Remove(local_path_copy);
}

void OnDaemonSignal(int sig) {
  comm_signal_enter();
  if (sig == SIGRTMIN + 3) {
    StopLocalFromSignal();
    comm_server_stop();
  }
  comm_signal_leave();
}

void OnLocalAcceptorStart() {
  if (local_acceptor != nullptr) local_acceptor->pid.store(static_cast<int32_t>(getpid()), std::memory_order_release);
}

void OnLocalServerStart() {
  ScanWorker_InstallSignals();
  Comm_Server_Set_Request_Hook(ScanWorker_RequestReceived);
  Comm_Server_Set_Acceptor_Hook(OnLocalAcceptorStart);
}

// The daemon's progress as it takes a call (before its acknowledgement)
// and once it has done the call's work: the service's clients tell by it a
// daemon that works through calls, however many wait, from one that takes
// none (MoxEngine_DaemonProgress).
void OnDaemonProgress() {
  if (getpid() == daemon_pid) NoteProgress();
}

// The beats of the local scan server's scans as the daemon's wait for its
// stop last saw them.
uint32_t seen_local_beats = 0;

// A step of the daemon's wait for its local scan server to stop (a load
// stops the server of the bases before, a GetLocalServer one that has gone
// or stopped): the daemon advances with the server, as a process of it
// ends or its scans beat (they end at their next beat, or, in an engine
// that honours a cancel only after a while, beat on until then). A server
// whose processes do nothing (hung, stopped, held) leaves the daemon
// without progress.
void OnLocalStopWait(int ended) {
  const uint32_t beats = local_acceptor != nullptr ? local_acceptor->beats.load(std::memory_order_relaxed) : 0;
  if (ended != 0 || beats != seen_local_beats) OnDaemonProgress();
  seen_local_beats = beats;
}

void OnDaemonStart() {
  Comm_Server_Set_Request_Hook(OnDaemonProgress);
  Comm_Server_Set_Stop_Wait_Hook(OnLocalStopWait);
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

bool LocalServerStopped();

void OpGetLocalServer(GetLocalServerReply* reply) {
  if (!bases_loaded) {
    reply->error_code = MOX_ERR_NO_BASES;
    reply->error_text = CommText("bases are not loaded");
    return;
  }
  // A local scan server that has stopped is killed at once: it would take
  // the stop signal only once let run again, and its scans are lost either
  // way (their clients get an error).
  const bool stopped = local_started && LocalServerStopped();
  if (stopped) Comm_Group_Signal(&local_identity, SIGKILL);
  if (local_started && (stopped || !Listening(local_path))) {
    // The local scan server has gone (killed) or has stopped: what is left
    // of it is ended and a new one takes its place, so that a dead socket
    // path is never handed out.
    Local_Server_Stop();
    local_started = false;
  }
  if (!local_started) {
    // A folder that is no longer the service's own is left to the process
    // that started the service, which moves to a new one with a new daemon.
    std::string path;
    std::string reason;
    bool foreign = false;
    const int folder = OpenServiceDir(&reason, &foreign);
    const bool made = folder >= 0 && MakeSocketPath(folder, service_dir, &path, &reason);
    if (folder >= 0) close(folder);
    if (!made) {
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

// The operations as the daemon serves them: each advances the progress
// once its work is done.
void ServeInit(ManagerInitRequest* request, RpcStatusReply* reply) {
  OpInit(request, reply);
  OnDaemonProgress();
}

void ServeLoadBases(LoadBasesRequest* request, LoadBasesReply* reply) {
  // Counted before the local scan server stops: a client that meets the
  // stopped server tells the load's end of its scans from a failure.
  NoteLoadBegins();
  {
    // Ended however the load ends, an exception included.
    struct LoadEnds {
      ~LoadEnds() { NoteLoadEnds(); }
    } ends;
    OpLoadBases(request, reply);
  }
  OnDaemonProgress();
}

void ServeGetLocalServer(GetLocalServerReply* reply) {
  OpGetLocalServer(reply);
  OnDaemonProgress();
}

void OpFinit(RpcStatusReply*) {
  if (manager_table.stop != nullptr) (*manager_table.stop)();
  DaemonExit();
  delete engine;
  engine = nullptr;
  ScanWorker_SetEngine(nullptr, std::string());
  comm_exit();
}

// The local scan server's acceptor as it runs now, provably a member of
// the server's group: in the group, in the leader's session and started no
// earlier than the leader (a number taken by another process since fails
// this). False when there is none (yet), or it has ended.
bool LocalAcceptorIdentity(Comm_Process_Identity* out) {
  const pid_t acceptor = local_acceptor != nullptr ? local_acceptor->pid.load(std::memory_order_acquire) : 0;
  if (acceptor <= 1 || getpgid(acceptor) != local_group) return false;
  return Comm_Process_Identify(acceptor, out) == COMM_OK && out->session == local_identity.session &&
         out->start_time >= local_identity.start_time && getpgid(acceptor) == local_group;
}

// One look at the local scan server: whether the process that serves its
// socket is stopped (by a stop signal, or held by a tracer): its leader
// until the first connection, then the acceptor that the leader handed the
// socket to (LocalAcceptor). The daemon serves every call of the service
// one at a time and makes this look at each GetLocalServer, so it reads
// the /proc/<pid>/stat of these two processes only, never the whole
// process table, which on a host with many processes would make every
// call slow. A worker that has stopped alone holds only its own scan,
// which its client ends at the scan's time limit.
bool LocalServerStoppedNow() {
  const pid_t group = local_group;
  if (group <= 1 || local_identity.pid != group) return false;
  if (Comm_Process_Is_Stopped(&local_identity)) return true;
  Comm_Process_Identity acceptor;
  return LocalAcceptorIdentity(&acceptor) && Comm_Process_Is_Stopped(&acceptor);
}

// Whether the local scan server has stopped, by looks 100 ms apart: false
// at the first look that finds none of its processes stopped, true after
// MoxDaemonWatch::kConfirmMs of stopped looks.
bool LocalServerStopped() {
  int64_t since_ms = 0;
  while (!StoppedLongEnough(LocalServerStoppedNow(), &since_ms)) {
    if (since_ms == 0) return false;
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace

void EngineService_LoadStep() { OnDaemonProgress(); }

void EngineService_SetEngineMaker(WorkerEngineMaker maker) {
  engine_maker = maker;
  engine_maker_set = true;
}

int Local_Server_Start(const char* path) {
  local_path = path;
  if (local_acceptor == nullptr) {
    void* page = mmap(nullptr, sizeof(LocalAcceptor), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) local_acceptor = new (page) LocalAcceptor();
    if (local_acceptor != nullptr) ScanWorker_SetBeatCount(&local_acceptor->beats);
  }
  // The server started now has no acceptor yet (the one before has been
  // stopped).
  if (local_acceptor != nullptr) local_acceptor->pid.store(0, std::memory_order_release);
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
    Comm_Private_Socket_Remove(path);
    local_path.clear();
    return MOX_ERR_LOCAL_SERVER;
  }
  local_instance = instance;
  local_group = 0;
  Comm_Process_Identity_Release(&local_identity);
  local_identity = Comm_Instance_Server_Identity(instance);
  local_group = Comm_Instance_Server_Group(instance);
  snprintf(local_path_copy, sizeof(local_path_copy), "%s", path);
  return 0;
}

void Local_Server_Stop() {
  if (local_table.stop == nullptr || local_instance == nullptr) return;
  (*local_table.stop)();
  Comm_Private_Socket_Remove(local_path.c_str());
  local_instance = nullptr;
  delete local_table.stop;
  local_table.stop = nullptr;
  local_group = 0;
  Comm_Process_Identity_Release(&local_identity);
  local_identity = Comm_Process_Identity{0, 0, 0, -1, 0};
  local_path_copy[0] = '\0';
}

namespace engine_service {

void StartDaemon() {
  engine_created = bases_loaded = local_started = false;
  local_path.clear();
  std::string reason;
  bool foreign = false;
  int folder = OpenServiceDir(&reason, &foreign);
  if (folder < 0 && foreign) {
    NewServiceDir(&service_dir, &manager_path);
    PublishAddress();
    folder = OpenServiceDir(&reason, &foreign);
  }
  if (folder < 0) throw MoxEngineError(MOX_ERR_SERVICE_START, reason);
  close(folder);
  auto fail = [](Comm_Instance* instance) {
    if (instance != nullptr) Comm_Instance_Destroy(instance, 1);
    throw MoxEngineError(MOX_ERR_SERVICE_START);
  };
  Comm_Instance* instance = nullptr;
  if (Comm_Instance_Create(&instance) != COMM_OK) fail(nullptr);
  if (Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, manager_path.c_str()) != COMM_OK) fail(instance);
  manager_table = manager_server_ops{nullptr, ServeInit, OpFinit, ServeLoadBases, ServeGetLocalServer};
  rpc_server_pair pair = {instance, COMM_MODE_SINGLE};
  if (manager_Server_Sync(&pair, &manager_table, OnDaemonStart) != COMM_OK) {
    delete manager_table.stop;
    manager_table.stop = nullptr;
    Comm_Private_Socket_Remove(manager_path.c_str());
    fail(instance);
  }
  manager_instance = instance;
  daemon_group = Comm_Instance_Server_Group(instance);
  Comm_Process_Identity_Release(&daemon_identity);
  daemon_identity = Comm_Instance_Server_Identity(instance);
  NewDaemonNumber();
}

pid_t DaemonGroup() { return daemon_group; }

const Comm_Process_Identity& DaemonIdentity() { return daemon_identity; }

void ForgetDaemon() {
  manager_instance = nullptr;
  daemon_group = 0;
  Comm_Process_Identity_Release(&daemon_identity);
  daemon_identity = Comm_Process_Identity{0, 0, 0, -1, 0};
}

}  // namespace engine_service
