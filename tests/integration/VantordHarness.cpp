/*
 * Runs a real vantord server in a temporary folder for integration tests and watches it from
 * outside through /proc, System V IPC, its pid file, counters file and log. Configure() writes the
 * configuration that Start() launches from; Start() learns the manager's pid, on which signalling,
 * waiting and child listing then depend. The free functions turn /proc into pid lists and answer
 * whether a process is alive, whose child it is and which IPC objects it used. The destructor
 * stops what is left and removes the semaphore sets noted while the server ran.
 */
#include "tests/integration/VantordHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/icapserver/engineservice/EngineTestBases.h"

namespace vantordtest {

namespace {

// Fields of /proc/<pid>/stat after the command: state, ppid, pgrp.
bool ReadStat(pid_t pid, char& state, pid_t& parent, pid_t& group) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // The command may itself contain spaces and parentheses, so the last one is taken: in "12 (a) b)
  // S 1 12" the fields begin after "b)", giving state S, parent 1 and group 12.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  long ppid = 0, pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp)) return false;
  parent = static_cast<pid_t>(ppid);
  group = static_cast<pid_t>(pgrp);
  return true;
}

// The counters file as name -> value.
std::string CounterValue(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The tab is part of the comparison, so a name that is only the beginning of a longer one does
    // not match. An absent counter gives an empty string.
    if (line.compare(0, name.size() + 1, name + "\t") == 0) return line.substr(name.size() + 1);
  }
  return std::string();
}

}  // namespace

std::vector<pid_t> AllProcesses() {
  std::vector<pid_t> pids;
  DIR* dir = opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    // Only names that are numbers to the last character are processes; "self" or "meminfo" fail
    // one of the two tests.
    if (end != entry->d_name && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  // Ascending order makes two listings comparable with ==, which PoolSettled() needs.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string VantordPath() { return testsupport::BinaryDir() + "/icapserver/server/vantord"; }
std::string MarkerVantordPath() { return testsupport::BinaryDir() + "/tests/integration/vantord_marker"; }
std::string LoadHoldVantordPath() { return testsupport::BinaryDir() + "/tests/integration/vantord_loadhold"; }

// Returns the reason why engine tests cannot run here, or an empty string when they can.
std::string EngineTestsUnavailable() {
  if (!enginetest::kModuleCode) return "the bases run i386 module code: only the i386 tree can";
  if (access("/usr/bin/c-icap-client", X_OK) != 0) return "c-icap-client is not installed";
  return std::string();
}

void BuildScanBases(const std::string& folder) {
  enginetest::BuildBases(enginetest::EicarBase("eicar.avc") + "set orv.set eicar.avc\nset orv_ext.set eicar.avc\n",
                         folder);
}

// Fills the two folders that ConfigText() names as basespath and notifytemplatedir.
void PrepareScanning(const Vantord& server) {
  BuildScanBases(server.dir().file("bases"));
  const std::string pages = server.dir().file("notify");
  testsupport::WriteFile(pages + "/object_infected", "infected: %VIRUS_LIST%");
  testsupport::WriteFile(pages + "/object_error", "error page");
  testsupport::WriteFile(pages + "/bases_error", "bases error page");
}

// Polls every 20 ms. The condition is tested before the clock, so it is tried at least once even
// with 0 seconds, and once more after the last sleep. A slow condition can overrun the limit,
// because time is only looked at between calls.
bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A zombie counts as gone and gives -1 like a missing process, so callers need not reap a process
// before seeing that it has ended. ParentOf() follows the same rule.
pid_t ProcessGroup(pid_t pid) {
  char state = 0;
  pid_t parent = 0, group = 0;
  if (!ReadStat(pid, state, parent, group) || state == 'Z') return -1;
  return group;
}

pid_t ParentOf(pid_t pid) {
  char state = 0;
  pid_t parent = 0, group = 0;
  if (!ReadStat(pid, state, parent, group) || state == 'Z') return -1;
  return parent;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (pid_t pid : AllProcesses())
    if (ParentOf(pid) == parent) children.push_back(pid);
  return children;
}

// Sends one OPTIONS request to the loopback port and returns the first line of the answer without
// its line end. The result is empty when connecting or sending fails or nothing arrives.
std::string OptionsStatusLine(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The limit holds for each recv() and not for the whole exchange.
  const timeval limit = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "OPTIONS icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; a SIGPIPE would
    // end the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got;
      // The search comes before recv(), so no further read can block once the first line is
      // complete. A close, an error or the timeout ends the loop with what has arrived.
      while (answer.find("\r\n") == std::string::npos && (got = recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// The start time in clock ticks since boot, or 0 if it cannot be read. Together with the pid it
// tells a process from a later one that was given the same number.
unsigned long long ProcessStartTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return 0;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // The start time is field 22 of the stat line and the text after the command begins with field
  // 3, so 19 fields (3 to 21) are read and dropped first.
  for (int i = 1; i < 20 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  return rest >> ticks ? ticks : 0;
}

// Unlike ProcessGroup() this reports zombies too, as 'Z'; 0 means that the process no longer
// exists.
char ProcessState(pid_t pid) {
  char state = 0;
  pid_t parent = 0, group = 0;
  return ReadStat(pid, state, parent, group) ? state : 0;
}

std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> members;
  for (pid_t pid : AllProcesses())
    if (ProcessGroup(pid) == group) members.push_back(pid);
  return members;
}

void ContinueGroups(const std::vector<pid_t>& groups) {
  // kill(2) takes 0 as the caller's own group and -1 as every process it may signal, so groups 0
  // and 1 are never passed on. Groups without a living member are skipped as well.
  for (pid_t group : groups)
    if (group > 1 && !GroupMembers(group).empty()) testsupport::SignalGroup(group, SIGCONT);
}

// Processes whose working folder lies inside `folder`: a server started
// there leaves its notifier behind when the manager dies by a fatal signal
// (the notifier runs in a session of its own, outside the daemon's group).
std::vector<pid_t> ProcessesWorkingIn(const std::string& folder) {
  std::vector<pid_t> found;
  // With the slash, "/tmp/ab" is not taken for a folder inside "/tmp/a".
  const std::string prefix = folder + "/";
  for (pid_t pid : AllProcesses()) {
    // The destructor kills whatever is listed here, so the test process must leave itself out.
    if (pid == getpid()) continue;
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    // readlink() does not terminate the text, so the string is built from the returned length.
    // Processes that have ended or may not be inspected give an error and are passed over.
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) continue;
    const std::string cwd(target, static_cast<size_t>(length));
    if (cwd == folder || cwd.compare(0, prefix.size(), prefix) == 0) found.push_back(pid);
  }
  return found;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// Collects every child that has ended, without blocking on those still running. The statuses are
// dropped, so WaitStatus() can no longer get one that was collected here.
void ReapAll() {
  int status = 0;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

std::vector<int> AllSemaphores() {
  // key semid ...
  std::vector<int> ids;
  std::ifstream in("/proc/sysvipc/sem");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0;
    if (fields >> key >> id) ids.push_back(static_cast<int>(id));
  }
  return ids;
}

// Finds the sets whose semaphore 0 was last operated on by one of the pids. The kernel keeps only
// the last such pid, so a set shared with other processes can be missed in a single call.
std::vector<int> SemaphoresUsedBy(const std::vector<pid_t>& pids, time_t since) {
  std::vector<int> ids;
  for (int id : AllSemaphores()) {
    struct semid_ds info;
    // semctl() expects the caller to define this union for its fourth argument.
    union {
      int val;
      struct semid_ds* buf;
      unsigned short* array;
    } arg;
    arg.buf = &info;
    // A set's change time is the setting of its value right after it is made.
    if (since != 0 && (semctl(id, 0, IPC_STAT, arg) != 0 || info.sem_ctime < since)) continue;
    const int last = semctl(id, 0, GETPID);
    if (last > 0 && std::find(pids.begin(), pids.end(), static_cast<pid_t>(last)) != pids.end()) ids.push_back(id);
  }
  return ids;
}

// Segments record their creator, so one pid is enough here; since works as in SemaphoresUsedBy()
// and guards against a reused pid.
std::vector<int> SegmentsCreatedBy(pid_t pid, time_t since) {
  // key shmid perms size cpid lpid ...
  std::vector<int> ids;
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, perms = 0, cpid = 0;
    unsigned long long size = 0;
    if (!(fields >> key >> id >> perms >> size >> cpid) || static_cast<pid_t>(cpid) != pid) continue;
    shmid_ds info{};
    if (since != 0 && (shmctl(static_cast<int>(id), IPC_STAT, &info) != 0 || info.shm_ctime < since)) continue;
    ids.push_back(static_cast<int>(id));
  }
  return ids;
}

// Chooses the account the server is to run as and creates the folders that ConfigText() refers to.
// log_ is built from dir_, so dir_ has to be declared before it in the class.
Vantord::Vantord(const std::string& program)
    : program_(program),
      reaps_orphans_(false),
      uid_(geteuid()),
      gid_(getegid()),
      manager_(0),
      log_(dir_.file("log/vantord.log")) {
  // A daemon's manager is orphaned when its launcher exits. As subreaper this process becomes its
  // parent in place of init, which is what lets WaitStatus() and ReapAll() collect it.
  reaps_orphans_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  const passwd* account = nullptr;
  // Under root the server is configured to run as nobody; otherwise it keeps the account of the
  // test itself.
  if (geteuid() == 0) account = getpwnam("nobody");
  if (!account) account = getpwuid(geteuid());
  user_ = account->pw_name;
  uid_ = account->pw_uid;
  gid_ = account->pw_gid;
  const group* group_entry = getgrgid(gid_);
  // A group without a name in the database is written to the configuration as its number.
  group_ = group_entry ? group_entry->gr_name : std::to_string(gid_);
  for (const char* name : {"tmp", "log", "bases", "notify"}) mkdir(dir_.file(name).c_str(), 0755);
  // Folders made by root would be closed to the unprivileged account, so they are opened for
  // searching and handed over to it.
  if (geteuid() == 0) {
    chmod(dir_.path().c_str(), 0755);
    for (const char* name : {"", "/tmp", "/log", "/bases", "/notify"})
      if (chown((dir_.path() + name).c_str(), uid_, gid_) != 0) {
      }
  }
}

Vantord::~Vantord() {
  // This has to come first: sets are found through the living members of the manager's group, and
  // after the kills below there are none to look up.
  NoteSemaphores();
  // The pid is signalled only while it still leads its own group. SIGTERM gives the server 30
  // seconds for its own cleanup before the whole group is killed.
  if (manager_ > 0 && ProcessGroup(manager_) == manager_) {
    testsupport::SignalProcess(manager_, SIGTERM);
    if (!WaitGone(30)) testsupport::SignalGroup(manager_, SIGKILL);
  }
  if (manager_ > 0) {
    // Children can outlive a manager that died earlier; they still carry its pid as their group.
    for (pid_t pid : GroupMembers(manager_)) kill(pid, SIGKILL);
  }
  // Whatever still works in this server's folder is its own and goes too; as
  // the subreaper this process collects it.
  for (pid_t pid : ProcessesWorkingIn(dir_.path())) kill(pid, SIGKILL);
  if (reaps_orphans_) {
    // Waits at most 100 rounds of 20 ms, about 2 seconds, for the killed processes to disappear.
    for (int i = 0; i < 100 && !ProcessesWorkingIn(dir_.path()).empty(); ++i) {
      ReapAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ReapAll();
  // A server that stopped normally has removed its semaphore sets; one that
  // was killed or died by a signal cannot, and the sets would outlive the
  // test. Only the sets this server was seen using go, never another's.
  const std::vector<int> existing = AllSemaphores();
  for (int id : semaphores_)
    if (std::find(existing.begin(), existing.end(), id) != existing.end()) semctl(id, 0, IPC_RMID);
}

// Adds to the sets already known and never drops any. Each call sees only the last user of a set,
// so calling at several moments finds more of them, and a set stays known after its users have
// died.
void Vantord::NoteSemaphores() {
  if (manager_ <= 0) return;
  std::vector<pid_t> users = GroupMembers(manager_);
  // GroupMembers() leaves out a manager that has already ended, yet its pid may still be the last
  // one recorded in a set.
  users.push_back(manager_);
  for (int id : SemaphoresUsedBy(users, started_at_))
    if (std::find(semaphores_.begin(), semaphores_.end(), id) == semaphores_.end()) semaphores_.push_back(id);
}

std::string Vantord::pid_path() const {
  return options_.pidfile.empty() ? dir_.file("vantord.pid") : options_.pidfile;
}

std::string Vantord::ConfigText() const {
  std::ostringstream text;
  text << "[options]\nuser = " << user_ << "\ngroup = " << group_ << "\n"
       << "[locale]\ndateformat = %d-%m-%Y\ntimeformat = %H:%M:%S\n"
       << "[path]\ntemppath = " << dir_.file("tmp") << "\nbasespath = " << dir_.file("bases") << "\n"
       << "[icapserver.network]\nlistenaddress = " << options_.listenhost << ":" << options_.port
       << "\ntimeout = " << options_.timeout << "\n"
       << "[icapserver.process]\nmaxchildren = " << options_.maxchildren << "\nidlechildren = "
       << options_.idlechildren << "\nmaxreqsperchild = " << options_.maxreqsperchild << "\n"
       << "[icapserver.protocol]\nallow204 = yes\npreviewsize = " << options_.previewsize
       << "\nanswermode = partial\nmaxconnections = 5000\nmaxsenddelaytime = "
       << options_.maxsenddelaytime << "\n"
       << "[icapserver.path]\npidfile = " << pid_path() << "\ncorepath = " << options_.corepath << "\n"
       << "[icapserver.report]\nappend = yes\nreportlevel = " << options_.reportlevel
       << "\nreportfilename = " << dir_.file("log/vantord.log") << "\n"
       << "[icapserver.statistics]\ncounterstatisticsfile = " << dir_.file("log/counters.txt") << "\n"
       << "avstatisticsfile = " << options_.avstatisticsfile << "\navstatisticsaddress = "
       << options_.avstatisticsaddress << "\n"
       << "[icapserver.groups]\nurl = " << options_.group_url << "\nclientip = .*\npriority = 0\n"
       << "[icapserver.engine.options]\nscanpacked = yes\nscanarchives = yes\nscanmailbases = yes\ncure = no\n"
       << "scanmailplain = yes\nuseheuristic = yes\nmaxscantime = " << options_.maxscantime << "\n"
       << "[icapserver.actions]\ncorruptedaction = skip\ninfectedaction = deny\nsuspiciousaction = deny\n"
       << "protectedaction = skip\nerroraction = " << options_.erroraction << "\nwarningaction = deny\ncuredaction = skip\n"
       << "baseserroraction = " << options_.baseserroraction << "\n"
       << "[icapserver.notify]\nnotifytemplatedir = " << dir_.file("notify") << "\n";
  // This key belongs to [icapserver.notify], so it must be written before another section is
  // opened.
  if (!options_.notifyscript.empty()) text << "notifyscript = " << options_.notifyscript << "\n";
  if (!options_.excludemimetype.empty())
    text << "[icapserver.filter]\nexcludemimetype = " << options_.excludemimetype << "\n";
  return text.str();
}

void Vantord::Configure(const ServerOptions& options) {
  options_ = options;
  // The chosen port is stored in options_ before ConfigText() runs, because that is where the
  // listen address is taken from.
  if (options_.port == 0) options_.port = testsupport::FreeLoopbackPort();
  testsupport::WriteFile(config_path(), ConfigText());
}

int Vantord::Run(const std::vector<std::string>& args, std::string* out, std::string* err) {
  return RunUnder({}, args, out, err);
}

// Forks and executes the server without waiting for it; the caller owns the returned pid, which is
// -1 if fork() failed. Output goes to stdout.txt and stderr.txt in the server's folder, and each
// start empties them.
pid_t Vantord::StartUnder(const std::vector<std::string>& wrapper, const std::vector<std::string>& args) {
  const std::string out_path = dir_.file("stdout.txt");
  const std::string err_path = dir_.file("stderr.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_fd = open("/dev/null", O_RDONLY);
    // _exit() leaves the child without running the exit handlers and flushing the buffers copied
    // from the test process. 127 is the shell's code for a command that could not be run.
    if (chdir(dir_.path().c_str()) != 0) _exit(127);
    // No core files from the tests that end a process by a fatal signal.
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (const auto& variable : env_) setenv(variable.first.c_str(), variable.second.c_str(), 1);
    // The wrapper's words come first, so the wrapper is the program executed and receives the
    // server's command line as its arguments.
    std::vector<std::string> words = wrapper;
    for (const std::string& word : testsupport::LaunchWords(program_)) words.push_back(word);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, which must not be changed from here on.
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for the launched process to end before reading its output files. Returns -1 if it could
// not be forked.
int Vantord::RunUnder(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                      std::string* out, std::string* err) {
  const pid_t pid = StartUnder(wrapper, args);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = testsupport::ReadFile(dir_.file("stdout.txt"));
  if (err) *err = testsupport::ReadFile(dir_.file("stderr.txt"));
  // Death by a signal is reported the way shells do it: SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The launched process is expected to exit with 0 while the daemon runs on, so the manager's pid
// comes from the pid file. Returns 0 if the launch fails, with its error output kept in
// start_err_, or if no pid file is filled within 30 seconds.
pid_t Vantord::Start() {
  // Cleared first, so that after a failed start no method acts on the pid of an earlier server.
  // The time is taken before the launch so that sets made by this server are not older than it.
  manager_ = 0;
  started_at_ = time(nullptr);
  // A path relative to the starting folder, which the daemon leaves.
  const int status = Run({"-c", "vantord.conf"}, nullptr, &start_err_);
  if (status != 0) return 0;
  std::string text;
  if (!WaitFor(
          [&] {
            text = ReadPidFile();
            return !text.empty();
          },
          30))
    return 0;
  manager_ = static_cast<pid_t>(atoi(text.c_str()));
  return manager_;
}

// A missing file reads as empty, which Start() takes as "not written yet".
std::string Vantord::ReadPidFile() const {
  struct stat info;
  if (lstat(pid_path().c_str(), &info) != 0) return std::string();
  return testsupport::ReadFile(pid_path());
}

void Vantord::Signal(int sig) {
  // Without a manager (none started, or it did not come up) nothing is
  // signalled.
  if (!testsupport::SignalProcess(manager_, sig)) return;
  // Only SIGTERM is waited for, up to 60 seconds, and a timeout is not reported; after other
  // signals the call returns at once.
  if (sig == SIGTERM) WaitGone(60);
}

// Returns the raw wait status, to be decoded with WIFEXITED() and its relatives, or -1 without a
// manager or on timeout. A status can be collected once, so a second call gives -1.
int Vantord::WaitStatus(double seconds) {
  int status = -1;
  if (manager_ <= 0) return -1;
  if (!WaitFor([&] { return waitpid(manager_, &status, WNOHANG) == manager_; }, seconds)) return -1;
  return status;
}

// A zombie manager already counts as gone, since ParentOf() gives -1 for it.
bool Vantord::WaitGone(double seconds) {
  return WaitFor([this] { return ParentOf(manager_) < 0; }, seconds);
}

std::vector<pid_t> Vantord::Children() const {
  std::vector<pid_t> children;
  if (manager_ <= 0) return children;
  for (pid_t pid : AllProcesses())
    if (ParentOf(pid) == manager_) children.push_back(pid);
  return children;
}

// Takes one sample of the pool and tells whether exactly count children, leaving out others, exist
// and are all idle. The counters are compared with count alone, so the processes in others must
// also have left the score board.
bool Vantord::PoolSettled(size_t count, const std::vector<pid_t>& others, std::vector<pid_t>* children) {
  const auto own = [&] {
    std::vector<pid_t> pids;
    for (pid_t pid : Children())
      if (std::find(others.begin(), others.end(), pid) == others.end()) pids.push_back(pid);
    return pids;
  };
  // The counter file tells how many children hold a score-board slot and
  // are idle; it is written on every SIGUSR2.
  const std::string counters = dir_.file("log/counters.txt");
  *children = own();
  if (children->size() != count) return false;
  // With the old file removed, any text read below was written after this signal.
  unlink(counters.c_str());
  if (!testsupport::SignalProcess(manager_, SIGUSR2)) return false;
  std::string text;
  WaitFor(
      [&] {
        text = testsupport::FileExists(counters) ? testsupport::ReadFile(counters) : std::string();
        return !text.empty();
      },
      5);
  const std::string expected = std::to_string(count);
  // For a count of 3 both counters must read "3". The children are listed again because one may
  // have been replaced while the file was awaited; an empty text after the 5 seconds fails the
  // comparison too.
  return CounterValue(text, "total_processes") == expected &&
         CounterValue(text, "idle_processes") == expected && own() == *children;
}

// On timeout this returns the children of the last sample, which may be of any number; WaitPool()
// is the variant that tells whether the pool settled.
std::vector<pid_t> Vantord::WaitChildren(size_t count, double seconds) {
  std::vector<pid_t> children;
  WaitFor([&] { return PoolSettled(count, {}, &children); }, seconds);
  // The sets are noted while the processes are alive, so the destructor can still remove them if
  // the test later kills the server.
  NoteSemaphores();
  return children;
}

bool Vantord::WaitPool(size_t count, const std::vector<pid_t>& others, double seconds) {
  std::vector<pid_t> children;
  const bool settled = WaitFor([&] { return PoolSettled(count, others, &children); }, seconds);
  NoteSemaphores();
  return settled;
}

std::string Vantord::LogText() const {
  const std::string path = dir_.file("log/vantord.log");
  return testsupport::FileExists(path) ? testsupport::ReadFile(path) : std::string();
}

size_t Vantord::LogCount(const std::string& part) const {
  // The follower is brought up to date first, so that lines written since the last call are
  // counted.
  log_.Update();
  return log_.Count(part);
}

std::vector<testsupport::FileFollower::Line> Vantord::LogLines(const std::string& part) const {
  log_.Update();
  return log_.Lines(part);
}

uint64_t Vantord::LogSize() const {
  log_.Update();
  return log_.size();
}

std::string Vantord::LogTail() const { return testsupport::FileTail(log_.path()); }

}  // namespace vantordtest
