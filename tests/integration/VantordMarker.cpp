// vantord with a test engine in its children: a body that holds the marker
// text "VANTOR-TEST-DELETE" is blocked (as an infected object is), every
// other body passes. Everything else is the real program.
#include <fcntl.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "icapserver/net/ListenSocket.h"
#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/scan/IcapObjectEngine.h"
#include "icapserver/server/Child.h"
#include "icapserver/server/Entry.h"
#include "icapserver/server/Manager.h"
#include "icapserver/server/ObjectStream.h"

namespace {

const char kMarker[] = "VANTOR-TEST-DELETE";

bool FileHolds(const std::string& path, const char* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string body;
  char block[65536];
  ssize_t got;
  while ((got = read(fd, block, sizeof block)) > 0) body.append(block, static_cast<size_t>(got));
  close(fd);
  return body.find(text) != std::string::npos;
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

void RunMarkerChild(const IcapServer::Scb_Child_proxy<true>& board, IcapServer::ManagerCounters* counters,
                    std::vector<boost::shared_ptr<Net::ListenSocket> >& listens, IcapServer::Actions* actions) {
  IcapServer::Child* child =
      new IcapServer::Child(board, counters, listens, actions,
                            [](const boost::shared_ptr<IcapServer::IcapClientStat>& stat, IcapServer::Actions* a,
                               const boost::weak_ptr<Net::Manager>& reactor) {
                              return boost::shared_ptr<IcapServer::IcapObjectEngine>(new MarkerEngine(stat, a, reactor));
                            });
  child->Run();
}

}  // namespace

int main(int argc, char** argv) {
  IcapServer::Manager::SetDefaultChildRunner(&RunMarkerChild);
  return IcapServer::vantord_main(argc, argv);
}
