// IcapServer::IcapClientStat: the statistics of one child process.
//
// Counters: the child's own slots of the per-child boards (connections,
// objects handled, the engine-busy flag), changed at once, each change under
// that board's lock for that one key; and the child's share of the manager's
// counter record (IcapServer::manager_values): traffic, per-minute and
// verdict keys only while `counterstatisticsfile` is set, ENGINE_ERRORS
// always. The child adds its share up in its own memory and folds the sums
// into the record, under the record's lock, in one step: before its reactor
// sleeps (a before-wait hook: the reactor publishes when its poll finds
// nothing ready), at the first change in a new second of the reactor's
// monotonic clock (so a child that never runs out of work folds once a
// second), and when this object goes. Nothing stays pending while the
// child sleeps; a child that is killed loses what it gathered since its
// last fold, which is at most the current second's share. Ipc::Error from
// a board or the record passes to the caller (from a fold before a wait:
// out of the reactor's loop).
//
// Per-object records: while a statistics file (`avstatisticsfile`) or a
// collector (`avstatisticsaddress`) is configured, every scan result
// delivered to an object adds one line to an in-memory buffer:
//   date time TAB size TAB verdict [TAB names] TAB client address TAB URL LF
// (the names field only for verdicts that report names, comma-separated).
// TAB, CR and LF inside the client address or the URL are written as
// blanks, so a record always keeps its fields and stays one line.
// Store_Runtime_stat hands the buffer to both sinks (StatFile); the child
// calls it every 10 seconds and when its reactor shuts down. Records still
// in the buffer when the object goes are discarded.
//
// The same unit gives the verdict texts of a scan result:
// engine_result_str<MoxScanRes>(result) is the verdict word alone,
// engine_result_str<MoxCheckResult>(result, separator, name_separator) the
// word followed, for verdicts that report names, by the separator and the
// names joined by the name separator.
//
// One per child, shared by pointer; single-threaded. Public header of the
// scan component.
#ifndef ICAPSERVER_SCAN_ICAPCLIENTSTAT_H
#define ICAPSERVER_SCAN_ICAPCLIENTSTAT_H

#include <netinet/in.h>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <sstream>
#include <string>

#include "icapserver/engineservice/MoxCheckResult.h"
#include "icapserver/server/ScoreBoards.h"

namespace Net {
class Manager;
}

namespace IcapServer {

class ObjectStream;
class StatFile;

template <class T>
std::string engine_result_str(const MoxCheckResult& result);
template <class T>
std::string engine_result_str(const MoxCheckResult& result, char separator, char name_separator);

// "INFECTED" (1, 3), "CURED" (2), "WARNING" (5), "SUSPICION" (6),
// "PROTECTED" (7), "CORRUPTED" (8), "ERROR" (10), "OK" for every other code.
template <>
std::string engine_result_str<MoxScanRes>(const MoxCheckResult& result);
// The word; for 1 and 3 the separator and the infected names, for 2 the
// cured names, for 5 the warning names, for 6 the suspicious names (the
// separator also when the list is empty).
template <>
std::string engine_result_str<MoxCheckResult>(const MoxCheckResult& result, char separator, char name_separator);

class IcapClientStat {
 public:
  // `manager_counters` is not owned and may be null (nothing is added then).
  // Reads the statistics and locale settings of the process configuration,
  // builds both sinks and starts the configured ones: the collector, then
  // the file (each opens 10 seconds later).
  IcapClientStat(const Scb_Child_proxy<true>& board, ManagerCounters* manager_counters,
                 const boost::shared_ptr<Net::Manager>& reactor);
  virtual ~IcapClientStat();
  IcapClientStat(const IcapClientStat&) = delete;
  IcapClientStat& operator=(const IcapClientStat&) = delete;

  // CONNECTIONS_ACTIVE += n, then CONNECTIONS_TOTAL += n; and back.
  void ConnAdd(long long n);
  void ConnDel(long long n);
  // Received and sent bytes: TRAFFIC_MINUTE and TRAFFIC_RECEIVED or
  // TRAFFIC_SENT, when counting.
  void RxAdd(long long bytes);
  void TxAdd(long long bytes);
  // Objects handled (scan results delivered, or passed by a filter):
  // REQUESTS_TOTAL of the child's slot always, REQUESTS_MINUTE when
  // counting.
  void ReqAdd(long long count);
  // One scan result delivered to an object of `size` bytes: the verdict keys
  // (when counting), then the per-object record (when a sink is configured).
  void ReqAdd(const boost::shared_ptr<ObjectStream>& object, long long size, const MoxCheckResult& result);
  // A scan request that failed with an engine error: ENGINE_ERRORS += 1.
  void EngineErrorAdd();
  void SetEngineBusy(bool busy);
  long long ActiveConnCount() const;
  long long TotalConnCount() const;

  // Hands the buffered records to the configured sinks and empties the
  // buffer; nothing when it is empty.
  void Store_Runtime_stat();
  // True when a per-object statistics sink is configured.
  bool HasSinks() const { return !file_path_.empty() || collector_set_; }
  // Both sinks reopen after their current write (log rotation).
  void RequestReopen();

  const boost::shared_ptr<StatFile>& sinks() const { return sinks_; }
  // The records not yet handed to the sinks.
  std::string BufferedRecords() const { return records_.str(); }

  // Adds the manager-record sums gathered since the last fold to the record
  // in one locked step and clears them; nothing, and no lock, when none is
  // pending.
  void Fold();

 private:
  // Counter statistics are gathered (`counterstatisticsfile` is set).
  bool Counting() const;
  // Adds delta to the key's sum pending for the next fold.
  void AddManager(manager_values key, long long delta);
  void av_counter_stat(long long size, const MoxCheckResult& result);
  void av_runtime_stat(const boost::shared_ptr<ObjectStream>& object, long long size, const MoxCheckResult& result);

  // The manager-record sums not yet folded, shared with the reactor's hook,
  // which may outlive this object.
  struct Pending;

  Scb_Child_proxy<true> board_;
  ManagerCounters* manager_counters_;
  boost::shared_ptr<Pending> pending_;
  boost::shared_ptr<StatFile> sinks_;
  std::ostringstream records_;
  std::string date_time_format_;
  std::string file_path_;
  bool collector_set_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_ICAPCLIENTSTAT_H
