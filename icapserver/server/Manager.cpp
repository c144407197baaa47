#include "icapserver/server/Manager.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "icapserver/engineservice/EngineService.h"
#include "icapserver/engineservice/MoxEngineError.h"
#include "icapserver/engineservice/MoxEngine_Manager.h"
#include "icapserver/ipc/Error.h"
#include "icapserver/net/ListenSocket.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/NetAddr.h"
#include "icapserver/scan/Actions.h"
#include "icapserver/scan/IcapServerStat.h"
#include "icapserver/scan/Notify.h"
#include "icapserver/server/Child.h"
#include "icapserver/server/ChildStates.h"
#include "icapserver/server/Error.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/IcapListen.h"
#include "icapserver/server/Process.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

// Clear while the copy of SIGUSR2 that the manager sent to its own process
// group is on its way back; set again when it arrives.
volatile sig_atomic_t outside_usr2 = 1;

int Pid() { return static_cast<int>(getpid()); }

// The manager process while Start runs; 0 outside it.
volatile pid_t manager_pid = 0;

// A call to the engine service, in the manager or a child, has just found
// its daemon stopped or not answering: the manager's turn looks now, not at
// its next time. SIGCHLD only makes the manager reap and turn. It goes only
// to the manager itself or to the parent of the caller while that is still
// the manager: a number left by a manager that has ended may be another
// process's now.
void WakeManager() {
  const pid_t manager = manager_pid;
  if (manager > 0 && (getpid() == manager || getppid() == manager)) kill(manager, SIGCHLD);
}

void BlockSignals() { sigprocmask(SIG_BLOCK, &ProcMask, nullptr); }

// A SIGCHLD handler that only ends the stop phase's wait.
void EndWait(int) {}

// The server's own child: builds IcapServer::Child and serves until it ends.
void RunServerChild(const Scb_Child_proxy<true>& board, ManagerCounters* counters,
                    std::vector<boost::shared_ptr<Net::ListenSocket> >& listens, Actions* actions) {
  Child* child = new Child(board, counters, listens, actions);
  child->Run();
}

Manager::ChildRunner default_child_runner = &RunServerChild;

}  // namespace

void Manager::Wake() { WakeManager(); }

time_t Manager::Clock() { return static_cast<time_t>(Net::Manager::ClockMs() / 1000); }

void Manager::SetDefaultChildRunner(ChildRunner runner) {
  default_child_runner = runner ? runner : &RunServerChild;
}

Manager::Manager(const boost::shared_ptr<Manager>& previous)
    : counter_board_(new ChildCounterBoard(2 * Config->icapserver_process.maxchildren)),
      flag_board_(new ChildFlagBoard(2 * Config->icapserver_process.maxchildren)),
      board_view_(counter_board_, flag_board_),
      manager_counters_(new ManagerCounters()),
      stat_(new IcapServerStat(board_view_, manager_counters_)),
      stop_(0),
      forward_signal_(0),
      reload_pending_(false),
      pending_chld_(0),
      pending_usr1_(0),
      pending_usr2_(0),
      pool_full_logged_(false),
      states_(previous ? previous->states_ : boost::shared_ptr<ChildStates>(new ChildStates())),
      child_runner_(default_child_runner) {
  // The manager's waits for a board's lock learn from the states which of
  // its children were reported stopped.
  counter_board_->memory().set_watch(states_.get());
  flag_board_->memory().set_watch(states_.get());
  manager_counters_->memory().set_watch(states_.get());
  // The new children notify through a notifier of the new configuration;
  // the old one stays with `previous` (its actions) and serves the old
  // children until their generation is dropped.
  actions_.reset(new Actions());
  open_listens(previous);
  // Answers go out in several writes (header block, body chunks); without
  // this every write after the first would wait for the peer's delayed
  // acknowledgement. Accepted connections inherit the option.
  const int one = 1;
  for (const auto& socket : listens_) setsockopt(socket->get_fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!previous) return;
  // Nothing can fail from here on: the old Manager becomes a retiring
  // generation, and its sockets that are not kept close in this process.
  previous->listens_.clear();
  // A wait for room that the configuration before began goes on here: it
  // is reported once, however many restarts come meanwhile.
  room_wait_since_ = previous->room_wait_since_;
  retiring_.splice(retiring_.end(), previous->retiring_);
  if (!previous->children_.empty()) retiring_.push_back(previous);
}

void Manager::open_listens(const boost::shared_ptr<Manager>& previous) {
  const std::vector<sockaddr_in>& addresses = Config->icapserver_network.listenaddress;
  // The sockets of the configuration before, by the address each is bound to.
  std::vector<boost::shared_ptr<Net::ListenSocket> > old;
  std::vector<sockaddr_in> bound;
  if (previous) {
    for (const auto& socket : previous->listens_) {
      sockaddr_in address{};
      socklen_t length = sizeof address;
      if (getsockname(socket->get_fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
      old.push_back(socket);
      bound.push_back(address);
    }
  }
  const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  };
  // An address kept: the socket (and the connections in its queue) goes on.
  std::vector<boost::shared_ptr<Net::ListenSocket> > kept(addresses.size());
  std::vector<bool> used(old.size(), false);
  for (size_t i = 0; i < addresses.size(); ++i) {
    for (size_t j = 0; j < old.size(); ++j) {
      if (used[j] || !same(addresses[i], bound[j])) continue;
      kept[i] = old[j];
      used[j] = true;
      break;
    }
  }
  ListenSockets open;
  ListenInserter inserter(open);
  bool freed = false;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (kept[i]) {
      if (LogOn(MoxLog::DEBUG)) {
        Net::Net_addr<AF_INET> where(addresses[i]);
        Log->PutLog(true, MoxLog::DEBUG, "Keeping TCP socket at %s:%d", where.host().c_str(), where.port());
      }
      open.push_back(kept[i]);
      continue;
    }
    // A new address on a port that an old socket no longer configured
    // holds (one address in place of all, or the reverse) cannot be bound
    // while that socket is open: the old children stop now and close their
    // copies, this process closes its own, and the bind is tried again.
    bool overlaps = false;
    for (size_t j = 0; j < old.size(); ++j)
      if (!used[j] && bound[j].sin_port == addresses[i].sin_port &&
          (bound[j].sin_addr.s_addr == htonl(INADDR_ANY) || addresses[i].sin_addr.s_addr == htonl(INADDR_ANY)))
        overlaps = true;
    if (overlaps && !freed) {
      freed = true;
      ListenSockets keep;
      for (size_t j = 0; j < old.size(); ++j)
        if (used[j]) keep.push_back(old[j]);
      previous->listens_.swap(keep);
      keep.clear();
      old.clear();
      bound.clear();
      used.clear();
      previous->retire();
      for (const auto& generation : previous->retiring_) generation->retire();
    }
    const time_t give_up = Clock() + (freed ? kRebindSeconds : 0);
    for (;;) {
      try {
        inserter.push_back(addresses[i]);
        break;
      } catch (const Error&) {
        if (!freed || Clock() >= give_up) throw;
      }
      usleep(50 * 1000);
    }
  }
  listens_.swap(open);
}

Manager::~Manager() {}

void Manager::Adopt() {
  counter_board_->memory().adopt();
  flag_board_->memory().adopt();
  manager_counters_->memory().adopt();
}

void Manager::Stop(int forward_signal) {
  if (forward_signal != 0 && !stop_) forward_signal_ = forward_signal;
  stop_ = 1;
}

void Manager::ChildSignal(int sig) {
  switch (sig) {
    case SIGQUIT:
    case SIGABRT:
    case SIGFPE:
    case SIGSEGV:
      end_by_fatal_signal(sig);
      break;
    case SIGCHLD:
      pending_chld_ = 1;
      break;
    case BASES_RELOAD_SIG:
      pending_usr1_ = 1;
      break;
    case LOG_ROTATE_SIG:
      pending_usr2_ = 1;
      break;
    default:
      break;
  }
}

void Manager::wait_for_signal(int milliseconds) {
  // The handled signals stay blocked outside this wait; ppoll unblocks them
  // for the wait only, so a signal that arrived before it ends it at once.
  sigset_t during;
  sigprocmask(SIG_SETMASK, nullptr, &during);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&ProcMask, sig) == 1) sigdelset(&during, sig);
  timespec timeout = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  ppoll(nullptr, 0, &timeout, &during);
}

void Manager::Start() {
  pool_full_logged_ = false;
  manager_pid = getpid();
  MoxEngine_SetUnansweredNotice(&WakeManager);
  BlockSignals();
  if (!stop_) take_over();
  while (!stop_) {
    BlockSignals();
    turn();
    if (!handle_signal() && !stop_) {
      // Old children of a restart and children at their request limit
      // that wait for a child of ours to serve need no sooner turn: the
      // child wakes this loop as it begins to serve.
      wait_for_signal(kTurnSeconds * 1000);
      handle_signal();
    }
    stat_->CheckAvg();
  }
  BlockSignals();
  // A restart: the children serve on until the next Manager has its own.
  if (forward_signal_ != RELOAD_SIG) stop_phase(forward_signal_);
  MoxEngine_SetUnansweredNotice(nullptr);
  manager_pid = 0;
}

void Manager::Finish() { stop_phase(RELOAD_SIG); }

void Manager::stop_phase(int sig) {
  BlockSignals();
  if (sig == TERMINATE_SIG) {
    killpg(0, sig);
  } else if (sig == RELOAD_SIG) {
    retire();
    for (const auto& generation : retiring_) generation->retire();
  }
  const time_t start = Clock();
  if (LogOn(MoxLog::INFO)) Log->PutLog(true, MoxLog::INFO, "Waiting for child processes terminated");
  // Each child that ends wakes the wait (SIGCHLD). Where nothing handles
  // SIGCHLD (the entry's Finish once the process object has gone), a
  // handler that only ends the wait is set for this phase; one ignored on
  // purpose (SIG_IGN, the kernel reaps) is left as it is.
  struct sigaction before;
  const bool nudge = sigaction(SIGCHLD, nullptr, &before) == 0 && !(before.sa_flags & SA_SIGINFO) &&
                     before.sa_handler == SIG_DFL;
  if (nudge) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = &EndWait;
    action.sa_mask = ProcMask;
    sigaction(SIGCHLD, &action, nullptr);
  }
  while (!children_.empty() || old_children() != 0) {
    // Reaped here too: the entry calls Finish with no process object to
    // record SIGCHLD.
    reap();
    NotifyImp::CollectStopped();
    if (children_.empty() && old_children() == 0) break;
    // A child stopped after its signal cannot take it (its stop wakes
    // this wait).
    if (sig == TERMINATE_SIG) {
      for (const proc_descr& child : children_) end_if_stopped(child.pid, false);
      for (const auto& generation : retiring_)
        for (const proc_descr& child : generation->children_) generation->end_if_stopped(child.pid, false);
    } else {
      end_stopped();
      for (const auto& generation : retiring_) generation->end_stopped();
    }
    if (!handle_signal()) {
      // Up to the turn's wait, and no later than the moment the children
      // left are terminated.
      const time_t now = Clock();
      time_t seconds = kTurnSeconds;
      if (now - start <= kStopSeconds) seconds = std::min<time_t>(seconds, start + kStopSeconds + 1 - now);
      wait_for_signal(static_cast<int>(std::max<time_t>(seconds, 1)) * 1000);
    }
    if (Clock() - start > kStopSeconds) {
      terminate_all();
      for (const auto& generation : retiring_) generation->terminate_all();
    }
  }
  if (nudge) sigaction(SIGCHLD, &before, nullptr);
  watch_retiring();
  if (LogOn(MoxLog::INFO)) Log->PutLog(true, MoxLog::INFO, "All the child processes terminated");
  BlockSignals();
}

size_t Manager::old_children() const {
  size_t count = 0;
  for (const auto& generation : retiring_) count += generation->children_.size();
  return count;
}

void Manager::retire() {
  if (retired_) return;
  retired_ = true;
  retired_at_ = Clock();
  for (proc_descr& child : children_) {
    if (child.hupsent) continue;
    signal_child(child.pid, RELOAD_SIG);
    child.hupsent = true;
    if (!child.termsent) child.time = static_cast<int32_t>(retired_at_);
  }
}

void Manager::take_over() {
  if (!old_accepting()) return;
  retire_superseded();
  turn();
  // The old children go on accepting until a new child serves: it marks
  // ACCEPTS_FLAG once its loop has accepted. A child of an old generation
  // that ends may make room for one of ours. (The loop of Start() goes on
  // waiting where this one gives up.)
  const time_t give_up = Clock() + kReadySeconds;
  for (time_t now = Clock(); !stop_ && old_accepting() && now < give_up; now = Clock()) {
    if (serves()) break;
    // The child that begins to serve wakes this wait.
    if (handle_signal())
      turn();
    else
      wait_for_signal(static_cast<int>(std::min<time_t>(give_up - now, kTurnSeconds)) * 1000);
  }
  // A restart asked for meanwhile leaves them to the next Manager.
  if (stop_ && forward_signal_ == RELOAD_SIG) return;
  hand_over();
}

void Manager::hand_over() {
  if (!old_accepting()) return;
  if (!serves()) {
    // No child of ours accepts yet: the old ones that accept go on,
    // however long ours take; one of ours that hangs before it serves is
    // stopped and replaced by the hung-child check. Where none of ours
    // could start (the old children fill twice `maxchildren`), they go on
    // until the stopping ones make room, or make room themselves where
    // they alone fill it.
    if (children_.empty()) make_room();
    return;
  }
  size_t count = 0;
  for (const auto& generation : retiring_)
    if (!generation->retired_)
      for (const proc_descr& child : generation->children_) count += child.hupsent ? 0 : 1;
  if (LogOn(MoxLog::INFO))
    Log->PutLog(true, MoxLog::INFO, "Stopping %d child processes of the configuration before",
                static_cast<int>(count));
  for (const auto& generation : retiring_) generation->retire();
}

void Manager::retire_superseded() {
  // The newest old generation whose children serve goes on until ours do;
  // the others, older ones and newer ones that restarts in quick
  // succession replaced before any of their children served, stop now and
  // make room.
  boost::shared_ptr<Manager> kept;
  for (auto it = retiring_.rbegin(); it != retiring_.rend() && !kept; ++it)
    if (!(*it)->retired_ && (*it)->serves()) kept = *it;
  if (!kept) return;
  size_t count = 0;
  for (const auto& generation : retiring_)
    if (generation != kept && !generation->retired_) count += generation->children_.size();
  if (count != 0 && LogOn(MoxLog::INFO))
    Log->PutLog(true, MoxLog::INFO, "Stopping %d child processes of earlier configurations",
                static_cast<int>(count));
  for (const auto& generation : retiring_)
    if (generation != kept) generation->retire();
}

void Manager::make_room() {
  // Generations that a newer serving one supersedes go first.
  retire_superseded();
  const size_t bound = 2 * static_cast<size_t>(Config->icapserver_process.maxchildren);
  struct Accepting {
    Manager* generation;
    proc_descr* entry;
    long long connections;
  };
  std::vector<Accepting> accepting;
  for (const auto& generation : retiring_) {
    if (generation->retired_) continue;
    const std::vector<int> stopping = generation->stopping_children();
    std::vector<Scb_Child_proxy<false>::counter_view::Scb_Value> active;
    generation->board_view_.counters()->get_values(CONNECTIONS_ACTIVE, active);
    for (proc_descr& child : generation->children_) {
      if (child.hupsent || child.termsent) continue;
      if (std::find(stopping.begin(), stopping.end(), child.pid) != stopping.end()) continue;
      long long connections = 0;
      for (const auto& value : active)
        if (value.pid.get() == child.pid) connections = value.value;
      accepting.push_back({generation.get(), &child, connections});
    }
  }
  // Room comes as the stopping children end.
  if (accepting.size() + children_.size() < bound) return;
  // One new child's place; at least one old child goes on accepting
  // (`maxchildren` is at least 1).
  const size_t count = accepting.size() + children_.size() - (bound - 1);
  std::stable_sort(accepting.begin(), accepting.end(),
                   [](const Accepting& a, const Accepting& b) { return a.connections < b.connections; });
  if (LogOn(MoxLog::INFO))
    Log->PutLog(true, MoxLog::INFO,
                "Stopping %d of %d accepting child processes of the configuration before to make room for a new one",
                static_cast<int>(count), static_cast<int>(accepting.size()));
  const time_t now = Clock();
  for (size_t i = 0; i < count && i < accepting.size(); ++i) {
    proc_descr& child = *accepting[i].entry;
    accepting[i].generation->signal_child(child.pid, RELOAD_SIG);
    child.hupsent = true;
    child.time = static_cast<int32_t>(now);
  }
}

bool Manager::old_accepting() const {
  return std::any_of(retiring_.begin(), retiring_.end(),
                     [](const boost::shared_ptr<Manager>& g) { return !g->retired_; });
}

bool Manager::serves() { return !accepting().empty(); }

std::vector<int> Manager::accepting() {
  const std::vector<int> marked = flagged(ACCEPTS_FLAG);
  if (marked.empty()) return marked;
  std::vector<Scb_Child_proxy<false>::counter_view::Scb_Value> updates;
  board_view_.counters()->get_values(LAST_UPDATE_TIME, updates);
  const long long now = static_cast<long long>(Clock());
  const long long grace = kHungSecondsPerChild * static_cast<long long>(std::max<size_t>(1, children_.size()));
  std::vector<int> pids;
  for (const int pid : marked) {
    long long last = 0;
    for (const auto& entry : updates)
      if (entry.pid.get() == pid) last = entry.value;
    if (last != 0 && now - last > grace) continue;
    // Stopped or ended by what the kernel reported; a child it says
    // nothing of (held by a tracer) counts as running.
    const ChildStates::State state = states_->Of(pid);
    if (state == ChildStates::kStopped || state == ChildStates::kEnded) continue;
    pids.push_back(pid);
  }
  return pids;
}

bool Manager::PauseOldChildren() {
  if (old_children() == 0) return !stop_;
  // Only the old children and this process (which ignores it) are in the
  // process group yet.
  old_paused_ = true;
  // Set before the children are looked at: a child that has not yet taken
  // its signal sends no scan from then on (MoxEngine_PauseScans).
  MoxEngine_PauseScans(true);
  killpg(0, Child::BASES_LOAD_START_SIG);
  // A child gives no sign when its engine turns free: the flags are looked
  // at again and again (a wake from the children would end the ordinary
  // reload's wait sooner too, which changes what bodies get meanwhile).
  while (!stop_) {
    reap();
    if (!engines_busy()) break;
    for (const auto& generation : retiring_) generation->kill_hung();
    if (!handle_signal()) wait_for_signal(100);
  }
  return !stop_;
}

void Manager::ResumeOldChildren() {
  MoxEngine_PauseScans(false);
  if (!old_paused_) return;
  old_paused_ = false;
  killpg(0, Child::BASES_LOAD_FINISH_SIG);
}

void Manager::turn() {
  // Every turn reaps, whether a SIGCHLD was recorded or not: a SIGCHLD can
  // be lost (merged with another, or discarded by a disposition that some
  // library set for a moment), and a child that ended must never stay
  // unreplaced.
  reap();
  // Children at their request limit stop where another child of ours
  // serves; those left wait for a replacement.
  stop_limit_children();
  // A child taken for hung leaves the pool at once: its replacement starts
  // in this turn.
  kill_hung();
  // A child stopped after it was sent its signal cannot take it either
  // (its stop wakes this loop: SIGCHLD).
  end_stopped();
  for (const auto& generation : retiring_) generation->end_stopped();
  const unsigned idle = get_idle_children();
  // Stopping children finish what they owe beside their replacements,
  // children at their request limit accept only until a child of the pool
  // does, and children sent SIGHUP or SIGTERM are on their way out (one
  // that hangs may never take its signal): none is of the pool.
  const unsigned total = static_cast<unsigned>(pool_children().size());
  const unsigned max_children = Config->icapserver_process.maxchildren;
  // `idlechildren` 0 still keeps one idle child: without it no child would
  // ever start and the port would never be served.
  const unsigned idle_children = std::max(1u, static_cast<unsigned>(Config->icapserver_process.idlechildren));
  if (LogOn(MoxLog::DEBUG1))
    Log->PutLog(true, MoxLog::DEBUG1, "Total children = %d, idle children = %d", static_cast<int>(total),
                static_cast<int>(idle));
  // The boards hold each listed child's slots. Old generations' children
  // count too: however often restarts come, there are never more than
  // twice `maxchildren` children in all.
  const size_t listed = children_.size() + old_children();
  const unsigned free_slots =
      2 * max_children > listed ? static_cast<unsigned>(2 * max_children - listed) : 0;
  // A restart whose old children accept, or children at their request
  // limit, wait for room while the pool wants a child, none of it has
  // started (one that has will serve), and none can start. Once begun, the
  // wait lasts until a replacement starts, whatever becomes of the children
  // that waited meanwhile: one that ends makes the room, and one taken for
  // hung and sent SIGTERM still holds its slots until it has ended.
  const bool wanted = total < max_children && idle < idle_children;
  const bool no_room = wanted && free_slots == 0 && !has_pool_child();
  // A child at its request limit taken for hung meanwhile (sent SIGTERM)
  // still waits for its replacement.
  note_room_wait(no_room && (room_wait_since_ != 0 || old_accepting() || !own_flagged(LIMIT_FLAG, true).empty()),
                 listed);
  if (total < max_children && free_slots > 0) {
    if (idle < idle_children) {
      unsigned n = idle_children - idle;
      if (n > max_children - total) n = max_children - total;
      if (n > free_slots) n = free_slots;
      if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "Need to start %d procs", static_cast<int>(n));
      spawn_child(n);
    }
  } else {
    log_pool_full_once();
  }
  int pid = 0;
  if (idle > idle_children && get_kill_idle_proc(pid)) {
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "There are too many idle processes, process with pid=%d will be killed", pid);
    signal_child(pid, RELOAD_SIG);
    // Sent once: a child that does not take it (it hangs) is left to the
    // hung-child check.
    for (proc_descr& child : children_)
      if (child.pid == pid) {
        child.hupsent = true;
        if (!child.termsent) child.time = static_cast<int32_t>(Clock());
      }
  }
  for (const auto& generation : retiring_) generation->kill_hung();
  hand_over();
  watch_retiring();
  NotifyImp::CollectStopped();
  check_engine_service();
  check_bases_reload();
}

void Manager::watch_retiring() {
  const time_t now = Clock();
  for (auto it = retiring_.begin(); it != retiring_.end();) {
    Manager& generation = **it;
    if (generation.children_.empty()) {
      if (LogOn(MoxLog::INFO))
        Log->PutLog(true, MoxLog::INFO, "All the child processes of the configuration before terminated");
      it = retiring_.erase(it);
      continue;
    }
    if (generation.retired_ && now - generation.retired_at_ > kRetireSeconds) {
      generation.terminate_all();
    } else if (!generation.retired_) {
      // Children stopped one by one to make room.
      const int grace = kHungSecondsPerChild * static_cast<int>(generation.children_.size());
      for (proc_descr& child : generation.children_)
        if (child.hupsent && (child.termsent || now - child.time > kRetireSeconds))
          child = generation.terminate_child(child, grace);
    }
    ++it;
  }
}

void Manager::log_pool_full_once() {
  if (pool_full_logged_) return;
  if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "The maximal number of child processes reached");
  pool_full_logged_ = true;
}

unsigned Manager::get_idle_children() {
  const std::vector<int> pool = pool_children();
  unsigned idle = 0;
  for (const int pid : flagged(IDLE_FLAG))
    if (std::find(pool.begin(), pool.end(), pid) != pool.end()) ++idle;
  return idle;
}

std::vector<int> Manager::stopping_children() { return flagged(STOPPING_FLAG); }

std::vector<int> Manager::flagged(child_flags flag) {
  std::vector<Scb_Child_proxy<false>::flag_view::Scb_Value> flags;
  board_view_.flags()->get_values(flag, flags);
  std::vector<int> pids;
  for (const auto& entry : flags)
    if (entry.value) pids.push_back(entry.pid.get());
  return pids;
}

std::vector<int> Manager::own_flagged(child_flags flag, bool with_signalled) {
  const std::vector<int> marked = flagged(flag);
  const std::vector<int> stopping = stopping_children();
  std::vector<int> pids;
  for (const proc_descr& child : children_) {
    if (std::find(marked.begin(), marked.end(), child.pid) == marked.end()) continue;
    if (std::find(stopping.begin(), stopping.end(), child.pid) != stopping.end()) continue;
    if (!with_signalled && (child.hupsent || child.termsent)) continue;
    pids.push_back(child.pid);
  }
  return pids;
}

std::vector<int> Manager::limit_children() { return own_flagged(LIMIT_FLAG, false); }

std::vector<int> Manager::leaving_children() {
  std::vector<int> leaving = stopping_children();
  const std::vector<int> at_limit = flagged(LIMIT_FLAG);
  leaving.insert(leaving.end(), at_limit.begin(), at_limit.end());
  return leaving;
}

std::vector<int> Manager::pool_children() {
  const std::vector<int> leaving = leaving_children();
  std::vector<int> pids;
  for (const proc_descr& child : children_)
    if (!child.hupsent && !child.termsent && std::find(leaving.begin(), leaving.end(), child.pid) == leaving.end())
      pids.push_back(child.pid);
  return pids;
}

bool Manager::has_pool_child() { return !pool_children().empty(); }

int Manager::serving_pool_child() {
  const std::vector<int> serving = accepting();
  for (const int pid : pool_children())
    if (std::find(serving.begin(), serving.end(), pid) != serving.end()) return pid;
  return 0;
}

void Manager::stop_limit_children() {
  const std::vector<int> limited = limit_children();
  if (limited.empty()) return;
  const int serving = serving_pool_child();
  if (serving == 0) return;
  const time_t now = Clock();
  for (proc_descr& child : children_) {
    if (std::find(limited.begin(), limited.end(), child.pid) == limited.end()) continue;
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "Child %d at its request limit is stopped: child %d accepts", child.pid,
                  serving);
    signal_child(child.pid, RELOAD_SIG);
    child.hupsent = true;
    child.time = static_cast<int32_t>(now);
  }
}

void Manager::note_room_wait(bool waiting, size_t listed) {
  if (waiting == (room_wait_since_ != 0)) return;
  const time_t now = Clock();
  if (!waiting) {
    if (LogOn(MoxLog::INFO))
      Log->PutLog(true, MoxLog::INFO, "The wait for room for a new child process ended after %d s",
                  static_cast<int>(now - room_wait_since_));
    room_wait_since_ = 0;
    return;
  }
  room_wait_since_ = now;
  if (!LogOn(MoxLog::INFO)) return;
  const int bound = 2 * static_cast<int>(Config->icapserver_process.maxchildren);
  if (old_accepting()) {
    Log->PutLog(true, MoxLog::INFO,
                "The restart waits for room: %d child processes, %d of them of the configurations before, fill "
                "twice maxchildren (%d); the old ones that accept go on until a new one serves",
                static_cast<int>(listed), static_cast<int>(old_children()), bound);
  } else {
    Log->PutLog(true, MoxLog::INFO,
                "A child process at its request limit waits for room for its replacement: %d child processes fill "
                "twice maxchildren (%d); it goes on accepting until the replacement serves",
                static_cast<int>(listed), bound);
  }
}

void Manager::spawn_child(unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (Log) Log->FlushFile();
    const pid_t pid = fork();
    if (pid < 0) {
      if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Cannot not fork(): %s", strerror(errno));
      continue;
    }
    if (pid == 0) run_child();
    states_->Started(pid);
    proc_descr entry = {static_cast<int32_t>(pid), static_cast<int32_t>(Clock()), false};
    entry.forked = entry.time;
    children_.push_back(entry);
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "Child mgr: starting child %d (%d)", static_cast<int>(children_.size()),
                  static_cast<int>(pid));
  }
}

void Manager::run_child() {
  const int pid = Pid();
  outside_usr2 = 1;
  try {
    Scb_Child_proxy<true> board = Scb_Child_proxy<true>::Bind(pid, counter_board_, flag_board_);
    child_runner_(board, manager_counters_.get(), listens_, actions_.get());
    if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Child running error", pid);
  } catch (const Ipc::Error& e) {
    if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Child running error :%s", pid, e.what());
  } catch (...) {
    if (LogOn(MoxLog::ERROR)) Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Child running error", pid);
  }
  if (Log) Log->FlushFile();
  _exit(127);
}

bool Manager::get_kill_idle_proc(int& pid) {
  // Children of the pool only: a stopping child is on its way out already,
  // one at its request limit is stopped as soon as another accepts, and one
  // that was sent a signal is not sent another.
  const std::vector<int> pool = pool_children();
  const auto of_pool = [&pool](int child) { return std::find(pool.begin(), pool.end(), child) != pool.end(); };
  std::vector<int> idle;
  for (const int child : flagged(IDLE_FLAG))
    if (of_pool(child)) idle.push_back(child);
  if (idle.empty()) return false;
  // A child that does not accept (it has not begun to serve yet, hangs
  // before it does, or is stopped or silent now) goes before one that
  // does, and the last child of the pool that accepts never goes: the port
  // would have none until a new one serves.
  const std::vector<int> serving = accepting();
  const auto accepts = [&serving](int child) {
    return std::find(serving.begin(), serving.end(), child) != serving.end();
  };
  const size_t pool_accepting = static_cast<size_t>(std::count_if(pool.begin(), pool.end(), accepts));

  std::vector<Scb_Child_proxy<false>::counter_view::Scb_Value> active;
  board_view_.counters()->get_values(CONNECTIONS_ACTIVE, active);
  std::vector<Scb_Child_proxy<false>::counter_view::Scb_Value> totals;
  board_view_.counters()->get_values(CONNECTIONS_TOTAL, totals);
  auto value_of = [](const std::vector<Scb_Child_proxy<false>::counter_view::Scb_Value>& values, int child,
                     long long& out) {
    for (const auto& v : values)
      if (v.pid.get() == child) {
        out = v.value;
        return true;
      }
    return false;
  };

  bool found = false;
  bool best_accepts = false;
  long long best_total = 0;
  for (int child : idle) {
    long long connections = 0;
    if (!value_of(active, child, connections)) continue;
    if (connections != 0) {
      if (LogOn(MoxLog::DEBUG))
        Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Child pid = %d number of active connections=%d", Pid(),
                    child, static_cast<int>(connections));
      continue;
    }
    long long total = 0;
    value_of(totals, child, total);
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Child pid = %d total number of connections processed =%d",
                  Pid(), child, static_cast<int>(total));
    const bool serves = accepts(child);
    if (serves && pool_accepting < 2) continue;
    if (!found || (best_accepts && !serves) || (best_accepts == serves && total > best_total)) {
      found = true;
      best_accepts = serves;
      best_total = total;
      pid = child;
    }
  }
  return found;
}

void Manager::check_engine_service() {
  if (reload_pending_ || !AvEngine_) return;
  // A daemon or a local scan server that has ended or stopped is found here
  // too, before a body needs it.
  const time_t now = Clock();
  if (service_checked_ == 0 || now - service_checked_ >= kServiceCheckSeconds) {
    service_checked_ = now;
    AvEngine_->CheckService();
  }
  if (!MoxEngine_Unanswered()) return;
  // The load replaces the daemon first (MoxEngine_Init through the engine
  // client), and the children take the new one once it is over.
  if (LogOn(MoxLog::ERROR))
    Log->PutLog(true, MoxLog::ERROR,
                "Engine service does not answer, it is restarted and the antivirus bases are loaded again");
  reload_pending_ = true;
  MoxEngine_PauseScans(true);
  killpg(0, Child::BASES_LOAD_START_SIG);
}

void Manager::check_bases_reload() {
  if (!reload_pending_) return;
  if (engines_busy()) {
    if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "There are busy engines available");
    return;
  }
  try {
    if (!AvEngine_) throw MoxEngineError(MOX_ERR_NO_BASES, "Client manager was not inited");
    AvEngine_->LoadBases(MOX_BASES_EXTENDED);
    if (LogOn(MoxLog::INFO)) Log->PutLog(true, MoxLog::INFO, "Reloading of antivirus databases has been finished");
  } catch (const MoxEngineError& e) {
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Error loading antivirus bases : %s, antivirus checking is not available",
                  e.text.c_str());
  }
  reload_pending_ = false;
  MoxEngine_PauseScans(false);
  killpg(0, Child::BASES_LOAD_FINISH_SIG);
}

bool Manager::engines_busy() {
  std::vector<Scb_Child_proxy<false>::flag_view::Scb_Value> busy;
  board_view_.flags()->get_values(ENGINE_BUSY_FLAG, busy);
  if (std::any_of(busy.begin(), busy.end(), [](const auto& v) { return v.value; })) return true;
  for (const auto& generation : retiring_)
    if (generation->engines_busy()) return true;
  return false;
}

bool Manager::handle_signal() {
  bool handled = false;
  BlockSignals();
  for (;;) {
    int sig = 0;
    if (pending_chld_) {
      pending_chld_ = 0;
      sig = SIGCHLD;
    } else if (pending_usr1_) {
      pending_usr1_ = 0;
      sig = BASES_RELOAD_SIG;
    } else if (pending_usr2_) {
      pending_usr2_ = 0;
      sig = LOG_ROTATE_SIG;
    }
    if (sig == 0) break;
    handled = true;
    child_signal(sig);
  }
  return handled;
}

void Manager::child_signal(int sig) {
  if (sig == SIGCHLD) {
    reap();
  } else if (sig == BASES_RELOAD_SIG) {
    if (reload_pending_) return;
    reload_pending_ = true;
    if (LogOn(MoxLog::INFO))
      Log->PutLog(true, MoxLog::INFO, "Reloading of antivirus databases has been started, please wait");
    MoxEngine_PauseScans(true);
    killpg(0, Child::BASES_LOAD_START_SIG);
  } else if (sig == LOG_ROTATE_SIG) {
    if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Received SIGUSR2", Pid());
    if (!outside_usr2) {
      outside_usr2 = 1;
      return;
    }
    stat_->StoreCounters();
    if (Log) Log->reopen = true;
    outside_usr2 = 0;
    killpg(0, LOG_ROTATE_SIG);
  }
}

}  // namespace IcapServer
