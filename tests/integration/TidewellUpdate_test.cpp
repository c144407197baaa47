// The tidewell program updating from real sources on loopback: nginx,
// pyftpdlib and squid with Basic authentication in front of nginx. Sources
// are made by the project's source maker and signed with this build tree's
// key. One scenario per test: install, up to date, a new version, rollback
// and its repetition, mirroring, the new-bases test, termination and kills
// inside the transactions.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/TidewellHarness.h"
#include "tests/support/TestSupport.h"
#include "tests/updater/core/HttpPeers.h"
#include "updater/helper/local_file_common.h"
#include "updater/tools/UpdateSourceMaker.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;
using tidewelltest::Digests;
using tidewelltest::Result;
using tidewelltest::Tidewell;

typedef std::map<std::string, std::string> Set;

using tidewelltest::Contains;

// Polls `done` every millisecond for up to `seconds`.
bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A signed source in `root()/www/`, rebuilt for each version.
class Source {
 public:
  explicit Source(const std::string& root) : root_(root) {}

  // Version `n` of the bases: every file name to its content.
  // `folder` is the source's folder below www() ("" for www() itself).
  void Make(const std::map<std::string, std::string>& files, const std::string& date,
            const std::string& component = "", const std::string& folder = "") {
    testsupport::RemoveTree(input());
    testsupport::RemoveTree(www() + folder);
    CreatePath(STRING(input()), nullptr);
    for (const auto& file : files) WriteFile(input() + file.first, file.second);
    UpdateSourceOptions options;
    options.inputFolder = input();
    options.outputFolder = www() + folder;
    options.date = date;
    options.component = component;
    options.siteUrls = {"http://127.0.0.1:9/sites/", "ftp://127.0.0.1:9/sites/"};
    options.signer = {testsupport::RunProgramScript(), VANTOR_SIGN_TOOL, "-k", VANTOR_SIGNING_KEY};
    std::string error;
    ASSERT_TRUE(MakeUpdateSource(options, error)) << error;
    bases_ = Digests(www() + folder + "bases/");
  }
  std::string www() const { return root_ + "/www/"; }
  // The digests of the source's bases files by name.
  const Set& bases() const { return bases_; }

 private:
  std::string input() const { return root_ + "/input/"; }
  std::string root_;
  Set bases_;
};

// The installed bases files of a source (index files aside).
Set InstalledBases(const Tidewell& tidewell, const Set& source) {
  Set installed = Digests(tidewell.bases());
  Set found;
  for (const auto& file : source) {
    auto at = installed.find(file.first);
    if (at != installed.end()) found[file.first] = at->second;
  }
  return found;
}

// The bases files (".avc") of a set, index files aside.
Set BasesFiles(const Set& set) {
  Set bases;
  for (const auto& file : set)
    if (file.first.size() > 4 && file.first.compare(file.first.size() - 4, 4, ".avc") == 0) bases[file.first] = file.second;
  return bases;
}

std::string Text(size_t size, char fill) { return std::string(size, fill); }

class TidewellUpdateTest : public ::testing::Test {
 protected:
  TidewellUpdateTest() : source_(tidewell_.root()) {}

  void SetUp() override {
    if (!HaveProgram("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    port_ = testsupport::FreeLoopbackPort();
    CreatePath(STRING(tidewell_.root() + "/nginx/"), nullptr);
    source_.Make({{"a.avc", "version 1 of a"}, {"b.avc", "version 1 of b"}}, "01012026 1000");
    ASSERT_TRUE(StartNginx(nginx_, tidewell_.root() + "/nginx", source_.www(), port_));
    tidewell_.Set("updater.options", "PostUpdateCmd", "echo post >> " + Post());
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Post() const { return tidewell_.root() + "/post"; }
  std::string PostText() const { return FileExists(Post()) ? ReadFile(Post()) : ""; }

  Tidewell tidewell_;
  Source source_;
  PeerProcess nginx_;
  int port_ = 0;
};

TEST_F(TidewellUpdateTest, InstallUpToDateNewVersionRollbackAndMirror) {
  Result result = tidewell_.Run({"-g", Url()});
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell_.report_path());
  EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases()));
  EXPECT_EQ("post\n", PostText());
  EXPECT_TRUE(Contains(result.out, "Update 'Test Bases' completed successfully\n")) << result.out;

  result = tidewell_.Run({"-g", Url()});
  EXPECT_EQ(0, result.exitCode) << result.out;
  EXPECT_TRUE(Contains(result.out, "All files are up-to-date\n")) << result.out;
  EXPECT_EQ("post\n", PostText());
  const Set first = Digests(tidewell_.bases());

  // The sites of a signed sites file in the bases folder are listed.
  WriteFile(tidewell_.root() + "/sites-copy", ReadFile(source_.www() + "updcfg.xml"));
  ASSERT_EQ(0, rename((tidewell_.root() + "/sites-copy").c_str(), (tidewell_.bases() + "updcfg.xml").c_str()));
  result = tidewell_.Run({"-s"});
  EXPECT_EQ(0, result.exitCode);
  EXPECT_TRUE(Contains(result.out, "Update sites info (URL and regions)\nhttp://127.0.0.1:9/sites/\t\t*\n"
                                   "ftp://127.0.0.1:9/sites/\t\t*\n")) << result.out;
  unlink((tidewell_.bases() + "updcfg.xml").c_str());

  source_.Make({{"a.avc", "version 2 of a"}, {"c.avc", "version 2 of c"}}, "02012026 1000");
  result = tidewell_.Run({"-g", Url()});
  ASSERT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell_.report_path());
  EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases()));
  EXPECT_EQ("post\npost\n", PostText());

  result = tidewell_.Run({"-r"});
  EXPECT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell_.report_path());
  EXPECT_EQ(first, Digests(tidewell_.bases()));
  EXPECT_EQ("post\npost\npost\n", PostText());
  result = tidewell_.Run({"-r"});
  EXPECT_EQ(12, result.exitCode) << result.out;
  EXPECT_EQ(first, Digests(tidewell_.bases()));

  const std::string mirror = tidewell_.root() + "/mirror/";
  CreatePath(STRING(mirror), nullptr);
  tidewell_.Set("updater.options", "PostRetranslateCmd", "echo mirror >> " + Post());
  result = tidewell_.Run({"-u", mirror, "-g", Url()});
  EXPECT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell_.report_path());
  Set mirrored = Digests(mirror);
  for (const auto& file : source_.bases())
    EXPECT_EQ(file.second, mirrored["bases/" + file.first]) << file.first << " in the mirror";
  EXPECT_EQ("post\npost\npost\nmirror\n", PostText());
  EXPECT_EQ(first, Digests(tidewell_.bases())) << "mirroring leaves the installed set";
}

TEST_F(TidewellUpdateTest, RefusedNewBasesLeaveTheInstalledSet) {
  Result result = tidewell_.Run({"-g", Url()});
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out;
  const Set installed = Digests(tidewell_.bases());
  source_.Make({{"a.avc", "version 2 of a"}}, "02012026 1000", "AVS");
  const std::string utility = tidewell_.root() + "/check.sh";
  WriteFile(utility, "#!/bin/sh\necho \"$1|$2\" > " + tidewell_.root() + "/checked\nexit 2\n");
  chmod(utility.c_str(), 0755);
  tidewell_.Set("updater.path", "AVBasesTestPath", utility);
  result = tidewell_.Run({"-g", Url()});
  EXPECT_EQ(10, result.exitCode) << result.out << ReadFile(tidewell_.report_path());
  EXPECT_TRUE(Contains(result.out, "Cancel update. New bases corrupted\n")) << result.out;
  EXPECT_TRUE(Contains(ReadFile(tidewell_.root() + "/checked"), "|" + tidewell_.bases() + "\n"));
  EXPECT_EQ(installed, Digests(tidewell_.bases()));
  EXPECT_EQ("post\n", PostText());
}

TEST_F(TidewellUpdateTest, FtpSourceAndProxyWithBasicAuthentication) {
  // FTP: pyftpdlib serves the same source.
  if (!FileExists("/usr/lib/python3/dist-packages/pyftpdlib/__init__.py")) GTEST_SKIP() << "no pyftpdlib";
  PeerProcess ftp;
  const int ftpPort = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(StartFtp(ftp, tidewell_.root() + "/nginx", source_.www(), ftpPort));
  Result result = tidewell_.Run({"-g", "ftp://127.0.0.1:" + std::to_string(ftpPort) + "/"});
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell_.report_path());
  EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases()));

  // HTTP through squid, which wants Basic credentials.
  if (!HaveProgram("/usr/sbin/squid")) GTEST_SKIP() << "squid is not installed";
  if (geteuid() != 0 || !getpwnam("proxy")) GTEST_SKIP() << "squid needs root to drop to its user proxy";
  // squid's own user must reach its folder below the scratch folder.
  chmod(tidewell_.root().c_str(), 0755);
  const std::string squidDir = tidewell_.root() + "/squid";
  CreatePath(STRING(squidDir + "/"), nullptr);
  PeerProcess squid;
  const int squidPort = testsupport::FreeLoopbackPort();
  if (!StartSquid(squid, squidDir, squidPort, "updater", "s3cret pass"))
    GTEST_SKIP() << "squid cannot run here";
  source_.Make({{"a.avc", "version 2 of a"}}, "02012026 1000");
  tidewell_.Set("updater.options", "ProxyAddress",
                "http://updater:s3cret pass@127.0.0.1:" + std::to_string(squidPort));
  tidewell_.Set("updater.options", "UseProxy", "yes");
  result = tidewell_.Run({"-g", Url()});
  EXPECT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell_.report_path());
  EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases()));
  EXPECT_TRUE(Contains(ReadFile(squidDir + "/access.log"), "updater")) << "requests went through the proxy";
  EXPECT_FALSE(Contains(ReadFile(tidewell_.report_path()), "s3cret")) << "the password is never logged";

  // Wrong credentials: the proxy refuses and nothing changes.
  const Set installed = Digests(tidewell_.bases());
  source_.Make({{"a.avc", "version 3 of a"}}, "03012026 1000");
  tidewell_.Set("updater.options", "ProxyAddress", "http://updater:wrong@127.0.0.1:" + std::to_string(squidPort));
  result = tidewell_.Run({"-g", Url()});
  EXPECT_EQ(10, result.exitCode) << result.out;
  EXPECT_EQ(installed, Digests(tidewell_.bases()));
}

// A server that accepts and never answers: the update waits in a download.
// Each accepted connection adds a line to the file `accepted`. The
// constructor returns once the server listens (it then makes `accepted`
// empty), so a client started next is never refused.
class SilentServer {
 public:
  explicit SilentServer(const std::string& accepted) {
    port_ = testsupport::FreeLoopbackPort();
    unlink(accepted.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/python3", "python3", "-c",
            "import socket,sys\n"
            "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(8)\n"
            "open(sys.argv[2], 'w').close()\n"
            "c=[]\n"
            "while True:\n"
            "  c.append(s.accept())\n"
            "  with open(sys.argv[2], 'a') as f: f.write('accepted\\n')\n",
            std::to_string(port_).c_str(), accepted.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    listening_ = WaitFor([&] { return FileExists(accepted); }, 60);
  }
  ~SilentServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool listening_ = false;
};

TEST_F(TidewellUpdateTest, TerminationDuringADownloadEndsCleanly) {
  const std::string accepted = tidewell_.root() + "/accepted";
  SilentServer silent(accepted);
  ASSERT_TRUE(silent.listening());
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ASSERT_EQ(0, truncate(accepted.c_str(), 0));
    const pid_t pid = tidewell_.Start({"-g", "http://127.0.0.1:" + std::to_string(silent.port()) + "/"});
    // The update waits for the server's answer.
    ASSERT_TRUE(WaitFor([&] { return FileExists(accepted) && !ReadFile(accepted).empty(); }, 60));
    kill(pid, signal);
    const Result result = tidewell_.Wait(60);
    SKIP_IF_NO_NAMESPACE(result);
    EXPECT_EQ(10, result.exitCode) << result.out << ReadFile(tidewell_.report_path());
    EXPECT_TRUE(Contains(result.out, "Terminating updater\n")) << result.out;
    EXPECT_FALSE(FileExists(tidewell_.pid_path()));
    EXPECT_TRUE(Digests(tidewell_.temp()).empty()) << "temporary folder left";
    EXPECT_EQ("", PostText());
  }
}

// Kills at chosen points of an update's and a rollback's transaction; the
// next run finds one whole set and ends with the set it asked for.
TEST_F(TidewellUpdateTest, KilledTransactionsLeaveAWholeSet) {
  // Files large enough that copying and syncing them takes a while; the
  // two versions are served side by side.
  std::map<std::string, std::string> files1, files2;
  for (const char* name : {"a.avc", "b.avc", "c.avc", "d.avc"}) {
    files1[name] = Text(3 << 20, name[0]);
    files2[name] = Text(3 << 20, static_cast<char>(name[0] + 10));
  }
  source_.Make(files1, "01012026 1000", "", "v1/");
  const Set v1 = source_.bases();
  source_.Make(files2, "02012026 1000", "", "v2/");
  const Set v2 = source_.bases();
  const std::vector<std::string> update1 = {"-g", Url() + "v1/"};
  const std::vector<std::string> update2 = {"-g", Url() + "v2/"};
  const std::vector<std::string> rollback = {"-r"};

  for (const bool rollingBack : {false, true}) {
    for (const char* point : {"journal written", "commit line", "first file in place"}) {
      SCOPED_TRACE(std::string(rollingBack ? "rollback, " : "update, ") + point);
      Tidewell tidewell;
      Result result = tidewell.Run(update1);
      SKIP_IF_NO_NAMESPACE(result);
      ASSERT_EQ(1, result.exitCode) << result.out;
      if (rollingBack) {
        result = tidewell.Run(update2);
        ASSERT_EQ(1, result.exitCode) << result.out;
      }
      const std::string journal = tidewell.backup() + "transaction.journal";
      const std::string before = Digests(tidewell.bases())["a.avc"];
      std::function<bool()> reached;
      if (std::string(point) == "journal written")
        reached = [&] { return FileExists(journal); };
      else if (std::string(point) == "commit line")
        reached = [&] { return FileExists(journal) && Contains(ReadFile(journal), "commit"); };
      else
        reached = [&] { return Digests(tidewell.bases())["a.avc"] != before; };
      const pid_t pid = tidewell.Start(rollingBack ? rollback : update2);
      EXPECT_TRUE(WaitFor(reached, 60));
      kill(pid, SIGKILL);
      tidewell.Wait(60);
      // The next run first undoes what the killed one left, then does its
      // own work.
      result = tidewell.Run(rollingBack ? rollback : update2);
      EXPECT_EQ(rollingBack ? v1 : v2, BasesFiles(Digests(tidewell.bases())))
          << result.out << ReadFile(tidewell.report_path());
    }
  }
}

}  // namespace
