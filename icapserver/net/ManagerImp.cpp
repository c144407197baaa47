#include "icapserver/net/ManagerImp.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "icapserver/net/Error.h"
#include "icapserver/net/Events.h"
#include "icapserver/net/Fd.h"
#include "icapserver/net/IHandler.h"
#include "icapserver/net/ListenSocket.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/Trace.h"

namespace Net {

namespace {
// Returned events that count as readiness of each side.
const short kWriteReady = POLLOUT | POLLERR | POLLHUP | POLLNVAL | POLLWRNORM;
const short kReadReady = POLLIN | POLLERR | POLLHUP | POLLNVAL | POLLRDNORM;
// The poll set grows by this many records at a time and never shrinks.
const size_t kPollSetStep = 100;
// During a long descriptor pass the listen sockets are polled again before
// every this many visits, so that new connections are still accepted.
const int kListenEvery = 100;
// During a graceful shutdown the poll waits at most this many milliseconds.
const int kShutdownLookMs = 250;

ManagerImp::fd_type make_registration(const boost::shared_ptr<Fd>& fd, long mask, bool listen) {
  ManagerImp::fd_type reg;
  reg.descriptor = fd;
  reg.mask = mask;
  reg.index = -1;
  reg.erased = false;
  reg.held = false;
  reg.listen = listen;
  reg.read_timeout = -1;
  reg.read_start = Manager::ClockMs();
  reg.write_timeout = -1;
  reg.write_start = reg.read_start;
  reg.write_look = false;
  return reg;
}

void merge_deadline(int deadline, int& timeout) {
  if (deadline < 0) return;
  if (timeout == -1 || deadline < timeout) timeout = deadline;
}

// Forks this process has gone through, counted in each new child; a reactor
// whose count is out of date lives in a child and needs its own wake pipe.
volatile unsigned long forks_seen = 0;

void count_fork() { forks_seen = forks_seen + 1; }

unsigned long forks_so_far() {
  static const int registered = pthread_atfork(nullptr, nullptr, count_fork);
  (void)registered;
  return forks_seen;
}
}  // namespace

ManagerImp::ManagerImp()
    : stopped_(0),
      shutdown_requested_(0),
      wake_read_(-1),
      wake_write_(-1),
      wake_owner_(0),
      wake_forks_(0),
      shutting_down_(false),
      events_(new Events()),
      ready_(0),
      served_(false),
      deadlines_(false),
      write_looks_(false) {}

ManagerImp::~ManagerImp() {
  trace("~ManagerImp()");
  close_wake_pipe();
  events_.reset();
  // Release the descriptors after the lists are consistent again: their
  // destructors may run arbitrary code.
  index_.clear();
  removal_.clear();
  Registrations fds, listens;
  fds.swap(fds_);
  listens.swap(listens_);
}

void ManagerImp::close_wake_pipe() {
  const int read_end = wake_read_;
  const int write_end = wake_write_;
  wake_write_ = -1;
  wake_read_ = -1;
  if (read_end >= 0) close(read_end);
  if (write_end >= 0) close(write_end);
}

void ManagerImp::own_wake_pipe() {
  const unsigned long forks = forks_so_far();
  if (wake_read_ >= 0 && wake_forks_ == forks) return;
  const pid_t self = getpid();
  wake_forks_ = forks;
  if (wake_owner_ == self && wake_read_ >= 0) return;
  // Copies inherited from the parent stay the parent's business.
  close_wake_pipe();
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == -1) throw Error(errno_str(errno), errno);
  wake_read_ = ends[0];
  wake_write_ = ends[1];
  wake_owner_ = self;
}

void ManagerImp::wake() {
  const int fd = wake_write_;
  if (fd < 0) return;
  const int saved = errno;
  // A full pipe already holds a wake-up.
  (void)!write(fd, "w", 1);
  errno = saved;
}

bool ManagerImp::drain_wake() {
  char bytes[64];
  bool any = false;
  while (read(wake_read_, bytes, sizeof bytes) > 0) any = true;
  return any;
}

int ManagerImp::Deadline(int64_t start, int timeout, int64_t now) {
  if (timeout <= 0) return -1;
  const int64_t left = static_cast<int64_t>(timeout) * 1000 - (now - start);
  if (left < 0) return 0;
  if (left > INT_MAX) return INT_MAX;
  return static_cast<int>(left);
}

bool ManagerImp::live(const fd_type& reg) const {
  return !reg.erased && reg.descriptor->get_fd() >= 0 && (reg.mask != 0 || reg.held);
}

void ManagerImp::AddListen(const boost::shared_ptr<ListenSocket>& listen, bool front) {
  for (Registrations::iterator it = listens_.begin(); it != listens_.end(); ++it)
    if (it->descriptor.get() == listen.get()) return;
  fd_type reg = make_registration(listen, POLL_READ, true);
  if (front)
    listens_.push_front(reg);
  else
    listens_.push_back(reg);
}

void ManagerImp::SetPoll(const boost::shared_ptr<Fd>& fd, long mask) {
  if (mask == 0) throw Error("Invalid poll type mask", 0);
  if (fd->get_fd() < 0) throw Error("Invalid fd number", 0);
  std::unordered_map<const Fd*, Registrations::iterator>::iterator found = index_.find(fd.get());
  Registrations::iterator it;
  if (found != index_.end()) {
    it = found->second;
    it->mask |= mask;
    it->erased = false;
  } else {
    it = fds_.insert(fds_.end(), make_registration(fd, mask, false));
    index_[fd.get()] = it;
  }
  // Arming a side starts its own time-out only: the other side's goes on
  // counting (a client that sends while it takes no answer bytes is not
  // writing progress, nor a write reading progress).
  // The clock is read now, not taken from the turn: what this process did
  // since the poll (other handlers' work) is no wait of the peer's.
  const int64_t now = Manager::ClockMs();
  if (mask & POLL_READ) {
    it->read_timeout = fd->get_read_timeout();
    it->read_start = now;
  }
  if (mask & (POLL_WRITE | POLL_CONNECT)) {
    it->write_timeout = fd->get_write_timeout();
    it->write_start = now;
    // Where the wait of this write begins is told at the first poll that
    // does not find it ready: a write whose socket takes it at once (the
    // common case) costs its handler nothing more.
    boost::shared_ptr<IHandler> handler = fd->get_handler();
    it->write_look = (mask & POLL_WRITE) && it->write_timeout > 0 && handler && handler->watches_write_waits();
  }
}

void ManagerImp::RemovePoll(const boost::shared_ptr<Fd>& fd) {
  if (fd->get_fd() < 0) return;
  std::unordered_map<const Fd*, Registrations::iterator>::iterator found = index_.find(fd.get());
  if (found == index_.end()) return;
  found->second->erased = true;
  found->second->mask = 0;
  found->second->held = false;
}

void ManagerImp::Hold(const boost::shared_ptr<Fd>& fd, bool on) {
  std::unordered_map<const Fd*, Registrations::iterator>::iterator found = index_.find(fd.get());
  if (!on) {
    if (found != index_.end()) found->second->held = false;
    return;
  }
  if (fd->get_fd() < 0) throw Error("Invalid fd number", 0);
  Registrations::iterator it;
  if (found != index_.end()) {
    it = found->second;
    it->erased = false;
  } else {
    it = fds_.insert(fds_.end(), make_registration(fd, 0, false));
    index_[fd.get()] = it;
  }
  it->held = true;
}

bool ManagerImp::Busy() const {
  for (Registrations::const_iterator it = fds_.begin(); it != fds_.end(); ++it) {
    if (!live(*it)) continue;
    boost::shared_ptr<IHandler> handler = it->descriptor->get_handler();
    if (handler && handler->busy(it->descriptor)) return true;
  }
  return false;
}

void ManagerImp::Start(bool once) {
  if (stopped_) return;
  while (!turn(once)) {
  }
}

void ManagerImp::apply_shutdown_request() {
  if (!shutdown_requested_ || shutting_down_) return;
  for (Registrations::iterator it = fds_.begin(); it != fds_.end(); ++it) {
    if (!live(*it)) continue;
    boost::shared_ptr<Fd> fd = it->descriptor;
    boost::shared_ptr<IHandler> handler = fd->get_handler();
    if (handler) handler->shutdown(fd);
  }
  events_->Shutdown();
  shutting_down_ = true;
}

bool ManagerImp::turn(bool once) {
  // Left over when an exception ended the previous pass.
  drop_removed();
  own_wake_pipe();
  // A Stop raised before this process had its own wake pipe woke no poll.
  if (stopped_) return true;
  apply_shutdown_request();
  int count = 0;
  int fd_timeout = -1;
  ready_ = 0;
  deadlines_ = false;
  write_looks_ = false;
  if (shutting_down_ && !Busy()) return true;

  events_->Run(true);
  apply_shutdown_request();
  if (!shutting_down_) {
    fill_poll(listens_, poll_fds_, count, fd_timeout);
  } else {
    for (Registrations::iterator it = listens_.begin(); it != listens_.end(); ++it) it->index = -1;
  }
  Manager::UpdateTime();
  fill_poll(fds_, poll_fds_, count, fd_timeout);
  // Descriptors that lost their interest, or were closed, outside a pass
  // (from a timed event, say) go now, before the wait: nothing else would
  // visit them while no other descriptor is ready.
  drop_removed();

  // The queue's time-out comes in whole seconds, the descriptors' in
  // milliseconds; time-outs past what poll(2) takes wait as long as it can.
  const int queue_timeout = events_->Timeout();
  int timeout_ms = queue_timeout < 0 ? -1 : (queue_timeout > INT_MAX / 1000 ? INT_MAX : queue_timeout * 1000);
  deadlines_ = fd_timeout != -1;
  if (deadlines_ && (timeout_ms == -1 || fd_timeout < timeout_ms)) timeout_ms = fd_timeout;
  // A descriptor may stop being busy with time alone; a graceful shutdown
  // looks again at least this often whether any still is.
  if (shutting_down_ && (timeout_ms < 0 || timeout_ms > kShutdownLookMs)) timeout_ms = kShutdownLookMs;
  // A write whose wait may begin now is looked at without waiting: a
  // socket that is not ready at once has its handler told so in this
  // turn, not only once something else ends the wait.
  if (write_looks_) timeout_ms = 0;

  // The wake pipe takes the record after the last registration.
  if (static_cast<size_t>(count) == poll_fds_.size()) poll_fds_.resize(poll_fds_.size() + kPollSetStep, pollfd());
  pollfd& wake_record = poll_fds_[count];
  wake_record.fd = wake_read_;
  wake_record.events = POLLIN;
  wake_record.revents = 0;

  int result = wait(count + 1, timeout_ms);
  int poll_errno = errno;
  ready_ = result;
  if (result > 0 && poll_fds_[count].revents != 0) {
    drain_wake();
    --ready_;
  }
  Manager::UpdateTime();

  if (result == 0) {
    apply_shutdown_request();
    if (deadlines_) {
      int served_count = 0;
      for (Registrations::iterator it = fds_.begin(); it != fds_.end(); ++it)
        handle_fd(it, poll_fds_, true, served_count);
      drop_removed();
    }
    events_->Run(false);
    return once || stopped_;
  }
  if (stopped_) return true;
  if (result < 0) {
    if (poll_errno != EINTR) throw Error(errno_str(poll_errno), poll_errno);
    apply_shutdown_request();
    events_->Run(false);
    apply_shutdown_request();
    return (shutting_down_ && !Busy()) || stopped_;
  }

  apply_shutdown_request();
  serve_ready();
  apply_shutdown_request();
  events_->Run(false);
  drop_removed();
  return (served_ && once) || stopped_;
}

int ManagerImp::wait(int count, int timeout_ms) {
  bool pending = false;
  if (timeout_ms != 0) {
    for (size_t i = 0; i < before_wait_.size() && !pending; ++i) pending = before_wait_[i].pending();
  }
  if (pending) {
    // A short grace wait first: a loop whose next request comes within it
    // (many connections on many children) publishes once per grace period
    // rather than once per request, and all children no longer queue on
    // the shared lock after every body.
    const int grace = timeout_ms < 0 || timeout_ms > kPublishGraceMs ? kPublishGraceMs : timeout_ms;
    const int ready = poll_once(count, grace);
    if (ready != 0) return ready;
    for (size_t i = 0; i < before_wait_.size(); ++i)
      if (before_wait_[i].pending()) before_wait_[i].publish();
    if (timeout_ms > 0) timeout_ms -= grace;
  }
  return poll_once(count, timeout_ms);
}

int ManagerImp::poll_once(int count, int timeout_ms) {
  if (!wait_masked_) return ::poll(poll_fds_.data(), static_cast<nfds_t>(count), timeout_ms);
  timespec limit;
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  return ::ppoll(poll_fds_.data(), static_cast<nfds_t>(count), timeout_ms < 0 ? nullptr : &limit,
                 &wait_mask_);
}

void ManagerImp::fill_poll(Registrations& list, std::vector<pollfd>& set, int& count, int& timeout_ms) {
  const int64_t now = Manager::Global_ms;
  for (Registrations::iterator it = list.begin(); it != list.end(); ++it) {
    fd_type& reg = *it;
    reg.index = -1;
    if (!live(reg)) {
      retire(it);
      continue;
    }
    // A registration held without interest waits for nothing here.
    if (reg.mask == 0) continue;
    if (static_cast<size_t>(count) == set.size()) set.resize(set.size() + kPollSetStep, pollfd());
    pollfd& record = set[count];
    record.fd = reg.descriptor->get_fd();
    record.events = 0;
    record.revents = 0;
    reg.index = count;
    switch (reg.mask) {
      case POLL_READ:
        record.events = POLLRDNORM;
        merge_deadline(Deadline(reg.read_start, reg.read_timeout, now), timeout_ms);
        break;
      case POLL_WRITE:
      case POLL_CONNECT:
        record.events = POLLWRNORM;
        merge_deadline(Deadline(reg.write_start, reg.write_timeout, now), timeout_ms);
        if (reg.write_look) write_looks_ = true;
        break;
      case POLL_READ_WRITE:
        record.events = POLLWRNORM | POLLRDNORM;
        merge_deadline(Deadline(reg.read_start, reg.read_timeout, now), timeout_ms);
        merge_deadline(Deadline(reg.write_start, reg.write_timeout, now), timeout_ms);
        if (reg.write_look) write_looks_ = true;
        break;
      default:
        // Only error, hang-up and invalid-descriptor conditions come back.
        break;
    }
    ++count;
  }
}

void ManagerImp::serve_ready() {
  served_ = false;
  int unused = 0;
  // A shutdown asked for during the poll already stops accepting.
  if (!shutting_down_) {
    for (Registrations::iterator it = listens_.begin(); it != listens_.end(); ++it)
      handle_fd(it, poll_fds_, false, unused);
  }
  int visits = 0;
  int served_count = 0;
  for (Registrations::iterator it = fds_.begin(); it != fds_.end(); ++it) {
    if (++visits % kListenEvery == 0 && !shutting_down_ && !shutdown_requested_) handle_listens();
    if (handle_fd(it, poll_fds_, true, served_count)) break;
  }
}

bool ManagerImp::handle_fd(Registrations::iterator it, std::vector<pollfd>& set, bool bookkeeping,
                           int& served_count) {
  fd_type& reg = *it;
  // The registration stays in its list for the whole pass; this reference
  // keeps the descriptor alive even when a handler removes it meanwhile.
  boost::shared_ptr<Fd> fd = reg.descriptor;
  trace("%s handle fd=%d", "operator()", fd->get_fd());
  if (bookkeeping && deadlines_) handle_timeout(reg);

  bool called = false;
  if (reg.index >= 0 && live(reg)) {
    short revents = set[reg.index].revents;
    if ((revents & kWriteReady) && (reg.mask & (POLL_WRITE | POLL_CONNECT))) {
      if (reg.write_timeout != -1) reg.write_start = Manager::Global_ms;
      reg.write_look = false;
      reg.mask = reg.mask == POLL_CONNECT ? 0 : (reg.mask & ~static_cast<long>(POLL_WRITE));
      boost::shared_ptr<IHandler> handler = fd->get_handler();
      if (handler) handler->poll_out(fd);
      called = true;
    }
    if (live(reg) && (revents & kReadReady) && (reg.mask & POLL_READ)) {
      if (reg.read_timeout != -1) reg.read_start = Manager::Global_ms;
      if (!reg.listen) reg.mask &= ~static_cast<long>(POLL_READ);
      boost::shared_ptr<IHandler> handler = fd->get_handler();
      if (handler) handler->poll_in(fd);
      called = true;
    }
    // Polled for a write and not found ready: its wait begins. A write
    // armed during this pass (an answer armed by the read just served) was
    // not in the poll: the next poll looks at it.
    if (bookkeeping && live(reg) && reg.write_look && (reg.mask & POLL_WRITE) &&
        (set[reg.index].events & POLLWRNORM) && !(revents & kWriteReady))
      write_waits(reg);
  }
  if (!bookkeeping) return false;

  remove_empty(it);
  if (called) {
    served_ = true;
    if (!deadlines_ && ++served_count >= ready_) return true;
  }
  return false;
}

void ManagerImp::write_waits(fd_type& reg) {
  reg.write_look = false;
  // The wait, and its time-out, count from here: what came between the
  // arming and the first poll that saw the socket (this process's own
  // work in the same turn, or a pause of it) is no wait of the peer's.
  reg.write_start = Manager::ClockMs();
  boost::shared_ptr<Fd> fd = reg.descriptor;
  boost::shared_ptr<IHandler> handler = fd->get_handler();
  if (handler) handler->poll_out_waits(fd);
}

void ManagerImp::handle_timeout(fd_type& reg) {
  if (!live(reg)) return;
  boost::shared_ptr<Fd> fd = reg.descriptor;
  const int64_t now = Manager::Global_ms;
  // A write time-out that ran out before any poll came to the write (this
  // process did not run meanwhile) measured nothing of the peer's: the
  // wait begins now, and its time-out with it.
  if (reg.write_look && (reg.mask & POLL_WRITE) && Expired(reg.write_start, reg.write_timeout, now))
    write_waits(reg);
  if ((reg.mask & (POLL_WRITE | POLL_CONNECT)) && Expired(reg.write_start, reg.write_timeout, now)) {
    reg.mask = reg.mask == POLL_CONNECT ? 0 : (reg.mask & ~static_cast<long>(POLL_WRITE));
    trace("%s write timeout fd=%d", "handle_timeout", fd->get_fd());
    boost::shared_ptr<IHandler> handler = fd->get_handler();
    if (handler) handler->poll_out_timeout(fd);
  }
  if (live(reg) && (reg.mask & POLL_READ) && Expired(reg.read_start, reg.read_timeout, now)) {
    reg.mask &= ~static_cast<long>(POLL_READ);
    trace("%s read timeout fd=%d", "handle_timeout", fd->get_fd());
    boost::shared_ptr<IHandler> handler = fd->get_handler();
    if (handler) handler->poll_in_timeout(fd);
  }
}

void ManagerImp::handle_listens() {
  int count = 0;
  int unused_timeout = -1;
  fill_poll(listens_, listen_poll_fds_, count, unused_timeout);
  if (count == 0) return;
  if (::poll(listen_poll_fds_.data(), static_cast<nfds_t>(count), 0) <= 0) return;
  int unused = 0;
  for (Registrations::iterator it = listens_.begin(); it != listens_.end(); ++it)
    handle_fd(it, listen_poll_fds_, false, unused);
}

void ManagerImp::remove_empty(Registrations::iterator it) {
  if (live(*it)) return;
  std::unordered_map<const Fd*, Registrations::iterator>::iterator found = index_.find(it->descriptor.get());
  if (found == index_.end() || found->second != it) throw Error("remove_empty() : Wrong descriptor", 0);
  index_.erase(found);
  removal_.push_back(it);
  trace("%s remove fd=%d", "operator()", it->descriptor->get_fd());
}

void ManagerImp::retire(Registrations::iterator it) {
  if (it->listen) return;
  std::unordered_map<const Fd*, Registrations::iterator>::iterator found = index_.find(it->descriptor.get());
  if (found == index_.end() || found->second != it) return;
  index_.erase(found);
  removal_.push_back(it);
}

void ManagerImp::drop_removed() {
  std::vector<Registrations::iterator> removal;
  removal.swap(removal_);
  for (size_t i = 0; i < removal.size(); ++i) {
    // Take the descriptor out first: its destructor may call back into us.
    boost::shared_ptr<Fd> keep = removal[i]->descriptor;
    fds_.erase(removal[i]);
    keep.reset();
  }
}

}  // namespace Net
