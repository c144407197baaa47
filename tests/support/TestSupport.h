// Small helpers shared by the test binaries: scratch folders, whole-file
// reads and writes, free loopback ports and the program launcher.
#ifndef TESTS_SUPPORT_TESTSUPPORT_H
#define TESTS_SUPPORT_TESTSUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes. Symbolic links inside are removed, never followed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Removes a file or a whole folder tree without following links.
void RemoveTree(const std::string& path);

// The whole file; throws std::runtime_error, naming the file, when it
// cannot be read or not whole (more than kReadFileLimit bytes, or more than
// the process can hold): the text returned is never a part of the file. A
// log that grows while a test waits on it is followed with FileFollower.
const uint64_t kReadFileLimit = uint64_t{512} << 20;
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
std::vector<std::string> ReadLines(const std::string& path);
bool FileExists(const std::string& path);
// Makes a UNIX socket file at `path` (bound, then closed); false when it
// cannot.
bool MakeSocketFile(const std::string& path);

// Sets TZ for the lifetime of the object and restores the previous zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_zone_;
  std::string old_zone_;
};

// Sets an environment variable (null value: unsets it) for the lifetime of
// the object and restores what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// A loop block device over a file, for tests of sector access that need a
// real device: path() names it, or is empty (and why() says why) where it
// cannot be set up, such as without root or without the loop driver. The
// kernel detaches it when the object goes or the process ends. Read and
// write the data through path() only: the device and the file keep caches
// of their own.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  int fd_;  // held open: the device stays attached while it is
  std::string path_;
  std::string why_;
};

// Groups and accounts made for one test in the system's own databases (with
// groupadd and useradd, so the name service of every program sees them),
// removed again when the object goes: the accounts first, then the groups.
// Names are unique to this process. Needs root; a failure to make one is
// an error that why() explains, and the id returned is then -1.
class ScratchAccounts {
 public:
  ScratchAccounts() = default;
  ~ScratchAccounts();
  ScratchAccounts(const ScratchAccounts&) = delete;
  ScratchAccounts& operator=(const ScratchAccounts&) = delete;

  // A group listing the accounts `members` (names) as members; its id.
  gid_t AddGroup(const std::vector<std::string>& members = {});
  // An account (no home, no login) whose primary group is `group`; its id.
  uid_t AddAccount(gid_t group);
  // An account with a private group of its own, of the same id and name,
  // with no other member; the id.
  uid_t AddPrivateAccount();
  const std::string& why() const { return why_; }

 private:
  std::string NextName();

  std::vector<std::string> groups_;
  std::vector<std::string> accounts_;
  std::string why_;
  int made_ = 0;
};

// Top of the source tree and of the build tree this test was built in.
std::string SourceDir();
std::string BinaryDir();
// A file of the build tree named relative to its top (the test binaries'
// definitions hold such names: a test source then compiles the same in every
// checkout).
std::string InBuildTree(const std::string& relative);

// The one launcher of the project's own programs: runs the program directly
// where the host executes it, through qemu-i386 where it cannot (or where
// VANTOR_EMULATE_I386=1 asks for it).
std::string RunProgramScript();
// The words that start one of the project's programs: the program alone
// where the launcher would only run it (a program of the host's own kind,
// or an i386 one where the test command found that the host runs those
// and VANTOR_EMULATE_I386 asks for no emulation), else the launcher and
// the program. A start then costs no shell and no look at the program's
// header, where a test starts the program hundreds of times.
std::vector<std::string> LaunchWords(const std::string& program);

// A TCP port on 127.0.0.1 that was free a moment ago, below the kernel's
// range for bind(0) and connect(), and held for this process until it ends,
// so that no other test process picks it.
int FreeLoopbackPort();

// Runs a shell command line (from the test's own constant text) and returns
// its exit status, or -1 when it could not be run.
int RunCommand(const std::string& command_line);

// The same without waiting: starts the command line and returns its
// process id, or -1. A test that runs commands side by side starts them all
// from its one thread this way: under qemu-i386 a process forked while
// other threads of the test run can hang before it executes the command.
pid_t StartCommand(const std::string& command_line);

// Waits for commands that StartCommand started: for each, its status as
// RunCommand gives it and the steady-clock second at which it was seen
// ended. One still running after `limit_seconds` is killed and gets -1; so
// does a pid of -1.
struct CommandEnd {
  int status;
  double ended;
};
std::vector<CommandEnd> WaitCommands(const std::vector<pid_t>& pids, double limit_seconds);

// Runs `body` in a forked child and returns the text it returned; the
// child ends with _exit, so nothing of the test's own state, limits or exit
// handlers is touched. A child that ends otherwise gives "child ended with
// status N" (or "... by signal N").
std::string InChild(const std::function<std::string()>& body);

// For a child (InChild): puts the calling process into a mount namespace of
// its own in which /proc is an empty folder (a tmpfs over it), as on a
// machine where /proc is not mounted. "" when done, else "SKIP: " and the
// reason (an account that may not make mount namespaces, for example).
std::string HideProc();

// The calling process's descriptor table, filled: the limit on open files
// is lowered to a little above the highest descriptor open now, and every
// free number under it is taken, so that the next open, socket or pipe
// fails with EMFILE. Release() gives the numbers back (the limit stays);
// Fill() takes them again. For a child process (InChild): the limit cannot
// always be raised again.
class FullDescriptorTable {
 public:
  FullDescriptorTable();
  ~FullDescriptorTable() { Release(); }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

  void Fill();
  void Release();
  // Whether the table was full after the last Fill().
  bool full() const { return full_; }

 private:
  std::vector<int> taken_;
  bool full_ = false;
};

// Idle processes that crowd the host's process table while the object
// lives, as on a host that runs many other programs: at least `count`
// processes (forks of the native shell, some 100 KiB each) in a process
// group of their own, each waiting to read a pipe whose writing end only
// this object holds. They end as soon as that end closes: in the
// destructor, or with the test process however it ends; the destructor
// also kills what is left of the group and reaps it.
class ProcessCrowd {
 public:
  explicit ProcessCrowd(int count);
  ~ProcessCrowd();
  ProcessCrowd(const ProcessCrowd&) = delete;
  ProcessCrowd& operator=(const ProcessCrowd&) = delete;

  // How many processes of the crowd were seen running once it had started
  // (the readers and the 11 shells that started them).
  int running() const { return running_; }

 private:
  int write_fd_ = -1;
  pid_t shell_ = -1;
  int running_ = 0;
};

// Sends `sig` to the process `pid`, or to the process group `group`, as
// kill() does; only a number that names one process or one group is
// taken: 0 and below (the caller's own group, every process, a group by
// a negative number) and the group 1 are refused, nothing is sent and the
// result is false. A test that has not found its process (a server that
// never came up) thus signals nothing.
bool SignalProcess(pid_t pid, int sig);
bool SignalGroup(pid_t group, int sig);

// The number of processes in /proc now.
int ProcessCount();

// The states (/proc/<pid>/stat's state letters) of the members of the
// process group `group` that have not ended: zombies count as ended. An
// empty text when none is left.
std::string GroupStates(pid_t group);

// Waits until the process `pid` is detached for good from what started it:
// the leader of its session (the middle process of a double fork, which
// ends at once but may take a while to be scheduled) has ended. Until then
// a stop (SIGSTOP) of the process's group may not hold: as that leader
// ends, the group becomes orphaned, and the kernel continues an orphaned
// group that has a stopped member (SIGHUP, then SIGCONT). True at once for
// a process that leads its own session or has ended; false when the leader
// still runs after 20 s.
bool AwaitSessionLeaderEnd(pid_t pid);

// The standard anti-virus test string (68 bytes), assembled at run time so
// that no file of the project holds it.
std::string EicarTestString();

}  // namespace testsupport

#endif  // TESTS_SUPPORT_TESTSUPPORT_H
