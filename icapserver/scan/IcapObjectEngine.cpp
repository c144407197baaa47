#include "icapserver/scan/IcapObjectEngine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ObjectStream.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

IcapObjectEngine::IcapObjectEngine(const boost::shared_ptr<IcapClientStat>& stat, Actions* actions,
                                   const boost::weak_ptr<Net::Manager>& reactor)
    : Queue(Config ? Config->icapserver_process.maxenginesperchild : 0, Hash::MD5),
      bases_available(true), refresh_needed(false), stat_(stat), actions_(actions), reactor_(reactor) {}

IcapObjectEngine::~IcapObjectEngine() {}

bool IcapObjectEngine::PassWithoutEngine(const boost::shared_ptr<ObjectStream>& object) {
  const std::string& file = object->getFileName();
  bool pass = file.empty();
  if (!pass) {
    struct stat info;
    if (lstat(file.c_str(), &info) != 0) {
      const int error = errno;
      if (LogOn(MoxLog::ERROR))
        Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Url=%s File=%s lstat(): %s", static_cast<int>(getpid()),
                    object->getUrl().c_str(), file.c_str(), strerror(error));
      pass = true;
    } else {
      pass = info.st_size == 0;
    }
  }
  if (!pass) return false;
  object->setNoCache();
  object->setAvStatus(AV_STATUS_PASSED, nullptr);
  return true;
}

void IcapObjectEngine::ProcessObject(const boost::shared_ptr<ObjectStream>& object) {
  if (PassWithoutEngine(object)) return;
  // The verdict of a scan, for now "passed" without scanning, counted and
  // recorded as a clean result.
  if (stat_) {
    struct stat info;
    const long long size = lstat(object->getFileName().c_str(), &info) == 0 ? info.st_size : 0;
    MoxCheckResult clean;
    clean.verdict = MOX_RES_OK;
    stat_->ReqAdd(1);
    stat_->ReqAdd(object, size, clean);
  }
  object->setAvStatus(AV_STATUS_PASSED, nullptr);
}

void IcapObjectEngine::FilterObject(const boost::shared_ptr<ObjectStream>& object) {
  if (stat_) stat_->ReqAdd(1);
  if (Config && Config->icapserver_report.showok && LogOn(MoxLog::REPORT))
    Log->PutLog(true, MoxLog::REPORT, "%s %s %s FILTERED", object->getMethod().c_str(), object->getIP().c_str(),
                object->getUrl().c_str());
}

bool IcapObjectEngine::q_scan_file(const av_object_type& /*first*/, uint32_t& /*queue_id*/, time_t& start_time) {
  start_time = time(nullptr);
  return false;
}

int IcapObjectEngine::q_scan_continue(const av_object_type& /*first*/, uint32_t /*queue_id*/) { return 1; }

bool IcapObjectEngine::q_scan_cancel(const av_object_type& /*first*/, uint32_t /*queue_id*/) { return false; }

void IcapObjectEngine::q_check_file_result(const av_object_type& /*waiter*/, const MoxCheckResult& /*result*/,
                                           bool /*canceled*/) {}

}  // namespace IcapServer
