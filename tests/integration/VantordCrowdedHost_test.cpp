// vantord on a crowded host: some 1,500 idle processes run besides the
// server, and after each bases reload (SIGUSR1) every child renews its
// engine client (a "manager" Init and a GetLocalServer each) while a clean
// body for every child arrives at once. The engine-manager daemon serves
// those calls one at a time, so each must stay short however many
// processes the host runs: no child's call may wait past its limit behind
// the others, the daemon is never taken for a dead one ("Engine service
// does not answer") and every clean body passes. The real c-icap-client
// sends the bodies; the bases carry i386 module code, so only the i386
// tree runs this test.
//
// The run of the test suite uses kChildren children, light enough for a
// 2-core machine (under qemu-i386 where the host cannot run 32-bit programs); VANTOR_CROWD_CHILDREN and
// VANTOR_CROWD_PROCESSES make the longer run of the README (100 children).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/IcapClientRuns.h"
#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

// A namespace of its own: the test binary's sources may be compiled as one
// unit, beside other tests' constants of the same names.
namespace crowdedhost {

using vantordtest::CountOf;
using vantordtest::Has;
using vantordtest::Now;
using vantordtest::WaitFor;

const unsigned kChildren = 50;
const int kIdleProcesses = 1500;
const int kReloads = 3;

const char kReloadStarted[] = "Reloading of antivirus databases has been started";
const char kReloadDone[] = "Reloading of antivirus databases has been finished";
const char kNotAnswering[] = "Engine service does not answer";
const char kRefreshError[] = "MoxEngine refresh error";

unsigned FromEnvironment(const char* name, unsigned otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && atoi(value) > 0 ? static_cast<unsigned>(atoi(value)) : otherwise;
}

TEST(CrowdedHost, ReloadsUnderLoadKeepTheDaemonAndPassEveryCleanBody) {
  const std::string unavailable = vantordtest::EngineTestsUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const unsigned children = FromEnvironment("VANTOR_CROWD_CHILDREN", kChildren);
  const int idle = static_cast<int>(FromEnvironment("VANTOR_CROWD_PROCESSES", kIdleProcesses));

  testsupport::ProcessCrowd crowd(idle);
  ASSERT_GE(crowd.running(), idle * 9 / 10) << "the idle processes did not start";
  vantordtest::Vantord server;
  vantordtest::ServerOptions options;
  options.maxchildren = children;
  options.idlechildren = children;
  options.maxscantime = 60;
  options.reportlevel = 3;  // the reloads and the errors
  options.erroraction = "deny";
  options.baseserroraction = "deny";
  server.Configure(options);
  vantordtest::PrepareScanning(server);
  ASSERT_GT(server.Start(), 0) << server.StartError() << server.LogTail();
  ASSERT_EQ(children, server.WaitChildren(children, 300).size()) << server.LogTail();
  const int processes = testsupport::ProcessCount();

  vantordtest::IcapClientRuns clients;
  std::string table =
      "| reload | processes on the host | children | seconds to reload | clean bodies | passed | blocked | "
      "\"does not answer\" lines | refresh errors |\n";
  int n = 0;
  for (int reload = 1; reload <= kReloads; ++reload) {
    SCOPED_TRACE("reload " + std::to_string(reload));
    const size_t started = server.LogCount(kReloadStarted), done = server.LogCount(kReloadDone);
    const double sent = Now();
    server.Signal(SIGUSR1);
    ASSERT_TRUE(WaitFor([&] { return server.LogCount(kReloadStarted) > started; }, 60));
    ASSERT_TRUE(WaitFor([&] { return server.LogCount(kReloadDone) > done; }, 120)) << server.LogTail();
    const double seconds = Now() - sent;
    // The children renew their engine clients now: the bodies meet them
    // doing so.
    for (unsigned i = 0; i < children; ++i)
      clients.Launch(server, "crowd-" + std::to_string(++n), "a clean body of the crowded host's test\n");
    int passed = 0, blocked = 0;
    const auto exchanges = clients.Collect();
    for (const auto& exchange : exchanges) {
      SCOPED_TRACE(exchange->name);
      EXPECT_TRUE(Has(exchange->headers, "ICAP/1.0 204")) << exchange->headers << exchange->body;
      if (Has(exchange->headers, "ICAP/1.0 204")) ++passed;
      if (Has(exchange->headers, "403 Forbidden")) ++blocked;
    }
    char row[256];
    snprintf(row, sizeof(row), "| %d | %d | %u | %.1f | %d | %d | %d | %d | %d |\n", reload, processes, children,
             seconds, static_cast<int>(exchanges.size()), passed, blocked,
             static_cast<int>(server.LogCount(kNotAnswering)), static_cast<int>(server.LogCount(kRefreshError)));
    table += row;
  }
  EXPECT_EQ(0u, server.LogCount(kNotAnswering)) << server.LogTail();
  EXPECT_EQ(0u, server.LogCount(kRefreshError)) << server.LogTail();
  RecordProperty("table", table);
  std::printf("%s", table.c_str());
  server.Signal(SIGTERM);
  EXPECT_TRUE(server.WaitGone(120)) << server.LogTail();
}

}  // namespace crowdedhost
