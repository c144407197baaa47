// Net::ManagerImp: the implementation behind Net::Manager. Internal header of
// icapserver/net (its tests include it for the time-out arithmetic); other
// components use Manager.h.
//
// Registrations live in two lists: the listen sockets, which are never
// dropped, and the descriptors. A pass never erases from the lists while it
// walks them: a registration that has lost its interest leaves the index at
// once and the list when the pass ends (one that lost it outside a pass, or
// whose descriptor was closed there, before the next wait), so handlers may
// register, re-register and remove descriptors from inside their calls. A
// held registration is live without interest: it stays, unpolled.
#ifndef ICAPSERVER_NET_MANAGERIMP_H
#define ICAPSERVER_NET_MANAGERIMP_H

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <ctime>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

namespace Net {

class Events;
class Fd;
class ListenSocket;

class ManagerImp {
 public:
  struct fd_type {
    boost::shared_ptr<Fd> descriptor;  // the registration keeps it alive
    long mask;                         // interest left; 0 none
    int index;                         // record in the last poll set, -1 none
    bool erased;                       // RemovePoll was called
    bool held;                         // stays without interest (Hold)
    bool listen;
    // Time-outs in seconds (-1 none), each counted from its start in
    // milliseconds of the monotonic clock (Manager::ClockMs,
    // Manager::Global_ms): a step of the wall clock moves neither.
    int read_timeout;
    int64_t read_start;
    int write_timeout;
    int64_t write_start;
    // The write interest armed last waits for its first poll that does
    // not find it ready, where its handler is told that the wait begins
    // (IHandler::poll_out_waits); only for handlers that watch write
    // waits, and only while a write time-out runs.
    bool write_look;
  };
  typedef std::list<fd_type> Registrations;

  ManagerImp();
  virtual ~ManagerImp();

  ManagerImp(const ManagerImp&) = delete;
  ManagerImp& operator=(const ManagerImp&) = delete;

  // Registers a listen socket at the front (or, for the constructors, the
  // back) of the listen registrations unless it is there already.
  void AddListen(const boost::shared_ptr<ListenSocket>& listen, bool front);
  void SetPoll(const boost::shared_ptr<Fd>& fd, long mask);
  void RemovePoll(const boost::shared_ptr<Fd>& fd);
  void Hold(const boost::shared_ptr<Fd>& fd, bool on);
  boost::weak_ptr<Events> GetEvents() { return events_; }
  void Start(bool once);
  // Both may be called from a signal handler: they set a flag and wake the
  // poll, so that a request raised just before the loop waits is not lost.
  void Stop() {
    stopped_ = 1;
    wake();
  }
  void Shutdown() {
    shutdown_requested_ = 1;
    wake();
  }
  bool Busy() const;
  void AddBeforeWait(std::function<bool()> pending, std::function<void()> publish) {
    before_wait_.push_back(BeforeWait{std::move(pending), std::move(publish)});
  }
  void SetWaitMask(const sigset_t& mask) {
    wait_mask_ = mask;
    wait_masked_ = true;
  }

  // A time-out of `timeout` seconds runs out when it is positive and
  // `now - start` (milliseconds of the monotonic clock) has reached it.
  static bool Expired(int64_t start, int timeout, int64_t now) {
    return timeout > 0 && now - start >= static_cast<int64_t>(timeout) * 1000;
  }
  // Milliseconds left of a time-out (not below 0), or -1 when it has none.
  static int Deadline(int64_t start, int timeout, int64_t now);

 private:
  // One turn of the loop; true when Start must return.
  bool turn(bool once);
  // The shutdown that Shutdown() asked for: handlers, queue, flag. Runs in
  // the loop, never in the signal handler that asked for it.
  void apply_shutdown_request();
  // Adds the live registrations of `list` to the poll set; `timeout_ms`
  // becomes the nearest of their time-outs (milliseconds, -1 none).
  void fill_poll(Registrations& list, std::vector<pollfd>& set, int& count, int& timeout_ms);
  void serve_ready();
  // Returns true when every ready descriptor has been served.
  bool handle_fd(Registrations::iterator it, std::vector<pollfd>& set, bool bookkeeping, int& served_count);
  void handle_timeout(fd_type& reg);
  // Tells the handler that the wait of a write interest begins, once.
  static void write_waits(fd_type& reg);
  void handle_listens();
  void remove_empty(Registrations::iterator it);
  // Queues a registration that is no longer live for drop_removed, once.
  void retire(Registrations::iterator it);
  void drop_removed();
  bool live(const fd_type& reg) const;
  // The wake pipe belongs to the process that made it: a forked child makes
  // its own before it polls, so that no other process drains its wake-ups.
  // Whether a fork happened since the pipe was made is known from a count
  // of forks that the process keeps, so a turn makes no system call for it.
  void own_wake_pipe();
  void close_wake_pipe();
  // Async-signal-safe.
  void wake();
  // Empties the wake pipe; true when it held anything.
  bool drain_wake();
  // poll(2) over the first `count` records; when the time-out is not 0 and a
  // before-wait hook has something pending, first for at most
  // kPublishGraceMs, and only when nothing is ready by then, after
  // publishing, for the rest of the time-out.
  int wait(int count, int timeout_ms);
  // One poll(2), or ppoll(2) under the wait mask when one is set.
  int poll_once(int count, int timeout_ms);
  static constexpr int kPublishGraceMs = 10;

  Registrations listens_;
  Registrations fds_;
  std::vector<Registrations::iterator> removal_;
  std::unordered_map<const Fd*, Registrations::iterator> index_;
  std::vector<pollfd> poll_fds_;
  std::vector<pollfd> listen_poll_fds_;
  // Set from signal handlers: only ever written with a plain store.
  volatile sig_atomic_t stopped_;
  volatile sig_atomic_t shutdown_requested_;
  // Self-pipe polled with the descriptors; Stop and Shutdown write to it.
  volatile sig_atomic_t wake_read_;
  volatile sig_atomic_t wake_write_;
  pid_t wake_owner_;
  unsigned long wake_forks_;  // the fork count when the pipe was made
  struct BeforeWait {
    std::function<bool()> pending;
    std::function<void()> publish;
  };
  std::vector<BeforeWait> before_wait_;
  // The signal mask of the wait (SetWaitMask).
  sigset_t wait_mask_;
  bool wait_masked_ = false;
  bool shutting_down_;
  boost::shared_ptr<Events> events_;
  int ready_;
  bool served_;
  bool deadlines_;
  // A registration's write interest waits for its first look
  // (fd_type::write_look): the next poll does not wait.
  bool write_looks_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_MANAGERIMP_H
