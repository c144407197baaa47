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
}  // namespace

time_t Manager::Global_time = time(nullptr);
int64_t Manager::Global_ms = static_cast<int64_t>(Manager::Global_time) * 1000;

// Both read the real-time clock itself: time(2) may read a copy that lags it
// by a kernel tick.
void Manager::UpdateTime() {
  Global_ms = ClockMs();
  Global_time = g_clock ? g_clock() : static_cast<time_t>(Global_ms / 1000);
}

int64_t Manager::ClockMs() {
  if (g_clock) return static_cast<int64_t>(g_clock()) * 1000;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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
