#include "icapserver/engineservice/MoxEngine_Manager.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/EngineService.h"
#include "icapserver/engineservice/EngineStubs.h"
#include "icapserver/engineservice/MoxAvEngine.h"

namespace {

// Forks since the start, counted in each new child, so that the owner test
// of every call asks the kernel for the process id only after a fork.
volatile unsigned long forks_counted = 0;

void note_fork() { forks_counted = forks_counted + 1; }

pid_t ThisProcess() {
  static const int registered = pthread_atfork(nullptr, nullptr, note_fork);
  (void)registered;
  static pid_t pid = 0;
  static unsigned long pid_forks = 0;
  if (pid == 0 || pid_forks != forks_counted) {
    pid_forks = forks_counted;
    pid = getpid();
  }
  return pid;
}

// A scan sent and not yet answered, by file id.
struct async_queue {
  int32_t remote;  // 0 local scan server
  int32_t count;   // ScanFile calls waiting for it
  std::string name;
  int32_t request_number;
  const void* key;  // the request's connection, which its reply names
  // What a local scan is sent again with (ResendLost).
  ScanParams params;
  uint32_t flags;
  // Times sent again; lost: its local scan server was ended by a load
  // before it answered, and it waits to be sent to the server of now.
  int32_t resends;
  bool lost;
};

// Process-wide state of the client.
MoxEngine_Manager* current_instance = nullptr;
int instance_count = 0;
manager_client_handle* manager_client = nullptr;
std::map<int, async_queue> pending_scans;

// Process-wide state of the local engine.
int local_count = 0;
server_local_client_handle* local_sync = nullptr;
server_local_async_handle* local_async = nullptr;

void DestroyManagerClient() {
  if (manager_client != nullptr) manager_client->ops->destroy();
  manager_client = nullptr;
}

void DestroyLocalClients() {
  if (local_sync != nullptr) local_sync->ops->destroy();
  if (local_async != nullptr) local_async->ops->destroy();
  local_sync = nullptr;
  local_async = nullptr;
}

// A client instance bound to a socket path; null on failure.
Comm_Instance* BoundInstance(const std::string& path, uint32_t max_connections) {
  Comm_Instance* instance = nullptr;
  if (Comm_Instance_Create(&instance) != COMM_OK) return nullptr;
  if (Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, max_connections, path.c_str()) != COMM_OK) {
    Comm_Instance_Destroy(instance, 1);
    return nullptr;
  }
  return instance;
}

// Takes a reply text as a std::string and frees it.
std::string TakeText(char*& text) {
  std::string out = text ? text : "";
  comm_free(text);
  text = nullptr;
  return out;
}

// The caller's reason to give up its calls to the daemon, or null.
bool (*give_up_check)() = nullptr;
// The caller's reason to give up a call only while the daemon does nothing
// (a restart that waits), or null.
bool (*idle_give_up_check)() = nullptr;

// Why the last call to the daemon was given up while it waited.
enum GiveUp { GIVE_UP_NONE, GIVE_UP_CALLER, GIVE_UP_DAEMON_STOPPED };
GiveUp given_up = GIVE_UP_NONE;
// The watch of the call that waits now, or null.
MoxDaemonWatch* daemon_watch = nullptr;
// The daemon that the last call went to (MoxEngine_DaemonNumber).
uint32_t called_daemon = 0;
// When the last call began, and the daemon's progress count then (valid
// while call_progress_known).
int64_t call_start_ms = 0;
uint32_t call_progress = 0;
bool call_progress_known = false;
// The daemon's progress count as the call's wait check last saw it.
uint32_t seen_progress = 0;
// The last call waited for the daemon (its wait check ran): a call that
// failed before it reached the daemon leaves an earlier call's expiry.
bool call_waited = false;
// The calls of a load of the bases (LoadBases): an operator's reload or
// restart, or the server's start.
bool load_calls = false;
// How long a daemon may take no call and answer none while this process's
// calls wait for it before it counts as not answering (0: never).
int64_t silence_limit_ms = 0;
// Since when this process's calls have found the daemon numbered `daemon`
// at the progress count `progress`, without an advance.
struct Silence {
  bool known;
  uint32_t daemon;
  uint32_t progress;
  int64_t since_ms;
};
Silence silence = {false, 0, 0, 0};

// Whether the daemon has advanced nothing (taken, answered or worked
// through no call) for `ms` since this call began: where its progress is
// not shared, nothing is known of it and it counts as idle.
bool DaemonIdleFor(int64_t ms) {
  uint32_t progress = 0;
  int64_t at_ms = 0;
  if (!MoxEngine_DaemonProgress(&progress, &at_ms)) return true;
  const int64_t since = at_ms > call_start_ms ? at_ms : call_start_ms;
  return MoxEngine_NowMs() - since >= ms;
}

int DaemonWaitCheck() {
  call_waited = true;
  if (give_up_check != nullptr && give_up_check()) {
    given_up = GIVE_UP_CALLER;
    return COMM_WAIT_GIVE_UP;
  }
  // A daemon that works (through this call, or through the calls of others
  // before it) is waited for: its work, a load of the bases above all, is
  // not thrown away for a restart, and the daemon is kept.
  if (idle_give_up_check != nullptr && idle_give_up_check() &&
      DaemonIdleFor(MoxEngine_Manager::kIdleGiveUpMs)) {
    given_up = GIVE_UP_CALLER;
    return COMM_WAIT_GIVE_UP;
  }
  if (daemon_watch != nullptr && daemon_watch->Stopped()) {
    given_up = GIVE_UP_DAEMON_STOPPED;
    return COMM_WAIT_GIVE_UP;
  }
  // Once the daemon has taken the call, whatever it advances is this
  // call's work (it serves one call at a time): each step of a load, each
  // wait step of its local scan server's stop. The reply's limit then
  // bounds only how long the daemon may work without advancing, never how
  // long the call may take.
  uint32_t progress = 0;
  int64_t at_ms = 0;
  if (Comm_Client_Acknowledged() && call_progress_known && MoxEngine_DaemonNumber() == called_daemon &&
      MoxEngine_DaemonProgress(&progress, &at_ms) && progress != seen_progress) {
    seen_progress = progress;
    return COMM_WAIT_ADVANCED;
  }
  return COMM_WAIT_ON;
}

// The scope of one call to the daemon: while the call waits for the
// daemon's answer, the caller may give it up, and a daemon found stopped
// fails it at once instead of at the wait limits (the reply's may be as
// long as a load of the bases).
class DaemonCall {
 public:
  DaemonCall() : previous_(Comm_Client_Set_Wait_Check(&DaemonWaitCheck)) {
    given_up = GIVE_UP_NONE;
    daemon_watch = &watch_;
    called_daemon = MoxEngine_DaemonNumber();
    call_start_ms = MoxEngine_NowMs();
    call_waited = false;
    int64_t at_ms = 0;
    call_progress_known = MoxEngine_DaemonProgress(&call_progress, &at_ms);
    seen_progress = call_progress;
  }
  ~DaemonCall() {
    daemon_watch = nullptr;
    Comm_Client_Set_Wait_Check(previous_);
  }
  DaemonCall(const DaemonCall&) = delete;
  DaemonCall& operator=(const DaemonCall&) = delete;

 private:
  MoxDaemonWatch watch_;
  Comm_Wait_Check previous_;
};

// After a failed call to the daemon: one that found the daemon stopped
// (for a second, MoxDaemonWatch), or that met a daemon that has provably
// ended (MoxEngine_DaemonGone), marks the daemon it went to as not
// answering, so that the process that started the service replaces it
// (MoxEngine_Init), whichever process made the call; so does one that the
// caller gave up after the daemon had taken it, as the daemon works on a
// request that nobody waits for (a load of the bases may take minutes).
// A call that only passed its wait limit proves nothing: the daemon serves
// the calls of every process one at a time, and a call may wait behind
// many others (each child's after a reload) while the daemon works. Such a
// failure is the caller's alone, as is one for a passing reason.
//
// A call that passed its limit proves something only with the daemon's
// progress (MoxEngine_DaemonProgress): a daemon that has advanced nothing
// since this process's calls began to wait for it, for longer than the
// silence limit, is silent, however it runs. So is one that did not take
// a call of a load within the call's wait while it advanced nothing else
// either: an operator's reload or restart does not wait for it. A daemon
// that advances meanwhile (takes or answers the calls of others, loads
// the bases file by file, waits for a local scan server that ends its
// scans) is busy, never silent, however long one call takes; a reply's
// limit never passes while the daemon advances (DaemonWaitCheck).
bool DaemonSilent() {
  uint32_t progress = 0;
  int64_t at_ms = 0;
  if (!call_progress_known || !MoxEngine_DaemonProgress(&progress, &at_ms)) return false;
  if (load_calls && !Comm_Client_Acknowledged() && progress == call_progress) return true;
  if (!silence.known || silence.daemon != called_daemon || silence.progress != progress) {
    // The silence, if any, began when this call began to wait, or at the
    // daemon's last advance when that came later (it took this call).
    silence = Silence{true, called_daemon, progress, at_ms > call_start_ms ? at_ms : call_start_ms};
  }
  return silence_limit_ms > 0 && MoxEngine_NowMs() - silence.since_ms >= silence_limit_ms;
}

void NoteFailedDaemonCall() {
  const bool abandoned = given_up == GIVE_UP_CALLER && Comm_Client_Acknowledged();
  const bool silent = given_up == GIVE_UP_NONE && call_waited && Comm_Client_Wait_Expired() && DaemonSilent();
  if (given_up == GIVE_UP_DAEMON_STOPPED || abandoned || silent || MoxEngine_DaemonGone())
    MoxEngine_DaemonUnanswered(called_daemon);
}

// The scope of a load's calls to the daemon.
class LoadCalls {
 public:
  LoadCalls() { load_calls = true; }
  ~LoadCalls() { load_calls = false; }
  LoadCalls(const LoadCalls&) = delete;
  LoadCalls& operator=(const LoadCalls&) = delete;
};

// Why the last call to the daemon failed, when the call itself tells;
// else `otherwise`.
std::string FailedCallText(const char* otherwise) {
  if (given_up == GIVE_UP_CALLER) return "Given up waiting for the engine service";
  if (given_up == GIVE_UP_DAEMON_STOPPED) return "The engine service's daemon has stopped";
  if (Comm_Client_Wait_Expired()) return "The engine service did not answer in time";
  return otherwise;
}

void ExportPollEntry(void* context, struct pollfd entry) { static_cast<MoxPoll*>(context)->PollFd(&entry); }

// Counts a synchronous scan for as long as it runs.
class SyncScan {
 public:
  explicit SyncScan(int32_t* counter) : counter_(counter) { ++*counter_; }
  ~SyncScan() { --*counter_; }
  SyncScan(const SyncScan&) = delete;
  SyncScan& operator=(const SyncScan&) = delete;

 private:
  int32_t* counter_;
};

}  // namespace

// ---- MoxEngine_Local -----------------------------------------------------------------

MoxEngine_Local::MoxEngine_Local(const char* socket_path, int max_connections)
    : socket_path_(socket_path ? socket_path : ""), max_connections_(max_connections) {
  if (local_count != 0) throw MoxEngineError(MOX_ERR_LOCAL_EXISTS);
  ++local_count;
}

MoxEngine_Local::~MoxEngine_Local() {
  if (!attached_) return;
  --local_count;
  DestroyLocalClients();
}

void MoxEngine_Local::Init() {
  if (Comm_Proto_Trans(COMM_TRANSPORT_UNIX) == nullptr) Comm_Init();
  if (!MoxEngine_InServiceFolder(socket_path_))
    throw MoxEngineError(MOX_ERR_NO_ENGINE, "The local scan server's socket " + socket_path_ +
                                                " is not in a private folder of the service");
  const uint32_t max = max_connections_ > 0 ? static_cast<uint32_t>(max_connections_) : 0;
  DestroyLocalClients();
  Comm_Instance* sync_instance = BoundInstance(socket_path_, max);
  if (sync_instance == nullptr) throw MoxEngineError(MOX_ERR_NO_ENGINE, "Cannot bind to " + socket_path_);
  if (server_local_Client_Sync(&local_sync) != COMM_OK) {
    Comm_Instance_Destroy(sync_instance, 1);
    throw MoxEngineError(MOX_ERR_NO_ENGINE, "Cannot create the local scan client");
  }
  if (local_sync->ops->add_instance(sync_instance) != COMM_OK) {
    Comm_Instance_Destroy(sync_instance, 1);
    DestroyLocalClients();
    throw MoxEngineError(MOX_ERR_NO_ENGINE, "Cannot create the local scan client");
  }
  Comm_Instance* async_instance = BoundInstance(socket_path_, max);
  if (async_instance == nullptr) {
    DestroyLocalClients();
    throw MoxEngineError(MOX_ERR_NO_ENGINE, "Cannot bind to " + socket_path_);
  }
  if (server_local_Client_Async(local_checkfile_callback, &local_async) != COMM_OK ||
      local_async->ops->add_instance(async_instance) != COMM_OK) {
    Comm_Instance_Destroy(async_instance, 1);
    DestroyLocalClients();
    throw MoxEngineError(MOX_ERR_NO_ENGINE, "Cannot create the local scan client");
  }
}

void MoxEngine_Local::ExportFdSet(int* highest, fd_set* read_set, fd_set*) {
  if (local_async != nullptr) local_async->ops->export_fdset(highest, read_set);
}

void MoxEngine_Local::ExportPoll(MoxPoll* sink) {
  if (local_async != nullptr) local_async->ops->export_fd(sink, ExportPollEntry);
}

bool MoxEngine_Local::CancelScan(int file_id) {
  auto it = pending_scans.find(file_id);
  if (it == pending_scans.end() || it->second.remote != 0) return false;
  if (local_async != nullptr && !it->second.lost) local_async->ops->kill_request(it->second.request_number);
  pending_scans.erase(it);
  return true;
}

int MoxEngine_Local::CheckCallbacks() {
  if (local_async != nullptr) local_async->ops->serve();
  int pending = 0;
  for (const auto& entry : pending_scans) pending += entry.second.remote == 0 ? 1 : 0;
  return pending;
}

void MoxEngine_Local::ScanFile_Do(ScanParams& params, int file_id, unsigned long flags) {
  auto it = pending_scans.find(file_id);
  if (it != pending_scans.end()) {
    ++it->second.count;
    return;
  }
  if (local_async == nullptr) throw MoxEngineError(MOX_ERR_NO_ENGINE, "No scan engine created");
  CheckFileRequest request = {params, static_cast<uint32_t>(file_id), static_cast<uint32_t>(flags), 0};
  int number = -1;
  const void* key = nullptr;
  const int rc = local_async->CheckFile(&request, &number, &key);
  if (rc == COMM_NO_CONNECTION) throw MoxEngineError(MOX_ERR_BUSY);
  if (rc != COMM_OK)
    throw MoxEngineError(MOX_ERR_NO_ENGINE,
                         "fileid=" + std::to_string(file_id) + " comm_err=" + std::to_string(rc));
  ScanParams kept = params;
  kept.name = nullptr;
  pending_scans[file_id] = async_queue{0, 1, params.name ? params.name : "", number, key, kept,
                                       static_cast<uint32_t>(flags), 0, false};
}

void MoxEngine_Local::ScanFile_Do(ScanParams& params, MoxCheckResult* result, unsigned long flags,
                                  unsigned long seconds) {
  if (local_sync == nullptr) throw MoxEngineError(MOX_ERR_NO_ENGINE, "No scan engine created");
  CheckFileRequest request = {params, 0, static_cast<uint32_t>(flags), static_cast<uint32_t>(seconds)};
  CheckFileReply reply;
  const int rc = local_sync->CheckFile(&request, &reply);
  if (rc == COMM_NO_CONNECTION) throw MoxEngineError(MOX_ERR_BUSY);
  if (rc != COMM_OK) throw MoxEngineError(MOX_ERR_NO_ENGINE);
  if (reply.status != 0) {
    RpcFree(reply);
    throw MoxEngineError(MOX_ERR_SCAN_STATUS);
  }
  params.size = reply.result.size;
  if (result != nullptr) result->Fill(reply.result, true);
  RpcFree(reply);
}

// ---- Reply delivery --------------------------------------------------------------------

namespace {

// Hands a local scan's result to the client's callback, once for each
// ScanFile call that waits for it.
void DeliverLocal(const async_queue& entry, int file_id, uint32_t kind, uint32_t size, MoxCheckResult& result,
                  bool error, MoxEngine_Manager::FileCallback file_callback,
                  MoxEngine_Manager::ShmCallback shm_callback) {
  MoxEngine_Manager* client = current_instance;
  for (int i = 0; i < entry.count && client != nullptr && client == current_instance; ++i) {
    if (kind == 0) {
      if (file_callback != nullptr) file_callback(entry.name.c_str(), file_id, result, error);
    } else if (shm_callback != nullptr) {
      shm_callback(entry.name.c_str(), file_id, static_cast<int>(size), result, error);
    }
  }
}

// The local scans that wait to be sent to the server of now.
std::vector<int> LostScans() {
  std::vector<int> lost;
  for (const auto& entry : pending_scans)
    if (entry.second.remote == 0 && entry.second.lost) lost.push_back(entry.first);
  return lost;
}

}  // namespace

void local_checkfile_callback(const void* key, const ScanParams* params, long file_id, long, long,
                              const CheckResultLocal* reply, short status) {
  auto it = pending_scans.find(static_cast<int>(file_id));
  // Cancelled, or the reply of an earlier request that was cancelled.
  if (it == pending_scans.end() || it->second.remote != 0 || it->second.lost || it->second.key != key) return;
  MoxEngine_Manager* client = current_instance;
  // A load ended the server before it answered: the scan waits for the
  // server of now (ResendLost), as far as its resends go.
  if (status == RPC_CHECK_NO_REPLY && client != nullptr && client->ReplacedByLoad() &&
      it->second.resends < MoxEngine_Manager::kMaxResends) {
    it->second.lost = true;
    it->second.key = nullptr;
    return;
  }
  const async_queue entry = it->second;
  pending_scans.erase(it);
  if (status != RPC_CHECK_DONE && status != RPC_CHECK_NO_REPLY) return;
  // Without a reply the record stays as made: verdict ERROR, no names.
  MoxCheckResult result;
  if (status == RPC_CHECK_DONE && reply != nullptr) {
    CheckResultLocal copy = *reply;
    result.Fill(copy, false);
  }
  if (client == nullptr) return;
  DeliverLocal(entry, static_cast<int>(file_id), params->kind, params->size, result, status == RPC_CHECK_NO_REPLY,
               client->file_callback_, client->shm_callback_);
}

void network_checkfile_callback(const char*, long file_id, MoxCheckResult& result, short cancelled) {
  auto it = pending_scans.find(static_cast<int>(file_id));
  if (it == pending_scans.end() || it->second.remote != 1) return;
  const async_queue entry = it->second;
  pending_scans.erase(it);
  if (cancelled != 0) return;
  MoxEngine_Manager* client = current_instance;
  for (int i = 0; i < entry.count && client != nullptr && client == current_instance; ++i)
    if (client->file_callback_ != nullptr)
      client->file_callback_(entry.name.c_str(), static_cast<int>(file_id), result, false);
}

bool MoxPendingScanEnter(int file_id, const char* name) {
  auto it = pending_scans.find(file_id);
  if (it != pending_scans.end()) {
    ++it->second.count;
    return false;
  }
  pending_scans[file_id] = async_queue{1, 1, name ? name : "", 0, nullptr, ScanParams{}, 0, 0, false};
  return true;
}

void MoxPendingScanDrop(int file_id) {
  auto it = pending_scans.find(file_id);
  if (it != pending_scans.end() && it->second.remote == 1) pending_scans.erase(it);
}

// ---- MoxEngine_Manager -------------------------------------------------------------

// An instance inherited through fork holds the parent's connections. They
// are closed here; the object itself stays with whoever holds it.
void MoxEngine_Manager::ReplaceInherited() {
  if (current_instance == nullptr || current_instance->owner_pid_ == ThisProcess()) return;
  DestroyManagerClient();
  DestroyLocalClients();
  if (current_instance->local_ != nullptr) current_instance->local_->Detach();
  current_instance = nullptr;
  instance_count = 0;
  local_count = 0;
  pending_scans.clear();
}

MoxEngine_Manager::MoxEngine_Manager(ManagerPolicy policy, int max_connections, const char* bases_path)
    : policy_(policy), owner_pid_(ThisProcess()), max_connections_(max_connections) {
  ReplaceInherited();
  if (instance_count != 0) throw MoxEngineError(MOX_ERR_INSTANCE_EXISTS);
  if (policy != MOX_POLICY_LOCAL) throw MoxEngineError(MOX_ERR_POLICY);
  startup();
  if (bases_path != nullptr) bases_path_ = bases_path;
  policy_ = policy;
  max_connections_ = max_connections;
  ++instance_count;
  pending_scans.clear();
}

MoxEngine_Manager::MoxEngine_Manager(ManagerPolicy policy, MoxServers& servers, MoxIoParams* params)
    : policy_(policy), owner_pid_(ThisProcess()), max_connections_(0) {
  ReplaceInherited();
  if (instance_count != 0) throw MoxEngineError(MOX_ERR_INSTANCE_EXISTS);
  if (policy == 2) throw MoxEngineError(MOX_ERR_NOT_SUPPORTED);
  if (policy != MOX_POLICY_NETWORK) throw MoxEngineError(MOX_ERR_POLICY);
  MakeNetwork(servers, params);
  startup();
  policy_ = policy;
  ++instance_count;
  pending_scans.clear();
}

MoxEngine_Manager::MoxEngine_Manager(ManagerPolicy policy, int max_connections, const char* bases_path,
                                     MoxServers& servers, MoxIoParams* params)
    : policy_(policy), owner_pid_(ThisProcess()), max_connections_(max_connections) {
  ReplaceInherited();
  if (instance_count != 0) throw MoxEngineError(MOX_ERR_INSTANCE_EXISTS);
  if (policy == 4) throw MoxEngineError(MOX_ERR_NOT_SUPPORTED);
  if (policy != MOX_POLICY_LOCAL_NETWORK) throw MoxEngineError(MOX_ERR_POLICY);
  MakeNetwork(servers, params);
  startup();
  if (bases_path != nullptr) bases_path_ = bases_path;
  policy_ = policy;
  max_connections_ = max_connections;
  ++instance_count;
  pending_scans.clear();
}

void MoxEngine_Manager::MakeNetwork(MoxServers& servers, MoxIoParams* params) {
  network_ = new MoxEngine_Network(servers, params);
  try {
    network_->Init();
  } catch (...) {
    delete network_;
    network_ = nullptr;
    throw;
  }
}

void MoxEngine_Manager::startup() {
  // The process's "manager" client is forgotten, not closed: an earlier
  // instance closed its own.
  manager_client = nullptr;
  local_ = nullptr;
  file_callback_ = nullptr;
  shm_callback_ = nullptr;
  max_connections_ = 0;
  sync_scans_ = 0;
  value_ = 0;
  current_instance = this;
  owner_pid_ = ThisProcess();
}

MoxEngine_Manager::~MoxEngine_Manager() {
  if (current_instance != this) {
    // An object inherited by a process that made its own: nothing of this
    // process is its.
    if (local_ != nullptr) local_->Detach();
    delete local_;
    delete network_;
    return;
  }
  DestroyManagerClient();
  DropLocal();
  delete network_;
  network_ = nullptr;
  current_instance = nullptr;
  pending_scans.clear();
  --instance_count;
}

void MoxEngine_Manager::DropLocal() {
  delete local_;
  local_ = nullptr;
}

void MoxEngine_Manager::Init() {
  if (manager_client != nullptr) return;
  if (Comm_Proto_Trans(COMM_TRANSPORT_UNIX) == nullptr) Comm_Init();
  Comm_Instance* instance = nullptr;
  if (Comm_Instance_Create(&instance) != COMM_OK)
    throw MoxEngineError(MOX_ERR_MANAGER_CLIENT, "Cannot create instance");
  const std::string& address = Manager_Get_Manager_Address();
  if (!address.empty() && !MoxEngine_InServiceFolder(address)) {
    const int error = errno;
    Comm_Instance_Destroy(instance, 1);
    if (error != ENOENT && !Comm_Private_Dir_Is_Foreign(error))
      throw MoxEngineError(MOX_ERR_MANAGER_CLIENT, "Cannot open the folder of " + address + " " + strerror(error));
    throw MoxEngineError(MOX_ERR_MANAGER_CLIENT, "The folder of " + address + " is not a private folder of the service");
  }
  if (Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, address.c_str()) != COMM_OK) {
    Comm_Instance_Destroy(instance, 1);
    throw MoxEngineError(MOX_ERR_MANAGER_CLIENT, "Cannot bind instance to " + address);
  }
  manager_client_handle* client = nullptr;
  if (manager_Client_Sync(&client) != COMM_OK) {
    Comm_Instance_Destroy(instance, 1);
    throw MoxEngineError(MOX_ERR_MANAGER_CLIENT, "Cannot create the manager client");
  }
  ManagerInitRequest request = {const_cast<char*>(backup_path_.c_str()), const_cast<char*>(second_path_.c_str()),
                                value_, static_cast<uint16_t>(flag_)};
  RpcStatusReply reply;
  if (client->ops->add_instance(instance) != COMM_OK) {
    Comm_Instance_Destroy(instance, 1);
    client->ops->destroy();
    throw MoxEngineError(MOX_ERR_MANAGER_CLIENT, "Cannot init manager client");
  }
  int rc;
  {
    DaemonCall call;
    rc = client->Init(&request, &reply);
  }
  if (rc != COMM_OK) {
    NoteFailedDaemonCall();
    client->ops->destroy();
    throw MoxEngineError(MOX_ERR_MANAGER_CLIENT, "Cannot init manager client");
  }
  manager_client = client;
}

void MoxEngine_Manager::LoadBases(MoxBasesSet set) { LoadBases(nullptr, set); }

bool MoxEngine_Manager::RenewService() {
  // Nothing to renew where the service was never started.
  if (Manager_Get_Manager_Address().empty()) return false;
  try {
    // Starts a new daemon when the old one no longer answers (only in the
    // process that started the service), then connects anew.
    MoxEngine_Init();
    DestroyManagerClient();
    Init();
    return true;
  } catch (const MoxEngineError&) {
    return false;
  }
}

void MoxEngine_Manager::LoadBases(const char* path, MoxBasesSet set) {
  const LoadCalls load;
  // A daemon whose socket is gone (a cleaner removed its folder) still
  // answers this connection, but no child can reach it: it is replaced, as
  // is one that counts as not answering.
  if (manager_client != nullptr && policy_ != MOX_POLICY_NETWORK && (!MoxEngine_Reachable() || MoxEngine_Unanswered()))
    RenewService();
  // A connection that fails because the daemon took nothing (DaemonSilent)
  // has marked it: the next renewal replaces it.
  if (manager_client == nullptr &&
      (policy_ == MOX_POLICY_NETWORK ||
       (!RenewService() && (given_up == GIVE_UP_CALLER || !MoxEngine_Unanswered() || !RenewService()))))
    throw MoxEngineError(MOX_ERR_MANAGER_CLIENT, "Client manager was not inited");
  if (policy_ == MOX_POLICY_NETWORK) return;
  if (is_busy()) throw MoxEngineError(MOX_ERR_BUSY);
  // Its local scan server is about to be replaced.
  DropLocal();
  renewing_ = false;
  if (path != nullptr) bases_path_ = path;
  // A daemon that stops answering during the load, or as it starts its
  // local scan server after the load, is replaced and the whole load made
  // once more with the new daemon. The caller gave the load up: no other
  // daemon is tried.
  if (LoadOnce(set)) return;
  if (given_up != GIVE_UP_CALLER && RenewService() && LoadOnce(set)) return;
  throw MoxEngineError(MOX_ERR_NO_BASES, FailedCallText("System error"));
}

bool MoxEngine_Manager::LoadOnce(MoxBasesSet set) {
  LoadBasesRequest request = {const_cast<char*>(bases_path_.c_str()), {0, 0, 0}, static_cast<uint16_t>(set)};
  LoadBasesReply reply;
  int rc;
  {
    DaemonCall call;
    rc = manager_client->LoadBases(&request, &reply);
  }
  if (rc != COMM_OK) {
    NoteFailedDaemonCall();
    RpcFree(reply);
    return false;
  }
  const std::string text = TakeText(reply.error_text);
  if (reply.error_code != 0) {
    RpcFree(reply);
    throw MoxEngineError(static_cast<int32_t>(reply.error_code), text);
  }
  info_.name = TakeText(reply.base_name);
  info_.virus_count = reply.virus_count;
  info_.record_count = reply.record_count;
  info_.year = reply.year;
  info_.day = reply.day;
  info_.month = reply.month;
  RpcFree(reply);
  try {
    StartLocalServer();
  } catch (const MoxEngineError& e) {
    if (e.code != MOX_ERR_NO_ENGINE || !MoxEngine_Unanswered()) throw;
    return false;
  }
  return true;
}

void MoxEngine_Manager::StartLocalServer() {
  if (policy_ == MOX_POLICY_NETWORK || local_ != nullptr) return;
  if (manager_client == nullptr) throw MoxEngineError(MOX_ERR_NO_ENGINE);
  // Read before the daemon is asked: a load that begins after it may end
  // the server that the answer names.
  const uint32_t loads = MoxEngine_LoadsBegun();
  OpenLocal(AskLocalServer());
  local_loads_ = loads;
}

std::string MoxEngine_Manager::AskLocalServer() {
  GetLocalServerReply reply;
  int rc;
  {
    DaemonCall call;
    rc = manager_client->GetLocalServer(&reply);
  }
  if (rc != COMM_OK) {
    NoteFailedDaemonCall();
    RpcFree(reply);
    throw MoxEngineError(MOX_ERR_NO_ENGINE, FailedCallText("The engine service cannot be reached"));
  }
  const std::string text = TakeText(reply.error_text);
  const std::string path = TakeText(reply.socket_path);
  RpcFree(reply);
  if (reply.error_code != 0) throw MoxEngineError(static_cast<int32_t>(reply.error_code), text);
  return path;
}

void MoxEngine_Manager::OpenLocal(const std::string& path) {
  MoxEngine_Local* local = new (std::nothrow) MoxEngine_Local(path.c_str(), max_connections_);
  if (local == nullptr) throw MoxEngineError(MOX_ERR_NO_MEMORY);
  try {
    local->Init();
  } catch (...) {
    // An engine without clients would only fail later; scans raise code 7
    // until the next load.
    delete local;
    throw;
  }
  local_ = local;
}

void MoxEngine_Manager::CheckService() {
  if (policy_ == MOX_POLICY_NETWORK || MoxEngine_Unanswered()) return;
  if (MoxEngine_DaemonGone()) {
    MoxEngine_DaemonUnanswered();
    return;
  }
  if (manager_client == nullptr) return;
  std::string path;
  const uint32_t loads = MoxEngine_LoadsBegun();
  try {
    // The daemon replaces a local scan server that has gone or stopped; a
    // failed call marks the daemon where it proves it stopped or ended.
    path = AskLocalServer();
  } catch (const MoxEngineError&) {
    return;
  }
  if (local_ == nullptr || local_->SocketPath() == path || is_busy()) return;
  DropLocal();
  try {
    OpenLocal(path);
    local_loads_ = loads;
  } catch (const MoxEngineError&) {
    // The next load or refresh makes it again.
  }
}

const MoxBasesInfo& MoxEngine_Manager::GetBasesInfo() {
  if (policy_ == MOX_POLICY_NETWORK)
    throw MoxEngineError(MOX_ERR_NO_BASES, "bases were not loaded due to configuration");
  return info_;
}

int MoxEngine_Manager::PendingCount() {
  if (local_ != nullptr) local_->CheckCallbacks();
  ResendLost();
  int local = 0;
  for (const auto& entry : pending_scans) local += entry.second.remote == 0 ? 1 : 0;
  return local + (network_ != nullptr ? network_->CheckCallbacks() : 0);
}

bool MoxEngine_Manager::ReplacedByLoad() const {
  return local_ != nullptr && MoxEngine_LoadsBegun() != local_loads_;
}

bool MoxEngine_Manager::ScansToResend() const {
  for (const auto& entry : pending_scans)
    if (entry.second.remote == 0 && entry.second.lost) return true;
  return false;
}

void MoxEngine_Manager::ResendLost() {
  // While the load runs there is no server to send to; a load's own stop
  // of the server may not even have begun.
  if (!ScansToResend() || MoxEngine_LoadRunning()) return;
  const uint32_t loads = MoxEngine_LoadsBegun();
  std::string path;
  bool asked = true;
  try {
    if (manager_client == nullptr) Init();
    path = AskLocalServer();
  } catch (const MoxEngineError&) {
    asked = false;
  }
  if (asked && local_ != nullptr && local_->SocketPath() == path) {
    // The server that did not answer serves still: no load ended it (it
    // was asked for after the load), and its failures are its own.
    local_loads_ = loads;
    FailLost();
    return;
  }
  // Every request on the ended server is lost with it, the replies that
  // came before its end and were not yet read included: they are sent
  // again (or fail, past their resends).
  for (auto& entry : pending_scans) {
    if (entry.second.remote != 0) continue;
    entry.second.lost = true;
    entry.second.key = nullptr;
  }
  DropLocal();
  try {
    if (!asked) throw MoxEngineError(MOX_ERR_NO_ENGINE);
    OpenLocal(path);
    local_loads_ = loads;
    renewing_ = false;
  } catch (const MoxEngineError&) {
    // No daemon to ask, no bases after the load, or a server that cannot
    // be reached: a failure of the service; later starts renew
    // (renewing_), at most once in kRenewSeconds.
    renewing_ = true;
    FailLost();
    return;
  }
  for (const int file_id : LostScans()) {
    auto it = pending_scans.find(file_id);
    if (it == pending_scans.end() || !it->second.lost) continue;
    async_queue entry = it->second;
    pending_scans.erase(it);
    ScanParams params = entry.params;
    params.name = const_cast<char*>(entry.name.c_str());
    bool sent = entry.resends < kMaxResends && local_ != nullptr;
    if (sent) {
      try {
        local_->ScanFile_Do(params, file_id, entry.flags);
      } catch (const MoxEngineError&) {
        sent = false;
      }
    }
    if (!sent) {
      // Past its resends, or the new server takes nothing: it fails as any
      // other scan whose server did not answer.
      MoxCheckResult result;
      DeliverLocal(entry, file_id, entry.params.kind, entry.params.size, result, true, file_callback_,
                   shm_callback_);
      continue;
    }
    auto again = pending_scans.find(file_id);
    if (again == pending_scans.end()) continue;
    again->second.count = entry.count;
    again->second.resends = entry.resends + 1;
  }
}

void MoxEngine_Manager::FailLost() {
  for (const int file_id : LostScans()) {
    auto it = pending_scans.find(file_id);
    if (it == pending_scans.end() || !it->second.lost) continue;
    const async_queue entry = it->second;
    pending_scans.erase(it);
    MoxCheckResult result;
    DeliverLocal(entry, file_id, entry.params.kind, entry.params.size, result, true, file_callback_, shm_callback_);
  }
}

// Counted without reading a reply: a delivery from here would run the
// caller's callback inside its own call (a refresh from within the
// caller's walk of its queue, which the callback changes).
bool MoxEngine_Manager::is_busy() { return sync_scans_ != 0 || !pending_scans.empty(); }

void MoxEngine_Manager::check_process() {
  if (owner_pid_ == ThisProcess()) return;
  // The connections and the scans pending on them are the parent's: closed
  // here without reading what arrives for the parent.
  pending_scans.clear();
  owner_pid_ = ThisProcess();
  Reconnect();
}

void MoxEngine_Manager::Refresh() {
  // In a child nothing pending is its own, and the parent's connections
  // are not to be read.
  if (owner_pid_ != ThisProcess()) {
    check_process();
    return;
  }
  if (is_busy()) throw MoxEngineError(MOX_ERR_BUSY);
  Reconnect();
}

void MoxEngine_Manager::Reconnect() {
  renewing_ = false;
  DestroyManagerClient();
  DropLocal();
  Init();
  StartLocalServer();
}

bool MoxEngine_Manager::RenewLocal() {
  if (policy_ == MOX_POLICY_NETWORK) return false;
  // Not while local scans are pending (their replies come on the present
  // connections), and at most once in kRenewSeconds: a daemon that cannot
  // help is not asked at every start.
  for (const auto& entry : pending_scans)
    if (entry.second.remote == 0) return false;
  const int64_t now = MoxEngine_NowMs();
  if (renew_time_ms_ != 0 && now - renew_time_ms_ < kRenewSeconds * 1000) return false;
  renew_time_ms_ = now;
  DropLocal();
  // Until a renewal succeeds (or a load or refresh makes a new engine),
  // later starts try again.
  renewing_ = true;
  try {
    if (manager_client == nullptr) Init();
    StartLocalServer();
    renewing_ = false;
  } catch (const MoxEngineError& e) {
    if (e.code != MOX_ERR_NO_ENGINE) throw;
    // The daemon could not be asked, or gave nothing that serves: the
    // service as a whole is unavailable, not just this scan.
    DestroyManagerClient();
    throw MoxEngineError(MOX_ERR_MANAGER_CLIENT, "The engine service cannot be reached");
  }
  return true;
}

void MoxEngine_Manager::ScanFile(const char* name, int file_id, unsigned long flags) {
  ScanFile(name, file_id, flags, static_cast<MoxBasesSet>(2));
}

void MoxEngine_Manager::ScanFile(const char* name, int file_id, unsigned long flags, MoxBasesSet set) {
  if (file_callback_ == nullptr) throw MoxEngineError(MOX_ERR_NOT_INITIALISED);
  check_process();
  if (local_ != nullptr || (renewing_ && network_ == nullptr)) {
    ScanParams params = {0, 0, 0, static_cast<uint32_t>(set), const_cast<char*>(name)};
    try {
      if (local_ == nullptr && (!renewing_ || !RenewLocal()))
        throw MoxEngineError(MOX_ERR_NO_ENGINE, "No scan engine created");
      try {
        local_->ScanFile_Do(params, file_id, flags);
      } catch (const MoxEngineError& e) {
        if (e.code == MOX_ERR_NO_ENGINE && ReplacedByLoad()) {
          // A load ended the server. Once it is over and nothing else is
          // owed on the ended server, the server of now takes the scan at
          // once; else the scan waits for it with those owed on the ended
          // one (CheckCallbacks).
          if (!MoxEngine_LoadRunning() && RenewLocal()) {
            local_->ScanFile_Do(params, file_id, flags);
            return;
          }
          ScanParams kept = params;
          kept.name = nullptr;
          pending_scans[file_id] =
              async_queue{0, 1, name ? name : "", -1, nullptr, kept, static_cast<uint32_t>(flags), 0, true};
          return;
        }
        // The local scan server may have gone: ask the daemon for the one
        // that serves now, and try once more.
        if (e.code != MOX_ERR_NO_ENGINE || !RenewLocal()) throw;
        local_->ScanFile_Do(params, file_id, flags);
      }
      return;
    } catch (const MoxEngineError& e) {
      // No free connection to the local scan server: the daemons take it.
      if (e.code != MOX_ERR_BUSY || network_ == nullptr) throw;
    }
  }
  if (network_ == nullptr) throw MoxEngineError(MOX_ERR_NO_ENGINE, "No scan engine created");
  network_->ScanFile(name, file_id, flags);
}

void MoxEngine_Manager::ScanShm(int key, unsigned int size, const char* name, int file_id, unsigned int flags) {
  ScanShm(key, size, name, file_id, flags, static_cast<MoxBasesSet>(2));
}

void MoxEngine_Manager::ScanShm(int key, unsigned int size, const char* name, int file_id, unsigned int flags,
                                MoxBasesSet set) {
  if (shm_callback_ == nullptr) throw MoxEngineError(MOX_ERR_NOT_INITIALISED);
  check_process();
  if (local_ == nullptr) throw MoxEngineError(MOX_ERR_NO_ENGINE, "No scan engine created");
  ScanParams params = {1, static_cast<uint32_t>(key), size, static_cast<uint32_t>(set), const_cast<char*>(name)};
  local_->ScanFile_Do(params, file_id, flags);
}

void MoxEngine_Manager::ScanFile(const char* name, MoxCheckResult* result, unsigned long flags,
                                 unsigned long seconds) {
  ScanFile(name, result, flags, static_cast<MoxBasesSet>(2), seconds);
}

void MoxEngine_Manager::ScanFile(const char* name, MoxCheckResult* result, unsigned long flags, MoxBasesSet set,
                                 unsigned long seconds) {
  check_process();
  SyncScan counted(&sync_scans_);
  if (local_ != nullptr) {
    ScanParams params = {0, 0, 0, static_cast<uint32_t>(set), const_cast<char*>(name)};
    try {
      local_->ScanFile_Do(params, result, flags, seconds);
      return;
    } catch (const MoxEngineError& e) {
      if (e.code != MOX_ERR_BUSY || network_ == nullptr) throw;
    }
  }
  if (network_ == nullptr) throw MoxEngineError(MOX_ERR_NO_ENGINE, "No scan engine created");
  network_->ScanFile(name, result, flags, seconds);
}

void MoxEngine_Manager::ScanShm(int key, unsigned int& size, const char* name, MoxCheckResult* result,
                                unsigned int flags, MoxBasesSet set, unsigned long seconds) {
  check_process();
  SyncScan counted(&sync_scans_);
  if (local_ == nullptr) throw MoxEngineError(MOX_ERR_NO_ENGINE, "No scan engine created");
  ScanParams params = {1, static_cast<uint32_t>(key), size, static_cast<uint32_t>(set), const_cast<char*>(name)};
  local_->ScanFile_Do(params, result, flags, seconds);
  size = params.size;
}

void MoxEngine_Manager::ScanFileInMemory(void* buffer, unsigned int& length, const char* name,
                                         MoxCheckResult* result, unsigned int flags, unsigned long seconds) {
  ScanFileInMemory(buffer, length, name, result, flags, static_cast<MoxBasesSet>(2), seconds);
}

void MoxEngine_Manager::ScanFileInMemory(void* buffer, unsigned int& length, const char* name,
                                         MoxCheckResult* result, unsigned int flags, MoxBasesSet set,
                                         unsigned long seconds) {
  check_process();
  SyncScan counted(&sync_scans_);
  if (local_ == nullptr) throw MoxEngineError(MOX_ERR_NO_ENGINE, "No scan engine created");
  MoxSharedMemorySegment segment(length);
  void* address = segment.getAddr();
  if (address == nullptr) throw MoxEngineError(MOX_ERR_NO_ENGINE);
  if (length != 0) std::memcpy(address, buffer, length);
  ScanParams params = {1, static_cast<uint32_t>(segment.key()), length, static_cast<uint32_t>(set),
                       const_cast<char*>(name)};
  MoxCheckResult own;
  MoxCheckResult* out = result != nullptr ? result : &own;
  local_->ScanFile_Do(params, out, flags, seconds);
  if (out->verdict == MOX_RES_CURED) {
    if (params.size <= length) std::memcpy(buffer, address, params.size);
    length = params.size;
  }
}

bool MoxEngine_Manager::CancelScan(int file_id) {
  if (file_callback_ == nullptr && shm_callback_ == nullptr) throw MoxEngineError(MOX_ERR_NOT_INITIALISED);
  auto waiting = pending_scans.find(file_id);
  if (local_ == nullptr && waiting != pending_scans.end() && waiting->second.remote == 0 && waiting->second.lost) {
    // Waits for a server after a load: nothing was sent.
    pending_scans.erase(waiting);
    return true;
  }
  const bool local = local_ != nullptr && local_->CancelScan(file_id);
  // The daemons' answer is not passed on.
  if (!local && network_ != nullptr) network_->CancelScan(file_id);
  return local;
}

void MoxEngine_Manager::ExportPoll(MoxPoll* sink) {
  if (file_callback_ == nullptr && shm_callback_ == nullptr) throw MoxEngineError(MOX_ERR_NOT_INITIALISED);
  if (local_ != nullptr) local_->ExportPoll(sink);
  if (network_ != nullptr) network_->ExportPoll(sink);
}

void MoxEngine_Manager::ExportFdSet(int* highest, fd_set* read_set, fd_set* write_set) {
  if (file_callback_ == nullptr && shm_callback_ == nullptr) throw MoxEngineError(MOX_ERR_NOT_INITIALISED);
  if (local_ != nullptr) local_->ExportFdSet(highest, read_set, write_set);
  if (network_ != nullptr) network_->ExportFdSet(highest, read_set, write_set);
}

int MoxEngine_Manager::CheckCallbacks(pollfd*, int) { return PendingCount(); }

int MoxEngine_Manager::CheckCallbacks(fd_set*, fd_set*) { return PendingCount(); }

void MoxEngine_Manager::GetVirusClass(const char* name, MoxVirusClass& virus_class) const {
  const MoxAvEngine engine;
  const MoxVirusClass* found = engine.GetVirusClass(name);
  if (found != nullptr) virus_class = *found;
}

void MoxEngine_Manager::SetGiveUpCheck(bool (*check)()) { give_up_check = check; }

void MoxEngine_Manager::SetIdleGiveUpCheck(bool (*check)()) { idle_give_up_check = check; }

void MoxEngine_Manager::SetSilenceLimit(int64_t milliseconds) { silence_limit_ms = milliseconds; }

void MoxEngine_Manager::SetBackupPath(const char* path) { backup_path_ = path ? path : ""; }

void MoxEngine_Manager::SetIchecker(const char*, short, bool) { throw MoxEngineError(MOX_ERR_NOT_SUPPORTED); }

std::string MoxEngine_Manager::LocalServerPath() const { return local_ ? local_->SocketPath() : std::string(); }

// ---- MoxSharedMemorySegment ------------------------------------------------------------

MoxSharedMemorySegment::MoxSharedMemorySegment(uint32_t size) : size_(size) {
  char path[] = "/tmp/moxshXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  close(fd);
  path_ = path;
  key_ = static_cast<int32_t>(ftok(path, 81));
}

MoxSharedMemorySegment::~MoxSharedMemorySegment() {
  if (addr_ != nullptr) shmdt(addr_);
  if (id_ != -1) shmctl(id_, IPC_RMID, nullptr);
  if (!path_.empty()) unlink(path_.c_str());
}

void* MoxSharedMemorySegment::getAddr() {
  if (addr_ != nullptr) return addr_;
  if (key_ == -1) return nullptr;
  id_ = shmget(static_cast<key_t>(key_), size_ != 0 ? size_ : 1, IPC_CREAT | IPC_EXCL | 0600);
  if (id_ == -1) return nullptr;
  void* address = shmat(id_, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) return nullptr;
  addr_ = address;
  return addr_;
}
