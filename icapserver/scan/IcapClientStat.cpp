#include "icapserver/scan/IcapClientStat.h"

#include "icapserver/net/Manager.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/IcapConfig.h"

namespace IcapServer {

IcapClientStat::IcapClientStat(const Scb_Child_proxy<true>& board, ManagerCounters* manager_counters,
                               const boost::shared_ptr<Net::Manager>& reactor)
    : file_reopen(false), socket_reopen(false), board_(board), manager_counters_(manager_counters),
      reactor_(reactor) {}

IcapClientStat::~IcapClientStat() {}

void IcapClientStat::AddManager(manager_values first, manager_values second, long long value) {
  if (!manager_counters_ || !Config || Config->icapserver_statistics.counterstatisticsfile.empty()) return;
  Ipc::ScopedShmLock<ManagerCounters::memory_type> guard(manager_counters_->memory());
  Ipc::Scb_Map<manager_values, long long, 14>* record = nullptr;
  manager_counters_->get(0, &record);
  for (manager_values key : {first, second}) {
    long long old = 0;
    record->get(key, old);
    record->set(key, old + value);
  }
}

void IcapClientStat::RxAdd(long long bytes) { AddManager(TRAFFIC_MINUTE, TRAFFIC_RECEIVED, bytes); }

void IcapClientStat::TxAdd(long long bytes) { AddManager(TRAFFIC_MINUTE, TRAFFIC_SENT, bytes); }

void IcapClientStat::ReqAdd(long long count) {
  board_.Add(REQUESTS_TOTAL, count);
  if (!manager_counters_ || !Config || Config->icapserver_statistics.counterstatisticsfile.empty()) return;
  Ipc::ScopedShmLock<ManagerCounters::memory_type> guard(manager_counters_->memory());
  Ipc::Scb_Map<manager_values, long long, 14>* record = nullptr;
  manager_counters_->get(0, &record);
  long long old = 0;
  record->get(REQUESTS_MINUTE, old);
  record->set(REQUESTS_MINUTE, old + count);
}

void IcapClientStat::SetEngineBusy(bool busy) { board_.SetFlag(ENGINE_BUSY_FLAG, busy); }

long long IcapClientStat::ActiveConnCount() const { return board_.Get(CONNECTIONS_ACTIVE); }

long long IcapClientStat::TotalConnCount() const { return board_.Get(CONNECTIONS_TOTAL); }

void IcapClientStat::Store_Runtime_stat() {}

void IcapClientStat::RequestReopen() {
  file_reopen = true;
  socket_reopen = true;
}

}  // namespace IcapServer
