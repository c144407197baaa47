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

bool IcapClientStat::Counting() const {
  return manager_counters_ && Config && !Config->icapserver_statistics.counterstatisticsfile.empty();
}

void IcapClientStat::RxAdd(long long bytes) {
  if (!Counting()) return;
  AddManagerCounter(*manager_counters_, TRAFFIC_MINUTE, bytes);
  AddManagerCounter(*manager_counters_, TRAFFIC_RECEIVED, bytes);
}

void IcapClientStat::TxAdd(long long bytes) {
  if (!Counting()) return;
  AddManagerCounter(*manager_counters_, TRAFFIC_MINUTE, bytes);
  AddManagerCounter(*manager_counters_, TRAFFIC_SENT, bytes);
}

void IcapClientStat::ReqAdd(long long count) {
  board_.Add(REQUESTS_TOTAL, count);
  if (Counting()) AddManagerCounter(*manager_counters_, REQUESTS_MINUTE, count);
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
