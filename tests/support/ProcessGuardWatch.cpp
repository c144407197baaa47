// vantor_process_guard OWNER MARK TABLE_FD: the guard process of
// ProcessGuard.h. A test binary starts it before its main; it forks at once
// (the binary waits only for that) and the fork watches the binary and
// stops what the binary left behind once it has ended.
//
// It is a program of the host in every build tree, also where the test
// binaries are 32-bit programs run through an emulator: there its looks at
// the process table would cost an emulated program's time at every test.
// TABLE_FD is a descriptor of the binary's table of groups and forks
// (ProcessGuardTable.h, the same layout in 32-bit and 64-bit programs), or
// -1 where the binary could not share one.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ProcessGuardTable.h"

namespace testsupport {
namespace {

bool ReadWhole(const std::string& path, std::string& text) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
  close(fd);
  return got == 0;
}

struct ProcessStat {
  char state = 0;
  pid_t group = 0;
  unsigned long long start = 0;
};

// /proc/<pid>/stat: the state, the process group and the start time.
bool ReadProcessStat(pid_t pid, ProcessStat& stat) {
  std::string text;
  if (!ReadWhole("/proc/" + std::to_string(pid) + "/stat", text)) return false;
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return false;
  // Fields from the state on: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime.
  std::vector<std::string> fields;
  size_t at = close_paren + 2;
  while (at < text.size() && fields.size() < 20) {
    const size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (fields.size() < 20 || fields[0].empty()) return false;
  stat.state = fields[0][0];
  stat.group = static_cast<pid_t>(atol(fields[2].c_str()));
  stat.start = strtoull(fields[19].c_str(), nullptr, 10);
  return true;
}

// What a fork of the binary that ran no other program shares with it.
struct Identity {
  std::string exe;
  std::string cmdline;
  std::string environ_text;
  bool Read(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    char target[4096];
    const ssize_t length = readlink((base + "/exe").c_str(), target, sizeof(target));
    if (length <= 0) return false;
    exe.assign(target, static_cast<size_t>(length));
    return ReadWhole(base + "/cmdline", cmdline) && ReadWhole(base + "/environ", environ_text) &&
           !cmdline.empty();
  }
};

struct Guard {
  pid_t owner;
  ProcessStat owner_stat;
  Identity owner_identity;
  bool identity_known;
  std::string mark;                  // "NAME=1"
  unsigned long long owner_end = 0;  // in /proc's clock ticks since boot
  const GuardTable* table = nullptr;

  bool OwnerRuns() const {
    ProcessStat now;
    return ReadProcessStat(owner, now) && now.start == owner_stat.start && now.state != 'Z' &&
           now.state != 'X';
  }

  std::vector<pid_t> Leftovers() const {
    std::set<pid_t> groups, forks;
    if (table != nullptr) {
      for (const auto& slot : table->groups) {
        const pid_t group = slot.load();
        if (group > 1 && group != owner_stat.group && group != getpgrp()) groups.insert(group);
      }
      for (const auto& slot : table->forks)
        if (slot.load() > 0) forks.insert(slot.load());
    }
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long number = strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      const pid_t pid = static_cast<pid_t>(number);
      if (pid == getpid() || pid == owner) continue;
      ProcessStat stat;
      if (!ReadProcessStat(pid, stat) || stat.state == 'Z' || stat.state == 'X') continue;
      // What started before the binary is none of its own.
      if (stat.start < owner_stat.start) continue;
      if (groups.count(stat.group) != 0) {
        found.push_back(pid);
        continue;
      }
      std::string environ_text;
      if (!ReadWhole("/proc/" + std::to_string(pid) + "/environ", environ_text)) continue;
      const std::string entry_text = '\0' + mark + '\0';
      if (environ_text.compare(0, mark.size() + 1, mark + '\0') == 0 ||
          environ_text.find(entry_text) != std::string::npos) {
        found.push_back(pid);
        continue;
      }
      // A recorded fork that runs the binary still, started before the
      // binary ended (a pid is reused: a later run of the same command line
      // looks the same).
      if (!identity_known || forks.count(pid) == 0 || stat.start > owner_end ||
          environ_text != owner_identity.environ_text)
        continue;
      Identity identity;
      if (identity.Read(pid) && identity.exe == owner_identity.exe &&
          identity.cmdline == owner_identity.cmdline && identity.environ_text == owner_identity.environ_text)
        found.push_back(pid);
    }
    closedir(proc);
    return found;
  }

  // SIGTERM to all, which lets a daemon remove what it made; SIGKILL to
  // whatever still runs 2 s later, and again to what those forked meanwhile.
  void StopLeftovers() const {
    std::vector<pid_t> left = Leftovers();
    if (left.empty()) return;
    for (pid_t pid : left) kill(pid, SIGTERM);
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!(left = Leftovers()).empty() && std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int round = 0; round < 100 && !left.empty(); ++round) {
      for (pid_t pid : left) kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = Leftovers();
    }
  }
};

[[noreturn]] void RunGuard(Guard& guard) {
  // What it needs of the binary is read first, while the binary runs (the
  // binary does not wait for it: a binary that has already ended when the
  // guard looks leaves only the marked processes and the groups).
  guard.identity_known = guard.owner_identity.Read(guard.owner);
  const bool owner_known = ReadProcessStat(guard.owner, guard.owner_stat);
  if (!owner_known) guard.identity_known = false;
  // Out of the binary's session and process group: signals meant for the
  // binary or its group (ctest's, a terminal's, the test command's) do not
  // stop the guard before it has done its work, and it holds neither the
  // binary's output (ctest reads it to its end) nor its working folder.
  setsid();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);
  const int null_fd = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
  if (null_fd > 2) close(null_fd);
  if (chdir("/") != 0) {
  }
  while (owner_known && guard.OwnerRuns()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const long ticks = sysconf(_SC_CLK_TCK);
  guard.owner_end = static_cast<unsigned long long>(now.tv_sec) * ticks +
                    static_cast<unsigned long long>(now.tv_nsec) * ticks / 1000000000ULL + 1;
  guard.StopLeftovers();
  _exit(0);
}

}  // namespace
}  // namespace testsupport

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: vantor_process_guard OWNER MARK TABLE_FD\n");
    return 2;
  }
  static testsupport::Guard guard;
  guard.owner = static_cast<pid_t>(atol(argv[1]));
  guard.mark = argv[2];
  const int table_fd = atoi(argv[3]);
  if (guard.owner <= 1 || guard.mark.empty()) return 2;
  if (table_fd >= 0) {
    void* memory = mmap(nullptr, sizeof(testsupport::GuardTable), PROT_READ, MAP_SHARED, table_fd, 0);
    if (memory != MAP_FAILED) guard.table = static_cast<const testsupport::GuardTable*>(memory);
  }
  // Nothing else of the binary's is held: a descriptor of a test's pipe or
  // socket would keep its other end from seeing an end.
  if (close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  const pid_t watcher = fork();
  if (watcher < 0) return 1;
  if (watcher > 0) _exit(0);
  testsupport::RunGuard(guard);
}
