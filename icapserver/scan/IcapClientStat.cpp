/*
 * Keeps the scan statistics of one process: counters, and a text record per scanned object.
 * Connection and request totals go straight to board_. The manager's counters are first summed in
 * Pending, then folded into the shared record under its lock: before the reactor waits, when an
 * addition falls in a new second, on Fold and at destruction. Records gather in records_ until
 * Store_Runtime_stat hands them to the file and the collector socket.
 */
#include "icapserver/scan/IcapClientStat.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "icapserver/net/Manager.h"
#include "icapserver/net/MemBuff.h"
#include "icapserver/scan/StatFile.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ObjectStream.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

const char kDefaultDateFormat[] = "%d-%m-%Y";
const char kDefaultTimeFormat[] = "%H:%M:%S";

// Outside text in a record: a field or line separator becomes a blank.
std::string FieldText(const std::string& text) {
  std::string field(text);
  for (char& c : field)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return field;
}

}  // namespace

// Sums counter changes locally, so that the shared lock is taken once per batch and not once per
// count.
struct IcapClientStat::Pending {
  explicit Pending(ManagerCounters* record) : record(record), any(false), folded_at(Second()) {
    for (long long& sum : sums) sum = 0;
  }
  // A child that never runs out of work still folds once per second of the
  // reactor's monotonic clock, so the manager's per-minute step keeps up
  // with it.
  static int64_t Second() { return Net::Manager::Global_ms / 1000; }
  void Add(manager_values key, long long delta) {
    sums[key] += delta;
    any = true;
    // Checked after the addition, so the new delta is part of the fold. With folded_at 12, an
    // addition at 12900 ms stays local and one at 13000 ms folds everything gathered.
    if (folded_at != Second()) Fold();
  }
  void Fold() {
    if (!any || !record) return;
    // The lock spans both get and set; if it were released between them, an addition by another
    // process could be overwritten.
    Ipc::ScopedShmLock<ManagerCounters::memory_type> guard(record->memory());
    Ipc::Scb_Map<manager_values, long long, 14>* values = nullptr;
    record->get(0, &values);
    for (int key = 0; key < 14; ++key) {
      if (sums[key] == 0) continue;
      long long old = 0;
      values->get(static_cast<manager_values>(key), old);
      values->set(static_cast<manager_values>(key), old + sums[key]);
      // Cleared as soon as its value is stored. Should a later key raise, this one is not added
      // twice, and the rest wait for the next fold because any is still true.
      sums[key] = 0;
    }
    any = false;
    folded_at = Second();
  }

  ManagerCounters* record;  // not owned
  long long sums[14];
  bool any;
  int64_t folded_at;  // the second of the reactor's monotonic clock at the last fold
};

template <>
std::string engine_result_str<MoxScanRes>(const MoxCheckResult& result) {
  // Codes outside the table read "OK" here, unlike in report lines.
  if (result.verdict < MOX_RES_OK || result.verdict > MOX_RES_ERROR) return "OK";
  return MoxScanResWord(result.verdict);
}

// Two names A and B give the verdict word, separator, A, name_separator, B. Without a name list
// the word stands alone, with no separator after it.
template <>
std::string engine_result_str<MoxCheckResult>(const MoxCheckResult& result, char separator, char name_separator) {
  std::string text = engine_result_str<MoxScanRes>(result);
  const std::vector<std::string>* names = MoxScanResNames(result);
  if (!names) return text;
  text += separator;
  for (size_t i = 0; i < names->size(); ++i) {
    if (i) text += name_separator;
    text += (*names)[i];
  }
  return text;
}

IcapClientStat::IcapClientStat(const Scb_Child_proxy<true>& board, ManagerCounters* manager_counters,
                               const boost::shared_ptr<Net::Manager>& reactor)
    : board_(board),
      manager_counters_(manager_counters),
      pending_(new Pending(manager_counters)),
      collector_set_(false) {
  if (reactor) {
    // The hooks hold their own reference to Pending and do not capture this, so they stay valid if
    // the reactor keeps them longer than this object lives.
    boost::shared_ptr<Pending> pending = pending_;
    reactor->AddBeforeWait([pending]() { return pending->any; }, [pending]() { pending->Fold(); });
  }
  sockaddr_in collector;
  memset(&collector, 0, sizeof collector);
  std::string date_format = kDefaultDateFormat;
  std::string time_format = kDefaultTimeFormat;
  if (Config) {
    file_path_ = Config->icapserver_statistics.avstatisticsfile;
    collector = Config->icapserver_statistics.avstatisticsaddress;
    collector_set_ = collector.sin_addr.s_addr != 0;
    if (!Config->locale.dateformat.empty()) date_format = Config->locale.dateformat;
    if (!Config->locale.timeformat.empty()) time_format = Config->locale.timeformat;
  }
  date_time_format_ = date_format + " " + time_format;
  // Built even when neither sink is used, so RequestReopen can reach both without a check; only
  // Start depends on the configuration.
  sinks_.reset(new StatFile(reactor, file_path_, collector));
  if (collector_set_) sinks_->socket()->Start();
  if (!file_path_.empty()) sinks_->file()->Start();
}

IcapClientStat::~IcapClientStat() {
  // What the last turn gathered still counts; a destructor must not throw,
  // and a record that fails now (the manager has gone) keeps its values.
  try {
    pending_->Fold();
  } catch (const std::exception&) {
  }
  if (LogOn(MoxLog::DEBUG2))
    Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d IcapClientStat::~IcapClientStat()",
                static_cast<int>(getpid()));
}

// Evaluated on every count, so it follows the current Config; a configuration without a counter
// file name turns off the counters guarded by it.
bool IcapClientStat::Counting() const {
  return manager_counters_ && Config && !Config->icapserver_statistics.counterstatisticsfile.empty();
}

void IcapClientStat::AddManager(manager_values key, long long delta) {
  if (manager_counters_) pending_->Add(key, delta);
}

void IcapClientStat::Fold() { pending_->Fold(); }

// Only the active count ever goes down: after two single additions and one ConnDel(1), active is 1
// and the total 2.
void IcapClientStat::ConnAdd(long long n) {
  board_.Add(CONNECTIONS_ACTIVE, n);
  board_.Add(CONNECTIONS_TOTAL, n);
}

void IcapClientStat::ConnDel(long long n) { board_.Add(CONNECTIONS_ACTIVE, -n); }

void IcapClientStat::RxAdd(long long bytes) {
  if (!Counting()) return;
  // The minute figure sums both directions: 100 bytes received and 40 sent add 140 to it.
  AddManager(TRAFFIC_MINUTE, bytes);
  AddManager(TRAFFIC_RECEIVED, bytes);
}

void IcapClientStat::TxAdd(long long bytes) {
  if (!Counting()) return;
  AddManager(TRAFFIC_MINUTE, bytes);
  AddManager(TRAFFIC_SENT, bytes);
}

void IcapClientStat::ReqAdd(long long count) {
  // The total on the board is kept even when the manager's counters are off.
  board_.Add(REQUESTS_TOTAL, count);
  if (Counting()) AddManager(REQUESTS_MINUTE, count);
}

// Records the outcome of a scan only; the number of requests is raised by the other overload.
void IcapClientStat::ReqAdd(const boost::shared_ptr<ObjectStream>& object, long long size,
                            const MoxCheckResult& result) {
  av_counter_stat(size, result);
  av_runtime_stat(object, size, result);
}

void IcapClientStat::av_counter_stat(long long size, const MoxCheckResult& result) {
  if (!Counting()) return;
  switch (result.verdict) {
    // Clean bodies add bytes but no request count. Infected, cured, uncured, warning and
    // suspicious ones share a request and a traffic counter, while verdicts not listed here change
    // nothing.
    case MOX_RES_OK:
      AddManager(CLEAN_TRAFFIC, size);
      break;
    case MOX_RES_INFECTED:
    case MOX_RES_CURED:
    case MOX_RES_NOT_CURED:
    case MOX_RES_WARNING:
    case MOX_RES_SUSPICION:
      AddManager(INFECTED_REQUESTS, 1);
      AddManager(INFECTED_TRAFFIC, size);
      break;
    case MOX_RES_PROTECTED:
      AddManager(PROTECTED_REQUESTS, 1);
      break;
    case MOX_RES_ERROR:
      AddManager(ERROR_REQUESTS, 1);
      break;
    default:
      break;
  }
}

void IcapClientStat::av_runtime_stat(const boost::shared_ptr<ObjectStream>& object, long long size,
                                     const MoxCheckResult& result) {
  if (!HasSinks()) return;
  char when[128];
  const time_t now = time(nullptr);
  struct tm local;
  // A format that does not fit gives an empty date-time field.
  if (!localtime_r(&now, &local) || strftime(when, sizeof when, date_time_format_.c_str(), &local) == 0)
    when[0] = '\0';
  // The result takes two columns when there are names, so a line has five tab-separated fields
  // without them and six with them. Address and URL come from outside and pass through FieldText,
  // so they cannot add fields or lines.
  records_ << when << '\t' << size << '\t' << engine_result_str<MoxCheckResult>(result, '\t', ',') << '\t'
           << FieldText(object->getIP()) << '\t' << FieldText(object->getUrl()) << '\n';
}

void IcapClientStat::EngineErrorAdd() { AddManager(ENGINE_ERRORS, 1); }

void IcapClientStat::SetEngineBusy(bool busy) { board_.SetFlag(ENGINE_BUSY_FLAG, busy); }

long long IcapClientStat::ActiveConnCount() const { return board_.Get(CONNECTIONS_ACTIVE); }

long long IcapClientStat::TotalConnCount() const { return board_.Get(CONNECTIONS_TOTAL); }

void IcapClientStat::Store_Runtime_stat() {
  const std::string text = records_.str();
  if (text.empty()) return;
  // Each sink gets a buffer of its own, so neither depends on how far the other has got with the
  // text.
  if (!file_path_.empty()) sinks_->file()->AddStat(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(text)));
  if (collector_set_) sinks_->socket()->AddStat(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(text)));
  // str() empties the text, while clear() only resets the stream's error flags; the next batch
  // needs both.
  records_.str(std::string());
  records_.clear();
}

void IcapClientStat::RequestReopen() {
  sinks_->file()->RequestReopen();
  sinks_->socket()->RequestReopen();
}

}  // namespace IcapServer
