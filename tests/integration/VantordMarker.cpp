// vantord with a test engine in its children: a body that holds the marker
// text "VANTOR-TEST-DELETE" is blocked (as an infected object is), every
// other body passes. Everything else is the real program.
//
// Children that hang, as the tests ask through control files beside the
// pid file (each of the first two taken by one child, which removes it):
// - "<pid file>.freeze": a child that finds it as it starts writes its
//   first sign of life and stops itself (SIGSTOP) before its loop runs;
// - "<pid file>.stall", which holds a time(2) second: every child that
//   starts before it stops itself (SIGSTOP) before its first sign of life,
//   once built (it counts as idle, as the server's child does from then
//   on); the file stays;
// - "<pid file>.hang": a child that started while either file was there
//   looks every second whether it has reached its request limit (and is
//   not stopping) and the file is there; then it writes a sign of life
//   older than any grace of the manager's hung-child check, wakes the
//   manager and stops itself, so that the check takes it for hung at once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "icapserver/net/Events.h"
#include "icapserver/net/ListenSocket.h"
#include "icapserver/net/Manager.h"
#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/scan/IcapObjectEngine.h"
#include "icapserver/server/Child.h"
#include "icapserver/server/Entry.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/Manager.h"
#include "icapserver/server/ObjectStream.h"

namespace {

const char kMarker[] = "VANTOR-TEST-DELETE";

// What the file holds; empty when it cannot be read.
std::string ReadText(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string body;
  char block[65536];
  ssize_t got;
  while ((got = read(fd, block, sizeof block)) > 0) body.append(block, static_cast<size_t>(got));
  close(fd);
  return body;
}

bool FileHolds(const std::string& path, const char* text) {
  return ReadText(path).find(text) != std::string::npos;
}

class MarkerEngine : public IcapServer::IcapObjectEngine {
 public:
  using IcapObjectEngine::IcapObjectEngine;
  // Blocks a body holding the marker and passes every other one, counted
  // and recorded as a clean scan; no engine is asked.
  void ProcessObject(const boost::shared_ptr<IcapServer::ObjectStream>& object) override {
    int64_t size = 0;
    if (PassWithoutEngine(object, size)) return;
    if (stat_) stat_->ReqAdd(1);
    if (FileHolds(object->getFileName(), kMarker)) {
      object->setAvStatus(IcapServer::AV_STATUS_DELETED, "Blocked by the test engine");
      return;
    }
    MoxCheckResult clean;
    clean.verdict = MOX_RES_OK;
    if (stat_) stat_->ReqAdd(object, size, clean);
    object->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
  }
};

// The control file `suffix` beside the pid file; empty without a pid file.
std::string ControlFile(const char* suffix) {
  if (!IcapServer::Config || IcapServer::Config->icapserver_path.pidfile.empty()) return std::string();
  return IcapServer::Config->icapserver_path.pidfile + suffix;
}

// Takes the control file `path`: true for the one process that removed it.
bool Take(const std::string& path) { return !path.empty() && unlink(path.c_str()) == 0; }

// Stops the process with `last_update` as its last sign of life.
void Hang(IcapServer::Scb_Child_proxy<true>& board, long long last_update, bool wake) {
  board.Set(IcapServer::LAST_UPDATE_TIME, last_update);
  if (wake) kill(getppid(), SIGCHLD);
  raise(SIGSTOP);
}

// The "<pid file>.hang" look, every second.
class HangAtLimit : public Net::Events::Callback {
 public:
  explicit HangAtLimit(const IcapServer::Scb_Child_proxy<true>& board) : board_(board) {}
  bool Fn(int, void*) override {
    if (!board_.GetFlag(IcapServer::LIMIT_FLAG) || board_.GetFlag(IcapServer::STOPPING_FLAG)) return true;
    if (!Take(ControlFile(".hang"))) return true;
    Hang(board_, static_cast<long long>(IcapServer::Manager::Clock()) - 3600, true);
    return false;
  }

 private:
  IcapServer::Scb_Child_proxy<true> board_;
};

void RunMarkerChild(const IcapServer::Scb_Child_proxy<true>& board, IcapServer::ManagerCounters* counters,
                    std::vector<boost::shared_ptr<Net::ListenSocket> >& listens, IcapServer::Actions* actions) {
  IcapServer::Child* child =
      new IcapServer::Child(board, counters, listens, actions,
                            [](const boost::shared_ptr<IcapServer::IcapClientStat>& stat, IcapServer::Actions* a,
                               const boost::weak_ptr<Net::Manager>& reactor) {
                              return boost::shared_ptr<IcapServer::IcapObjectEngine>(new MarkerEngine(stat, a, reactor));
                            });
  IcapServer::Scb_Child_proxy<true> slot(board);
  const std::string hang = ControlFile(".hang"), freeze = ControlFile(".freeze");
  if (!hang.empty() && (access(hang.c_str(), F_OK) == 0 || access(freeze.c_str(), F_OK) == 0))
    boost::shared_ptr<Net::Events>(child->reactor()->GetEvents())
        ->AddEvent(boost::shared_ptr<Net::Events::Callback>(new HangAtLimit(slot)), 1, nullptr);
  if (Take(freeze)) Hang(slot, static_cast<long long>(IcapServer::Manager::Clock()), false);
  const std::string stall = ControlFile(".stall");
  if (!stall.empty() && time(nullptr) < atoll(ReadText(stall).c_str())) raise(SIGSTOP);
  child->Run();
}

}  // namespace

int main(int argc, char** argv) {
  IcapServer::Manager::SetDefaultChildRunner(&RunMarkerChild);
  return IcapServer::vantord_main(argc, argv);
}
