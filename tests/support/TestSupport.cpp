#include "tests/support/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantor-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = buf.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (struct dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        RemoveTree(path + "/" + entry->d_name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::string ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::string text;
  const auto fail = [&](const std::string& why) {
    close(fd);
    return std::runtime_error("cannot read " + path + ": " + why);
  };
  // Room for `bytes`, or an error: a file that the process cannot hold
  // whole is never returned shorter (a string's own growth stops silently
  // where a 32-bit process runs out of address space). Past kReadFileLimit
  // it is refused on every kind of host alike.
  const auto room = [&](uint64_t bytes) {
    if (bytes > kReadFileLimit + 1 || bytes > text.max_size())
      throw fail("more than " + std::to_string(kReadFileLimit) + " bytes, too many to hold whole: follow it");
    try {
      text.resize(static_cast<size_t>(bytes));
    } catch (const std::exception&) {
      throw fail("no memory for " + std::to_string(bytes) + " bytes");
    }
  };
  // The size is the room to begin with (files of /proc say 0); the reading
  // goes on to the end whatever it said. The first read asks for at least
  // 64 KiB: a sysctl file of /proc gives its value only to a read from its
  // start, and ends at the next one (one byte read first would leave one
  // byte of it).
  struct stat info;
  if (fstat(fd, &info) != 0) throw fail(std::strerror(errno));
  room(std::max<uint64_t>(static_cast<uint64_t>(info.st_size) + 1, 64 * 1024));
  size_t have = 0;
  for (;;) {
    if (have == text.size())
      room(std::max<uint64_t>(have + 4096, std::min<uint64_t>(2 * static_cast<uint64_t>(have), text.max_size())));
    const ssize_t got = read(fd, &text[have], text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw fail(std::strerror(errno));
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  close(fd);
  text.resize(have);
  return text;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << data;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool MakeSocketFile(const std::string& path) {
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool made = bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return made;
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  const char* old = std::getenv("TZ");
  had_zone_ = old != nullptr;
  if (had_zone_) old_zone_ = old;
  setenv("TZ", zone, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_zone_) {
    setenv("TZ", old_zone_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

LoopDevice::LoopDevice(const std::string& file) : fd_(-1) {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    why_ = std::string("no loop devices to set up: /dev/loop-control: ") + std::strerror(errno);
    return;
  }
  const int backing = open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) {
    why_ = file + ": " + std::strerror(errno);
    close(control);
    return;
  }
  // Tests running side by side may be handed the same free device; the one
  // that comes second is refused (EBUSY) and asks again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      why_ = std::string("no free loop device: ") + std::strerror(errno);
      break;
    }
    const std::string path = "/dev/loop" + std::to_string(number);
    const int device = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (device < 0) {
      why_ = path + ": " + std::strerror(errno);
      break;
    }
    struct loop_config config;
    std::memset(&config, 0, sizeof(config));
    config.fd = static_cast<uint32_t>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(device, LOOP_CONFIGURE, &config) == 0) {
      fd_ = device;
      path_ = path;
      why_.clear();
      break;
    }
    const int error = errno;
    close(device);
    why_ = path + ": cannot attach the file: " + std::strerror(error);
    if (error != EBUSY) break;
  }
  close(backing);
  close(control);
}

LoopDevice::~LoopDevice() {
  if (fd_ >= 0) close(fd_);
}

std::string SourceDir() { return VANTOR_SOURCE_DIR; }
std::string BinaryDir() { return VANTOR_BINARY_DIR; }
std::string InBuildTree(const std::string& relative) { return BinaryDir() + "/" + relative; }
std::string RunProgramScript() { return SourceDir() + "/scripts/run-program"; }

std::vector<std::string> LaunchWords(const std::string& program) {
  // ELF magic, class 1 (32-bit), machine 3 (i386), as the launcher reads it.
  unsigned char head[20] = {};
  bool i386 = false;
  const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    i386 = read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
           std::memcmp(head, "\x7f" "ELF\x01", 5) == 0 && head[18] == 3 && head[19] == 0;
    close(fd);
  }
  const char* runs = std::getenv("VANTOR_HOST_RUNS_I386");
  const char* emulate = std::getenv("VANTOR_EMULATE_I386");
  const bool emulated = emulate != nullptr && *emulate != '\0' && std::strcmp(emulate, "0") != 0;
  const bool direct = fd >= 0 && (!i386 || (runs != nullptr && std::strcmp(runs, "yes") == 0 && !emulated));
  if (direct) return {program};
  return {RunProgramScript(), program};
}

namespace {

// The low end of the range the kernel takes ports from for bind(0) and
// connect().
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low < 1024) low = 32768;
  return low;
}

// Binds a socket on 127.0.0.1 to `port` (0: one the kernel picks) and lets
// it go: the port bound, or -1.
int BindLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  return bound ? ntohs(addr.sin_port) : -1;
}

// Holds `port` for this process until it ends: a lock on a file named after
// the port, which the other test processes find taken. The descriptor of
// the lock, or -1.
int ReservePort(int port) {
  const std::string folder = "/tmp/vantor-test-ports";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const std::string path = folder + "/" + std::to_string(port);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int FreeLoopbackPort() {
  // A port the kernel hands out for bind(0) or connect() can be taken by
  // another test's socket between this check and the peer's own bind. The
  // ports come from below that range instead, each held by a lock for the
  // life of the test process, so that tests side by side never pick the same.
  static std::mt19937 random(static_cast<unsigned>(std::random_device{}()) ^ static_cast<unsigned>(getpid()));
  const int low = 10000, high = EphemeralLow();
  for (int attempt = 0; high - low > 100 && attempt < 1000; ++attempt) {
    const int port = low + static_cast<int>(random() % static_cast<unsigned>(high - low));
    const int lock = ReservePort(port);
    if (lock < 0) continue;
    if (BindLoopback(port) == port) return port;  // the lock stays held until exit
    close(lock);
  }
  const int port = BindLoopback(0);
  if (port < 0) throw std::runtime_error("bind failed");
  return port;
}

pid_t StartCommand(const std::string& command_line) {
  const char* argv[] = {"/bin/sh", "-c", command_line.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  return pid;
}

namespace {

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The status of a collected command as RunCommand gives it.
int CommandStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

std::vector<CommandEnd> WaitCommands(const std::vector<pid_t>& pids, double limit_seconds) {
  std::vector<CommandEnd> ends(pids.size(), CommandEnd{-1, 0});
  std::vector<bool> done(pids.size(), false);
  const double deadline = SteadySeconds() + limit_seconds;
  for (;;) {
    bool waiting = false;
    for (size_t i = 0; i < pids.size(); ++i) {
      if (done[i]) continue;
      int raw = 0;
      const pid_t rc = pids[i] > 0 ? waitpid(pids[i], &raw, WNOHANG) : -1;
      if (rc == 0) {
        waiting = true;
        continue;
      }
      if (rc == -1 && errno == EINTR) {
        waiting = true;
        continue;
      }
      done[i] = true;
      ends[i] = CommandEnd{rc == pids[i] ? CommandStatus(raw) : -1, SteadySeconds()};
    }
    if (!waiting) break;
    if (SteadySeconds() >= deadline) {
      for (size_t i = 0; i < pids.size(); ++i) {
        if (done[i]) continue;
        SignalProcess(pids[i], SIGKILL);
        int raw = 0;
        while (waitpid(pids[i], &raw, 0) == -1 && errno == EINTR) {
        }
        ends[i] = CommandEnd{-1, SteadySeconds()};
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ends;
}

int RunCommand(const std::string& command_line) {
  int status = std::system(command_line.c_str());
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

namespace {

// The processes of process group `group` now.
int GroupSize(pid_t group) {
  int n = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (getpgid(pid) == group) ++n;
  }
  closedir(proc);
  return n;
}

}  // namespace

bool SignalProcess(pid_t pid, int sig) { return pid > 0 && kill(pid, sig) == 0; }

bool SignalGroup(pid_t group, int sig) { return group > 1 && kill(-group, sig) == 0; }

int ProcessCount() {
  int n = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (struct dirent* entry = readdir(proc))
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ++n;
  closedir(proc);
  return n;
}

std::string GroupStates(pid_t group) {
  std::string states;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return states;
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= line.size()) continue;
    std::istringstream fields(line.substr(close_paren + 2));
    char state = 0;
    long parent = 0, pgrp = 0;
    if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z' && state != 'X') states += state;
  }
  closedir(proc);
  return states;
}

namespace {

// A process's state letter and session (/proc/<pid>/stat's fields 3 and 6);
// false when it has ended (or cannot be read).
bool StateAndSession(pid_t pid, char* state, long* session) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return false;
  std::istringstream fields(line.substr(close_paren + 2));
  long parent = 0, pgrp = 0;
  return static_cast<bool>(fields >> *state >> parent >> pgrp >> *session);
}

}  // namespace

bool AwaitSessionLeaderEnd(pid_t pid) {
  char state = 0;
  long session = 0;
  if (!StateAndSession(pid, &state, &session) || session == pid || session <= 1) return true;
  // The leader's end is seen once it is a zombie or gone: the kernel has
  // sent the orphaned group its signals by then. A number given to another
  // process since is in another session.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    char leader_state = 0;
    long leader_session = 0;
    if (!StateAndSession(static_cast<pid_t>(session), &leader_state, &leader_session) ||
        leader_state == 'Z' || leader_state == 'X' || leader_session != session)
      return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ProcessCrowd::ProcessCrowd(int count) {
  int fds[2];
  if (count <= 0 || pipe2(fds, O_CLOEXEC) != 0) return;
  write_fd_ = fds[1];
  // Ten shells side by side start the readers (subshells that read
  // descriptor 3, the pipe's reading end, with the shell's own `read`: a
  // fork each, no program to load) and wait for them, so that they are
  // theirs to reap.
  const int per_shell = (count + 9) / 10;
  const std::string script = "j=0; while [ $j -lt 10 ]; do (i=0; while [ $i -lt " + std::to_string(per_shell) +
                             " ]; do read x <&3 & i=$((i+1)); done; wait) & j=$((j+1)); done; wait";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  if (posix_spawn(&shell_, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ) != 0)
    shell_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(fds[0]);
  if (shell_ <= 0) return;
  // Until every reader runs, or two minutes have passed (a loaded machine).
  const int all = 1 + 10 + 10 * per_shell;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((running_ = GroupSize(shell_)) < all && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

ProcessCrowd::~ProcessCrowd() {
  if (write_fd_ >= 0) close(write_fd_);
  if (shell_ <= 0) return;
  // A pidfd of the shell, while it is not reaped (its number names it): the
  // group it leads can be signalled through it once it is reaped, and a
  // group given its number since is not.
  const int shell_fd = static_cast<int>(syscall(SYS_pidfd_open, shell_, 0));
  // The readers see the end of the pipe and the shell reaps them.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int raw = 0;
  while (waitpid(shell_, &raw, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      SignalGroup(shell_, SIGKILL);
      waitpid(shell_, &raw, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Readers left behind by a killed shell may have come to this process
  // (a reaper of its orphans). PIDFD_SIGNAL_PROCESS_GROUP (kernel 6.9):
  // without it they are left to the guard.
  if (shell_fd >= 0) {
    syscall(SYS_pidfd_send_signal, shell_fd, SIGKILL, nullptr, static_cast<unsigned long>(1U << 2));
    close(shell_fd);
  }
  while (waitpid(-shell_, &raw, WNOHANG) > 0) {
  }
}

std::string EicarTestString() {
  // A reversed copy, each byte masked with 0x22.
  static const uint8_t kMasked[] = {
      0x08, 0x6a, 0x09, 0x6a, 0x06, 0x03, 0x67, 0x6e, 0x6b, 0x64, 0x0f, 0x76, 0x71, 0x67, 0x76, 0x0f, 0x71,
      0x77, 0x70, 0x6b, 0x74, 0x6b, 0x76, 0x6c, 0x63, 0x0f, 0x66, 0x70, 0x63, 0x66, 0x6c, 0x63, 0x76, 0x71,
      0x0f, 0x70, 0x63, 0x61, 0x6b, 0x67, 0x06, 0x5f, 0x15, 0x0b, 0x61, 0x61, 0x15, 0x0b, 0x7c, 0x72, 0x0a,
      0x16, 0x17, 0x7a, 0x78, 0x72, 0x7e, 0x16, 0x79, 0x72, 0x63, 0x62, 0x07, 0x72, 0x03, 0x6d, 0x17, 0x7a};
  std::string out;
  for (size_t i = sizeof(kMasked); i-- > 0;) out += static_cast<char>(kMasked[i] ^ 0x22);
  return out;
}

std::string InChild(const std::function<std::string()>& body) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    const std::string text = body();
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = write(ends[1], text.data() + done, text.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) _exit(2);
      done += static_cast<size_t>(wrote);
    }
    _exit(0);
  }
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    return std::string("no child: ") + std::strerror(errno);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(ends[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  return text + (WIFSIGNALED(status) ? "child ended by signal " + std::to_string(WTERMSIG(status))
                                     : "child ended with status " + std::to_string(WEXITSTATUS(status)));
}

std::string HideProc() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("SKIP: unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    return std::string("SKIP: mount: ") + std::strerror(errno);
  }
  if (access("/proc/self/fd", F_OK) == 0) return "SKIP: /proc/self/fd is still there";
  return "";
}

FullDescriptorTable::FullDescriptorTable() {
  int highest = 2;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (struct dirent* entry = readdir(fds)) highest = std::max(highest, std::atoi(entry->d_name));
    closedir(fds);
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = static_cast<rlim_t>(highest) + 64;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  Fill();
}

void FullDescriptorTable::Fill() {
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      full_ = errno == EMFILE;
      return;
    }
    taken_.push_back(fd);
  }
}

void FullDescriptorTable::Release() {
  for (int fd : taken_) close(fd);
  taken_.clear();
  full_ = false;
}

ScratchAccounts::~ScratchAccounts() {
  for (auto name = accounts_.rbegin(); name != accounts_.rend(); ++name)
    RunCommand("userdel " + *name + " >/dev/null 2>&1");
  for (auto name = groups_.rbegin(); name != groups_.rend(); ++name)
    RunCommand("groupdel " + *name + " >/dev/null 2>&1");
}

std::string ScratchAccounts::NextName() {
  return "vt" + std::to_string(static_cast<long>(getpid())) + "x" + std::to_string(made_++);
}

gid_t ScratchAccounts::AddGroup(const std::vector<std::string>& members) {
  const std::string name = NextName();
  std::string listed;
  for (const std::string& member : members) listed += (listed.empty() ? "" : ",") + member;
  const int status = RunCommand("groupadd " + (listed.empty() ? std::string() : "-U " + listed + " ") + name +
                                " >/dev/null 2>&1");
  struct group* made = status == 0 ? getgrnam(name.c_str()) : nullptr;
  if (!made) {
    why_ = "groupadd " + name + " failed with status " + std::to_string(status);
    return static_cast<gid_t>(-1);
  }
  groups_.push_back(name);
  return made->gr_gid;
}

uid_t ScratchAccounts::AddAccount(gid_t group) {
  const std::string name = NextName();
  const int status = RunCommand("useradd -M -N -d /nonexistent -s /usr/sbin/nologin -g " +
                                std::to_string(group) + " " + name + " >/dev/null 2>&1");
  struct passwd* made = status == 0 ? getpwnam(name.c_str()) : nullptr;
  if (!made) {
    why_ = "useradd " + name + " failed with status " + std::to_string(status);
    return static_cast<uid_t>(-1);
  }
  accounts_.push_back(name);
  return made->pw_uid;
}

uid_t ScratchAccounts::AddPrivateAccount() {
  const std::string name = NextName();
  // An id free as a user and as a group; another process may take it
  // between the look and groupadd, so a taken one is tried again.
  for (unsigned id = 61000 + static_cast<unsigned>(getpid()) % 3000, tries = 0; tries < 200; ++id, ++tries) {
    if (getpwuid(id) || getgrgid(id)) continue;
    const std::string text = std::to_string(id);
    if (RunCommand("groupadd -g " + text + " " + name + " >/dev/null 2>&1") != 0) continue;
    groups_.push_back(name);
    if (RunCommand("useradd -M -N -d /nonexistent -s /usr/sbin/nologin -u " + text + " -g " + text + " " +
                   name + " >/dev/null 2>&1") != 0) {
      RunCommand("groupdel " + name + " >/dev/null 2>&1");
      groups_.pop_back();
      continue;
    }
    accounts_.push_back(name);
    return id;
  }
  why_ = "no id was free for the account " + name;
  return static_cast<uid_t>(-1);
}

}  // namespace testsupport
