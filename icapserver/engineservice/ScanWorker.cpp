#include "icapserver/engineservice/ScanWorker.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/moxio/OpenIdentified.h"
#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/MoxCheckResult.h"
#include "icapserver/engineservice/MoxEngineError.h"

namespace {

// Written by the signal handler, read by the engine callbacks and CheckFile.
volatile sig_atomic_t cancel_flag = 0;
volatile sig_atomic_t stop_flag = 0;

WorkerEngine* engine = nullptr;
std::string backup_path;
// The beats of the local scan server's scans, shared with the daemon.
std::atomic<uint32_t>* beat_count = nullptr;
int standard_set = -1;
int extended_set = -1;

// The request in progress, for the engine callbacks.
CheckResultLocal* current_reply = nullptr;
std::string current_path;
int current_kind = 0;
uint32_t current_flags = 0;
bool seen_protected = false;
bool seen_corrupted = false;
bool seen_read_error = false;
bool cure_refused = false;

// MOX_CORE_PATH as read when the server started; the handler may not read
// the environment.
char core_path[PATH_MAX] = "";

// Request flags the engine is given: cure (0x4), stop at the first find
// (0x2) and the object kinds and methods 0x10 to 0x1000.
const uint32_t kEngineFlagMask = 0x1FF6;

void WriteCoreDir(char* out, size_t size) {
  // core_path + "/" + pid in decimal, without stdio.
  size_t n = strnlen(core_path, size - 16);
  std::memcpy(out, core_path, n);
  out[n++] = '/';
  char digits[16];
  int d = 0;
  for (unsigned long pid = static_cast<unsigned long>(getpid()); pid != 0 || d == 0; pid /= 10)
    digits[d++] = static_cast<char>('0' + pid % 10);
  while (d > 0) out[n++] = digits[--d];
  out[n] = '\0';
}

void OnSignal(int sig) {
  comm_signal_enter();
  if (sig == SIGRTMIN + 3) {
    signal(SIGRTMIN + 3, SIG_IGN);
    stop_flag = 1;
    comm_server_stop();
    alarm(60);
  } else if (sig == SIGRTMIN + 4) {
    cancel_flag = 1;
    alarm(60);
  } else if (sig == SIGALRM) {
    // A cancel or stop the engine did not honour within a minute.
    if (cancel_flag || stop_flag) _exit(0);
    cancel_flag = 1;
    alarm(60);
  } else if (sig == SIGSEGV) {
    signal(SIGSEGV, SIG_DFL);
    if (core_path[0] == '\0' || access(core_path, R_OK | W_OK) != 0) _exit(0);
    char dir[PATH_MAX];
    WriteCoreDir(dir, sizeof(dir));
    mkdir(dir, 0755);
    if (chdir(dir) != 0) _exit(0);
    // Pending until the handler returns; the default action then leaves the
    // core file in the folder.
    raise(SIGSEGV);
  }
  comm_signal_leave();
}

void SetHandler(int sig, struct sigaction* old) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, old);
}

// The names joined with single blanks, comm_malloc'd; null for none.
char* JoinNames(const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ' ';
    text += names[i];
  }
  char* out = static_cast<char*>(comm_malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void SetTexts(CheckResultLocal& reply, const WorkerScanResult& result) {
  reply.text1 = JoinNames(result.warning_names);
  reply.text2 = JoinNames(result.detected_names);
  reply.text3 = JoinNames(result.suspicious_names);
  reply.text4 = JoinNames(result.cured_names);
}

// The time limit of one request: the worker's SIGALRM handler for its
// length, the previous handler back afterwards.
class RequestAlarm {
 public:
  explicit RequestAlarm(uint32_t seconds) {
    // An alarm left from a cancel while the worker was idle must not cut
    // this request short.
    alarm(0);
    SetHandler(SIGALRM, &old_);
    if (seconds != 0) alarm(seconds);
  }
  ~RequestAlarm() { End(); }
  void End() {
    if (ended_) return;
    ended_ = true;
    alarm(0);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_;
  bool ended_ = false;
};

// The scan itself; false when it could not be done or failed.
bool RunScan(const CheckFileRequest& request, uint32_t flags, WorkerScanResult* result) {
  if (engine == nullptr) return false;
  int set = 0;
  if (request.params.bases_set == MOX_BASES_STANDARD) set = standard_set;
  if (request.params.bases_set == MOX_BASES_EXTENDED) set = extended_set;
  if (set == -1) return false;
  if (request.params.kind > 1) return false;
  try {
    if (!engine->UseScanSet(set)) return false;
    return engine->Scan(request.params, flags, result);
  } catch (...) {
    // A scan that threw cannot vouch for the object.
    return false;
  }
}

}  // namespace

void ScanWorker_SetScanSets(int standard_id, int extended_id) {
  standard_set = standard_id;
  extended_set = extended_id;
}

void ScanWorker_SetEngine(WorkerEngine* new_engine, const std::string& backup) {
  engine = new_engine;
  backup_path = backup;
}

void ScanWorker_ResetFlags() {
  cancel_flag = 0;
  stop_flag = 0;
}

void ScanWorker_RequestReceived() { cancel_flag = 0; }

void ScanWorker_InstallSignals() {
  SetHandler(SIGRTMIN + 4, nullptr);
  SetHandler(SIGRTMIN + 3, nullptr);
  SetHandler(SIGSEGV, nullptr);
  const char* core = std::getenv("MOX_CORE_PATH");
  core_path[0] = '\0';
  if (core != nullptr && std::strlen(core) + 16 < sizeof(core_path)) std::strcpy(core_path, core);
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

void ScanWorker_CheckFile(CheckFileRequest* request, CheckFileReply* reply) {
  CheckResultLocal& out = reply->result;
  out.verdict = MOX_RES_OK;
  // The cancel flag was cleared when the request came in
  // (ScanWorker_RequestReceived): a cancel since then is this request's.
  uint32_t flags = request->flags & kEngineFlagMask;

  current_reply = &out;
  current_path = request->params.name ? request->params.name : "";
  current_kind = request->params.kind;
  out.flag = 0;
  seen_protected = seen_corrupted = seen_read_error = false;
  cure_refused = false;

  RequestAlarm time_limit(request->seconds);
  if (flags & 0x4) {
    // Cure: the action bits ask, and the scan does not stop at the first find.
    flags |= 0x8;
    flags &= ~0x2u;
  }
  current_flags = flags;
  WorkerScanResult result;
  const bool scanned = !cancel_flag && RunScan(*request, flags, &result);
  time_limit.End();
  current_reply = nullptr;

  if (stop_flag) comm_exit();
  if (cancel_flag) {
    cancel_flag = 0;
    out.flag = 0;
    out.verdict = MOX_RES_OK;
    reply->status = RPC_CHECK_CANCELLED;
    return;
  }
  reply->status = RPC_CHECK_DONE;
  out.size = result.shm_size;
  if (!scanned) {
    // A detected object whose cure was refused stays blocked; any other
    // failure is an error, never a clean result.
    if (cure_refused) {
      out.verdict = MOX_RES_NOT_CURED;
      SetTexts(out, result);
    } else {
      out.verdict = MOX_RES_ERROR;
    }
    return;
  }
  uint32_t found = result.flags;
  if (found == 0) {
    if (seen_corrupted)
      found = MOX_RF_CORRUPTED;
    else if (seen_protected)
      found = MOX_RF_PROTECTED;
    else if (seen_read_error)
      found = MOX_RF_READ_ERROR;
  }
  out.verdict = MoxVerdictFromFlags(found, cure_refused);
  SetTexts(out, result);
}

void ScanWorker_SetBeatCount(std::atomic<uint32_t>* count) { beat_count = count; }

void ScanWorker_Heartbeat() {
  if (beat_count != nullptr) beat_count->fetch_add(1, std::memory_order_relaxed);
  if ((cancel_flag || stop_flag) && engine != nullptr) engine->CancelScan();
}

void ScanWorker_ScanDone(uint32_t result_flags) {
  if (result_flags & MOX_RF_PROTECTED) seen_protected = true;
  if (result_flags & MOX_RF_CORRUPTED) seen_corrupted = true;
  if (result_flags & MOX_RF_READ_ERROR) seen_read_error = true;
}

void ScanWorker_Inform(int event) {
  if (event == 7 && current_reply != nullptr) current_reply->flag = 1;
}

int ScanWorker_AskCure(const char*, const char*) {
  if ((current_flags & 0x4) == 0) return 0;
  if (current_kind != 0 || backup_path.empty()) return 1;
  // Without the scanned file's identity nothing can be copied.
  moxio::TFileId scanned = {0, 0};
  if (engine == nullptr || !engine->ScannedFileId(&scanned)) scanned = moxio::TFileId{0, 0};
  if (ScanWorker_BackupFile(backup_path, current_path.c_str(), scanned)) return 1;
  cure_refused = true;
  return 0;
}

namespace {

void CancelRunningScan() {
  if (engine != nullptr) engine->CancelScan();
}

bool WriteAllBytes(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ScanWorker_BackupFile(const std::string& backup, const char* path, const moxio::TFileId& scanned) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  if (!ScanWorker_CreateDirs(backup + std::string(path, static_cast<size_t>(slash - path)))) return false;
  const std::string copy = backup + "/" + path;
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  const int in = moxio::OpenIdentified(path, O_RDONLY | O_CLOEXEC, scanned);
  if (in < 0 || fstat(in, &st) != 0) {
    if (in >= 0) close(in);
    CancelRunningScan();
    return false;
  }
  unlink(copy.c_str());
  // Never through a link someone put in the way. The copy is readable and
  // writable by its owner only: it is a copy of a detected object, kept in
  // folders that others may enter, and a set-ID program of another account
  // must never become one of the copying account's.
  const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, st.st_mode & 0600);
  if (out < 0) {
    close(in);
    CancelRunningScan();
    return false;
  }
  static const size_t kChunk = 40000;
  std::vector<char> buffer(kChunk + 1);
  int64_t copied = 0;
  bool written = true;
  for (;;) {
    const ssize_t n = read(in, buffer.data(), kChunk);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!WriteAllBytes(out, buffer.data(), static_cast<size_t>(n))) {
      written = false;
      break;
    }
    copied += n;
  }
  close(in);
  const bool closed = close(out) == 0;
  if (written && closed && copied == static_cast<int64_t>(st.st_size)) return true;
  unlink(copy.c_str());
  CancelRunningScan();
  return false;
}

bool ScanWorker_CreateDirs(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  std::string prefix;
  size_t pos = path.find('/');
  if (pos == std::string::npos) return true;
  while (pos < path.size()) {
    const size_t next = path.find('/', pos + 1);
    const std::string part = path.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    pos = next == std::string::npos ? path.size() : next;
    if (part.empty()) continue;
    prefix += "/" + part;
    if (lstat(prefix.c_str(), &st) == 0) continue;
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      CancelRunningScan();
      return false;
    }
  }
  return true;
}
