// vantord's engine service under an operator's hands: a temporary folder
// too long for socket paths, the service's socket folder removed as a
// cleaner of temporary files would, and a stop while the local scan server
// is stopped (SIGSTOP). The i386 product with the sample bases; the real
// c-icap-client sends the bodies. Each row of the printed table: what
// failed, the signal, bodies in flight, answers and seconds to carry out
// the signal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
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
using vantordtest::CountOf;
using vantordtest::EngineGroups;
using vantordtest::Has;
using vantordtest::Now;
using vantordtest::WaitFor;
typedef vantordtest::ClientExchange Exchange;

const unsigned kServiceMaxScanTime = 4;
// The longest temppath whose socket paths fit a socket address (107 bytes,
// less "/vantor-comm-XXXXXX" and the longest socket name, "/ke" and 16 hex
// digits).
const size_t kTempPathLimit = 69;

class EngineService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enginetest::kModuleCode) GTEST_SKIP() << "the bases run i386 module code: only the i386 tree can";
    if (access("/usr/bin/c-icap-client", X_OK) != 0) GTEST_SKIP() << "c-icap-client is not installed";
    server_.reset(new vantordtest::Vantord());
    vantordtest::ServerOptions options;
    options.maxchildren = 1;
    options.idlechildren = 1;
    options.maxscantime = kServiceMaxScanTime;
    options.erroraction = "deny";
    options.baseserroraction = "deny";
    server_->Configure(options);
    vantordtest::PrepareScanning(*server_);
  }
  void TearDown() override {
    if (!server_) return;
    vantordtest::ContinueGroups(stopped_);
    server_->Signal(SIGTERM);
    std::printf("%s", table_.c_str());
  }

  // The configuration with another temppath (made as a folder).
  void UseTempPath(const std::string& path) {
    ASSERT_EQ(0, mkdir(path.c_str(), 0755));
    if (geteuid() == 0) {
      ASSERT_EQ(0, chown(path.c_str(), server_->uid(), static_cast<gid_t>(-1)));
    }
    std::string text = ReadFile(server_->config_path());
    const std::string old = "temppath = " + server_->temp_folder() + "\n";
    const size_t at = text.find(old);
    ASSERT_NE(std::string::npos, at) << text;
    text.replace(at, old.size(), "temppath = " + path + "\n");
    WriteFile(server_->config_path(), text);
  }

  void Start() {
    ASSERT_GT(server_->Start(), 0) << server_->StartError() << server_->LogTail();
    ASSERT_FALSE(server_->WaitChildren(1).empty()) << server_->LogTail();
  }

  Exchange Send(const std::string& name, const std::string& content) {
    return clients_.Send(*server_, name, content);
  }

  // The test file is blocked: scanning works.
  void ExpectScanning(const std::string& name) {
    const Exchange blocked = Send(name, testsupport::EicarTestString());
    EXPECT_TRUE(Has(blocked.headers, "403 Forbidden")) << blocked.headers << server_->LogTail();
    EXPECT_EQ("infected: EICAR-Test-File", blocked.body);
  }

  double Carry(int sig, bool* ok) { return vantordtest::CarrySignal(*server_, sig, ok); }

  void Row(const std::string& fault, const char* signal, int in_flight, int answers, double seconds) {
    vantordtest::AddSignalRow(&table_, fault, signal, in_flight, answers, seconds);
  }

  static ::testing::AssertionResult AllEnded(const std::vector<pid_t>& groups) {
    return vantordtest::GroupsEnded(groups);
  }

  std::unique_ptr<vantordtest::Vantord> server_;
  std::vector<pid_t> stopped_;
  std::string table_;
  vantordtest::IcapClientRuns clients_;
};

TEST_F(EngineService, TempPathTooLongForSocketsIsRefusedAtStart) {
  // Padded to the length wanted under the scratch folder.
  auto path_of = [&](size_t length) {
    std::string path = server_->dir().file("t");
    if (path.size() < length) path += std::string(length - path.size(), 'p');
    return path;
  };
  const std::string too_long = path_of(100);
  ASSERT_EQ(100u, too_long.size());
  UseTempPath(too_long);
  const double begin = Now();
  EXPECT_EQ(0, server_->Start()) << server_->LogTail();
  Row("temppath of 100 bytes", "start (refused)", 0, 0, Now() - begin);
  const std::string error = server_->StartError();
  EXPECT_TRUE(Has(error, "temppath")) << error;
  EXPECT_TRUE(Has(error, "at most " + std::to_string(kTempPathLimit) + " bytes")) << error;
  // Nothing was started: no socket listens under the folder, no folder was
  // made in it.
  EXPECT_TRUE(vantordtest::ListeningSockets(too_long).empty());
  EXPECT_TRUE(vantordtest::FolderEntries(too_long).empty());

  // The longest temppath that fits gives a working service.
  const std::string longest = path_of(kTempPathLimit);
  ASSERT_EQ(kTempPathLimit, longest.size());
  std::string text = ReadFile(server_->config_path());
  text.replace(text.find(too_long), too_long.size(), longest);
  WriteFile(server_->config_path(), text);
  ASSERT_EQ(0, mkdir(longest.c_str(), 0755));
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(longest.c_str(), server_->uid(), static_cast<gid_t>(-1)));
  }
  Start();
  ExpectScanning("longest-temppath");
  const EngineGroups engine = vantordtest::FindEngine(longest, server_->manager());
  EXPECT_GT(engine.daemon, 1);
  EXPECT_GT(engine.local, 1);
  bool ok = false;
  const double seconds = Carry(SIGTERM, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(AllEnded({engine.daemon, engine.local}));
  Row("temppath of " + std::to_string(kTempPathLimit) + " bytes", "SIGTERM", 0, 1, seconds);
}

TEST_F(EngineService, SocketFolderRemovedThenRestartReloadAndStop) {
  Start();
  ExpectScanning("warm");
  const EngineGroups first = vantordtest::FindEngine(server_->temp_folder(), server_->manager());
  ASSERT_GT(first.daemon, 1) << server_->LogTail();
  ASSERT_GT(first.local, 1) << server_->LogTail();
  const std::string folder = first.daemon_socket.substr(0, first.daemon_socket.rfind('/'));
  ASSERT_TRUE(Has(folder, "/vantor-comm-")) << folder;

  // A cleaner removes the service's folder with its sockets.
  testsupport::RemoveTree(folder);
  ASSERT_FALSE(testsupport::FileExists(folder));
  bool ok = false;
  double seconds = Carry(SIGHUP, &ok);
  ASSERT_TRUE(ok) << server_->LogTail();
  EXPECT_FALSE(server_->LogHas("Engine service error")) << server_->LogTail();
  ExpectScanning("after-hup");
  // The old daemon and its local scan server (both unreachable) were ended.
  EXPECT_TRUE(AllEnded({first.daemon, first.local}));
  Row("socket folder removed", "SIGHUP", 0, 1, seconds);

  seconds = Carry(SIGUSR1, &ok);
  EXPECT_TRUE(ok) << server_->LogTail();
  EXPECT_FALSE(server_->LogHas("Client manager was not inited")) << server_->LogTail();
  ExpectScanning("after-usr1");
  Row("socket folder removed", "SIGUSR1", 0, 1, seconds);

  // Removed again: the stop finds its processes without their sockets.
  const EngineGroups second = vantordtest::FindEngine(server_->temp_folder(), server_->manager());
  ASSERT_GT(second.daemon, 1) << server_->LogTail();
  ASSERT_GT(second.local, 1) << server_->LogTail();
  testsupport::RemoveTree(folder);
  seconds = Carry(SIGTERM, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(AllEnded({second.daemon, second.local}));
  EXPECT_TRUE(vantordtest::ListeningSockets(server_->temp_folder()).empty());
  Row("socket folder removed", "SIGTERM", 0, 0, seconds);
}

// The updater's reload after a cleaner has removed the folder: the daemon
// that the children can no longer reach is replaced by the reload.
TEST_F(EngineService, SocketFolderRemovedThenReload) {
  Start();
  ExpectScanning("warm");
  const EngineGroups first = vantordtest::FindEngine(server_->temp_folder(), server_->manager());
  ASSERT_GT(first.daemon, 1) << server_->LogTail();
  ASSERT_GT(first.local, 1) << server_->LogTail();
  testsupport::RemoveTree(first.daemon_socket.substr(0, first.daemon_socket.rfind('/')));
  bool ok = false;
  const double seconds = Carry(SIGUSR1, &ok);
  EXPECT_TRUE(ok) << server_->LogTail();
  ExpectScanning("after-usr1");
  EXPECT_TRUE(AllEnded({first.daemon, first.local}));
  Row("socket folder removed", "SIGUSR1 first", 0, 1, seconds);
}

TEST_F(EngineService, StopWithAStoppedLocalScanServerEndsInSeconds) {
  Start();
  ExpectScanning("warm");
  const EngineGroups engine = vantordtest::FindEngine(server_->temp_folder(), server_->manager());
  ASSERT_GT(engine.local, 1) << server_->LogTail();
  ASSERT_EQ(0, kill(-engine.local, SIGSTOP));
  stopped_.push_back(engine.local);
  // A body sent meanwhile waits for the stopped server until the time
  // limit and is answered with the error action.
  const Exchange body = Send("stopped-clean", std::string(3000, 'c'));
  EXPECT_TRUE(Has(body.headers, "403 Forbidden")) << body.headers << server_->LogTail();
  EXPECT_EQ("error page", body.body);
  // The server stops while its local scan server is still stopped.
  bool ok = false;
  const double seconds = Carry(SIGTERM, &ok);
  EXPECT_TRUE(ok);
  // Was two minutes: the daemon waited for a stopped group that could not
  // take its stop signal.
  EXPECT_LT(seconds, 30);
  EXPECT_TRUE(AllEnded({engine.daemon, engine.local}));
  Row("local scan server stopped (SIGSTOP)", "SIGTERM", 1, 1, seconds);
}

}  // namespace
