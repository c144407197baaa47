/*
 * Keeps the manager's load figures and totals. Live numbers stay in the children's score boards,
 * while those of ended children and manager-wide ones sit in the shared record; the request total
 * adds both. CheckAvg moves the minute keys into two members that StoreCounters prints, so the
 * file shows the last completed step, not a running count. ChildDied has to run while the dead
 * child's slot still exists, or its share drops out of the total.
 */
#include "icapserver/scan/IcapServerStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "icapserver/net/Manager.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

double Megabytes(long long bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The per-minute step's clock: whole seconds of the monotonic clock.
time_t Now() {
  Net::Manager::UpdateTime();
  return static_cast<time_t>(Net::Manager::Global_ms / 1000);
}

// Writes all of text; false with errno on failure.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked, so done marks where the next call goes on.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The clock starts at construction, so both per-minute values read 0 until the first full step.
IcapServerStat::IcapServerStat(const Scb_Child_proxy<false>& boards, const boost::shared_ptr<ManagerCounters>& record)
    : boards_(boards), record_(record), traffic_per_min_(0), requests_per_min_(0), last_step_(Now()) {}

IcapServerStat::~IcapServerStat() {}

long long IcapServerStat::Take(manager_values key, bool reset) {
  long long value = 0;
  record_->get(key, value, reset);
  return value;
}

void IcapServerStat::CheckAvg() {
  const time_t now = Now();
  // In whole seconds: with the last step at 100, a call at 159 returns and one at 160 takes the
  // counts, which are stored as they are, not scaled to the time passed.
  if (now - last_step_ <= 59) return;
  requests_per_min_ = Take(REQUESTS_MINUTE, true);
  traffic_per_min_ = Take(TRAFFIC_MINUTE, true);
  last_step_ = now;
}

// Folding keeps the request total steady: with 100 dead and children at 5 and 7 the file shows
// 112, and once the second is folded and its slot freed, 107 + 5 is 112 again.
void IcapServerStat::ChildDied(const Ipc::Pid& pid) {
  const struct {
    child_values child;
    manager_values total;
  } folds[] = {{REQUESTS_TOTAL, DEAD_REQUESTS_TOTAL},
               {CONNECTIONS_TOTAL, DEAD_CONNECTIONS_TOTAL},
               {CONNECTIONS_ACTIVE, DEAD_CONNECTIONS_ACTIVE}};
  ChildCounterBoard& board = *boards_.counters()->board();
  for (const auto& fold : folds) {
    long long value = 0;
    {
      // The lock covers only the lookup and the read; the block ends it before the record is
      // touched.
      Ipc::ScopedShmLock<ChildCounterBoard::memory_type> guard(board.memory());
      ChildCounters* counters = nullptr;
      board.get(pid, &counters);
      counters->get(fold.child, value);
    }
    AddManagerCounter(*record_, fold.total, value);
  }
}

long long IcapServerStat::SumOverChildren(child_values key) const {
  std::vector<Scb_Child_proxy<false>::counter_view::Scb_Value> values;
  boards_.counters()->get_values(key, values);
  long long sum = 0;
  for (size_t i = 0; i < values.size(); ++i) sum += values[i].value;
  return sum;
}

void IcapServerStat::store_proc_stat(std::ostream& out) const {
  std::vector<Scb_Child_proxy<false>::flag_view::Scb_Value> values;
  boards_.flags()->get_values(IDLE_FLAG, values);
  long long idle = 0;
  for (size_t i = 0; i < values.size(); ++i) idle += values[i].value ? 1 : 0;
  out << "total_processes\t" << static_cast<long long>(values.size()) << "\n";
  out << "idle_processes\t" << idle << "\n";
}

void IcapServerStat::StoreCounters() {
  if (!Config || Config->icapserver_statistics.counterstatisticsfile.empty()) return;
  const std::string& path = Config->icapserver_statistics.counterstatisticsfile;
  std::ostringstream out;
  out.setf(std::ios::fixed);
  // Affects only the double values: 1572864 bytes print as 1.500, while counts stay whole.
  out.precision(3);
  out << "total_requests\t" << Take(DEAD_REQUESTS_TOTAL, false) + SumOverChildren(REQUESTS_TOTAL) << "\n";
  out << "infected_requests\t" << Take(INFECTED_REQUESTS, false) << "\n";
  out << "protected_requests\t" << Take(PROTECTED_REQUESTS, false) << "\n";
  out << "error_requests\t" << Take(ERROR_REQUESTS, false) << "\n";
  out << "requests_per_min\t" << requests_per_min_ << "\n";
  const long long received = Take(TRAFFIC_RECEIVED, false);
  const long long sent = Take(TRAFFIC_SENT, false);
  out << "processed_traffic\t" << Megabytes(received + sent) << "\n";
  out << "clean_traffic\t" << Megabytes(Take(CLEAN_TRAFFIC, false)) << "\n";
  out << "infected_traffic\t" << Megabytes(Take(INFECTED_TRAFFIC, false)) << "\n";
  out << "traffic_per_min\t" << Megabytes(traffic_per_min_) << "\n";
  out << "engine_errors\t" << Take(ENGINE_ERRORS, false) << "\n";
  out << "total_connections\t" << SumOverChildren(CONNECTIONS_ACTIVE) << "\n";
  store_proc_stat(out);

  // The text is complete before O_TRUNC empties the old file, so a score-board exception above
  // leaves the previous contents in place.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Cannot open counter statistics file %s",
                  static_cast<int>(getpid()), path.c_str());
    return;
  }
  bool ok = WriteAll(fd, out.str());
  // Saved at once, since close may change errno. The close runs in either case, but its own
  // failure is reported only when the write succeeded.
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok && LogOn(MoxLog::ERROR))
    Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Cannot write counter statistics file %s: %s",
                static_cast<int>(getpid()), path.c_str(), strerror(error));
}

}  // namespace IcapServer
