// The tidewell program updating from real sources on loopback: nginx,
// pyftpdlib and squid with Basic authentication in front of nginx. Sources
// are made by the project's source maker and signed with this build tree's
// key. One scenario per test: install, up to date, a new version, rollback
// and its repetition, mirroring, the new-bases test, termination and kills
// inside the transactions, a kill at every file operation of an update, a
// rollback and a retranslation, a retranslation killed under one spelling of
// the mirror folder and continued under another, and kills at every step of
// a run's temporary folder and its marker.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "icapserver/icap/UniqueName.h"
#include "tests/integration/TidewellHarness.h"
#include "tests/support/TestSupport.h"
#include "tests/updater/core/HttpPeers.h"
#include "updater/helper/DiffFile.h"
#include "updater/helper/Md5.h"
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
    options.signer = {testsupport::RunProgramScript(), testsupport::InBuildTree(VANTOR_SIGN_TOOL), "-k",
                      testsupport::InBuildTree(VANTOR_SIGNING_KEY)};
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

// A Python script run as a peer on a loopback port chosen here: the script
// gets the port as its first argument and `args` after it, and creates the
// file `ready` once it listens; the constructor waits for that file, so a
// client started next is never refused. The files `stale` are removed before
// it starts. Killed when it goes.
class LoopbackScript {
 public:
  LoopbackScript(const char* script, const std::vector<std::string>& args, const std::string& ready,
                 const std::vector<std::string>& stale = {}) {
    port_ = testsupport::FreeLoopbackPort();
    unlink(ready.c_str());
    for (const std::string& file : stale) unlink(file.c_str());
    std::vector<std::string> words = {"python3", "-c", script, std::to_string(port_)};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv("/usr/bin/python3", argv.data());
      _exit(127);
    }
    listening_ = WaitFor([&] { return FileExists(ready); }, 60);
  }
  ~LoopbackScript() {
    if (testsupport::SignalProcess(pid_, SIGKILL)) waitpid(pid_, nullptr, 0);
  }
  LoopbackScript(const LoopbackScript&) = delete;
  LoopbackScript& operator=(const LoopbackScript&) = delete;
  int port() const { return port_; }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool listening_ = false;
};

// A server that accepts and never answers: the update waits in a download.
// Each accepted connection adds a line to the file `accepted`, which is
// empty once the server listens.
class SilentServer : public LoopbackScript {
 public:
  explicit SilentServer(const std::string& accepted)
      : LoopbackScript(
            "import socket,sys\n"
            "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(8)\n"
            "open(sys.argv[2], 'w').close()\n"
            "c=[]\n"
            "while True:\n"
            "  c.append(s.accept())\n"
            "  with open(sys.argv[2], 'a') as f: f.write('accepted\\n')\n",
            {accepted}, accepted) {}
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

// Journals planted as another account would plant them: in the mirror
// folder, where an older version kept the retranslation's journal, and in
// the update's backup folder with a path out of the bases folder. Nothing
// outside changes; the mirroring goes on without the old journal, the
// update fails with a file operation error and the report names the
// journal.
TEST_F(TidewellUpdateTest, PlantedJournalsChangeNothingOutside) {
  Result result = tidewell_.Run({"-g", Url()});
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out;
  const std::string victim = tidewell_.root() + "/victim.txt";
  WriteFile(victim, "not the product's");
  auto removing = [](const std::string& version, const std::string& path) {
    return "transaction journal " + version + "\natom 2 0 " + std::to_string(path.size()) + ":" + path +
           " 0: 0: 0: 0: \nend\ncommit\n";
  };

  const std::string mirror = tidewell_.root() + "/mirror/";
  const std::string old = mirror + ".tidewell/transaction.journal";
  CreatePath(STRING(mirror + ".tidewell/"), nullptr);
  WriteFile(old, removing("1", victim));
  result = tidewell_.Run({"-u", mirror, "-g", Url()});
  EXPECT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell_.report_path());
  EXPECT_EQ(BasesFiles(source_.bases()), BasesFiles(Digests(mirror + "bases/")));
  EXPECT_EQ("not the product's", ReadFile(victim));
  EXPECT_EQ(removing("1", victim), ReadFile(old));
  EXPECT_TRUE(Contains(ReadFile(tidewell_.report_path()),
                       "Folder '" + mirror + ".tidewell/' of an older version's retranslation is left"))
      << ReadFile(tidewell_.report_path());

  const std::string journal = tidewell_.backup() + "transaction.journal";
  WriteFile(journal, removing("2", tidewell_.bases() + "../victim.txt"));
  result = tidewell_.Run({"-g", Url()});
  EXPECT_EQ(10, result.exitCode) << result.out;
  EXPECT_EQ("not the product's", ReadFile(victim));
  EXPECT_TRUE(FileExists(journal));
  EXPECT_TRUE(
      Contains(ReadFile(tidewell_.report_path()), "Transaction journal '" + journal + "' refused, it names"))
      << ReadFile(tidewell_.report_path());
}

// The system calls that change or sync the file system: the kill points.
const char kFileCalls[] = "rename,renameat,renameat2,unlink,unlinkat,rmdir,mkdir,mkdirat,fsync,fdatasync";
const char kStrace[] = "/usr/bin/strace";

// Names a finished run never leaves below the folders of `tidewell` (and
// `mirror`): transaction journals, the staging folder, the temporary names
// of the transaction and of the rollback list, the retranslation's journal
// folder, and anything in the temporary base folder.
std::vector<std::string> Leftovers(const Tidewell& tidewell, const std::string& mirror) {
  std::vector<std::string> found;
  for (const std::string& folder : {tidewell.bases(), tidewell.root() + "/backup/", mirror}) {
    std::vector<STRING> entries;
    EnumerateFolder(STRING(folder), entries, nullptr, true);
    for (const STRING& entry : entries) {
      const std::string path = entry.GetString();
      const std::string name = path.substr(path.rfind('/') + 1);
      if (name.find("journal") != std::string::npos || name == "data.new" || name == "rollback.conf.tmp" ||
          name.compare(0, 3, ".tw") == 0 || name == ".tidewell" || name == "rollbackTmp")
        found.push_back(path);
    }
  }
  std::vector<STRING> temporary;
  EnumerateFolder(STRING(tidewell.temp()), temporary, nullptr, true);
  for (const STRING& entry : temporary) found.push_back(entry.GetString());
  return found;
}

// One operation killed at each of its file operations in turn. The state
// before the operation is kept once and put back before every kill.
class KillPoints {
 public:
  // `product` is the folder whose files the operation replaces, as the
  // command line spells it; the run may name it by its resolved path.
  // `calls` are the system calls that are kill points.
  KillPoints(Tidewell& tidewell, const std::vector<std::string>& args, const std::string& product,
             const std::string& calls = kFileCalls)
      : tidewell_(tidewell), args_(args), products_({product}), calls_(calls) {
    char resolved[PATH_MAX];
    if (realpath(product.c_str(), resolved)) products_.push_back(std::string(resolved) + "/");
    testsupport::RunCommand("cd '" + tidewell.root() + "' && rm -rf snapshot && mkdir snapshot && cp -a bases backup " +
                            "mirror tmp snapshot/");
  }

  void Restore() {
    testsupport::RunCommand("cd '" + tidewell_.root() + "' && rm -rf bases backup mirror tmp && " +
                            "cp -a snapshot/bases snapshot/backup snapshot/mirror snapshot/tmp .");
  }

  // Runs the operation once under strace and counts its file operations by
  // system call; false when strace cannot trace here.
  //
  // strace counts the calls for its `when=` in each personality apart: the
  // launcher (a 64-bit shell) makes calls of its own before it starts the
  // program, which runs in 32-bit mode where the host runs the i386 build
  // directly (under the emulator every call is the emulator's, 64-bit). The
  // count numbers the calls the same way: the trace shows where the mode
  // changes, and a point of the 32-bit stretch is killed by its number
  // there, with its call limited to that personality.
  bool Count(int expectedExit) {
    const std::string trace = tidewell_.root() + "/trace";
    tidewell_.SetPrefix({kStrace, "-y", "-e", "quiet=none", "-o", trace, "-e", "trace=" + calls_});
    const Result result = tidewell_.Run(args_);
    tidewell_.SetPrefix({});
    EXPECT_EQ(expectedExit, result.exitCode) << result.out << result.err;
    if (result.exitCode != expectedExit) return false;
    // Every kill point with the path it changes, in the order of the run.
    std::istringstream lines(ReadFile(trace));
    // The tracer's own personality (strace of the x86_64 host) until the
    // trace says otherwise.
    std::string personality = "64";
    bool changed = false;
    std::map<std::string, std::map<std::string, int> > seen;
    for (std::string line; std::getline(lines, line);) {
      // "[ Process PID=N runs in 32 bit mode. ]", "... in 64 bit mode. ]"
      const size_t mode = line.find(" runs in ");
      if (line.compare(0, 10, "[ Process ") == 0 && mode != std::string::npos) {
        personality = line.substr(mode + 9, line.find(' ', mode + 9) - mode - 9);
        changed = true;
        continue;
      }
      const size_t paren = line.find('(');
      if (paren == std::string::npos || line.find_first_of(" <+-") < paren) continue;
      const std::string call = line.substr(0, paren);
      // A path argument is quoted; a descriptor shows its path in "<>".
      const size_t open = line.find_first_of("\"<", paren);
      const char close = open != std::string::npos && line[open] == '<' ? '>' : '"';
      std::string path =
          open == std::string::npos ? std::string() : line.substr(open + 1, line.find(close, open + 1) - open - 1);
      // A folder descriptor followed by a name (renameat, unlinkat,
      // mkdirat): the path is that name in the folder.
      const size_t name = close == '>' ? line.find(">, \"", open) : std::string::npos;
      if (name != std::string::npos && line.find(',', open) > name) {
        const size_t start = name + 4;
        path += "/" + line.substr(start, line.find('"', start) - start);
      }
      points_.push_back({call, ++seen[personality][call], path, personality});
    }
    // Where the whole run kept one personality, the calls are named without
    // one, as before any mode change was seen.
    if (!changed)
      for (Point& at : points_) at.personality.clear();
    // Which points are killed. Every point from the first file renamed
    // into the product folder on: the commit, the rollback copies and list
    // that follow it, the journal's removal. Of the points before it (the
    // journal and the backups, which the transaction's own crash tests
    // cover step by step) every third; of those in the per-run temporary
    // folder (downloads and their clean-up, which no other run reads) the
    // first and the last. In the i386 tree, whose runs take longer where
    // the host cannot run 32-bit programs, every third point from the
    // commit on too. With VANTOR_KILL_EVERY_POINT set, every point.
    const std::string temp = tidewell_.temp();
    commit_ = points_.size();
    for (size_t i = 0; i < points_.size() && commit_ == points_.size(); ++i) {
      if (IsRenameIntoProduct(points_[i])) commit_ = i;
    }
    const size_t commit = commit_;
    const bool every = std::getenv("VANTOR_KILL_EVERY_POINT") != nullptr;
    const size_t stride = sizeof(void*) == 4 ? 3 : 1;
    std::vector<size_t> inTemp;
    for (size_t i = 0; i < points_.size(); ++i) {
      if (points_[i].path.compare(0, temp.size(), temp) == 0) {
        inTemp.push_back(i);
        points_[i].sampled = false;
      } else {
        points_[i].sampled = i < commit ? i % 3 == 0 : (i - commit) % stride == 0;
      }
    }
    if (!inTemp.empty()) {
      points_[inTemp.front()].sampled = true;
      points_[inTemp.back()].sampled = true;
    }
    for (Point& at : points_) at.sampled = at.sampled || every;
    Restore();
    return !points_.empty();
  }

  // Kills only at the points that `pick` chooses, by their system call,
  // the path they change, their place in the run and whether they rename a
  // file into the product folder.
  void Select(const std::function<bool(const std::string& call, const std::string& path, size_t index,
                                       bool intoProduct)>& pick) {
    for (size_t i = 0; i < points_.size(); ++i)
      points_[i].sampled = pick(points_[i].call, points_[i].path, i, IsRenameIntoProduct(points_[i]));
  }
  // The place of the first rename into the product folder: the commit.
  size_t commit() const { return commit_; }

  // Calls `check` after each killed run with the kill point's name.
  void ForEach(const std::function<void(const std::string&)>& check) {
    for (const Point& at : points_) {
      if (!at.sampled) continue;
      const std::string call = at.Qualified();
      const std::string point = call + " #" + std::to_string(at.n) + " (" + at.path + ")";
      SCOPED_TRACE("killed at " + point);
      Restore();
      tidewell_.SetPrefix({kStrace, "-o", "/dev/null", "-e", "trace=" + call, "-e",
                           "inject=" + call + ":signal=KILL:when=" + std::to_string(at.n)});
      const Result killed = tidewell_.Run(args_);
      tidewell_.SetPrefix({});
      EXPECT_TRUE(killed.signal == SIGKILL || killed.exitCode == 128 + SIGKILL) << killed.out << killed.err;
      check(point);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Runs the operation once more with the last (`last`) or first rename of
  // a file into the product folder stopped: killed, or held for `delay`
  // seconds when `delay` > 0. Returns the run; false in `found` when the
  // count found no such rename.
  Result AtCommitRename(bool last, double delay, bool& found) {
    const Point* chosen = nullptr;
    for (const Point& at : points_) {
      if (IsRenameIntoProduct(at) && (chosen == nullptr || last)) chosen = &at;
    }
    found = chosen != nullptr;
    if (!found) return Result();
    const std::string action =
        delay > 0 ? "delay_enter=" + std::to_string(static_cast<long>(delay * 1e6)) : std::string("signal=KILL");
    const std::string call = chosen->Qualified();
    tidewell_.SetPrefix({kStrace, "-o", "/dev/null", "-e", "trace=" + call, "-e",
                         "inject=" + call + ":" + action + ":when=" + std::to_string(chosen->n)});
    const Result result = delay > 0 ? Result() : tidewell_.Run(args_);
    if (delay > 0) tidewell_.Start(args_);
    tidewell_.SetPrefix({});
    return result;
  }

  std::string Summary() const {
    std::map<std::string, int> calls;
    int tested = 0;
    for (const Point& at : points_) {
      ++calls[at.call];
      tested += at.sampled ? 1 : 0;
    }
    std::string text;
    for (const auto& call : calls) text += " " + call.first + "=" + std::to_string(call.second);
    return std::to_string(points_.size()) + " file operations (" + text.substr(1) + "), " + std::to_string(tested) +
           " killed";
  }

 private:
  struct Point {
    std::string call;
    int n;                    // the n-th call of its kind (in its personality)
    std::string path;         // what it changes (its first path)
    std::string personality;  // "32", "64" or "" (the run kept one)
    bool sampled = true;
    // The call as strace's -e trace= and inject= name it: "openat@32".
    std::string Qualified() const { return personality.empty() ? call : call + "@" + personality; }
  };

  bool IsRenameIntoProduct(const Point& at) const {
    if (at.call.compare(0, 6, "rename") != 0 || at.path.find("/.tidewell") != std::string::npos) return false;
    for (const std::string& product : products_)
      if (at.path.compare(0, product.size(), product) == 0) return true;
    return false;
  }

  Tidewell& tidewell_;
  std::vector<std::string> args_;
  std::vector<std::string> products_;
  std::string calls_;
  std::vector<Point> points_;
  size_t commit_ = 0;
};

class TidewellKillTest : public TidewellUpdateTest {
 protected:
  void SetUp() override {
    TidewellUpdateTest::SetUp();
    if (IsSkipped()) return;
    if (!FileExists(kStrace)) GTEST_SKIP() << "strace is not installed";
    source_.Make({{"a.avc", "a, version 1"}, {"b.avc", "b, version 1"}}, "01012026 1000", "", "v1/");
    v1_ = source_.bases();
    source_.Make({{"a.avc", "a, version 2"}, {"c.avc", "c, version 2"}}, "02012026 1000", "", "v2/");
    v2_ = source_.bases();
    source_.Make({{"a.avc", "a, version 3"}, {"d.avc", "d, version 3"}}, "03012026 1000", "", "v3/");
    v3_ = source_.bases();
    tidewell_.Set("updater.options", "PostUpdateCmd", "");
    CreatePath(STRING(Mirror()), nullptr);
  }

  std::vector<std::string> Update(int version) const { return {"-g", Url() + "v" + std::to_string(version) + "/"}; }
  std::vector<std::string> Mirroring(int version) const {
    return {"-u", Mirror(), "-g", Url() + "v" + std::to_string(version) + "/"};
  }
  std::string Mirror() const { return tidewell_.root() + "/mirror/"; }
  Set Installed() const { return BasesFiles(Digests(tidewell_.bases())); }
  Set Mirrored() const { return BasesFiles(Digests(Mirror() + "bases/")); }
  // Runs `args` and expects one of `exits`.
  Result RunExpecting(const std::vector<std::string>& args, std::vector<int> exits) {
    const Result result = tidewell_.Run(args);
    EXPECT_NE(exits.end(), std::find(exits.begin(), exits.end(), result.exitCode))
        << result.exitCode << "\n" << result.out << ReadFile(tidewell_.report_path());
    return result;
  }

  Set v1_, v2_, v3_;
};

// One mirror folder spelled two ways ("/./" in its path, a link to it) has
// one journal. A retranslation from version 1 to 2 killed after its commit
// (at its second file renamed into the mirror) under one spelling is
// finished by the next run under the other, which then mirrors version 3
// whole; a run under the first spelling with its source gone finds nothing
// to replay and leaves the mirror as it is.
TEST_F(TidewellKillTest, MirrorSpelledTwoWaysKeepsOneJournal) {
  Result result = tidewell_.Run(Mirroring(1));
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out;
  const std::string link = tidewell_.root() + "/mirror-link";
  ASSERT_EQ(0, symlink("mirror", link.c_str()));
  const std::string dotted = tidewell_.root() + "/./mirror/";
  const struct {
    const char* name;
    std::string killed, next;
  } cases[] = {
      {"'/./' then the plain path", dotted, Mirror()},
      {"a link then '/./'", link + "/", dotted},
      {"the plain path then a link", Mirror(), link + "/"},
  };
  auto mirroring = [this](const std::string& folder, const std::string& version) {
    return std::vector<std::string>{"-u", folder, "-g", Url() + version + "/"};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mirror of version 1 (an older version is no update of a newer).
    testsupport::RemoveTree(Mirror());
    CreatePath(STRING(Mirror()), nullptr);
    RunExpecting(mirroring(Mirror(), "v1"), {1});
    ASSERT_EQ(v1_, Mirrored());
    KillPoints points(tidewell_, mirroring(c.killed, "v2"), c.killed);
    ASSERT_TRUE(points.Count(1)) << "strace cannot trace here";
    int renamed = 0;
    points.Select([&](const std::string&, const std::string&, size_t, bool intoMirror) {
      return intoMirror && ++renamed == 2;
    });
    ASSERT_LE(2, renamed) << points.Summary();
    points.ForEach([&](const std::string&) {
      RunExpecting(mirroring(c.next, "v3"), {1});
      EXPECT_EQ(v3_, Mirrored());
      EXPECT_EQ(std::vector<std::string>(), Leftovers(tidewell_, Mirror()));
      const Set whole = Digests(Mirror());
      const Result down = tidewell_.Run(mirroring(c.killed, "gone"));
      EXPECT_NE(0, down.exitCode);
      EXPECT_NE(1, down.exitCode);
      EXPECT_EQ(whole, Digests(Mirror())) << down.out << ReadFile(tidewell_.report_path());
      EXPECT_EQ(std::vector<std::string>(), Leftovers(tidewell_, Mirror()));
    });
  }
}

// The names in `folder`, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return {"(cannot be listed)"};
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// An update killed at each step of making and removing its per-run folder
// and the marker beside it, and of its sweep removing the folder and marker
// of a dead run: the next run leaves nothing of any run in the temporary
// folder, and what an operator keeps there stays.
TEST_F(TidewellKillTest, RunFolderAndMarkerKilledAtEveryStep) {
  Result result = tidewell_.Run(Update(1));
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out;
  const std::string temp = tidewell_.temp();
  // A dead run's folder and marker, as a killed run leaves them.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
  const std::string dead = temp + ICAP_Parser::make_unic_name(time(nullptr) - 3600, gone, true);
  ASSERT_EQ(0, mkdir(dead.c_str(), 0700));
  WriteFile(dead + "/index.xml", "downloaded");
  WriteFile(dead + ".tidewell-run", std::to_string(gone) + "\n");
  // An operator's folder named as a run's but without a marker.
  const std::string kept = temp + "archive202601010000";
  ASSERT_EQ(0, mkdir(kept.c_str(), 0700));
  WriteFile(kept + "/data", "operator's");
  KillPoints points(tidewell_, Update(2), tidewell_.bases(), std::string(kFileCalls) + ",openat,write");
  ASSERT_TRUE(points.Count(1)) << "strace cannot trace here";
  // Every step on a name in the temporary folder, and every change below it
  // (what a run downloads is written and read there, which changes nothing).
  points.Select([&](const std::string& call, const std::string& path, size_t, bool) {
    if (path.compare(0, temp.size(), temp) != 0) return false;
    const size_t name = path.find_first_not_of('/', temp.size());
    return path.find('/', name) == std::string::npos || (call != "openat" && call != "write");
  });
  const std::vector<std::string> operators = {"archive202601010000"};
  points.ForEach([&](const std::string&) {
    RunExpecting(Update(2), {0, 1});
    EXPECT_EQ(operators, Names(temp));
    EXPECT_EQ("operator's", ReadFile(kept + "/data"));
    EXPECT_EQ(v2_, Installed());
  });
  std::printf("run folder: %s\n", points.Summary().c_str());
}

// An update from version 2 to 3 killed at each file operation: the next run
// ends with version 3 and nothing of the killed run left, and the rollback
// then brings back exactly version 2.
TEST_F(TidewellKillTest, UpdateKilledAtEveryFileOperation) {
  Result result = tidewell_.Run(Update(1));
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out;
  ASSERT_EQ(1, tidewell_.Run(Update(2)).exitCode);
  ASSERT_EQ(v2_, Installed());
  KillPoints points(tidewell_, Update(3), tidewell_.bases());
  ASSERT_TRUE(points.Count(1)) << "strace cannot trace here";
  int completed = 0, repeated = 0;
  points.ForEach([&](const std::string&) {
    const Result rerun = RunExpecting(Update(3), {0, 1});
    (rerun.exitCode == 0 ? completed : repeated) += 1;
    EXPECT_EQ(v3_, Installed());
    EXPECT_EQ(std::vector<std::string>(), Leftovers(tidewell_, Mirror()));
    RunExpecting({"-r"}, {1});
    EXPECT_EQ(v2_, Installed());
    EXPECT_EQ(std::vector<std::string>(), Leftovers(tidewell_, Mirror()));
  });
  std::printf("update: %s; the killed update stood for %d, was run again for %d\n", points.Summary().c_str(),
              completed, repeated);
}

// A rollback from version 2 to 1 killed at each file operation: the next
// rollback ends with version 1, having rolled back or found the list gone
// with the set it brought back; a further one refuses and changes nothing.
TEST_F(TidewellKillTest, RollbackKilledAtEveryFileOperation) {
  Result result = tidewell_.Run(Update(1));
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out;
  ASSERT_EQ(1, tidewell_.Run(Update(2)).exitCode);
  KillPoints points(tidewell_, {"-r"}, tidewell_.bases());
  ASSERT_TRUE(points.Count(1)) << "strace cannot trace here";
  int completed = 0, repeated = 0;
  points.ForEach([&](const std::string&) {
    const Result rerun = RunExpecting({"-r"}, {1, 12});
    (rerun.exitCode == 12 ? completed : repeated) += 1;
    EXPECT_EQ(v1_, Installed());
    EXPECT_EQ(std::vector<std::string>(), Leftovers(tidewell_, Mirror()));
    RunExpecting({"-r"}, {12});
    EXPECT_EQ(v1_, Installed());
  });
  std::printf("rollback: %s; the killed rollback stood for %d, was run again for %d\n", points.Summary().c_str(),
              completed, repeated);
}

// A retranslation from version 1 to 2 killed at each file operation: the
// next one leaves the mirror wholly at version 2 with nothing of the killed
// run in it; the installed set and its rollback are not touched.
TEST_F(TidewellKillTest, RetranslationKilledAtEveryFileOperation) {
  Result result = tidewell_.Run(Update(1));
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out;
  ASSERT_EQ(1, tidewell_.Run(Update(2)).exitCode);
  ASSERT_EQ(1, tidewell_.Run(Mirroring(1)).exitCode);
  ASSERT_EQ(v1_, Mirrored());
  KillPoints points(tidewell_, Mirroring(2), Mirror());
  ASSERT_TRUE(points.Count(1)) << "strace cannot trace here";
  int completed = 0, repeated = 0;
  points.ForEach([&](const std::string&) {
    const Result rerun = RunExpecting(Mirroring(2), {0, 1});
    (rerun.exitCode == 0 ? completed : repeated) += 1;
    EXPECT_EQ(v2_, Mirrored());
    EXPECT_EQ(v2_, Installed());
    EXPECT_EQ(std::vector<std::string>(), Leftovers(tidewell_, Mirror()));
    RunExpecting({"-r"}, {1});
    EXPECT_EQ(v1_, Installed());
  });
  std::printf("retranslation: %s; the killed retranslation stood for %d, was run again for %d\n",
              points.Summary().c_str(), completed, repeated);
}

// Everything below `root` as lstat sees it, links not followed: each path
// with its kind, mode, owner and content (a link with its target).
void ListTree(const std::string& root, const std::string& relative, Set& tree) {
  DIR* dir = opendir((root + relative).c_str());
  if (!dir) return;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = relative + name;
    struct stat info;
    if (lstat((root + path).c_str(), &info) != 0) continue;
    std::string text = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid);
    if (S_ISLNK(info.st_mode)) {
      char target[4096];
      const ssize_t length = readlink((root + path).c_str(), target, sizeof target);
      text += " -> " + std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
    } else if (S_ISREG(info.st_mode)) {
      text += " " + ReadFile(root + path);
    }
    tree[path] = text;
    if (S_ISDIR(info.st_mode)) ListTree(root, path + "/", tree);
  }
  closedir(dir);
}

Set Tree(const std::string& root) {
  Set tree;
  ListTree(root, "", tree);
  return tree;
}

// Runs `act` in a child process of user and group 65534 (an unprivileged
// account); true when it returned true there.
bool AsAccount(const std::function<bool()>& act) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(act() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void MakeFolder(const std::string& path, mode_t mode, uid_t owner, gid_t group);

// A default access list as the kernel keeps it (version 2, then tag,
// permission and id of each entry, little-endian): the owner, root by
// name and the folder's group's mask may write; the group and others read.
std::string RootOnlyDefaultList() {
  const uint32_t entries[][3] = {{0x01, 7, 0xffffffffu}, {0x02, 7, 0}, {0x04, 5, 0xffffffffu},
                                 {0x10, 7, 0xffffffffu}, {0x20, 5, 0xffffffffu}};
  std::string list("\x02\x00\x00\x00", 4);
  for (const auto& entry : entries) {
    const uint32_t values[] = {entry[0] | entry[1] << 16, entry[2]};
    for (uint32_t value : values)
      for (int shift = 0; shift < 32; shift += 8) list += static_cast<char>((value >> shift) & 0xff);
  }
  return list;
}

// An update killed at its first file renamed into the bases folder leaves
// its journal in the backup folder. Where no account other than root can
// write that folder, the next run recovers from it and installs the new
// version: bases and backup folders 2775 of a group without members with
// umask 002 (the journal's folder drwxrwsr-x of that group), and the same
// with umask 022 and a default access list on the backup folder that lets
// only root write (the journal's folder has an access list with a mask
// that writes). Where the group lists another account, the journal is
// still refused and nothing changes.
TEST_F(TidewellKillTest, AKilledRunsJournalInAFolderNoOtherAccountCanWriteIsRecovered) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of root's groups are made as root";
  testsupport::ScratchAccounts accounts;
  const gid_t staff = accounts.AddGroup();
  const gid_t listed = accounts.AddGroup({"nobody"});
  ASSERT_EQ("", accounts.why());
  const struct {
    const char* name;
    gid_t group;
    mode_t mask;
    bool defaultList;
    bool recovered;
  } rows[] = {
      {"2775 of a group without members, umask 002", staff, 002, false, true},
      {"2755 of a group without members, a default list that lets only root write, umask 022", staff, 022,
       true, true},
      {"2775 of a group that lists another account, umask 002", listed, 002, false, false},
  };
  const std::string backup = tidewell_.root() + "/backup/";
  const std::string journal = tidewell_.backup() + "transaction.journal";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::RemoveTree(tidewell_.bases());
    testsupport::RemoveTree(backup);
    MakeFolder(tidewell_.bases(), 02777 & ~r.mask, 0, r.group);
    MakeFolder(backup, 02777 & ~r.mask, 0, r.group);
    if (r.defaultList) {
      const std::string list = RootOnlyDefaultList();
      if (setxattr(backup.c_str(), "system.posix_acl_default", list.data(), list.size(), 0) != 0)
        GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
    }
    const mode_t saved = umask(r.mask);
    Result result = tidewell_.Run(Update(1));
    if (result.skipped) umask(saved);
    SKIP_IF_NO_NAMESPACE(result);
    EXPECT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell_.report_path());
    KillPoints points(tidewell_, Update(2), tidewell_.bases());
    bool found = false;
    const Result killed = points.Count(1) ? points.AtCommitRename(false, 0, found) : Result();
    umask(saved);
    ASSERT_TRUE(found) << "strace cannot trace here, or no file was renamed into the bases folder";
    EXPECT_TRUE(killed.signal == SIGKILL || killed.exitCode == 128 + SIGKILL) << killed.out << killed.err;
    ASSERT_TRUE(FileExists(journal)) << "the killed run left no journal";
    struct stat info;
    ASSERT_EQ(0, stat(tidewell_.backup().c_str(), &info));
    EXPECT_EQ(r.group, info.st_gid);
    EXPECT_NE(0u, info.st_mode & S_IWGRP) << "the journal's folder is no folder its group bits let write";
    const Set left = Digests(tidewell_.bases());

    WriteFile(tidewell_.report_path(), "");
    umask(r.mask);
    result = tidewell_.Run(Update(2));
    umask(saved);
    const std::string said = result.out + ReadFile(tidewell_.report_path());
    if (r.recovered) {
      EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << said;
      EXPECT_EQ(v2_, Installed()) << said;
      EXPECT_FALSE(FileExists(journal)) << said;
      EXPECT_EQ(std::vector<std::string>(), Leftovers(tidewell_, Mirror()));
    } else {
      EXPECT_EQ(10, result.exitCode) << said;
      EXPECT_TRUE(Contains(said, "Transaction journal '" + journal + "' refused, its folder '" +
                                     tidewell_.backup() +
                                     "': another account can write it: its group may write "
                                     "it: group '" +
                                     getgrgid(listed)->gr_name + "' (gid " + std::to_string(listed) +
                                     ") lists the account 'nobody'"))
          << said;
      EXPECT_TRUE(FileExists(journal));
      EXPECT_EQ(left, Digests(tidewell_.bases()));
    }
  }
}

// A mirror folder handed to another account (user 65534), which the
// retranslation as root fills. Before a run (also one that is to be killed
// after its commit and recovered), while a run is held after its commit,
// and after a run killed after its commit (before the recovery), that
// account puts a link to a root-only folder or file, a FIFO or a
// socket in the place of a folder or file of the mirror. Nothing outside
// the mirror changes, nothing of root's appears in the mirror, and every
// run ends by itself; where the run meets what the account put there it
// stops with a file operation failure naming that path.
class TidewellForeignMirrorTest : public TidewellKillTest {
 protected:
  enum When { kBeforeRun, kBeforeAKilledRun, kAfterCommit, kBeforeRecovery };

  void SetUp() override {
    TidewellKillTest::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "the test acts as root against another account";
    // The account reaches the mirror; what is outside stays root's alone.
    chmod(tidewell_.root().c_str(), 0755);
    outside_ = tidewell_.root() + "/outside/";
    CreatePath(STRING(outside_ + "bases/"), nullptr);
    chmod(outside_.c_str(), 0700);
    for (const char* name : {"a.avc", "b.avc", "c.avc", "d.avc", "secret.txt"})
      WriteFile(outside_ + (name[1] == '.' ? "bases/" : "") + name, std::string("root's own ") + name);
  }

  void Check(When when) {
    struct Case {
      const char* name;
      const char* replaced;  // below the mirror folder
      bool folder;           // the folder itself, else a file in it
      std::function<bool(const std::string& path)> plant;
    };
    const std::string outside = outside_;
    const std::vector<Case> cases = {
        {"folder to a link to a root-only folder", "bases", true,
         [outside](const std::string& path) {
           return rename(path.c_str(), (path + ".moved").c_str()) == 0 &&
                  symlink((outside + "bases").c_str(), path.c_str()) == 0;
         }},
        {"folder to a FIFO", "bases", true,
         [](const std::string& path) {
           return rename(path.c_str(), (path + ".moved").c_str()) == 0 && mkfifo(path.c_str(), 0666) == 0;
         }},
        {"file to a link to a root-only file", "bases/a.avc", false,
         [outside](const std::string& path) {
           return unlink(path.c_str()) == 0 && symlink((outside + "secret.txt").c_str(), path.c_str()) == 0;
         }},
        {"file to a FIFO", "bases/a.avc", false,
         [](const std::string& path) { return unlink(path.c_str()) == 0 && mkfifo(path.c_str(), 0666) == 0; }},
        {"file to a socket", "bases/a.avc", false,
         [](const std::string& path) {
           return unlink(path.c_str()) == 0 && testsupport::MakeSocketFile(path);
         }},
    };
    Result result = tidewell_.Run(Update(1));
    SKIP_IF_NO_NAMESPACE(result);
    ASSERT_EQ(1, result.exitCode) << result.out;
    const Set outsideBefore = Tree(outside_);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_NO_FATAL_FAILURE(MirrorVersion1ForTheAccount());
      const std::string path = Mirror() + c.replaced;
      auto plant = [&] { ASSERT_TRUE(AsAccount([&] { return c.plant(path); })) << "planting " << path; };
      // Each run with what it said (its output and its report), and whether
      // it reaches the mirror's files (a run whose source is down does not).
      struct Run {
        Result result;
        std::string said;
        bool reaches;
      };
      std::vector<Run> runs;
      auto collect = [&](const Result& run, bool reaches = true) {
        runs.push_back({run, run.out + ReadFile(tidewell_.report_path()), reaches});
      };
      if (when == kBeforeRun) {
        plant();
        collect(tidewell_.Run(Mirroring(2), 240));
      } else {
        KillPoints points(tidewell_, Mirroring(2), Mirror());
        ASSERT_TRUE(points.Count(1)) << "strace cannot trace here";
        bool found = false;
        if (when == kAfterCommit) {
          // Held at its first rename into the mirror: the commit line is
          // written, nothing is installed yet.
          points.AtCommitRename(false, 4, found);
          ASSERT_TRUE(found);
          EXPECT_TRUE(WaitFor([&] { return CommitLineWritten(); }, 120));
          plant();
          collect(tidewell_.Wait(240));
        } else if (when == kBeforeAKilledRun) {
          // A run meant to be killed at its last rename into the mirror,
          // then the recovery: what the run copied or undid stays root's.
          plant();
          collect(points.AtCommitRename(true, 0, found));
          ASSERT_TRUE(found);
          const std::string down = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/v2/";
          collect(tidewell_.Run({"-u", Mirror(), "-g", down}, 240), false);
        } else {
          // Killed at its last rename into the mirror.
          const Result killed = points.AtCommitRename(true, 0, found);
          ASSERT_TRUE(found);
          EXPECT_TRUE(killed.signal == SIGKILL || killed.exitCode == 128 + SIGKILL) << killed.out;
          plant();
        }
        collect(tidewell_.Run(Mirroring(2), 240));
      }
      for (const Run& run : runs) {
        const std::string& said = run.said;
        EXPECT_NE(-1, run.result.exitCode) << "the run did not end by itself\n" << said;
        if (!run.reaches) continue;
        // A run either put its own file in the place of what it found
        // (never following it) or stopped and named it. The retranslation's
        // failure does not decide the exit code of -u.
        const bool stopped = Contains(run.result.out, "Retranslation 'Test Bases' failed");
        if (stopped || c.folder || when == kBeforeRun || when == kBeforeAKilledRun) {
          EXPECT_TRUE(stopped) << said;
          EXPECT_TRUE(Contains(said, "'" + path)) << said;
        }
      }
      if (!runs.empty() && !Contains(runs.back().result.out, "Retranslation 'Test Bases' failed")) {
        EXPECT_EQ(v2_, Mirrored());
      }
      EXPECT_EQ(outsideBefore, Tree(outside_)) << "outside the mirror";
      for (const auto& entry : Tree(Mirror()))
        EXPECT_FALSE(Contains(entry.second, "root's own")) << entry.first << ": " << entry.second;
      EXPECT_EQ(v1_, Installed()) << "the installed set is not the mirror's";
    }
  }

  // The journal of the mirror's transaction, once its folder is there.
  std::string MirrorJournal() const {
    std::vector<STRING> entries;
    EnumerateFolder(STRING(tidewell_.root() + "/backup/"), entries, nullptr, false);
    for (const STRING& entry : entries) {
      const std::string path = entry.GetString();
      const std::string name = "/transaction.journal";
      if (Contains(path, "data.mirror-") && path.size() > name.size() &&
          path.compare(path.size() - name.size(), name.size(), name) == 0)
        return path;
    }
    return std::string();
  }

  // A fresh mirror of version 1 (and no journal folder of an earlier one),
  // handed to the account.
  void MirrorVersion1ForTheAccount() {
    testsupport::RunCommand("rm -rf '" + Mirror() + "' '" + tidewell_.root() + "/backup/" + "'data.mirror-*");
    CreatePath(STRING(Mirror()), nullptr);
    ASSERT_EQ(1, tidewell_.Run(Mirroring(1)).exitCode);
    testsupport::RunCommand("chown -R 65534:65534 '" + Mirror() + "'");
  }

  // Whether the mirror's journal holds its commit line.
  bool CommitLineWritten() const {
    const std::string journal = MirrorJournal();
    try {
      return !journal.empty() && Contains(ReadFile(journal), "commit");
    } catch (const std::exception&) {
      return false;  // renamed or removed meanwhile
    }
  }

  std::string outside_;
};

// What the mirror's account puts at an installed name (a link to a
// root-only file or folder, a FIFO) is never opened by root's run: not to
// enumerate the mirror, take a digest, copy a local copy or name a
// difference file. Every open of the run is traced with the path of what
// it opened, and the source's log shows no difference asked for that name:
// the run fetches the file whole, and its transaction refuses the name.
TEST_F(TidewellForeignMirrorTest, InstalledNamesOfTheAccountAreNeverOpened) {
  const std::string outside = outside_;
  const struct {
    const char* name;
    const char* replaced;  // below the mirror folder
    std::function<bool(const std::string& path)> plant;
  } cases[] = {
      {"file to a link to a root-only file", "bases/a.avc",
       [outside](const std::string& path) {
         return unlink(path.c_str()) == 0 && symlink((outside + "bases/a.avc").c_str(), path.c_str()) == 0;
       }},
      {"folder to a link to a root-only folder", "bases",
       [outside](const std::string& path) {
         return rename(path.c_str(), (path + ".moved").c_str()) == 0 &&
                symlink((outside + "bases").c_str(), path.c_str()) == 0;
       }},
      {"file to a FIFO", "bases/a.avc",
       [](const std::string& path) { return unlink(path.c_str()) == 0 && mkfifo(path.c_str(), 0666) == 0; }},
  };
  Result result = tidewell_.Run(Update(1));
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out;
  const Set outsideBefore = Tree(outside_);
  const std::string trace = tidewell_.root() + "/opens";
  const std::string requests = tidewell_.root() + "/nginx/access.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(MirrorVersion1ForTheAccount());
    const std::string path = Mirror() + c.replaced;
    ASSERT_TRUE(AsAccount([&] { return c.plant(path); })) << "planting " << path;
    WriteFile(requests, "");
    // Each open with the path of the descriptor it gave ("-y").
    tidewell_.SetPrefix({kStrace, "-f", "-y", "-o", trace, "-e", "trace=open,openat"});
    const Result run = tidewell_.Run(Mirroring(2), 240);
    tidewell_.SetPrefix({});
    const std::string said = run.out + ReadFile(tidewell_.report_path());
    EXPECT_TRUE(Contains(run.out, "Retranslation 'Test Bases' failed")) << said;
    EXPECT_TRUE(Contains(said, "File operation refused at '" + path)) << said;
    const std::string opens = ReadFile(trace);
    ASSERT_TRUE(Contains(opens, "openat(")) << "strace traced nothing";
    std::istringstream lines(opens);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(Contains(line, outside_)) << "opened outside the mirror: " << line;
      EXPECT_FALSE(Contains(line, "= ") && Contains(line.substr(line.rfind("= ")), "<" + Mirror() + "bases/a.avc>"))
          << "opened what the account put there: " << line;
    }
    EXPECT_FALSE(Contains(ReadFile(requests), "diffs/bases/a.avc.")) << ReadFile(requests);
    EXPECT_EQ(outsideBefore, Tree(outside_)) << "outside the mirror";
    EXPECT_EQ(v1_, Installed()) << "the installed set is not the mirror's";
  }
}

TEST_F(TidewellForeignMirrorTest, PlantedBeforeARun) { Check(kBeforeRun); }
TEST_F(TidewellForeignMirrorTest, PlantedBeforeARunThatIsKilledAfterItsCommit) { Check(kBeforeAKilledRun); }
TEST_F(TidewellForeignMirrorTest, PlantedWhileARunIsHeldAfterItsCommit) { Check(kAfterCommit); }
TEST_F(TidewellForeignMirrorTest, PlantedAfterAKillBeforeTheRecovery) { Check(kBeforeRecovery); }

// The mode bits of `path` in octal, "" when it is not there.
std::string ModeText(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return "";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return mode;
}

// Files of root's below `folders` (links not followed) that carry a
// set-user-ID or set-group-ID bit, each with its mode bits.
std::vector<std::string> RootsSetIdFiles(const std::vector<std::string>& folders) {
  std::vector<std::string> found;
  for (const std::string& folder : folders) {
    std::vector<STRING> entries;
    EnumerateFolder(STRING(folder), entries, nullptr, false);
    for (const STRING& entry : entries) {
      struct stat info;
      const std::string path = entry.GetString();
      if (lstat(path.c_str(), &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_ISUID | S_ISGID)) != 0)
        found.push_back(path + " " + ModeText(path));
    }
  }
  return found;
}

// The mirror's owner puts its own programs, modes 04755 and 02755, at two
// mirrored names (version 2 replaces one and removes the other). A
// retranslation as root that commits, and one whose commit fails because the
// owner removes the new versions it put beside them, so that the run puts
// the replaced file back from its backup; each is held at its first rename
// into the mirror, when every backup copy is made. Then and afterwards no
// file of root's below the mirror, the backup folder or the bases carries
// either bit, and the file put back has the permission bits the owner gave
// it.
TEST_F(TidewellForeignMirrorTest, NoCopyOfRootsTakesASetIdBit) {
  Result result = tidewell_.Run(Update(1));
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out;
  const std::string bases = Mirror() + "bases/";
  auto program = [](const std::string& name) { return "#!/bin/sh\nid  # the owner's " + name + "\n"; };
  const std::vector<std::string> folders = {Mirror(), tidewell_.root() + "/backup/", tidewell_.bases()};
  for (const bool undone : {false, true}) {
    SCOPED_TRACE(undone ? "a run that is undone" : "a run that commits");
    // The undone run puts a.avc back: each bit is met there once.
    const std::map<std::string, mode_t> planted = {{"a.avc", undone ? 02755 : 04755},
                                                   {"b.avc", undone ? 04755 : 02755}};
    ASSERT_NO_FATAL_FAILURE(MirrorVersion1ForTheAccount());
    ASSERT_TRUE(AsAccount([&] {
      for (const auto& file : planted) {
        const std::string path = bases + file.first;
        if (unlink(path.c_str()) != 0) return false;
        WriteFile(path, program(file.first));
        if (chmod(path.c_str(), file.second) != 0) return false;
      }
      return true;
    }));
    KillPoints points(tidewell_, Mirroring(2), Mirror());
    ASSERT_TRUE(points.Count(1)) << "strace cannot trace here";
    bool found = false;
    points.AtCommitRename(false, 8, found);
    ASSERT_TRUE(found);
    ASSERT_TRUE(WaitFor([&] { return CommitLineWritten(); }, 120));
    EXPECT_EQ(std::vector<std::string>(), RootsSetIdFiles(folders)) << "while the run is held";
    if (undone) {
      ASSERT_TRUE(AsAccount([&] {
        int removed = 0;
        for (const std::string& name : Names(bases)) {
          if (name.compare(0, 3, ".tw") == 0 && name.size() > 4 &&
              name.compare(name.size() - 4, 4, ".new") == 0)
            removed += unlink((bases + name).c_str()) == 0 ? 1 : 0;
        }
        return removed > 0;
      }));
    }
    result = tidewell_.Wait(240);
    const std::string said = result.out + ReadFile(tidewell_.report_path());
    if (undone) {
      EXPECT_TRUE(Contains(result.out, "Retranslation 'Test Bases' failed")) << said;
      EXPECT_EQ(program("a.avc"), ReadFile(bases + "a.avc")) << said;
      EXPECT_EQ("0755", ModeText(bases + "a.avc"));
    } else {
      EXPECT_EQ(1, result.exitCode) << said;
      EXPECT_EQ(v2_, Mirrored());
    }
    EXPECT_EQ(std::vector<std::string>(), RootsSetIdFiles(folders)) << "afterwards";
    EXPECT_EQ(v1_, Installed()) << "the installed set is not the mirror's";
  }
}

// A folder spelled with "." or ".." pieces, relative to the working folder
// or absolute, on the command line, in TMP or in the configuration, works
// as its plain spelling. Under each spelling a run is killed once it has
// made its run folder; the next run installs (or mirrors) the next version,
// sweeps the killed run's folder, removes its own and leaves nothing else.
// The working folder holds a folder of each name (bases, backup, mirror,
// and x, which some spellings pass through): a spelling whose "." piece
// cancelled a ".." would land there, and nothing may.
TEST_F(TidewellKillTest, FoldersSpelledWithDotsWorkAsTheirPlainSpelling) {
  Result result = tidewell_.Run(Update(1));
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out;
  struct Case {
    const char* name;
    std::vector<std::string> options;  // "@" stands for the scratch folder; the working folder is @/run
    std::map<std::string, std::string> env;
    std::string basesPath;  // the BasesPath setting, or ""
    bool mirror;            // the options name the mirror @/mirror
    std::string backUpPath = "";  // the BackUpPath setting, or "" for @/backup
  };
  const std::vector<Case> cases = {
      {"-t plain", {"-t", "@/tmp"}, {}, "", false},
      {"-t relative with ..", {"-t", "../tmp"}, {}, "", false},
      {"-t absolute with ..", {"-t", "@/run/../tmp"}, {}, "", false},
      {"-t with . and .. pieces", {"-t", "./.././tmp/."}, {}, "", false},
      {"TMP relative with ..", {}, {{"TMP", "../tmp"}}, "", false},
      {"TMP absolute with ..", {}, {{"TMP", "@/run/../tmp/"}}, "", false},
      {"BasesPath relative with ..", {}, {}, "../bases", false},
      {"BasesPath absolute with ..", {}, {}, "@/run/../bases", false},
      {"-b relative with ..", {"-b", "../backup"}, {}, "", false},
      {"-u plain", {"-u", "@/mirror"}, {}, "", true},
      {"-u relative with ..", {"-u", "../mirror"}, {}, "", true},
      {"-u absolute with ..", {"-u", "@/run/../mirror/"}, {}, "", true},
      {"-u relative with . then ..", {"-u", "./../mirror"}, {}, "", true},
      {"-u relative with . between ..", {"-u", "x/./../../mirror"}, {}, "", true},
      {"-u absolute with //, . and ..", {"-u", "@/run//./x/.././../mirror/."}, {}, "", true},
      {"BasesPath relative with . then ..", {}, {}, "./../bases", false},
      {"BasesPath absolute with //, . and ..", {}, {}, "@/run/x/./..//../bases/.", false},
      {"BackUpPath relative with . then ..", {}, {}, "", false, "./../backup"},
      {"BackUpPath absolute with //, . and ..", {}, {}, "", false, "@/run/.//x/./../../backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tidewell tidewell;
    auto spelled = [&tidewell](std::string text) {
      if (!text.empty() && text[0] == '@') text = tidewell.root() + text.substr(1);
      return text;
    };
    const std::string mirror = tidewell.root() + "/mirror/";
    CreatePath(STRING(mirror), nullptr);
    const std::vector<std::string> decoys = {"bases", "backup", "mirror", "x"};
    for (const std::string& decoy : decoys) CreatePath(STRING(tidewell.run() + decoy + "/"), nullptr);
    for (const auto& variable : c.env) tidewell.SetEnv(variable.first, spelled(variable.second));
    if (!c.basesPath.empty()) tidewell.Set("path", "BasesPath", spelled(c.basesPath));
    if (!c.backUpPath.empty()) tidewell.Set("updater.path", "BackUpPath", spelled(c.backUpPath));
    auto args = [&](int version) {
      std::vector<std::string> args;
      for (const std::string& option : c.options) args.push_back(spelled(option));
      args.push_back("-g");
      args.push_back(Url() + "v" + std::to_string(version) + "/");
      return args;
    };
    const std::string temp = tidewell.temp();
    // Version 1 installed first: version 2 then replaces files and keeps
    // their backup copies.
    if (!c.backUpPath.empty()) {
      ASSERT_EQ(1, tidewell.Run(args(1)).exitCode);
    }
    const pid_t pid = tidewell.Start(args(1));
    // Killed once its run folder and the marker beside it are there.
    const bool made = WaitFor(
        [&] {
          for (const std::string& name : Names(temp)) {
            const size_t marker = name.find(".tidewell-run");
            if (marker != std::string::npos && FileExists(temp + name.substr(0, marker))) return true;
          }
          return false;
        },
        120);
    kill(pid, SIGKILL);
    const Result killed = tidewell.Wait(60);
    ASSERT_TRUE(made) << killed.out << killed.err;
    ASSERT_NE(std::vector<std::string>(), Names(temp));

    const Result next = tidewell.Run(args(2));
    EXPECT_EQ(1, next.exitCode) << next.out << ReadFile(tidewell.report_path());
    EXPECT_EQ(v2_, BasesFiles(Digests(c.mirror ? mirror + "bases/" : tidewell.bases())));
    EXPECT_EQ(std::vector<std::string>(), Leftovers(tidewell, mirror)) << next.out;
    if (!c.backUpPath.empty()) {
      EXPECT_TRUE(FileExists(tidewell.backup() + "rollback.conf")) << next.out;
    }
    for (const std::string& decoy : decoys)
      EXPECT_EQ(std::vector<std::string>(), Names(tidewell.run() + decoy)) << "in the working folder's " << decoy;
  }
}

// A relay on loopback to the source at `target`: its first connection waits
// until the file `release` exists (having made the file `reached`), every
// connection is then relayed both ways. Holds a run at its first request.
class HeldRelay : public LoopbackScript {
 public:
  HeldRelay(int target, const std::string& reached, const std::string& release)
      : LoopbackScript(
            "import os,select,socket,sys,threading,time\n"
            "port,target,reached,release,listening=int(sys.argv[1]),int(sys.argv[2]),sys.argv[3],sys.argv[4],sys.argv[5]\n"
            "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', port)); s.listen(8)\n"
            "open(listening, 'w').close()\n"
            "first=[True]\n"
            "def relay(c):\n"
            "  if first[0]:\n"
            "    first[0]=False\n"
            "    open(reached, 'w').close()\n"
            "    while not os.path.exists(release): time.sleep(0.01)\n"
            "  u=socket.create_connection(('127.0.0.1', target))\n"
            "  while True:\n"
            "    for x in select.select([c, u], [], [])[0]:\n"
            "      d=x.recv(65536)\n"
            "      if not d:\n"
            "        c.close(); u.close(); return\n"
            "      (u if x is c else c).sendall(d)\n"
            "while True:\n"
            "  c=s.accept()[0]\n"
            "  threading.Thread(target=relay, args=(c,), daemon=True).start()\n",
            {std::to_string(target), reached, release, reached + ".listening"}, reached + ".listening",
            {reached, release}) {}
};

// The mirror lies in a folder of another account (user 65534, mode 0755),
// as a web server's account owns its document root, and that account puts
// a link to a root-only folder at the mirror's name: before a run, or while
// the run waits for its first answer. The root-only folder stays as it
// was, and no request is named from its content.
class TidewellHeldMirrorTest : public TidewellForeignMirrorTest {
 protected:
  void SetUp() override {
    TidewellForeignMirrorTest::SetUp();
    if (IsSkipped()) return;
    CreatePath(STRING(SiteMirror()), nullptr);
    ASSERT_EQ(0, chown(Site().c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(Site().c_str(), 0755));
  }

  std::string Site() const { return tidewell_.root() + "/site/"; }
  std::string SiteMirror() const { return Site() + "mirror/"; }
  std::string Moved() const { return Site() + "mirror.moved/"; }
  std::string Requests() const {
    const std::string log = tidewell_.root() + "/nginx/access.log";
    return FileExists(log) ? ReadFile(log) : "";
  }
  // The difference file a run asks for to bring `content`, the local copy
  // of bases/a.avc, up to date.
  static std::string DifferenceOf(const std::string& content) {
    uint8_t digest[16];
    Md5Buffer(content.data(), static_cast<int>(content.size()), digest);
    return "diffs/bases/a.avc." + DifferenceNameCode(digest);
  }
  // The account moves the mirror away and puts its link to the root-only
  // folder at its name.
  bool Swap() const {
    const std::string mirror = SiteMirror().substr(0, SiteMirror().size() - 1);
    const std::string moved = Moved(), outside = outside_;
    return AsAccount([&] {
      return rename(mirror.c_str(), moved.substr(0, moved.size() - 1).c_str()) == 0 &&
             symlink(outside.c_str(), mirror.c_str()) == 0;
    });
  }
  // The site's mirror at version 1, and the request log emptied.
  void MirrorVersion1AtTheSite() {
    const Result result = tidewell_.Run({"-u", SiteMirror(), "-g", Url() + "v1/"});
    ASSERT_EQ(1, result.exitCode) << result.out << result.err;
    ASSERT_EQ(v1_, BasesFiles(Digests(SiteMirror() + "bases/")));
    WriteFile(tidewell_.root() + "/nginx/access.log", "");
  }
};

// Before the run: the mirror's name leads through the account's link. The
// run refuses it and names it before any request; nothing changes.
TEST_F(TidewellHeldMirrorTest, AMirrorNameLinkedByAnotherAccountIsRefusedBeforeAnyRequest) {
  ASSERT_NO_FATAL_FAILURE(MirrorVersion1AtTheSite());
  const Set outsideBefore = Tree(outside_);
  const Set installed = Installed();
  ASSERT_TRUE(Swap());
  const Result run = tidewell_.Run({"-u", SiteMirror(), "-g", Url() + "v2/"});
  SKIP_IF_NO_NAMESPACE(run);
  const std::string said = run.out + ReadFile(tidewell_.report_path());
  EXPECT_EQ(75, run.exitCode) << said;
  EXPECT_TRUE(Contains(said, "Can't open folder " + SiteMirror() + ": '" + SiteMirror().substr(0, SiteMirror().size() - 1) +
                                 "': a link that another account (uid 65534) owns"))
      << said;
  EXPECT_EQ("", Requests()) << "a request was sent";
  EXPECT_EQ(outsideBefore, Tree(outside_)) << "the root-only folder changed";
  EXPECT_EQ(v1_, BasesFiles(Digests(Moved() + "bases/")));
  EXPECT_EQ(installed, Installed());
}

// While the run waits for its first answer: the mirror was opened when the
// run started, and the run goes on in the folder it opened (now moved
// away), never in the root-only folder that the name leads to now. Its
// difference request is named from the mirror's own file.
TEST_F(TidewellHeldMirrorTest, AMirrorNameSwappedWhileTheRunWaitsChangesNothingItDoes) {
  ASSERT_NO_FATAL_FAILURE(MirrorVersion1AtTheSite());
  const Set outsideBefore = Tree(outside_);
  const std::string mirrored = ReadFile(SiteMirror() + "bases/a.avc");
  const std::string reached = tidewell_.root() + "/reached", release = tidewell_.root() + "/release";
  HeldRelay relay(port_, reached, release);
  ASSERT_TRUE(relay.listening());
  tidewell_.Start({"-u", SiteMirror(), "-g", "http://127.0.0.1:" + std::to_string(relay.port()) + "/v2/"});
  ASSERT_TRUE(WaitFor([&] { return FileExists(reached); }, 120)) << "the run sent no request";
  ASSERT_TRUE(Swap());
  WriteFile(release, "");
  const Result run = tidewell_.Wait(240);
  SKIP_IF_NO_NAMESPACE(run);
  const std::string said = run.out + ReadFile(tidewell_.report_path());
  EXPECT_EQ(1, run.exitCode) << said;
  EXPECT_TRUE(Contains(run.out, "Retranslation 'Test Bases' completed successfully")) << said;
  EXPECT_EQ(outsideBefore, Tree(outside_)) << "the root-only folder changed";
  EXPECT_EQ(v2_, BasesFiles(Digests(Moved() + "bases/"))) << "the mirror the run opened";
  const std::string requests = Requests();
  EXPECT_FALSE(Contains(requests, DifferenceOf(ReadFile(outside_ + "bases/a.avc")))) << requests;
  EXPECT_TRUE(Contains(requests, DifferenceOf(mirrored))) << requests;
}

// A temporary base that another account can change is refused with the
// cause before anything is written there, and no command script is ever
// written or run there; a sticky folder of root's works as before.
TEST_F(TidewellUpdateTest, ATemporaryBaseThatAnotherAccountCanChangeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of another account are made as root";
  chmod(tidewell_.root().c_str(), 0755);
  const std::string account = tidewell_.root() + "/account/";
  CreatePath(STRING(account + "inner/"), nullptr);
  ASSERT_EQ(0, chown(account.c_str(), 65534, 65534));
  chmod(account.c_str(), 0755);
  const std::string open = tidewell_.root() + "/open/";
  CreatePath(STRING(open), nullptr);
  chmod(open.c_str(), 0777);
  const std::string sticky = tidewell_.root() + "/sticky/";
  CreatePath(STRING(sticky), nullptr);
  chmod(sticky.c_str(), 01777);
  // Folders of root's that a group with another member may write: one
  // that lists the account, one that is another account's primary group.
  testsupport::ScratchAccounts accounts;
  const gid_t listed = accounts.AddGroup({"nobody"});
  const gid_t primary = accounts.AddGroup();
  accounts.AddAccount(primary);
  ASSERT_EQ("", accounts.why());
  const std::string listedGroup = tidewell_.root() + "/listed/";
  const std::string primaryGroup = tidewell_.root() + "/primary/";
  CreatePath(STRING(listedGroup), nullptr);
  CreatePath(STRING(primaryGroup + "inner/"), nullptr);
  ASSERT_EQ(0, chown(listedGroup.c_str(), 0, listed));
  ASSERT_EQ(0, chmod(listedGroup.c_str(), 0775));
  ASSERT_EQ(0, chown(primaryGroup.c_str(), 0, primary));
  ASSERT_EQ(0, chmod(primaryGroup.c_str(), 02775));
  ASSERT_EQ(0, chmod((primaryGroup + "inner/").c_str(), 0700));
  const struct {
    const char* name;
    std::string tmp;
    std::string cause;
  } refused[] = {
      {"the account's folder", account, "is owned by another account (uid 65534)"},
      {"root's folder below the account's", account + "inner/", "is owned by another account (uid 65534)"},
      {"written by others, not sticky", open, "can be written by another account and is not sticky"},
      {"written by a group that lists another account", listedGroup,
       "can be written by another account and is not sticky"},
      {"root's folder below one of another account's primary group", primaryGroup + "inner/",
       "'" + primaryGroup + "' can be written by another account and is not sticky"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    tidewell_.SetEnv("TMP", c.tmp);
    const Result run = tidewell_.Run({"-g", Url()});
    SKIP_IF_NO_NAMESPACE(run);
    const std::string said = run.out + ReadFile(tidewell_.report_path());
    EXPECT_EQ(75, run.exitCode) << said;
    EXPECT_TRUE(Contains(said, "Access failed to temp dir, " + c.tmp + ": ")) << said;
    EXPECT_TRUE(Contains(said, c.cause)) << said;
    EXPECT_TRUE(Digests(c.tmp).empty()) << "written there";
    EXPECT_EQ("", PostText());
    EXPECT_TRUE(Digests(tidewell_.bases()).empty()) << "installed";
  }
  // A sticky folder of root's: the update and its command run.
  tidewell_.SetEnv("TMP", sticky);
  Result run = tidewell_.Run({"-g", Url()});
  EXPECT_EQ(1, run.exitCode) << run.out << ReadFile(tidewell_.report_path());
  EXPECT_EQ("post\n", PostText());
  // The run's folder under -t is fine, but the command's script would lie
  // in $TMP, the account's: the command is not run.
  source_.Make({{"a.avc", "version 2 of a"}, {"b.avc", "version 1 of b"}}, "02012026 1000");
  tidewell_.SetEnv("TMP", account);
  run = tidewell_.Run({"-g", Url(), "-t", sticky});
  const std::string said = run.out + ReadFile(tidewell_.report_path());
  EXPECT_EQ(30, run.exitCode) << said;
  EXPECT_TRUE(Contains(said, "Access failed to temp dir, " + account + ": ")) << said;
  EXPECT_EQ("post\n", PostText()) << "the command ran";
  EXPECT_TRUE(Digests(account).empty()) << "a script was written there";
}

// Makes the folder `path` (and what is missing above it) with `mode`, owned
// by `owner` and `group`.
void MakeFolder(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  CreatePath(STRING(path), nullptr);
  ASSERT_EQ(0, chown(path.c_str(), owner, group));
  ASSERT_EQ(0, chmod(path.c_str(), mode));
}

// Temporary folders of root's that a group may write whose only member is
// root (root's own group, or a group without members, with the set-group-ID
// bit as shared folders of root's often have it), as TMP or with -t: each
// update installs its version and runs its command as before. With -t a
// folder of root's alone and TMP such a folder, the command's script lies
// in TMP and runs.
TEST_F(TidewellUpdateTest, TemporaryFoldersThatOnlyRootsGroupsCanWriteWork) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of root's groups are made as root";
  const struct group* rootGroup = getgrgid(0);
  if (!rootGroup || (rootGroup->gr_mem && rootGroup->gr_mem[0]))
    GTEST_SKIP() << "root's group has other members here";
  testsupport::ScratchAccounts accounts;
  const gid_t staff = accounts.AddGroup();
  ASSERT_EQ("", accounts.why());
  chmod(tidewell_.root().c_str(), 0755);
  const std::string own = tidewell_.root() + "/rootgroup/";
  const std::string local = tidewell_.root() + "/local/";
  const std::string shared = tidewell_.root() + "/shared/";
  MakeFolder(own, 0775, 0, 0);
  MakeFolder(local, 02775, 0, staff);
  MakeFolder(local + "tmp/", 0700, 0, staff);
  MakeFolder(shared, 02770, 0, staff);
  const struct {
    const char* name;
    std::string tmp;
    std::string t;  // -t, or ""
  } cases[] = {
      {"TMP 0775 of root's group", own, ""},
      {"TMP 0700 below 2775 of a group without members", local + "tmp/", ""},
      {"-t 2770 of a group without members", tidewell_.temp(), shared},
      {"-t root's 0700, TMP 0775 of root's group", own, tidewell_.temp()},
  };
  std::string posts;
  int version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++version;
    source_.Make({{"a.avc", "version " + std::to_string(version) + " of a"}, {"b.avc", "version 1 of b"}},
                 "0" + std::to_string(version) + "012026 1000");
    tidewell_.SetEnv("TMP", c.tmp);
    std::vector<std::string> args = {"-g", Url()};
    if (!c.t.empty()) args.insert(args.end(), {"-t", c.t});
    const Result run = tidewell_.Run(args);
    SKIP_IF_NO_NAMESPACE(run);
    const std::string said = run.out + ReadFile(tidewell_.report_path());
    EXPECT_EQ(1, run.exitCode) << said;
    EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases())) << said;
    posts += "post\n";
    EXPECT_EQ(posts, PostText()) << said;
    for (const std::string& folder : {c.tmp, c.t}) {
      if (!folder.empty()) {
        EXPECT_EQ(Set(), Digests(folder)) << folder << " keeps what the run left";
      }
    }
  }
}

// An account with a private group of its own (same id, no other member)
// and umask 002, as several systems make them: the updater dropped to it
// (User and Group) works in the account's own folders, 0775, with its own
// 0775 TMP, and installs as before.
TEST_F(TidewellUpdateTest, AnAccountWithItsOwnGroupUpdatesInItsOwnFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "the account is made as root";
  testsupport::ScratchAccounts accounts;
  const uid_t account = accounts.AddPrivateAccount();
  ASSERT_EQ("", accounts.why());
  const std::string name = getpwuid(account)->pw_name;
  chmod(tidewell_.root().c_str(), 0755);
  for (const std::string& folder : {tidewell_.bases(), tidewell_.root() + "/backup/", tidewell_.backup(),
                                    tidewell_.temp(), tidewell_.run()})
    MakeFolder(folder, 0775, account, account);
  WriteFile(Post(), "");
  ASSERT_EQ(0, chown(Post().c_str(), account, account));
  tidewell_.Set("options", "User", name);
  tidewell_.Set("options", "Group", name);
  const mode_t saved = umask(002);
  const Result run = tidewell_.Run({"-g", Url()});
  umask(saved);
  SKIP_IF_NO_NAMESPACE(run);
  const std::string said = run.out + ReadFile(tidewell_.report_path());
  EXPECT_EQ(1, run.exitCode) << said;
  EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases())) << said;
  EXPECT_EQ("post\n", PostText()) << said;
  EXPECT_EQ(Set(), Digests(tidewell_.temp()));
  struct stat info;
  ASSERT_EQ(0, stat((tidewell_.bases() + "a.avc").c_str(), &info));
  EXPECT_EQ(account, info.st_uid) << "installed by the account";
}

// Replaces the line of the entry `name` in the account database `file` (of
// a copied /etc) by `line`, or adds `line` at its end when `name` is "".
void EditDatabase(const std::string& file, const std::string& name, const std::string& line) {
  std::istringstream lines(ReadFile(file));
  std::string text;
  for (std::string at; std::getline(lines, at);)
    text += (!name.empty() && at.compare(0, name.size() + 1, name + ":") == 0 ? line : at) + "\n";
  if (name.empty()) text += line + "\n";
  WriteFile(file, text);
}

// Every entry of a group counts its members: a TMP of root's below a 2775
// folder of a group whose own line lists no one is refused when a second
// line with its id (of another name, or of its own name again) lists
// another account, or when only the shadow group file lists one (a member,
// or an administrator, who may make itself one), as when its own line
// does; and a bases folder reached through that account's link in the
// folder is not followed. With the databases as they are, both work. The
// runs read a copy of /etc with the changed databases; the system's own
// are never changed.
TEST_F(TidewellUpdateTest, EveryEntryOfAGroupCountsItsMembers) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of root's groups are made as root";
  testsupport::ScratchAccounts accounts;
  const gid_t staff = accounts.AddGroup();
  ASSERT_EQ("", accounts.why());
  const std::string name = getgrgid(staff)->gr_name;
  const std::string id = std::to_string(staff);
  const std::string etc = tidewell_.root() + "/etc";
  ASSERT_TRUE(tidewelltest::CopyEtc(etc));
  const std::string group = ReadFile(etc + "/group"), shadow = ReadFile(etc + "/gshadow");
  tidewell_.SetEtc(etc);
  chmod(tidewell_.root().c_str(), 0755);
  const std::string local = tidewell_.root() + "/local/";
  MakeFolder(local, 02775, 0, staff);
  MakeFolder(local + "tmp/", 0700, 0, staff);
  const std::string link = local + "bases";
  ASSERT_EQ(0, symlink(tidewell_.bases().c_str(), link.c_str()));
  ASSERT_EQ(0, lchown(link.c_str(), 65534, 65534));
  const struct {
    const char* name;
    const char* file;
    std::string replaced;  // "": the line is added
    std::string line;
  } rows[] = {
      {"its own line lists the account", "group", name, name + ":x:" + id + ":nobody"},
      {"a second line with its id lists the account", "group", "", name + "2:x:" + id + ":nobody"},
      {"a second line of its name lists the account", "group", "", name + ":x:" + id + ":nobody"},
      {"the shadow file lists the account as a member", "gshadow", name, name + ":!::nobody"},
      {"the shadow file lists the account as an administrator", "gshadow", name, name + ":!:nobody:"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    WriteFile(etc + "/group", group);
    WriteFile(etc + "/gshadow", shadow);
    EditDatabase(etc + "/" + r.file, r.replaced, r.line);
    tidewell_.SetEnv("TMP", local + "tmp/");
    Result run = tidewell_.Run({"-g", Url()});
    SKIP_IF_NO_NAMESPACE(run);
    std::string said = run.out + ReadFile(tidewell_.report_path());
    EXPECT_EQ(75, run.exitCode) << said;
    EXPECT_TRUE(Contains(said, "'" + local + "' can be written by another account and is not sticky"))
        << said;
    EXPECT_TRUE(Digests(local + "tmp/").empty()) << "written there";

    tidewell_.SetEnv("TMP", tidewell_.temp());
    tidewell_.Set("path", "BasesPath", link);
    run = tidewell_.Run({"-g", Url()});
    said = run.out + ReadFile(tidewell_.report_path());
    EXPECT_EQ(75, run.exitCode) << said;
    EXPECT_TRUE(Contains(said, "'" + link + "': a link that another account (uid 65534) owns")) << said;
    tidewell_.Set("path", "BasesPath", tidewell_.bases());
    EXPECT_TRUE(Digests(tidewell_.bases()).empty()) << "installed";
    EXPECT_EQ("", PostText());
  }
  WriteFile(etc + "/group", group);
  WriteFile(etc + "/gshadow", shadow);
  tidewell_.SetEnv("TMP", local + "tmp/");
  Result run = tidewell_.Run({"-g", Url()});
  EXPECT_EQ(1, run.exitCode) << run.out << ReadFile(tidewell_.report_path());
  EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases()));
  EXPECT_EQ("post\n", PostText());
  source_.Make({{"a.avc", "version 2 of a"}, {"b.avc", "version 1 of b"}}, "02012026 1000");
  tidewell_.SetEnv("TMP", tidewell_.temp());
  tidewell_.Set("path", "BasesPath", link);
  run = tidewell_.Run({"-g", Url()});
  EXPECT_EQ(1, run.exitCode) << run.out << ReadFile(tidewell_.report_path());
  EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases()));
  EXPECT_EQ("post\npost\n", PostText());
}

// The updater dropped to an account with a private group of its own (as in
// AnAccountWithItsOwnGroupUpdatesInItsOwnFolders) cannot read the shadow
// group file, yet its members count: a copy read as root before the drop
// answers. Where the file lists another account as a member of the
// account's group, its 0775 folders are refused; as the file is, they work.
TEST_F(TidewellUpdateTest, AnAccountsRunCountsTheShadowGroupFileItCannotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "the account is made as root";
  testsupport::ScratchAccounts accounts;
  const uid_t account = accounts.AddPrivateAccount();
  ASSERT_EQ("", accounts.why());
  const std::string name = getpwuid(account)->pw_name;
  const std::string etc = tidewell_.root() + "/etc";
  ASSERT_TRUE(tidewelltest::CopyEtc(etc));
  const std::string shadow = ReadFile(etc + "/gshadow");
  tidewell_.SetEtc(etc);
  chmod(tidewell_.root().c_str(), 0755);
  for (const std::string& folder : {tidewell_.bases(), tidewell_.root() + "/backup/", tidewell_.backup(),
                                    tidewell_.temp(), tidewell_.run()})
    MakeFolder(folder, 0775, account, account);
  WriteFile(Post(), "");
  ASSERT_EQ(0, chown(Post().c_str(), account, account));
  tidewell_.Set("options", "User", name);
  tidewell_.Set("options", "Group", name);
  EditDatabase(etc + "/gshadow", name, name + ":!::nobody");
  const mode_t saved = umask(002);
  Result run = tidewell_.Run({"-g", Url()});
  umask(saved);
  SKIP_IF_NO_NAMESPACE(run);
  std::string said = run.out + ReadFile(tidewell_.report_path());
  EXPECT_EQ(75, run.exitCode) << said;
  EXPECT_TRUE(
      Contains(said, "'" + tidewell_.temp() + "' can be written by another account and is not sticky"))
      << said;
  EXPECT_EQ("", PostText());
  EXPECT_TRUE(Digests(tidewell_.bases()).empty()) << "installed";

  WriteFile(etc + "/gshadow", shadow);
  umask(002);
  run = tidewell_.Run({"-g", Url()});
  umask(saved);
  said = run.out + ReadFile(tidewell_.report_path());
  EXPECT_EQ(1, run.exitCode) << said;
  EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases())) << said;
  EXPECT_EQ("post\n", PostText()) << said;
}

// The updater dropped to an account (uid 65534) whose user database it
// cannot read (a copy of /etc with the user file 0600 root) cannot tell
// whose primary group a group is: its own 0775 TMP that a group may write
// is refused, whether the group is another account's primary group (as
// with the database readable) or has no member at all, and the message
// says that who is in the group cannot be told, and why. With the
// database readable, the group without members works, and another
// account's primary group is refused naming that account.
TEST_F(TidewellUpdateTest, AnUnreadableUserDatabaseCountsAsAnotherMember) {
  if (geteuid() != 0) GTEST_SKIP() << "the run drops from root to the account";
  const struct group* accountGroup = getgrgid(65534);
  const struct passwd* account = getpwuid(65534);
  if (!accountGroup || !account) GTEST_SKIP() << "no account 65534 here";
  const std::string accountName = account->pw_name, groupName = accountGroup->gr_name;
  testsupport::ScratchAccounts accounts;
  const gid_t primary = accounts.AddGroup();
  accounts.AddAccount(primary);
  const gid_t alone = accounts.AddGroup();
  ASSERT_EQ("", accounts.why());
  const std::string etc = tidewell_.root() + "/etc";
  ASSERT_TRUE(tidewelltest::CopyEtc(etc));
  tidewell_.SetEtc(etc);
  chmod(tidewell_.root().c_str(), 0755);
  for (const std::string& folder : {tidewell_.bases(), tidewell_.root() + "/backup/", tidewell_.backup(),
                                    tidewell_.temp(), tidewell_.run()})
    MakeFolder(folder, 0755, 65534, 65534);
  WriteFile(Post(), "");
  ASSERT_EQ(0, chown(Post().c_str(), 65534, 65534));
  tidewell_.Set("options", "User", accountName);
  tidewell_.Set("options", "Group", groupName);
  const std::string tmp = tidewell_.root() + "/own-tmp/";
  tidewell_.SetEnv("TMP", tmp);
  const struct {
    const char* name;
    gid_t group;
    bool readable;
    int exitCode;
  } rows[] = {
      {"another account's primary group", primary, true, 75},
      {"another account's primary group, the user file unreadable", primary, false, 75},
      {"a group without members, the user file unreadable", alone, false, 75},
      {"a group without members", alone, true, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    MakeFolder(tmp, 0775, 65534, r.group);
    ASSERT_EQ(0, chmod((etc + "/passwd").c_str(), r.readable ? 0644 : 0600));
    const Result run = tidewell_.Run({"-g", Url()});
    SKIP_IF_NO_NAMESPACE(run);
    const std::string said = run.out + ReadFile(tidewell_.report_path());
    EXPECT_EQ(r.exitCode, run.exitCode) << said;
    if (r.exitCode == 75) {
      // Whose primary group it is cannot be told without the user file.
      const std::string cause =
          r.readable
              ? "'" + tmp +
                    "' can be written by another account and is not sticky: its group may write it: "
                    "group '" +
                    getgrgid(r.group)->gr_name + "' (gid " + std::to_string(r.group) +
                    ") is the primary group of the account '"
              : "'" + tmp + "' is not sticky and its group may write it: who is in group " +
                    std::to_string(r.group) +
                    " cannot be told: the user file '/etc/passwd' cannot be read: " + std::strerror(EACCES);
      EXPECT_TRUE(Contains(said, cause)) << said;
      EXPECT_TRUE(Digests(tidewell_.bases()).empty()) << "installed";
      EXPECT_EQ("", PostText());
    } else {
      EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases())) << said;
      EXPECT_EQ("post\n", PostText());
    }
    EXPECT_TRUE(Digests(tmp).empty()) << "left in TMP";
  }
}

// TMP spelled through root's own link in a folder of another account (uid
// 65534, 0755) is refused, as root's folder in that folder is: the account
// could put a folder of its own in the link's place at any time, and the
// run would make its command's script there. While the account swaps the
// link and its own folder without pause, every run is refused, and nothing
// is made in its folder or in the link's target. The same link in a folder
// of root's is followed, and the update and its command run.
TEST_F(TidewellUpdateTest, ATemporaryBaseThroughALinkInAnotherAccountsFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of another account are made as root";
  chmod(tidewell_.root().c_str(), 0755);
  const std::string account = tidewell_.root() + "/w/";
  const std::string safe = tidewell_.root() + "/safe/";
  const std::string own = account + "own/";
  const std::string roots = tidewell_.root() + "/r/";
  MakeFolder(account, 0755, 65534, 65534);
  MakeFolder(own, 0755, 65534, 65534);
  MakeFolder(account + "d/", 0700, 0, 0);
  MakeFolder(safe, 0700, 0, 0);
  MakeFolder(roots, 0755, 0, 0);
  for (const std::string& folder : {account, roots})
    ASSERT_EQ(0, symlink(safe.c_str(), (folder + "L").c_str()));
  const std::string cause = "'" + account + "' is owned by another account (uid 65534)";
  for (const std::string& tmp : {account + "L", account + "d/"}) {
    SCOPED_TRACE(tmp);
    tidewell_.SetEnv("TMP", tmp);
    const Result run = tidewell_.Run({"-g", Url()});
    SKIP_IF_NO_NAMESPACE(run);
    const std::string said = run.out + ReadFile(tidewell_.report_path());
    EXPECT_EQ(75, run.exitCode) << said;
    EXPECT_TRUE(Contains(said, "Access failed to temp dir, " + tmp + ": " + cause)) << said;
  }
  // The account swaps its own folder and root's link, on and on.
  const pid_t swapper = fork();
  if (swapper == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const std::string link = account + "L", folder = account + "own";
    for (;;) {
      renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE);
      usleep(100);
    }
  }
  ASSERT_GT(swapper, 0);
  tidewell_.SetEnv("TMP", account + "L");
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("swapped, run " + std::to_string(attempt));
    const Result run = tidewell_.Run({"-g", Url()});
    const std::string said = run.out + ReadFile(tidewell_.report_path());
    EXPECT_EQ(75, run.exitCode) << said;
    EXPECT_TRUE(Contains(said, cause)) << said;
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  EXPECT_TRUE(Digests(safe).empty()) << "made in the link's target";
  for (const std::string name : {"L", "own"}) {
    struct stat info;
    ASSERT_EQ(0, lstat((account + name).c_str(), &info));
    if (S_ISDIR(info.st_mode)) {
      EXPECT_TRUE(Digests(account + name + "/").empty()) << "made in the account's folder";
    }
  }
  EXPECT_EQ("", PostText());
  EXPECT_TRUE(Digests(tidewell_.bases()).empty()) << "installed";

  tidewell_.SetEnv("TMP", roots + "L");
  const Result run = tidewell_.Run({"-g", Url()});
  EXPECT_EQ(1, run.exitCode) << run.out << ReadFile(tidewell_.report_path());
  EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases()));
  EXPECT_EQ("post\n", PostText());
  EXPECT_TRUE(Digests(safe).empty()) << "left in TMP";
}

// The bases folder is reached through a link that another account owns
// (as a restore by tar or rsync leaves it) in a folder that only root can
// write: that account cannot replace the link, so it is followed, for an
// update and for -s. The same link in a sticky folder that every account
// may write is refused: the sticky bit keeps no link's owner out.
TEST_F(TidewellUpdateTest, ABasesFolderLinkThatOnlyRootCanReplaceIsFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another account are made as root";
  chmod(tidewell_.root().c_str(), 0755);
  const std::string restored = tidewell_.root() + "/restored/";
  const std::string sticky = tidewell_.root() + "/sticky/";
  MakeFolder(restored, 0755, 0, 0);
  MakeFolder(sticky, 01777, 0, 0);
  for (const std::string& folder : {restored, sticky}) {
    ASSERT_EQ(0, symlink(tidewell_.bases().c_str(), (folder + "bases").c_str()));
    ASSERT_EQ(0, lchown((folder + "bases").c_str(), 1000, 1000));
  }
  tidewell_.Set("path", "BasesPath", restored + "bases");
  Result run = tidewell_.Run({"-g", Url()});
  SKIP_IF_NO_NAMESPACE(run);
  std::string said = run.out + ReadFile(tidewell_.report_path());
  EXPECT_EQ(1, run.exitCode) << said;
  EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases())) << said;
  EXPECT_EQ("post\n", PostText());
  WriteFile(tidewell_.root() + "/sites-copy", ReadFile(source_.www() + "updcfg.xml"));
  ASSERT_EQ(0,
            rename((tidewell_.root() + "/sites-copy").c_str(), (tidewell_.bases() + "updcfg.xml").c_str()));
  run = tidewell_.Run({"-s"});
  EXPECT_EQ(0, run.exitCode) << run.out << ReadFile(tidewell_.report_path());
  EXPECT_TRUE(Contains(run.out, "Update sites info (URL and regions)\nhttp://127.0.0.1:9/sites/\t\t*\n"))
      << run.out;

  tidewell_.Set("path", "BasesPath", sticky + "bases");
  const Set installed = Digests(tidewell_.bases());
  source_.Make({{"a.avc", "version 2 of a"}, {"b.avc", "version 1 of b"}}, "02012026 1000");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-g", Url()}, std::vector<std::string>{"-s"}}) {
    SCOPED_TRACE(args[0]);
    WriteFile(tidewell_.report_path(), "");
    run = tidewell_.Run(args);
    said = run.out + ReadFile(tidewell_.report_path());
    EXPECT_EQ(75, run.exitCode) << said;
    EXPECT_TRUE(Contains(said, "'" + sticky + "bases': a link that another account (uid 1000) owns")) << said;
    EXPECT_EQ(installed, Digests(tidewell_.bases()));
  }
  EXPECT_EQ("post\n", PostText());
}

// The bases folder lies in a folder of another account, which puts a link
// to a root-only folder (with an updater configuration file of its own) at
// the folder's name. A run without -g, which reads the sites of
// "updcfg.xml" there, refuses the folder before it reads anything in it.
TEST_F(TidewellUpdateTest, ABasesFolderLinkedByAnotherAccountIsRefusedBeforeItIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of another account are made as root";
  chmod(tidewell_.root().c_str(), 0755);
  const std::string site = tidewell_.root() + "/site/";
  const std::string bases = site + "bases";
  CreatePath(STRING(bases + "/"), nullptr);
  ASSERT_EQ(0, chown(site.c_str(), 65534, 65534));
  tidewell_.Set("path", "BasesPath", bases);
  Result run = tidewell_.Run({"-g", Url()});
  SKIP_IF_NO_NAMESPACE(run);
  ASSERT_EQ(1, run.exitCode) << run.out;
  const std::string outside = tidewell_.root() + "/outside/";
  CreatePath(STRING(outside), nullptr);
  chmod(outside.c_str(), 0700);
  WriteFile(outside + "updcfg.xml", "root's own configuration");
  const Set before = Digests(outside);
  ASSERT_TRUE(AsAccount([&] {
    return rename(bases.c_str(), (bases + ".moved").c_str()) == 0 && symlink(outside.c_str(), bases.c_str()) == 0;
  }));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-s"}}) {
    SCOPED_TRACE(args.empty() ? "update" : "sites");
    WriteFile(tidewell_.report_path(), "");
    run = tidewell_.Run(args);
    const std::string said = run.out + ReadFile(tidewell_.report_path());
    EXPECT_EQ(75, run.exitCode) << said;
    EXPECT_TRUE(Contains(said, "Can't open folder " + bases + "/: '" + bases + "': a link that another account (uid 65534) owns"))
        << said;
    EXPECT_FALSE(Contains(said, "updcfg.xml")) << said;
    EXPECT_EQ(before, Digests(outside));
  }
}

// A folder source that another account (user 65534) owns. Where that account
// puts a link to a device or a FIFO in place of a file that the run fetches
// whole, root's run looks at it without opening it (every open of that name
// carries O_PATH; the FIFO's writer, waiting in its open, stays waiting),
// refuses it as no regular file, fails that file as it fails one it cannot
// open, ends by itself and leaves the installed set as it was. A link to a
// regular file of the source is followed.
TEST_F(TidewellUpdateTest, FolderSourceFileThatIsNoRegularFileIsRefused) {
  if (!FileExists(kStrace)) GTEST_SKIP() << "strace is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the test acts as root against another account";
  chmod(tidewell_.root().c_str(), 0755);  // the account reaches its source folder
  const std::string folder = source_.www() + "folder/";
  source_.Make({{"a.avc", "a, version 1"}, {"b.avc", "b, version 1"}}, "01012026 1000", "", "folder/");
  const Set v1 = source_.bases();
  Result result = tidewell_.Run({"-g", folder});
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell_.report_path());
  ASSERT_EQ(v1, InstalledBases(tidewell_, v1));
  const Set installed = Digests(tidewell_.bases());

  // c.avc is new in version 2: it is fetched whole, never as a difference.
  source_.Make({{"a.avc", "a, version 2"}, {"c.avc", "c, version 2"}}, "02012026 1000", "", "folder/");
  const Set v2 = source_.bases();
  const std::string planted = folder + "bases/c.avc";
  const std::string kept = folder + "c.avc.kept";
  ASSERT_EQ(0, rename(planted.c_str(), kept.c_str()));
  testsupport::RunCommand("chown -R 65534:65534 '" + folder + "'");
  const struct {
    const char* name;
    std::function<bool()> plant;
    bool fifo;
  } refused[] = {
      {"a link to /dev/zero", [&] { return symlink("/dev/zero", planted.c_str()) == 0; }, false},
      {"a FIFO", [&] { return mkfifo(planted.c_str(), 0644) == 0; }, true},
  };
  // Runs the update traced; the planted name is looked at (O_PATH), and
  // never opened otherwise.
  const std::string trace = tidewell_.root() + "/opens";
  // LeakSanitizer cannot work in a traced program and would end it with 1.
  tidewell_.SetEnv("ASAN_OPTIONS", "detect_leaks=0");
  auto runTraced = [&] {
    tidewell_.SetPrefix({kStrace, "-f", "-o", trace, "-e", "trace=open,openat"});
    const Result run = tidewell_.Run({"-g", folder}, 120);
    tidewell_.SetPrefix({});
    std::istringstream lines(ReadFile(trace));
    int opens = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!Contains(line, "\"" + planted + "\"")) continue;
      ++opens;
      EXPECT_TRUE(Contains(line, "O_PATH")) << "the source file was opened: " << line;
    }
    EXPECT_LT(0, opens) << "the source file was never looked at";
    return run;
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(AsAccount([&] {
      unlink(planted.c_str());
      return c.plant();
    }));
    // The account's writer waits in its open of the FIFO until a reader
    // opens it.
    pid_t writer = -1;
    if (c.fifo) {
      writer = fork();
      if (writer == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(open(planted.c_str(), O_WRONLY) >= 0 ? 0 : 3);
      }
      ASSERT_LT(0, writer);
    }
    result = runTraced();
    if (writer > 0) {
      int status = 0;
      EXPECT_EQ(0, waitpid(writer, &status, WNOHANG))
          << "the FIFO's writer was released (status " << status << ")";
      kill(writer, SIGKILL);
      waitpid(writer, &status, 0);
    }
    const std::string said = result.out + ReadFile(tidewell_.report_path());
    EXPECT_NE(-1, result.exitCode) << "the run did not end by itself\n" << said;
    EXPECT_EQ(10, result.exitCode) << said;
    EXPECT_TRUE(Contains(result.out, "Updater logic error related to download process 'bases/c.avc'\n"
                                     "Update 'Test Bases' failed\n"))
        << said;
    EXPECT_TRUE(Contains(said, "Get file error: source '" + planted + "' is not a regular file")) << said;
    EXPECT_EQ(installed, Digests(tidewell_.bases()));
  }

  // A link to a regular file of the source is followed.
  ASSERT_TRUE(AsAccount([&] {
    unlink(planted.c_str());
    return symlink("../c.avc.kept", planted.c_str()) == 0;
  }));
  result = runTraced();
  EXPECT_EQ(1, result.exitCode) << result.out << ReadFile(tidewell_.report_path());
  EXPECT_EQ(v2, InstalledBases(tidewell_, v2));
}

}  // namespace
// An id that no user or group of the system has, for an account that only
// a copy of /etc knows.
uid_t FreeAccountId() {
  for (uid_t id = 3900000 + static_cast<uid_t>(getpid()) % 50000;; ++id) {
    if (!getpwuid(id) && !getgrgid(id)) return id;
  }
}

// Adds to the copy of /etc at `etc` (Tidewell::SetEtc) an account of the
// id `id`, named "vta<id>", with a private group of the same id and name
// that lists no one, as useradd makes one (the user file, the group file
// and the group shadow file); its name.
std::string AddAccountToEtc(const std::string& etc, uid_t id, const std::string& home) {
  const std::string name = "vta" + std::to_string(id), text = std::to_string(id);
  EditDatabase(etc + "/passwd", "", name + ":x:" + text + ":" + text + "::" + home + ":/bin/sh");
  EditDatabase(etc + "/group", "", name + ":x:" + text + ":");
  EditDatabase(etc + "/gshadow", "", name + ":!::");
  return name;
}

// True when others may not read `file` (the group shadow file of a copy
// of /etc, as on the system: an account without its group cannot).
bool OthersCannotRead(const std::string& file) {
  struct stat info;
  return stat(file.c_str(), &info) == 0 && (info.st_mode & S_IROTH) == 0;
}

// An account with a private group (no other member) that starts the
// updater itself, as from its own shell or crontab, with umask 002 and its
// own 0775 folders: the bases, backup and run folders, and TMP and a mirror
// in a folder below its home (0700, then 0755). It cannot read the group
// shadow file, yet what no other account can change works for it as for
// root: the update installs and runs its command, and the mirror is made.
// Where the entry of its group lists another account (in the group file
// and the group shadow file, as gpasswd writes a member), its TMP is
// refused with 75, with the message naming that account, and nothing is
// installed or run. The account and its group exist only in the runs' copy
// of /etc.
TEST_F(TidewellUpdateTest, AnAccountsOwnRunWorksInItsOwnFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "the account's ids are taken from root";
  const struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody here";
  const std::string isNobody = "the account 'nobody' (uid " + std::to_string(nobody->pw_uid) + ")";
  const std::string etc = tidewell_.root() + "/etc";
  ASSERT_TRUE(tidewelltest::CopyEtc(etc));
  ASSERT_TRUE(OthersCannotRead(etc + "/gshadow"));
  tidewell_.SetEtc(etc);
  chmod(tidewell_.root().c_str(), 0755);
  const uid_t account = FreeAccountId();
  const std::string home = tidewell_.root() + "/home/";
  const std::string name = AddAccountToEtc(etc, account, home), id = std::to_string(account);
  for (const std::string& folder :
       {tidewell_.bases(), tidewell_.root() + "/backup/", tidewell_.backup(), tidewell_.run()})
    MakeFolder(folder, 0775, account, account);
  WriteFile(Post(), "");
  ASSERT_EQ(0, chown(Post().c_str(), account, account));
  const std::string tmp = home + "tw/tmp/", mirror = home + "tw/mirror/";
  tidewell_.SetAccount(account, account, 002);
  tidewell_.SetEnv("TMP", tmp);
  std::string posts;
  int version = 1;
  for (const mode_t homeMode : {0700, 0755}) {
    SCOPED_TRACE("home " + std::to_string(homeMode));
    MakeFolder(home, homeMode, account, account);
    for (const std::string& folder : {home + "tw/", tmp, mirror}) MakeFolder(folder, 0775, account, account);
    ++version;
    source_.Make({{"a.avc", "version " + std::to_string(version) + " of a"}, {"b.avc", "version 1 of b"}},
                 "0" + std::to_string(version) + "012026 1000");
    Result run = tidewell_.Run({"-g", Url()});
    SKIP_IF_NO_NAMESPACE(run);
    std::string said = run.out + run.err + ReadFile(tidewell_.report_path());
    EXPECT_EQ(1, run.exitCode) << said;
    EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases())) << said;
    posts += "post\n";
    EXPECT_EQ(posts, PostText()) << said;
    EXPECT_EQ(Set(), Digests(tmp)) << "left in TMP";
    struct stat info;
    ASSERT_EQ(0, stat((tidewell_.bases() + "a.avc").c_str(), &info));
    EXPECT_EQ(account, info.st_uid) << "installed by another than the account";

    run = tidewell_.Run({"-u", mirror, "-g", Url()});
    said = run.out + run.err + ReadFile(tidewell_.report_path());
    EXPECT_EQ(1, run.exitCode) << said;
    EXPECT_EQ(source_.bases(), Digests(mirror + "bases/")) << said;
  }
  EditDatabase(etc + "/group", name, name + ":x:" + id + ":nobody");
  EditDatabase(etc + "/gshadow", name, name + ":!::nobody");
  const Set installed = Digests(tidewell_.bases());
  source_.Make({{"a.avc", "version 9 of a"}, {"b.avc", "version 1 of b"}}, "09012026 1000");
  const Result run = tidewell_.Run({"-g", Url()});
  const std::string said = run.out + ReadFile(tidewell_.report_path());
  EXPECT_EQ(75, run.exitCode) << said;
  EXPECT_TRUE(Contains(said, "Access failed to temp dir, " + tmp + ": '" + home +
                                 "tw/' can be written by another account and is not sticky: its group may "
                                 "write it: group '" +
                                 name + "' (gid " + id + ") lists " + isNobody))
      << said;
  EXPECT_EQ(installed, Digests(tidewell_.bases()));
  EXPECT_EQ(posts, PostText());
  EXPECT_EQ(Set(), Digests(tmp)) << "written in TMP";
}

// An account's own run (as in AnAccountsOwnRunWorksInItsOwnFolders, TMP
// 0700 of its own), killed at its first file renamed into its bases
// folder, leaves its journal (0600, its own) in its own backup folder: with
// umask 002 (the folder 0775, of its private group; an update from version
// 1 to 2) and with umask 022 (0755; from 2 to 3), the account's next run
// recovers from it and installs the new version. With umask 002, while the entry of its group lists another
// account, a run refuses the journal first (10), the message naming that
// account, and changes nothing.
TEST_F(TidewellKillTest, AnAccountsOwnKilledRunIsRecoveredByItsNextRun) {
  if (geteuid() != 0) GTEST_SKIP() << "the account's ids are taken from root";
  const struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody here";
  const std::string isNobody = "the account 'nobody' (uid " + std::to_string(nobody->pw_uid) + ")";
  const std::string etc = tidewell_.root() + "/etc";
  ASSERT_TRUE(tidewelltest::CopyEtc(etc));
  tidewell_.SetEtc(etc);
  chmod(tidewell_.root().c_str(), 0755);
  const uid_t account = FreeAccountId();
  const std::string name = AddAccountToEtc(etc, account, tidewell_.root()), id = std::to_string(account);
  const std::string group = ReadFile(etc + "/group"), shadow = ReadFile(etc + "/gshadow");
  MakeFolder(tidewell_.run(), 0755, account, account);
  // The counting run's trace, written by the account's tracer.
  WriteFile(tidewell_.root() + "/trace", "");
  ASSERT_EQ(0, chown((tidewell_.root() + "/trace").c_str(), account, account));
  const std::string backup = tidewell_.root() + "/backup/";
  const std::string journal = tidewell_.backup() + "transaction.journal";
  testsupport::RemoveTree(backup);
  MakeFolder(tidewell_.bases(), 0775, account, account);
  MakeFolder(backup, 0775, account, account);
  MakeFolder(tidewell_.temp(), 0700, account, account);
  tidewell_.SetAccount(account, account, 002);
  Result result = tidewell_.Run(Update(1));
  SKIP_IF_NO_NAMESPACE(result);
  ASSERT_EQ(1, result.exitCode) << result.out << result.err << ReadFile(tidewell_.report_path());
  // Version 2 with umask 002, then version 3 with umask 022 (the folders
  // as that umask makes them).
  const struct {
    mode_t mask;
    int version;
    const Set& installed;
  } rows[] = {{002, 2, v2_}, {022, 3, v3_}};
  for (const auto& r : rows) {
    const mode_t mask = r.mask;
    SCOPED_TRACE("umask " + std::to_string(mask));
    for (const std::string& folder : {tidewell_.bases(), backup, tidewell_.backup()})
      ASSERT_EQ(0, chmod(folder.c_str(), 0777 & ~mask));
    tidewell_.SetAccount(account, account, mask);
    KillPoints points(tidewell_, Update(r.version), tidewell_.bases());
    bool found = false;
    const Result killed = points.Count(1) ? points.AtCommitRename(false, 0, found) : Result();
    ASSERT_TRUE(found) << "strace cannot trace here, or no file was renamed into the bases folder";
    EXPECT_TRUE(killed.signal == SIGKILL || killed.exitCode == 128 + SIGKILL) << killed.out << killed.err;
    struct stat info;
    ASSERT_EQ(0, lstat(journal.c_str(), &info)) << "the killed run left no journal";
    EXPECT_EQ(account, info.st_uid);
    EXPECT_EQ(0600u, info.st_mode & 07777);
    ASSERT_EQ(0, stat(tidewell_.backup().c_str(), &info));
    EXPECT_EQ(account, info.st_uid);
    EXPECT_EQ(mask == 002, (info.st_mode & S_IWGRP) != 0)
        << "the journal's folder " << std::oct << info.st_mode;
    const Set left = Digests(tidewell_.bases());

    if (mask == 002) {
      EditDatabase(etc + "/group", name, name + ":x:" + id + ":nobody");
      EditDatabase(etc + "/gshadow", name, name + ":!::nobody");
      WriteFile(tidewell_.report_path(), "");
      result = tidewell_.Run(Update(r.version));
      const std::string said = result.out + result.err + ReadFile(tidewell_.report_path());
      EXPECT_EQ(10, result.exitCode) << said;
      EXPECT_TRUE(Contains(said, "Transaction journal '" + journal + "' refused, its folder '" +
                                     tidewell_.backup() +
                                     "': another account can write it: its group may write it: group '" +
                                     name + "' (gid " + id + ") lists " + isNobody))
          << said;
      EXPECT_TRUE(FileExists(journal));
      EXPECT_EQ(left, Digests(tidewell_.bases()));
      WriteFile(etc + "/group", group);
      WriteFile(etc + "/gshadow", shadow);
    }
    WriteFile(tidewell_.report_path(), "");
    result = tidewell_.Run(Update(r.version));
    const std::string said = result.out + result.err + ReadFile(tidewell_.report_path());
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << said;
    EXPECT_EQ(r.installed, Installed()) << said;
    EXPECT_FALSE(FileExists(journal)) << said;
    EXPECT_EQ(std::vector<std::string>(), Leftovers(tidewell_, Mirror()));
  }
}

// A run reads each account database once, however many folders and
// groups it asks about: root's run whose TMP lies below five nested
// folders that a group without members may write (2775 root, each asked
// about at every check of the way to TMP), or below five such folders of
// five groups without members, one each, opens the group file, the user
// file and the group shadow file no more often than one whose TMP lies
// below one such folder, as strace counts the opens; the groups' lines
// follow one longer than the name service's first buffer (a group of
// 3,000 members), at which a look-up in the file would try again. All
// install the bases.
TEST_F(TidewellUpdateTest, ARunReadsEachAccountDatabaseOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of root's groups are made as root";
  if (!FileExists(kStrace)) GTEST_SKIP() << "strace is not installed";
  const std::string etc = tidewell_.root() + "/etc";
  ASSERT_TRUE(tidewelltest::CopyEtc(etc));
  tidewell_.SetEtc(etc);
  chmod(tidewell_.root().c_str(), 0755);
  const gid_t staff = FreeAccountId();
  std::string members = "nobody";
  for (int i = 1; i < 3000; ++i) members += ",nobody";
  const std::string big = "vtb" + std::to_string(staff) + ":x:" + std::to_string(staff + 10) + ":";
  EditDatabase(etc + "/group", "", big + members);
  for (gid_t group = staff; group <= staff + 5; ++group) {
    EditDatabase(etc + "/group", "", "vtg" + std::to_string(group) + ":x:" + std::to_string(group) + ":");
    EditDatabase(etc + "/gshadow", "", "vtg" + std::to_string(group) + ":!::");
  }
  const std::string one = tidewell_.root() + "/one/";
  std::string five = tidewell_.root() + "/", several = tidewell_.root() + "/";
  MakeFolder(one, 02775, 0, staff);
  MakeFolder(one + "tmp/", 0700, 0, 0);
  for (int i = 1; i <= 5; ++i) {
    five += "f" + std::to_string(i) + "/";
    MakeFolder(five, 02775, 0, staff);
    several += "s" + std::to_string(i) + "/";
    MakeFolder(several, 02775, 0, staff + static_cast<gid_t>(i));
  }
  MakeFolder(five + "tmp/", 0700, 0, 0);
  MakeFolder(several + "tmp/", 0700, 0, 0);
  // LeakSanitizer cannot work in a traced program and would end it with 1.
  tidewell_.SetEnv("ASAN_OPTIONS", "detect_leaks=0");
  const std::string trace = tidewell_.root() + "/opens";
  tidewell_.SetPrefix({kStrace, "-f", "-o", trace, "-e", "trace=open,openat"});
  const char* const databases[] = {"/etc/group", "/etc/passwd", "/etc/gshadow"};
  std::map<std::string, int> opens[3];
  int at = 0;
  for (const std::string& tmp : {one + "tmp/", five + "tmp/", several + "tmp/"}) {
    SCOPED_TRACE(tmp);
    testsupport::RemoveTree(tidewell_.bases());
    testsupport::RemoveTree(tidewell_.root() + "/backup/");
    for (const std::string& folder : {tidewell_.bases(), tidewell_.backup()})
      CreatePath(STRING(folder), nullptr);
    tidewell_.SetEnv("TMP", tmp);
    const Result run = tidewell_.Run({"-g", Url()});
    SKIP_IF_NO_NAMESPACE(run);
    EXPECT_EQ(1, run.exitCode) << run.out << run.err;
    EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases()));
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
      for (const char* database : databases) {
        if (Contains(line, "\"" + std::string(database) + "\"") && !Contains(line, "= -1"))
          ++opens[at][database];
      }
    }
    ++at;
  }
  for (const char* database : databases) {
    SCOPED_TRACE(database);
    std::printf("%s opened %d times below one folder, %d below five, %d below five of five groups\n",
                database, opens[0][database], opens[1][database], opens[2][database]);
    EXPECT_LT(0, opens[0][database]) << "not read at all";
    EXPECT_EQ(opens[0][database], opens[1][database]) << "opened more often for five folders than for one";
    EXPECT_EQ(opens[0][database], opens[2][database]) << "opened more often for five groups than for one";
  }
}

// Root's run without the capabilities that override file modes (as a
// service unit may start it: setpriv takes them from its bounding and
// inheritable sets), where the group shadow file is 0000 (as some systems
// ship it), cannot tell who that file lists: a TMP below a 2775 folder of
// a group whose line lists no one, while the shadow file lists 'nobody'
// for it (a member, then an administrator), is refused with 75, the
// message naming the file that cannot be read, and nothing is installed
// or run; a TMP that only root can write still works. In the runs' copy
// of /etc.
TEST_F(TidewellUpdateTest, RootThatCannotReadTheShadowGroupFileRefusesWhatItCannotJudge) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of root's groups are made as root";
  const char setpriv[] = "/usr/bin/setpriv";
  if (!FileExists(setpriv)) GTEST_SKIP() << "setpriv is not installed";
  const std::string etc = tidewell_.root() + "/etc";
  ASSERT_TRUE(tidewelltest::CopyEtc(etc));
  tidewell_.SetEtc(etc);
  chmod(tidewell_.root().c_str(), 0755);
  const gid_t staff = FreeAccountId();
  const std::string name = "vtg" + std::to_string(staff), id = std::to_string(staff);
  EditDatabase(etc + "/group", "", name + ":x:" + id + ":");
  const std::string shadow = ReadFile(etc + "/gshadow");
  const std::string local = tidewell_.root() + "/local/", tmp = local + "tmp/";
  MakeFolder(local, 02775, 0, staff);
  MakeFolder(tmp, 0700, 0, 0);
  tidewell_.SetPrefix({setpriv, "--inh-caps=-dac_override,-dac_read_search",
                       "--bounding-set=-dac_override,-dac_read_search", "--"});
  const std::string cause =
      "Access failed to temp dir, " + tmp + ": '" + local +
      "' is not sticky and its group may write it: who is in group " + id +
      " cannot be told: the group shadow file '/etc/gshadow' cannot be read: " + std::strerror(EACCES);
  for (const std::string& line : {name + ":!::nobody", name + ":!:nobody:"}) {
    SCOPED_TRACE(line);
    WriteFile(etc + "/gshadow", shadow);
    EditDatabase(etc + "/gshadow", "", line);
    ASSERT_EQ(0, chmod((etc + "/gshadow").c_str(), 0));
    tidewell_.SetEnv("TMP", tmp);
    const Result run = tidewell_.Run({"-g", Url()});
    SKIP_IF_NO_NAMESPACE(run);
    const std::string said = run.out + run.err + ReadFile(tidewell_.report_path());
    EXPECT_EQ(75, run.exitCode) << said;
    EXPECT_TRUE(Contains(said, cause)) << said;
    EXPECT_TRUE(Digests(tidewell_.bases()).empty()) << "installed";
    EXPECT_EQ("", PostText());
    EXPECT_EQ(Set(), Digests(tmp)) << "written in TMP";
  }
  tidewell_.SetEnv("TMP", tidewell_.temp());
  const Result run = tidewell_.Run({"-g", Url()});
  const std::string said = run.out + run.err + ReadFile(tidewell_.report_path());
  EXPECT_EQ(1, run.exitCode) << said;
  EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases())) << said;
  EXPECT_EQ("post\n", PostText()) << said;
}

// Empties the bases and backup folders, for a run that installs again.
void EmptyBases(const Tidewell& tidewell) {
  testsupport::RemoveTree(tidewell.bases());
  testsupport::RemoveTree(tidewell.root() + "/backup/");
  for (const std::string& folder : {tidewell.bases(), tidewell.backup()}) CreatePath(STRING(folder), nullptr);
}

// A group that lists no one but has a password that a non-member can use
// (newgrp and sg let any account that knows it in) has members that no
// list tells: a TMP below a 2775 folder of it is refused with 75, naming
// where the password is: the group shadow file's entry, or the group
// file's own field where the shadow file has no entry (or there is no
// shadow file). A locked or empty password, a group file's password that
// the shadow file's locked one replaces, and no password at all work. The
// name service's configuration names a source whose module this program
// cannot load: the run's output says it is not read. In the runs' copy of
// /etc.
TEST_F(TidewellUpdateTest, AGroupThatItsPasswordLetsAnyAccountJoinIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of root's groups are made as root";
  const std::string etc = tidewell_.root() + "/etc";
  ASSERT_TRUE(tidewelltest::CopyEtc(etc));
  tidewell_.SetEtc(etc);
  WriteFile(etc + "/nsswitch.conf", "passwd: files\ngroup: files vantor-absent\nshadow: files\n");
  chmod(tidewell_.root().c_str(), 0755);
  const gid_t staff = FreeAccountId();
  const std::string name = "vtg" + std::to_string(staff), id = std::to_string(staff);
  const std::string group = ReadFile(etc + "/group"), shadow = ReadFile(etc + "/gshadow");
  const std::string local = tidewell_.root() + "/local/", tmp = local + "tmp/";
  MakeFolder(local, 02775, 0, staff);
  MakeFolder(tmp, 0700, 0, 0);
  tidewell_.SetEnv("TMP", tmp);
  const std::string hash =
      "$6$vantortest$8yFYynUy.pG4fxDDp0Pwhlmx743oitpbDREltvjniUf2b2aOh8f6QtSls7omtl6OMQ"
      "mMpmEraKxKCOcbul5p41";
  const std::string kNoShadowFile = "(none)";
  const std::string refused = "Access failed to temp dir, " + tmp + ": '" + local +
                              "' is not sticky and its group may write it: who is in group " + id +
                              " cannot be told: group '" + name + "' (gid " + id + ") has a password in ";
  const struct {
    const char* name;
    std::string password;  // of the group file's line
    std::string shadow;    // the shadow file's line, "" for none, or kNoShadowFile
    std::string cause;     // "" where the run works
  } rows[] = {
      {"a password in the shadow file", "x",
       name + ":" + hash + "::", refused + "the group shadow file '/etc/gshadow'"},
      {"a password in the group file, no entry in the shadow file", hash, "",
       refused + "the group file '/etc/group'"},
      {"a password in the group file, no shadow file", hash, kNoShadowFile,
       refused + "the group file '/etc/group'"},
      {"a locked password", "x", name + ":!" + hash + "::", ""},
      {"a password locked with '*'", "x", name + ":*::", ""},
      {"an empty password", "x", name + ":::", ""},
      {"the group file's password replaced by the shadow file's locked one", hash, name + ":!::", ""},
      {"no password", "x", name + ":!::", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EmptyBases(tidewell_);
    WriteFile(etc + "/group", group + name + ":" + r.password + ":" + id + ":\n");
    WriteFile(etc + "/gshadow",
              shadow + (r.shadow.empty() || r.shadow == kNoShadowFile ? "" : r.shadow + "\n"));
    if (r.shadow == kNoShadowFile) {
      ASSERT_EQ(0, unlink((etc + "/gshadow").c_str()));
    }
    const Result run = tidewell_.Run({"-g", Url()});
    SKIP_IF_NO_NAMESPACE(run);
    const std::string said = run.out + run.err + ReadFile(tidewell_.report_path());
    EXPECT_TRUE(Contains(said, "The group source 'vantor-absent' of /etc/nsswitch.conf is not read")) << said;
    EXPECT_FALSE(Contains(said, hash)) << "the password's hash is shown";
    if (r.cause.empty()) {
      EXPECT_EQ(1, run.exitCode) << said;
      EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases())) << said;
      continue;
    }
    EXPECT_EQ(75, run.exitCode) << said;
    EXPECT_TRUE(Contains(said, r.cause)) << said;
    EXPECT_TRUE(Digests(tidewell_.bases()).empty()) << "installed";
    EXPECT_EQ(Set(), Digests(tmp)) << "written in TMP";
  }
}

// The lines that say which sources of the name service's configuration
// this program cannot load, written when the run first judges a folder of
// a group (a TMP below a 2775 folder of a group that lists no one, which
// works), follow the output mode as the run's other normal-mode lines do:
// printed in the normal mode only, not with KeepSilent, -q or -e, and
// always in the report log. In the runs' copy of /etc.
TEST_F(TidewellUpdateTest, UnreadAccountSourcesAreSaidAsTheOutputModeSays) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of root's groups are made as root";
  const std::string etc = tidewell_.root() + "/etc";
  ASSERT_TRUE(tidewelltest::CopyEtc(etc));
  tidewell_.SetEtc(etc);
  WriteFile(etc + "/nsswitch.conf",
            "passwd: files vantor-absent\ngroup: files vantor-absent\nshadow: files\n");
  chmod(tidewell_.root().c_str(), 0755);
  const gid_t staff = FreeAccountId();
  const std::string id = std::to_string(staff);
  EditDatabase(etc + "/group", "", "vtg" + id + ":x:" + id + ":");
  const std::string local = tidewell_.root() + "/local/", tmp = local + "tmp/";
  MakeFolder(local, 02775, 0, staff);
  MakeFolder(tmp, 0700, 0, 0);
  tidewell_.SetEnv("TMP", tmp);
  const std::string lines[] = {
      "The group source 'vantor-absent' of /etc/nsswitch.conf is not read: this program cannot load its "
      "module "
      "libnss_vantor-absent.so.2, so the memberships it holds are not seen",
      "The passwd source 'vantor-absent' of /etc/nsswitch.conf is not read: this program cannot load its "
      "module "
      "libnss_vantor-absent.so.2, so the primary groups it holds are not seen",
  };
  const struct {
    const char* name;
    const char* keepSilent;  // the configuration's KeepSilent, "" for none
    std::vector<std::string> options;
    bool printed;  // the lines are printed; else nothing is
  } modes[] = {
      {"the normal mode", "", {}, true},
      {"KeepSilent", "yes", {}, false},
      {"-q", "", {"-q"}, false},
      {"-e", "", {"-e"}, false},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    EmptyBases(tidewell_);
    unlink(tidewell_.report_path().c_str());
    tidewell_.Set("updater.options", "KeepSilent", m.keepSilent);
    std::vector<std::string> args = m.options;
    args.insert(args.end(), {"-g", Url()});
    const Result run = tidewell_.Run(args);
    SKIP_IF_NO_NAMESPACE(run);
    const std::string report = ReadFile(tidewell_.report_path());
    EXPECT_EQ(1, run.exitCode) << run.out << run.err << report;
    EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases())) << report;
    for (const std::string& line : lines) {
      EXPECT_TRUE(Contains(report, line)) << report;
      EXPECT_EQ(m.printed, Contains(run.out, line + "\n")) << run.out;
    }
    if (!m.printed) {
      EXPECT_EQ("", run.out);
    }
  }
}

// Root inside a user namespace of its own sees a folder of a group that
// the namespace does not map as one of the overflow gid; where the maps
// give the overflow ids to ids of their own too (as ranges of subordinate
// ids do), the folder's group may be that id or any unmapped one. Either
// way who is in that group cannot be told, so a TMP below a 2775 folder of
// it is refused with 75 naming the overflow id, whether some account has
// the overflow gid as its primary group (as in the system's databases) or
// none has; so is one below a folder of an owner the namespace does not
// map. A TMP below a 2775 folder of root's own group, which the namespace
// maps, still works there. With each map: root mapped to root alone
// (unshare -U -r), and beside it a range of subordinate ids that covers
// the overflow ids, or the overflow ids alone (written by a stand-in for
// newuidmap and newgidmap, which unshare calls with the whole map: the
// shadow suite's would grant only the ranges /etc/subuid lists). In the
// runs' copy of /etc; the real group lists 'nobody'.
TEST_F(TidewellUpdateTest, RootInAUserNamespaceCannotJudgeAFolderOfAnUnmappedGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of other groups are made as root";
  const char unshare[] = "/usr/bin/unshare";
  if (!FileExists(unshare)) GTEST_SKIP() << "unshare is not installed";
  const struct group* rootGroup = getgrgid(0);
  if (!rootGroup || (rootGroup->gr_mem && rootGroup->gr_mem[0]))
    GTEST_SKIP() << "root's group has other members here";
  const std::string etc = tidewell_.root() + "/etc";
  ASSERT_TRUE(tidewelltest::CopyEtc(etc));
  tidewell_.SetEtc(etc);
  chmod(tidewell_.root().c_str(), 0755);
  const gid_t crew = FreeAccountId();
  const std::string id = std::to_string(crew);
  EditDatabase(etc + "/group", "", "vtg" + id + ":x:" + id + ":nobody");
  EditDatabase(etc + "/gshadow", "", "vtg" + id + ":!::nobody");
  const std::string users = ReadFile(etc + "/passwd");
  // The user file without the accounts whose primary group is 65534.
  std::string noOverflowMembers;
  std::istringstream lines(users);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cut(line);
    for (std::string field; std::getline(cut, field, ':');) fields.push_back(field);
    if (fields.size() < 4 || fields[3] != "65534") noOverflowMembers += line + "\n";
  }
  const std::string crews = tidewell_.root() + "/crew/", owned = tidewell_.root() + "/owned/";
  const std::string own = tidewell_.root() + "/rootgroup/";
  MakeFolder(crews, 02775, 0, crew);
  MakeFolder(crews + "tmp/", 0700, 0, 0);
  MakeFolder(owned, 0755, crew, 0);
  MakeFolder(owned + "tmp/", 0700, 0, 0);
  MakeFolder(own, 02775, 0, 0);
  MakeFolder(own + "tmp/", 0700, 0, 0);
  // Writes the map that unshare gives it ("<pid> <inside> <outside>
  // <count>..."), in one write, as newuidmap and newgidmap do.
  const std::string tools = tidewell_.root() + "/maptools/";
  CreatePath(STRING(tools), nullptr);
  const std::string writeMap = R"(#!/bin/sh
pid=$1
shift
map=
while [ $# -ge 3 ]; do
  map="$map$1 $2 $3\n"
  shift 3
done
printf "$map" >/proc/$pid/)";
  for (const char* kind : {"uid", "gid"}) {
    const std::string tool = tools + "new" + kind + "map";
    WriteFile(tool, writeMap + kind + "_map\n");
    ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  }
  const char* const path = std::getenv("PATH");
  tidewell_.SetEnv("PATH", tools + ":" + (path ? path : "/usr/bin:/bin"));
  const std::string unmappedGroup =
      "'" + crews +
      "' is not sticky and its group may write it: its group shows as gid 65534, the overflow id of this "
      "run's user namespace, as does every group that the namespace does not map: who is in it cannot be "
      "told";
  const struct {
    const char* name;
    std::vector<std::string> ranges;  // unshare's options that map more than root
  } maps[] = {
      {"root alone", {}},
      {"root and subordinate ids over the overflow ids",
       {"--map-users=200001,1,65535", "--map-groups=200001,1,65535"}},
      {"root and the overflow ids", {"--map-users=65534,65534,1", "--map-groups=65534,65534,1"}},
  };
  const struct {
    const char* name;
    std::string tmp, users;
    std::string cause;  // "" where the run works
  } rows[] = {
      {"a group that is not mapped, an account's primary group 65534", crews + "tmp/", users, unmappedGroup},
      {"a group that is not mapped, no account's primary group 65534", crews + "tmp/", noOverflowMembers,
       unmappedGroup},
      {"an owner that is not mapped", owned + "tmp/", users,
       "'" + owned +
           "': its owner shows as uid 65534, the overflow id of this run's user namespace, as does every "
           "owner that the namespace does not map: whose it is cannot be told"},
      {"root's own group", own + "tmp/", users, ""},
  };
  for (const auto& m : maps) {
    SCOPED_TRACE(m.name);
    std::vector<std::string> prefix = {unshare, "-U", "-r"};
    prefix.insert(prefix.end(), m.ranges.begin(), m.ranges.end());
    prefix.push_back("--");
    tidewell_.SetPrefix(prefix);
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      EmptyBases(tidewell_);
      WriteFile(etc + "/passwd", r.users);
      tidewell_.SetEnv("TMP", r.tmp);
      const Result run = tidewell_.Run({"-g", Url()});
      SKIP_IF_NO_NAMESPACE(run);
      const std::string said = run.out + run.err + ReadFile(tidewell_.report_path());
      if (r.cause.empty()) {
        EXPECT_EQ(1, run.exitCode) << said;
        EXPECT_EQ(source_.bases(), InstalledBases(tidewell_, source_.bases())) << said;
        continue;
      }
      EXPECT_EQ(75, run.exitCode) << said;
      EXPECT_TRUE(Contains(said, "Access failed to temp dir, " + r.tmp + ": " + r.cause)) << said;
      EXPECT_FALSE(Contains(said, "is the primary group of")) << said;
      EXPECT_TRUE(Digests(tidewell_.bases()).empty()) << "installed";
      EXPECT_EQ(Set(), Digests(r.tmp)) << "written in TMP";
    }
  }
}
