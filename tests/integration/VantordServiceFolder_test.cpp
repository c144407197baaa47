// vantord's engine service when its socket folder's name is taken by
// another local user: the temporary folder is sticky and open to all (as
// /tmp), a cleaner removes the service's folder, and another user plants at
// its name a link to a folder of the service's user, or a folder of its own
// with servers listening at the service's socket names. The server never
// removes anything through the name, never connects to what was planted,
// scans again after the next SIGUSR1 or SIGHUP (in a new folder), and leaves
// nothing of its own after SIGTERM.
//
// The product in the i386 tree passes a clean body and finds the test
// file; the native tree, whose engine loads the bases but runs none of
// their i386 modules, checks the rest with bodies that get the error
// action. Each row of the printed table:
// what failed, the signal, bodies in flight, answers and seconds to carry
// out the signal.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/icapserver/engineservice/EngineTestBases.h"
#include "tests/integration/EngineProcesses.h"
#include "tests/integration/IcapClientRuns.h"
#include "tests/integration/SignalRuns.h"
#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;
using vantordtest::EngineGroups;
using vantordtest::Has;
typedef vantordtest::ClientExchange Exchange;

// Another local account than the server's ("nobody" when the tests run as
// root): no entry of the user database is needed to act as it.
const uid_t kOtherUser = 65533;

// A file's type and identity, to show that it is still the one it was.
struct FileMark {
  mode_t type = 0;
  ino_t inode = 0;
  bool operator==(const FileMark& other) const { return type == other.type && inode == other.inode; }
};

std::map<std::string, FileMark> Marks(const std::string& folder) {
  std::map<std::string, FileMark> marks;
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      struct stat info;
      if (lstat((folder + "/" + entry->d_name).c_str(), &info) == 0)
        marks[entry->d_name] = FileMark{info.st_mode & S_IFMT, info.st_ino};
    }
    closedir(dir);
  }
  return marks;
}

// A listening socket bound at the path (made by the calling process).
int ListenAt(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A process of the other user that plants at the service folder's name:
// a link to `target`, or (target empty) a folder of its own with servers
// listening at the socket names the service used there. Each
// connection it accepts is one byte on its pipe; it runs until the test
// ends it.
class Planter {
 public:
  Planter(const std::string& folder, const std::string& target, const std::vector<std::string>& names) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ends[0]);
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(2);
      std::vector<int> listeners;
      if (!target.empty()) {
        if (symlink(target.c_str(), folder.c_str()) != 0) _exit(3);
      } else {
        // Open to others, so that the server, which does not run as root
        // here, could reach the sockets inside, as one that runs as root
        // reaches them in a private folder,
        // and connect to them (sockets open to all).
        umask(0);
        if (mkdir(folder.c_str(), 0755) != 0) _exit(4);
        for (const std::string& name : names) {
          const int fd = ListenAt(folder + "/" + name);
          if (fd < 0) _exit(5);
          listeners.push_back(fd);
        }
      }
      if (write(ready[1], "r", 1) != 1) _exit(6);
      for (;;) {
        std::vector<pollfd> wanted;
        for (int fd : listeners) wanted.push_back(pollfd{fd, POLLIN, 0});
        if (poll(wanted.data(), wanted.size(), -1) < 0) continue;
        for (int fd : listeners) {
          const int taken = accept(fd, nullptr, nullptr);
          if (taken < 0) continue;
          close(taken);
          if (write(ends[1], "c", 1) != 1) _exit(7);
        }
      }
    }
    close(ends[1]);
    close(ready[1]);
    connections_ = ends[0];
    char byte;
    planted_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~Planter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (connections_ >= 0) close(connections_);
  }
  Planter(const Planter&) = delete;
  Planter& operator=(const Planter&) = delete;

  bool planted() const { return planted_; }
  bool alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Connections accepted so far.
  int Connections() {
    const int flags = fcntl(connections_, F_GETFL);
    fcntl(connections_, F_SETFL, flags | O_NONBLOCK);
    char buffer[256];
    ssize_t got;
    while ((got = read(connections_, buffer, sizeof(buffer))) > 0) connections_seen_ += static_cast<int>(got);
    return connections_seen_;
  }

 private:
  pid_t pid_ = -1;
  int connections_ = -1;
  int connections_seen_ = 0;
  bool planted_ = false;
};

// One signal of a test, after the daemon was killed where it says so.
struct Step {
  int sig;
  const char* name;
  bool kill_daemon;
};

class ServiceFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
    if (access("/usr/bin/c-icap-client", X_OK) != 0) GTEST_SKIP() << "c-icap-client is not installed";
    server_.reset(new vantordtest::Vantord());
    vantordtest::ServerOptions options;
    options.maxchildren = 1;
    options.idlechildren = 1;
    options.maxscantime = 4;
    options.erroraction = "deny";
    options.baseserroraction = "deny";
    server_->Configure(options);
    vantordtest::PrepareScanning(*server_);
    // The temporary folder as /tmp is: sticky and open to all. It belongs
    // to the other user, whose links in it the kernel follows for anyone
    // whatever fs.protected_symlinks says.
    temp_ = server_->dir().file("shared-tmp");
    ASSERT_EQ(0, mkdir(temp_.c_str(), 0755));
    ASSERT_EQ(0, chown(temp_.c_str(), kOtherUser, kOtherUser));
    ASSERT_EQ(0, chmod(temp_.c_str(), 01777));
    std::string text = ReadFile(server_->config_path());
    const std::string old = "temppath = " + server_->temp_folder() + "\n";
    ASSERT_NE(std::string::npos, text.find(old));
    text.replace(text.find(old), old.size(), "temppath = " + temp_ + "\n");
    WriteFile(server_->config_path(), text);
    // A private folder of the server's user elsewhere, with sockets of
    // another program of that user and a file.
    victim_ = server_->dir().file("victim");
    ASSERT_EQ(0, mkdir(victim_.c_str(), 0700));
    for (const char* name : {"other.sock", "ke1a2b3c4d5e"}) {
      const int fd = ListenAt(victim_ + "/" + name);
      ASSERT_GE(fd, 0);
      victim_sockets_.push_back(fd);
    }
    WriteFile(victim_ + "/notes.txt", "kept");
    for (const auto& entry : Marks(victim_))
      ASSERT_EQ(0, lchown((victim_ + "/" + entry.first).c_str(), server_->uid(), server_->uid()));
    ASSERT_EQ(0, chown(victim_.c_str(), server_->uid(), static_cast<gid_t>(-1)));
    victim_marks_ = Marks(victim_);
    ASSERT_EQ(3u, victim_marks_.size());
  }

  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    for (int fd : victim_sockets_) close(fd);
    std::printf("%s", table_.c_str());
  }

  void Start() {
    ASSERT_GT(server_->Start(), 0) << server_->StartError() << server_->LogTail();
    ASSERT_FALSE(server_->WaitChildren(1).empty()) << server_->LogTail();
  }

  // The server's private folders in the temporary folder (what others
  // planted is theirs, or a link): the engine service's, and the
  // notification server's.
  std::vector<std::string> OwnFolders() const {
    std::vector<std::string> found;
    for (const auto& entry : Marks(temp_)) {
      struct stat info;
      const std::string path = temp_ + "/" + entry.first;
      if (entry.second.type == S_IFDIR && lstat(path.c_str(), &info) == 0 && info.st_uid == server_->uid() &&
          entry.first.compare(0, 12, "vantor-comm-") == 0)
        found.push_back(path);
    }
    return found;
  }

  // The engine service's folder now: the one whose sockets are named "ke".
  std::string OwnFolder() const {
    for (const std::string& folder : OwnFolders())
      for (const auto& entry : Marks(folder))
        if (entry.first.compare(0, 2, "ke") == 0) return folder;
    return std::string();
  }

  // The service as it runs now; none while it has no folder (removed, and
  // the service not yet moved).
  EngineGroups Engine() const {
    const std::string folder = OwnFolder();
    return folder.empty() ? EngineGroups() : vantordtest::FindEngine(folder, server_->manager());
  }

  Exchange Send(const std::string& name, const std::string& content) {
    return clients_.Send(*server_, name, content);
  }

  // A clean body passes, and the test file is blocked, where the bases'
  // modules can run. Elsewhere the engine runs none of them and scans
  // nothing: a body gets the error action's page.
  int ExpectScanning(const std::string& name) {
    const Exchange clean = Send(name + "-clean", std::string(2000, 'c'));
    if (!enginetest::kModuleCode) {
      EXPECT_TRUE(Has(clean.headers, "403 Forbidden")) << name << clean.headers << server_->LogTail();
      EXPECT_EQ("error page", clean.body) << name;
      return 1;
    }
    EXPECT_TRUE(Has(clean.headers, "204")) << name << clean.headers << server_->LogTail();
    const Exchange blocked = Send(name, testsupport::EicarTestString());
    EXPECT_TRUE(Has(blocked.headers, "403 Forbidden")) << name << blocked.headers << server_->LogTail();
    EXPECT_EQ("infected: EICAR-Test-File", blocked.body) << name;
    return 2;
  }

  // A body sent just before a reload, while the fault holds (none before a
  // restart or the stop, which close the listening socket for a moment or
  // for good): how many.
  int LaunchInFlight(int sig) {
    if (sig != SIGUSR1) return 0;
    clients_.Launch(*server_, "in-flight-" + std::to_string(++in_flight_), std::string(3000, 'f'));
    return 1;
  }

  // Waits for the bodies in flight: each gets an answer in time (the error
  // action counts; the time limit leaves room for qemu-i386, which runs
  // the product where the host cannot run 32-bit programs).
  int CollectInFlight() {
    int answered = 0;
    for (const auto& exchange : clients_.Collect()) {
      EXPECT_EQ(0, exchange->status) << exchange->name << exchange->headers << server_->LogTail();
      EXPECT_TRUE(Has(exchange->headers, "ICAP/1.0")) << exchange->name << exchange->headers;
      EXPECT_LT(exchange->seconds, 40) << exchange->name;
      if (exchange->status == 0 && Has(exchange->headers, "ICAP/1.0")) ++answered;
    }
    return answered;
  }

  // Carries out one step while what was planted at `folder` stands: a body
  // in flight before a reload gets its answer, the checks of what was
  // planted hold, then scanning works in a new folder (after the stop:
  // nothing of the server is left). Adds the table's row.
  void RunStep(const Step& step, const std::string& fault, pid_t daemon, const std::string& folder,
               const std::function<void()>& check_planted, std::vector<pid_t>* groups) {
    if (step.kill_daemon) {
      ASSERT_GT(daemon, 1);
      ASSERT_EQ(0, kill(daemon, SIGKILL));
    }
    const int in_flight = LaunchInFlight(step.sig);
    bool ok = false;
    const double seconds = vantordtest::CarrySignal(*server_, step.sig, &ok);
    EXPECT_TRUE(ok) << server_->LogTail();
    int answers = CollectInFlight();
    check_planted();
    if (step.sig != SIGTERM) {
      answers += ExpectScanning(fault.substr(0, fault.find(' ')) + "-" + std::to_string(++steps_));
      const std::string now = OwnFolder();
      EXPECT_NE("", now);
      EXPECT_NE(folder, now);
    } else {
      ExpectNothingLeft(*groups, folder);
    }
    vantordtest::AddSignalRow(&table_, fault, step.name, in_flight, answers, seconds);
  }

  // A cleaner removes the service's folder: what its name held before.
  std::string RemoveServiceFolder(EngineGroups* engine) {
    *engine = Engine();
    const std::string folder = OwnFolder();
    EXPECT_FALSE(folder.empty()) << server_->LogTail();
    EXPECT_GT(engine->daemon, 1) << server_->LogTail();
    if (!folder.empty()) testsupport::RemoveTree(folder);
    return folder;
  }

  // Nothing outside the service was removed: the victim folder is as it
  // was, and what was planted at `folder` still stands.
  void ExpectUntouched(const std::string& folder, const FileMark& planted) {
    EXPECT_TRUE(Marks(victim_) == victim_marks_) << "the victim folder lost entries";
    struct stat info;
    ASSERT_EQ(0, lstat(folder.c_str(), &info)) << folder;
    EXPECT_TRUE((FileMark{info.st_mode & S_IFMT, info.st_ino}) == planted) << folder;
  }

  static FileMark MarkOf(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return FileMark();
    return FileMark{info.st_mode & S_IFMT, info.st_ino};
  }

  // After the stop: the groups have ended, no socket listens under the
  // temporary folder but those planted in `planted`, no folder of the
  // server's user is left there.
  void ExpectNothingLeft(const std::vector<pid_t>& groups, const std::string& planted) {
    EXPECT_TRUE(vantordtest::GroupsEnded(groups));
    for (const auto& socket : vantordtest::ListeningSockets(temp_))
      EXPECT_EQ(0u, socket.second.find(planted + "/")) << socket.second;
    EXPECT_TRUE(OwnFolders().empty()) << OwnFolders().front();
  }

  std::unique_ptr<vantordtest::Vantord> server_;
  std::string temp_;
  std::string victim_;
  std::vector<int> victim_sockets_;
  std::map<std::string, FileMark> victim_marks_;
  std::string table_;
  int in_flight_ = 0;
  int steps_ = 0;
  vantordtest::IcapClientRuns clients_;
};

// A link at the folder's name to the victim folder, planted again after
// each signal: the restart, a daemon kill with a reload, and the stop remove
// nothing there; scanning goes on after each signal.
TEST_F(ServiceFolder, LinkAtTheFoldersNameIsNeverFollowed) {
  Start();
  ExpectScanning("warm");
  const Step steps[] = {{SIGHUP, "SIGHUP", false},
                        {SIGUSR1, "daemon SIGKILL + SIGUSR1", true},
                        {SIGUSR1, "SIGUSR1", false},
                        {SIGTERM, "SIGTERM", false}};
  std::vector<pid_t> groups;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EngineGroups engine;
    const std::string folder = RemoveServiceFolder(&engine);
    groups.push_back(engine.daemon);
    groups.push_back(engine.local);
    Planter link(folder, victim_, {});
    ASSERT_TRUE(link.planted());
    const FileMark planted = MarkOf(folder);
    ASSERT_EQ(static_cast<mode_t>(S_IFLNK), planted.type);
    RunStep(step, "folder replaced by a link", engine.daemon, folder,
            [&] {
              ExpectUntouched(folder, planted);
              EXPECT_TRUE(vantordtest::ListeningSockets(folder).empty());
            },
            &groups);
    testsupport::RemoveTree(folder);
  }
}

// Another user's folder at the name, with servers at the daemon's and the
// local scan server's socket names: never connected to, never cleared;
// scanning back after the next SIGUSR1, and after SIGHUP and a daemon kill
// with a reload while it stays; the stop leaves it and its servers.
TEST_F(ServiceFolder, ForeignFolderAtTheNameIsLeftAlone) {
  Start();
  ExpectScanning("warm");
  EngineGroups engine;
  const std::string folder = RemoveServiceFolder(&engine);
  const std::string daemon_name = engine.daemon_socket.substr(folder.size() + 1);
  // The daemon's socket name and the local scan server's, as /proc/net/unix
  // still shows them.
  std::vector<std::string> names = {daemon_name};
  for (const auto& socket : vantordtest::ListeningSockets(folder))
    if (socket.second != engine.daemon_socket) names.push_back(socket.second.substr(folder.size() + 1));
  ASSERT_EQ(2u, names.size());
  Planter foreign(folder, "", names);
  ASSERT_TRUE(foreign.planted());
  const FileMark planted = MarkOf(folder);
  const std::map<std::string, FileMark> planted_inside = Marks(folder);
  ASSERT_EQ(names.size(), planted_inside.size());
  std::vector<pid_t> groups = {engine.daemon, engine.local};

  const Step steps[] = {{SIGUSR1, "SIGUSR1", false},
                        {SIGHUP, "SIGHUP", false},
                        {SIGUSR1, "daemon SIGKILL + SIGUSR1", true},
                        {SIGTERM, "SIGTERM", false}};
  EngineGroups now = engine;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (&step != steps) {
      now = Engine();
      groups.push_back(now.daemon);
      groups.push_back(now.local);
    }
    RunStep(step, "foreign folder at the name", now.daemon, folder,
            [&] {
              ExpectUntouched(folder, planted);
              EXPECT_TRUE(Marks(folder) == planted_inside) << "the planted folder lost entries";
              EXPECT_TRUE(foreign.alive());
              EXPECT_EQ(0, foreign.Connections()) << "the planted servers were connected to";
            },
            &groups);
  }
}

}  // namespace
