#include "icapserver/engineservice/EngineService.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <vector>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/EngineStubs.h"
#include "icapserver/engineservice/MoxAVerror.h"
#include "icapserver/engineservice/ScanWorker.h"
#include "icapserver/engineservice/ServiceInternal.h"

namespace {

const int kPathSize = 4095;

// ---- Known in the process that called MoxEngine_Init ---------------------------
// The daemon's socket and the folder that holds it, as this process last
// knew them; the processes forked from the one that started the service
// learn a move to another folder through the shared record below.
std::string manager_path;
std::string service_dir;
Comm_Instance* manager_instance = nullptr;
pid_t daemon_group = 0;
// The daemon's leader as it was when it started: its group is signalled
// only while it is provably still that one.
Comm_Process_Identity daemon_identity = {0, 0, 0};
manager_server_ops manager_table = {};
// The daemon's number and the number of a daemon marked as not answering
// (0: none), where the shared record below is missing.
uint32_t own_daemon_number = 0;
uint32_t own_unanswered = 0;
void (*unanswered_notice)() = nullptr;
// Where the service reports what it could not do (MoxEngine_SetWarningLog).
void (*warning_log)(const char* text) = nullptr;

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
// For the stop signal: what the handler needs, without allocation. The
// identity is valid while local_group is set.
volatile pid_t local_group = 0;
Comm_Process_Identity local_identity = {0, 0, 0};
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

// Reports what the service could not do, and goes on: through the log the
// caller set, else the system log.
void Warn(const std::string& text) {
  if (warning_log != nullptr)
    warning_log(text.c_str());
  else
    syslog(LOG_WARNING, "%s", text.c_str());
}

const char* TempBase() {
  for (const char* name : {"TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value && *value && access(value, R_OK | W_OK) == 0) return value;
  }
  return "/tmp";
}

// The longest socket name the service gives: "/ke", the pid and the random
// part, each at most 8 hex digits.
const size_t kLongestSocketName = 3 + 8 + 8;
// The longest path a UNIX socket address holds with its terminating NUL.
const size_t kLongestSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// The folder part of a socket path inside the service's folder.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Reserves a fresh name "ke<pid><random>" in the folder open as folder_fd:
// created exclusively, closed and removed again, so that the socket can
// take it.
bool MakeSocketPath(int folder_fd, const std::string& folder, std::string* path, std::string* reason) {
  if (folder.size() + kLongestSocketName > kLongestSocketPath) {
    *reason = "The socket paths in " + folder + " would pass the " + std::to_string(kLongestSocketPath) +
              " bytes of a UNIX socket address";
    return false;
  }
  char name[kLongestSocketName + 1];
  for (;;) {
    const int r = rand();
    snprintf(name, sizeof(name), "ke%x%04x", static_cast<unsigned>(getpid()), static_cast<unsigned>(r));
    const int fd = openat(folder_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd >= 0) {
      close(fd);
      unlinkat(folder_fd, name, 0);
      *path = folder + "/" + name;
      return true;
    }
    if (errno == EEXIST || errno == EAGAIN || errno == ETXTBSY) continue;
    *reason = "Cannot create a file in " + folder + " " + strerror(errno);
    return false;
  }
}

// Why Comm_Private_Dir_Open failed on `folder`, with errno as it left it:
// the name holds something else than a private folder of the service's
// user (*foreign), or a passing failure (a full descriptor table, no
// memory) that says nothing of the folder.
std::string OpenFailure(const std::string& folder, bool* foreign) {
  *foreign = Comm_Private_Dir_Is_Foreign(errno) != 0;
  if (*foreign) return folder + " is not a private folder of the service";
  return "Cannot open " + folder + " " + strerror(errno);
}

// The service's folder, opened for work inside it (Comm_Private_Dir_Open):
// made again first when it has gone, as a cleaner of temporary files may
// remove it. -1 with the reason otherwise; *foreign when the name holds
// anything else than a private folder of the service's user (a link,
// another user's folder, a file), as against a failure to make or open it.
int OpenServiceDir(std::string* reason, bool* foreign) {
  *foreign = false;
  int fd = Comm_Private_Dir_Open(service_dir.c_str());
  if (fd < 0 && errno == ENOENT) {
    if (mkdir(service_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *reason = "Cannot create " + service_dir + " " + strerror(errno);
      return -1;
    }
    fd = Comm_Private_Dir_Open(service_dir.c_str());
  }
  if (fd < 0) *reason = OpenFailure(service_dir, foreign);
  return fd;
}

// Whether the folder of a socket path is a private folder of the service's
// user: only there is a socket the service's own. -1 (errno) when that
// cannot be told for a passing reason.
int InOwnFolder(const std::string& path) {
  const int fd = Comm_Private_Dir_Open(FolderOf(path).c_str());
  if (fd < 0) return errno == ENOENT || Comm_Private_Dir_Is_Foreign(errno) ? 0 : -1;
  close(fd);
  return 1;
}

// The daemon's socket path as the process that started the service last
// set it, shared with every process forked from it after the start (the
// server's manager, its children): a page mapped shared before the forks.
// Two slots and a count of the writes, so that a reader never takes a path
// that is being written.
struct SharedAddress {
  std::atomic<uint32_t> writes;
  char path[2][kPathSize + 1];
  // The daemon of now: a number that every start of a daemon makes new.
  std::atomic<uint32_t> daemon;
  // The highest number of a daemon that a call found not answering, in
  // whichever of the processes; it counts while it is the daemon's of now.
  std::atomic<uint32_t> unanswered;
  // The daemon's progress: a count that the daemon of now advances as it
  // takes each call and as it answers it, at each step of its work inside
  // a call (and a start of a daemon too), and the moment of the last
  // advance (NowMs, the same clock in every process).
  std::atomic<uint32_t> progress;
  std::atomic<int64_t> progress_ms;
  // Set by the server's manager from before it tells the processes of the
  // service to pause their scans for a load of the bases until the load is
  // over (MoxEngine_PauseScans).
  std::atomic<uint32_t> scans_paused;
};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the progress moment is read by other processes");
SharedAddress* shared_address = nullptr;

void PublishAddress() {
  if (shared_address == nullptr) return;
  const uint32_t next = shared_address->writes.load(std::memory_order_relaxed) + 1;
  snprintf(shared_address->path[next & 1], sizeof(shared_address->path[0]), "%s", manager_path.c_str());
  shared_address->writes.store(next, std::memory_order_release);
}

// Takes the published address (and its folder) when it differs from what
// this process knew: the service moved to a new folder after this process
// was forked.
void FollowAddress() {
  if (shared_address == nullptr) return;
  char path[kPathSize + 1];
  for (;;) {
    const uint32_t before = shared_address->writes.load(std::memory_order_acquire);
    std::memcpy(path, shared_address->path[before & 1], sizeof(path));
    std::atomic_thread_fence(std::memory_order_acquire);
    if (shared_address->writes.load(std::memory_order_relaxed) == before) break;
  }
  path[kPathSize] = '\0';
  if (manager_path == path) return;
  manager_path = path;
  service_dir = FolderOf(manager_path);
}

// A new page for a service that this process starts; one inherited from the
// process's parent belongs to the parent's service.
void MapSharedAddress() {
  // Only this process's view of an earlier page goes.
  if (shared_address != nullptr) munmap(shared_address, sizeof(SharedAddress));
  void* page = mmap(nullptr, sizeof(SharedAddress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  shared_address = page == MAP_FAILED ? nullptr : new (page) SharedAddress();
  if (shared_address == nullptr) return;
  shared_address->writes.store(0);
  shared_address->daemon.store(own_daemon_number);
  shared_address->unanswered.store(0);
  shared_address->progress.store(0);
  shared_address->progress_ms.store(0);
  shared_address->scans_paused.store(0);
}

int64_t NowMs();

// The daemon of now has moved on: it took a call, answered one, or has just
// been started.
void NoteProgress() {
  if (shared_address == nullptr) return;
  shared_address->progress_ms.store(NowMs(), std::memory_order_relaxed);
  shared_address->progress.fetch_add(1, std::memory_order_release);
}

// A daemon has been started: it takes a new number, and a mark for the
// one before no longer counts.
void NewDaemonNumber() {
  own_daemon_number = MoxEngine_DaemonNumber() + 1;
  if (own_daemon_number == 0) own_daemon_number = 1;  // 0 stands for none
  if (shared_address != nullptr) shared_address->daemon.store(own_daemon_number, std::memory_order_release);
  NoteProgress();
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One rest of a wait for processes to end: 1 ms at first, then twice as
// long each time up to 100 ms, so that a quick end is seen at once and a
// slow one costs little. Safe in a signal handler.
void Rest(int64_t* pause_ms) {
  struct timespec ts = {0, static_cast<long>(*pause_ms) * 1000 * 1000};
  nanosleep(&ts, nullptr);
  *pause_ms = *pause_ms * 2 > 100 ? 100 : *pause_ms * 2;
}

// A socket that does not wait, connected to the socket path (which fits a
// socket address): the descriptor, which the caller closes, and in *error
// 0 or the connect's errno; -1 when no socket could be made.
int ConnectWithoutWait(const std::string& path, int* error) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  } while (rc == -1 && errno == EINTR);
  *error = rc == 0 ? 0 : errno;
  return fd;
}

// Whether a server listens at the socket path: a connect that does not
// wait. A server whose backlog is full still lives; a refused connect or a
// missing socket means that nobody serves the path any more. A path whose
// folder is not the service's own is not the service's, whoever listens
// there: it is not connected to. What cannot be looked at for a passing
// reason (a full descriptor table) is taken as alive: nothing changes.
bool Listening(const std::string& path) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
  const int own = InOwnFolder(path);
  if (own <= 0) return own < 0;
  int error = 0;
  const int fd = ConnectWithoutWait(path, &error);
  if (fd < 0) return true;  // nothing known: take it as alive
  close(fd);
  return error == 0 || error == EAGAIN;
}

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
  OpLoadBases(request, reply);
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

// A process as /proc/<pid>/stat shows it: fields 1, 3 and 5.
struct ProcessEntry {
  pid_t pid;
  char state;
  pid_t group;
};

// Every process of the machine (of the pid namespace) now.
std::vector<ProcessEntry> Processes() {
  std::vector<ProcessEntry> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 > line.size()) continue;
    std::istringstream fields(line.substr(close_paren + 2));
    ProcessEntry process = {static_cast<pid_t>(atoi(entry->d_name)), 0, 0};
    long parent = 0;
    long pgrp = 0;
    if (fields >> process.state >> parent >> pgrp) {
      process.group = static_cast<pid_t>(pgrp);
      found.push_back(process);
    }
  }
  closedir(proc);
  return found;
}

bool Gone(const ProcessEntry& process) { return process.state == 'Z' || process.state == 'X'; }

// Processes of the group that still run (zombies count as gone).
int LiveInGroup(pid_t group) {
  int live = 0;
  for (const ProcessEntry& process : Processes())
    if (process.group == group && !Gone(process)) ++live;
  return live;
}

// One look of a watch over a process that may have stopped: true once
// every look for MoxDaemonWatch::kConfirmMs has found it stopped. A look
// that finds it running starts the count (*since_ms, 0 for none) again.
bool StoppedLongEnough(bool stopped_now, int64_t* since_ms) {
  if (!stopped_now) {
    *since_ms = 0;
    return false;
  }
  const int64_t now = NowMs();
  if (*since_ms == 0) *since_ms = now;
  return now - *since_ms >= MoxDaemonWatch::kConfirmMs;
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

// How long a daemon told to stop may take to end: it stops its local scan
// server, whose scans have ended with the server's children, and ends.
const int64_t kDaemonStopMs = 10 * 1000;

// Waits up to kDaemonStopMs for the stopped daemon's group, then kills what
// is left of it, if it is still the daemon's: a daemon that does not take
// the stop signal (one that no longer answers) never holds the server's
// stop.
void AwaitGroupEnd(const Comm_Process_Identity& leader) {
  if (leader.pid <= 1) return;
  const int64_t end = NowMs() + kDaemonStopMs;
  int64_t pause_ms = 1;
  while (LiveInGroup(leader.pid) > 0 && Comm_Group_Is_Recorded(&leader)) {
    if (NowMs() >= end) {
      Comm_Group_Signal(&leader, SIGKILL);
      break;
    }
    Rest(&pause_ms);
  }
}

// The identity under which the group of `member`, a process known to be
// one of the service's, may be signalled: its leader's when the leader
// runs, else one that only the group's remaining members (in the member's
// session) match. False when the member has ended meanwhile.
bool GroupIdentityOf(pid_t member, Comm_Process_Identity* out) {
  const pid_t group = getpgid(member);
  Comm_Process_Identity own;
  if (group <= 1 || Comm_Process_Identify(member, &own) != COMM_OK) return false;
  if (Comm_Process_Identify(group, out) == COMM_OK && getpgid(group) == group) return true;
  *out = Comm_Process_Identity{group, own.session, 1};
  return true;
}

// A listening socket bound at a path inside the service's folder.
struct ServiceSocket {
  unsigned long inode;
  std::string path;
};

// The listening sockets bound at paths inside the service's folder (other
// than the daemon's). /proc/net/unix keeps a socket's path after its file
// has been removed, and lists the socket while anything holds it: a
// process, or a message in flight that carries it.
std::vector<ServiceSocket> ServiceSockets() {
  std::vector<ServiceSocket> sockets;
  const std::string prefix = service_dir + "/";
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, name;
    unsigned long inode = 0;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) == 0) continue;  // not listening
    // The path is the rest of the line: the temporary folder's name may
    // hold blanks.
    std::getline(fields >> std::ws, name);
    if (name.compare(0, prefix.size(), prefix) == 0 && name != manager_path) sockets.push_back({inode, name});
  }
  return sockets;
}

// The effective user id of a process (/proc/<pid>/status), or -1.
long EffectiveUser(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    long real = -1, effective = -1;
    return fields >> real >> effective ? effective : -1;
  }
  return -1;
}

bool Contains(const std::vector<unsigned long>& inodes, unsigned long inode) {
  return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
}

// Which of the inodes a process holds among its descriptors (none when
// its descriptors cannot be read: it has ended, or is not ours to see).
std::vector<unsigned long> SocketsHeldBy(pid_t pid, const std::vector<unsigned long>& inodes) {
  std::vector<unsigned long> held;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return held;
  while (struct dirent* fd = readdir(dir)) {
    char target[64];
    const ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1 && Contains(inodes, inode) && !Contains(held, inode))
      held.push_back(inode);
  }
  closedir(dir);
  return held;
}

// What one look through the processes found of the sockets: the process
// groups of the service's user that hold one (each local scan server leads
// its own group), and the sockets that a process which is not the
// service's to end holds (this process or its group, another user's).
struct SocketHolders {
  std::vector<Comm_Process_Identity> groups;
  std::vector<unsigned long> kept;
};

SocketHolders LookForHolders(const std::vector<unsigned long>& inodes) {
  SocketHolders found;
  for (const ProcessEntry& process : Processes()) {
    if (Gone(process)) continue;
    const std::vector<unsigned long> held = SocketsHeldBy(process.pid, inodes);
    if (held.empty()) continue;
    Comm_Process_Identity group;
    if (process.pid == getpid() || EffectiveUser(process.pid) != static_cast<long>(geteuid())) {
      found.kept.insert(found.kept.end(), held.begin(), held.end());
    } else if (GroupIdentityOf(process.pid, &group)) {
      // A member that ended meanwhile is looked for again at the next look.
      if (group.pid == getpgrp())
        found.kept.insert(found.kept.end(), held.begin(), held.end());
      else
        found.groups.push_back(group);
    }
  }
  return found;
}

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

// Called before each reading of the socket list (EngineService_SetClearingLookHook).
void (*clearing_look_hook)() = nullptr;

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
// fall within the same burst).
void EndLocalServers() {
  int64_t end = -1;  // from the first look on
  std::vector<unsigned long> kept;
  std::vector<Comm_Process_Identity> ended;
  int64_t pause_ms = 1;
  bool none_left_before = false;
  for (;;) {
    if (clearing_look_hook != nullptr) clearing_look_hook();
    std::vector<ServiceSocket> left;
    for (const ServiceSocket& socket : ServiceSockets())
      if (!Contains(kept, socket.inode)) left.push_back(socket);
    if (left.empty()) {
      if (none_left_before) return;
      none_left_before = true;
      int64_t agree_ms = kLocalServersAgreeMs;
      Rest(&agree_ms);
      continue;
    }
    none_left_before = false;
    if (end >= 0 && NowMs() >= end) {
      for (const ServiceSocket& socket : left)
        Warn("Cannot end the local scan server at " + socket.path + " (socket " + std::to_string(socket.inode) +
             "): its socket is still held " + std::to_string(kLocalServersClearMs / 1000) +
             " s after the first look or the last that ended a server, by no process that can be seen or by one "
             "that does not end when killed; it may serve on with the bases it had");
      return;
    }
    std::vector<unsigned long> inodes;
    for (const ServiceSocket& socket : left) inodes.push_back(socket.inode);
    const SocketHolders found = LookForHolders(inodes);
    bool ended_new = false;
    for (const Comm_Process_Identity& group : found.groups) {
      Comm_Group_Signal(&group, SIGKILL);
      const bool before = std::any_of(ended.begin(), ended.end(), [&](const Comm_Process_Identity& other) {
        return other.pid == group.pid && other.start_time == group.start_time;
      });
      if (!before) ended.push_back(group);
      ended_new = ended_new || !before;
    }
    kept.insert(kept.end(), found.kept.begin(), found.kept.end());
    if (end < 0 || ended_new) end = NowMs() + kLocalServersClearMs;
    Rest(&pause_ms);
  }
}

}  // namespace

void EngineService_LoadStep() { OnDaemonProgress(); }

void EngineService_SetClearingLookHook(void (*hook)()) { clearing_look_hook = hook; }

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
  local_identity = Comm_Process_Identity{0, 0, 0};
  local_path_copy[0] = '\0';
}

namespace {

// A new private folder under the temporary folder, with a fresh socket
// path for the daemon inside it.
void NewServiceDir(std::string* dir, std::string* path) {
  char made[kPathSize + 1];
  if (Comm_Private_Dir_Create(made, sizeof(made)) != COMM_OK)
    throw MoxEngineError(MOX_ERR_SERVICE_START, "Cannot create a file in " + std::string(TempBase()) + " " +
                                                    strerror(errno));
  std::string reason;
  bool foreign = false;
  const int fd = Comm_Private_Dir_Open(made);
  if (fd < 0) reason = OpenFailure(made, &foreign);
  const bool ok = fd >= 0 && MakeSocketPath(fd, made, path, &reason);
  if (fd >= 0) close(fd);
  if (!ok) {
    Comm_Private_Dir_Remove(made);
    throw MoxEngineError(MOX_ERR_SERVICE_START, reason);
  }
  *dir = made;
}

// Forks the daemon listening at manager_path inside service_dir, making
// the folder again when it has gone. When the folder's name holds what is
// not the service's own (a link, another user's folder), that is left
// alone and the service goes on in a new folder under a fresh name, as at
// its start. On failure the paths stay, so that the next call tries again
// at the same place.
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
  daemon_identity = Comm_Instance_Server_Identity(instance);
  NewDaemonNumber();
}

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

// Whether this process knows a daemon whose group it may signal.
bool DaemonKnown() { return daemon_group > 1 && daemon_group == daemon_identity.pid; }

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
  if (DaemonKnown() && !Comm_Group_Is_Recorded(&daemon_identity) && Unchecked(errno)) {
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
  if (DaemonKnown() && !Comm_Group_Signal(&daemon_identity, SIGKILL) && Unchecked(errno))
    throw MoxEngineError(MOX_ERR_SERVICE_START, UncheckedDaemon(errno));
  if (manager_table.stop != nullptr) {
    (*manager_table.stop)();
    delete manager_table.stop;
    manager_table.stop = nullptr;
  }
  manager_instance = nullptr;
  daemon_group = 0;
  daemon_identity = Comm_Process_Identity{0, 0, 0};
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
  // before a replacement knows the one before.
  if (own_daemon_number == MoxEngine_DaemonNumber() && DaemonKnown() && !Comm_Group_Is_Recorded(&daemon_identity) &&
      errno == ESRCH)
    return true;
  if (InOwnFolder(manager_path) != 1) return false;
  int error = 0;
  const int fd = ConnectWithoutWait(manager_path, &error);
  if (fd < 0) return false;
  close(fd);
  return error == ECONNREFUSED || error == ENOENT;
}

bool MoxEngine_InServiceFolder(const std::string& path) { return InOwnFolder(path) > 0; }

size_t MoxEngine_TempFolderLimit() {
  return kLongestSocketPath - COMM_PRIVATE_DIR_NAME_LENGTH - kLongestSocketName;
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
    if (MoxEngine_Unanswered() && daemon_group == daemon_identity.pid)
      Comm_Group_Signal(&daemon_identity, SIGKILL);
    const int stopped = (*manager_table.stop)();
    delete manager_table.stop;
    manager_table.stop = nullptr;
    if (stopped != COMM_OK && DaemonKnown()) return;
    if (daemon_group == daemon_identity.pid) AwaitGroupEnd(daemon_identity);
  } else if (DaemonKnown()) {
    // A stop that could not check the daemon left it known: stopped here
    // through its identity.
    if (!Comm_Group_Signal(&daemon_identity, SIGRTMIN + 3) && Unchecked(errno)) return;
    Comm_Group_Signal(&daemon_identity, SIGCONT);
    AwaitGroupEnd(daemon_identity);
  }
  // A daemon that ended before (killed) left its local scan server behind.
  if (!service_dir.empty()) ClearLocalServers();
  manager_instance = nullptr;
  daemon_group = 0;
  daemon_identity = Comm_Process_Identity{0, 0, 0};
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
    daemon_ = daemon_identity;
    Comm_Process_Identity now;
    if (daemon_.pid <= 1 || Comm_Process_Identify(daemon_.pid, &now) != COMM_OK ||
        now.start_time != daemon_.start_time) {
      if (!ListenerIdentity(&daemon_)) daemon_ = Comm_Process_Identity{0, 0, 0};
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

uint32_t MoxEngine_DaemonNumber() {
  return shared_address != nullptr ? shared_address->daemon.load(std::memory_order_acquire)
                                   : own_daemon_number;
}

bool MoxEngine_Unanswered() {
  const uint32_t marked =
      shared_address != nullptr ? shared_address->unanswered.load(std::memory_order_acquire) : own_unanswered;
  return marked != 0 && marked == MoxEngine_DaemonNumber();
}

void MoxEngine_DaemonUnanswered(uint32_t daemon) {
  if (daemon == 0 || daemon != MoxEngine_DaemonNumber()) return;
  bool marked = false;
  if (shared_address == nullptr) {
    marked = own_unanswered != daemon;
    own_unanswered = daemon;
  } else {
    // A mark only rises: a late mark for a daemon replaced since never
    // takes the place of the mark of a later one.
    uint32_t seen = shared_address->unanswered.load(std::memory_order_relaxed);
    while (seen < daemon && !shared_address->unanswered.compare_exchange_weak(seen, daemon)) {
    }
    marked = seen < daemon;
  }
  if (marked && unanswered_notice != nullptr) unanswered_notice();
}

void MoxEngine_DaemonUnanswered() { MoxEngine_DaemonUnanswered(MoxEngine_DaemonNumber()); }

void MoxEngine_SetUnansweredNotice(void (*notice)()) { unanswered_notice = notice; }

void MoxEngine_SetWarningLog(void (*log)(const char* text)) { warning_log = log; }

bool MoxEngine_DaemonProgress(uint32_t* count, int64_t* at_ms) {
  if (shared_address == nullptr) return false;
  *count = shared_address->progress.load(std::memory_order_acquire);
  *at_ms = shared_address->progress_ms.load(std::memory_order_relaxed);
  return true;
}

int64_t MoxEngine_NowMs() { return NowMs(); }

void MoxEngine_PauseScans(bool paused) {
  if (shared_address != nullptr) shared_address->scans_paused.store(paused ? 1 : 0, std::memory_order_seq_cst);
}

bool MoxEngine_ScansPaused() {
  return shared_address != nullptr && shared_address->scans_paused.load(std::memory_order_seq_cst) != 0;
}

const std::string& Manager_Get_Manager_Address() {
  FollowAddress();
  return manager_path;
}
