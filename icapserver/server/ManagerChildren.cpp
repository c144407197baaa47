// IcapServer::Manager's supervision of its children's states (see
// Manager.h and ChildStates.h): reaping, the hung-child check, the signals
// that a stopped child cannot take, the end of a child stopped holding a
// board's lock, and what a dead child leaves behind.
#include "icapserver/server/Manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

#include "icapserver/icap/UniqueName.h"
#include "icapserver/ipc/Error.h"
#include "icapserver/scan/IcapServerStat.h"
#include "icapserver/server/ChildStates.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

// Where body files are made: TMP, else TEMP, else /tmp, as the object
// streams choose.
std::string BodyFolder() {
  for (const char* name : {"TMP", "TEMP"}) {
    const char* dir = getenv(name);
    if (dir && dir[0] != '\0' && access(dir, R_OK | W_OK) == 0) return dir;
  }
  return "/tmp";
}

}  // namespace

Manager::proc_descr Manager::terminate_child(proc_descr entry, int grace) {
  const time_t now = Clock();
  if (!entry.termsent) {
    if (LogOn(MoxLog::INFO))
      Log->PutLog(true, MoxLog::INFO, "Child mgr (%d) is probably hang, TERM signal will be send", entry.pid);
    signal_child(entry.pid, SIGTERM);
    entry.termsent = true;
    entry.time = static_cast<int32_t>(now);
  } else if (static_cast<long long>(now) - entry.time > grace) {
    if (LogOn(MoxLog::INFO))
      Log->PutLog(true, MoxLog::INFO, "Child mgr (%d) is definitely hang, KILL signal will be send", entry.pid);
    kill(entry.pid, SIGKILL);
  }
  return entry;
}

void Manager::kill_hung() {
  const int grace = kHungSecondsPerChild * static_cast<int>(children_.size());
  std::vector<Scb_Child_proxy<false>::counter_view::Scb_Value> updates;
  board_view_.counters()->get_values(LAST_UPDATE_TIME, updates);
  const long long now = static_cast<long long>(Clock());
  for (const auto& entry : updates) {
    const int pid = entry.pid.get();
    if (entry.value == 0 || now - entry.value <= grace) continue;
    if (std::none_of(children_.begin(), children_.end(), [pid](const proc_descr& d) { return d.pid == pid; }) &&
        LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Cannot find pid=%d in the child processes list", pid);
  }
  for (proc_descr& child : children_) {
    long long last = 0;
    for (const auto& entry : updates)
      if (entry.pid.get() == child.pid) last = entry.value;
    // A child that has shown no sign of life yet (it has not taken its
    // slot, or hangs before its loop runs) is timed from its fork: it may
    // never show one.
    if (last == 0) last = child.forked;
    if (LogOn(MoxLog::DEBUG2))
      Log->PutLog(true, MoxLog::DEBUG2,
                  "Hung_time=%d Current time=%d  pid=%d  last modified=%lld (modified status %lld sec ago)", grace,
                  static_cast<int>(now), child.pid, last, now - last);
    if (last == 0 || now - last <= grace) continue;
    child = terminate_child(child, grace);
  }
}

void Manager::end_stopped() {
  for (const proc_descr& child : children_)
    if (child.hupsent || child.termsent) end_if_stopped(child.pid, !child.termsent);
}

void Manager::signal_child(int pid, int sig) {
  kill(pid, sig);
  // SIGHUP is taken once the child is continued, where it owes answers.
  if (end_if_stopped(pid, sig == RELOAD_SIG) || sig != RELOAD_SIG || !states_->Stopped(pid)) return;
  if (LogOn(MoxLog::INFO))
    Log->PutLog(true, MoxLog::INFO,
                "Child mgr (%d) is stopped and owes answers: it takes its signal once continued", pid);
}

bool Manager::end_if_stopped(int pid, bool spare_owing) {
  if (!states_->Stopped(pid)) return false;
  if (spare_owing && owes(pid)) return false;
  if (LogOn(MoxLog::INFO))
    Log->PutLog(true, MoxLog::INFO, "Child mgr (%d) is stopped and cannot take its signal, KILL signal will be send",
                pid);
  kill(pid, SIGKILL);
  return true;
}

bool Manager::owes(int pid) {
  // Counted before the accept (NetSocket_1): a connection that the child
  // has taken from the listen queue is counted already.
  std::vector<Scb_Child_proxy<false>::counter_view::Scb_Value> active;
  try {
    board_view_.counters()->get_values(CONNECTIONS_ACTIVE, active);
  } catch (const Ipc::Error&) {
    // Unread: spared, until the hung-child check's limit.
    return true;
  }
  for (const auto& value : active)
    if (value.pid.get() == pid) return value.value != 0;
  return false;
}

void Manager::end_stopped_holder(pid_t pid) {
  const bool ours = std::any_of(children_.begin(), children_.end(),
                                [pid](const proc_descr& d) { return d.pid == static_cast<int32_t>(pid); });
  if (!ours) {
    for (const auto& generation : retiring_) generation->end_stopped_holder(pid);
    return;
  }
  for (const Ipc::ShmLocker* locker : {&counter_board_->memory().locker(), &flag_board_->memory().locker(),
                                       &manager_counters_->memory().locker()}) {
    if (locker->holder() != pid) continue;
    if (LogOn(MoxLog::INFO))
      Log->PutLog(true, MoxLog::INFO,
                  "Child mgr (%d) is stopped holding a score board's lock, KILL signal will be send",
                  static_cast<int>(pid));
    kill(pid, SIGKILL);
    return;
  }
}

void Manager::terminate_all() {
  const int grace = kHungSecondsPerChild * static_cast<int>(children_.size());
  for (proc_descr& entry : children_) entry = terminate_child(entry, grace);
}

void Manager::reap() {
  pid_t pid = 0;
  int status = 0;
  while (states_->Collect(&pid, &status)) {
    // A child stopped while it holds a lock of its boards would stop every
    // process that needs it: it is ended as soon as its stop is known.
    if (WIFSTOPPED(status)) {
      end_stopped_holder(pid);
      continue;
    }
    if (WIFCONTINUED(status)) continue;
    bool found = take_dead(pid);
    for (auto it = retiring_.begin(); !found && it != retiring_.end(); ++it) found = (*it)->take_dead(pid);
    if (!found && LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "active_children count is zero, and child =%d is terminated!",
                  static_cast<int>(pid));
    if (WIFEXITED(status)) {
      if (LogOn(MoxLog::DEBUG))
        Log->PutLog(true, MoxLog::DEBUG, "Child process %d has been exited with exit code %d", static_cast<int>(pid),
                    WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      workaround(static_cast<int>(pid));
      if (LogOn(MoxLog::ERROR))
        Log->PutLog(true, MoxLog::ERROR, "Child process %d has been terminated with signal %d", static_cast<int>(pid),
                    WTERMSIG(status));
    }
  }
}

bool Manager::take_dead(pid_t pid) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [pid](const proc_descr& d) { return d.pid == static_cast<int32_t>(pid); });
  if (it == children_.end()) return false;
  // A child killed before it took its slots (it takes them right after
  // the fork, the counter slot first) has none to clear: that is no fault.
  try {
    bool counted = false, flagged = false;
    {
      Ipc::ScopedShmLock<ChildCounterBoard::memory_type> guard(counter_board_->memory());
      ChildCounterBoard::mem_obj* slot = nullptr;
      counted = counter_board_->memory().find(ChildCounterBoard::mem_obj(Ipc::Pid(pid), ChildCounters()), &slot);
    }
    if (counted) {
      stat_->ChildDied(Ipc::Pid(pid));
      Ipc::ScopedShmLock<ChildCounterBoard::memory_type> guard(counter_board_->memory());
      counter_board_->clear(Ipc::Pid(pid));
    }
    {
      Ipc::ScopedShmLock<ChildFlagBoard::memory_type> guard(flag_board_->memory());
      ChildFlagBoard::mem_obj* slot = nullptr;
      flagged = flag_board_->memory().find(ChildFlagBoard::mem_obj(Ipc::Pid(pid), ChildFlags()), &slot);
      if (flagged) flag_board_->clear(Ipc::Pid(pid));
    }
    if (!flagged && LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "Child mgr (%d) ended before it took its score board slots",
                  static_cast<int>(pid));
  } catch (const Ipc::Error& e) {
    if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Failed to destroy child's scoreboard: %s", e.what());
  }
  children_.erase(it);
  return true;
}

void Manager::workaround(int pid) {
  const std::string folder = BodyFolder();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  const uid_t owner = geteuid();
  const int dir_fd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (!ICAP_Parser::is_body_file_of(entry->d_name, pid)) continue;
    // Counter and pid digits run together: a name that reads as a live
    // child's too is left to that child.
    const auto live = [entry](const proc_descr& child) { return ICAP_Parser::is_body_file_of(entry->d_name, child.pid); };
    bool alive = std::any_of(children_.begin(), children_.end(), live);
    for (const auto& generation : retiring_)
      alive = alive || std::any_of(generation->children_.begin(), generation->children_.end(), live);
    if (alive) continue;
    struct stat info;
    if (fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != owner) continue;
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "workaround started remove %s file for pid=%d",
                  (folder + "/" + entry->d_name).c_str(), pid);
    unlinkat(dir_fd, entry->d_name, 0);
  }
  closedir(dir);
}

}  // namespace IcapServer
