#include "icapserver/net/Manager.h"

#include <ctime>

#include "icapserver/net/Error.h"
#include "icapserver/net/ListenSocket.h"
#include "icapserver/net/ManagerImp.h"
#include "icapserver/net/Trace.h"

namespace Net {

namespace {
Manager::ClockFn g_clock = nullptr;

// A descriptor or listen socket that no longer exists is refused with the
// shared-pointer library's boost::bad_weak_ptr, as callers expect.
template <class T>
boost::shared_ptr<T> must_lock(const boost::weak_ptr<T>& weak) {
  return boost::shared_ptr<T>(weak);
}

// Milliseconds of clock `id`, or `last` when the read fails: a failed
// clock_gettime(2) leaves its timespec as it was, which is no reading.
int64_t read_ms(clockid_t id, int64_t last) {
  timespec now;
  if (clock_gettime(id, &now) != 0) return last;
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The last good reading of the monotonic clock (0 when none has been).
int64_t g_monotonic_ms = read_ms(CLOCK_MONOTONIC, 0);
}  // namespace

// Both read the clocks themselves: time(2) may read a copy of the wall
// clock that lags it by a kernel tick.
time_t Manager::Global_time = static_cast<time_t>(read_ms(CLOCK_REALTIME, 0) / 1000);
int64_t Manager::Global_ms = g_monotonic_ms;

void Manager::UpdateTime() {
  Global_ms = ClockMs();
  if (g_clock) {
    Global_time = g_clock();
    return;
  }
  // Global_time is the wall clock's last good reading.
  Global_time = static_cast<time_t>(read_ms(CLOCK_REALTIME, static_cast<int64_t>(Global_time) * 1000) / 1000);
}

int64_t Manager::ClockMs() {
  if (g_clock) return static_cast<int64_t>(g_clock()) * 1000;
  g_monotonic_ms = read_ms(CLOCK_MONOTONIC, g_monotonic_ms);
  return g_monotonic_ms;
}

void Manager::SetClock(ClockFn clock) { g_clock = clock; }

Manager::Manager() : imp_(new ManagerImp()) {}

Manager::Manager(boost::shared_ptr<ListenSocket> listen) : imp_(new ManagerImp()) {
  imp_->AddListen(listen, false);
}

Manager::Manager(std::vector<boost::shared_ptr<ListenSocket> >& listens) : imp_(new ManagerImp()) {
  for (size_t i = 0; i < listens.size(); ++i) imp_->AddListen(listens[i], false);
}

Manager::~Manager() {
  trace("~Manager()");
  imp_.reset();
}

void Manager::SetPoll(boost::weak_ptr<ListenSocket> listen) { imp_->AddListen(must_lock(listen), true); }

void Manager::SetPoll(boost::weak_ptr<Fd> fd, long mask) { imp_->SetPoll(must_lock(fd), mask); }

void Manager::RemovePoll(boost::weak_ptr<Fd> fd) { imp_->RemovePoll(must_lock(fd)); }

void Manager::Hold(boost::weak_ptr<Fd> fd, bool on) { imp_->Hold(must_lock(fd), on); }

boost::weak_ptr<Events> Manager::GetEvents() { return imp_->GetEvents(); }

void Manager::Start(bool once) { imp_->Start(once); }

void Manager::Stop() { imp_->Stop(); }

void Manager::Shutdown() { imp_->Shutdown(); }

bool Manager::Busy() const { return imp_->Busy(); }

void Manager::SetWaitMask(const sigset_t& mask) { imp_->SetWaitMask(mask); }

void Manager::AddBeforeWait(std::function<bool()> pending, std::function<void()> publish) {
  imp_->AddBeforeWait(std::move(pending), std::move(publish));
}

}  // namespace Net
