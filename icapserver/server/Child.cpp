#include "icapserver/server/Child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include <boost/pointer_cast.hpp>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/MoxEngineError.h"
#include "icapserver/ipc/Error.h"
#include "icapserver/log/Backtrace.h"
#include "icapserver/net/Error.h"
#include "icapserver/net/Events.h"
#include "icapserver/net/Fd_IO.h"
#include "icapserver/net/IHandler.h"
#include "icapserver/net/Manager.h"
#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/scan/IcapObjectEngine.h"
#include "icapserver/server/Error.h"
#include "icapserver/server/EventCallback.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/IcapListen.h"
#include "icapserver/server/Manager.h"
#include "icapserver/server/ReadHandler.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

// How long a call to the engine service may wait for its answer.
const int64_t kEngineWaitMs = 5000;

// The one child of this process; null outside a child and during its
// clean-up. Read by the signal handler.
Child* volatile current_child = nullptr;

// The signals that the loop applies, in the order of the reaction table.
const int kDeferred[5] = {Manager::TERMINATE_SIG, Manager::RELOAD_SIG, Child::BASES_LOAD_START_SIG,
                          Child::BASES_LOAD_FINISH_SIG, Manager::LOG_ROTATE_SIG};

int Pid() { return static_cast<int>(getpid()); }

bool IsFatal(int sig) { return sig == SIGSEGV || sig == SIGFPE || sig == SIGABRT || sig == SIGQUIT; }

void SetDefault(int sig) {
  struct sigaction action;
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(sig, &action, nullptr);
}

// Runs inside the signal handler. The process ends by the signal's default
// action, so that whoever waits for it sees the signal, never a normal exit.
void FatalSignal(int sig) {
  SetDefault(sig);
  const char* core = nullptr;
  if (Config && !Config->icapserver_path.corepath.empty()) core = Config->icapserver_path.corepath.c_str();
  if (core) {
    qvbacktrace::change_dir_and_backtrace(sig, core);
    SetDefault(SIGSEGV);
    sig = SIGSEGV;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

void Install(int sig, void (*handler)(int)) {
  struct sigaction action;
  action.sa_handler = handler;
  action.sa_mask = ProcMask;
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

// The last-update refresh runs on through a graceful stop: the stopping
// child's loop still turns while it carries the answers it owes, and the
// manager's hung-child check must not end it meanwhile.
class LastUpdateCallback : public EventCallback<ChildEvent, void> {
 public:
  explicit LastUpdateCallback(const boost::shared_ptr<ChildEvent>& target) : EventCallback<ChildEvent, void>(target) {}
  bool RunsAfterShutdown(int, void*) override { return true; }
};

// Calls `done` once, after the first turn of the reactor's loop.
class FirstTurn : public Net::Events::Callback1 {
 public:
  explicit FirstTurn(const std::function<void()>& done) : done_(done) {}
  bool BeforePoll(int, void*) override { return true; }
  bool AfterPoll(int, void*) override {
    done_();
    return false;
  }

 private:
  std::function<void()> done_;
};

}  // namespace

// The read end of the child's wake pipe: a recorded signal makes it
// readable, and the loop then applies the signals.
class Child::WakeHandler : public ReadHandler {
 public:
  WakeHandler(Child* child, const boost::weak_ptr<Net::IPoller>& poller) : child_(child), poller_(poller) {}

  void poll_in(boost::weak_ptr<Net::Fd> fd) override {
    boost::shared_ptr<Net::Fd> pipe = fd.lock();
    if (!pipe) return;
    char bytes[64];
    while (read(pipe->get_fd(), bytes, sizeof bytes) > 0) {
    }
    boost::shared_ptr<Net::IPoller> poller = poller_.lock();
    if (poller) poller->SetPoll(fd, Net::POLL_READ);
    child_->apply_signals();
  }

 private:
  Child* child_;
  boost::weak_ptr<Net::IPoller> poller_;
};

ChildEvent::ChildEvent(const boost::shared_ptr<Net::Manager>& reactor, const Scb_Child_proxy<true>& board,
                       const boost::shared_ptr<IcapClientStat>& stat)
    : reactor_(reactor), stat_(stat), board_(board), request_limit_id_(-1), statistics_id_(-1), last_update_id_(-1) {}

ChildEvent::~ChildEvent() {
  if (LogOn(MoxLog::DEBUG1)) Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d ~%s", Pid(), "ChildEvent");
}

void ChildEvent::Start() {
  boost::shared_ptr<Net::Manager> reactor(reactor_);
  boost::shared_ptr<Net::Events> events(reactor->GetEvents());
  boost::shared_ptr<Net::Events::Callback> callback(new EventCallback<ChildEvent, void>(shared_from_this()));
  boost::shared_ptr<Net::Events::Callback> last_update(new LastUpdateCallback(shared_from_this()));
  last_update_id_ = events->AddEvent(last_update, 5, nullptr);
  if (Config && Config->icapserver_process.maxreqsperchild != 0)
    request_limit_id_ = events->AddEvent(callback, 5, nullptr);
  if (Config && (!Config->icapserver_statistics.avstatisticsfile.empty() ||
                 Config->icapserver_statistics.avstatisticsaddress.sin_addr.s_addr != 0))
    statistics_id_ = events->AddEvent(callback, 10, nullptr);
}

bool ChildEvent::Fn(int id) {
  if (id == last_update_id_) {
    if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d update last update time", Pid());
    board_.Set(LAST_UPDATE_TIME, static_cast<long long>(Manager::Clock()));
  } else if (id == request_limit_id_) {
    const uint32_t limit = Config ? Config->icapserver_process.maxreqsperchild : 0;
    if (!limit_reached_ && limit != 0 &&
        static_cast<unsigned long long>(board_.Get(REQUESTS_TOTAL)) >= static_cast<uint64_t>(limit)) {
      limit_reached_ = true;
      if (LogOn(MoxLog::DEBUG))
        Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Maximal number of requests=%d reached,shutdown", Pid(),
                    static_cast<int>(limit));
      if (on_limit_) {
        on_limit_();
      } else {
        // A shutdown asked for from this event may end the loop before the
        // queue gives the events their Shutdown call: the records of the
        // last period go to the sinks now, and the loop finishes writing
        // them.
        stat_->Store_Runtime_stat();
        boost::shared_ptr<Net::Manager> reactor = reactor_.lock();
        if (reactor) reactor->Shutdown();
      }
    }
  } else if (id == statistics_id_) {
    stat_->Store_Runtime_stat();
  }
  return true;
}

void ChildEvent::Shutdown(int) { stat_->Store_Runtime_stat(); }

bool ChildEvent::Fn(int id, void*) {
  if (LogOn(MoxLog::DEBUG1)) Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d EventCallback() id=%d", Pid(), id);
  return Fn(id);
}

void ChildEvent::Shutdown(int id, void*) { Shutdown(id); }

Child::Child(const Scb_Child_proxy<true>& board, ManagerCounters* manager_counters,
             std::vector<boost::shared_ptr<Net::ListenSocket> >& listens, Actions* actions,
             const EngineMaker& make_engine)
    : board_(board), manager_counters_(manager_counters), listens_(&listens), wake_write_(-1) {
  for (int i = 0; i < 5; ++i) pending_[i] = 0;
  reactor_.reset(new Net::Manager(listens));
  stat_.reset(new IcapClientStat(board_, manager_counters_, reactor_));
  if (make_engine)
    engine_ = make_engine(stat_, actions, reactor_);
  else
    engine_.reset(new IcapObjectEngine(stat_, actions, reactor_));
  events_.reset(new ChildEvent(reactor_, board_, stat_));
  events_->SetLimitAction([this] { reach_limit(); });
  open_wake_pipe();
  current_child = this;
  for (size_t i = 0; i < listens.size(); ++i) listen_set_child()(listens[i], this);
  board_.SetFlag(IDLE_FLAG, true);
  stat_->SetEngineBusy(false);
}

Child::~Child() {
  if (LogOn(MoxLog::DEBUG1)) Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d Child::~%s", Pid(), "Child");
  if (current_child == this) current_child = nullptr;
  events_.reset();
  engine_.reset();
  stat_.reset();
  reactor_.reset();
  wake_read_.reset();
  if (wake_write_ >= 0) close(wake_write_);
}

void Child::open_wake_pipe() {
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) throw Error(Error::RUNTIME, "pipe(): " + Net::errno_str(errno));
  wake_write_ = ends[1];
  boost::shared_ptr<Net::IHandler> handler(new WakeHandler(this, reactor_));
  wake_read_.reset(new Net::Fd_IO(handler, -1, -1, ends[0], false));
  reactor_->SetPoll(boost::weak_ptr<Net::Fd>(wake_read_), Net::POLL_READ);
}

void Child::record_signal(int sig) {
  for (int i = 0; i < 5; ++i) {
    if (kDeferred[i] != sig) continue;
    pending_[i] = 1;
    const int saved = errno;
    if (wake_write_ >= 0) {
      ssize_t ignored = write(wake_write_, "s", 1);
      (void)ignored;
    }
    errno = saved;
    return;
  }
}

void Child::apply_signals() {
  for (int i = 0; i < 5; ++i) {
    if (!pending_[i]) continue;
    pending_[i] = 0;
    if (LogOn(MoxLog::DEBUG1))
      Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d Child::signal(%d)", Pid(), kDeferred[i]);
    signal(kDeferred[i]);
  }
}

void Child::signal(int sig) {
  if (sig == Manager::TERMINATE_SIG) {
    reactor_->Stop();
  } else if (sig == Manager::RELOAD_SIG) {
    begin_stop();
  } else if (sig == BASES_LOAD_START_SIG) {
    engine_->Sleep(true);
  } else if (sig == BASES_LOAD_FINISH_SIG) {
    engine_->bases_available = true;
    engine_->refresh_needed = true;
    engine_->Sleep(false);
  } else if (sig == Manager::LOG_ROTATE_SIG) {
    if (Log && stat_) {
      Log->reopen = true;
      if (stat_->HasSinks()) stat_->RequestReopen();
    }
  } else if (IsFatal(sig)) {
    FatalSignal(sig);
  }
}

void Child::begin_stop() {
  reactor_->Shutdown();
  if (stopping_) return;
  stopping_ = true;
  // No connection is accepted from now on: this process's copies of the
  // listen sockets close (an address that the manager no longer listens on
  // is freed; the connections queued on the others wait for the children
  // that accept), and the manager learns at once that a replacement is
  // wanted.
  for (const auto& socket : *listens_) {
    boost::shared_ptr<IcapListen> listen = boost::dynamic_pointer_cast<IcapListen>(socket);
    if (listen) listen->Close();
  }
  board_.SetFlag(STOPPING_FLAG, true);
  Manager::Wake();
}

void Child::reach_limit() {
  if (stopping_) return;
  // The port may have no other child that accepts, and no room for a new
  // one while stopping children fill the boards: this one goes on
  // accepting, and the manager stops it (SIGHUP) once another child of
  // the pool accepts.
  board_.SetFlag(LIMIT_FLAG, true);
  Manager::Wake();
}

void Child::mark_accepting() {
  if (accepting_) return;
  accepting_ = true;
  board_.SetFlag(ACCEPTS_FLAG, true);
  Manager::Wake();
}

void Child::Run() {
  Install(SIGSEGV, child_signal);
  Install(SIGABRT, child_signal);
  Install(SIGQUIT, child_signal);
  Install(SIGFPE, child_signal);
  Install(SIGCHLD, SIG_IGN);
  Install(Manager::RELOAD_SIG, child_signal);
  Install(SIGPIPE, SIG_IGN);
  Install(Manager::TERMINATE_SIG, child_signal);
  Install(Manager::BASES_RELOAD_SIG, SIG_IGN);
  Install(Manager::LOG_ROTATE_SIG, child_signal);
  Install(BASES_LOAD_START_SIG, child_signal);
  Install(BASES_LOAD_FINISH_SIG, child_signal);
  // The pause and resume of a base reload stay blocked outside the poll's
  // wait, which takes them with the rest: they fall between turns, so the
  // object engine's turn needs no mask of its own.
  sigset_t between_turns;
  sigemptyset(&between_turns);
  sigaddset(&between_turns, BASES_LOAD_START_SIG);
  sigaddset(&between_turns, BASES_LOAD_FINISH_SIG);
  sigset_t unblocked = ProcMask;
  sigdelset(&unblocked, BASES_LOAD_START_SIG);
  sigdelset(&unblocked, BASES_LOAD_FINISH_SIG);
  sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
  sigprocmask(SIG_BLOCK, &between_turns, nullptr);
  sigset_t during_wait;
  sigprocmask(SIG_SETMASK, nullptr, &during_wait);
  sigdelset(&during_wait, BASES_LOAD_START_SIG);
  sigdelset(&during_wait, BASES_LOAD_FINISH_SIG);
  reactor_->SetWaitMask(during_wait);
  board_.Set(LAST_UPDATE_TIME, static_cast<long long>(Manager::Clock()));
  // A child at its request limit, or an old one of a restart, that waits
  // for this one may stop once this one accepts: once its loop has ended a
  // turn (a connection taken, or none waiting), or is about to sleep in
  // its poll over the listen sockets with nothing ready. A sign of life
  // written before the loop runs is no proof: the process may hang first.
  reactor_->AddBeforeWait([this] { return !accepting_; }, [this] { mark_accepting(); });
  // The engine client's calls to the engine service are made from this
  // loop: a service process that has stopped answering holds it only this
  // long.
  Comm_Client_Set_Wait_Limit(kEngineWaitMs);

  try {
    boost::shared_ptr<Net::Events> queue(reactor_->GetEvents());
    queue->AddEvent(boost::shared_ptr<Net::Events::Callback1>(new FirstTurn([this] { mark_accepting(); })),
                    nullptr);
    events_->Start();
    reactor_->Start(false);
  } catch (const Net::Error& e) {
    if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Network error :%s", Pid(), e.what());
  } catch (const std::bad_alloc&) {
    if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Memory allocation error", Pid());
  } catch (const Error& e) {
    if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) %s", Pid(), e.what());
  } catch (const std::exception& e) {
    if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) %s", Pid(), e.what());
  } catch (const MoxEngineError&) {
  }

  if (LogOn(MoxLog::DEBUG)) {
    try {
      const long long active = stat_->ActiveConnCount();
      const long long total = stat_->TotalConnCount();
      Log->PutLog(true, MoxLog::DEBUG,
                  "Child mgr: (%d) Number of active connections = %lld, total connections processed = %lld", Pid(),
                  active, total);
    } catch (const Error& e) {
      Log->PutLog(true, MoxLog::DEBUG, "Child mgr: (%d) Statistics error: %s", Pid(), e.what());
    } catch (const Ipc::Error& e) {
      Log->PutLog(true, MoxLog::DEBUG, "Child mgr: (%d) Statistics error: %s", Pid(), e.what());
    } catch (const std::exception& e) {
      Log->PutLog(true, MoxLog::DEBUG, "Child mgr: (%d) Unknown exception: %s", Pid(), e.what());
    }
  }
  if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Cleaning child started", Pid());

  sigprocmask(SIG_BLOCK, &ProcMask, nullptr);
  current_child = nullptr;
  stat_.reset();
  engine_.reset();
  delete this;
  sigprocmask(SIG_UNBLOCK, &ProcMask, nullptr);

  if (LogOn(MoxLog::DEBUG)) {
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Cleaning child finished", Pid());
    Log->PutLog(true, MoxLog::DEBUG, "Child mgr: (%d) Terminated", Pid());
  }
  exit(0);
}

void child_signal(int sig) {
  if (IsFatal(sig)) {
    FatalSignal(sig);
    return;
  }
  Child* child = current_child;
  if (child) child->record_signal(sig);
}

}  // namespace IcapServer
