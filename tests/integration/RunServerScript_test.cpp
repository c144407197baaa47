// scripts/run-server.sh run again while its server runs: it says so and
// changes nothing. The script runs from a copy of the checkout's scripts
// folder in which the steps it would take before starting the server
// (installing, building, making the bases) are stand-ins that note that
// they ran, the build ending the script; a process named vantord stands for
// the running server.
//
// Each start makes run/bases/ and run/notify/ anew from etc/.
//
// The README's set-up command and its trial of the updater, as written
// there, in a copy of the checkout whose build/product is this test tree:
// only installing and building are stand-ins. The server listens on the
// address of the copy's etc/vantord.conf, and the script says so.
//
// scripts/try-updater.sh and the tidewell it makes, with stand-ins for the
// product's programs: an ordinary account gets a status of their own and
// nothing is made or run; the install information is shown to tidewell
// wherever the checkout lies, and nothing else is covered.
//
// scripts/install-deps.sh against stand-ins for the package and service
// tools: the services of packages installed before keep their boot state.
//
// scripts/bench-icap.sh against stand-ins for the servers, the load program
// and the ICAP client: its servers listen below the ephemeral ports, or on
// the caller's, and a scanning server that does not block its test file
// stops it before anything is timed.
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

void WriteProgram(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  ASSERT_EQ(0, chmod(path.c_str(), 0755)) << path;
}

// Runs a bash script in a mount namespace of its own: its status, its
// output in `out`.
int RunInMountNamespace(const testsupport::TempDir& dir, const std::string& script, std::string* out) {
  WriteFile(dir.file("namespace-script"), script);
  const int status =
      testsupport::RunCommand("unshare --mount --propagation private bash " + dir.file("namespace-script") +
                              " > " + dir.file("namespace-out") + " 2>&1 < /dev/null");
  *out = ReadFile(dir.file("namespace-out"));
  return status;
}

bool MountNamespaces() { return testsupport::RunCommand("unshare --mount true 2>/dev/null") == 0; }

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
// status (-1 when it outlived the bound of `limit` seconds) and its output.
int RunIn(const std::string& top, const std::string& line, std::string* out, double limit = 600) {
  const std::string file = top + "/line-output";
  testsupport::WriteFile(top + "/line", line + "\n");
  const pid_t pid = testsupport::StartCommand("cd " + top + " && PATH=" + top + "/bin:$PATH bash " + top +
                                              "/line > " + file + " 2>&1 < /dev/null");
  const int status = testsupport::WaitCommands({pid}, limit)[0].status;
  *out = ReadFile(file);
  return status;
}

TEST(RunServerScript, EachStartMakesTheBasesAndPagesAnew) {
  const testsupport::TempDir top;
  ASSERT_EQ(0, testsupport::RunCommand("mkdir -p " + top.file("scripts") + " " + top.file("bin") + " " +
                                       top.file("etc/notify") + " " + top.file("run/bases") + " " +
                                       top.file("run/notify")));
  WriteFile(top.file("scripts/run-server.sh"), ReadFile(testsupport::SourceDir() + "/scripts/run-server.sh"));
  WriteFile(top.file("etc/vantord.conf"), "user = @USER@\n");
  WriteFile(top.file("etc/notify/infected.html"), "the sample page\n");
  WriteProgram(top.file("scripts/install-deps.sh"), "#!/bin/sh\n");
  WriteProgram(top.file("bin/cmake"), "#!/bin/sh\n");
  WriteProgram(top.file("scripts/sample-bases.sh"), "#!/bin/sh\necho the sample set > \"$2/orv.set\"\n");
  // The server's start: a pid file that names no process, so the script
  // ends at once, saying that the server did not start.
  WriteProgram(top.file("scripts/run-program"),
               "#!/bin/sh\necho none > " + top.file("run/vantord.pid") + "\n");
  // Left by an earlier start: an operator's base file, a page of an earlier
  // version.
  WriteFile(top.file("run/bases/added.avc"), "added by hand\n");
  WriteFile(top.file("run/bases/orv.set"), "an edited set\n");
  WriteFile(top.file("run/notify/old.html"), "an old page\n");
  std::string out;
  EXPECT_EQ(1, RunIn(top.path(), "bash scripts/run-server.sh", &out));
  EXPECT_NE(std::string::npos, out.find("vantord did not start")) << out;
  EXPECT_FALSE(testsupport::FileExists(top.file("run/bases/added.avc")));
  EXPECT_EQ("the sample set\n", ReadFile(top.file("run/bases/orv.set")));
  EXPECT_FALSE(testsupport::FileExists(top.file("run/notify/old.html")));
  EXPECT_EQ("the sample page\n", ReadFile(top.file("run/notify/infected.html")));
}

// The server `daemon`, which runs, holds none of the descriptors of the
// script that started it in `top` (RunIn): not the pipe its output went
// into (named in top/pipe-name), not its error output, not the script;
// its standard descriptors are /dev/null and run/log/vantord.out.
void ExpectNoDescriptorOfTheScript(pid_t daemon, const std::string& top) {
  ASSERT_GT(daemon, 1);
  ASSERT_EQ(0, kill(daemon, 0)) << "the server does not run";
  std::string pipe = ReadFile(top + "/pipe-name");
  pipe = pipe.substr(0, pipe.find('\n'));
  ASSERT_EQ(0u, pipe.rfind("pipe:", 0)) << pipe;
  const std::string fds = "/proc/" + std::to_string(daemon) + "/fd";
  std::string held;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[4096];
    const ssize_t length = readlink((fds + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (length > 0) held += std::to_string(fd) + " " + std::string(target, static_cast<size_t>(length)) + "\n";
  }
  SCOPED_TRACE("the server's descriptors:\n" + held);
  std::istringstream lines(held);
  std::string line;
  int standard = 0;
  while (std::getline(lines, line)) {
    const int fd = atoi(line.c_str());
    const std::string target = line.substr(line.find(' ') + 1);
    EXPECT_NE(pipe, target) << fd;
    EXPECT_NE(top + "/line-output", target) << fd;
    EXPECT_NE(0u, target.rfind(top + "/scripts/", 0)) << fd;
    if (fd > 2) continue;
    ++standard;
    EXPECT_TRUE(target == "/dev/null" || target == top + "/run/log/vantord.out") << fd;
  }
  EXPECT_EQ(3, standard);
}

// A copy of the checkout at `top` for the README's set-up command whose
// build/product is this test tree: installing and building are stand-ins
// that do nothing. The configuration the script copies listens on a free
// port of this test's, `port`, in place of whatever address the checkout's
// configuration has (the README tells users to change it).
void MakeSetUpCheckout(const std::string& top, std::string* port) {
  const std::string source = testsupport::SourceDir();
  ASSERT_EQ(0, testsupport::RunCommand("cp -r '" + source + "/scripts' '" + source + "/etc' '" + source +
                                       "/README.md' " + top + "/ && ln -s '" + source + "/engine' " + top +
                                       "/engine && mkdir " + top + "/build " + top + "/bin && ln -s '" +
                                       testsupport::BinaryDir() + "' " + top + "/build/product"));
  WriteFile(top + "/scripts/install-deps.sh", "#!/bin/sh\n");
  WriteFile(top + "/bin/cmake", "#!/bin/sh\n");
  ASSERT_EQ(0, chmod((top + "/bin/cmake").c_str(), 0755));
  *port = std::to_string(testsupport::FreeLoopbackPort());
  const std::string conf = ReadFile(top + "/etc/vantord.conf");
  const std::regex listen("(^|\n)[ \t]*listenaddress[ \t]*=[^\n]*");
  ASSERT_TRUE(std::regex_search(conf, listen)) << conf;
  WriteFile(top + "/etc/vantord.conf", std::regex_replace(conf, listen, "$1listenaddress = 127.0.0.1:" + *port));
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
  std::string port;
  ASSERT_NO_FATAL_FAILURE(MakeSetUpCheckout(top, &port));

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
  // Its output on a pipe (as with `| tee setup.log`), whose name is noted:
  // the line returns while the server runs.
  EXPECT_EQ(0, RunIn(top, setUp[0][0] + " | { readlink /proc/self/fd/0 > pipe-name; cat; }", &out, 180)) << out;
  const std::string pid = testsupport::FileExists(top + "/run/vantord.pid") ? ReadFile(top + "/run/vantord.pid") : "";
  ExpectNoDescriptorOfTheScript(static_cast<pid_t>(atoi(pid.c_str())), top);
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

// The README's set-up command in a pid namespace that shares the host's
// /proc (`unshare --pid --fork`; the script is not the namespace's first
// process), where /proc's numbers are the host's: the script learns that
// the server answers from a connection to the address it listens on, says
// where it runs, with the number the namespace gives it, and returns; the
// Stop line it prints, run as printed in the namespace, stops the server.
TEST(RunServerScript, ReadmeSetUpInAPidNamespaceThatSharesTheHostsProc) {
  if (geteuid() != 0) GTEST_SKIP() << "the README's set-up runs as root";
  if (testsupport::RunCommand("unshare --pid --fork --kill-child true 2>/dev/null") != 0)
    GTEST_SKIP() << "no pid namespace here";
  const auto setUp = ReadmeBlocks("## Set-up and trying it (a fresh Debian machine, as root)");
  ASSERT_FALSE(setUp.empty());
  const testsupport::TempDir dir;
  const std::string top = dir.path();
  std::string port;
  ASSERT_NO_FATAL_FAILURE(MakeSetUpCheckout(top, &port));
  // The namespace's first process runs the set-up, then, once told, the
  // printed Stop line, and waits for the server to end.
  WriteFile(top + "/in-namespace",
            setUp[0][0] + " > setup-out 2>&1; echo $? > setup-status\n"
            "while [ ! -e stop-now ]; do sleep 0.1; done\n"
            "pid=$(cat run/vantord.pid)\n"
            "eval \"$(sed -n 's/^Stop: *//p' setup-out)\"\n"
            "while kill -0 \"$pid\" 2>/dev/null; do sleep 0.1; done\n"
            "echo stopped > stopped\n");
  const pid_t command = testsupport::StartCommand("cd " + top + " && PATH=" + top +
                                                  "/bin:$PATH exec unshare --pid --fork --kill-child bash "
                                                  "in-namespace > namespace-out 2>&1 < /dev/null");
  ASSERT_GT(command, 0);
  struct EndCommand {
    pid_t pid;
    ~EndCommand() { testsupport::WaitCommands({pid}, 0); }
  } end{command};
  ASSERT_TRUE(vantordtest::WaitFor([&] { return testsupport::FileExists(top + "/setup-status"); }, 300));
  const std::string out = ReadFile(top + "/setup-out");
  EXPECT_EQ("0\n", ReadFile(top + "/setup-status")) << out;
  const std::string pid = ReadFile(top + "/run/vantord.pid");
  EXPECT_NE(std::string::npos,
            out.find("vantord is running on 127.0.0.1:" + port + " (pid " + pid.substr(0, pid.find('\n')) + ")"))
      << out;
  EXPECT_EQ("ICAP/1.0 200 OK", vantordtest::OptionsStatusLine(atoi(port.c_str())));

  WriteFile(top + "/stop-now", "");
  EXPECT_EQ(0, testsupport::WaitCommands({command}, 120)[0].status) << ReadFile(top + "/namespace-out");
  end.pid = -1;
  EXPECT_TRUE(testsupport::FileExists(top + "/stopped"));
  EXPECT_FALSE(testsupport::FileExists(top + "/run/vantord.pid"));
  EXPECT_EQ("", vantordtest::OptionsStatusLine(atoi(port.c_str())));
}

// The README's set-up command as the first process of a pid namespace of
// its own (`unshare --pid --fork --mount-proc`, as a container's entry
// program), whose end would end the namespace and the server with it: it
// serves as vantord started there does. Once the server answers it says
// where it runs, and the command runs as long as the server does; a
// SIGTERM to the namespace's first process (a container's stop) stops the
// server as a `kill` of the manager does, and the command ends with 0,
// leaving no pid file, nothing in the temporary folder and nothing on the
// port.
TEST(RunServerScript, ReadmeSetUpAsThePidNamespacesFirstProcessServesUntilItsStop) {
  if (geteuid() != 0) GTEST_SKIP() << "the README's set-up runs as root";
  if (testsupport::RunCommand("unshare --pid --fork --mount-proc --kill-child true 2>/dev/null") != 0)
    GTEST_SKIP() << "no pid namespace with a /proc of its own here";
  const auto setUp = ReadmeBlocks("## Set-up and trying it (a fresh Debian machine, as root)");
  ASSERT_FALSE(setUp.empty());
  const testsupport::TempDir dir;
  const std::string top = dir.path();
  std::string port;
  ASSERT_NO_FATAL_FAILURE(MakeSetUpCheckout(top, &port));
  const pid_t command = testsupport::StartCommand("cd " + top + " && PATH=" + top +
                                                  "/bin:$PATH exec unshare --pid --fork --mount-proc --kill-child " +
                                                  setUp[0][0] + " > setup-out 2>&1 < /dev/null");
  ASSERT_GT(command, 0);
  struct EndCommand {
    pid_t pid;
    ~EndCommand() { testsupport::WaitCommands({pid}, 0); }
  } end{command};
  const std::string running = "vantord is running on 127.0.0.1:" + port + " (pid ";
  ASSERT_TRUE(vantordtest::WaitFor(
      [&] {
        return (testsupport::FileExists(top + "/setup-out") &&
                ReadFile(top + "/setup-out").find(running) != std::string::npos) ||
               vantordtest::ParentOf(command) < 0;
      },
      300));
  const std::string out = ReadFile(top + "/setup-out");
  ASSERT_NE(std::string::npos, out.find(running)) << out;
  EXPECT_NE(std::string::npos, out.find("c-icap-client -i 127.0.0.1 -p " + port + " -s av/respmod")) << out;
  EXPECT_EQ("ICAP/1.0 200 OK", vantordtest::OptionsStatusLine(atoi(port.c_str()))) << out;
  const std::vector<pid_t> first = vantordtest::ChildrenOf(command);
  ASSERT_EQ(1u, first.size()) << "the command has ended:\n" << out;
  // A while later it still serves.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ("ICAP/1.0 200 OK", vantordtest::OptionsStatusLine(atoi(port.c_str())));

  ASSERT_TRUE(testsupport::SignalProcess(first[0], SIGTERM));
  EXPECT_EQ(0, testsupport::WaitCommands({command}, 120)[0].status) << ReadFile(top + "/setup-out");
  end.pid = -1;
  EXPECT_NE(std::string::npos, ReadFile(top + "/run/log/vantord.log").find("Terminated"));
  EXPECT_FALSE(testsupport::FileExists(top + "/run/vantord.pid"));
  EXPECT_EQ(std::vector<std::string>(), vantordtest::FolderEntries(top + "/run/tmp"));
  EXPECT_EQ("", vantordtest::OptionsStatusLine(atoi(port.c_str())));
}

// A checkout at `top` with what scripts/try-updater.sh needs of the set-up:
// the scripts, run/bases, and stand-ins for build/product's programs. The
// stand-in mkupdsource makes an empty source; the stand-in tidewell notes
// its run in run/tidewell-runs, prints its arguments and `show` (a shell
// command line) and ends with status 1, "updated".
void MakeTrialCheckout(const std::string& top, const std::string& show) {
  const std::string tree = top + "/build/product/updater";
  ASSERT_EQ(
      0, testsupport::RunCommand("mkdir -p " + top + "/run/bases " + tree + "/frontend " + tree +
                                 "/tools && cp -r '" + testsupport::SourceDir() + "/scripts' " + top + "/"));
  WriteFile(top + "/run/bases/orv.set", "the sample set\n");
  WriteProgram(tree + "/tools/mkupdsource", "#!/bin/bash\nmkdir -p \"${@: -1}/bases\"\n");
  WriteProgram(tree + "/frontend/tidewell",
               "#!/bin/sh\necho ran >> \"${0%/build/*}/run/tidewell-runs\"\necho \"args: $*\"\n" + show +
                   "\nexit 1\n");
}

// The README's trial as an ordinary account: try-updater.sh and each line
// of run/updater/tidewell (made by root, as the README says) say that they
// need root and exit with 77, which tidewell never gives; nothing is made,
// and tidewell never runs.
TEST(TryUpdaterScript, AnOrdinaryAccountGetsAStatusOfItsOwnAndNothingIsDone) {
  if (geteuid() != 0) GTEST_SKIP() << "makes the trial as root and runs it as the account nobody";
  const struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  if (testsupport::RunCommand("command -v setpriv > /dev/null") != 0) GTEST_SKIP() << "no setpriv";
  const std::string asNobody = "setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                               " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups ";
  const auto trial = ReadmeBlocks("## Trying the updater");
  ASSERT_FALSE(trial.empty());
  const testsupport::TempDir dir;
  const std::string top = dir.path();
  MakeTrialCheckout(top, "");
  // The account may write run/, so that nothing but the lack of root stops it.
  ASSERT_EQ(0, testsupport::RunCommand("chmod 755 " + top + " && chown -R " + std::to_string(nobody->pw_uid) +
                                       " " + top + "/run"));
  std::string out;
  EXPECT_EQ(77, RunIn(top, asNobody + "bash scripts/try-updater.sh", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("try-updater: needs root")) << out;
  EXPECT_FALSE(testsupport::FileExists(top + "/run/updater"));

  ASSERT_EQ(0, RunIn(top, "bash scripts/try-updater.sh", &out)) << out;
  int lines = 0;
  for (const std::string& line : trial[0]) {
    if (line.compare(0, 21, "run/updater/tidewell ") != 0) continue;
    SCOPED_TRACE(line);
    ++lines;
    EXPECT_EQ(77, RunIn(top, asNobody + "bash -c '" + line + "'", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("run/updater/tidewell: needs root")) << out;
  }
  EXPECT_EQ(3, lines);
  EXPECT_FALSE(testsupport::FileExists(top + "/run/tidewell-runs")) << ReadFile(top + "/run/tidewell-runs");
}

// tidewell sees the trial's install information at its fixed path, in the
// folder the line ran in, with its arguments, and its status passes
// through; every other path stays as it was, wherever the checkout lies:
// under the folder that must hold the file's folder, beside an installed
// product's install information, in the product's folder without it, with
// none of /var/opt. Each case has a mount namespace of its own whose tmpfs
// over `over` holds a copy of the checkout; after the trial's line, `over`
// holds what it held before.
TEST(TryUpdaterScript, TidewellSeesTheInstallInformationWhereverTheCheckoutLies) {
  if (geteuid() != 0 || !MountNamespaces()) GTEST_SKIP() << "needs root: the trial runs in mount namespaces";
  struct Case {
    const char* what;
    const char* over;
    const char* prepare;
    const char* top;
    const char* kept;       // files beside the checkout that tidewell reads
    const char* keptText;   // what they hold
    const char* after;      // what `over` holds after the trial, but the checkout
    const char* installed;  // the installed install information after the trial
  };
  const Case cases[] = {
      {"under /var/opt", "/var/opt",
       "mkdir /var/opt/other && echo other > /var/opt/other/kept && ln -s other /var/opt/link && "
       "echo file > /var/opt/file",
       "/var/opt/src", "/var/opt/link/kept /var/opt/file", "other\nfile\n", "file link other other/kept src",
       ""},
      {"beside installed information", "/var/opt",
       "mkdir /var/opt/velmora && echo installed > /var/opt/velmora/applications.setup && "
       "echo kept > /var/opt/velmora/kept",
       "/var/opt/velmora/src", "/var/opt/velmora/kept", "kept\n",
       "velmora velmora/applications.setup velmora/kept velmora/src", "installed\n"},
      {"in the product's folder", "/var/opt", "mkdir /var/opt/velmora && echo kept > /var/opt/velmora/kept",
       "/var/opt/velmora/src", "/var/opt/velmora/kept", "kept\n", "velmora velmora/kept velmora/src", ""},
      {"without /var/opt", "/var", "echo kept > /var/kept", "/var/src", "/var/kept", "kept\n", "kept src",
       ""},
  };
  const testsupport::TempDir dir;
  MakeTrialCheckout(dir.file("checkout"), "echo \"cwd: $(pwd)\"\ngrep DEFAULTCONFIG " +
                                              std::string("/var/opt/velmora/applications.setup\ncat $KEPT"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string top = c.top;
    const std::string script =
        std::string("set -e\nmount -t tmpfs vantor-test ") + c.over + "\n" + c.prepare + "\n" + "cp -a " +
        dir.file("checkout") + " " + top + "\ncd " + top + "\n" +
        "bash scripts/try-updater.sh > /dev/null\nset +e\ncd run\n" + "KEPT='" + c.kept +
        "' updater/tidewell -g \"$PWD/updater/source-1/\"\necho \"exit $?\"\n" + "cd " + c.over +
        " && find . -mindepth 1 \\( -path ./src -o -path ./velmora/src \\) -prune -printf '%P\\n' " +
        "-o -printf '%P\\n' | sort | paste -sd ' '\n" + "cat " + c.over +
        "/velmora/applications.setup 2>/dev/null || true\n";
    std::string out;
    EXPECT_EQ(0, RunInMountNamespace(dir, script, &out)) << out;
    std::string expected = "args: -g " + top + "/run/updater/source-1/\ncwd: " + top +
                           "/run\nDEFAULTCONFIG=" + top + "/run/updater/tidewell.conf\n";
    expected += c.keptText + std::string("exit 1\n") + c.after + "\n" + c.installed;
    EXPECT_EQ(expected, out);
  }
}

// scripts/install-deps.sh on hosts that boot with systemd and have init
// scripts, in a mount namespace whose /usr/sbin (the policy's folder),
// /run and /etc/init.d are its own, against stand-ins for the package and
// service tools that note what they are asked. The packages installed
// before are in `installed`; the stand-in apt-get asks whether each service
// may start as the packages' maintainer scripts do, through the host's own
// invoke-rc.d (with --quiet, by the service's name) and deb-systemd-invoke
// (by the unit's name, which starts the unit through the stand-in
// systemctl when the policy allows it), then marks every package
// installed. A service whose package was installed before keeps its boot
// state and may start; the others are kept from starting and disabled at
// boot; the script's own policy is gone afterwards, a policy of the host is
// kept, and one that an earlier run of the script left (killed while
// apt-get ran) is removed first.
TEST(InstallDepsScript, OnlyServicesItInstallsAreKeptFromStartingAndDisabledAtBoot) {
  if (geteuid() != 0 || !MountNamespaces()) GTEST_SKIP() << "needs root: runs in a mount namespace";
  for (const char* tool : {"/usr/sbin/invoke-rc.d", "/usr/bin/deb-systemd-invoke"})
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  const testsupport::TempDir dir;
  const std::string log = dir.file("log");
  const std::string installed = dir.file("installed");
  ASSERT_EQ(0, mkdir(dir.file("bin").c_str(), 0755));
  // The namespace's /usr/sbin covers it.
  ASSERT_EQ(0, testsupport::RunCommand("cp /usr/sbin/invoke-rc.d " + dir.file("bin/")));
  WriteProgram(dir.file("bin/dpkg"), "#!/bin/sh\n[ \"$1\" != --print-foreign-architectures ] || echo i386\n");
  WriteProgram(dir.file("bin/dpkg-query"), "#!/bin/sh\neval package=\\${$#}\ngrep -qx \"$package\" " +
                                               installed + " && printf installed\n");
  WriteProgram(dir.file("bin/apt-get"),
               "#!/bin/sh\necho \"apt-get $1\" >> " + log + "\n[ \"$1\" = install ] || exit 0\n" +
                   "for svc in squid c-icap nginx; do\n"
                   "  invoke-rc.d --quiet --query $svc start\n"
                   "  case $? in 101) said=refused ;; 0|104) said=allowed ;; *) said=\"status $?\" ;; esac\n"
                   "  echo \"invoke-rc.d $svc start: $said\" >> " +
                   log +
                   "\n"
                   "  deb-systemd-invoke start $svc.service 2>/dev/null\n"
                   "done\n" +
                   "printf 'squid\\nc-icap\\nnginx-common\\n' > " + installed + "\n");
  // Every unit is enabled and none runs; what else is asked is noted.
  WriteProgram(dir.file("bin/systemctl"), "#!/bin/sh\ncase \" $* \" in\n  *\" is-enabled \"*) echo enabled ;;\n"
                                          "  *\" is-active \"*) exit 3 ;;\n  *) echo \"systemctl $*\" >> " +
                                              log + " ;;\nesac\n");
  WriteProgram(dir.file("bin/update-rc.d"), "#!/bin/sh\necho \"update-rc.d $*\" >> " + log + "\n");
  // A container's policy: no service starts.
  WriteProgram(dir.file("host-policy"), "#!/bin/sh\nexit 101\n");
  // What a run of the script that was killed while apt-get ran left, as
  // the script wrote it before it named units too.
  WriteProgram(dir.file("left-policy"),
               "#!/bin/sh\n# install-deps.sh: the services it installs do not start.\n"
               "case $1 in squid|c-icap|nginx) exit 101 ;; esac\nexit 0\n");
  const auto asked = [](const char* svc, bool starts) {
    return std::string("invoke-rc.d ") + svc + " start: " + (starts ? "allowed" : "refused") + "\n" +
           (starts ? std::string("systemctl --quiet --system start ") + svc + ".service\n" : "");
  };
  const auto disabled = [](std::initializer_list<const char*> services) {
    std::string lines;
    for (const char* svc : services)
      lines += std::string("systemctl disable ") + svc + "\nupdate-rc.d " + svc + " disable\n";
    return lines;
  };
  struct Case {
    const char* what;
    const char* installed;
    const char* policy;    // the policy before the run: "", "host-policy" or "left-policy"
    std::string expected;  // the log after apt-get install, and the policy left
  };
  const Case cases[] = {
      {"none installed", "", "",
       asked("squid", false) + asked("c-icap", false) + asked("nginx", false) +
           disabled({"squid", "c-icap", "nginx"}) + "no policy\n"},
      {"squid installed, enabled at boot", "squid\n", "",
       asked("squid", true) + asked("c-icap", false) + asked("nginx", false) + disabled({"c-icap", "nginx"}) +
           "no policy\n"},
      {"all installed", "squid\nc-icap\nnginx-common\n", "",
       asked("squid", true) + asked("c-icap", true) + asked("nginx", true) + "no policy\n"},
      {"squid installed, a policy of the host's", "squid\n", "host-policy",
       asked("squid", false) + asked("c-icap", false) + asked("nginx", false) + disabled({"c-icap", "nginx"}) +
           "the host's policy\n"},
      {"squid installed, a policy that an earlier run left", "squid\n", "left-policy",
       asked("squid", true) + asked("c-icap", false) + asked("nginx", false) + disabled({"c-icap", "nginx"}) +
           "no policy\n"},
      {"all installed, a policy that an earlier run left", "squid\nc-icap\nnginx-common\n", "left-policy",
       asked("squid", true) + asked("c-icap", true) + asked("nginx", true) + "no policy\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(installed, c.installed);
    WriteFile(log, "");
    std::string script =
        "set -e\nfor d in /usr/sbin /run /etc/init.d; do mount -t tmpfs vantor-test $d; done\n"
        "mkdir -p /run/systemd/system\ntouch /etc/init.d/squid /etc/init.d/c-icap /etc/init.d/nginx\n"
        // An init system (invoke-rc.d refuses every start without one and
        // without a policy), in the namespace's own /sbin.
        "[ -L /sbin ] || mount -t tmpfs vantor-test /sbin\ntouch /sbin/init\n";
    if (*c.policy) script += "cp -p " + dir.file(c.policy) + " /usr/sbin/policy-rc.d\n";
    script += "PATH=" + dir.file("bin") + ":$PATH bash " + testsupport::SourceDir() +
              "/scripts/install-deps.sh\n" + "if [ ! -e /usr/sbin/policy-rc.d ]; then echo no policy\n" +
              "elif cmp -s /usr/sbin/policy-rc.d " + dir.file("host-policy") +
              "; then echo \"the host's policy\"\n" + "else echo another policy; fi >> " + log + "\n";
    std::string out;
    EXPECT_EQ(0, RunInMountNamespace(dir, script, &out)) << out;
    const std::string got = ReadFile(log);
    EXPECT_EQ("apt-get update\napt-get install\n" + c.expected, got) << out;
  }
}

// A loopback TCP socket listening on `port`, or -1.
int BindLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections of an earlier server in TIME_WAIT leave the port free.
  const int on = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The first of three free loopback ports in a row below `below`, or 0.
int FreePortsInARow(int below) {
  for (int first = 20000 + getpid() % 5000 * 2; first + 3 < below; first += 3) {
    int fds[3];
    int bound = 0;
    while (bound < 3 && (fds[bound] = BindLoopback(first + bound)) >= 0) ++bound;
    for (int i = 0; i < bound; ++i) close(fds[i]);
    if (bound == 3) return first;
  }
  return 0;
}

// The benchmark in a copy of the checkout whose builds do nothing; the
// stand-in servers note "PORT off|on|c-icap" in `servers` and listen there,
// the stand-in load program notes each port it is run against in `loads`,
// and the stand-in ICAP client gets the block page from every server but
// the vantord named by PASSES ("off", "on" or none).
TEST(BenchIcapScript, ServersListenBelowTheEphemeralPortsAndEachScannerBlocksItsTestFileFirst) {
  const testsupport::TempDir dir;
  const std::string top = dir.path();
  const std::string load = top + "/build/bench/tests/benchmarks/icap/icap_load";
  ASSERT_EQ(0, testsupport::RunCommand("mkdir -p " + top + "/scripts " + top + "/etc " + top + "/bin " +
                                       top + "/build/bench/tests/benchmarks/icap && cp '" +
                                       testsupport::SourceDir() + "/scripts/bench-icap.sh' " + top +
                                       "/scripts/ && cp '" + testsupport::SourceDir() +
                                       "/etc/vantord.conf' " + top + "/etc/"));
  const std::string listen =
      "python3 -c 'import socket, sys\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, "
      "socket.SO_REUSEADDR, 1)\ns.bind((\"127.0.0.1\", int(sys.argv[1])))\ns.listen(64)\n"
      "while True: s.accept()[0].close()' ";
  WriteProgram(top + "/bin/cmake", "#!/bin/sh\n");
  WriteProgram(top + "/scripts/sample-bases.sh", "#!/bin/sh\ntouch \"$3\"\n");
  WriteProgram(top + "/scripts/run-program",
               "#!/bin/bash\nconf=${*: -1}\nport=$(sed -n 's/^listenaddress = 127.0.0.1://p' \"$conf\")\n"
               "counter=$(sed -n 's/^counterstatisticsfile = *//p' \"$conf\")\n"
               "mode=off\n[ -z \"$counter\" ] || mode=on\necho \"$port $mode\" >> " + top + "/servers\n" + listen +
                   "\"$port\" </dev/null >/dev/null 2>&1 &\n"
                   "echo $! > \"$(sed -n 's/^pidfile = //p' \"$conf\")\"\n");
  WriteProgram(top + "/bin/c-icap", "#!/bin/bash\nport=$(sed -n 's/^Port 127.0.0.1://p' \"${*: -1}\")\n"
                                    "echo \"$port c-icap\" >> " + top + "/servers\nexec " + listen +
                                        "\"$port\"\n");
  WriteProgram(top + "/bin/c-icap-client",
               "#!/bin/bash\nwhile [ $# -gt 0 ] && [ \"$1\" != -p ]; do shift; done\n"
               "if grep -qx \"$2 ${PASSES:-none}\" " + top + "/servers; then echo 'ICAP/1.0 204 Unmodified';\n"
               "else echo 'HTTP/1.0 403 Forbidden'; echo 'X-Infection-Found: VIRUS FOUND'; fi\n");
  WriteProgram(load, "#!/bin/sh\necho \"$1\" >> " + top + "/loads\necho '100 1.0 0.5 - 0.9 0'\n");
  std::string range = ReadFile("/proc/sys/net/ipv4/ip_local_port_range");
  const int ephemeral = atoi(range.c_str());
  ASSERT_GT(ephemeral, 2048) << range;
  const int first = FreePortsInARow(ephemeral);
  ASSERT_NE(0, first);
  const std::string ports = std::to_string(first) + " off\n" + std::to_string(first + 1) + " on\n" +
                            std::to_string(first + 2) + " c-icap\n";

  struct Case {
    const char* what;
    std::string args;
    const char* passes;
    int status;
    std::string said;  // a line of its output
    bool timed;
  };
  const Case cases[] = {
      {"ports of its own choice", "1 1", "", 0, "| RESPMOD", true},
      {"the caller's ports", "--ports " + std::to_string(first) + " 1 1", "", 0, "| RESPMOD", true},
      {"a caller's port in use", "--ports " + std::to_string(first) + " 1 1", "", 1,
       "bench-icap.sh: port " + std::to_string(first + 1) + " is in use", false},
      {"scanning, every server blocks", "--scan 1 1", "", 0, "the test file is blocked by both servers", true},
      {"scanning, the vantord with the counter file does not block", "--scan 1 1", "on", 1,
       "bench-icap.sh: vantord (counter file on) did not block its test file; nothing is timed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::RunCommand("rm -f " + top + "/servers " + top + "/loads");
    // The second of the caller's ports is taken.
    const int held = std::string(c.what) == "a caller's port in use" ? BindLoopback(first + 1) : -1;
    std::string out;
    const int status = RunIn(top, "PASSES=" + std::string(c.passes) + " bash scripts/bench-icap.sh " + c.args, &out, 300);
    if (held >= 0) close(held);
    EXPECT_EQ(c.status, status) << out;
    EXPECT_NE(std::string::npos, out.find(c.said)) << out;
    const std::string servers = testsupport::FileExists(top + "/servers") ? ReadFile(top + "/servers") : "";
    if (c.args.find("--ports") == 0 && c.status == 0) {
      EXPECT_EQ(ports, servers);
    }
    std::istringstream lines(servers);
    int port;
    std::string name;
    while (lines >> port >> name) {
      EXPECT_GE(port, 1024) << name;
      EXPECT_LT(port, ephemeral) << name;
    }
    // Timed runs (after the warm-up) reach the table.
    EXPECT_EQ(c.timed, out.find("| RESPMOD") != std::string::npos) << out;
  }
}

}  // namespace
