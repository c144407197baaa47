// IcapServer::IcapServerStat: the manager's statistics over the children's
// score boards and the manager's shared counter record (the keys are
// IcapServer::manager_values). It turns the per-minute keys into
// per-minute values (CheckAvg, after every turn of the manager loop), folds
// the counters of every reaped child into the record (ChildDied, before the
// child's slots are freed), and writes the counter statistics file named by
// `counterstatisticsfile` (StoreCounters, on SIGUSR2 from outside).
//
// The minute counts on the monotonic clock (Net::Manager::Global_ms,
// refreshed here), which a step of the wall clock does not move.
//
// The counter file is plain text, rewritten whole: thirteen lines of name,
// TAB, value; traffic in megabytes with three digits after the point.
//
// One per manager; score-board failures raise Ipc::Error. Public header of
// the scan component.
#ifndef ICAPSERVER_SCAN_ICAPSERVERSTAT_H
#define ICAPSERVER_SCAN_ICAPSERVERSTAT_H

#include <boost/shared_ptr.hpp>
#include <ctime>
#include <ostream>

#include "icapserver/server/ScoreBoards.h"

namespace IcapServer {

class IcapServerStat {
 public:
  IcapServerStat(const Scb_Child_proxy<false>& boards, const boost::shared_ptr<ManagerCounters>& record);
  virtual ~IcapServerStat();
  IcapServerStat(const IcapServerStat&) = delete;
  IcapServerStat& operator=(const IcapServerStat&) = delete;

  // Takes the per-minute values once at least 60 seconds have passed since
  // the last step.
  void CheckAvg();
  // Adds the reaped child's REQUESTS_TOTAL, CONNECTIONS_TOTAL and
  // CONNECTIONS_ACTIVE to the dead-children keys; Ipc::Error "get(): process
  // not found" when the pid has no slot.
  void ChildDied(const Ipc::Pid& pid);
  // Writes the counter file when `counterstatisticsfile` is set.
  void StoreCounters();

  long long requests_per_min() const { return requests_per_min_; }
  long long traffic_per_min() const { return traffic_per_min_; }

 private:
  long long Take(manager_values key, bool reset);
  // Sum of one child key over the live child slots.
  long long SumOverChildren(child_values key) const;
  // Lines "total_processes" and "idle_processes".
  void store_proc_stat(std::ostream& out) const;

  Scb_Child_proxy<false> boards_;
  boost::shared_ptr<ManagerCounters> record_;
  long long traffic_per_min_;
  long long requests_per_min_;
  time_t last_step_;  // monotonic seconds
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_ICAPSERVERSTAT_H
