// The real vantord program: command line, start-up checks with their exit
// statuses, the daemon with its pool of children, and its signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/IcapClientRuns.h"
#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using vantordtest::ServerOptions;
using vantordtest::Vantord;
using vantordtest::WaitFor;

const char kNameSymbols[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";

// The name of a temporary body file of process `pid`, as the server makes
// them: seven name symbols (the last the pid modulo 60), a three-digit
// counter, the pid as five digits, the suffix.
std::string BodyFileName(pid_t pid, const char* counter, const char* suffix) {
  char text[64];
  snprintf(text, sizeof text, "Ab3x9Q%c%s%.5d%s", kNameSymbols[pid % 60], counter, static_cast<int>(pid), suffix);
  return text;
}

// Holds a TCP port on 127.0.0.1 open in the listening state.
class PortHolder {
 public:
  PortHolder() : fd_(socket(AF_INET, SOCK_STREAM, 0)), port_(0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(VantordCommandLine, HelpVersionAndUnknownOptions) {
  Vantord server;
  std::string out, err;
  EXPECT_EQ(0, server.Run({"-h", "-c", "/nonexistent"}, &out, &err));
  EXPECT_EQ(0u, out.find("Usage: "));
  EXPECT_NE(std::string::npos, out.find(" -c filename  Load specified configuration file\n"));

  EXPECT_EQ(0, server.Run({"-v"}, &out, &err));
  EXPECT_EQ("Vantor ICAP anti-virus server version 5.5.39/RELEASE build #56\n", out);

  // An unknown option is reported and parsing goes on.
  EXPECT_EQ(0, server.Run({"-x", "-h"}, &out, &err));
  EXPECT_EQ(0u, out.find("Unrecognized option 'x'\nUsage: "));
}

TEST(VantordCommandLine, WithoutAnyConfigurationEndsWith65) {
  if (testsupport::FileExists("/var/opt/velmora/applications.setup"))
    GTEST_SKIP() << "this machine has an install-information file";
  Vantord server;
  std::string err;
  EXPECT_EQ(65, server.Run({}, nullptr, &err));
  EXPECT_NE(std::string::npos, err.find("Cannot load the application setup file /var/opt/velmora/applications.setup"));
  EXPECT_NE(std::string::npos, err.find("Cannot found application setup file\n"));
}

// Start-ups that end before the daemon exists, with their status and text.
TEST(VantordStartup, FailuresEndWithTheirStatus) {
  PortHolder taken;
  struct Case {
    const char* name;
    void (*change)(ServerOptions&, const Vantord&, int taken_port);
    int status;
    const char* text;
  } cases[] = {
      {"bad group pattern", [](ServerOptions& o, const Vantord&, int) { o.group_url = "(unclosed"; }, 66,
       "(unclosed"},
      {"no children", [](ServerOptions& o, const Vantord&, int) { o.maxchildren = 0; }, 65,
       "Error in config parameter: MaxChildren = 0\n"},
      {"fewer children than idle ones",
       [](ServerOptions& o, const Vantord&, int) {
         o.maxchildren = 1;
         o.idlechildren = 2;
       },
       65, "Error in config parameter: MaxChildren < IdleChildren\n"},
      {"port in use", [](ServerOptions& o, const Vantord&, int port) { o.port = port; }, 30,
       "Cannot bind to address"},
      {"missing core folder",
       [](ServerOptions& o, const Vantord& s, int) { o.corepath = s.dir().file("no-such-folder"); }, 30,
       "does not exist\n"},
      {"core folder is a file",
       [](ServerOptions& o, const Vantord& s, int) { o.corepath = s.dir().file("vantord.conf"); }, 65,
       "is not a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vantord server;
    ServerOptions options;
    c.change(options, server, taken.port());
    server.Configure(options);
    std::string err;
    EXPECT_EQ(c.status, server.Run({"-c", server.config_path()}, nullptr, &err));
    EXPECT_NE(std::string::npos, err.find(c.text)) << err;
    EXPECT_FALSE(testsupport::FileExists(server.pid_path()) && !server.ReadPidFile().empty());
  }

  Vantord server;
  std::string err;
  EXPECT_EQ(65, server.Run({"-c", server.dir().file("missing.conf")}, nullptr, &err));
  EXPECT_NE(std::string::npos,
            err.find("Error reading config: can't open config file " + server.dir().file("missing.conf") + "\n"));
}

// The pid file is never written through a link: a symbolic link or a
// second hard link is refused, its target stays as it was, and the server
// reports the pid file (30) and goes on to its next check.
TEST(VantordStartup, PidFileLinksAreRefused) {
  for (bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    Vantord server;
    const std::string target = server.dir().file("precious");
    testsupport::WriteFile(target, "keep me");
    const std::string link_path = server.dir().file("log/vantord.pid");
    ASSERT_EQ(0, symbolic ? symlink(target.c_str(), link_path.c_str()) : link(target.c_str(), link_path.c_str()));
    ServerOptions options;
    options.pidfile = link_path;
    options.group_url = "(unclosed";  // ends the start before the daemon
    server.Configure(options);
    std::string err;
    EXPECT_EQ(66, server.Run({"-c", server.config_path()}, nullptr, &err));
    EXPECT_NE(std::string::npos, err.find("Cannot create pid file: " + link_path)) << err;
    EXPECT_EQ("keep me", testsupport::ReadFile(target));
    struct stat info;
    ASSERT_EQ(0, stat(target.c_str(), &info));
    EXPECT_EQ(geteuid(), info.st_uid);
  }
}

// Whether something accepts connections on 127.0.0.1:port.
bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// As the first process of a pid namespace of its own (a container's entry
// program: `vantord -c FILE`, as the README says), vantord stays as the
// namespace's init and the server runs in its child: the port answers while
// the namespace lives, and the signals that a container's stop or a
// terminal sends to that first process reach the manager: SIGUSR2 writes
// the counters, SIGHUP restarts, and SIGTERM, or SIGINT taken as SIGTERM,
// stop the server as a `kill` of the manager does. The first process then
// ends with the server's status, 0, and nothing is left: no pid file, no
// System V object (counted in an IPC namespace of the test's, where every
// object is the server's, once the pid namespace has ended), nothing in the
// temporary folder, nothing on the port. Its report log is the one an
// ordinary start makes (its account's, when root starts it): the next
// ordinary start logs there. A start that fails ends the first process
// with the server's status.
TEST(VantordStartup, AsProcessOneOfItsPidNamespaceItServesUntilItsStopSignal) {
  if (geteuid() != 0) GTEST_SKIP() << "pid and IPC namespaces need root";
  if (testsupport::RunCommand("unshare --ipc --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare --ipc --pid --fork --mount-proc does not work here";
  const std::vector<std::string> wrapper = {
      "unshare", "--ipc", "sh", "-c",
      "unshare --pid --fork --mount-proc \"$@\"; status=$?; "
      "for kind in sem shm msg; do tail -n +2 /proc/sysvipc/$kind; done > ipc-left.txt; exit $status",
      "sh"};
  // The namespace's first process, as the test's /proc numbers it: the
  // child of `unshare --pid --fork`, itself the child of the wrapper's shell.
  const auto first_process = [](pid_t shell) {
    pid_t first = 0;
    WaitFor(
        [&] {
          for (pid_t unshare : vantordtest::ChildrenOf(shell)) {
            const std::vector<pid_t> children = vantordtest::ChildrenOf(unshare);
            if (!children.empty()) first = children[0];
          }
          return first > 0;
        },
        30);
    return first;
  };

  struct Case {
    const char* what;
    int sig;
  };
  const Case cases[] = {{"a container's stop (SIGTERM)", SIGTERM}, {"a terminal's interrupt (SIGINT)", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vantord server;
    server.Configure(ServerOptions());
    const pid_t shell = server.StartUnder(wrapper, {"-c", "vantord.conf"});
    ASSERT_GT(shell, 0);
    // A test that fails on the way ends the namespace: its first process
    // killed, the kernel ends the rest.
    struct EndWrapper {
      pid_t pid;
      bool waited;
      ~EndWrapper() {
        if (waited) return;
        for (pid_t unshare : vantordtest::ChildrenOf(pid))
          for (pid_t first : vantordtest::ChildrenOf(unshare)) testsupport::SignalProcess(first, SIGKILL);
        testsupport::WaitCommands({pid}, 30);
      }
    } end{shell, false};
    const pid_t first = first_process(shell);
    ASSERT_GT(first, 0);
    const auto err = [&] {
      return "stderr: " + testsupport::ReadFile(server.dir().file("stderr.txt")) + "\n" + server.LogTail();
    };
    ASSERT_TRUE(WaitFor([&] { return server.LogHas("vantord is started") || vantordtest::ParentOf(first) < 0; }, 120));
    ASSERT_TRUE(server.LogHas("vantord is started")) << err();
    EXPECT_EQ("ICAP/1.0 200 OK", vantordtest::OptionsStatusLine(server.port())) << err();

    // The signals reach the manager.
    ASSERT_TRUE(testsupport::SignalProcess(first, SIGUSR2));
    EXPECT_TRUE(WaitFor([&] { return testsupport::FileExists(server.dir().file("log/counters.txt")); }, 30)) << err();
    ASSERT_TRUE(testsupport::SignalProcess(first, SIGHUP));
    EXPECT_TRUE(WaitFor([&] { return server.LogCount("vantord is started") == 2; }, 120)) << err();
    EXPECT_EQ("ICAP/1.0 200 OK", vantordtest::OptionsStatusLine(server.port())) << err();
    EXPECT_GT(vantordtest::ParentOf(first), 0) << "the first process has ended";

    ASSERT_TRUE(testsupport::SignalProcess(first, c.sig));
    const testsupport::CommandEnd ended = testsupport::WaitCommands({shell}, 60)[0];
    end.waited = true;
    EXPECT_EQ(0, ended.status) << err();
    EXPECT_TRUE(server.LogHas("Received SIGTERM")) << err();
    EXPECT_TRUE(server.LogHas("Terminated")) << err();
    EXPECT_FALSE(testsupport::FileExists(server.pid_path()));
    EXPECT_EQ("", testsupport::ReadFile(server.dir().file("ipc-left.txt")));
    EXPECT_EQ(std::vector<std::string>(), vantordtest::FolderEntries(server.temp_folder()));
    EXPECT_FALSE(Listening(server.port()));

    // The next ordinary start serves and logs where the first did.
    const size_t starts = server.LogCount("vantord is started");
    const pid_t manager = server.Start();
    ASSERT_GT(manager, 0) << server.StartError() << server.LogTail();
    EXPECT_EQ(std::string::npos, server.StartError().find("Cannot create report file")) << server.StartError();
    EXPECT_TRUE(WaitFor([&] { return server.LogCount("vantord is started") == starts + 1; }, 120)) << err();
    server.Signal(SIGTERM);
  }

  // A start that fails before the daemon: the first process ends with the
  // server's status and its reason.
  Vantord server;
  ServerOptions options;
  options.maxchildren = 1;
  options.idlechildren = 2;
  server.Configure(options);
  std::string err;
  const int status = server.Run({"-c", "vantord.conf"});
  EXPECT_NE(0, status);
  EXPECT_EQ(status, server.RunUnder(wrapper, {"-c", "vantord.conf"}, nullptr, &err)) << err;
  EXPECT_NE(std::string::npos, err.find("MaxChildren < IdleChildren")) << err;
  EXPECT_FALSE(Listening(server.port()));
}

// The daemon's life: its pid file, its process group with the children,
// the counter file on SIGUSR2, a killed child replaced with only its files
// removed, a restart on SIGHUP (whose configuration moves the pid file),
// and a stop that leaves nothing behind.
TEST(VantordDaemon, LifeCycle) {
  Vantord server;
  ServerOptions options;
  options.maxchildren = 3;
  options.idlechildren = 2;
  server.Configure(options);
  const pid_t manager = server.Start();
  ASSERT_GT(manager, 0) << server.StartError() << server.LogTail();

  // The pid file holds the manager's pid, nothing else; the manager leads
  // its own process group and its children are in it.
  EXPECT_EQ(std::to_string(manager), server.ReadPidFile());
  std::vector<pid_t> children = server.WaitChildren(2);
  ASSERT_EQ(2u, children.size()) << server.LogTail();
  EXPECT_EQ(manager, vantordtest::ProcessGroup(manager));
  for (pid_t child : children) EXPECT_EQ(manager, vantordtest::ProcessGroup(child));
  EXPECT_NE(getpgrp(), manager);
  EXPECT_NE(std::string::npos, server.LogText().find("vantord is started pid=" + std::to_string(manager) + "\n"));
  EXPECT_NE(std::string::npos, server.LogText().find("Cannot load antivirus bases: "));

  // The score boards' semaphores, known by the processes that use them.
  std::vector<pid_t> users = children;
  users.push_back(manager);
  std::vector<int> semaphores = vantordtest::SemaphoresUsedBy(users, server.started_at());
  EXPECT_EQ(3u, semaphores.size());

  // SIGUSR2 writes the counter file (WaitChildren relied on it).
  const std::string counters = testsupport::ReadFile(server.dir().file("log/counters.txt"));
  EXPECT_EQ(0u, counters.find("total_requests\t0\n"));
  EXPECT_NE(std::string::npos, counters.find("processed_traffic\t0.000\n"));

  // SIGUSR1 reloads the bases around a pause of the children (SIGINT, then
  // SIGCONT to the group), which they survive; the bases folder is empty,
  // so the reload fails and is reported.
  server.Signal(SIGUSR1);
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& line : server.LogLines("Error loading antivirus bases : "))
          if (vantordtest::Has(line.text, ", antivirus checking is not available")) return true;
        return false;
      },
      30))
      << server.LogTail();
  EXPECT_NE(std::string::npos, server.LogText().find("Reloading of antivirus databases has been started, please wait"));
  EXPECT_EQ(children, server.WaitChildren(2));

  // A child killed by a signal: logged, replaced, and only its own body
  // files in the temporary folder go.
  const pid_t victim = children[0];
  const pid_t survivor = children[1];
  const std::string tmp = server.temp_folder();
  const std::vector<std::string> removed = {BodyFileName(victim, "000", "sb"), BodyFileName(victim, "417", "mb")};
  const std::vector<std::string> kept = {
      BodyFileName(survivor, "000", "sb"),        // a live child's body
      "x" + BodyFileName(victim, "000", "sb"),    // more before the name
      BodyFileName(victim, "000", "sb") + ".1",   // more after it
      BodyFileName(victim, "000", "xb"),          // another suffix
      BodyFileName(victim + 100000, "000", "sb")  // a pid that ends in the victim's digits
  };
  for (const std::string& name : removed) testsupport::WriteFile(tmp + "/" + name, "body");
  for (const std::string& name : kept) testsupport::WriteFile(tmp + "/" + name, "body");
  std::string foreign;
  if (geteuid() == 0 && server.uid() != 0) {
    // A file of the victim's name that belongs to someone else stays.
    foreign = BodyFileName(victim, "001", "sb");
    testsupport::WriteFile(tmp + "/" + foreign, "root's");
  }
  // A link of the victim's name is not followed and its target stays.
  const std::string link_name = BodyFileName(victim, "002", "sb");
  testsupport::WriteFile(server.dir().file("linked"), "target");
  ASSERT_EQ(0, symlink(server.dir().file("linked").c_str(), (tmp + "/" + link_name).c_str()));
  if (geteuid() == 0) {
    for (const std::string& name : removed)
      ASSERT_EQ(0, chown((tmp + "/" + name).c_str(), server.uid(), static_cast<gid_t>(-1)));
    for (const std::string& name : kept)
      ASSERT_EQ(0, chown((tmp + "/" + name).c_str(), server.uid(), static_cast<gid_t>(-1)));
  }

  ASSERT_EQ(0, kill(victim, SIGKILL));
  const std::string line = "Child process " + std::to_string(victim) + " has been terminated with signal 9";
  EXPECT_TRUE(WaitFor([&] { return server.LogHas(line); }, 30)) << server.LogTail();
  children = server.WaitChildren(2);
  ASSERT_EQ(2u, children.size());
  EXPECT_EQ(children.end(), std::find(children.begin(), children.end(), victim));
  for (const std::string& name : removed) EXPECT_FALSE(testsupport::FileExists(tmp + "/" + name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(testsupport::FileExists(tmp + "/" + name)) << name;
  if (!foreign.empty()) {
    EXPECT_TRUE(testsupport::FileExists(tmp + "/" + foreign));
  }
  struct stat info;
  EXPECT_EQ(0, lstat((tmp + "/" + link_name).c_str(), &info));
  EXPECT_EQ("target", testsupport::ReadFile(server.dir().file("linked")));

  // SIGHUP: the same daemon with fresh children. The new configuration
  // names another pid file: it gets the pid, and the file of the
  // configuration before goes.
  const std::string first_pid_file = server.pid_path();
  options.port = server.port();
  options.pidfile = server.dir().file("renamed.pid");
  server.Configure(options);
  server.Signal(SIGHUP);
  std::vector<pid_t> renewed;
  EXPECT_TRUE(WaitFor(
      [&] {
        renewed = server.Children();
        return renewed.size() >= 2 && std::none_of(renewed.begin(), renewed.end(), [&](pid_t p) {
                 return std::find(children.begin(), children.end(), p) != children.end();
               });
      },
      60))
      << server.LogTail();
  EXPECT_TRUE(WaitFor([&] { return server.ReadPidFile() == std::to_string(manager); }, 30));
  EXPECT_FALSE(testsupport::FileExists(first_pid_file)) << server.LogTail();
  EXPECT_EQ(manager, vantordtest::ProcessGroup(manager));
  EXPECT_NE(std::string::npos, server.LogText().find("Received SIGHUP"));
  users = server.WaitChildren(2);
  users.push_back(manager);
  const std::vector<int> renewed_semaphores = vantordtest::SemaphoresUsedBy(users, server.started_at());
  EXPECT_EQ(3u, renewed_semaphores.size());
  semaphores.insert(semaphores.end(), renewed_semaphores.begin(), renewed_semaphores.end());

  // SIGTERM: everything goes.
  const std::vector<pid_t> last = server.Children();
  server.Signal(SIGTERM);
  EXPECT_TRUE(server.WaitGone(0));
  EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(manager).empty(); }, 30));
  EXPECT_FALSE(testsupport::FileExists(server.pid_path()));
  EXPECT_TRUE(vantordtest::SegmentsCreatedBy(manager, server.started_at()).empty());
  const std::vector<int> left = vantordtest::AllSemaphores();
  for (int id : semaphores)
    EXPECT_TRUE(std::find(left.begin(), left.end(), id) == left.end()) << "semaphore set " << id << " left behind";
  const std::string log = server.LogText();
  EXPECT_NE(std::string::npos, log.find("All the child processes terminated\n"));
  EXPECT_NE(std::string::npos, log.find("Received SIGTERM\n"));
  EXPECT_NE(std::string::npos, log.find("Terminated\n"));
}

// A restart whose configuration has become invalid ends the daemon; the
// reason goes to the report log.
TEST(VantordDaemon, RestartWithABrokenConfigurationStops) {
  Vantord server;
  ServerOptions options;
  server.Configure(options);
  const pid_t manager = server.Start();
  ASSERT_GT(manager, 0) << server.StartError() << server.LogTail();
  server.WaitChildren(1);
  options.port = server.port();
  options.maxchildren = 0;
  server.Configure(options);
  server.Signal(SIGHUP);
  EXPECT_TRUE(server.WaitGone(60)) << server.LogTail();
  EXPECT_TRUE(WaitFor([&] { return vantordtest::GroupMembers(manager).empty(); }, 30));
  EXPECT_NE(std::string::npos, server.LogText().find("F] Error in config parameter: MaxChildren = 0\n"));
  EXPECT_FALSE(testsupport::FileExists(server.pid_path()));
}

// The tracer of a running process that this process cannot reap: strace
// attached to it, which writes how the process ended ("+++ killed by
// SIGSEGV +++", "+++ exited with 0 +++") to its log.
class EndTracer {
 public:
  EndTracer(pid_t process, const std::string& log) : process_(process), log_(log) {
    tracer_ = testsupport::StartCommand("exec strace -e trace=none -o '" + log + "' -p " + std::to_string(process) +
                                        " 2>/dev/null");
  }
  ~EndTracer() { End(0); }
  EndTracer(const EndTracer&) = delete;
  EndTracer& operator=(const EndTracer&) = delete;

  // Whether the tracer has attached within `seconds` (the process's
  // TracerPid is the tracer).
  bool Attached(double seconds) {
    const std::string status = "/proc/" + std::to_string(process_) + "/status";
    const std::string line = "TracerPid:\t" + std::to_string(tracer_);
    return tracer_ > 0 && WaitFor(
                              [&] {
                                std::ifstream in(status);
                                for (std::string text; std::getline(in, text);)
                                  if (text == line) return true;
                                return false;
                              },
                              seconds);
  }
  // Waits up to `seconds` for the tracer to end with the process; its last
  // line.
  std::string End(double seconds) {
    if (tracer_ <= 0) return std::string();
    testsupport::WaitCommands({tracer_}, seconds);
    tracer_ = -1;
    std::string text = testsupport::FileExists(log_) ? testsupport::ReadFile(log_) : std::string();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  }

 private:
  pid_t process_;
  std::string log_;
  pid_t tracer_ = -1;
};

// A fatal signal ends the manager by that signal (never as a normal exit),
// and its pid file stays for whoever looks into the crash. The score
// boards' semaphore sets outlive such a manager; the harness removes them.
// How the manager ended: its wait status where the test process became the
// reaper of its orphans; where it could not (qemu-i386, which runs the
// tests where the host cannot run 32-bit programs, refuses
// PR_SET_CHILD_SUBREAPER), what a tracer attached to the manager saw.
TEST(VantordDaemon, FatalSignalEndsTheManagerBySignal) {
  std::vector<int> semaphores;
  {
    Vantord server;
    server.Configure(ServerOptions());
    const pid_t manager = server.Start();
    ASSERT_GT(manager, 0) << server.StartError() << server.LogTail();
    std::vector<pid_t> users = server.WaitChildren(1);
    users.push_back(manager);
    semaphores = vantordtest::SemaphoresUsedBy(users, server.started_at());
    EXPECT_EQ(3u, semaphores.size());
    std::unique_ptr<EndTracer> tracer;
    if (!server.reaps_orphans()) {
      tracer.reset(new EndTracer(manager, server.dir().file("end.trace")));
      ASSERT_TRUE(tracer->Attached(30)) << "strace did not attach to the manager";
    }
    ASSERT_EQ(0, kill(manager, SIGSEGV));
    if (tracer) {
      const std::string end = tracer->End(30);
      EXPECT_EQ(0u, end.find("+++ killed by SIGSEGV")) << end;
    } else {
      const int status = server.WaitStatus(30);
      ASSERT_NE(-1, status) << server.LogTail();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    }
    EXPECT_EQ(std::to_string(manager), server.ReadPidFile());
  }
  const std::vector<int> left = vantordtest::AllSemaphores();
  for (int id : semaphores)
    EXPECT_TRUE(std::find(left.begin(), left.end(), id) == left.end()) << "semaphore set " << id << " left behind";
}

// A configuration that wants no idle child still gets one: the port is
// served, and the one child is not retired as a surplus.
TEST(VantordDaemon, NoIdleChildrenWantedStillServesThePort) {
  if (access("/usr/bin/c-icap-client", X_OK) != 0) GTEST_SKIP() << "c-icap-client is not installed";
  Vantord server;
  ServerOptions options;
  options.maxchildren = 2;
  options.idlechildren = 0;
  server.Configure(options);
  ASSERT_GT(server.Start(), 0) << server.StartError() << server.LogTail();
  const std::vector<pid_t> children = server.WaitChildren(1);
  ASSERT_EQ(1u, children.size()) << server.LogTail();
  vantordtest::IcapClientRuns clients;
  clients.SetTimeLimit(20);
  const vantordtest::ClientExchange options_exchange = clients.Send(server, "options", "");
  EXPECT_EQ(0, options_exchange.status);
  EXPECT_TRUE(vantordtest::Has(options_exchange.headers, "ICAP/1.0 200 OK")) << options_exchange.headers;
  // Two more turns of the manager (5 s each): the child stays.
  usleep(11 * 1000 * 1000);
  EXPECT_EQ(children, server.Children()) << server.LogTail();
}

}  // namespace
