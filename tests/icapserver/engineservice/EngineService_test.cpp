// The engine service as the server's processes use it: the engine-manager
// daemon, the local scan server with its workers and the engine client,
// started for real (the engine behind them is a stand-in whose findings are
// written in the scanned files). Every test leaves no process and no socket.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/EngineRpc.h"
#include "icapserver/engineservice/EngineService.h"
#include "icapserver/engineservice/MoxAvEngine.h"
#include "icapserver/engineservice/MoxEngine_Manager.h"
#include "icapserver/engineservice/ServiceInternal.h"
#include "tests/icapserver/engineservice/EngineTestBases.h"
#include "tests/icapserver/engineservice/FakeWorkerEngine.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

template <class Call>
std::string Outcome(Call call) {
  try {
    call();
    return "ok";
  } catch (const MoxEngineError& e) {
    return std::to_string(e.code) + " " + e.text;
  }
}

struct Delivery {
  std::string name;
  MoxCheckResult result;
  bool error;
};
std::multimap<int, Delivery> deliveries;

void OnScan(const char* name, int file_id, MoxCheckResult& result, bool error) {
  deliveries.insert({file_id, Delivery{name ? name : "", result, error}});
}

class Sink : public MoxPoll {
 public:
  void PollFd(const pollfd* entry) override { fds.push_back(*entry); }
  std::vector<pollfd> fds;
};

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Processes other than this one that still run (zombies count as gone)
// with their working folder in `folder`: the service's processes inherit
// the folder the test works in, wherever their parents went.
std::vector<pid_t> ProcessesWorkingIn(const std::string& folder) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const pid_t pid = atoi(entry->d_name);
    if (pid == getpid()) continue;
    char target[4096];
    const std::string base = std::string("/proc/") + entry->d_name;
    const ssize_t length = readlink((base + "/cwd").c_str(), target, sizeof(target) - 1);
    if (length <= 0 || std::string(target, static_cast<size_t>(length)) != folder) continue;
    std::ifstream in(base + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= line.size()) continue;
    const char state = line[close_paren + 2];
    if (state != 'Z' && state != 'X') found.push_back(pid);
  }
  closedir(proc);
  return found;
}

bool WaitFile(const std::string& path, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    usleep(10000);
  }
  return false;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A running engine service with a client of it; the scans' findings come
// from the files the test writes.
class EngineServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's processes are orphans by design: adopted here where the
    // system allows it, so that no zombie waits for a slow init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    tmp_env_.reset(new testsupport::ScopedEnv("TMP", dir_.path().c_str()));
    // The service's processes take the working folder with them.
    char* cwd = getcwd(nullptr, 0);
    if (cwd != nullptr) old_cwd_ = cwd;
    free(cwd);
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    bases_ = dir_.file("bases");
    mkdir(bases_.c_str(), 0755);
    MakeBases();
    enginetest::LogFolder() = dir_.path();
    // A crashing worker leaves its folder under MOX_CORE_PATH; no core
    // files from these tests.
    cores_ = dir_.file("cores");
    mkdir(cores_.c_str(), 0755);
    core_env_.reset(new testsupport::ScopedEnv("MOX_CORE_PATH", cores_.c_str()));
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    EngineService_SetEngineMaker(maker_);
    deliveries.clear();
    ASSERT_EQ("ok", Outcome([] { MoxEngine_Init(); }));
    client_.reset(new MoxEngine_Manager(MOX_POLICY_LOCAL, 0, bases_.c_str()));
    ASSERT_EQ("ok", Outcome([&] { client_->Init(); }));
  }

  // The stand-in engine takes any file for a set file.
  virtual void MakeBases() {
    WriteFile(bases_ + "/orv.set", "set");
    WriteFile(bases_ + "/orv_ext.set", "set");
  }

  void TearDown() override {
    // A fixture that skipped before this SetUp (EngineServiceBasesTest)
    // started nothing; a test that skipped itself after it ends the service
    // as any other, so that the next test of the binary starts afresh.
    if (!client_ && IsSkipped()) return;
    const std::string folder = ServiceFolder();
    client_.reset();
    MoxEngine_Finit();
    const int64_t end = NowMs() + 20000;
    while (!ProcessesWorkingIn(dir_.path()).empty() && NowMs() < end) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      usleep(10000);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const std::vector<pid_t> left = ProcessesWorkingIn(dir_.path());
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the service left";
    for (pid_t pid : left) kill(pid, SIGKILL);
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << old_cwd_;
    EXPECT_FALSE(folder.empty());
    EXPECT_NE(0, access(folder.c_str(), F_OK)) << "the service's folder stays";
    enginetest::LogFolder().clear();
  }

  std::string ServiceFolder() {
    const std::string& path = Manager_Get_Manager_Address();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  }

  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_.file(name);
    WriteFile(path, content);
    return path;
  }

  void Load() {
    client_->LoadBases(MOX_BASES_EXTENDED);
    client_->SetScanCallback(OnScan);
  }

  // Runs the caller's poll loop until `count` deliveries are in, or 30 s.
  bool Deliver(size_t count) {
    const int64_t end = NowMs() + 30000;
    while (deliveries.size() < count && NowMs() < end) {
      Sink sink;
      client_->ExportPoll(&sink);
      if (sink.fds.empty()) {
        usleep(10000);
      } else {
        poll(sink.fds.data(), sink.fds.size(), 100);
      }
      client_->CheckCallbacks(sink.fds.data(), static_cast<int>(sink.fds.size()));
    }
    return deliveries.size() >= count;
  }

  // Runs the caller's poll loop until `done` holds; false after 30 s.
  bool ServeUntil(const std::function<bool()>& done) {
    const int64_t end = NowMs() + 30000;
    while (!done() && NowMs() < end) {
      Sink sink;
      client_->ExportPoll(&sink);
      poll(sink.fds.data(), sink.fds.size(), 20);
      client_->CheckCallbacks(sink.fds.data(), static_cast<int>(sink.fds.size()));
    }
    return done();
  }

  int ScanCount() {
    std::ifstream log(dir_.file("scans.log"));
    int lines = 0;
    std::string line;
    while (std::getline(log, line)) ++lines;
    return lines;
  }

  WorkerEngineMaker maker_ = enginetest::FakeWorkerEngine::Make;
  TempDir dir_;
  std::string old_cwd_;
  std::unique_ptr<testsupport::ScopedEnv> tmp_env_;
  std::unique_ptr<testsupport::ScopedEnv> core_env_;
  std::string cores_;
  std::string bases_;
  std::unique_ptr<MoxEngine_Manager> client_;
};

TEST_F(EngineServiceTest, ScansDeliverTheirVerdictsThroughThePollLoop) {
  Load();
  const MoxBasesInfo& info = client_->GetBasesInfo();
  EXPECT_EQ("fake bases", info.name);
  EXPECT_EQ(5u, info.record_count);
  EXPECT_EQ(2008, info.year);
  EXPECT_EQ(11, info.month);
  EXPECT_EQ(5, info.day);

  struct Case {
    const char* content;
    MoxScanRes verdict;
    uint32_t flag;
    std::vector<std::string> infected;
  };
  const std::vector<Case> cases = {
      {"X5O...EICAR...", MOX_RES_INFECTED, 0, {"EICAR-Test-File"}},
      {"plain text", MOX_RES_OK, 0, {}},
      // Writing to standard output during a scan leaves the reply intact.
      {"PRINTF", MOX_RES_OK, 0, {}},
      {"ARCHIVE", MOX_RES_OK, 1, {}},
      // Failures never read as clean.
      {"UNRELIABLE", MOX_RES_ERROR, 0, {}},
      {"THROW", MOX_RES_ERROR, 0, {}},
      {"PARTS", MOX_RES_CORRUPTED, 0, {}},
  };
  // All in flight at once.
  for (size_t i = 0; i < cases.size(); ++i)
    client_->ScanFile(File("f" + std::to_string(i), cases[i].content).c_str(), static_cast<int>(i), 0x40);
  client_->ScanFile(dir_.file("missing").c_str(), 100, 0);
  ASSERT_TRUE(Deliver(cases.size() + 1));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].content);
    ASSERT_EQ(1u, deliveries.count(static_cast<int>(i)));
    const Delivery& d = deliveries.find(static_cast<int>(i))->second;
    EXPECT_FALSE(d.error);
    EXPECT_EQ(dir_.file("f" + std::to_string(i)), d.name);
    EXPECT_EQ(cases[i].verdict, d.result.verdict);
    EXPECT_EQ(cases[i].flag, d.result.flag);
    EXPECT_EQ(cases[i].infected, d.result.infected_names);
  }
  EXPECT_EQ(MOX_RES_ERROR, deliveries.find(100)->second.result.verdict);
  EXPECT_EQ(0, client_->CheckCallbacks(nullptr, 0));
}

TEST_F(EngineServiceTest, OneRequestServesEveryCallerOfAFileId) {
  Load();
  const std::string path = File("same", "EICAR");
  client_->ScanFile(path.c_str(), 7, 0);
  client_->ScanFile(path.c_str(), 7, 0);
  ASSERT_TRUE(Deliver(2));
  EXPECT_EQ(2u, deliveries.count(7));
  for (auto it = deliveries.lower_bound(7); it != deliveries.upper_bound(7); ++it)
    EXPECT_EQ(MOX_RES_INFECTED, it->second.result.verdict);
  EXPECT_EQ(1, ScanCount());
}

TEST_F(EngineServiceTest, CancelledScanReachesNobody) {
  Load();
  const std::string slow = File("slow", "SLOW");
  client_->ScanFile(slow.c_str(), 5, 0);
  ASSERT_TRUE(WaitFile(slow + ".pid", 30));
  EXPECT_TRUE(client_->CancelScan(5));
  EXPECT_FALSE(client_->CancelScan(5));
  EXPECT_FALSE(client_->CancelScan(6));
  // The worker stops its scan at the next beat (the acknowledgement naming
  // it came before the scan began, though nothing here read it).
  EXPECT_TRUE(WaitFile(slow + ".done", 30));
  EXPECT_EQ("cancelled", ReadText(slow + ".done"));
  client_->ScanFile(File("clean", "clean").c_str(), 6, 0);
  ASSERT_TRUE(Deliver(1));
  EXPECT_EQ(1u, deliveries.count(6));
  // The cancelled reply has come by now or comes on the same connection.
  for (int i = 0; i < 20; ++i) client_->CheckCallbacks(nullptr, 0);
  EXPECT_EQ(0u, deliveries.count(5));
}

// A cancel that reaches a worker after its reply (here sent to the idle
// worker by hand) is forgotten when the worker takes its next request.
TEST_F(EngineServiceTest, LateCancelDoesNotCancelTheNextRequest) {
  Load();
  MoxCheckResult result;
  const std::string first = File("first", "WHO");
  EXPECT_EQ("ok", Outcome([&] { client_->ScanFile(first.c_str(), &result, 0, 30); }));
  const pid_t worker = atoi(ReadText(first + ".pid").c_str());
  ASSERT_GT(worker, 1);
  ASSERT_EQ(0, kill(worker, SIGRTMIN + 4));
  const std::string next = File("next", "WHO EICAR");
  EXPECT_EQ("ok", Outcome([&] { client_->ScanFile(next.c_str(), &result, 0, 30); }));
  EXPECT_EQ(MOX_RES_INFECTED, result.verdict);
  // The same worker served it, on the same connection.
  EXPECT_EQ(worker, atoi(ReadText(next + ".pid").c_str()));
}

TEST_F(EngineServiceTest, TimeLimitCancelsASynchronousScan) {
  Load();
  const std::string slow = File("slow", "SLOW");
  MoxCheckResult result;
  const int64_t start = NowMs();
  EXPECT_EQ("8 ", Outcome([&] { client_->ScanFile(slow.c_str(), &result, 0, 1); }));
  EXPECT_LT(NowMs() - start, 25000);
  // The worker goes on serving.
  EXPECT_EQ("ok", Outcome([&] { client_->ScanFile(File("eicar", "EICAR").c_str(), &result, 0, 5); }));
  EXPECT_EQ(MOX_RES_INFECTED, result.verdict);
  EXPECT_EQ(std::vector<std::string>{"EICAR-Test-File"}, result.infected_names);
}

TEST_F(EngineServiceTest, WorkerKilledMidScanGivesError) {
  Load();
  const std::string slow = File("slow", "SLOW");
  client_->ScanFile(slow.c_str(), 11, 0);
  ASSERT_TRUE(WaitFile(slow + ".pid", 30));
  const pid_t worker = atoi(ReadText(slow + ".pid").c_str());
  ASSERT_GT(worker, 1);
  ASSERT_EQ(0, kill(worker, SIGKILL));
  ASSERT_TRUE(Deliver(1));
  const Delivery& d = deliveries.find(11)->second;
  EXPECT_TRUE(d.error);
  EXPECT_EQ(MOX_RES_ERROR, d.result.verdict);
  EXPECT_TRUE(d.result.infected_names.empty());
  // The next scan gets a new worker.
  client_->ScanFile(File("clean", "clean").c_str(), 12, 0);
  ASSERT_TRUE(Deliver(2));
  EXPECT_EQ(MOX_RES_OK, deliveries.find(12)->second.result.verdict);
}

TEST_F(EngineServiceTest, CrashingWorkerLeavesItsCoreFolder) {
  Load();
  const std::string crash = File("crash", "SEGV");
  client_->ScanFile(crash.c_str(), 21, 0);
  ASSERT_TRUE(Deliver(1));
  EXPECT_TRUE(deliveries.find(21)->second.error);
  EXPECT_EQ(MOX_RES_ERROR, deliveries.find(21)->second.result.verdict);
  const std::string pid = ReadText(crash + ".pid");
  ASSERT_FALSE(pid.empty());
  struct stat st;
  EXPECT_EQ(0, stat((cores_ + "/" + pid).c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The stand-in engine that, while the daemon loads the bases, puts a folder
// open to others in the service's folder's place when the bases name that
// folder in "swap-folder" (the old one goes beside it as ".away"): the
// daemon's next step cannot make a socket there.
class FolderSwappingEngine : public enginetest::FakeWorkerEngine {
 public:
  using FakeWorkerEngine::FakeWorkerEngine;
  static WorkerEngine* Make(const std::string& backup) { return new FolderSwappingEngine(backup); }
  bool LoadBases(const char* folder, bool extended) override {
    std::ifstream in(std::string(folder) + "/swap-folder");
    std::string service;
    if (std::getline(in, service) && rename(service.c_str(), (service + ".away").c_str()) == 0)
      mkdir(service.c_str(), 0755);
    return FakeWorkerEngine::LoadBases(folder, extended);
  }
};

class EngineServiceSwapTest : public EngineServiceTest {
 protected:
  void SetUp() override {
    maker_ = FolderSwappingEngine::Make;
    EngineServiceTest::SetUp();
  }
};

// A local scan server that cannot start leaves nothing behind that a later
// request would take for a running server.
TEST_F(EngineServiceSwapTest, FailedLocalServerStartIsRetried) {
  const std::string folder = ServiceFolder();
  WriteFile(bases_ + "/swap-folder", folder + "\n");
  const std::string outcome = Outcome([&] { Load(); });
  ASSERT_EQ(0, unlink((bases_ + "/swap-folder").c_str()));
  ASSERT_EQ(0, rmdir(folder.c_str()));
  ASSERT_EQ(0, rename((folder + ".away").c_str(), folder.c_str()));
  EXPECT_EQ("3 Cannot generate a file for localserver: " + folder + " is not a private folder of the service",
            outcome);
  client_->SetScanCallback(OnScan);
  EXPECT_EQ("7 No scan engine created", Outcome([&] { client_->ScanFile(File("e", "EICAR").c_str(), 1, 0); }));
  Load();
  EXPECT_EQ(0u, client_->LocalServerPath().find(folder + "/ke"));
  client_->ScanFile(File("eicar", "EICAR").c_str(), 2, 0);
  ASSERT_TRUE(Deliver(1));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(2)->second.result.verdict);
}

// Another process reloads the bases while this one waits for a scan: the
// old local scan server goes with its socket, the pending scan comes back
// as an error, the next start finds the new server through the daemon, and
// a refresh connects to it as well.
// Loads the bases from another process of the service, as the server's
// manager does for a reload or a restart while its children hold their
// engine clients.
void ReloadElsewhere(const std::string& bases) {
  const pid_t reloader = fork();
  ASSERT_NE(-1, reloader);
  if (reloader == 0) {
    const std::string outcome = Outcome([&] {
      MoxEngine_Manager own(MOX_POLICY_LOCAL, 0, bases.c_str());
      own.Init();
      own.LoadBases(MOX_BASES_EXTENDED);
    });
    _exit(outcome == "ok" ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(reloader, waitpid(reloader, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A reload by another process of the service moves the local scan server
// to a new socket while this client's scan is owed on the old server (its
// worker scans), and before this client has read anything: the owed scan
// comes from the new server (the file now finds the test file there), and
// a scan started meanwhile, which meets the ended server, is sent to the
// new one too. Neither is an error.
TEST_F(EngineServiceTest, ReloadMovesTheLocalServerAndItsScansGoToTheNewOne) {
  Load();
  const std::string old_path = client_->LocalServerPath();
  ASSERT_FALSE(old_path.empty());
  EXPECT_EQ(0, access(old_path.c_str(), F_OK));
  const std::string slow = File("slow", "SLOW");
  client_->ScanFile(slow.c_str(), 9, 0);
  ASSERT_TRUE(WaitFile(slow + ".pid", 30));
  EXPECT_EQ("15 ", Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); }));
  // What the old worker reads no more: a scan made again finds it.
  WriteFile(slow, "EICAR");
  ReloadElsewhere(bases_);
  if (HasFatalFailure()) return;
  EXPECT_NE(0, access(old_path.c_str(), F_OK)) << "the old socket stays";

  ASSERT_EQ("ok", Outcome([&] { client_->ScanFile(File("first", "EICAR").c_str(), 10, 0); }));
  ASSERT_TRUE(Deliver(2));
  for (const int id : {9, 10}) {
    SCOPED_TRACE(id);
    const Delivery& d = deliveries.find(id)->second;
    EXPECT_FALSE(d.error);
    EXPECT_EQ(MOX_RES_INFECTED, d.result.verdict);
  }
  EXPECT_EQ("cancelled", ReadText(slow + ".done")) << "the old worker was not stopped";
  const std::string new_path = client_->LocalServerPath();
  EXPECT_NE(old_path, new_path);
  EXPECT_EQ(0, access(new_path.c_str(), F_OK));

  client_->Refresh();
  EXPECT_EQ(new_path, client_->LocalServerPath());
  client_->ScanFile(File("eicar", "EICAR").c_str(), 13, 0);
  ASSERT_TRUE(Deliver(3));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(13)->second.result.verdict);
}

// A scan that every load ends is sent again only so often: after
// kMaxResends, the next load's end of its server is delivered as an error.
// A reload that leaves no bases fails a scan owed on the server it ended.
TEST_F(EngineServiceTest, AScanEndedByLoadsIsSentAgainOnlySoOften) {
  Load();
  const std::string slow = File("slow", "SLOW");
  client_->ScanFile(slow.c_str(), 4, 0);
  for (int load = 0; load <= MoxEngine_Manager::kMaxResends; ++load) {
    SCOPED_TRACE(load);
    ASSERT_TRUE(WaitFile(slow + ".pid", 30));
    ASSERT_EQ(0, unlink((slow + ".pid").c_str()));
    ReloadElsewhere(bases_);
    if (HasFatalFailure()) return;
    if (load < MoxEngine_Manager::kMaxResends) {
      // Sent again: a new worker scans it, and nothing is delivered.
      EXPECT_TRUE(ServeUntil([&] { return access((slow + ".pid").c_str(), F_OK) == 0; }));
      EXPECT_TRUE(deliveries.empty());
    }
  }
  ASSERT_TRUE(Deliver(1));
  EXPECT_TRUE(deliveries.find(4)->second.error);
  EXPECT_EQ(MOX_RES_ERROR, deliveries.find(4)->second.result.verdict);

  // A load that fails (no set file) ends the server all the same. (The
  // scan's start meets the server that the last load ended.)
  client_->ScanFile(slow.c_str(), 5, 0);
  ASSERT_TRUE(ServeUntil([&] { return access((slow + ".pid").c_str(), F_OK) == 0; }));
  ASSERT_EQ(0, rename((bases_ + "/orv.set").c_str(), (bases_ + "/orv.off").c_str()));
  const pid_t reloader = fork();
  ASSERT_NE(-1, reloader);
  if (reloader == 0) {
    MoxEngine_Manager own(MOX_POLICY_LOCAL, 0, bases_.c_str());
    const std::string outcome = Outcome([&] {
      own.Init();
      own.LoadBases(MOX_BASES_EXTENDED);
    });
    _exit(outcome.compare(0, 2, "4 ") == 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(reloader, waitpid(reloader, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the load did not fail";
  ASSERT_TRUE(Deliver(2));
  EXPECT_TRUE(deliveries.find(5)->second.error);
  EXPECT_EQ(MOX_RES_ERROR, deliveries.find(5)->second.result.verdict);
}

// The process serving a socket path (its group leads the server), or -1
// when nothing listens there.
pid_t ServerOf(const std::string& path) {
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  pid_t pid = -1;
  if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  close(sock);
  return pid;
}

// The daemon that listens at the service's socket now, and its process
// group, which a test may stop: 0 when there is none, or when it is the
// test's own.
pid_t DaemonGroup(pid_t* daemon) {
  *daemon = ServerOf(Manager_Get_Manager_Address());
  const pid_t group = *daemon > 1 ? getpgid(*daemon) : -1;
  return group > 1 && group != getpgrp() ? group : 0;
}

// Kills a server's process group and waits until nothing listens at its
// path. The listening process leads the group, which keeps its number
// after the leader has ended.
bool KillServer(const std::string& path) {
  const pid_t pid = ServerOf(path);
  pid_t group = pid > 1 ? getpgid(pid) : -1;
  if (group == -1) group = pid;
  if (group <= 1 || group == getpgrp() || kill(-group, SIGKILL) != 0) return false;
  const int64_t end = NowMs() + 20000;
  while (ServerOf(path) != -1 && NowMs() < end) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    usleep(10000);
  }
  return ServerOf(path) == -1;
}

// A local scan server that was killed: the pending scan comes back as an
// error, and the next start gets a new server from the daemon instead of
// the dead path.
TEST_F(EngineServiceTest, AKilledLocalServerIsReplacedAtTheNextStart) {
  Load();
  const std::string old_path = client_->LocalServerPath();
  const std::string slow = File("slow", "SLOW");
  client_->ScanFile(slow.c_str(), 1, 0);
  ASSERT_TRUE(WaitFile(slow + ".pid", 30));
  ASSERT_TRUE(KillServer(old_path));
  ASSERT_TRUE(Deliver(1));
  EXPECT_TRUE(deliveries.find(1)->second.error);
  ASSERT_EQ("ok", Outcome([&] { client_->ScanFile(File("eicar", "EICAR").c_str(), 2, 0); }));
  ASSERT_TRUE(Deliver(2));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(2)->second.result.verdict);
  EXPECT_NE(old_path, client_->LocalServerPath());
  EXPECT_GT(ServerOf(client_->LocalServerPath()), 1);
}

// An engine-manager daemon that was killed: a load starts a new daemon at
// the same path (a later MoxEngine_Init leaves a live one alone), and the
// local scan server of the dead daemon goes too.
TEST_F(EngineServiceTest, AKilledDaemonIsReplacedByTheNextLoad) {
  Load();
  const std::string manager = Manager_Get_Manager_Address();
  const std::string old_local = client_->LocalServerPath();
  const pid_t old_daemon = ServerOf(manager);
  ASSERT_GT(old_daemon, 1);
  MoxEngine_Init();
  EXPECT_EQ(old_daemon, ServerOf(manager)) << "a daemon that answers is kept";
  ASSERT_TRUE(KillServer(manager));
  ASSERT_GT(ServerOf(old_local), 1) << "the local scan server outlives its daemon";
  ASSERT_EQ("ok", Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); }));
  EXPECT_EQ(manager, Manager_Get_Manager_Address());
  const pid_t daemon = ServerOf(manager);
  EXPECT_GT(daemon, 1);
  EXPECT_NE(old_daemon, daemon);
  EXPECT_EQ(-1, ServerOf(old_local));
  client_->ScanFile(File("eicar", "EICAR").c_str(), 3, 0);
  ASSERT_TRUE(Deliver(1));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(3)->second.result.verdict);
}

// Whether the process group has no process left (zombies count as gone),
// waiting up to 20 s and reaping what this process adopted.
bool GroupEnds(pid_t group) {
  const int64_t end = NowMs() + 20000;
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (testsupport::GroupStates(group).empty()) return true;
    if (NowMs() >= end) return false;
    usleep(10000);
  }
}

// Whether every live member of the process group has stopped, waiting up to
// 20 s: a stop signal takes effect once each member is next scheduled, not
// when kill() returns.
bool GroupStopped(pid_t group) {
  const int64_t end = NowMs() + 20000;
  for (;;) {
    const std::string states = testsupport::GroupStates(group);
    if (!states.empty() && states.find_first_not_of("Tt") == std::string::npos) return true;
    if (NowMs() >= end) return false;
    usleep(10000);
  }
}

// A cleaner of temporary files removes the service's folder with its
// sockets: the daemon still runs but cannot be reached. The next start
// (the server's restart) makes the folder again and replaces the daemon;
// the old daemon and its local scan server, found without their sockets,
// end.
TEST_F(EngineServiceTest, ARemovedServiceFolderIsMadeAgainAndItsProcessesEnd) {
  Load();
  const std::string folder = ServiceFolder();
  const std::string manager = Manager_Get_Manager_Address();
  const pid_t old_daemon = ServerOf(manager);
  const pid_t old_local = ServerOf(client_->LocalServerPath());
  ASSERT_GT(old_daemon, 1);
  ASSERT_GT(old_local, 1);
  testsupport::RemoveTree(folder);
  ASSERT_EQ(-1, ServerOf(manager));
  ASSERT_EQ("ok", Outcome([] { MoxEngine_Init(); }));
  EXPECT_EQ(manager, Manager_Get_Manager_Address());
  struct stat info;
  ASSERT_EQ(0, lstat(folder.c_str(), &info));
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(0u, info.st_mode & 077);
  EXPECT_GT(ServerOf(manager), 1);
  EXPECT_NE(old_daemon, ServerOf(manager));
  EXPECT_TRUE(GroupEnds(getpgid(old_daemon) == -1 ? old_daemon : getpgid(old_daemon)));
  EXPECT_TRUE(GroupEnds(old_local));
  ASSERT_EQ("ok", Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); }));
  client_->ScanFile(File("eicar", "EICAR").c_str(), 1, 0);
  ASSERT_TRUE(Deliver(1));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(1)->second.result.verdict);
}

// Sends a descriptor over a UNIX socket (SCM_RIGHTS); true when sent.
bool SendDescriptor(int through, int fd) {
  char byte = 'f';
  struct iovec data = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  return sendmsg(through, &message, 0) == 1;
}

// A listening socket at `path`, in a process group of its own that holds
// it until the group is killed, as the clearing of a replaced daemon's
// local scan servers kills each group that its first look finds holding a
// socket of the service's folder. *ended gets the reading end of a pipe
// whose only writer is that process: it reaches its end once the process
// has ended. Returns the group, or -1.
pid_t StartDecoy(const std::string& path, int* ended) {
  int ready[2], end[2];
  if (pipe(ready) != 0) return -1;
  if (pipe(end) != 0) {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  const pid_t decoy = fork();
  if (decoy == 0) {
    close(ready[0]);
    close(end[0]);
    setpgid(0, 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 8) != 0 || write(ready[1], "r", 1) != 1)
      _exit(1);
    close(ready[1]);
    for (;;) pause();
  }
  close(ready[1]);
  close(end[1]);
  char byte = 0;
  const bool listening = decoy > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!listening) {
    close(end[0]);
    if (decoy > 0) {
      kill(decoy, SIGKILL);
      waitpid(decoy, nullptr, 0);
    }
    return -1;
  }
  *ended = end[0];
  return decoy;
}

// A stand-in for a local scan server that hands its listening socket, at
// `path`, from its leader to another process of its group, the way a
// server's leader hands it to the acceptor it forks, but through a
// message: from the moment the leader has sent it until the other process
// reads the message, no process holds the socket among its descriptors.
// The other process reads it once `after` (the reading end of a pipe)
// reaches its end; with `after` -1, never. Returns the group (its leader
// has ended by then), or -1.
pid_t StartHandOver(const std::string& path, int after) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t leader = fork();
  if (leader == 0) {
    close(ready[0]);
    setpgid(0, 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int pair[2];
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 8) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
      _exit(1);
    const pid_t holder = fork();
    if (holder == 0) {
      close(listener);
      close(pair[0]);
      close(ready[1]);
      if (after >= 0) {
        char byte;
        for (;;) {
          const ssize_t got = read(after, &byte, 1);
          if (got == 0 || (got < 0 && errno != EINTR)) break;
        }
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        struct iovec data = {&byte, 1};
        struct msghdr message = {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        recvmsg(pair[1], &message, 0);
      }
      for (;;) pause();
    }
    close(pair[1]);
    const bool sent = holder > 0 && SendDescriptor(pair[0], listener);
    close(listener);
    _exit(sent && write(ready[1], "r", 1) == 1 ? 0 : 1);
  }
  close(ready[1]);
  char byte = 0;
  const bool handed = leader > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (leader > 0) waitpid(leader, nullptr, 0);
  return handed ? leader : -1;
}

// Whether a listening socket is bound at the path (/proc/net/unix lists it
// while anything holds it, a message in flight included; the path is the
// rest of its line).
bool ListedAsListening(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, name;
    if (fields >> slot >> refs >> protocol >> flags >> type >> state >> inode &&
        std::getline(fields >> std::ws, name) && name == path &&
        (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) != 0)
      return true;
  }
  return false;
}

std::vector<std::string> warnings;
void CollectWarning(const char* text) { warnings.push_back(text); }

// The clearing's readings of the socket list, as its hook sees them: when
// each began, and what the test does before the one of a given number
// (from 1).
std::vector<int64_t> readings;
std::map<size_t, std::function<void()> > before_reading;
void OnClearingLook() {
  readings.push_back(NowMs());
  const auto action = before_reading.find(readings.size());
  if (action != before_reading.end()) action->second();
}
// Sets the hook for its life, with nothing to do before any reading.
struct ClearingLooks {
  ClearingLooks() {
    readings.clear();
    before_reading.clear();
    EngineService_SetClearingLookHook(&OnClearingLook);
  }
  ~ClearingLooks() {
    EngineService_SetClearingLookHook(nullptr);
    before_reading.clear();
  }
};

// A replaced daemon's local scan servers are looked for through their
// sockets, and a socket may change hands during a look: a server's leader
// hands it to the acceptor it forks, which the look may have missed, and
// ends. The looks go on until no process of the service holds a socket of
// the folder: a server whose socket is held by no process when the first
// look runs (it is handed over once that look has killed a server that
// held its own) still ends once one holds it, however long the first look
// took (here its reading of the socket list is held past the clearing's
// bound of a few seconds, as a look on a crowded host may take that long):
// the hand-over gets the bound from the kill. A socket that no process can
// be found to hold is given up after a few seconds, with a warning that
// names it.
TEST_F(EngineServiceTest, ALocalServerWhoseSocketChangesHandsDuringTheLookEnds) {
  const std::string folder = ServiceFolder();
  const std::string first = folder + "/ke-held-first";
  const std::string later = folder + "/ke-handed-later";
  const std::string never = folder + "/ke-never-held";
  int first_ended = -1;
  const pid_t held_first = StartDecoy(first, &first_ended);
  const pid_t handed_later = held_first > 1 ? StartHandOver(later, first_ended) : -1;
  if (first_ended >= 0) close(first_ended);
  const pid_t never_held = StartHandOver(never, -1);
  struct Cleanup {
    pid_t groups[3];
    ~Cleanup() {
      MoxEngine_SetWarningLog(nullptr);
      for (pid_t group : groups)
        if (group > 1 && !testsupport::GroupStates(group).empty()) kill(-group, SIGKILL);
    }
  } cleanup{{held_first, handed_later, never_held}};
  ASSERT_GT(held_first, 1);
  ASSERT_GT(handed_later, 1);
  ASSERT_GT(never_held, 1);
  ASSERT_TRUE(ListedAsListening(first));
  ASSERT_TRUE(ListedAsListening(later));
  warnings.clear();
  MoxEngine_SetWarningLog(&CollectWarning);
  const ClearingLooks looks;
  before_reading[1] = [] { usleep(5500 * 1000); };
  testsupport::RemoveTree(folder);
  const int64_t start = NowMs();
  ASSERT_EQ("ok", Outcome([] { MoxEngine_Init(); }));
  const int64_t took = NowMs() - start;
  EXPECT_GT(ServerOf(Manager_Get_Manager_Address()), 1);
  EXPECT_TRUE(GroupEnds(held_first));
  EXPECT_TRUE(GroupEnds(handed_later));
  EXPECT_FALSE(ListedAsListening(first));
  EXPECT_FALSE(ListedAsListening(later));
  // The clearing ends (its bound runs from the last kill, and the looks take
  // their own time, seconds each on a loaded emulated host): what it took.
  RecordProperty("clearing ms", std::to_string(took));
  RecordProperty("readings", std::to_string(readings.size()));
  std::string seen;
  for (const std::string& text : warnings) seen += text + "\n";
  ASSERT_EQ(1u, warnings.size()) << seen;
  EXPECT_NE(std::string::npos, warnings[0].find(never)) << warnings[0];
  EXPECT_EQ(std::string::npos, warnings[0].find(later)) << warnings[0];
  EXPECT_TRUE(ListedAsListening(never));
}

// A look of the clearing that finds none of the sockets left counts only
// once another look, a moment later, agrees: a reading of the socket list
// taken while other sockets come and go may pass one over. Here the first
// reading finds none (the server's socket is bound but does not listen
// yet) and the server listens before the next one: the clearing still
// ends it.
TEST_F(EngineServiceTest, TheClearingEndsOnlyOnALookThatALaterLookConfirms) {
  const std::string folder = ServiceFolder();
  const std::string path = folder + "/ke-listens-late";
  int go[2], ready[2];
  ASSERT_EQ(0, pipe(go));
  ASSERT_EQ(0, pipe(ready));
  const pid_t server = fork();
  if (server == 0) {
    close(go[1]);
    close(ready[0]);
    setpgid(0, 0);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    char byte = 0;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        write(ready[1], "b", 1) != 1 || read(go[0], &byte, 1) != 1 || listen(listener, 8) != 0 ||
        write(ready[1], "l", 1) != 1)
      _exit(1);
    for (;;) pause();
  }
  close(go[0]);
  close(ready[1]);
  struct Cleanup {
    pid_t group;
    int fds[2];
    ~Cleanup() {
      for (int fd : fds) close(fd);
      if (group > 1 && !testsupport::GroupStates(group).empty()) kill(-group, SIGKILL);
    }
  } cleanup{server, {go[1], ready[0]}};
  ASSERT_GT(server, 1);
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  ASSERT_FALSE(ListedAsListening(path));
  const ClearingLooks looks;
  // Before the reading that follows the first empty one: the server
  // listens.
  bool listened = false;
  before_reading[2] = [&] {
    char done = 0;
    listened = write(go[1], "g", 1) == 1 && read(ready[0], &done, 1) == 1;
  };
  testsupport::RemoveTree(folder);
  ASSERT_EQ("ok", Outcome([] { MoxEngine_Init(); }));
  EXPECT_TRUE(listened);
  EXPECT_TRUE(GroupEnds(server));
  EXPECT_FALSE(ListedAsListening(path));
  // A look that confirms another comes a moment after it, not at once.
  ASSERT_GE(readings.size(), 2u);
  EXPECT_GE(readings[1] - readings[0], 200);
}

// What stands at the service's folder's name after a cleaner removed the
// folder, when it is not a private folder of the service's user: the
// service leaves it alone (nothing in it removed, nothing there connected
// to) and goes on with a new daemon in a new folder, which clients forked
// before the move reach too; the stop removes only the new folder.
TEST_F(EngineServiceTest, AFolderNameThatIsNoLongerTheServicesOwnIsLeftForANewFolder) {
  const TempDir outside;
  const std::string target = outside.file("target");
  // What is planted at the name, and the folder that the name leads to
  // (empty for none).
  struct Plant {
    const char* what;
    std::function<void(const std::string& folder)> make;
    bool through_link;
  };
  const Plant plants[] = {
      {"a file", [](const std::string& folder) { WriteFile(folder, "not a folder"); }, false},
      {"a link to a private folder of the same user",
       [&](const std::string& folder) { ASSERT_EQ(0, symlink(target.c_str(), folder.c_str())); }, true},
      {"a folder open to others", [](const std::string& folder) { ASSERT_EQ(0, mkdir(folder.c_str(), 0755)); },
       false},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    Load();
    const std::string folder = ServiceFolder();
    const std::string manager = Manager_Get_Manager_Address();
    const std::string local = client_->LocalServerPath();
    const pid_t old_daemon = ServerOf(manager);
    ASSERT_GT(old_daemon, 1);
    const pid_t old_group = getpgid(old_daemon);
    // Where the name leads holds a socket at the local scan server's name,
    // and a server listens at the daemon's.
    testsupport::RemoveTree(target);
    ASSERT_EQ(0, mkdir(target.c_str(), 0700));
    testsupport::RemoveTree(folder);
    plant.make(folder);
    const std::string holder = plant.through_link ? target : folder;
    struct stat planted;
    ASSERT_EQ(0, lstat(folder.c_str(), &planted));
    if (!S_ISDIR(planted.st_mode) && !plant.through_link) {
      testsupport::RemoveTree(target);
      ASSERT_EQ(0, mkdir(target.c_str(), 0700));
    }
    const std::string decoy = (S_ISREG(planted.st_mode) ? target : holder) + manager.substr(folder.size());
    const std::string local_decoy = (S_ISREG(planted.st_mode) ? target : holder) + local.substr(folder.size());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", decoy.c_str());
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(listener, 8));
    const int local_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(local_listener, 0);
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", local_decoy.c_str());
    ASSERT_EQ(0, bind(local_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));

    // A client process forked before the move.
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    const pid_t child = fork();
    if (child == 0) {
      char go;
      _exit(read(ends[0], &go, 1) == 1 && Manager_Get_Manager_Address() != manager &&
                    MoxEngine_Reachable()
                ? 0
                : 1);
    }
    close(ends[0]);

    ASSERT_EQ("ok", Outcome([] { MoxEngine_Init(); }));
    const std::string moved = Manager_Get_Manager_Address();
    EXPECT_NE(manager, moved);
    EXPECT_NE(folder, ServiceFolder());
    EXPECT_TRUE(GroupEnds(old_group > 1 ? old_group : old_daemon));
    ASSERT_EQ(1, write(ends[1], "g", 1));
    close(ends[1]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the forked client does not follow the move";

    ASSERT_EQ("ok", Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); }));
    client_->ScanFile(File("eicar", "EICAR").c_str(), 1, 0);
    deliveries.clear();
    ASSERT_TRUE(Deliver(1));
    EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(1)->second.result.verdict);

    // Nothing planted was removed or connected to.
    struct stat info;
    EXPECT_EQ(0, lstat(folder.c_str(), &info));
    EXPECT_EQ(planted.st_ino, info.st_ino);
    for (const std::string& path : {decoy, local_decoy}) {
      EXPECT_EQ(0, lstat(path.c_str(), &info)) << path;
      EXPECT_TRUE(S_ISSOCK(info.st_mode)) << path;
    }
    EXPECT_EQ(-1, accept(listener, nullptr, nullptr));
    EXPECT_EQ(EAGAIN, errno);
    close(listener);
    close(local_listener);
    testsupport::RemoveTree(folder);
  }
}

// The service folders ("vantor-comm-...") in a temporary folder.
std::vector<std::string> ServiceFoldersIn(const std::string& temp) {
  std::vector<std::string> found;
  if (DIR* dir = opendir(temp.c_str())) {
    while (struct dirent* entry = readdir(dir))
      if (std::strncmp(entry->d_name, "vantor-comm-", 12) == 0) found.push_back(temp + "/" + entry->d_name);
    closedir(dir);
  }
  return found;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : " ") + text;
  return out;
}

// With the caller's descriptor table full, neither the folder nor the
// daemon can be looked at: the start fails with that cause and changes
// nothing (the daemon stays, no folder is made), the stop stops and
// forgets nothing, and once descriptors are free again a start keeps the
// daemon. Run in a child, which as a fork of the process that started the
// service may start and stop it; the stop at the end of the test then ends
// the daemon and removes its folder.
TEST_F(EngineServiceTest, AFullDescriptorTableIsReportedAndChangesNothing) {
  Load();
  const std::string manager = Manager_Get_Manager_Address();
  const std::string folder = ServiceFolder();
  const pid_t daemon = ServerOf(manager);
  ASSERT_GT(daemon, 1);
  const pid_t local = ServerOf(client_->LocalServerPath());
  ASSERT_GT(local, 1);
  const std::string temp = dir_.path();
  const std::string seen = testsupport::InChild([&] {
    std::string out;
    const auto daemon_state = [&] {
      return std::string(Manager_Get_Manager_Address() == manager ? "known" : "forgotten") + ", " +
             (ServerOf(manager) == daemon ? "runs" : "gone") + ", folders " + Joined(ServiceFoldersIn(temp));
    };
    testsupport::FullDescriptorTable table;
    if (!table.full()) return std::string("the table did not fill");
    out += "full start: " + Outcome([] { MoxEngine_Init(); });
    table.Release();
    out += "\nafter: " + daemon_state();
    table.Fill();
    MoxEngine_Finit();
    table.Release();
    out += "\nfull stop: " + daemon_state();
    out += "\nstart: " + Outcome([] { MoxEngine_Init(); }) + ", " + daemon_state();
    return out;
  });
  const std::string kept = "known, runs, folders " + folder;
  EXPECT_EQ("full start: 3 Cannot open " + folder + " " + std::strerror(EMFILE) + "\nafter: " + kept +
                "\nfull stop: " + kept + "\nstart: ok, " + kept,
            seen);
  EXPECT_EQ(manager, Manager_Get_Manager_Address());
  EXPECT_EQ(daemon, ServerOf(manager));
  EXPECT_EQ(local, ServerOf(client_->LocalServerPath()));
  EXPECT_EQ(std::vector<std::string>{folder}, ServiceFoldersIn(temp));
}

// A first start with the descriptor table full cannot open the folder it
// has just made: it fails with that cause, removes the folder and knows of
// no service, so that a later start begins afresh. A client made while the
// table is full says why it cannot look at the service's folder.
TEST(EngineServiceStartTest, AFullDescriptorTableFailsAStartOrAClientWithItsCause) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const TempDir temp;
  const std::string seen = testsupport::InChild([&] {
    testsupport::ScopedEnv tmp("TMP", temp.path().c_str());
    EngineService_SetEngineMaker(enginetest::FakeWorkerEngine::Make);
    testsupport::FullDescriptorTable table;
    if (!table.full()) return std::string("the table did not fill");
    std::string out = Outcome([] { MoxEngine_Init(); });
    table.Release();
    out += "\n[" + Manager_Get_Manager_Address() + "], folders " + Joined(ServiceFoldersIn(temp.path()));
    out += "\nstart: " + Outcome([] { MoxEngine_Init(); });
    {
      MoxEngine_Manager client(MOX_POLICY_LOCAL, 0, temp.path().c_str());
      table.Fill();
      const std::string init = Outcome([&] { client.Init(); });
      table.Release();
      out += "\nclient: " + init;
    }
    MoxEngine_Finit();
    out += "\nstop: folders " + Joined(ServiceFoldersIn(temp.path()));
    return out;
  });
  SCOPED_TRACE(seen);
  const std::string full = std::strerror(EMFILE);
  std::vector<std::string> lines;
  std::istringstream in(seen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(5u, lines.size());
  ASSERT_GT(lines[0].size(), full.size());
  ASSERT_GT(lines[3].size(), full.size());
  const std::string made = "3 Cannot open " + temp.path() + "/vantor-comm-";
  EXPECT_EQ(made, lines[0].substr(0, made.size()));
  EXPECT_EQ(" " + full, lines[0].substr(lines[0].size() - full.size() - 1));
  EXPECT_EQ("[], folders ", lines[1]);
  EXPECT_EQ("start: ok", lines[2]);
  const std::string client = "client: 2 Cannot open the folder of " + temp.path() + "/vantor-comm-";
  EXPECT_EQ(client, lines[3].substr(0, client.size()));
  EXPECT_EQ(" " + full, lines[3].substr(lines[3].size() - full.size() - 1));
  EXPECT_EQ("stop: folders ", lines[4]);
}

// A daemon that was stopped (SIGSTOP) still takes connections at its socket
// but answers nothing: a load waits no longer than the wait limit, after
// which the daemon counts as dead and is replaced as a killed one is; the
// stopped daemon and its local scan server go.
TEST_F(EngineServiceTest, AStoppedDaemonIsReplacedOnceACallPassesTheWaitLimit) {
  Load();
  const std::string manager = Manager_Get_Manager_Address();
  const std::string old_local = client_->LocalServerPath();
  pid_t old_daemon = 0;
  const pid_t group = DaemonGroup(&old_daemon);
  ASSERT_GT(group, 1);
  // A stop sent while the middle process of the daemon's start still ends
  // would be undone by the kernel.
  ASSERT_TRUE(testsupport::AwaitSessionLeaderEnd(old_daemon));
  struct Unlimited {
    ~Unlimited() { Comm_Client_Set_Wait_Limit(0); }
  } unlimited;
  // The server's limits.
  Comm_Client_Set_Wait_Limit(5000);
  Comm_Client_Set_Reply_Limit(120000);
  ASSERT_EQ(0, kill(-group, SIGSTOP));
  const int64_t begin = NowMs();
  const std::string outcome = Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); });
  const int64_t took = NowMs() - begin;
  // Not needed when the replacement went as it should.
  if (ServerOf(manager) == old_daemon) kill(-group, SIGCONT);
  ASSERT_EQ("ok", outcome);
  EXPECT_LT(took, 40000);
  EXPECT_EQ(manager, Manager_Get_Manager_Address());
  const pid_t daemon = ServerOf(manager);
  EXPECT_GT(daemon, 1);
  EXPECT_NE(old_daemon, daemon);
  EXPECT_EQ(-1, ServerOf(old_local));
  client_->ScanFile(File("eicar", "EICAR").c_str(), 4, 0);
  ASSERT_TRUE(Deliver(1));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(4)->second.result.verdict);

  // A daemon that answers in time is kept by the next start.
  MoxEngine_Init();
  EXPECT_EQ(daemon, ServerOf(manager));
}

// The caller's give-up check of the next test: true from this time on.
int64_t give_up_at_ms = 0;
bool GiveUpNow() { return give_up_at_ms != 0 && NowMs() >= give_up_at_ms; }
// A restart that waits all along (the idle give-up check).
bool RestartWaits() { return true; }

// A daemon that takes the load request and then stops (SIGSTOP) still
// takes connections but never answers: the load finds it stopped within
// seconds, not at the reply's limit, replaces it and loads with the new
// daemon. A load that works is waited for past every shorter limit, with
// the same daemon, also while a restart waits (the idle give-up check). A
// load that the caller gives up fails at once, tries no other daemon, and
// the daemon, busy with a request nobody waits for, is replaced by the next
// load. A waiting restart gives up a load whose daemon does nothing, once
// it has done nothing for the idle limit, and the next load replaces it.
TEST_F(EngineServiceTest, ADaemonThatStopsInsideALoadIsReplacedAndTheCallerMayGiveUp) {
  Load();
  const std::string manager = Manager_Get_Manager_Address();
  struct Limits {
    ~Limits() {
      Comm_Client_Set_Wait_Limit(0);
      MoxEngine_Manager::SetGiveUpCheck(nullptr);
      MoxEngine_Manager::SetIdleGiveUpCheck(nullptr);
    }
  } limits;
  // The server's limits.
  Comm_Client_Set_Wait_Limit(5000);
  Comm_Client_Set_Reply_Limit(120000);
  MoxEngine_Manager::SetGiveUpCheck(&GiveUpNow);
  // The test file is found: the local scan server of the last load scans
  // (the `count`th delivery).
  const auto expect_scanning = [&](size_t count) {
    const int id = static_cast<int>(count);
    client_->ScanFile(File("eicar", "EICAR").c_str(), id, 0);
    ASSERT_TRUE(Deliver(count));
    EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(id)->second.result.verdict);
  };
  const auto timed_load = [&](int64_t* took) {
    const int64_t begin = NowMs();
    const std::string outcome = Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); });
    *took = NowMs() - begin;
    return outcome;
  };
  int64_t took = 0;

  const pid_t stopped = ServerOf(manager);
  ASSERT_GT(stopped, 1);
  ASSERT_TRUE(testsupport::AwaitSessionLeaderEnd(stopped));
  WriteFile(bases_ + ".hold", "stop");
  const std::string outcome = timed_load(&took);
  // Not needed when the replacement went as it should.
  if (ServerOf(manager) == stopped) kill(-stopped, SIGCONT);
  ASSERT_EQ("ok", outcome);
  EXPECT_LT(took, 30000) << "was the reply's limit, 120 s";
  const pid_t renewed = ServerOf(manager);
  EXPECT_GT(renewed, 1);
  EXPECT_NE(stopped, renewed);
  expect_scanning(1);

  // Longer than the idle limit: a restart waits for a daemon that works.
  MoxEngine_Manager::SetIdleGiveUpCheck(&RestartWaits);
  WriteFile(bases_ + ".hold", "delay 12");
  EXPECT_EQ("ok", timed_load(&took));
  EXPECT_GE(took, 12000);
  EXPECT_EQ(renewed, ServerOf(manager)) << "a daemon that works is kept";
  MoxEngine_Manager::SetIdleGiveUpCheck(nullptr);

  WriteFile(bases_ + ".hold", "delay 600");
  give_up_at_ms = NowMs() + 1000;
  EXPECT_EQ("4 Given up waiting for the engine service", timed_load(&took));
  give_up_at_ms = 0;
  EXPECT_LT(took, 20000);
  EXPECT_EQ(renewed, ServerOf(manager)) << "no other daemon was tried";
  EXPECT_EQ("ok", timed_load(&took));
  EXPECT_LT(took, 20000);
  const pid_t third = ServerOf(manager);
  EXPECT_GT(third, 1);
  EXPECT_NE(renewed, third);
  expect_scanning(2);

  MoxEngine_Manager::SetIdleGiveUpCheck(&RestartWaits);
  WriteFile(bases_ + ".hold", "hang 600");
  EXPECT_EQ("4 Given up waiting for the engine service", timed_load(&took));
  MoxEngine_Manager::SetIdleGiveUpCheck(nullptr);
  EXPECT_GE(took, MoxEngine_Manager::kIdleGiveUpMs);
  EXPECT_LT(took, MoxEngine_Manager::kIdleGiveUpMs + 15000);
  EXPECT_EQ(third, ServerOf(manager)) << "no other daemon was tried";
  EXPECT_EQ("ok", timed_load(&took));
  const pid_t fourth = ServerOf(manager);
  EXPECT_GT(fourth, 1);
  EXPECT_NE(third, fourth);
  expect_scanning(3);
}

// The processes forked from the one that started the service: the number
// of marks each made (the notice).
int notices = 0;
void CountNotice() { ++notices; }

// A daemon stopped (SIGSTOP) after a load, so that no load meets it: the
// first call to it from a forked process (a child's refresh) finds it
// stopped and marks it, and the process that started the service learns of
// it without a call of its own: its next MoxEngine_Init replaces the
// daemon. A late mark for the replaced daemon counts for nothing, and the
// new daemon loads and scans.
TEST_F(EngineServiceTest, ADaemonThatAForkedProcessFindsStoppedIsReplacedByTheStarter) {
  Load();
  const std::string manager = Manager_Get_Manager_Address();
  pid_t stopped = 0;
  const pid_t group = DaemonGroup(&stopped);
  ASSERT_GT(group, 1);
  struct Limits {
    ~Limits() {
      Comm_Client_Set_Wait_Limit(0);
      MoxEngine_SetUnansweredNotice(nullptr);
    }
  } limits;
  // The server's limits.
  Comm_Client_Set_Wait_Limit(5000);
  Comm_Client_Set_Reply_Limit(120000);
  notices = 0;
  MoxEngine_SetUnansweredNotice(&CountNotice);
  const uint32_t number = MoxEngine_DaemonNumber();
  EXPECT_FALSE(MoxEngine_Unanswered());
  ASSERT_TRUE(testsupport::AwaitSessionLeaderEnd(stopped));
  ASSERT_EQ(0, kill(-group, SIGSTOP));

  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    const std::string outcome = Outcome([&] { client_->Refresh(); });
    // Found stopped (within seconds, not at a wait limit), marked once.
    _exit(outcome == "2 Cannot init manager client" && notices == 1 && MoxEngine_Unanswered() ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(MoxEngine_Unanswered()) << "the child's mark reaches the process that started the service";
  EXPECT_EQ(0, notices) << "the notice is the marking process's";

  MoxEngine_Init();
  const pid_t renewed = ServerOf(manager);
  // Not needed when the replacement went as it should.
  if (renewed == stopped) kill(-group, SIGCONT);
  EXPECT_GT(renewed, 1);
  EXPECT_NE(stopped, renewed);
  EXPECT_NE(number, MoxEngine_DaemonNumber());
  EXPECT_FALSE(MoxEngine_Unanswered());
  MoxEngine_DaemonUnanswered(number);
  EXPECT_FALSE(MoxEngine_Unanswered()) << "a mark for the replaced daemon";
  EXPECT_EQ(0, notices);

  ASSERT_EQ("ok", Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); }));
  EXPECT_EQ(renewed, ServerOf(manager));
  client_->ScanFile(File("eicar", "EICAR").c_str(), 5, 0);
  ASSERT_TRUE(Deliver(1));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(5)->second.result.verdict);
}

// A daemon that works on one process's long call (a load of the bases)
// and so takes no other call meanwhile: another process's calls that wait
// past their limit behind it, one after another for the whole load, fail,
// but prove nothing against the daemon while the load stays within the
// silence limit. No mark, no notice; the daemon is kept, finishes the
// load, and the process that waited connects once it is free.
TEST_F(EngineServiceTest, ACallThatWaitsPastItsLimitBehindAnotherMarksNothing) {
  Load();
  const std::string manager = Manager_Get_Manager_Address();
  const pid_t daemon = ServerOf(manager);
  ASSERT_GT(daemon, 1);
  struct Notice {
    ~Notice() { MoxEngine_SetUnansweredNotice(nullptr); }
  } reset;
  notices = 0;
  MoxEngine_SetUnansweredNotice(&CountNotice);
  WriteFile(bases_ + ".hold", "delay 6");

  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // Once the load has been taken: the daemon works on it.
    const int64_t end = NowMs() + 30000;
    while (access((bases_ + ".hold").c_str(), F_OK) == 0 && NowMs() < end) usleep(20000);
    usleep(200000);
    MoxEngine_Manager::SetSilenceLimit(10000);
    Comm_Client_Set_Wait_Limit(1000);
    const std::string waited = Outcome([&] { client_->Refresh(); });
    bool unmarked = notices == 0 && !MoxEngine_Unanswered();
    // Calls that keep waiting behind the load until it is over.
    std::string after = waited;
    while (after != "ok" && NowMs() < end) {
      after = Outcome([&] { client_->Refresh(); });
      unmarked = unmarked && notices == 0 && !MoxEngine_Unanswered();
    }
    _exit(waited == "2 Cannot init manager client" ? (unmarked ? (after == "ok" ? 0 : 3) : 2) : 1);
  }
  const std::string load = Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); });
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ("ok", load);
  // 1: the call did not fail at its limit; 2: the daemon was marked; 3: the
  // call after the load failed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(MoxEngine_Unanswered());
  EXPECT_EQ(0, notices);
  MoxEngine_Init();
  EXPECT_EQ(daemon, ServerOf(manager)) << "the daemon is kept";
  client_->ScanFile(File("eicar", "EICAR").c_str(), 8, 0);
  ASSERT_TRUE(Deliver(1));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(8)->second.result.verdict);
}

// A daemon counts as not answering only when it advances nothing at all.
// While it works on one process's load, longer than the silence limit,
// another process's calls that wait for it fail at their limit, one after
// another. The load that works through its steps proves nothing against
// the daemon: no mark, the daemon is kept and finishes the load. A load
// that hangs without a step makes the daemon silent: once the silence
// limit has passed since the first of the waiting calls began to wait, and
// not before, the daemon is marked, and the process that started the
// service replaces it.
TEST_F(EngineServiceTest, ADaemonIsMarkedForTheSilenceLimitOnlyWhenItAdvancesNothing) {
  Load();
  const std::string manager = Manager_Get_Manager_Address();
  struct Case {
    const char* hold;
    bool marked;
  };
  // The kept daemon first: the marked one is replaced.
  const Case cases[] = {{"delay 8", false}, {"hang 8", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    const pid_t daemon = ServerOf(manager);
    ASSERT_GT(daemon, 1);
    WriteFile(bases_ + ".hold", c.hold);

    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      const int64_t end = NowMs() + 30000;
      while (access((bases_ + ".hold").c_str(), F_OK) == 0 && NowMs() < end) usleep(20000);
      usleep(200000);
      MoxEngine_Manager::SetSilenceLimit(3000);
      Comm_Client_Set_Wait_Limit(1000);
      const int64_t start = NowMs();
      const std::string first = Outcome([&] { client_->Refresh(); });
      const bool unmarked_first = !MoxEngine_Unanswered();
      while (!MoxEngine_Unanswered() && NowMs() - start < 7000) Outcome([&] { client_->Refresh(); });
      const int64_t marked_after = NowMs() - start;
      // 1: the first call did not fail at its limit; 2: it marked at once;
      // 3: no mark where one was due, or one where none was; 4: a mark
      // before the limit had passed, or far after it.
      if (first != "2 Cannot init manager client") _exit(1);
      if (!unmarked_first) _exit(2);
      if (MoxEngine_Unanswered() != c.marked) _exit(3);
      _exit(!c.marked || (marked_after >= 3000 && marked_after < 5500) ? 0 : 4);
    }
    const std::string load = Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); });
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(c.marked, MoxEngine_Unanswered());
    // The mark cuts nothing under way: the load that held the daemon ended
    // as it would.
    EXPECT_EQ("ok", load);
    MoxEngine_Init();
    const pid_t after = ServerOf(manager);
    EXPECT_GT(after, 1);
    EXPECT_EQ(c.marked, after != daemon) << "replaced when marked, else kept";
    EXPECT_FALSE(MoxEngine_Unanswered());
  }
}

// The caller's own load, with limits far below it: a load that works
// through its steps is waited for past the reply's limit and the silence
// limit, with the same daemon, and is made once (the daemon's engine
// loads once). A load that hangs without a step fails once the reply's
// limit has passed in silence, the daemon counts as not answering, and the
// next load replaces it.
TEST_F(EngineServiceTest, ALoadThatAdvancesIsWaitedForHoweverLongAndMadeOnce) {
  Load();
  const std::string manager = Manager_Get_Manager_Address();
  struct Limits {
    ~Limits() {
      Comm_Client_Set_Wait_Limit(0);
      MoxEngine_Manager::SetSilenceLimit(0);
    }
  } limits;
  Comm_Client_Set_Wait_Limit(1000);
  Comm_Client_Set_Reply_Limit(2000);
  MoxEngine_Manager::SetSilenceLimit(3000);
  const auto loads = [&] {
    std::ifstream log(dir_.file("loads.log"));
    int lines = 0;
    std::string line;
    while (std::getline(log, line)) ++lines;
    return lines;
  };
  const auto timed_load = [&](int64_t* took) {
    const int64_t begin = NowMs();
    const std::string outcome = Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); });
    *took = NowMs() - begin;
    return outcome;
  };
  int64_t took = 0;
  const pid_t daemon = ServerOf(manager);
  ASSERT_GT(daemon, 1);

  const int before = loads();
  WriteFile(bases_ + ".hold", "delay 7");
  EXPECT_EQ("ok", timed_load(&took));
  EXPECT_GE(took, 7000);
  EXPECT_EQ(before + 1, loads()) << "the load was made again";
  EXPECT_FALSE(MoxEngine_Unanswered());
  EXPECT_EQ(daemon, ServerOf(manager)) << "a daemon that works is kept";
  client_->ScanFile(File("eicar", "EICAR").c_str(), 1, 0);
  ASSERT_TRUE(Deliver(1));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(1)->second.result.verdict);

  WriteFile(bases_ + ".hold", "hang 600");
  EXPECT_NE("ok", timed_load(&took));
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 20000);
  EXPECT_TRUE(MoxEngine_Unanswered());
  EXPECT_EQ("ok", timed_load(&took));
  const pid_t renewed = ServerOf(manager);
  EXPECT_GT(renewed, 1);
  EXPECT_NE(daemon, renewed);
  client_->ScanFile(File("eicar2", "EICAR").c_str(), 2, 0);
  ASSERT_TRUE(Deliver(2));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(2)->second.result.verdict);
}

// A daemon that waits for its local scan server to stop (a load stops the
// server of the bases before) while a worker ends its scan late. A worker
// whose scan beats on until it ends advances the daemon: the load's
// caller, whose limits are far below that wait, waits on, and the daemon
// is kept. A worker that ends late without a beat leaves the daemon
// without progress: the load fails and the daemon counts as not answering.
TEST_F(EngineServiceTest, AStopOfTheLocalServerAdvancesTheDaemonOnlyWhileItsScansBeat) {
  // The daemon waits for the local scan server's workers only where it can
  // adopt them once their parents have gone (a child subreaper; qemu-i386
  // refuses it): elsewhere its stop ends at once, no wait outlasts a
  // worker, and the daemon is kept whether the worker beats or not.
  const bool stop_waits = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  Load();
  const std::string manager = Manager_Get_Manager_Address();
  struct Case {
    const char* scan;
    bool marked;
  };
  // The kept daemon first: the marked one is replaced.
  const Case cases[] = {{"LINGER", false}, {"STUCK", true}};
  int scans = 0;
  for (Case c : cases) {
    SCOPED_TRACE(c.scan);
    c.marked = c.marked && stop_waits;
    const pid_t daemon = ServerOf(manager);
    ASSERT_GT(daemon, 1);
    const std::string file = File(std::string("late-") + c.scan, c.scan);
    client_->ScanFile(file.c_str(), ++scans, 0);
    ASSERT_TRUE(WaitFile(file + ".pid", 30));

    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      MoxEngine_Manager::SetSilenceLimit(3000);
      Comm_Client_Set_Wait_Limit(1000);
      // The child's own connections first.
      const std::string refresh = Outcome([&] { client_->Refresh(); });
      const int64_t start = NowMs();
      const std::string load = Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); });
      const int64_t took = NowMs() - start;
      // 1: the refresh failed; 2: the load's outcome or the mark is not as
      // due; 3: the load went through without waiting for the stop.
      if (refresh != "ok") _exit(1);
      if ((load == "ok") == c.marked || MoxEngine_Unanswered() != c.marked) _exit(2);
      _exit(c.marked || !stop_waits || took >= 4000 ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(c.marked, MoxEngine_Unanswered());
    // The stopped worker's scan is delivered (as an error).
    ASSERT_TRUE(Deliver(static_cast<size_t>(scans)));
    MoxEngine_Init();
    EXPECT_EQ(c.marked, ServerOf(manager) != daemon) << "replaced when marked, else kept";
    ASSERT_EQ("ok", Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); }));
  }
}

// The look at the service between loads (CheckService, the server's
// manager makes it every few seconds): a local scan server stopped for a
// second is ended and replaced, and the client follows it; a killed daemon
// (its socket refuses) is marked once, so that the next load replaces it;
// while the descriptor table is full its end cannot be proven.
TEST_F(EngineServiceTest, TheServiceLookReplacesAStoppedLocalServerAndMarksAnEndedDaemon) {
  Load();
  struct Notice {
    ~Notice() { MoxEngine_SetUnansweredNotice(nullptr); }
  } reset;
  notices = 0;
  MoxEngine_SetUnansweredNotice(&CountNotice);

  const std::string old_local = client_->LocalServerPath();
  // The server's leader listened first (its id is the socket's credentials
  // and the group's number), and once a scan has come, the acceptor that
  // it handed the socket to serves it.
  const pid_t group = ServerOf(old_local);
  ASSERT_GT(group, 1);
  client_->ScanFile(File("clean", "clean").c_str(), 5, 0);
  ASSERT_TRUE(Deliver(1));
  deliveries.clear();
  ASSERT_TRUE(testsupport::AwaitSessionLeaderEnd(group));
  ASSERT_EQ(0, kill(-group, SIGSTOP));
  // The look is made once the server has stopped: a look that finds it
  // running ends at once (the manager looks again a few seconds later).
  EXPECT_TRUE(GroupStopped(group));
  client_->CheckService();
  EXPECT_NE(old_local, client_->LocalServerPath());
  EXPECT_GT(ServerOf(client_->LocalServerPath()), 1);
  if (!GroupEnds(group)) {
    ADD_FAILURE() << "the stopped local scan server was left";
    kill(-group, SIGCONT);
  }
  EXPECT_EQ(0, notices);
  client_->ScanFile(File("eicar", "EICAR").c_str(), 6, 0);
  ASSERT_TRUE(Deliver(1));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(6)->second.result.verdict);

  const std::string manager = Manager_Get_Manager_Address();
  EXPECT_FALSE(MoxEngine_DaemonGone()) << "the daemon runs";
  ASSERT_TRUE(KillServer(manager));
  {
    // Told through the service's handle on the daemon's group, which takes
    // no new descriptor.
    testsupport::FullDescriptorTable table;
    ASSERT_TRUE(table.full());
    const bool gone = MoxEngine_DaemonGone();
    table.Release();
    EXPECT_TRUE(gone);
  }
  EXPECT_TRUE(MoxEngine_DaemonGone());
  EXPECT_FALSE(MoxEngine_Unanswered());
  client_->CheckService();
  client_->CheckService();
  EXPECT_EQ(1, notices);
  EXPECT_TRUE(MoxEngine_Unanswered());
  ASSERT_EQ("ok", Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); }));
  EXPECT_FALSE(MoxEngine_Unanswered());
  EXPECT_GT(ServerOf(manager), 1);
  client_->ScanFile(File("eicar2", "EICAR").c_str(), 7, 0);
  ASSERT_TRUE(Deliver(2));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(7)->second.result.verdict);
}

// A killed daemon that waits to be reaped (its reaper, an init that reaps
// late or a subreaper, has not collected it yet) has ended, though a
// socket at its path may still take connections (the daemon's own in its
// last milliseconds; a listener of the test's here): the look after a
// failed call counts it gone. Only the daemon's reaper can keep it so: this
// process, a child subreaper where it runs directly (not under qemu-i386,
// which refuses one).
TEST_F(EngineServiceTest, AnEndedDaemonCountsAsGoneWhileItWaitsToBeReaped) {
  int reaper = 0;
  if (prctl(PR_GET_CHILD_SUBREAPER, &reaper) != 0 || reaper != 1)
    GTEST_SKIP() << "this process is no child subreaper: it cannot keep the daemon unreaped";
  const std::string manager = Manager_Get_Manager_Address();
  pid_t daemon = 0;
  const pid_t group = DaemonGroup(&daemon);
  ASSERT_GT(group, 1);
  ASSERT_EQ(daemon, group);
  EXPECT_FALSE(MoxEngine_DaemonGone()) << "the daemon runs";
  // The daemon is this process's child only once the process that forked
  // it has ended, which a loaded host may take a while to get to.
  siginfo_t adopted = {};
  const int64_t adopted_by = NowMs() + 20000;
  while (waitid(P_PID, static_cast<id_t>(daemon), &adopted, WEXITED | WNOHANG | WNOWAIT) != 0 &&
         NowMs() < adopted_by)
    usleep(10000);
  ASSERT_EQ(0, kill(-group, SIGKILL));
  siginfo_t ended = {};
  const int64_t end = NowMs() + 20000;
  while (ended.si_pid != daemon && NowMs() < end) {
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(daemon), &ended, WEXITED | WNOHANG | WNOWAIT))
        << "the daemon is not this process's child";
    usleep(10000);
  }
  ASSERT_EQ(daemon, ended.si_pid) << "the daemon has not ended";
  EXPECT_TRUE(MoxEngine_DaemonGone()) << "its socket refuses";

  unlink(manager.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", manager.c_str());
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(listener, 8));
  ASSERT_EQ(getpid(), ServerOf(manager));
  EXPECT_TRUE(MoxEngine_DaemonGone()) << "a socket at its path takes connections, the daemon waits to be reaped";
  close(listener);
  ASSERT_EQ(daemon, waitpid(daemon, nullptr, 0));
  EXPECT_TRUE(MoxEngine_DaemonGone()) << "reaped";
  // The next load replaces it.
  ASSERT_EQ("ok", Outcome([&] { client_->LoadBases(MOX_BASES_EXTENDED); }));
  EXPECT_GT(ServerOf(manager), 1);
  EXPECT_NE(daemon, ServerOf(manager));
}

// Buffers go through a shared-memory segment; a cured buffer comes back.
TEST_F(EngineServiceTest, BuffersAreScannedInSharedMemory) {
  Load();
  struct Case {
    std::string body;
    unsigned int flags;
    MoxScanRes verdict;
    std::string after;
  };
  const Case cases[] = {
      {"CURE this body", 0x4, MOX_RES_CURED, "CLEANED"},
      {"CURE this body", 0, MOX_RES_NOT_CURED, "CURE this body"},
      {"EICAR in memory", 0, MOX_RES_INFECTED, "EICAR in memory"},
      {"plain", 0, MOX_RES_OK, "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string buffer = c.body;
    unsigned int length = static_cast<unsigned int>(buffer.size());
    MoxCheckResult result;
    ASSERT_EQ("ok", Outcome([&] { client_->ScanFileInMemory(&buffer[0], length, "memory", &result, c.flags, 5); }));
    EXPECT_EQ(c.verdict, result.verdict);
    EXPECT_EQ(c.after, buffer.substr(0, length));
  }
}

// A child of the client's process opens its own connections on its first
// scan (or refresh) and gets its own replies, while the parent waits for a
// reply of its own on the connection the child inherited.
TEST_F(EngineServiceTest, ClientFollowsFork) {
  Load();
  const std::string eicar = File("eicar", "EICAR");
  const std::string slow = File("slow", "SLOW");
  client_->ScanFile(slow.c_str(), 3, 0);
  ASSERT_TRUE(WaitFile(slow + ".pid", 30));
  for (bool refresh_first : {false, true}) {
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      deliveries.clear();
      int code = 1;
      try {
        if (refresh_first) client_->Refresh();
        client_->ScanFile(eicar.c_str(), 1, 0);
        if (Deliver(1) && deliveries.count(3) == 0 && deliveries.find(1)->second.result.verdict == MOX_RES_INFECTED)
          code = 0;
      } catch (const MoxEngineError&) {
        code = 2;
      }
      _exit(code);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_TRUE(client_->CancelScan(3));
  // The parent's own connections still serve it.
  client_->ScanFile(File("clean", "clean").c_str(), 2, 0);
  ASSERT_TRUE(Deliver(1));
  EXPECT_EQ(MOX_RES_OK, deliveries.find(2)->second.result.verdict);
}

TEST_F(EngineServiceTest, LoadFailuresAndMissingCallbacks) {
  // No callback yet.
  EXPECT_EQ("12 ", Outcome([&] { client_->ScanFile("/x", 1, 0); }));
  client_->SetScanCallback(OnScan);
  // Before any load there is no engine to scan with.
  EXPECT_EQ("7 No scan engine created", Outcome([&] { client_->ScanFile("/x", 1, 0); }));
  EXPECT_EQ("4 File not found", Outcome([&] { client_->LoadBases(dir_.file("nothing").c_str(), MOX_BASES_STANDARD); }));
  EXPECT_EQ("7 No scan engine created", Outcome([&] { client_->ScanFile("/x", 1, 0); }));
  // A set file missing for the extended set only.
  unlink((bases_ + "/orv_ext.set").c_str());
  EXPECT_EQ("4 Unexpected error", Outcome([&] { client_->LoadBases(bases_.c_str(), MOX_BASES_EXTENDED); }));
  EXPECT_EQ("ok", Outcome([&] { client_->LoadBases(bases_.c_str(), MOX_BASES_STANDARD); }));
  ASSERT_EQ("ok", Outcome([&] { client_->ScanFile(File("eicar", "EICAR").c_str(), 3, 0, MOX_BASES_STANDARD); }));
  // The extended set was never loaded: an error, not a clean result.
  client_->ScanFile(File("eicar2", "EICAR").c_str(), 4, 0, MOX_BASES_EXTENDED);
  ASSERT_TRUE(Deliver(2));
  EXPECT_EQ(MOX_RES_INFECTED, deliveries.find(3)->second.result.verdict);
  EXPECT_EQ(MOX_RES_ERROR, deliveries.find(4)->second.result.verdict);
  EXPECT_EQ("18 ", Outcome([&] { client_->SetIchecker("/x", 0, false); }));
}

// The service's sockets lie in a folder of mode 0700, and the daemon
// refuses a peer of another user even where the folder lets it through.
TEST_F(EngineServiceTest, PeerOfAnotherUserIsRefused) {
  const std::string folder = ServiceFolder();
  struct stat st;
  ASSERT_EQ(0, stat(folder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  const std::string path = Manager_Get_Manager_Address();
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  ASSERT_EQ(0, chmod(folder.c_str(), 0755));
  ASSERT_EQ(0, chmod(path.c_str(), 0777));
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) _exit(101);
    const Comm_Header request = {1, 0, 0, Comm_Str_Hash("manager"), Comm_Str_Hash("GetLocalServer")};
    if (write(sock, &request, sizeof(request)) != sizeof(request)) _exit(0);
    char ack[20];
    _exit(read(sock, ack, sizeof(ack)) > 0 ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  chmod(folder.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(101, WEXITSTATUS(status)) << "nobody cannot reach the socket at all";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the daemon answered another user";
  // Its own user is still served.
  EXPECT_EQ("ok", Outcome([&] { Load(); }));
}

// The service with the engine itself: bases whose kernel module writes a
// line of text through the engine at every object it walks.
class EngineServiceBasesTest : public EngineServiceTest {
 protected:
  void SetUp() override {
    if (!enginetest::kModuleCode) GTEST_SKIP() << "the bases run i386 module code: only the i386 tree can";
    maker_ = ScanWorker_DefaultMaker();
    EngineServiceTest::SetUp();
  }

  void MakeBases() override {
    std::string description = enginetest::EicarBase("eicar.avc");
    const std::string kernel = "/kernel.obj";
    description.replace(description.find(kernel), kernel.size(), "/printing.obj");
    enginetest::BuildBases(description + "set orv.set eicar.avc\nset orv_ext.set eicar.avc\n", bases_);
  }
};

TEST_F(EngineServiceBasesTest, ScansTheTestFileAndACleanFile) {
  Load();
  EXPECT_EQ(1u, client_->GetBasesInfo().record_count);
  const std::string eicar = File("eicar.com", testsupport::EicarTestString());
  const std::string clean = File("clean.txt", std::string(1024, 'c'));
  // The module writes during every scan; each reply arrives whole.
  for (int round = 0; round < 3; ++round) {
    client_->ScanFile(eicar.c_str(), 2 * round, 0x40);
    client_->ScanFile(clean.c_str(), 2 * round + 1, 0x40, MOX_BASES_STANDARD);
  }
  ASSERT_TRUE(Deliver(6));
  for (int round = 0; round < 3; ++round) {
    const Delivery& infected = deliveries.find(2 * round)->second;
    EXPECT_FALSE(infected.error);
    EXPECT_EQ(MOX_RES_INFECTED, infected.result.verdict);
    EXPECT_EQ(std::vector<std::string>{"EICAR-Test-File"}, infected.result.infected_names);
    const Delivery& passed = deliveries.find(2 * round + 1)->second;
    EXPECT_FALSE(passed.error);
    EXPECT_EQ(MOX_RES_OK, passed.result.verdict);
    EXPECT_TRUE(passed.result.infected_names.empty());
  }
  MoxCheckResult result;
  client_->ScanFile(eicar.c_str(), &result, 0x40, MOX_BASES_EXTENDED, 10);
  EXPECT_EQ(MOX_RES_INFECTED, result.verdict);
  // A folder is no file to scan: an error, never clean.
  client_->ScanFile(dir_.path().c_str(), &result, 0, 10);
  EXPECT_EQ(MOX_RES_ERROR, result.verdict);
}

// What the service's scans rely on: the module's text goes to standard
// output of the process that scans.
TEST_F(EngineServiceBasesTest, TheKernelModuleWritesDuringScans) {
  MoxAvEngine engine;
  ASSERT_TRUE(engine.LoadAVbases(bases_.c_str(), MoxAvEngine::AVBASES_STANDARD));
  const std::string clean = File("clean.txt", std::string(1024, 'c'));
  const std::string captured = dir_.file("stdout");
  fflush(stdout);
  const int saved = dup(1);
  const int out = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  dup2(out, 1);
  close(out);
  unsigned flags = 0xFFFF;
  const bool scanned = engine.ScanAsFile(engine.OpenFile(clean.c_str()), 0x40, &flags, nullptr);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  EXPECT_TRUE(scanned);
  EXPECT_EQ(0u, flags);
  EXPECT_NE(std::string::npos, ReadText(captured).find("walking an object\n"));
}

TEST_F(EngineServiceBasesTest, MissingBasesFailTheLoad) {
  const std::string outcome = Outcome([&] { client_->LoadBases(dir_.file("empty").c_str(), MOX_BASES_EXTENDED); });
  EXPECT_EQ(0u, outcome.find("4 ")) << outcome;
  EXPECT_GT(outcome.size(), 2u) << "the engine's reason comes with the code";
  client_->SetScanCallback(OnScan);
  EXPECT_EQ("7 No scan engine created", Outcome([&] { client_->ScanFile("/x", 1, 0); }));
  EXPECT_EQ("ok", Outcome([&] { client_->LoadBases(bases_.c_str(), MOX_BASES_EXTENDED); }));
}

}  // namespace
