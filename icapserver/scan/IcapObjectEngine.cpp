#include "icapserver/scan/IcapObjectEngine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "icapserver/ipc/Error.h"
#include "icapserver/scan/Actions.h"
#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/server/Error.h"
#include "icapserver/server/GroupParams.h"
#include "icapserver/server/Groups.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ObjectStream.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

// The one object engine of the process, which receives the engine client's
// replies.
IcapObjectEngine* reply_receiver = nullptr;
// Queue ids start at 1: 0 means "no id yet".
uint32_t queue_id_counter = 0;

int Pid() { return static_cast<int>(getpid()); }

const MoxConfig::Config::section_icapserver_engine_options_s& EngineOptions(const std::string& group) {
  static const std::vector<MoxConfig::Config::section_icapserver_engine_options_s> none;
  return get_group_params(Config ? Config->icapserver_engine_options : none, group);
}

bool ShowOk() { return Config && Config->icapserver_report.showok; }

// Wakes the reactor every second, so that a turn (and the queue's time
// limits) comes even while no descriptor is ready.
class Tick : public Net::Events::Callback {
 public:
  bool Fn(int, void*) override { return true; }
};

}  // namespace

void engine_file_scan_done(const char* name, int queue_id, MoxCheckResult& result, bool) {
  if (reply_receiver) reply_receiver->file_scan_done(name, queue_id, result);
}

IcapObjectEngine::IcapObjectEngine(const boost::shared_ptr<IcapClientStat>& stat, Actions* actions,
                                   const boost::weak_ptr<Net::Manager>& reactor)
    : IcapObjectEngine(stat, actions, reactor, ProcessScanClient()) {}

IcapObjectEngine::IcapObjectEngine(const boost::shared_ptr<IcapClientStat>& stat, Actions* actions,
                                   const boost::weak_ptr<Net::Manager>& reactor,
                                   const boost::shared_ptr<ScanClient>& client)
    : Queue(Config ? Config->icapserver_process.maxenginesperchild : 0, Hash::MD5),
      bases_available(true),
      refresh_needed(false),
      service_error_(false),
      service_retry_time_(0),
      object_counter_(0),
      stat_(stat),
      busy_(false),
      actions_(actions),
      client_(client),
      reactor_(reactor),
      poll_event_(-1),
      tick_event_(-1) {
  Construct();
}

void IcapObjectEngine::Construct() {
  boost::shared_ptr<Net::Manager> reactor(reactor_);  // bad_weak_ptr when gone
  notifier_worker_.reset(new FdWorker<Actions>(actions_, reactor_));
  engine_worker_.reset(new FdWorker<ScanClient>(client_.get(), reactor_));
  poll_callback_.reset(new PollCallback<IcapObjectEngine>());
  tick_.reset(new Tick());
  reply_receiver = this;
  client_->SetScanCallback(&engine_file_scan_done);
  boost::shared_ptr<Net::Events> events(reactor->GetEvents());
  poll_event_ = events->AddEvent(poll_callback_, this);
  try {
    tick_event_ = events->AddEvent(tick_, 1, nullptr);
  } catch (const std::exception&) {
    // A reactor that shuts down already takes no timed events.
  }
}

IcapObjectEngine::~IcapObjectEngine() {
  if (reply_receiver == this) reply_receiver = nullptr;
  boost::shared_ptr<Net::Manager> reactor = reactor_.lock();
  if (!reactor) return;
  try {
    if (engine_worker_) engine_worker_->EndTurn();
    if (notifier_worker_) notifier_worker_->EndTurn();
  } catch (const std::exception&) {
  }
  boost::shared_ptr<Net::Events> events = reactor->GetEvents().lock();
  if (!events) return;
  if (poll_event_ >= 0) events->RemoveEvent(poll_event_);
  if (tick_event_ >= 0) events->RemoveEvent(tick_event_);
}

uint32_t IcapObjectEngine::ScanFlags(const std::string& group, bool changeable) {
  const MoxConfig::Config::section_icapserver_engine_options_s& options = EngineOptions(group);
  uint32_t flags = 0x1002;
  if (options.scanarchives) flags |= 0x140;
  if (options.scanpacked) flags |= 0x180;
  if (options.scanmailbases) flags |= 0x200;
  if (options.scanmailplain) flags |= 0x400;
  if (options.useheuristic) flags |= 0x800;
  if (options.cure && changeable) flags |= 0x4;
  return flags;
}

bool IcapObjectEngine::PassWithoutEngine(const boost::shared_ptr<ObjectStream>& object, int64_t& size) {
  const std::string& file = object->getFileName();
  bool pass = false;
  if (file.empty()) {
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d IcapObjectEngine::ProcessObject() url=%s, empty file found OUT",
                  Pid(), object->getUrl().c_str());
    pass = true;
  } else {
    struct stat info;
    if (lstat(file.c_str(), &info) != 0) {
      const int error = errno;
      if (LogOn(MoxLog::ERROR))
        Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Url=%s File=%s lstat(): %s", Pid(), object->getUrl().c_str(),
                    file.c_str(), strerror(error));
      pass = true;
    } else if (info.st_size == 0) {
      if (LogOn(MoxLog::DEBUG))
        Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Url=%s File=%s zero length, antivirus checking not needed",
                    Pid(), object->getUrl().c_str(), file.c_str());
      pass = true;
    } else {
      size = info.st_size;
    }
  }
  if (!pass) return false;
  object->setNoCache();
  object->setAvStatus(AV_STATUS_PASSED, nullptr);
  return true;
}

void IcapObjectEngine::ProcessObject(const boost::shared_ptr<ObjectStream>& object) {
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d IcapObjectEngine::ProcessObject() url=%s, file=%s IN", Pid(),
                object->getUrl().c_str(), object->getFileName().c_str());
  int64_t size = 0;
  if (PassWithoutEngine(object, size)) return;
  const std::string group = Groups_ ? Groups_->Get_group_name(object->getIP(), object->getUrl()) : std::string();
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d IcapObjectEngine::ProcessObject() ip=%s url=%s group=%s length=%d",
                Pid(), object->getIP().c_str(), object->getUrl().c_str(), group.c_str(), static_cast<int>(size));
  const uint32_t max_time = EngineOptions(group).maxscantime;
  retry_service();
  refresh();
  if (!bases_available && !Sleeping() && !client_->ScansPaused()) {
    do_error(object, group);
    return;
  }
  const uint32_t id = object_counter_;
  objects_[id] = Object_{object, size, group, false};
  Add_object(av_object_type{id, object->getFileName()}, object->getUrl().c_str(), size,
             static_cast<int32_t>(max_time));
  object->setAvStatus(AV_STATUS_CHECKING, nullptr);
  ++object_counter_;
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d IcapObjectEngine::ProcessObject() url=%s, file=%s OUT", Pid(),
                object->getUrl().c_str(), object->getFileName().c_str());
}

void IcapObjectEngine::FilterObject(const boost::shared_ptr<ObjectStream>& object) {
  if (stat_) stat_->ReqAdd(1);
  if (ShowOk() && LogOn(MoxLog::REPORT))
    Log->PutLog(true, MoxLog::REPORT, "%s %s %s FILTERED", object->getMethod().c_str(), object->getIP().c_str(),
                object->getUrl().c_str());
}

void IcapObjectEngine::refresh() {
  if (!refresh_needed) return;
  // While the bases load, the daemon serves the load before any other
  // call: the client is renewed once the load is over, and the bodies wait
  // for it as they wait for a reload.
  if (client_->ScansPaused()) return;
  bases_available = true;
  service_error_ = false;
  try {
    client_->Refresh();
  } catch (const MoxEngineError& e) {
    if (e.code == MOX_ERR_BUSY) {
      // Replies are still owed on the connections of now: the renewal
      // waits until they are in (they are read meanwhile).
      if (LogOn(MoxLog::DEBUG))
        Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d MoxEngine refresh waits for the scans under way", Pid());
      return;
    }
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) MoxEngine refresh error: %s", Pid(), e.text.c_str());
    // A reload that left no bases, or an engine service that cannot be
    // reached: raising this would fail every request until the next
    // reload; the bases-error action is what a body gets without bases.
    if (e.code != MOX_ERR_NO_BASES && e.code != MOX_ERR_MANAGER_CLIENT && e.code != MOX_ERR_SERVICE_START &&
        e.code != MOX_ERR_LOCAL_SERVER && e.code != MOX_ERR_NO_ENGINE)
      throw;
    // A load that began while the call waited for the daemon: nothing is
    // known of the service until it is over; tried again then.
    if (e.code != MOX_ERR_NO_BASES && client_->ScansPaused()) return;
    bases_available = false;
    // Only a reload that left no bases lasts until the next reload.
    if (e.code != MOX_ERR_NO_BASES) service_failed();
  }
  refresh_needed = false;
}

void IcapObjectEngine::service_failed() {
  bases_available = false;
  service_error_ = true;
  service_retry_time_ = Now() + kServiceRetrySeconds;
}

void IcapObjectEngine::retry_service() {
  if (!service_error_ || bases_available) return;
  const time_t now = Now();
  // A test's clock set back does not put the retry off.
  if (now < service_retry_time_ && service_retry_time_ - now <= kServiceRetrySeconds) return;
  service_error_ = false;
  bases_available = true;
  refresh_needed = true;
}

bool IcapObjectEngine::q_scan_file(const av_object_type& first, uint32_t& queue_id, time_t& start_time) {
  refresh();
  // Not renewed yet (a load is under way, or replies are still owed on the
  // connections of before): the entry waits.
  if (!bases_available || refresh_needed) return false;
  // Marked busy where the manager looks before the pause is asked: either
  // the manager's look before a load sees this child busy (and waits for
  // the scan), or this child sees the pause and sends nothing.
  MarkBusy();
  if (client_->ScansPaused()) return false;
  start_time = Now();
  if (queue_id == 0) queue_id = ++queue_id_counter;
  const char* file = first.file_name.c_str();
  const int id = static_cast<int>(queue_id);
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d IcapObjectEngine::q_scan_file file=%s queue_id=%d IN", Pid(),
                file, id);
  std::map<uint32_t, Object_>::iterator found = objects_.find(first.object_id);
  if (found == objects_.end()) {
    if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Object %s was not found", Pid(), file);
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d IcapObjectEngine::q_scan_file file=%s queue_id=%d OUT", Pid(),
                  file, id);
    return true;
  }
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG,
                "PROCESS pid = %d IcapObjectEngine::q_scan_file file=%s queue_id=%d found in the queue", Pid(), file, id);
  const Object_& object = found->second;
  const uint32_t flags = ScanFlags(object.group, object.stream->isChangable());
  const MoxBasesSet set = EngineOptions(object.group).useavbasesset == MoxConfig::Config::BASES_EXTENDED
                              ? MOX_BASES_EXTENDED
                              : MOX_BASES_STANDARD;
  try {
    client_->ScanFile(file, id, flags, set);
  } catch (const MoxEngineError& e) {
    if (e.code == MOX_ERR_NO_BASES) {
      bases_available = false;
      if (LogOn(MoxLog::DEBUG))
        Log->PutLog(true, MoxLog::DEBUG,
                    "PROCESS pid = %d IcapObjectEngine::q_scan_file file=%s ,queue_id=%d: Bases Error OUT", Pid(), file,
                    id);
      return false;
    }
    if (e.code == MOX_ERR_MANAGER_CLIENT || e.code == MOX_ERR_SERVICE_START || e.code == MOX_ERR_LOCAL_SERVER) {
      // The engine service cannot be reached: until a later body tries it
      // again (or a reload brings it back), bodies get the bases-error
      // action rather than waiting.
      if (LogOn(MoxLog::ERROR))
        Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Object %s  scanning error: %s", Pid(), file, e.text.c_str());
      service_failed();
      return false;
    }
    if (e.code != MOX_ERR_NO_ENGINE) {
      if (LogOn(MoxLog::ERROR))
        Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Object %s  scanning error: %s", Pid(), file, e.text.c_str());
      throw;
    }
    // The start is tried again every turn until the entry's time limit;
    // one line and one engine error per entry, not one per attempt.
    if (!found->second.start_failed) {
      found->second.start_failed = true;
      if (LogOn(MoxLog::ERROR))
        Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Object %s  scanning error: %s", Pid(), file, e.text.c_str());
      if (stat_) stat_->EngineErrorAdd();
    }
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d IcapObjectEngine::q_scan_file file=%s ,queue_id=%d OUT", Pid(),
                  file, id);
    return false;
  }
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d IcapObjectEngine::q_scan_file file=%s ,queue_id=%d OUT", Pid(),
                file, id);
  return true;
}

int IcapObjectEngine::q_scan_continue(const av_object_type&, uint32_t) {
  refresh();
  // During a load the bodies wait for the bases to come.
  return bases_available || client_->ScansPaused() ? 1 : 0;
}

bool IcapObjectEngine::q_scan_cancel(const av_object_type& first, uint32_t queue_id) {
  refresh();
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d IcapObjectEngine::q_scan_cancel file=%s IN", Pid(),
                first.file_name.c_str());
  if (!bases_available) return false;
  try {
    client_->CancelScan(static_cast<int>(queue_id));
  } catch (const MoxEngineError& e) {
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Cancel of file scanning error: %s", Pid(), e.text.c_str());
    return false;
  }
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d IcapObjectEngine::q_scan_cancel file=%s OUT", Pid(),
                first.file_name.c_str());
  return true;
}

void IcapObjectEngine::q_check_file_result(const av_object_type& waiter, const MoxCheckResult& result, bool) {
  const char* file = waiter.file_name.c_str();
  if (LogOn(MoxLog::DEBUG1))
    Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d IcapObjectEngine::q_check_file_result file=%s object_id=%d IN",
                Pid(), file, static_cast<int>(waiter.object_id));
  std::map<uint32_t, Object_>::iterator found = objects_.find(waiter.object_id);
  if (found == objects_.end()) {
    if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Object %s was not found", Pid(), file);
    return;
  }
  // The table's entry goes whatever happens below; the copy keeps the body.
  const Object_ object = found->second;
  objects_.erase(found);
  const boost::shared_ptr<ObjectStream>& stream = object.stream;
  if (!bases_available) {
    do_error(stream, object.group);
    return;
  }
  if (stat_) {
    try {
      stat_->ReqAdd(1);
      stat_->ReqAdd(stream, object.size, result);
    } catch (const Ipc::Error& e) {
      if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Statistics error: %s", Pid(), e.what());
    }
  }
  try {
    const int access = actions_ ? actions_->DoResult(stream, result, object.group) : Actions::SKIP;
    if (!actions_) stream->setAvStatus(result.verdict == MOX_RES_CURED ? AV_STATUS_CHANGED : AV_STATUS_PASSED, nullptr);
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d ip=%s url=%s file=%s action=%s applied", Pid(),
                  stream->getIP().c_str(), stream->getUrl().c_str(), file, Actions::access_str(access));
  } catch (const Error& e) {
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Action error: %s, skip url=%s", Pid(), e.what(),
                  stream->getUrl().c_str());
    stream->setNoCache();
    stream->setAvStatus(result.verdict == MOX_RES_CURED ? AV_STATUS_CHANGED : AV_STATUS_PASSED, nullptr);
  }
  q_report_file(stream, result);
  if (LogOn(MoxLog::DEBUG1))
    Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d IcapObjectEngine::q_check_file_result file=%s object_id=%d OUT",
                Pid(), file, static_cast<int>(waiter.object_id));
}

void IcapObjectEngine::q_report_file(const boost::shared_ptr<ObjectStream>& object, const MoxCheckResult& result) {
  if (result.verdict == MOX_RES_OK && !ShowOk()) return;
  if (!LogOn(MoxLog::REPORT)) return;
  Log->PutLog(true, MoxLog::REPORT, "%s %s %s %s", object->getMethod().c_str(), object->getIP().c_str(),
              object->getUrl().c_str(), engine_result_str<MoxCheckResult>(result, ' ', ' ').c_str());
}

void IcapObjectEngine::do_error(const boost::shared_ptr<ObjectStream>& object, const std::string& group) {
  int access = Actions::SKIP;
  try {
    if (actions_) {
      access = actions_->DoBasesError(object, group);
    } else {
      object->setNoCache();
      object->setAvStatus(AV_STATUS_PASSED, nullptr);
    }
  } catch (const Error& e) {
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Action error: %s, skip url=%s", Pid(), e.what(),
                  object->getUrl().c_str());
    object->setNoCache();
    object->setAvStatus(AV_STATUS_PASSED, nullptr);
    access = Actions::SKIP;
  }
  if (LogOn(MoxLog::REPORT))
    Log->PutLog(true, MoxLog::REPORT, "%s %s %s %s", object->getMethod().c_str(), object->getIP().c_str(),
                object->getUrl().c_str(), Actions::access_str(access));
}

void IcapObjectEngine::file_scan_done(const char* name, int queue_id, const MoxCheckResult& result) {
  Scan_done(name, static_cast<uint32_t>(queue_id), result);
}

bool IcapObjectEngine::BeforePoll(int) {
  // Registrations left by a turn that an error broke off.
  engine_worker_->EndTurn();
  notifier_worker_->EndTurn();
  engine_worker_->BeginTurn();
  notifier_worker_->BeginTurn();
  if (actions_) actions_->ExportPoll(notifier_worker_->callback(), &FdObj<Actions>::export_fd);
  client_->ExportPoll(engine_worker_->sink());
  if (LogOn(MoxLog::DEBUG2)) Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d PREPARE", Pid());
  return true;
}

bool IcapObjectEngine::AfterPoll(int) {
  Process();
  if (LogOn(MoxLog::DEBUG2)) Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d PROCESS", Pid());
  return true;
}

void IcapObjectEngine::MarkBusy() {
  if (busy_) return;
  busy_ = true;
  if (LogOn(MoxLog::DEBUG1))
    Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d IcapObjectEngine::%s set engine BUSY", Pid(), "Process");
  if (stat_) stat_->SetEngineBusy(true);
}

void IcapObjectEngine::UpdateBusy() {
  int32_t scanning = 0, waiting = 0;
  Get_av_objects_cnt(scanning, waiting);
  if (scanning > 0 && !busy_) {
    MarkBusy();
  } else if (scanning == 0 && busy_) {
    busy_ = false;
    if (LogOn(MoxLog::DEBUG1))
      Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d IcapObjectEngine::%s set engine FREE", Pid(), "Process");
    try {
      if (stat_) stat_->SetEngineBusy(false);
    } catch (const Ipc::Error& e) {
      if (LogOn(MoxLog::ERROR))
        Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Cannot unset busy flag :%s", Pid(), e.what());
    }
  }
}

void IcapObjectEngine::Process() {
  Queue::Process();
  // Replies are read even while the bases are unavailable (they then find
  // their entries finished): an unread reply would keep its descriptor
  // ready and the loop spinning. Scans that a load's replacement of the
  // local scan server left waiting go out to the new server from here.
  const bool ready = engine_worker_->EndTurn();
  if (ready || client_->ScansToResend()) client_->CheckCallbacks();
  UpdateBusy();
  if (notifier_worker_->EndTurn() && actions_) actions_->Process();
}

}  // namespace IcapServer
