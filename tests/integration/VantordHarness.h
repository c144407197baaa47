// The real vantord program for the tests: a scratch folder with the
// configuration, report log, temporary and pid files, the program started
// through scripts/run-program, and what the tests look at from outside
// (exit status and texts, the pid file, processes and their groups, the
// report log).
//
// The test process makes itself the reaper of its orphans, so that the
// daemon, once its starter has ended, becomes its child and can be waited
// for. When the tests run as root the server runs as "nobody", so that its
// files and System V objects are told apart from those of other tests.
#ifndef TESTS_INTEGRATION_VANTORDHARNESS_H
#define TESTS_INTEGRATION_VANTORDHARNESS_H

#include <sys/types.h>

#include <ctime>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/FileFollower.h"
#include "tests/support/TestSupport.h"

namespace vantordtest {

// The vantord program of this build tree, the one whose children use the
// test engine (a body holding "VANTOR-TEST-DELETE" is blocked), and the one
// whose engine-manager daemon holds its next load of the bases as the
// control file "<bases folder>.hold" says (LoadHold.h).
std::string VantordPath();
std::string MarkerVantordPath();
std::string LoadHoldVantordPath();

struct ServerOptions {
  int port = 0;      // 0: a free loopback port
  std::string listenhost = "127.0.0.1";
  int timeout = 30;  // [icapserver.network] timeout; 0: none
  unsigned maxchildren = 3;
  unsigned idlechildren = 1;
  unsigned maxreqsperchild = 0;  // 0: no limit
  std::string group_url = ".*";
  std::string pidfile;  // empty: <dir>/vantord.pid
  std::string corepath;
  int reportlevel = 9;
  std::string previewsize = "1024";
  int maxsenddelaytime = 10;
  std::string baseserroraction = "skip";
  std::string erroraction = "skip";
  unsigned maxscantime = 300;
  std::string avstatisticsfile;     // empty: no per-object statistics file
  std::string avstatisticsaddress;  // empty: no statistics collector
  std::string excludemimetype;      // empty: no [icapserver.filter] section
  std::string notifyscript;         // empty: no notification command
};

// Signed bases in `folder` whose record finds the standard anti-virus test
// file, named by both base sets ("orv.set", "orv_ext.set"), around the
// tests' kernel module (an object beginning "LOOP" keeps its scan busy).
void BuildScanBases(const std::string& folder);

// Why the engine service's process tests cannot run here (the bases run
// i386 module code; c-icap-client sends the bodies), or empty.
std::string EngineTestsUnavailable();

// Polls `done` every 20 ms for up to `seconds`; true once it holds.
bool WaitFor(const std::function<bool()>& done, double seconds);

class Vantord {
 public:
  explicit Vantord(const std::string& program = VantordPath());
  // Stops a daemon that still runs (SIGTERM, then SIGKILL) and removes the
  // semaphore sets it was seen using that a killed server left behind.
  ~Vantord();
  Vantord(const Vantord&) = delete;
  Vantord& operator=(const Vantord&) = delete;

  const testsupport::TempDir& dir() const { return dir_; }
  const std::string& user() const { return user_; }
  uid_t uid() const { return uid_; }
  int port() const { return options_.port; }
  std::string temp_folder() const { return dir_.file("tmp"); }
  std::string config_path() const { return dir_.file("vantord.conf"); }
  std::string pid_path() const;

  // Writes the configuration (and remembers the options).
  void Configure(const ServerOptions& options);
  // An environment variable of the programs that Run and Start start from
  // then on, beside the test process's own.
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // Runs the program in the foreground, in the scratch folder, with these
  // arguments and waits for it; the exit status (or 128 + signal), and its standard output and
  // error.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr);
  // The same, started by `wrapper` (a command found on PATH and its
  // arguments, followed by the program's own words).
  int RunUnder(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
               std::string* out = nullptr, std::string* err = nullptr);
  // Starts it so, without waiting: the wrapper's (or program's) pid, whose
  // output and error go to stdout.txt and stderr.txt of the scratch folder.
  pid_t StartUnder(const std::vector<std::string>& wrapper, const std::vector<std::string>& args);
  // Starts the configured server as a daemon (the configuration named by a
  // relative path) and waits for its pid file; the manager's pid (0 when it
  // did not come up).
  pid_t Start();
  // Takes `manager` (its number in the test's pid namespace) for the daemon
  // of this configuration that the test started at `started_at` in a way of
  // its own (in a pid namespace), as Start would have.
  void SetManager(pid_t manager, time_t started_at) {
    manager_ = manager;
    started_at_ = started_at;
    NoteSemaphores();
  }
  // Sends a signal to the manager and, for SIGTERM, waits until it ended;
  // without a manager (none started or found) it signals nothing.
  void Signal(int sig);
  // Whether the test process became the reaper of its orphans (qemu-i386
  // refuses it); only then can the daemon's wait status be collected.
  bool reaps_orphans() const { return reaps_orphans_; }
  // Waits for the manager, which the test process reaps as the reaper of
  // its orphans, to end; its wait status, or -1 after `seconds`.
  int WaitStatus(double seconds);
  // Waits for the manager to end; false after `seconds`.
  bool WaitGone(double seconds);

  pid_t manager() const { return manager_; }
  // When the last Start began.
  time_t started_at() const { return started_at_; }
  // The manager's children, in pid order.
  std::vector<pid_t> Children() const;
  // Waits until the manager has `count` children that have each made their
  // score-board slot (their report lines show them idle), and returns them.
  std::vector<pid_t> WaitChildren(size_t count, double seconds = 30);
  // Waits until the pool of the configuration that runs has settled at
  // `count` children, each with its score-board slot and idle, beside
  // `others` (children of the configurations before): no other child of the
  // manager runs, so none is on its way out as a surplus idle child, and
  // the manager starts and stops none until connections come. False after
  // `seconds`.
  bool WaitPool(size_t count, const std::vector<pid_t>& others, double seconds = 30);
  // The report log. LogText reads it whole, for a look at the end of a
  // test. A wait that looks at it turn after turn asks LogCount, LogHas or
  // LogLines, which read only what was added since the last look (whole
  // lines: FileFollower); a failure message takes LogTail. The follower is
  // the object's own: ask from one thread at a time.
  std::string LogText() const;
  size_t LogCount(const std::string& part) const;
  bool LogHas(const std::string& part) const { return LogCount(part) > 0; }
  std::vector<testsupport::FileFollower::Line> LogLines(const std::string& part) const;
  // The bytes of the log's whole lines now: a mark to tell the lines of
  // LogLines that came after it.
  uint64_t LogSize() const;
  std::string LogTail() const;
  std::string ReadPidFile() const;
  std::string StartError() const { return start_err_; }

 private:
  std::string ConfigText() const;
  // One look for WaitChildren and WaitPool: the manager's children other
  // than `others` are `count` in number, and its counters (written on a
  // SIGUSR2, between two turns of its loop) show as many with a slot, all
  // idle; *children gets the children found.
  bool PoolSettled(size_t count, const std::vector<pid_t>& others, std::vector<pid_t>* children);
  // Adds the semaphore sets made since the last Start and last used by the
  // manager or a process of its group to semaphores_.
  void NoteSemaphores();

  std::string program_;
  bool reaps_orphans_;
  testsupport::TempDir dir_;
  std::string user_;
  std::string group_;
  uid_t uid_;
  gid_t gid_;
  ServerOptions options_;
  std::map<std::string, std::string> env_;
  pid_t manager_;
  time_t started_at_ = 0;
  std::vector<int> semaphores_;
  std::string start_err_;
  mutable testsupport::FileFollower log_;
};

// The configured server's bases (BuildScanBases) and short block pages that
// the engine service's tests read: "infected: <names>", "error page",
// "bases error page".
void PrepareScanning(const Vantord& server);

// The names in a folder ("." and ".." left out); none where it cannot be
// read.
std::vector<std::string> FolderEntries(const std::string& folder);

// The numbers of every process that /proc lists, in order.
std::vector<pid_t> AllProcesses();
// The process group of a process, -1 when it is gone.
pid_t ProcessGroup(pid_t pid);
// The parent of a process, -1 when it is gone.
pid_t ParentOf(pid_t pid);
// When a process started (/proc's clock ticks since boot), 0 when it is
// gone: with its number, it names the process and no later one given the
// number.
unsigned long long ProcessStartTicks(pid_t pid);
// The processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent);
// The first line of the answer to an ICAP OPTIONS request for av/respmod
// on 127.0.0.1:port ("ICAP/1.0 200 OK"), or empty where none came.
std::string OptionsStatusLine(int port);
// A process's state letter in /proc ('T' stopped, 't' held by a tracer,
// 'Z' ended and not yet reaped), or 0 when it has gone.
char ProcessState(pid_t pid);
// Processes (not zombies) whose process group is `group`.
std::vector<pid_t> GroupMembers(pid_t group);
// Groups that a test stopped run again, so that they can end: SIGCONT to
// each while it still has members (a number is not signalled once its
// group ended).
void ContinueGroups(const std::vector<pid_t>& groups);
// Reaps every ended child of the test process.
void ReapAll();

// System V objects: the semaphore sets made at or after `since` whose last
// operation came from one of these processes (sets that other programs
// left behind long ago may name a process id that has been reused), and
// those that exist at all.
std::vector<int> SemaphoresUsedBy(const std::vector<pid_t>& pids, time_t since = 0);
std::vector<int> AllSemaphores();
// Shared-memory segments created by one process, at or after `since`.
std::vector<int> SegmentsCreatedBy(pid_t pid, time_t since = 0);

}  // namespace vantordtest

#endif  // TESTS_INTEGRATION_VANTORDHARNESS_H
