#include "tests/icapserver/server/ChildHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/pointer_cast.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "icapserver/log/MoxLog.h"
#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/IHandler.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/NetAddr.h"
#include "icapserver/net/NetSocket.h"
#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/server/Filter.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/Groups.h"
#include "icapserver/server/IcapListen.h"
#include "icapserver/server/ObjectStream.h"
#include "icapserver/server/ReadHandler.h"

namespace childtest {

const char kDeleteMarker[] = "VANTOR-TEST-DELETE";
const char kChangeMarker[] = "VANTOR-TEST-CHANGE";
const char kChangedText[] = "cured-by-the-tests";
const char kSlowMarker[] = "VANTOR-TEST-SLOW";

namespace {

static_assert(sizeof(kChangeMarker) == sizeof(kChangedText), "a change keeps the body's length");

// The read end of the test's verdict pipe: a byte from the test releases
// every verdict held back. It arrives as an engine's answer would, on a
// descriptor, so it also wakes a child that is shutting down.
class VerdictRelease : public IcapServer::ReadHandler {
 public:
  VerdictRelease(MarkerEngine* engine, const boost::weak_ptr<Net::IPoller>& poller)
      : engine_(engine), poller_(poller) {}
  void poll_in(boost::weak_ptr<Net::Fd> fd) override {
    boost::shared_ptr<Net::Fd> pipe = fd.lock();
    char byte;
    if (!pipe || read(pipe->get_fd(), &byte, 1) <= 0) return;
    boost::shared_ptr<Net::IPoller> poller = poller_.lock();
    if (poller) poller->SetPoll(fd, Net::POLL_READ);
    engine_->Release();
  }

 private:
  MarkerEngine* engine_;
  boost::weak_ptr<Net::IPoller> poller_;
};

std::string ReadBody(const std::string& path) {
  return testsupport::FileExists(path) ? testsupport::ReadFile(path) : std::string();
}

}  // namespace

void MarkerEngine::Release() {
  std::vector<boost::shared_ptr<IcapServer::ObjectStream> > held;
  held.swap(held_);
  for (size_t i = 0; i < held.size(); ++i) held[i]->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
}

void MarkerEngine::ProcessObject(const boost::shared_ptr<IcapServer::ObjectStream>& object) {
  if (PassWithoutEngine(object)) return;
  if (stat_) stat_->ReqAdd(1);
  const std::string body = ReadBody(object->getFileName());
  if (body.find(kDeleteMarker) != std::string::npos) {
    object->setAvStatus(IcapServer::AV_STATUS_DELETED, "Blocked by the test engine");
    return;
  }
  const size_t change = body.find(kChangeMarker);
  if (change != std::string::npos && object->isChangable()) {
    int fd = open(object->getFileName().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t put = pwrite(fd, kChangedText, sizeof kChangedText - 1, static_cast<off_t>(change));
      (void)put;
      close(fd);
    }
    object->setAvStatus(IcapServer::AV_STATUS_CHANGED, nullptr);
    return;
  }
  boost::shared_ptr<Net::Manager> reactor = reactor_.lock();
  if (body.find(kSlowMarker) != std::string::npos && reactor) {
    if (!release_) {
      release_.reset(new Net::Fd_IO(boost::shared_ptr<Net::IHandler>(new VerdictRelease(this, reactor)), -1, -1,
                                    release_fd_, false));
      reactor->SetPoll(boost::weak_ptr<Net::Fd>(release_), Net::POLL_READ);
    }
    held_.push_back(object);
    return;
  }
  object->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
}

ChildProcess::ChildProcess(const ChildOptions& options)
    : counters_(new IcapServer::ChildCounterBoard(4)), flags_(new IcapServer::ChildFlagBoard(4)), port_(0),
      pid_(-1), reaped_(false) {
  using namespace IcapServer;
  Log.reset(new MoxLog("childtest", dir_.file("report.log"), LOG_DAEMON));
  Log->SetReportLevel(options.reportlevel);
  Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
  MoxConfig::Config::section_icapserver_groups_s group;
  group.clientip = {".*"};
  group.url = {".*"};
  Config->icapserver_groups = {group};
  MoxConfig::Config::section_icapserver_filter_s filter;
  filter.excludemimetype = options.excludemimetype;
  filter.excludeurl = {""};
  filter.maxreqlength = options.maxreqlength;
  Config->icapserver_filter = {filter};
  Config->icapserver_network.timeout = options.timeout;
  Config->icapserver_process.maxreqsperchild = options.maxreqsperchild;
  Config->icapserver_protocol.answermode = options.answermode;
  Config->icapserver_protocol.maxsenddelaytime = options.maxsenddelaytime;
  Config->icapserver_protocol.previewsize = options.previewsize;
  Config->icapserver_protocol.maxconnections = options.maxconnections;
  Config->icapserver_protocol.allow204 = options.allow204;
  Config->icapserver_path.corepath = options.corepath;
  Config->icapserver_statistics.counterstatisticsfile = options.counterstatisticsfile;
  Config->icapserver_report.reportlevel = static_cast<int32_t>(options.reportlevel);
  Groups_.reset(new Groups());
  Filter::filters.clear();
  setenv("TMP", dir_.path().c_str(), 1);

  sockaddr_in address = sockaddr_in();
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ListenInserter(listens_).push_back(address);
  boost::shared_ptr<IcapListenHandler> handler =
      boost::dynamic_pointer_cast<IcapListenHandler>(listens_[0]->get_handler());
  Net::Net_addr<AF_INET> bound;
  handler->socket()->SockName(bound);
  port_ = bound.port();

  if (pipe2(release_, O_CLOEXEC) != 0) release_[0] = release_[1] = -1;

  sigemptyset(&ProcMask);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGCONT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&ProcMask, sig);
  sigset_t old;
  sigprocmask(SIG_BLOCK, &ProcMask, &old);
  pid_ = fork();
  if (pid_ == 0) {
    try {
      Scb_Child_proxy<true> binding = Scb_Child_proxy<true>::Bind(getpid(), counters_, flags_);
      const int release = release_[0];
      Child* child = new Child(binding, &manager_counters_, listens_, nullptr,
                               [release](const boost::shared_ptr<IcapClientStat>& stat, Actions* actions,
                                      const boost::weak_ptr<Net::Manager>& reactor) {
                                 return boost::shared_ptr<IcapObjectEngine>(
                                     new MarkerEngine(stat, actions, reactor, release));
                               });
      child->Run();
    } catch (...) {
    }
    _exit(127);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  close(release_[0]);
  // The child's slots exist once its pid shows on the flag board.
  WaitFor([this] { return Counter(LAST_UPDATE_TIME) != 0; }, 30);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  close(release_[1]);
  listens_.clear();
  IcapServer::Filter::filters.clear();
  IcapServer::Groups_.reset();
  IcapServer::Config.reset();
  IcapServer::Log.reset();
}

std::string ChildProcess::LogText() const { return ReadBody(dir_.file("report.log")); }

long long ChildProcess::Counter(IcapServer::child_values key) const {
  IcapServer::Scb_Child_proxy<false> view(counters_, flags_);
  std::vector<IcapServer::Scb_Child_proxy<false>::counter_view::Scb_Value> values;
  view.counters()->get_values(key, values);
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i].pid.get() == pid_) return values[i].value;
  return 0;
}

bool ChildProcess::Flag(IcapServer::child_flags flag) const {
  IcapServer::Scb_Child_proxy<false> view(counters_, flags_);
  std::vector<IcapServer::Scb_Child_proxy<false>::flag_view::Scb_Value> values;
  view.flags()->get_values(flag, values);
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i].pid.get() == pid_) return values[i].value;
  return false;
}

long long ChildProcess::ManagerCounter(IcapServer::manager_values key) {
  long long value = 0;
  manager_counters_.get(key, value);
  return value;
}

void ChildProcess::ReleaseVerdicts() const {
  ssize_t put = write(release_[1], "r", 1);
  (void)put;
}

void ChildProcess::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

bool ChildProcess::Wait(int seconds, int& status) {
  if (reaped_) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ChildProcess::WaitFor(const std::function<bool()>& condition, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

int RunIcapClient(const testsupport::TempDir& dir, const std::vector<std::string>& args, std::string& out,
                  int seconds) {
  const std::string output = dir.file("client.out");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    static char name[] = "c-icap-client";
    argv.push_back(name);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp("c-icap-client", argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      out = ReadBody(output);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  out = ReadBody(output);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace childtest
