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
// tools: the services of packages installed before keep their boot state,
// and a run killed at any moment is finished by the next.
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

// Why the README's set-up cannot run in a namespace that `unshare FLAGS`
// makes here, or empty.
std::string SetUpNamespaceUnavailable(const std::string& flags) {
  if (geteuid() != 0) return "the README's set-up runs as root";
  if (testsupport::RunCommand("unshare " + flags + " --kill-child true 2>/dev/null") != 0)
    return "no unshare " + flags + " here";
  return std::string();
}

// The README's set-up command: the line of its first block.
std::string ReadmeSetUpLine() {
  const auto setUp = ReadmeBlocks("## Set-up and trying it (a fresh Debian machine, as root)");
  return setUp.empty() || setUp[0].empty() ? std::string() : setUp[0][0];
}

// A command line run in the background in a copy of the checkout for the
// set-up (MakeSetUpCheckout), with the stand-ins first on the PATH. Where
// it still runs at the end it is killed, and with `unshare --kill-child`
// its namespace with it.
class SetUpRun {
 public:
  SetUpRun() = default;
  SetUpRun(const SetUpRun&) = delete;
  SetUpRun& operator=(const SetUpRun&) = delete;
  ~SetUpRun() { testsupport::WaitCommands({pid_}, 0); }

  void Start(const std::string& command) {
    ASSERT_NO_FATAL_FAILURE(MakeSetUpCheckout(top(), &port_));
    pid_ = testsupport::StartCommand("cd " + top() + " && PATH=" + top() + "/bin:$PATH exec " + command);
    ASSERT_GT(pid_, 0);
  }
  // Its status once it ends within `limit` seconds (-1: it ran on and was
  // killed).
  int Wait(double limit) {
    const int status = testsupport::WaitCommands({pid_}, limit)[0].status;
    pid_ = -1;
    return status;
  }
  std::string top() const { return dir_.path(); }
  int port() const { return atoi(port_.c_str()); }
  pid_t pid() const { return pid_; }

 private:
  testsupport::TempDir dir_;
  std::string port_;
  pid_t pid_ = -1;
};

// The README's set-up command in a pid namespace that shares the host's
// /proc (`unshare --pid --fork`; the script is not the namespace's first
// process), where /proc's numbers are the host's: the script learns that
// the server answers from a connection to the address it listens on, says
// where it runs, with the number the namespace gives it, and returns; the
// Stop line it prints, run as printed in the namespace, stops the server.
TEST(RunServerScript, ReadmeSetUpInAPidNamespaceThatSharesTheHostsProc) {
  const std::string unavailable = SetUpNamespaceUnavailable("--pid --fork");
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  SetUpRun run;
  const std::string top = run.top();
  const std::string line = ReadmeSetUpLine();
  ASSERT_FALSE(line.empty());
  // The namespace's first process runs the set-up, then, once told, the
  // printed Stop line, and waits for the server to end.
  WriteFile(top + "/in-namespace",
            line + " > setup-out 2>&1; echo $? > setup-status\n"
            "while [ ! -e stop-now ]; do sleep 0.1; done\n"
            "pid=$(cat run/vantord.pid)\n"
            "eval \"$(sed -n 's/^Stop: *//p' setup-out)\"\n"
            "while kill -0 \"$pid\" 2>/dev/null; do sleep 0.1; done\n"
            "echo stopped > stopped\n");
  ASSERT_NO_FATAL_FAILURE(
      run.Start("unshare --pid --fork --kill-child bash in-namespace > namespace-out 2>&1 < /dev/null"));
  const std::string port = std::to_string(run.port());
  ASSERT_TRUE(vantordtest::WaitFor([&] { return testsupport::FileExists(top + "/setup-status"); }, 300));
  const std::string out = ReadFile(top + "/setup-out");
  EXPECT_EQ("0\n", ReadFile(top + "/setup-status")) << out;
  const std::string pid = ReadFile(top + "/run/vantord.pid");
  EXPECT_NE(std::string::npos,
            out.find("vantord is running on 127.0.0.1:" + port + " (pid " + pid.substr(0, pid.find('\n')) + ")"))
      << out;
  EXPECT_EQ("ICAP/1.0 200 OK", vantordtest::OptionsStatusLine(run.port()));

  WriteFile(top + "/stop-now", "");
  EXPECT_EQ(0, run.Wait(120)) << ReadFile(top + "/namespace-out");
  EXPECT_TRUE(testsupport::FileExists(top + "/stopped"));
  EXPECT_FALSE(testsupport::FileExists(top + "/run/vantord.pid"));
  EXPECT_EQ("", vantordtest::OptionsStatusLine(run.port()));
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
  const std::string unavailable = SetUpNamespaceUnavailable("--pid --fork --mount-proc");
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  SetUpRun run;
  const std::string top = run.top();
  const std::string line = ReadmeSetUpLine();
  ASSERT_FALSE(line.empty());
  ASSERT_NO_FATAL_FAILURE(run.Start("unshare --pid --fork --mount-proc --kill-child " + line +
                                    " > setup-out 2>&1 < /dev/null"));
  const std::string port = std::to_string(run.port());
  const std::string running = "vantord is running on 127.0.0.1:" + port + " (pid ";
  ASSERT_TRUE(vantordtest::WaitFor(
      [&] {
        return (testsupport::FileExists(top + "/setup-out") &&
                ReadFile(top + "/setup-out").find(running) != std::string::npos) ||
               vantordtest::ParentOf(run.pid()) < 0;
      },
      300));
  const std::string out = ReadFile(top + "/setup-out");
  ASSERT_NE(std::string::npos, out.find(running)) << out;
  EXPECT_NE(std::string::npos, out.find("c-icap-client -i 127.0.0.1 -p " + port + " -s av/respmod")) << out;
  EXPECT_EQ("ICAP/1.0 200 OK", vantordtest::OptionsStatusLine(run.port())) << out;
  const std::vector<pid_t> first = vantordtest::ChildrenOf(run.pid());
  ASSERT_EQ(1u, first.size()) << "the command has ended:\n" << out;
  // A while later it still serves.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ("ICAP/1.0 200 OK", vantordtest::OptionsStatusLine(run.port()));

  ASSERT_TRUE(testsupport::SignalProcess(first[0], SIGTERM));
  EXPECT_EQ(0, run.Wait(120)) << ReadFile(top + "/setup-out");
  EXPECT_NE(std::string::npos, ReadFile(top + "/run/log/vantord.log").find("Terminated"));
  EXPECT_FALSE(testsupport::FileExists(top + "/run/vantord.pid"));
  EXPECT_EQ(std::vector<std::string>(), vantordtest::FolderEntries(top + "/run/tmp"));
  EXPECT_EQ("", vantordtest::OptionsStatusLine(run.port()));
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
// /var/lib (the folder of its record of what is still to be disabled),
// /run and /etc/init.d are its own, against stand-ins for the package and
// service tools that note what they are asked. The packages installed
// before are in `installed`; the stand-in apt-get asks whether each service
// may start as the packages' maintainer scripts do, through the host's own
// invoke-rc.d (with --quiet, by the service's name) and deb-systemd-invoke
// (by the unit's name, which starts the unit through the stand-in
// systemctl when the policy allows it), then marks every package
// installed. The stand-ins (and stand-ins for rm and mktemp that run the
// real ones) kill the script's whole process group, as a SIGKILL of the run
// does, at the moment that KILL_AT (a shell pattern) names: "apt-get
// installed" after the install, "systemctl ARGS" and "update-rc.d ARGS"
// before the call, "rm-before ARGS" and "rm-after ARGS" around a removal,
// "mktemp ARGS" after the file is made and before anything is written to it.
// The stand-in systemctl fails the call that FAIL_AT names.
class InstallDepsScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !MountNamespaces()) GTEST_SKIP() << "needs root: runs in a mount namespace";
    for (const char* tool : {"/usr/sbin/invoke-rc.d", "/usr/bin/deb-systemd-invoke"})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    const std::string kill = "case \"$step\" in ${KILL_AT:-}) kill -KILL 0 ;; esac\n";
    const std::string fail = "case \"$step\" in ${FAIL_AT:-}) exit 1 ;; esac\n";
    ASSERT_EQ(0, mkdir(dir_.file("bin").c_str(), 0755));
    // The namespace's /usr/sbin covers it.
    ASSERT_EQ(0, testsupport::RunCommand("cp /usr/sbin/invoke-rc.d " + dir_.file("bin/")));
    WriteProgram(dir_.file("bin/dpkg"),
                 "#!/bin/sh\n[ \"$1\" != --print-foreign-architectures ] || echo i386\n");
    WriteProgram(dir_.file("bin/dpkg-query"), "#!/bin/sh\neval package=\\${$#}\ngrep -qx \"$package\" " +
                                                  installed_ + " && printf installed\n");
    WriteProgram(
        dir_.file("bin/apt-get"),
        "#!/bin/sh\necho \"apt-get $1\" >> " + log_ + "\n[ \"$1\" = install ] || exit 0\n" +
            "for svc in squid c-icap nginx; do\n"
            "  invoke-rc.d --quiet --query $svc start > /dev/null 2>&1\n"
            "  case $? in 101) said=refused ;; 0|104) said=allowed ;; *) said=\"status $?\" ;; esac\n"
            "  echo \"invoke-rc.d $svc start: $said\" >> " +
            log_ +
            "\n"
            "  deb-systemd-invoke start $svc.service > /dev/null 2>&1\n"
            "done\n" +
            "printf 'squid\\nc-icap\\nnginx-common\\n' > " + installed_ + "\nstep='apt-get installed'\n" +
            kill);
    // Every unit is enabled and none runs; what else is asked is noted.
    WriteProgram(dir_.file("bin/systemctl"),
                 "#!/bin/sh\ncase \" $* \" in\n  *\" is-enabled \"*) echo enabled ;;\n"
                 "  *\" is-active \"*) exit 3 ;;\n"
                 "  *) step=\"systemctl $*\"\n" +
                     kill + fail + "    echo \"systemctl $*\" >> " + log_ + " ;;\nesac\n");
    WriteProgram(dir_.file("bin/update-rc.d"),
                 "#!/bin/sh\nstep=\"update-rc.d $*\"\n" + kill + "echo \"update-rc.d $*\" >> " + log_ + "\n");
    WriteProgram(dir_.file("bin/rm"), "#!/bin/sh\nstep=\"rm-before $*\"\n" + kill +
                                          "/bin/rm \"$@\" || exit\nstep=\"rm-after $*\"\n" + kill);
    WriteProgram(
        dir_.file("bin/mktemp"),
        "#!/bin/sh\nmade=$(/bin/mktemp \"$@\") || exit\necho \"$made\"\nstep=\"mktemp $*\"\n" + kill);
    // A container's policy: no service starts.
    WriteProgram(dir_.file("host-policy"), "#!/bin/sh\nexit 101\n");
  }

  // The namespace script's start: the folders the script writes, and an
  // init system (invoke-rc.d refuses every start without one and without a
  // policy) in the namespace's own /sbin; then `policy` (a file of dir_)
  // becomes /usr/sbin/policy-rc.d, if given.
  std::string Prepare(const std::string& policy) const {
    std::string script =
        "set -e\nfor d in /usr/sbin /var/lib /run /etc/init.d; do mount -t tmpfs vantor-test $d; done\n"
        "mkdir -p /run/systemd/system\ntouch /etc/init.d/squid /etc/init.d/c-icap /etc/init.d/nginx\n"
        "[ -L /sbin ] || mount -t tmpfs vantor-test /sbin\ntouch /sbin/init\n";
    if (!policy.empty()) script += "cp -p " + dir_.file(policy) + " /usr/sbin/policy-rc.d\n";
    return script;
  }

  // A line that runs the script with the environment `env` in a session of
  // its own, its output in `out` (a file of dir_), then notes its status in
  // the log.
  std::string Run(const std::string& env, const std::string& out) const {
    return "set +e\nsetsid -w env " + env + " PATH=" + dir_.file("bin") + ":$PATH bash " +
           testsupport::SourceDir() + "/scripts/install-deps.sh > " + dir_.file(out) +
           " 2>&1\necho \"status $?\" >> " + log_ + "\nset -e\n";
  }

  // Lines that note in the log what is at the policy's place and every
  // other file left in the folders the script writes.
  std::string NoteLeft() const {
    return "if [ ! -e /usr/sbin/policy-rc.d ]; then echo no policy\nelif cmp -s /usr/sbin/policy-rc.d " +
           dir_.file("host-policy") + "; then echo \"the host's policy\"\nelse echo another policy; fi >> " +
           log_ +
           "\nfind /usr/sbin /var/lib -mindepth 1 ! -path /usr/sbin/policy-rc.d ! -path /usr/sbin/init "
           "-printf 'left %p\\n' >> " +
           log_ + "\n";
  }

  static std::string Asked(const char* svc, bool starts) {
    return std::string("invoke-rc.d ") + svc + " start: " + (starts ? "allowed" : "refused") + "\n" +
           (starts ? std::string("systemctl --quiet --system start ") + svc + ".service\n" : "");
  }

  static std::string Disabled(std::initializer_list<const char*> services) {
    std::string lines;
    for (const char* svc : services)
      lines += std::string("systemctl disable ") + svc + "\nupdate-rc.d " + svc + " disable\n";
    return lines;
  }

  const testsupport::TempDir dir_;
  const std::string log_ = dir_.file("log");
  const std::string installed_ = dir_.file("installed");
};

// A whole run: a service whose package was installed before keeps its boot
// state and may start; the others are kept from starting and disabled at
// boot, and the output says so; the script's own policy is gone afterwards,
// a policy of the host is kept, and one that an earlier run of the script
// left (killed while apt-get ran, or between creating its policy and
// writing it) is removed first; nothing else is left.
TEST_F(InstallDepsScript, OnlyServicesItInstallsAreKeptFromStartingAndDisabledAtBoot) {
  // What a run of the script that was killed while apt-get ran left, as
  // the script wrote it before it named units too.
  WriteProgram(dir_.file("left-policy"),
               "#!/bin/sh\n# install-deps.sh: the services it installs do not start.\n"
               "case $1 in squid|c-icap|nginx) exit 101 ;; esac\nexit 0\n");
  // What an older version left when killed between creating its policy and
  // writing it.
  WriteFile(dir_.file("empty-policy"), "");
  ASSERT_EQ(0, chmod(dir_.file("empty-policy").c_str(), 0644));
  const std::string own =
      "install-deps.sh: kept from starting by its own /usr/sbin/policy-rc.d while the "
      "packages installed: ";
  const std::string hosts =
      "install-deps.sh: the host's /usr/sbin/policy-rc.d decided whether these started "
      "while the packages installed: ";
  const std::string disabledAtBoot = "install-deps.sh: disabled at boot (the tests start their own): ";
  const std::string removed = "install-deps.sh: removed the /usr/sbin/policy-rc.d that an earlier run left\n";
  struct Case {
    const char* what;
    const char* installed;
    const char* policy;    // the policy before the run: "", "host-policy", "left-policy" or "empty-policy"
    std::string expected;  // the log after apt-get install
    const char* left;      // what is at the policy's place afterwards
    std::string said;      // the output
  };
  const Case cases[] = {
      {"none installed", "", "",
       Asked("squid", false) + Asked("c-icap", false) + Asked("nginx", false) +
           Disabled({"squid", "c-icap", "nginx"}),
       "no policy", own + "squid c-icap nginx\n" + disabledAtBoot + "squid c-icap nginx\n"},
      {"squid installed, enabled at boot", "squid\n", "",
       Asked("squid", true) + Asked("c-icap", false) + Asked("nginx", false) + Disabled({"c-icap", "nginx"}),
       "no policy", own + "c-icap nginx\n" + disabledAtBoot + "c-icap nginx\n"},
      {"all installed", "squid\nc-icap\nnginx-common\n", "",
       Asked("squid", true) + Asked("c-icap", true) + Asked("nginx", true), "no policy", ""},
      {"squid installed, a policy of the host's", "squid\n", "host-policy",
       Asked("squid", false) + Asked("c-icap", false) + Asked("nginx", false) + Disabled({"c-icap", "nginx"}),
       "the host's policy", hosts + "c-icap nginx\n" + disabledAtBoot + "c-icap nginx\n"},
      {"squid installed, a policy that an earlier run left", "squid\n", "left-policy",
       Asked("squid", true) + Asked("c-icap", false) + Asked("nginx", false) + Disabled({"c-icap", "nginx"}),
       "no policy", own + "c-icap nginx\n" + disabledAtBoot + "c-icap nginx\n"},
      {"all installed, a policy that an earlier run left", "squid\nc-icap\nnginx-common\n", "left-policy",
       Asked("squid", true) + Asked("c-icap", true) + Asked("nginx", true), "no policy", removed},
      {"squid installed, an empty policy that an earlier run left", "squid\n", "empty-policy",
       Asked("squid", true) + Asked("c-icap", false) + Asked("nginx", false) + Disabled({"c-icap", "nginx"}),
       "no policy", own + "c-icap nginx\n" + disabledAtBoot + "c-icap nginx\n"},
      {"all installed, an empty policy that an earlier run left", "squid\nc-icap\nnginx-common\n",
       "empty-policy", Asked("squid", true) + Asked("c-icap", true) + Asked("nginx", true), "no policy",
       removed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(installed_, c.installed);
    WriteFile(log_, "");
    std::string out;
    EXPECT_EQ(0, RunInMountNamespace(dir_, Prepare(c.policy) + Run("", "run-out") + NoteLeft(), &out)) << out;
    EXPECT_EQ("apt-get update\napt-get install\n" + c.expected + "status 0\n" + c.left + "\n",
              ReadFile(log_));
    EXPECT_EQ(c.said, ReadFile(dir_.file("run-out")));
  }
}

// A run killed (SIGKILL to its process group) at a chosen moment, or one
// whose disabling failed, then a whole run: the services that the first run
// installed end disabled at boot, and are kept from starting until then
// unless the host's policy decides; no policy of the script and none of its
// files are left; the first run claimed nothing that it did not do, and the
// whole run says what it did.
TEST_F(InstallDepsScript, ARunKilledAtAnyMomentIsFinishedByTheNextRun) {
  const std::string all = "squid c-icap nginx";
  const std::string unfinished = "install-deps.sh: an earlier run did not finish disabling these at boot: ";
  const std::string own =
      "install-deps.sh: kept from starting by its own /usr/sbin/policy-rc.d while the "
      "packages installed: ";
  const std::string hosts =
      "install-deps.sh: the host's /usr/sbin/policy-rc.d decided whether these started "
      "while the packages installed: ";
  const std::string disabledAtBoot = "install-deps.sh: disabled at boot (the tests start their own): ";
  const std::string refusedAll = Asked("squid", false) + Asked("c-icap", false) + Asked("nginx", false);
  const std::string disabledAll = Disabled({"squid", "c-icap", "nginx"});
  const std::string whole = unfinished + all + "\n" + own + all + "\n" + disabledAtBoot + all + "\n";
  struct Case {
    const char* what;
    const char* installed;  // before the first run
    const char* policy;     // "" or "host-policy"
    const char* env;        // of the first run: where it is killed or fails
    int status;             // of the first run
    std::string second;     // the whole run's log after apt-get install
    const char* left;       // what is at the policy's place afterwards
    std::string said;       // the whole run's output
  };
  const Case cases[] = {
      {"after apt-get installed", "", "", "KILL_AT='apt-get installed'", 137, refusedAll + disabledAll,
       "no policy", whole},
      {"after apt-get installed, squid installed before", "squid\n", "", "KILL_AT='apt-get installed'", 137,
       Asked("squid", true) + Asked("c-icap", false) + Asked("nginx", false) + Disabled({"c-icap", "nginx"}),
       "no policy",
       unfinished + "c-icap nginx\n" + own + "c-icap nginx\n" + disabledAtBoot + "c-icap nginx\n"},
      {"after apt-get installed, a policy of the host's", "", "host-policy", "KILL_AT='apt-get installed'",
       137, refusedAll + disabledAll, "the host's policy",
       unfinished + all + "\n" + hosts + all + "\n" + disabledAtBoot + all + "\n"},
      {"before the policy's removal", "", "", "KILL_AT='rm-before *policy-rc.d'", 137,
       refusedAll + disabledAll, "no policy", whole},
      {"after the policy's removal, before the disabling", "", "", "KILL_AT='rm-after *policy-rc.d'", 137,
       refusedAll + disabledAll, "no policy", whole},
      {"after squid was disabled", "", "", "KILL_AT='systemctl disable c-icap'", 137,
       refusedAll + disabledAll, "no policy", whole},
      {"after the disabling, before the record's removal", "", "", "KILL_AT='rm-before *to-disable'", 137,
       refusedAll + disabledAll, "no policy", whole},
      {"between the policy's creation and its write", "", "", "KILL_AT='mktemp *policy-rc.d*'", 137,
       refusedAll + disabledAll, "no policy", whole},
      {"between the record's creation and its write", "", "", "KILL_AT='mktemp *to-disable*'", 137,
       refusedAll + disabledAll, "no policy", own + all + "\n" + disabledAtBoot + all + "\n"},
      {"nginx's disabling failed", "", "", "FAIL_AT='systemctl disable nginx'", 1,
       Asked("squid", true) + Asked("c-icap", true) + Asked("nginx", false) + Disabled({"nginx"}),
       "no policy", unfinished + "nginx\n" + own + "nginx\n" + disabledAtBoot + "nginx\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(installed_, c.installed);
    WriteFile(log_, "");
    std::string out;
    EXPECT_EQ(0, RunInMountNamespace(dir_,
                                     Prepare(c.policy) + Run(c.env, "first-out") + "echo second >> " + log_ +
                                         "\n" + Run("", "run-out") + NoteLeft(),
                                     &out))
        << out;
    const std::string got = ReadFile(log_);
    const std::string first = ReadFile(dir_.file("first-out"));
    EXPECT_NE(std::string::npos, got.find("status " + std::to_string(c.status) + "\nsecond\n"))
        << got << first;
    EXPECT_EQ(std::string::npos, first.find("disabled at boot (")) << first;
    const size_t second = got.find("second\n");
    ASSERT_NE(std::string::npos, second) << got;
    EXPECT_EQ("apt-get update\napt-get install\n" + c.second + "status 0\n" + c.left + "\n",
              got.substr(second + 7));
    EXPECT_EQ(c.said, ReadFile(dir_.file("run-out")));
    // A run that was not killed says what it left to the next.
    if (c.status != 137) {
      EXPECT_NE(std::string::npos,
                first.find("install-deps.sh: could not disable at boot (the next run tries again): nginx\n"))
          << first;
    }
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
