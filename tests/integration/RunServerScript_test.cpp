// scripts/run-server.sh run again while its server runs: it says so and
// changes nothing. The script runs from a copy of the checkout's scripts
// folder in which the steps it would take before starting the server
// (installing, building, making the bases) are stand-ins that note that
// they ran, the build ending the script; a process named vantord stands for
// the running server.
//
// The README's set-up command and its trial of the updater, as written
// there, in a copy of the checkout whose build/product is this test tree:
// only installing and building are stand-ins. The server listens on the
// address of the copy's etc/vantord.conf, and the script says so.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(RunServerScript, RunAgainWhileTheServerRunsChangesNothing) {
  const testsupport::TempDir top;
  ASSERT_EQ(0, mkdir(top.file("scripts").c_str(), 0755));
  WriteFile(top.file("scripts/run-server.sh"), ReadFile(testsupport::SourceDir() + "/scripts/run-server.sh"));
  for (const char* step : {"install-deps.sh", "sample-bases.sh", "run-program"}) {
    const std::string path = top.file(std::string("scripts/") + step);
    WriteFile(path, std::string("#!/bin/sh\necho ") + step + " >> " + top.file("steps") + "\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0755));
  }
  ASSERT_EQ(0, mkdir(top.file("bin").c_str(), 0755));
  WriteFile(top.file("bin/cmake"), "#!/bin/sh\necho cmake >> " + top.file("steps") + "\nexit 1\n");
  ASSERT_EQ(0, chmod(top.file("bin/cmake").c_str(), 0755));
  // The operator's edits since the server started.
  ASSERT_EQ(0, mkdir(top.file("run").c_str(), 0755));
  ASSERT_EQ(0, mkdir(top.file("run/bases").c_str(), 0755));
  WriteFile(top.file("run/vantord.conf"), "# edited by the operator\n");
  WriteFile(top.file("run/bases/orv.set"), "the operator's set\n");

  struct Case {
    const char* what;
    const char* server;  // the command whose process the pid file names
    bool running;
  };
  const Case cases[] = {
      {"the server runs", "exec -a vantord sleep 120", true},
      // A stale pid file whose number another program took: not taken for
      // the server (the script goes on, here into the stand-in steps).
      {"another program has the pid", "exec sleep 120", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(top.file("steps").c_str());
    const pid_t server = testsupport::StartCommand(std::string("exec bash -c '") + c.server + "'");
    ASSERT_GT(server, 0);
    // The process has taken its name once the shells have run exec.
    ASSERT_TRUE(vantordtest::WaitFor(
        [&] {
          const std::string command = ReadFile("/proc/" + std::to_string(server) + "/cmdline");
          return command.find("bash") == std::string::npos && command.find("120") != std::string::npos;
        },
        30));
    WriteFile(top.file("run/vantord.pid"), std::to_string(server) + "\n");
    const std::string out = top.file("out");
    const pid_t script = testsupport::StartCommand("PATH=" + top.file("bin") + ":$PATH bash " +
                                                   top.file("scripts/run-server.sh") + " > " + out + " 2>&1 < /dev/null");
    ASSERT_GT(script, 0);
    const std::vector<testsupport::CommandEnd> ends = testsupport::WaitCommands({script}, 60);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    if (c.running) {
      EXPECT_NE(0, ends[0].status);
      EXPECT_EQ("vantord is already running (pid " + std::to_string(server) + "); stop it first.\n", ReadFile(out));
      EXPECT_FALSE(testsupport::FileExists(top.file("steps"))) << ReadFile(top.file("steps"));
      EXPECT_EQ("# edited by the operator\n", ReadFile(top.file("run/vantord.conf")));
      EXPECT_EQ("the operator's set\n", ReadFile(top.file("run/bases/orv.set")));
    } else {
      EXPECT_NE(0, ends[0].status);
      EXPECT_EQ("install-deps.sh\ncmake\n", ReadFile(top.file("steps"))) << ReadFile(out);
    }
  }
}

// The lines of the indented blocks that follow the README's line `heading`
// up to the next heading, block by block.
std::vector<std::vector<std::string>> ReadmeBlocks(const std::string& heading) {
  std::istringstream readme(ReadFile(testsupport::SourceDir() + "/README.md"));
  std::vector<std::vector<std::string>> blocks;
  std::string line;
  bool found = false;
  bool inBlock = false;
  while (std::getline(readme, line)) {
    if (!found) {
      found = line == heading;
    } else if (line.compare(0, 3, "## ") == 0) {
      break;
    } else if (line.compare(0, 4, "    ") == 0) {
      if (!inBlock) blocks.emplace_back();
      blocks.back().push_back(line.substr(4));
      inBlock = true;
    } else {
      inBlock = false;
    }
  }
  return blocks;
}

// Runs a command line in `top` with the stand-ins first on the PATH: its
// status (-1 when it outlived the bound) and its output.
int RunIn(const std::string& top, const std::string& line, std::string* out) {
  const std::string file = top + "/line-output";
  testsupport::WriteFile(top + "/line", line + "\n");
  const pid_t pid = testsupport::StartCommand("cd " + top + " && PATH=" + top + "/bin:$PATH bash " + top +
                                              "/line > " + file + " 2>&1 < /dev/null");
  const int status = testsupport::WaitCommands({pid}, 600)[0].status;
  *out = ReadFile(file);
  return status;
}

TEST(RunServerScript, ReadmeSetUpAndUpdaterTrialRunAsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "the README's set-up and trial run as root";
  if (testsupport::RunCommand("unshare --mount true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespace for the trial's install information";
  const auto setUp = ReadmeBlocks("## Set-up and trying it (a fresh Debian machine, as root)");
  const auto trial = ReadmeBlocks("## Trying the updater");
  ASSERT_FALSE(setUp.empty());
  ASSERT_EQ(std::vector<std::string>{"bash scripts/run-server.sh"}, setUp[0]);
  // The commands, then what the line that updates to source-2 prints.
  ASSERT_EQ(2u, trial.size());

  const testsupport::TempDir dir;
  const std::string top = dir.path();
  const std::string source = testsupport::SourceDir();
  ASSERT_EQ(0, testsupport::RunCommand("cp -r '" + source + "/scripts' '" + source + "/etc' '" + source +
                                       "/README.md' " + top + "/ && ln -s '" + source + "/engine' " + top +
                                       "/engine && mkdir " + top + "/build " + top + "/bin && ln -s '" +
                                       testsupport::BinaryDir() + "' " + top + "/build/product"));
  // Installing and building: done already (the test tree's programs and
  // key), so they are stand-ins that do nothing.
  WriteFile(top + "/scripts/install-deps.sh", "#!/bin/sh\n");
  WriteFile(top + "/bin/cmake", "#!/bin/sh\n");
  ASSERT_EQ(0, chmod((top + "/bin/cmake").c_str(), 0755));
  // A port of this test's own, in the configuration the script copies.
  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  const std::string conf = ReadFile(top + "/etc/vantord.conf");
  const std::string shipped = "listenaddress = 127.0.0.1:1344\n";
  ASSERT_NE(std::string::npos, conf.find(shipped));
  WriteFile(top + "/etc/vantord.conf",
            std::regex_replace(conf, std::regex(shipped), "listenaddress = 127.0.0.1:" + port + "\n"));

  struct StopServer {
    std::string pidFile;
    ~StopServer() {
      const std::string text = testsupport::FileExists(pidFile) ? ReadFile(pidFile) : "";
      const pid_t pid = static_cast<pid_t>(atoi(text.c_str()));
      if (pid <= 1 || kill(pid, SIGTERM) != 0) return;
      vantordtest::WaitFor([&] { return kill(pid, 0) != 0; }, 120);
    }
  } stop{top + "/run/vantord.pid"};
  std::string out;
  ASSERT_EQ(0, RunIn(top, setUp[0][0], &out)) << out;
  const std::string pid = testsupport::FileExists(top + "/run/vantord.pid") ? ReadFile(top + "/run/vantord.pid") : "";
  EXPECT_NE(std::string::npos,
            out.find("vantord is running on 127.0.0.1:" + port + " (pid " + pid.substr(0, pid.find('\n')) + ")"))
      << out;
  EXPECT_NE(std::string::npos, out.find("c-icap-client -i 127.0.0.1 -p " + port + " -s av/respmod")) << out;

  // Each line of the trial ends with the status its comment names, else 0.
  const std::regex named("# exit status ([0-9]+)");
  bool shown = false;
  for (const std::string& line : trial[0]) {
    SCOPED_TRACE(line);
    std::smatch match;
    const int expected = std::regex_search(line, match, named) ? std::stoi(match[1]) : 0;
    EXPECT_EQ(expected, RunIn(top, line, &out)) << out;
    if (line.find("source-2/") == std::string::npos) continue;
    // The lines shown, in their order, with the checkout's folder in place
    // of CHECKOUT; "..." stands for any lines.
    shown = true;
    std::istringstream printed(out);
    std::string got;
    for (const std::string& want : trial[1]) {
      if (want == "...") continue;
      const std::string expanded = std::regex_replace(want, std::regex("CHECKOUT"), top);
      while (std::getline(printed, got) && got != expanded) {
      }
      EXPECT_EQ(expanded, got) << out;
    }
  }
  EXPECT_TRUE(shown);
}

}  // namespace
