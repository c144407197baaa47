// vantord scanning with real bases: a set that finds the standard
// anti-virus test file (built by the tests, signed with the tree's key) and
// whose kernel module runs away on objects that begin with "LOOP". The
// real c-icap-client sends the bodies. The bases carry i386 module code, so
// only the i386 tree runs these tests.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/icapserver/engineservice/EngineTestBases.h"
#include "tests/integration/IcapClientRuns.h"
#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;
using vantordtest::WaitFor;

class ScanningDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enginetest::kModuleCode) GTEST_SKIP() << "the bases run i386 module code: only the i386 tree can";
    if (access("/usr/bin/c-icap-client", X_OK) != 0) GTEST_SKIP() << "c-icap-client is not installed";
  }
  void TearDown() override {
    if (server_) server_->Signal(SIGTERM);
  }

  // Starts the daemon; with `bases`, over the test file's bases.
  void Start(vantordtest::ServerOptions options, bool bases = true) {
    server_.reset(new vantordtest::Vantord());
    options.reportlevel = 4;
    server_->Configure(options);
    if (bases) vantordtest::BuildScanBases(server_->dir().file("bases"));
    const std::string pages = server_->dir().file("notify");
    WriteFile(pages + "/object_infected", "infected: %VIRUS_LIST%");
    WriteFile(pages + "/object_error", "error page");
    WriteFile(pages + "/bases_error", "bases error page");
    ASSERT_GT(server_->Start(), 0) << server_->StartError() << server_->LogTail();
    ASSERT_FALSE(server_->WaitChildren(options.idlechildren).empty()) << server_->LogTail();
  }

  struct Answer {
    int status = -1;
    std::string headers;  // what c-icap-client printed
    std::string body;     // the body it received
  };
  // One c-icap-client exchange with the body `content`.
  Answer Send(const std::string& content, const std::vector<std::string>& args, const std::string& url) {
    const std::string in = server_->dir().file("in" + std::to_string(++exchanges_));
    const std::string out = in + ".out";
    WriteFile(in, content);
    std::string command = "c-icap-client -v -i 127.0.0.1 -p " + std::to_string(server_->port()) + " -f " + in +
                          " -o " + out;
    for (const std::string& arg : args) command += " '" + arg + "'";
    if (std::find(args.begin(), args.end(), "-req") == args.end()) command += " -resp '" + url + "'";
    command += " > " + in + ".log 2>&1";
    Answer answer;
    answer.status = testsupport::RunCommand(command);
    answer.headers = ReadFile(in + ".log");
    answer.body = testsupport::FileExists(out) ? ReadFile(out) : std::string();
    return answer;
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  std::unique_ptr<vantordtest::Vantord> server_;
  int exchanges_ = 0;
};

TEST_F(ScanningDaemon, TestFileBlockedCleanBodiesPassed) {
  Start(vantordtest::ServerOptions());
  const std::string eicar = testsupport::EicarTestString();
  const std::string clean(5000, 'c');
  const struct {
    const char* name;
    std::vector<std::string> args;
  } modes[] = {
      {"respmod preview", {"-s", "av/respmod"}},
      {"respmod no preview", {"-s", "av/respmod", "-nopreview"}},
      {"reqmod preview", {"-s", "av/reqmod", "-req", "http://origin.test/up-eicar"}},
      {"reqmod no preview", {"-s", "av/reqmod", "-nopreview", "-req", "http://origin.test/up-eicar"}},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    Answer blocked = Send(eicar, mode.args, "http://origin.test/eicar");
    EXPECT_EQ(0, blocked.status) << blocked.headers;
    EXPECT_TRUE(Has(blocked.headers, "403 Forbidden")) << blocked.headers;
    EXPECT_EQ("infected: EICAR-Test-File", blocked.body);

    Answer passed = Send(clean, mode.args, "http://origin.test/clean");
    EXPECT_TRUE(Has(passed.headers, "ICAP/1.0 204")) << passed.headers;
    std::vector<std::string> no204 = mode.args;
    no204.push_back("-no204");
    Answer intact = Send(clean, no204, "http://origin.test/clean");
    EXPECT_TRUE(Has(intact.headers, "ICAP/1.0 200 OK")) << intact.headers;
    EXPECT_TRUE(intact.body == clean) << intact.body.size() << " bytes came back";
  }
  EXPECT_TRUE(server_->LogHas("RESPMOD - http://origin.test/eicar INFECTED EICAR-Test-File"))
      << server_->LogTail();
  EXPECT_TRUE(server_->LogHas("http://origin.test/up-eicar INFECTED EICAR-Test-File")) << server_->LogTail();
  // `showok` is on: clean bodies are reported too.
  EXPECT_TRUE(server_->LogHas("RESPMOD - http://origin.test/clean OK")) << server_->LogTail();
}

TEST_F(ScanningDaemon, WithoutBasesTheBasesErrorActionApplies) {
  vantordtest::ServerOptions options;
  options.baseserroraction = "deny";
  Start(options, false);
  Answer denied = Send(std::string(3000, 'x'), {"-s", "av/respmod"}, "http://origin.test/nobases");
  EXPECT_TRUE(Has(denied.headers, "403 Forbidden")) << denied.headers;
  EXPECT_EQ("bases error page", denied.body);
  EXPECT_TRUE(WaitFor([&] { return server_->LogHas("http://origin.test/nobases DENY"); }, 10))
      << server_->LogTail();
  server_->Signal(SIGTERM);

  options.baseserroraction = "skip";
  Start(options, false);
  // Passed unscanned, the answer is marked not cacheable.
  Answer passed = Send(std::string(3000, 'x'), {"-s", "av/respmod"}, "http://origin.test/nobases");
  EXPECT_TRUE(Has(passed.headers, "ICAP/1.0 200 OK")) << passed.headers;
  EXPECT_TRUE(Has(passed.headers, "no-cache")) << passed.headers;
  EXPECT_EQ(std::string(3000, 'x'), passed.body);
  EXPECT_TRUE(WaitFor([&] { return server_->LogHas("http://origin.test/nobases SKIP"); }, 10))
      << server_->LogTail();
}

// A runaway scan ends at the time limit with ERROR and the group's error
// action; the child goes on serving.
TEST_F(ScanningDaemon, TimeLimitEndsARunawayScan) {
  vantordtest::ServerOptions options;
  options.maxscantime = 1;
  options.erroraction = "deny";
  options.maxchildren = 1;
  options.idlechildren = 1;
  Start(options);
  Answer answer = Send("LOOP" + std::string(2000, 'l'), {"-s", "av/respmod"}, "http://origin.test/loop");
  EXPECT_TRUE(Has(answer.headers, "403 Forbidden")) << answer.headers;
  EXPECT_EQ("error page", answer.body);
  EXPECT_TRUE(server_->LogHas("http://origin.test/loop ERROR")) << server_->LogTail();
  Answer next = Send(testsupport::EicarTestString(), {"-s", "av/respmod"}, "http://origin.test/after");
  EXPECT_TRUE(Has(next.headers, "403 Forbidden")) << next.headers;
  EXPECT_EQ("infected: EICAR-Test-File", next.body);
}

// A body that `excludemimetype` excludes is passed unscanned, with or
// without a preview and whether or not a 204 may answer it: the decision
// taken at the preview holds for the rest of the body, and the object is
// reported once, as FILTERED.
TEST_F(ScanningDaemon, ExcludedTypePassesUnscannedAfterAPreview) {
  vantordtest::ServerOptions options;
  options.excludemimetype = "^image/";
  Start(options);
  const std::string eicar = testsupport::EicarTestString();
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* answer;
  } modes[] = {
      {"preview 4, no 204", {"-w", "4", "-no204"}, "ICAP/1.0 200 OK"},
      {"preview 4, 204", {"-w", "4"}, "ICAP/1.0 204"},
      {"no preview, no 204", {"-nopreview", "-no204"}, "ICAP/1.0 200 OK"},
  };
  int n = 0;
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    const std::string url = "http://origin.test/picture" + std::to_string(++n);
    std::vector<std::string> args = {"-s", "av/respmod", "-rhx", "Content-Type: image/gif"};
    args.insert(args.end(), mode.args.begin(), mode.args.end());
    Answer answer = Send(eicar, args, url);
    EXPECT_EQ(0, answer.status) << answer.headers;
    EXPECT_TRUE(Has(answer.headers, mode.answer)) << answer.headers;
    if (std::string(mode.answer) == "ICAP/1.0 200 OK") {
      EXPECT_EQ(eicar, answer.body);
    }
    const std::string line = "RESPMOD - " + url + " ";
    EXPECT_TRUE(WaitFor([&] { return server_->LogHas(line + "FILTERED"); }, 10))
        << server_->LogTail();
  }
  // The same body as text is still found.
  Answer blocked = Send(eicar, {"-s", "av/respmod", "-w", "4", "-no204"}, "http://origin.test/text");
  EXPECT_TRUE(Has(blocked.headers, "403 Forbidden")) << blocked.headers;
  EXPECT_TRUE(WaitFor([&] { return server_->LogHas("http://origin.test/text INFECTED"); }, 10));
  const std::string log = server_->LogText();
  for (int i = 1; i <= n; ++i) {
    const std::string url = "http://origin.test/picture" + std::to_string(i) + " ";
    EXPECT_EQ(log.find(url), log.rfind(url)) << "reported once: " << url << "\n" << server_->LogTail();
  }
  EXPECT_FALSE(Has(log, "picture1 INFECTED")) << server_->LogTail();
}

// Bases reloads (SIGUSR1) while clients keep sending: every request gets
// its right answer.
TEST_F(ScanningDaemon, ReloadUnderLoadLosesNoRequest) {
  vantordtest::ServerOptions options;
  options.maxchildren = 3;
  options.idlechildren = 2;
  Start(options);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::string> failures;
  std::thread client([&] {
    const std::string eicar = testsupport::EicarTestString();
    while (!stop || sent < 6) {
      const bool infected = sent % 2 == 0;
      Answer answer = Send(infected ? eicar : std::string(4000, 'c'), {"-s", "av/respmod"},
                           "http://origin.test/load" + std::to_string(sent.load()));
      const bool right = answer.status == 0 && Has(answer.headers, infected ? "403 Forbidden" : "ICAP/1.0 204");
      if (!right) failures.push_back(answer.headers);
      ++sent;
    }
  });
  for (int reload = 0; reload < 2; ++reload) {
    const int before = sent;
    server_->Signal(SIGUSR1);
    WaitFor([&] { return sent >= before + 3; }, 60);
  }
  stop = true;
  client.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << sent << " failed; first:\n"
                                << (failures.empty() ? "" : failures[0]) << server_->LogTail();
  EXPECT_TRUE(server_->LogHas("Reloading of antivirus databases has been finished")) << server_->LogTail();
}

// Children that reach `maxreqsperchild` end while several clients keep
// sending bodies larger than the preview (each answered with "100 Continue"
// before the rest comes): every exchange, including those a retiring child
// had already accepted, gets its whole answer, and the manager replaces the
// children that ended.
TEST_F(ScanningDaemon, ChildrenAtTheirRequestLimitAnswerWhatTheyAccepted) {
  vantordtest::ServerOptions options;
  options.maxchildren = 2;
  options.idlechildren = 2;
  options.maxreqsperchild = 2;
  Start(options);
  std::vector<pid_t> seen = server_->Children();
  const size_t first = seen.size();
  auto note_children = [&] {
    for (pid_t pid : server_->Children())
      if (std::find(seen.begin(), seen.end(), pid) == seen.end()) seen.push_back(pid);
  };
  vantordtest::IcapClientRuns clients;
  const std::string body(20000, 'c');
  std::vector<std::shared_ptr<vantordtest::ClientExchange> > exchanges;
  // A child checks its limit every 5 seconds: rounds go on until several
  // children have been replaced, so that many checks fall among exchanges
  // under way.
  const double deadline = vantordtest::Now() + 240;
  int round = 0;
  while ((seen.size() < first + 4 || round < 8) && vantordtest::Now() < deadline) {
    for (int i = 0; i < 6; ++i)
      clients.Launch(*server_, "limit" + std::to_string(round) + "-" + std::to_string(i), body);
    for (const auto& exchange : clients.Collect()) exchanges.push_back(exchange);
    note_children();
    ++round;
  }
  size_t unanswered = 0;
  std::string first_failure;
  for (const auto& exchange : exchanges) {
    // A body whose scan outlasts the send delay comes back whole in a 200.
    const bool whole = Has(exchange->headers, "ICAP/1.0 204") ||
                       (Has(exchange->headers, "ICAP/1.0 200 OK") && exchange->body == body);
    if (exchange->status == 0 && whole) continue;
    if (unanswered++ == 0) first_failure = exchange->name + ":\n" + exchange->headers;
  }
  EXPECT_EQ(0u, unanswered) << unanswered << " of " << exchanges.size() << " exchanges got no answer; first: "
                            << first_failure;
  EXPECT_GE(seen.size(), first + 4) << "children replaced: " << seen.size() - first;
  // The replacements serve as well.
  EXPECT_FALSE(server_->WaitChildren(options.idlechildren).empty()) << server_->LogTail();
  Answer after = Send(body, {"-s", "av/respmod"}, "http://origin.test/after");
  EXPECT_TRUE(Has(after.headers, "ICAP/1.0 204") || after.body == body) << after.headers;
}

}  // namespace
