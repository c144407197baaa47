// vantord behind a real proxy: Debian's squid with ICAP services for
// REQMOD and RESPMOD pointing at the daemon, in front of a small Python
// origin server; curl fetches and posts through squid. Every body arrives
// unchanged; a body with the test engine's marker gets the block page, and
// with the real engine and bases a download or an upload of the standard
// anti-virus test file gets the page of infected objects. With a request
// limit of 1, downloads come whole while every child stops after its first
// body.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/icapserver/engineservice/EngineTestBases.h"
#include "tests/integration/IcapClientRuns.h"
#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

namespace {

using vantordtest::WaitFor;

const char kMarker[] = "VANTOR-TEST-DELETE";

// An origin that serves the files of a folder and answers a POST with the
// bytes it received.
const char kOriginScript[] = R"(import http.server, sys
root = sys.argv[2]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        self.send_response(200)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
)";

// squid keeps what it read of a request body in its request buffer while
// the ICAP service takes the body more slowly; when that buffer is full and
// the service's answer has begun, squid can read the client socket with no
// room left, take the empty read for the client's end and drop the request
// with an empty reply. The buffer is sized above the largest upload here.
const char kSquidConfig[] = R"(http_port 127.0.0.1:@PORT@
pid_filename @DIR@/squid.pid
cache_effective_user proxy
cache deny all
cache_mem 8 MB
client_request_buffer_max_size 8 MB
access_log @DIR@/access.log
cache_log @DIR@/cache.log
coredump_dir @DIR@
dns_nameservers 127.0.0.1
acl localnet src 127.0.0.0/8
http_access allow localnet
http_access deny all
shutdown_lifetime 1 seconds
pinger_enable off
icap_enable on
icap_send_client_ip on
icap_preview_enable on
icap_preview_size 1024
icap_persistent_connections on
icap_service av_req reqmod_precache bypass=0 icap://@ICAP@/av/reqmod
icap_service av_resp respmod_precache bypass=0 icap://@ICAP@/av/respmod
adaptation_access av_req allow all
adaptation_access av_resp allow all
icap_log @DIR@/icap.log
)";

void Replace(std::string& text, const std::string& word, const std::string& value) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
    text.replace(at, word.size(), value);
}

// The last lines of a log, for a failure message.
std::string Tail(const std::string& path, size_t bytes = 4000) {
  if (!testsupport::FileExists(path)) return "(none)";
  const std::string text = testsupport::ReadFile(path);
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// The lines of vantord's log at the error level, for a failure message.
std::string ErrorLines(const std::string& log) {
  std::istringstream lines(log);
  std::string line, out;
  while (std::getline(lines, line))
    if (line.find(" E] ") != std::string::npos && out.size() < 8000) out += line + "\n";
  return out;
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// A peer program started by the test and stopped by its pid.
class Peer {
 public:
  Peer(const std::vector<std::string>& args, const std::string& log) : pid_(fork()) {
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<std::string> words = args;
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(&word[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Peer() {
    if (!testsupport::SignalProcess(pid_, SIGTERM)) return;
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10)) {
      testsupport::SignalProcess(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

class SquidInFront : public ::testing::Test {
 protected:
  explicit SquidInFront(const std::string& program = vantordtest::MarkerVantordPath()) : server_(program) {}
  // What the daemon needs in its folder before it starts.
  virtual void Prepare() {}
  // The daemon's options beyond those of every test here.
  virtual void Options(vantordtest::ServerOptions&) {}

  void SetUp() override {
    if (access("/usr/sbin/squid", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0 ||
        access("/usr/bin/python3", X_OK) != 0)
      GTEST_SKIP() << "squid, curl or python3 is not installed";
    if (geteuid() != 0 || !getpwnam("proxy")) GTEST_SKIP() << "squid needs root to drop to its user proxy";

    vantordtest::ServerOptions options;
    options.maxchildren = 4;
    options.idlechildren = 2;
    options.reportlevel = 4;
    // squid keeps a body that may still come back as 204 and sends no more
    // than 64 KB of it until the answer begins; the answer begins when the
    // send delay runs out.
    options.maxsenddelaytime = 1;
    options.maxreqsperchild = maxreqsperchild_;
    if (maxreqsperchild_ != 0) options.reportlevel = 9;  // the children's "reached,shutdown"
    Options(options);
    server_.Configure(options);
    Prepare();
    if (IsSkipped()) return;
    ASSERT_GT(server_.Start(), 0) << server_.StartError() << server_.LogTail();

    files_ = peers_.file("files");
    mkdir(files_.c_str(), 0755);
    origin_port_ = testsupport::FreeLoopbackPort();
    testsupport::WriteFile(peers_.file("origin.py"), kOriginScript);
    origin_.reset(new Peer({"/usr/bin/python3", peers_.file("origin.py"), std::to_string(origin_port_), files_},
                           peers_.file("origin.log")));

    squid_dir_ = peers_.file("squid");
    mkdir(squid_dir_.c_str(), 0755);
    squid_port_ = testsupport::FreeLoopbackPort();
    std::string config = kSquidConfig;
    Replace(config, "@PORT@", std::to_string(squid_port_));
    Replace(config, "@DIR@", squid_dir_);
    Replace(config, "@ICAP@", "127.0.0.1:" + std::to_string(server_.port()));
    testsupport::WriteFile(squid_dir_ + "/squid.conf", config);
    const passwd* proxy = getpwnam("proxy");
    ASSERT_EQ(0, chown(squid_dir_.c_str(), proxy->pw_uid, proxy->pw_gid));
    chmod(peers_.path().c_str(), 0755);
    squid_.reset(new Peer({"/usr/sbin/squid", "-N", "-f", squid_dir_ + "/squid.conf"}, peers_.file("squid.out")));

    ASSERT_TRUE(WaitFor([&] { return Accepts(origin_port_); }, 30)) << "origin did not start";
    ASSERT_TRUE(WaitFor([&] { return Accepts(squid_port_); }, 60))
        << "squid did not start: " << testsupport::ReadFile(peers_.file("squid.out"));
  }

  // curl through squid; the HTTP status, the received body in `body`. A
  // post goes as the request body, or with `form` as the file part of a
  // multipart form.
  int Curl(const std::string& name, const std::string* post, std::string& body, bool form = false) {
    const std::string out = peers_.file("received");
    unlink(out.c_str());
    std::string command = "/usr/bin/curl -sS -o '" + out + "' -w '%{http_code}' -x http://127.0.0.1:" +
                          std::to_string(squid_port_) + " ";
    if (post) {
      testsupport::WriteFile(peers_.file("posted"), *post);
      if (form)
        command += "-F 'note=a field' -F 'file=@" + peers_.file("posted") + ";filename=posted.bin' ";
      else
        command += "-H 'Content-Type: application/octet-stream' --data-binary '@" + peers_.file("posted") + "' ";
    }
    command += "http://127.0.0.1:" + std::to_string(origin_port_) + "/" + name + " > '" + peers_.file("code") +
               "' 2> '" + peers_.file("curl.err") + "'";
    const int status = testsupport::RunCommand(command);
    if (status != 0) {
      ADD_FAILURE() << "curl ended with " << status << ": " << testsupport::ReadFile(peers_.file("curl.err"))
                    << "\nsquid's cache.log:\n" << Tail(squid_dir_ + "/cache.log") << "\nicap.log:\n"
                    << Tail(squid_dir_ + "/icap.log") << "\nvantord's log:\n" << Tail(server_.dir().file("log/vantord.log"));
      return -1;
    }
    body = testsupport::FileExists(out) ? testsupport::ReadFile(out) : std::string();
    return atoi(testsupport::ReadFile(peers_.file("code")).c_str());
  }

  // Files of these sizes come back unchanged, downloaded and uploaded (as
  // the request body, or with `form` as the file part of a form, whose
  // answer echoes the whole form).
  void ExpectUnchanged(const std::vector<std::pair<std::string, size_t> >& sizes, unsigned seed, bool form) {
    for (const auto& file : sizes) {
      SCOPED_TRACE(file.first);
      const std::string bytes = RandomBytes(file.second, seed++);
      testsupport::WriteFile(files_ + "/" + file.first, bytes);
      std::string body;
      EXPECT_EQ(200, Curl(file.first, nullptr, body));
      EXPECT_TRUE(body == bytes) << "GET of " << file.second << " bytes came back with " << body.size();
      EXPECT_EQ(200, Curl("echo", &bytes, body, form));
      if (form) {
        EXPECT_NE(std::string::npos, body.find(bytes)) << "the form's file part did not come back";
      } else {
        EXPECT_TRUE(body == bytes) << "POST of " << file.second << " bytes came back with " << body.size();
      }
    }
  }

  // The daemon's `maxreqsperchild` (0: no limit).
  unsigned maxreqsperchild_ = 0;
  vantordtest::Vantord server_;
  testsupport::TempDir peers_;
  std::string files_;
  std::string squid_dir_;
  int origin_port_ = 0;
  int squid_port_ = 0;
  std::unique_ptr<Peer> origin_;
  std::unique_ptr<Peer> squid_;
};

TEST_F(SquidInFront, BodiesPassUnchangedAndAMarkedOneIsBlocked) {
  ExpectUnchanged({{"empty", 0}, {"small", 1024}, {"medium", 100 * 1024}, {"large", 5 * 1024 * 1024 + 17}}, 1, false);

  const std::string marked = RandomBytes(3000, 99) + kMarker + RandomBytes(3000, 100);
  testsupport::WriteFile(files_ + "/marked", marked);
  std::string body;
  EXPECT_EQ(403, Curl("marked", nullptr, body));
  EXPECT_EQ("Blocked by the test engine", body);
  // The same marker in an upload is blocked on the request side.
  EXPECT_EQ(403, Curl("echo", &marked, body));
  EXPECT_EQ("Blocked by the test engine", body);
}

}  // namespace

namespace {

// The real daemon with bases that find the standard anti-virus test file.
class SquidInFrontOfScanner : public SquidInFront {
 protected:
  explicit SquidInFrontOfScanner(const std::string& program = vantordtest::VantordPath()) : SquidInFront(program) {}
  void Prepare() override {
    if (!enginetest::kModuleCode) GTEST_SKIP() << "the bases run i386 module code: only the i386 tree can";
    vantordtest::BuildScanBases(server_.dir().file("bases"));
    testsupport::WriteFile(server_.dir().file("notify/object_infected"), "infected: %VIRUS_LIST%");
  }
};

TEST_F(SquidInFrontOfScanner, CleanFilesUnchangedTheTestFileBlocked) {
  ExpectUnchanged({{"empty", 0}, {"small", 1024}, {"large", 3 * 1024 * 1024 + 5}}, 7, true);

  const std::string infected = testsupport::EicarTestString();
  testsupport::WriteFile(files_ + "/download.bin", infected);
  std::string body;
  EXPECT_EQ(403, Curl("download.bin", nullptr, body));
  EXPECT_EQ("infected: EICAR-Test-File", body);
  // In an upload the file part of a form is scanned by itself.
  EXPECT_EQ(403, Curl("echo", &infected, body, true));
  EXPECT_EQ("infected: EICAR-Test-File", body);
  EXPECT_NE(std::string::npos, server_.LogText().find("INFECTED EICAR-Test-File")) << server_.LogTail();
}

}  // namespace

namespace {

// The request limit at 1, so that every child stops after its first
// scanned body, while four clients download files of 20 KiB, 200 KiB and
// 1 MiB through squid, which sends its preview, up to 64 KiB more and the
// rest of a body only once the answer's header has come. Children stop
// with answers owed at every step of that; each answers what it owes in
// full, so every download comes whole.
class SquidInFrontOfScannerAtRequestLimit : public SquidInFrontOfScanner {
 protected:
  SquidInFrontOfScannerAtRequestLimit() { maxreqsperchild_ = 1; }
};

TEST_F(SquidInFrontOfScannerAtRequestLimit, EveryDownloadComesWholeWhileChildrenStopAtTheirLimit) {
  const int kSeconds = 20;
  const char* names[] = {"f20k", "f200k", "f1m", "f200k"};
  testsupport::WriteFile(files_ + "/f20k", RandomBytes(20 * 1024, 11));
  testsupport::WriteFile(files_ + "/f200k", RandomBytes(200 * 1024, 12));
  testsupport::WriteFile(files_ + "/f1m", RandomBytes(1024 * 1024, 13));
  // One shell runs the four loops side by side; each prints its count of
  // downloads and of those that failed or came back other than sent.
  std::string script = "end=$((SECONDS + " + std::to_string(kSeconds) + "))\n";
  for (int i = 0; i < 4; ++i) {
    const std::string out = peers_.file("out" + std::to_string(i));
    script += std::string("(n=0; bad=0; while [ $SECONDS -lt $end ]; do n=$((n + 1)); ") +
              "/usr/bin/curl -sS -f -o '" + out + "' -x http://127.0.0.1:" + std::to_string(squid_port_) +
              " http://127.0.0.1:" + std::to_string(origin_port_) + "/" + names[i] + " 2>> '" +
              peers_.file("curl.err") + "' && cmp -s '" + out + "' '" + files_ + "/" + names[i] +
              "' || bad=$((bad + 1)); done; echo \"" + names[i] + " $n $bad\") &\n";
  }
  script += "wait\n";
  testsupport::WriteFile(peers_.file("loops.sh"), script);
  ASSERT_EQ(0, testsupport::RunCommand("bash '" + peers_.file("loops.sh") + "' > '" + peers_.file("loops.out") + "'"));

  const std::string counts = testsupport::ReadFile(peers_.file("loops.out"));
  std::istringstream lines(counts);
  std::string name;
  int runs = 0, bad = 0, loops = 0;
  for (int n = 0, b = 0; lines >> name >> n >> b; ++loops) {
    runs += n;
    bad += b;
  }
  const size_t stops = server_.LogCount("reached,shutdown");
  RecordProperty("downloads", std::to_string(runs));
  RecordProperty("children stopped at their limit", std::to_string(stops));
  ASSERT_EQ(4, loops) << counts;
  EXPECT_EQ(0, bad) << bad << " of " << runs << " downloads failed or came back changed:\n"
                    << counts << Tail(peers_.file("curl.err")) << "\nsquid's cache.log:\n"
                    << Tail(squid_dir_ + "/cache.log") << "\nvantord's log:\n"
                    << Tail(server_.dir().file("log/vantord.log"));
  EXPECT_GE(stops, 2u) << "too few children reached their limit to try the stop";
  EXPECT_FALSE(server_.LogHas("is probably hang"));
}

}  // namespace

namespace {

// An operator's storm of restarts: 40 SIGHUPs 1.5 s apart, the next one not
// waiting for the restart before (which may still load the bases), while
// four clients download through squid (bypass=0): files of 20 KiB, 200 KiB
// and 1 MiB, and the test file. The daemon has the sample configuration's
// actions: a scan error lets the body pass (erroraction skip), and no bases
// deny it. A restart is no scan error and loses no request: every clean
// download comes whole, the test file is blocked every time, squid meets no
// ICAP failure and sends no error page of its own. (A scan sent as a
// restart's load began was lost with the local scan server and passed the
// test file; a child renewing its engine client during a load applied the
// bases-error action, or ended with the request it held.)
class SquidInFrontOfScannerUnderRestarts : public SquidInFrontOfScanner {
 protected:
  void Options(vantordtest::ServerOptions& options) override {
    options.erroraction = "skip";
    options.baseserroraction = "deny";
  }
};

TEST_F(SquidInFrontOfScannerUnderRestarts, NoDownloadFailsAndTheTestFileIsNeverPassed) {
  const int kRestarts = 40;
  const char* names[] = {"f20k", "f200k", "f1m", "eicar.com"};
  testsupport::WriteFile(files_ + "/f20k", RandomBytes(20 * 1024, 21));
  testsupport::WriteFile(files_ + "/f200k", RandomBytes(200 * 1024, 22));
  testsupport::WriteFile(files_ + "/f1m", RandomBytes(1024 * 1024, 23));
  testsupport::WriteFile(files_ + "/eicar.com", testsupport::EicarTestString());
  // One shell runs the four loops side by side until told to stop; each
  // prints its count of downloads, of those that failed or came back other
  // than they should, and of test files passed.
  const std::string stop = peers_.file("stop");
  std::string script;
  for (int i = 0; i < 4; ++i) {
    const std::string out = peers_.file("out" + std::to_string(i));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin_port_) + "/" + names[i];
    const std::string curl = "/usr/bin/curl -sS -o '" + out + "' -w '%{http_code}' -x http://127.0.0.1:" +
                             std::to_string(squid_port_) + " " + url + " 2>> '" + peers_.file("curl.err") + "'";
    std::string check;
    if (i == 3) {
      check = "case \"$code\" in 403) grep -q 'infected: EICAR-Test-File' '" + out +
              "' || bad=$((bad + 1));; 200) passed=$((passed + 1));; *) bad=$((bad + 1));; esac";
    } else {
      check = "[ \"$code\" = 200 ] && cmp -s '" + out + "' '" + files_ + "/" + names[i] + "' || bad=$((bad + 1))";
    }
    script += "(n=0; bad=0; passed=0; while [ ! -e '" + stop + "' ]; do n=$((n + 1)); code=$(" + curl + "); " + check +
              "; done; echo \"" + names[i] + " $n $bad $passed\") &\n";
  }
  script += "wait\n";
  testsupport::WriteFile(peers_.file("loops.sh"), script);
  int loops_status = -1;
  std::thread loops([&] {
    loops_status =
        testsupport::RunCommand("bash '" + peers_.file("loops.sh") + "' > '" + peers_.file("loops.out") + "'");
  });
  size_t started = 0;
  for (int restart = 1; restart <= kRestarts; ++restart) {
    usleep(1500 * 1000);
    started = server_.LogCount("vantord is started");
    server_.Signal(SIGHUP);
  }
  const bool settled =
      WaitFor([&] { return server_.LogCount("vantord is started") > started; }, 60);
  usleep(1500 * 1000);
  testsupport::WriteFile(stop, "");
  loops.join();
  EXPECT_TRUE(settled) << Tail(server_.dir().file("log/vantord.log"));
  ASSERT_EQ(0, loops_status);

  const std::string counts = testsupport::ReadFile(peers_.file("loops.out"));
  std::istringstream lines(counts);
  std::string name;
  int runs = 0, bad = 0, passed = 0, loops_seen = 0;
  for (int n = 0, b = 0, p = 0; lines >> name >> n >> b >> p; ++loops_seen) {
    runs += n;
    bad += b;
    passed += p;
  }
  RecordProperty("downloads", std::to_string(runs));
  RecordProperty("restarts", std::to_string(server_.LogCount("vantord is started") - 1));
  ASSERT_EQ(4, loops_seen) << counts;
  const std::string log = server_.LogText();
  const std::string icap_log = testsupport::FileExists(squid_dir_ + "/icap.log")
                                   ? testsupport::ReadFile(squid_dir_ + "/icap.log") : std::string();
  const std::string access_log = testsupport::FileExists(squid_dir_ + "/access.log")
                                     ? testsupport::ReadFile(squid_dir_ + "/access.log") : std::string();
  EXPECT_EQ(0, passed) << "the test file was passed " << passed << " times:\n" << counts;
  EXPECT_EQ(0, bad) << bad << " of " << runs << " downloads failed or came back other than they should:\n"
                    << counts << Tail(peers_.file("curl.err")) << "\nsquid's cache.log:\n"
                    << Tail(squid_dir_ + "/cache.log") << "\nvantord's errors:\n" << ErrorLines(log);
  EXPECT_EQ(std::string::npos, icap_log.find("ICAP_ERR")) << Tail(squid_dir_ + "/icap.log");
  EXPECT_EQ(std::string::npos, access_log.find("/500 ")) << Tail(squid_dir_ + "/access.log");
  EXPECT_FALSE(vantordtest::Has(log, "/eicar.com ERROR")) << server_.LogTail();
  EXPECT_FALSE(vantordtest::Has(log, "refresh error")) << server_.LogTail();
  EXPECT_FALSE(vantordtest::Has(log, "has been terminated with signal")) << server_.LogTail();
}

}  // namespace

namespace {

// A load of the bases that takes longer than the daemon's network time
// limit (`timeout` 3 s, the load 8 s more): the downloads sent as it
// begins wait for it behind squid, their bodies read whole while squid
// sends nothing more on their connections. The time limit does not drop
// those connections: every download comes right when the load ends, with
// no ICAP failure and no error page of squid's.
class SquidInFrontOfAHeldLoad : public SquidInFrontOfScanner {
 protected:
  SquidInFrontOfAHeldLoad() : SquidInFrontOfScanner(vantordtest::LoadHoldVantordPath()) {}
  void Options(vantordtest::ServerOptions& options) override {
    options.timeout = kTimeout;
    options.maxscantime = 60;
  }
  static constexpr int kTimeout = 3;
};

TEST_F(SquidInFrontOfAHeldLoad, DownloadsThatWaitLongerThanTheTimeLimitComeRight) {
  const int kDelay = 8;
  const char* names[] = {"f20k", "f200k", "eicar.com"};
  testsupport::WriteFile(files_ + "/f20k", RandomBytes(20 * 1024, 31));
  testsupport::WriteFile(files_ + "/f200k", RandomBytes(200 * 1024, 32));
  testsupport::WriteFile(files_ + "/eicar.com", testsupport::EicarTestString());
  // squid's connections to the daemon are open before the load.
  std::string body;
  ASSERT_EQ(200, Curl("f20k", nullptr, body));

  testsupport::WriteFile(server_.dir().file("bases") + ".hold", "delay " + std::to_string(kDelay));
  const char kStarted[] = "Reloading of antivirus databases has been started";
  const size_t before = server_.LogCount(kStarted);
  server_.Signal(SIGUSR1);
  ASSERT_TRUE(WaitFor([&] { return server_.LogCount(kStarted) > before; }, 30))
      << server_.LogTail();
  // The three side by side; each prints its name, status and whether the
  // body came as it should.
  std::string script;
  for (int i = 0; i < 3; ++i) {
    const std::string out = peers_.file("out" + std::to_string(i));
    const std::string check = i == 2 ? "grep -q 'infected: EICAR-Test-File' '" + out + "'"
                                     : "cmp -s '" + out + "' '" + files_ + "/" + names[i] + "'";
    script += std::string("(code=$(/usr/bin/curl -sS -o '") + out + "' -w '%{http_code}' -x http://127.0.0.1:" +
              std::to_string(squid_port_) + " http://127.0.0.1:" + std::to_string(origin_port_) + "/" + names[i] +
              " 2>> '" + peers_.file("curl.err") + "'); " + check + " && right=1 || right=0; echo \"" + names[i] +
              " $code $right\") &\n";
  }
  script += "wait\n";
  testsupport::WriteFile(peers_.file("held.sh"), script);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(0, testsupport::RunCommand("bash '" + peers_.file("held.sh") + "' > '" + peers_.file("held.out") + "'"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  RecordProperty("seconds for the downloads", std::to_string(seconds));

  const std::string results = testsupport::ReadFile(peers_.file("held.out"));
  std::istringstream lines(results);
  std::string name;
  int code = 0, right = 0, seen = 0;
  while (lines >> name >> code >> right) {
    SCOPED_TRACE(name);
    ++seen;
    EXPECT_EQ(name == "eicar.com" ? 403 : 200, code);
    EXPECT_EQ(1, right);
  }
  EXPECT_EQ(3, seen) << results;
  EXPECT_GT(seconds, kTimeout) << "the load held nothing";
  const std::string icap_log = testsupport::FileExists(squid_dir_ + "/icap.log")
                                   ? testsupport::ReadFile(squid_dir_ + "/icap.log") : std::string();
  const std::string access_log = testsupport::FileExists(squid_dir_ + "/access.log")
                                     ? testsupport::ReadFile(squid_dir_ + "/access.log") : std::string();
  EXPECT_EQ(std::string::npos, icap_log.find("ICAP_ERR")) << Tail(squid_dir_ + "/icap.log");
  EXPECT_EQ(std::string::npos, access_log.find("/500 ")) << Tail(squid_dir_ + "/access.log");
}

}  // namespace
