// scripts/run-server.sh run again while its server runs: it says so and
// changes nothing. The script runs from a copy of the checkout's scripts
// folder in which the steps it would take before starting the server
// (installing, building, making the bases) are stand-ins that note that
// they ran, the build ending the script; a process named vantord stands for
// the running server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
