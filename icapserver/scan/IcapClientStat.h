// IcapServer::IcapClientStat: the statistics of one child process. It keeps
// the child's score-board binding and a pointer to the manager's counter
// record, and is what the child's connections and its object engine report
// to: traffic (to the manager's counters, only when `counterstatisticsfile`
// is set), objects handled (REQUESTS_TOTAL, which the request limit reads),
// the engine-busy flag, and the connection counters read back for the
// child's last report line.
//
// The per-object statistics sinks (file and collector) do not exist yet:
// the child has no sink to flush or reopen, so Store_Runtime_stat writes
// nothing.
//
// One per child, shared by pointer; single-threaded. Public header of the
// scan component.
#ifndef ICAPSERVER_SCAN_ICAPCLIENTSTAT_H
#define ICAPSERVER_SCAN_ICAPCLIENTSTAT_H

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "icapserver/server/ScoreBoards.h"

namespace Net {
class Manager;
}

namespace IcapServer {

class IcapClientStat {
 public:
  // `manager_counters` is not owned and may be null (nothing is added then).
  IcapClientStat(const Scb_Child_proxy<true>& board, ManagerCounters* manager_counters,
                 const boost::shared_ptr<Net::Manager>& reactor);
  virtual ~IcapClientStat();
  IcapClientStat(const IcapClientStat&) = delete;
  IcapClientStat& operator=(const IcapClientStat&) = delete;

  // Received and sent bytes: TRAFFIC_MINUTE and TRAFFIC_RECEIVED or
  // TRAFFIC_SENT of the manager's record, when `counterstatisticsfile` is
  // set.
  void RxAdd(long long bytes);
  void TxAdd(long long bytes);
  // Objects handled (scan results delivered, or passed by a filter):
  // REQUESTS_TOTAL of the child's slot always, REQUESTS_MINUTE of the
  // manager's record when `counterstatisticsfile` is set.
  void ReqAdd(long long count);
  void SetEngineBusy(bool busy);
  // Ipc::Error on a score-board failure.
  long long ActiveConnCount() const;
  long long TotalConnCount() const;
  // Flushes the buffered per-object records to the configured sinks.
  void Store_Runtime_stat();
  // True when a per-object statistics sink exists (file or collector).
  bool HasSinks() const { return false; }
  // Asks both sinks to reopen after their current write.
  void RequestReopen();

  // Reopen requests of the file sink and of the collector sink.
  bool file_reopen;
  bool socket_reopen;

 private:
  // Counter statistics are gathered (`counterstatisticsfile` is set).
  bool Counting() const;

  Scb_Child_proxy<true> board_;
  ManagerCounters* manager_counters_;
  boost::weak_ptr<Net::Manager> reactor_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_ICAPCLIENTSTAT_H
