#include "icapserver/scan/Notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "icapserver/scan/Macros.h"
#include "icapserver/scan/TextFile.h"
#include "icapserver/server/Error.h"
#include "icapserver/server/GroupParams.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

const uint32_t NotifyImp::kMaxConnections;
int NotifyImp::script_time_limit = 60;
unsigned NotifyImp::replies_ok = 0;
unsigned NotifyImp::replies_failed = 0;

namespace {

// The notifiers of this process, oldest first: the last is the current
// one, whose server processes and children are forked after it was made,
// and the others belong to configurations before whose children have not
// all ended yet.
std::vector<NotifyImp*>& Notifiers() {
  static std::vector<NotifyImp*> notifiers;
  return notifiers;
}
NotifyImp* CurrentNotifier() { return Notifiers().empty() ? nullptr : Notifiers().back(); }
void Forget(NotifyImp* notifier) {
  std::vector<NotifyImp*>& notifiers = Notifiers();
  notifiers.erase(std::remove(notifiers.begin(), notifiers.end(), notifier), notifiers.end());
}
pid_t server_process = 0;

const char kScriptPrefix[] = "ks";

int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const MoxLog::Mask LEVEL_TRACE = static_cast<MoxLog::Mask>(10);

int Pid() { return static_cast<int>(getpid()); }

char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) text += (i ? " " : "") + names[i];
  return text;
}

void OnStopSignal(int sig) {
  comm_signal_enter();
  if (sig == SIGRTMIN + 3) comm_server_stop();
  comm_signal_leave();
}

// Removes the script copies a killed worker may have left, then the folder:
// both through a descriptor of the folder opened without following a link
// and checked to be this user's private one, so that nothing is removed
// where another user has put something at the folder's name.
void RemoveFolder(const std::string& folder) {
  if (folder.empty()) return;
  const int fd = Comm_Private_Dir_Open(folder.c_str());
  if (fd >= 0) {
    const int listing = dup(fd);
    if (DIR* d = listing < 0 ? nullptr : fdopendir(listing)) {
      while (struct dirent* entry = readdir(d)) {
        if (strncmp(entry->d_name, kScriptPrefix, sizeof(kScriptPrefix) - 1) == 0) unlinkat(fd, entry->d_name, 0);
      }
      closedir(d);
    } else if (listing >= 0) {
      close(listing);
    }
    close(fd);
  }
  Comm_Private_Dir_Remove(folder.c_str());
}

// Seconds a stopped notifier may take beyond its script time limit.
const int kStopMarginSeconds = 5;

// A notifier whose stop has been sent and whose processes may not all have
// ended: its last worker may still run a script copy that lies in the
// folder. The folder and the socket go once the group has ended, or once
// it was killed at its limit; nothing waits for that meanwhile. The
// leader's identity holds its own handle on the group, released then.
struct StoppedNotifier {
  Comm_Process_Identity leader;
  std::string folder;
  std::string address;
  int limit_seconds;
  int64_t kill_at_ms;
  int64_t next_look_ms;
  long step_ms;
};

void FinishStoppedAtExit();

// The stopped notifiers of the process that stopped them (the manager);
// the processes it forks afterwards inherit the list and never look at it.
std::vector<StoppedNotifier>& Stopped() {
  static std::vector<StoppedNotifier> stopped;
  static bool registered = false;
  if (!registered) {
    registered = true;
    // Registered after the list was made: it runs before the list goes.
    atexit(FinishStoppedAtExit);
  }
  return stopped;
}
pid_t stopper = 0;

void FinishStoppedAtExit() {
  if (getpid() == stopper) NotifyImp::FinishStopped();
}

// Whether a stopped notifier's group has no process left. A group without
// any process is seen by a signal test alone; only a group that still has
// one (an ended leader that nobody has reaped counts there) is looked at
// through its handle (Comm_Process_Identity), or else in /proc, whose walk
// grows with the machine. Nothing is known of a group that was never
// known: it counts as ended.
bool GroupEnded(const Comm_Process_Identity& leader) {
  if (leader.pid <= 1) return true;
  if (kill(-leader.pid, 0) != 0 && errno == ESRCH) return true;
  errno = 0;
  return Comm_Group_Is_Running(&leader) == 0 && errno == ESRCH;
}

// One look at a stopped notifier, when its time for one has come: true
// once it is done with (its group ended, or killed at its limit, and its
// files removed). The looks come further apart the longer it runs.
bool LookAt(StoppedNotifier& notifier, int64_t now) {
  if (now < notifier.next_look_ms) return false;
  if (!GroupEnded(notifier.leader)) {
    if (now < notifier.kill_at_ms) {
      notifier.next_look_ms = now + notifier.step_ms;
      notifier.step_ms = std::min(notifier.step_ms * 2, 500L);
      return false;
    }
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "PROCESS pid = %d notify server group %d killed after %d seconds",
                  Pid(), static_cast<int>(notifier.leader.pid), notifier.limit_seconds);
    Comm_Group_Signal(&notifier.leader, SIGKILL);
  }
  Comm_Process_Identity_Release(&notifier.leader);
  Comm_Private_Socket_Remove(notifier.address.c_str());
  RemoveFolder(notifier.folder);
  if (LogOn(LEVEL_TRACE))
    Log->PutLog(true, LEVEL_TRACE, "PROCESS pid = %d removing notify server %s has been done", Pid(),
                notifier.address.c_str());
  return true;
}

// Removes one script copy, a name inside the folder, as above.
void RemoveScriptCopy(const std::string& folder, const std::string& name) {
  const int fd = Comm_Private_Dir_Open(folder.c_str());
  if (fd < 0) return;
  unlinkat(fd, name.c_str(), 0);
  close(fd);
}

}  // namespace

// ---- Records ----------------------------------------------------------------

void NotifyImp::convert_check_result(const MoxCheckResult& result, CheckResult* check) {
  check->flag = result.flag;
  check->verdict = static_cast<uint32_t>(result.verdict);
  check->warning_names = CopyText(Joined(result.warning_names));
  check->infected_names = CopyText(Joined(result.infected_names));
  check->suspicious_names = CopyText(Joined(result.suspicious_names));
  check->cured_names = CopyText(Joined(result.cured_names));
}

void NotifyImp::convert_check_result(const CheckResult& check, MoxCheckResult* result) {
  result->flag = check.flag;
  result->verdict = static_cast<MoxScanRes>(check.verdict);
  objstring_to_list(check.warning_names, result->warning_names);
  objstring_to_list(check.infected_names, result->infected_names);
  objstring_to_list(check.suspicious_names, result->suspicious_names);
  objstring_to_list(check.cured_names, result->cured_names);
}

void NotifyImp::convert_object_result(const boost::shared_ptr<ObjectStream>& object, const std::string& group,
                                      int access, ObjectResult* record) {
  record->url = CopyText(object->getUrl());
  record->client_addr = CopyText(object->getIP());
  record->file_name = CopyText(object->getFileName());
  record->group = CopyText(group);
  record->access = static_cast<int16_t>(access);
  if (!record->url || !record->client_addr || !record->file_name || !record->group) {
    free_object_result(record);
    throw Error(Error::RUNTIME, "convert_object_result(): Memory allocation error");
  }
}

void NotifyImp::free_check_result(CheckResult* check) {
  free(check->warning_names);
  free(check->infected_names);
  free(check->suspicious_names);
  free(check->cured_names);
  check->warning_names = check->infected_names = check->suspicious_names = check->cured_names = nullptr;
}

void NotifyImp::free_object_result(ObjectResult* record) {
  free(record->url);
  free(record->client_addr);
  free(record->file_name);
  free(record->group);
  record->url = record->client_addr = record->file_name = record->group = nullptr;
}

NotifyImp::NotifyObject::NotifyObject(const ObjectResult& record)
    : client_addr_(record.client_addr ? record.client_addr : ""),
      url_(record.url ? record.url : ""),
      file_name_(record.file_name ? record.file_name : ""),
      method_("RESPMOD") {}

// ---- Construction (manager) ------------------------------------------------------

NotifyImp::NotifyImp(const boost::shared_ptr<Macros>& macros)
    : macros_(macros),
      client_(nullptr),
      server_instance_(nullptr),
      record_{nullptr, notify_server, notify_callback, nullptr} {
  if (Comm_Proto_Trans(COMM_TRANSPORT_UNIX) == nullptr) Comm_Init();

  char folder[4096];
  if (Comm_Private_Dir_Create(folder, sizeof(folder)) != COMM_OK)
    throw Error(Error::RUNTIME, std::string("Cannot create a file in the temporary folder: ") + strerror(errno));
  folder_ = folder;
  char name[64];
  snprintf(name, sizeof(name), "/kn%x%04x", static_cast<unsigned>(getpid()), static_cast<unsigned>(rand()));
  address_ = folder_ + name;
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Notify server address=%s", Pid(), address_.c_str());

  if (Comm_Instance_Create(&server_instance_) != COMM_OK) {
    RemoveFolder(folder_);
    throw Error(Error::RUNTIME, "Cannot create notify instance");
  }
  if (Comm_Instance_Bind(server_instance_, COMM_TRANSPORT_UNIX, 0, address_.c_str()) != COMM_OK) {
    Comm_Instance_Destroy(server_instance_, 1);
    RemoveFolder(folder_);
    throw Error(Error::RUNTIME, "Cannot bind to address " + address_);
  }
  // The server process forked now serves this notifier.
  Notifiers().push_back(this);
  notify_server_pair served = {server_instance_, COMM_MODE_FORK};
  if (notify_manager_Server_Sync(&served, &record_, notify_server_init) != COMM_OK) {
    Forget(this);
    Comm_Instance_Destroy(server_instance_, 1);
    RemoveFolder(folder_);
    throw Error(Error::RUNTIME, "Cannot start notify server at address " + address_);
  }
  try {
    init_client();
  } catch (...) {
    if (record_.stop) record_.stop(&record_);
    Forget(this);
    RemoveFolder(folder_);
    throw;
  }
}

void NotifyImp::init_client() {
  Comm_Instance* instance = nullptr;
  if (Comm_Instance_Create(&instance) != COMM_OK) throw Error(Error::RUNTIME, "Cannot create notify client instance");
  if (Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, kMaxConnections, address_.c_str()) != COMM_OK) {
    Comm_Instance_Destroy(instance, 1);
    throw Error(Error::RUNTIME, "Cannot bind notify manager at " + address_ + " address");
  }
  if (notify_manager_Client_Async(&record_.reply, &client_) != COMM_OK || client_ == nullptr) {
    Comm_Instance_Destroy(instance, 1);
    throw Error(Error::RUNTIME, "Cannot start notify manager at " + address_ + " address");
  }
  client_->ops->add_instance(client_, instance);
}

NotifyImp::~NotifyImp() {
  // The notifier's own processes inherited the object; only the manager's
  // side stops the notifier.
  if (server_process != 0) return;
  if (LogOn(LEVEL_TRACE))
    Log->PutLog(true, LEVEL_TRACE, "PROCESS pid = %d removing notify server %s has been started", Pid(),
                address_.c_str());
  if (client_ != nullptr) client_->ops->destroy(client_);
  // The stop only signals the notifier's processes (they are not this
  // process's children, so it cannot wait for them): a worker may still be
  // running a script copy that lies in the folder.
  const Comm_Process_Identity leader = Comm_Instance_Server_Identity(server_instance_);
  if (record_.stop) record_.stop(&record_);
  Forget(this);
  // The caller (the manager, in its turn) does not wait for the script:
  // CollectStopped removes the folder once the processes have ended.
  const int limit = script_time_limit + kStopMarginSeconds;
  const int64_t now = MonotonicMs();
  Stopped().push_back(
      StoppedNotifier{leader, folder_, address_, limit, now + static_cast<int64_t>(limit) * 1000, now, 20});
  stopper = getpid();
}

void NotifyImp::CollectStopped() {
  if (server_process != 0 || getpid() != stopper) return;
  std::vector<StoppedNotifier>& stopped = Stopped();
  const int64_t now = MonotonicMs();
  for (auto it = stopped.begin(); it != stopped.end();) it = LookAt(*it, now) ? stopped.erase(it) : it + 1;
}

size_t NotifyImp::StoppedCount() { return getpid() == stopper ? Stopped().size() : 0; }

void NotifyImp::FinishStopped() {
  while (StoppedCount() != 0) {
    CollectStopped();
    std::vector<StoppedNotifier>& stopped = Stopped();
    if (stopped.empty()) break;
    int64_t next = stopped.front().next_look_ms;
    for (const StoppedNotifier& notifier : stopped) next = std::min(next, notifier.next_look_ms);
    const int64_t wait = std::max<int64_t>(next - MonotonicMs(), 1);
    const struct timespec step = {static_cast<time_t>(wait / 1000),
                                  static_cast<long>(wait % 1000) * 1000000L};
    nanosleep(&step, nullptr);
  }
}

// ---- Child side ---------------------------------------------------------------------

void NotifyImp::Send(const boost::shared_ptr<ObjectStream>& object, const MoxCheckResult& result,
                     const std::string& group, int access) {
  CheckResult check;
  convert_check_result(result, &check);
  ObjectResult record;
  try {
    convert_object_result(object, group, access, &record);
  } catch (...) {
    free_check_result(&check);
    throw;
  }
  int request_id = 0;
  const int rc = client_ ? client_->send(client_, &check, &record, &request_id) : COMM_EMPTY_LIST;
  if (rc != COMM_OK && LogOn(MoxLog::ERROR))
    Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) System error on notification send err_no=%d", Pid(), rc);
  free_check_result(&check);
  free_object_result(&record);
}

void NotifyImp::ExportPoll(void* context, void (*callback)(void* context, struct pollfd entry)) {
  if (client_ != nullptr) client_->ops->export_fd(client_, context, callback);
}

void NotifyImp::Process() {
  if (client_ != nullptr) client_->ops->serve(client_);
}

void NotifyImp::notify_done(CheckResult*, ObjectResult* object, uint16_t status) {
  ++(status == 0 ? replies_ok : replies_failed);
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Notify for url '%s' has been done", Pid(),
                object->url ? object->url : "");
}

// ---- Notifier side ------------------------------------------------------------------

void NotifyImp::server_init() {
  // The messaging library closed the inherited descriptors, the log file's
  // among them; its number may be a connection by now.
  if (Log) Log->ForgetStream();
  if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Notify server has been started", Pid());
  AvEngine_.reset();
  signal(SIGRTMIN + 3, OnStopSignal);
  server_process = getpid();
  atexit(notify_server_stop);
}

void NotifyImp::server_stop() {
  if (getpid() != server_process) return;
  if (Log) Log->reopen = true;
  if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Notify server has been stopped", Pid());
}

void NotifyImp::split_command(const std::string& command, std::string* script, std::string* arguments) {
  // A command written with leading blanks starts at its first other character.
  const size_t start = command.find_first_not_of(" \t");
  const std::string text = start == std::string::npos ? std::string() : command.substr(start);
  size_t end = 0;
  while (end < text.size() && !((text[end] == ' ' || text[end] == '\t') && (end == 0 || text[end - 1] != '\\')))
    ++end;
  script->clear();
  for (size_t i = 0; i < end; ++i)
    if (text[i] != '\\') *script += text[i];
  *arguments = end < text.size() ? text.substr(end + 1) : std::string();
}

bool NotifyImp::split_words(const std::string& text, std::vector<std::string>* words) {
  words->clear();
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words->push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) return false;
      word += text.substr(i + 1, close - i - 1);
      i = close;
      in_word = true;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() &&
            (text[j + 1] == '"' || text[j + 1] == '\\' || text[j + 1] == '$' || text[j + 1] == '`'))
          ++j;
        word += text[j];
      }
      if (j >= text.size()) return false;
      i = j;
      in_word = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words->push_back(word);
  return true;
}

std::string NotifyImp::copy_script(const std::string& script, const boost::shared_ptr<ObjectStream>& object,
                                   const MoxCheckResult& result, int access) {
  std::string body;
  if (!ReadTextFile(script, &body)) {
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Cannot open notify file %s", Pid(), script.c_str());
    return std::string();
  }
  macros_->Subst(object, result, access, body, Macros::STYLE_SCRIPT);

  // The copy is made inside the folder as opened and checked: a link or
  // another user's folder put at its name gets nothing (and nothing of
  // theirs is run).
  const int folder = Comm_Private_Dir_Open(folder_.c_str());
  // A passing failure of the open (a full descriptor table) is no sign of
  // a planted folder: it is logged as what it is.
  const int open_error = errno;
  int fd = -1;
  std::string name;
  for (int attempt = 0; folder >= 0 && fd < 0 && attempt < 100; ++attempt) {
    char made[32];
    snprintf(made, sizeof(made), "%s%x%04x", kScriptPrefix, static_cast<unsigned>(getpid()),
             static_cast<unsigned>(rand()) & 0xFFFFu);
    name = made;
    fd = openat(folder, made, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd == -1) {
    const int error = folder >= 0 ? errno : open_error;
    const bool foreign = folder < 0 && Comm_Private_Dir_Is_Foreign(error);
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Cannot create a file in %s %s", Pid(), folder_.c_str(),
                  foreign ? "(not a private folder of the server)" : strerror(error));
    if (folder >= 0) close(folder);
    return std::string();
  }
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t w = write(fd, body.data() + done, body.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  const bool ok = done == body.size() && fchmod(fd, 0500) == 0;
  if (close(fd) != 0 || !ok) {
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Cannot open notify temp file %s/%s", Pid(), folder_.c_str(),
                  name.c_str());
    unlinkat(folder, name.c_str(), 0);
    close(folder);
    return std::string();
  }
  close(folder);
  return folder_ + "/" + name;
}

void NotifyImp::server(CheckResult* check, ObjectResult* record, uint16_t*) {
  if (Log) Log->reopen = true;
  boost::shared_ptr<ObjectStream> object(new NotifyObject(*record));
  MoxCheckResult result;
  convert_check_result(*check, &result);
  const int access = record->access;
  const std::string group = record->group ? record->group : "";
  const std::string command =
      Config ? get_group_params(Config->icapserver_notify, group).notifyscript : std::string();
  if (command.empty()) {
    if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Notify script is not found", Pid());
    return;
  }
  std::string script, arguments;
  split_command(command, &script, &arguments);
  std::vector<std::string> words;
  if (!split_words(arguments, &words)) {
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Unterminated quote in notify command %s", Pid(),
                  command.c_str());
    return;
  }
  const std::string copy = copy_script(script, object, result, access);
  if (copy.empty()) return;
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Notify script %s command line '%s', temp file=%s", Pid(),
                script.c_str(), arguments.c_str(), copy.c_str());
  std::vector<std::string> argv(1, copy);
  for (std::string& word : words) {
    macros_->Subst(object, result, access, word, Macros::STYLE_RAW);
    argv.push_back(word);
  }
  const int code = command_run(argv);
  RemoveScriptCopy(folder_, copy.substr(folder_.size() + 1));
  if (LogOn(MoxLog::DEBUG)) {
    std::string line;
    for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Notify script '%s' was executed with %d error code", Pid(),
                line.c_str(), code);
  }
}

int NotifyImp::command_run(const std::vector<std::string>& args) {
  struct sigaction dfl, old_chld;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, &old_chld);
  sigset_t chld, old_mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old_mask);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == -1) {
    if (LogOn(MoxLog::INFO))
      Log->PutLog(true, MoxLog::INFO, "Child mgr: (%d) Error: can't make fork() to execute action", Pid());
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGCHLD, &old_chld, nullptr);
    return 1;
  }
  if (pid == 0) {
    setpgid(0, 0);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
      if (null_fd > 2) close(null_fd);
    }
    struct rlimit limit;
    long top = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      top = static_cast<long>(limit.rlim_cur);
    for (long fd = 3; fd < top; ++fd) close(static_cast<int>(fd));
    // execvp runs a file without "#!" under /bin/sh; a path is never searched.
    execvp(argv[0], argv.data());
    _exit(1);
  }
  setpgid(pid, pid);
  int status = 0;
  bool done = false;
  // A monotonic deadline: whole seconds of time() would give the script
  // anything from no time at all to the limit.
  const int64_t deadline = MonotonicMs() + static_cast<int64_t>(script_time_limit) * 1000;
  while (!done) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r == -1 && errno != EINTR)) {
      done = r == pid;
      break;
    }
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) break;
    struct timespec wait = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    sigtimedwait(&chld, nullptr, &wait);
  }
  if (!done) {
    // The time is up: end the command and everything it started.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Notify script %s killed after %d seconds", Pid(),
                  argv[0], script_time_limit);
    status = 0;
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGCHLD, &old_chld, nullptr);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

// ---- Entry points ---------------------------------------------------------------------

void notify_server(CheckResult* check, ObjectResult* object, uint16_t* status) {
  if (NotifyImp* notifier = CurrentNotifier()) notifier->server(check, object, status);
}
void notify_callback(CheckResult* check, ObjectResult* object, uint16_t* status) {
  if (NotifyImp* notifier = CurrentNotifier()) notifier->notify_done(check, object, *status);
}
void notify_server_init() {
  if (NotifyImp* notifier = CurrentNotifier()) notifier->server_init();
}
void notify_server_stop() {
  if (NotifyImp* notifier = CurrentNotifier()) notifier->server_stop();
}

}  // namespace IcapServer
