#include "icapserver/server/Process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "icapserver/engineservice/MoxEngineError.h"
#include "icapserver/engineservice/MoxEngine_Manager.h"
#include "icapserver/log/Backtrace.h"
#include "icapserver/server/Error.h"
#include "icapserver/server/Filter.h"
#include "icapserver/server/Groups.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/Manager.h"
#include "icapserver/server/NamespaceInit.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

volatile sig_atomic_t StopRequested = 0;
volatile sig_atomic_t RestartRequested = 0;
Process* volatile CurrentProcess = nullptr;

bool Process::detached = false;
bool Process::daemonized = false;
pid_t Process::owner = 0;

namespace {

bool IsFatal(int sig) { return sig == SIGSEGV || sig == SIGABRT || sig == SIGQUIT || sig == SIGFPE; }

void SetDisposition(int sig, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_mask = ProcMask;
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

std::string SystemError(int error) { return strerror(error); }

// Runs a step of the manager; its failures (score boards, sockets, the
// server's own errors included) end the program as run-time errors.
template <class Step>
void AsRuntimeError(const Step& step) {
  try {
    step();
  } catch (const std::exception& e) {
    throw Error(Error::RUNTIME, e.what());
  }
}

[[noreturn]] void LimitError(const char* call) {
  throw Error(Error::RUNTIME, std::string(call) + SystemError(errno));
}

// The pid file that a turn ended for a restart left in place: the daemon
// keeps its pid across a restart, so the file stays there throughout. The
// next turn takes it over when it writes the same path; it goes when that
// turn writes another path or none, and when the program ends.
std::string kept_pid_file;

// Empties and removes a pid file of this daemon.
void RemovePidFile(const std::string& path) {
  if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "Removing daemon pid file %s", path.c_str());
  const int fd = open_pid_file(path);
  if (fd >= 0) {
    if (ftruncate(fd, 0) != 0) {
      // The file goes all the same.
    }
    close(fd);
  }
  if (unlink(path.c_str()) != 0 && LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "Could not remove pid file %s: %s", path.c_str(), strerror(errno));
}

// The kept pid file goes unless it is `path`, which this turn writes.
void ReleaseKeptPidFile(const std::string& path) {
  if (kept_pid_file.empty()) return;
  if (kept_pid_file != path && getpid() == Process::owner) RemovePidFile(kept_pid_file);
  kept_pid_file.clear();
}

}  // namespace

void end_by_fatal_signal(int sig) {
  signal(sig, SIG_DFL);
  const char* core = nullptr;
  if (Config && !Config->icapserver_path.corepath.empty()) core = Config->icapserver_path.corepath.c_str();
  if (core) {
    qvbacktrace::change_dir_and_backtrace(sig, core);
    sig = SIGSEGV;
    signal(sig, SIG_DFL);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

int open_pid_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

void Process::RemoveKeptPidFile() { ReleaseKeptPidFile(std::string()); }

Process::Process(const boost::shared_ptr<Manager>& previous)
    : stopped_(0), pidFileWritten_(false), previous_(previous), manager_(nullptr), lastSignal_(0) {}

boost::shared_ptr<Manager> Process::HandOver() {
  sigprocmask(SIG_BLOCK, &ProcMask, nullptr);
  boost::shared_ptr<Manager> manager;
  if (runningManager_) {
    // A manager that ended otherwise has stopped its children, or the
    // destructor stops them. One whose children still serve goes on to
    // the next turn, or, when none comes, to the entry's Finish.
    if (!runningManager_->handed_over()) return manager;
    manager.swap(runningManager_);
    manager_ = nullptr;
  } else {
    manager.swap(previous_);
  }
  return manager;
}

bool Process::load_bases() {
  if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "Loading antiviral bases");
  try {
    AvEngine_->LoadBases(MOX_BASES_EXTENDED);
    return true;
  } catch (const MoxEngineError& e) {
    if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Cannot load antivirus bases: %s", e.text.c_str());
    if (LogOn(MoxLog::INFO)) Log->PutLog(true, MoxLog::INFO, "Antivirus checking is not available");
  }
  return false;
}

Process::~Process() {
  sigprocmask(SIG_BLOCK, &ProcMask, nullptr);
  if (!stopped_) {
    if (runningManager_) {
      runningManager_->Stop();
      // Only the daemon has a process group of its own; before that the
      // group is the caller's.
      if (daemonized) killpg(0, Manager::TERMINATE_SIG);
    }
    stopped_ = 1;
  }
  if (pidFileWritten_ && getpid() == owner && Config) {
    const std::string& path = Config->icapserver_path.pidfile;
    // A restart keeps the daemon and its pid: the file stays for the next
    // turn, so that it is never missing meanwhile.
    if (StopRequested && RestartRequested)
      kept_pid_file = path;
    else
      RemovePidFile(path);
  }
  manager_ = nullptr;
  runningManager_.reset();
}

void Process::Start() {
  while (!stopped_) {
    if (LogOn(MoxLog::INFO))
      Log->PutLog(true, MoxLog::INFO, "%s, using configuration file %s", MOX_ICAP_APPNAME.str().c_str(),
                  Config->config_path.c_str());
    if (LogOn(MoxLog::INFO)) Log->PutLog(true, MoxLog::INFO, "Groups validation");
    Groups_.reset(new Groups(Config->icapserver_groups));
    if (LogOn(MoxLog::INFO)) Log->PutLog(true, MoxLog::INFO, "Filters validation");
    { Filter validation("", ""); }

    // A restart loads the bases once the new manager exists, beside the
    // children of the turn before, which serve meanwhile.
    const bool restart = previous_ != nullptr;
    bool loaded = restart ? false : load_bases();

    set_max_fd();

    // The manager of an earlier pass (or of the turn before) goes: the new
    // one keeps its listen sockets whose addresses are still configured and
    // its children until they have ended.
    boost::shared_ptr<Manager> before = previous_ ? previous_ : runningManager_;
    manager_ = nullptr;
    runningManager_.reset();
    AsRuntimeError([this, &before] { runningManager_.reset(new Manager(before)); });
    previous_.reset();
    before.reset();
    manager_ = runningManager_.get();

    daemonize();
    // The boards were made before the forks of the first turn.
    runningManager_->Adopt();

    const std::string& pidfile = Config->icapserver_path.pidfile;
    if (!pidfile.empty()) {
      if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "Writing daemon pid to file %s", pidfile.c_str());
      write_pid_file(pidfile);
    }
    ReleaseKeptPidFile(pidFileWritten_ ? pidfile : std::string());

    if (restart) {
      // The old children pause their scans while the daemon loads, as for
      // a reload; a stop meanwhile gives the load up, a restart only a load
      // whose daemon does nothing.
      bool paused = false;
      AsRuntimeError([this, &paused] { paused = runningManager_->PauseOldChildren(); });
      if (paused) loaded = load_bases();
      AsRuntimeError([this] { runningManager_->ResumeOldChildren(); });
    }

    if (loaded) {
      const MoxBasesInfo& info = AvEngine_->GetBasesInfo();
      if (LogOn(MoxLog::INFO))
        Log->PutLog(true, MoxLog::INFO, "vantord is started pid=%d, %d records loaded, the latest update occured on %02d-%02d-%04d",
                    static_cast<int>(getpid()), static_cast<int>(info.record_count), info.day, info.month, info.year);
    } else if (LogOn(MoxLog::INFO)) {
      Log->PutLog(true, MoxLog::INFO, "vantord is started pid=%d", static_cast<int>(getpid()));
    }

    if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "Starting server loop");
    AsRuntimeError([this] { runningManager_->Start(); });
    if (lastSignal_ == Manager::TERMINATE_SIG) {
      if (LogOn(MoxLog::INFO)) Log->PutLog(true, MoxLog::INFO, "Received SIGTERM");
    } else if (lastSignal_ == Manager::RELOAD_SIG) {
      if (LogOn(MoxLog::INFO)) Log->PutLog(true, MoxLog::INFO, "Received SIGHUP");
    }
  }
}

void Process::Signal(int sig) {
  if (sig != Manager::TERMINATE_SIG && sig != Manager::RELOAD_SIG) {
    Manager* manager = manager_;
    if (manager)
      manager->ChildSignal(sig);
    else if (IsFatal(sig))
      end_by_fatal_signal(sig);
    return;
  }
  lastSignal_ = sig;
  if (stopped_) return;
  Manager* manager = manager_;
  if (manager) manager->Stop(daemonized ? sig : 0);
  stopped_ = 1;
}

void Process::daemonize() {
  if (daemonized) return;
  if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "Daemonizing");
  if (Log) Log->FlushFile();
  fflush(nullptr);

  if (ForkedByNamespaceInit()) {
    // The first process of the pid namespace waits for this one as the
    // namespace's init: no fork would leave it, and the server ends when
    // this process does.
    if (setsid() < 0) throw Error(Error::RUNTIME, "Cannot setsid()");
  } else {
    pid_t pid = fork();
    if (pid < 0) throw Error(Error::RUNTIME, "Cannot fork()");
    if (pid > 0) _exit(0);
    if (setsid() < 0) throw Error(Error::RUNTIME, "Cannot setsid()");
    pid = fork();
    if (pid < 0) throw Error(Error::RUNTIME, "Cannot fork()");
    if (pid > 0) _exit(0);
  }

  detached = true;
  if (chdir("/") != 0) {
    // The working directory is not needed.
  }

  SetDisposition(SIGTERM, Global_sig_handler);
  SetDisposition(SIGINT, SIG_IGN);
  SetDisposition(SIGCONT, SIG_IGN);
  SetDisposition(SIGHUP, Global_sig_handler);
  SetDisposition(SIGUSR1, Global_sig_handler);
  SetDisposition(SIGUSR2, Global_sig_handler);
  SetDisposition(SIGPIPE, SIG_IGN);
  SetDisposition(SIGCHLD, Global_sig_handler);
  SetDisposition(SIGSEGV, Global_sig_handler);
  SetDisposition(SIGABRT, Global_sig_handler);
  SetDisposition(SIGQUIT, Global_sig_handler);
  SetDisposition(SIGFPE, Global_sig_handler);

  setpgid(0, getpid());
  daemonized = true;
  owner = getpid();
  moxmonitor_register(nullptr);
}

void Process::set_max_fd() {
  prctl(PR_SET_DUMPABLE, 1);
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) LimitError("Error getrlimit() ");
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) LimitError("Error setrlimit() ");
  if (Config && !Config->icapserver_path.corepath.empty()) {
    struct rlimit core;
    core.rlim_cur = RLIM_INFINITY;
    core.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &core) != 0) LimitError("Error setrlimit() ");
  }
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) LimitError("Error getrlimit() ");
  if (limit.rlim_cur != RLIM_INFINITY && LogOn(MoxLog::INFO))
    Log->PutLog(true, MoxLog::INFO, "Number of descriptors limited to %d", static_cast<int>(limit.rlim_cur));
}

void Process::write_pid_file(const std::string& path) {
  const int fd = open_pid_file(path);
  if (fd < 0) {
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Cannot create pid file: %s : %s", path.c_str(), strerror(errno));
    return;
  }
  char text[16];
  const int length = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
  // A file that holds the pid already (a restart's) is left as it is: at
  // no moment does it read empty.
  char held[sizeof text];
  const ssize_t got = pread(fd, held, sizeof held, 0);
  const bool same = got == length && memcmp(held, text, static_cast<size_t>(length)) == 0;
  const bool written = same || (ftruncate(fd, 0) == 0 && write(fd, text, length) == length);
  const int saved = errno;
  close(fd);
  if (!written) {
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Cannot create pid file: %s : %s", path.c_str(), strerror(saved));
    return;
  }
  pidFileWritten_ = true;
}

void Global_sig_handler(int sig) {
  const int saved = errno;
  Process* process = CurrentProcess;
  if (!process) {
    if (IsFatal(sig)) end_by_fatal_signal(sig);
    errno = saved;
    return;
  }
  if (sig == Manager::RELOAD_SIG && !StopRequested) {
    RestartRequested = 1;
    StopRequested = 1;
  } else if (sig == Manager::TERMINATE_SIG && !StopRequested) {
    RestartRequested = 0;
    StopRequested = 1;
  }
  process->Signal(sig);
  errno = saved;
}

}  // namespace IcapServer
