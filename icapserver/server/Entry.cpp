#include "icapserver/server/Entry.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>

#include "icapserver/comm/Comm.h"
#include "icapserver/config/ConfigError.h"
#include "icapserver/engineservice/EngineService.h"
#include "icapserver/engineservice/MoxEngineError.h"
#include "icapserver/engineservice/MoxEngine_Manager.h"
#include "icapserver/log/MoxLog.h"
#include "icapserver/scan/Notify.h"
#include "icapserver/server/Error.h"
#include "icapserver/server/Filter.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/Manager.h"
#include "icapserver/server/NamespaceInit.h"
#include "icapserver/server/Process.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

const std::string kAppSetupPath = MoxConfig::AppSetup::kDefaultPath;

namespace {

const char kProductTitle[] = "Vantor ICAP anti-virus server";
const char kVersion[] = "5.5.39/RELEASE";
const int kBuild = 56;
const size_t kMessageSize = 16380;

const char kUsage[] =
    "Usage: %s [options]\n"
    " Where options are:\n"
    " -h           Show this help\n"
    " -v           Show program version\n"
    " -c filename  Load specified configuration file\n";

int exit_status = 0;
bool engine_started = false;

// What the engine service could not do and went on without.
void EngineWarning(const char* text) {
  if (LogOn(MoxLog::WARNING)) Log->PutLog(true, MoxLog::WARNING, "Engine service: %s", text);
}

// The manager's calls into the engine service: one whose request has not
// been taken within kEngineWaitMs fails (the daemon serves one call at a
// time, and may be busy with the children's), and replaces the daemon only
// when it is a load's call (an operator's reload or restart) that the
// daemon did not take while it advanced nothing else either. A call that
// the daemon took is waited for as long as the daemon advances (a load of
// the bases, file by file, may take minutes); kEngineReplyMs bounds only
// how long it may work on it without a step. A daemon that advances
// nothing at all for kEngineSilenceMs while calls wait for it is replaced
// without an operator's signal.
const int64_t kEngineWaitMs = 5000;
const int64_t kEngineReplyMs = 120 * 1000;
const int64_t kEngineSilenceMs = kEngineReplyMs + kEngineWaitMs;

std::string SystemError() { return strerror(errno); }

// The manager calls the engine service with its handled signals blocked: a
// stop that waits meanwhile gives the call up, so that it is carried out at
// once however long the daemon takes (a load of the bases may take
// minutes, and a daemon may never answer); a restart that waits gives up
// only a call whose daemon does nothing (MoxEngine_Manager::
// SetIdleGiveUpCheck): a load that works is not thrown away, nor its
// daemon replaced, and the restart follows it. Before the process is a
// daemon, the signal is its starter's, which ends anyway.
bool SignalPending(int sig) {
  if (!Process::daemonized) return false;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, sig) == 1;
}

bool StopPending() { return SignalPending(Manager::TERMINATE_SIG); }
bool RestartPending() { return SignalPending(Manager::RELOAD_SIG); }

std::string ConfigErrorText(const MoxConfig::ConfigError& e, const std::string& path) {
  std::ostringstream text;
  switch (e.code) {
    case 0:
      text << "parameter " << e.key << " is not found in section [" << e.section << "]";
      break;
    case 1:
      text << "unknown parameter " << e.key << " in section [" << e.section << "]";
      break;
    case 2:
      text << "wrong value of parameter " << e.key << " found in section [" << e.section << "] :" << e.text;
      break;
    case 5:
      text << "section [" << e.section << "] was not found";
      break;
    case 7:
      text << "can't open config file " << path;
      break;
    default:
      text << "err = " << e.code << " in section=" << e.section << " key = " << e.key << " err_str=" << e.text
           << "\n";
      break;
  }
  return text.str();
}

// Reports a finished text unchanged.
void StopWithText(int code, const std::string& text) { stop_with_message(code, "%s", text.c_str()); }

// Supplementary groups of the account the server runs as: only those of
// the user's own entry (none of the starting account's), so that dropping
// root leaves no group of root behind. Only root can and must do this.
bool ResetSupplementaryGroups(uid_t user, gid_t group) {
  if (geteuid() != 0) return true;
  const passwd* entry = getpwuid(user);
  if (entry) return initgroups(entry->pw_name, group) == 0;
  return setgroups(1, &group) == 0;
}

// One turn of the restart loop. `previous`: the manager of the turn before
// whose children still serve (a restart); this turn's manager takes it
// over, and the turn leaves its own there when it ends for a restart.
void RunTurn(const std::string& path, boost::shared_ptr<Manager>& previous) {
  if (StopRequested) return;

  std::ostringstream message;
  const int loaded = LoadConfig(path, Config, message);
  if (loaded != 0) {
    StopWithText(loaded, message.str());
    return;
  }
  Config->config_path = path;

  const auto& report = Config->icapserver_report;
  const bool report_to_file = !report.reportfilename.empty() && report.reportfilename != "syslog";
  if (!report.append && report_to_file) unlink(report.reportfilename.c_str());
  boost::shared_ptr<MoxLog> log(new MoxLog("icapserver", report.reportfilename, Config->locale.dateformat,
                                           Config->locale.timeformat, LOG_DAEMON));
  log->SetReportLevel(static_cast<uint32_t>(report.reportlevel));
  if (report.buffered) log->buffered = true;
  Log = log;

  const gid_t group = static_cast<gid_t>(Config->options.group);
  const uid_t user = static_cast<uid_t>(Config->options.user);
  if (group != 0) {
    if ((geteuid() == 0 && setgroups(1, &group) != 0) || setgid(group) != 0) {
      stop_with_message(EXIT_CONFIG, "Cannot change group to %u : %s", static_cast<unsigned>(group),
                        SystemError().c_str());
      return;
    }
  }
  if (user != 0) {
    const std::string& pidfile = Config->icapserver_path.pidfile;
    if (!pidfile.empty()) {
      const int fd = open_pid_file(pidfile);
      if (fd < 0 || fchown(fd, user, static_cast<gid_t>(-1)) != 0) {
        const std::string reason = SystemError();
        if (fd >= 0) close(fd);
        stop_with_message(EXIT_RUNTIME, "Cannot create pid file: %s : %s", pidfile.c_str(), reason.c_str());
        StopRequested = 0;
      } else {
        close(fd);
      }
    }
    if (!ResetSupplementaryGroups(user, getgid()) || setuid(user) != 0) {
      stop_with_message(EXIT_CONFIG, "Cannot change user to %u : %s", static_cast<unsigned>(user),
                        SystemError().c_str());
      return;
    }
  }

  if (report_to_file) {
    const int fd = open(report.reportfilename.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      stop_with_message(EXIT_RUNTIME, "Cannot create report file: %s : %s", report.reportfilename.c_str(),
                        SystemError().c_str());
      StopRequested = 0;
    } else {
      close(fd);
    }
  }

  const std::string& corepath = Config->icapserver_path.corepath;
  if (!corepath.empty() && access(corepath.c_str(), R_OK | W_OK | X_OK) != 0) {
    stop_with_message(EXIT_RUNTIME, "You have not write permissions in %s to generate core : %s", corepath.c_str(),
                      SystemError().c_str());
    return;
  }

  boost::shared_ptr<Process> process;
  try {
    AvEngine_.reset();
    if (!engine_started) {
      MoxEngine_SetWarningLog(&EngineWarning);
      setenv("TMP", Config->path.temppath.c_str(), 1);
      if (!corepath.empty()) setenv("MOX_CORE_PATH", corepath.c_str(), 1);
      MoxEngine_Init();
      engine_started = true;
      AvEngine_.reset(new MoxEngine_Manager(MOX_POLICY_LOCAL, 0, Config->path.basespath.c_str()));
      AvEngine_->Init();
    } else {
      // A restart: a daemon that no longer answers is replaced. An engine
      // service that cannot be brought back does not end the server: it
      // runs without bases (bodies get the bases-error action) and the
      // next bases reload tries again.
      // A daemon killed just before the restart may still have taken the
      // look (its end not yet complete) and then failed the first call; that
      // call marked it as not answering, and a second try replaces it.
      AvEngine_.reset(new MoxEngine_Manager(MOX_POLICY_LOCAL, 0, Config->path.basespath.c_str()));
      for (int attempt = 1;; ++attempt) {
        try {
          MoxEngine_Init();
          AvEngine_->Init();
          break;
        } catch (const MoxEngineError& e) {
          if (attempt == 1 && MoxEngine_Unanswered()) continue;
          if (LogOn(MoxLog::ERROR))
            Log->PutLog(true, MoxLog::ERROR, "Engine service error: %s",
                        e.text.empty() ? "cannot be reached" : e.text.c_str());
          break;
        }
      }
    }

    process.reset(new Process(previous));
    previous.reset();
    CurrentProcess = process.get();
    Filter::filters.clear();
    process->Start();
  } catch (const Error& e) {
    StopWithText(e.code, e.text);
  } catch (const MoxEngineError& e) {
    StopWithText(EXIT_RUNTIME, e.text);
  } catch (const std::exception& e) {
    StopWithText(EXIT_RUNTIME, e.what());
  }
  // The object goes with the handled signals blocked; a signal that comes
  // later finds no process object.
  CurrentProcess = nullptr;
  AvEngine_.reset();
  if (process) previous = process->HandOver();
  try {
    process.reset();
  } catch (...) {
  }
}

}  // namespace

int ExitStatus() { return exit_status; }

void stop_with_message(int code, const char* format, ...) {
  char text[kMessageSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (Log) Log->PutLog(true, MoxLog::FATAL, "%s", text);
  if (!Process::detached) fprintf(stderr, "%s\n", text);
  StopRequested = 1;
  RestartRequested = 0;
  exit_status = code;
}

void drop_empty_patterns(MoxConfig::Config::section_icapserver_filter_s& section) {
  for (std::vector<std::string>* list : {&section.excludeurl, &section.excludemimetype})
    list->erase(std::remove(list->begin(), list->end(), std::string()), list->end());
}

boost::shared_ptr<MoxConfig::AppSetup> LoadSetup() {
  boost::shared_ptr<MoxConfig::AppSetup> setup(
      new MoxConfig::AppSetup(MoxConfig::CONFIG_INI, kAppSetupPath.c_str(), false));
  try {
    setup->Load();
  } catch (const MoxConfig::ConfigError& e) {
    fprintf(stderr, "Cannot load the application setup file %s : %s\n", kAppSetupPath.c_str(), e.text.c_str());
    return boost::shared_ptr<MoxConfig::AppSetup>();
  }
  if (setup->defaultconfig.empty()) return boost::shared_ptr<MoxConfig::AppSetup>();
  return setup;
}

int LoadConfig(const std::string& path, boost::shared_ptr<IcapConfig_I>& config, std::ostream& message) {
  config.reset();
  boost::shared_ptr<IcapConfig_I> loaded;
  try {
    loaded.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, path.c_str(), true));
    loaded->Load();
  } catch (const MoxConfig::ConfigError& e) {
    message << "Error reading config: " << ConfigErrorText(e, path);
    return EXIT_CONFIG;
  }

  const auto& process = loaded->icapserver_process;
  if (process.maxchildren == 0) {
    message << "Error in config parameter: MaxChildren = 0";
    return EXIT_CONFIG;
  }
  if (process.maxchildren < process.idlechildren) {
    message << "Error in config parameter: MaxChildren < IdleChildren";
    return EXIT_CONFIG;
  }

  struct stat info;
  const std::string& corepath = loaded->icapserver_path.corepath;
  if (!corepath.empty()) {
    if (lstat(corepath.c_str(), &info) != 0) {
      message << "Directory " << corepath << " does not exist";
      return EXIT_RUNTIME;
    }
    if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
      message << corepath << " is not a directory";
      return EXIT_CONFIG;
    }
  }
  const std::string& temppath = loaded->path.temppath;
  if (!temppath.empty() && lstat(temppath.c_str(), &info) != 0) {
    message << "Temp directory error : " << SystemError();
    return EXIT_RUNTIME;
  }
  // The engine service and the notifier listen on sockets inside folders
  // made under temppath; a socket address holds at most 107 bytes.
  if (temppath.size() > MoxEngine_TempFolderLimit()) {
    message << "Error in config parameter: temppath is " << temppath.size()
            << " bytes long; the sockets made under it need a path of at most " << MoxEngine_TempFolderLimit()
            << " bytes (a UNIX socket address holds 107)";
    return EXIT_CONFIG;
  }

  for (auto& filter : loaded->icapserver_filter) drop_empty_patterns(filter);
  config = loaded;
  return EXIT_OK;
}

int vantord_main(int argc, char** argv) {
  MOX_ICAP_APPNAME << kProductTitle << " version " << kVersion << " build #" << kBuild;

  sigemptyset(&ProcMask);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGCONT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&ProcMask, sig);
  sigprocmask(SIG_BLOCK, &ProcMask, nullptr);

  std::string config_path;
  opterr = 0;
  int option;
  while ((option = getopt(argc, argv, "hvc:C:s:o:")) != -1) {
    switch (option) {
      case 'c':
      case 'C':
        config_path = optarg;
        break;
      case 's':
      case 'o':
        break;
      case 'h':
        printf(kUsage, argv[0]);
        return EXIT_OK;
      case 'v':
        printf("%s\n", MOX_ICAP_APPNAME.str().c_str());
        return EXIT_OK;
      default:
        printf("Unrecognized option '%c'\n", optopt);
        break;
    }
  }

  // The first process of a pid namespace stays as its init (NamespaceInit.h);
  // the server goes on in its child.
  if (getpid() == 1) StayAsNamespaceInit();

  boost::shared_ptr<MoxConfig::AppSetup> setup = LoadSetup();
  if (config_path.empty() && setup) config_path = setup->defaultconfig;
  if (config_path.empty()) {
    stop_with_message(EXIT_CONFIG, "Cannot found application setup file");
    return exit_status;
  }
  // The daemon works in "/": a relative path is taken from the starting
  // folder once, so that a restart reads the same file.
  if (config_path[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd) config_path = std::string(cwd) + "/" + config_path;
    free(cwd);
  }

  Comm_Client_Set_Wait_Limit(kEngineWaitMs);
  Comm_Client_Set_Reply_Limit(kEngineReplyMs);
  MoxEngine_Manager::SetGiveUpCheck(&StopPending);
  MoxEngine_Manager::SetIdleGiveUpCheck(&RestartPending);
  MoxEngine_Manager::SetSilenceLimit(kEngineSilenceMs);
  boost::shared_ptr<Manager> previous;
  for (;;) {
    RunTurn(config_path, previous);
    if (StopRequested) {
      if (!RestartRequested) break;
      StopRequested = 0;
    }
  }
  // A restart that did not come about (its configuration failed): the
  // children of the last manager finish what they owe and end.
  if (previous) {
    try {
      previous->Finish();
    } catch (const std::exception& e) {
      if (Log) Log->PutLog(true, MoxLog::FATAL, "%s", e.what());
    }
    previous.reset();
  }

  // The notifiers stopped on the way end their scripts before their
  // folders go.
  NotifyImp::FinishStopped();
  Process::RemoveKeptPidFile();
  if (engine_started) MoxEngine_Finit();
  if (Log) Log->PutLog(true, MoxLog::INFO, "Terminated");
  CurrentProcess = nullptr;
  sigprocmask(SIG_UNBLOCK, &ProcMask, nullptr);
  return exit_status;
}

}  // namespace IcapServer
