// IcapServer::Child: one pre-forked child process of the server, which
// serves ICAP connections on the listen sockets it inherited.
//
// The spawn code builds one Child (with new) in the new process, with the
// signals of IcapServer::ProcMask still blocked, and calls Run, which never
// returns: it installs the child's signal dispositions, runs one Net::Manager
// poll loop over the listen sockets and the connections, and ends the process
// with exit status 0.
//
// Signals: the handler (child_signal) only records the signal and wakes the
// poll through the child's own pipe; the loop then applies Child::signal.
// SIGTERM stops the loop after the current turn; SIGHUP starts a graceful
// stop (no new connections; the loop ends once no connection is busy): the
// child closes its copies of the listen sockets at once, marks itself
// STOPPING_FLAG and wakes the manager, which starts its replacement while
// it finishes what it owes; a child that reaches its request limit marks
// itself LIMIT_FLAG, wakes the manager and goes on accepting until the
// manager sends it SIGHUP (once another child of the pool accepts);
// SIGINT and SIGCONT pause and resume the checking queue around a bases
// reload (they stay blocked outside the poll's wait, which unblocks them
// with the wait itself); SIGUSR2 reopens the report log and the statistics sinks. The fatal
// signals (SIGSEGV, SIGFPE, SIGABRT, SIGQUIT) are handled in the handler:
// with `corepath` set a backtrace is written there, and the process then ends
// by the signal's default action, never with a normal exit status.
//
// ChildEvent holds the child's timed events: the last-update time (its
// sign of life, on the manager's monotonic Manager::Clock()) every 5
// seconds, the request limit (`maxreqsperchild`) every 5 seconds, the
// statistics flush every 10 seconds. The child marks itself ACCEPTS_FLAG
// and wakes the manager once its loop has accepted (the first turn has
// ended, or the loop is about to sleep over the listen sockets with
// nothing ready), and wakes it when it reaches its limit. A
// graceful stop ends the last two (the statistics are flushed once more);
// the last-update time is refreshed until the stopping child ends, since it
// still carries the answers it owes.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_CHILD_H
#define ICAPSERVER_SERVER_CHILD_H

#include <signal.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <functional>
#include <vector>

#include "icapserver/server/ScoreBoards.h"

namespace Net {
class Manager;
class ListenSocket;
class Fd_IO;
}  // namespace Net

namespace IcapServer {

class Actions;
class IcapClientStat;
class IcapObjectEngine;

class ChildEvent : public boost::enable_shared_from_this<ChildEvent> {
 public:
  ChildEvent(const boost::shared_ptr<Net::Manager>& reactor, const Scb_Child_proxy<true>& board,
             const boost::shared_ptr<IcapClientStat>& stat);
  virtual ~ChildEvent();

  // Registers the timed events; the object must be owned by a shared
  // pointer (boost::bad_weak_ptr otherwise, or when the reactor is gone).
  void Start();
  // Runs the task of event `id`; always true, which keeps it armed.
  bool Fn(int id);
  // The event queue was shut down: flushes the statistics.
  void Shutdown(int id);
  // What the request limit does, once, when it is reached; empty: the
  // reactor's graceful shutdown.
  void SetLimitAction(const std::function<void()>& reached) { on_limit_ = reached; }
  // The EventCallback forms.
  bool Fn(int id, void* data);
  void Shutdown(int id, void* data);

  int last_update_id() const { return last_update_id_; }
  int request_limit_id() const { return request_limit_id_; }
  int statistics_id() const { return statistics_id_; }

 private:
  boost::weak_ptr<Net::Manager> reactor_;
  boost::shared_ptr<IcapClientStat> stat_;
  Scb_Child_proxy<true> board_;
  int request_limit_id_;
  int statistics_id_;
  int last_update_id_;
  std::function<void()> on_limit_;
  bool limit_reached_ = false;
};

class Child {
 public:
  // A base reload starts: children pause their checking queues.
  static constexpr int BASES_LOAD_START_SIG = SIGINT;
  // A base reload ended: children refresh their engine client and resume.
  static constexpr int BASES_LOAD_FINISH_SIG = SIGCONT;

  // Makes the child's object engine; empty: the standard IcapObjectEngine.
  typedef std::function<boost::shared_ptr<IcapObjectEngine>(
      const boost::shared_ptr<IcapClientStat>&, Actions*, const boost::weak_ptr<Net::Manager>&)>
      EngineMaker;

  // Builds the child in the new process: reactor over the listen sockets,
  // statistics, object engine, periodic tasks; arms the listen handlers and
  // sets IDLE_FLAG. Score-board and memory errors pass to the caller.
  Child(const Scb_Child_proxy<true>& board, ManagerCounters* manager_counters,
        std::vector<boost::shared_ptr<Net::ListenSocket> >& listens, Actions* actions,
        const EngineMaker& make_engine = EngineMaker());
  virtual ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Serves until stopped, destroys this object and exits 0. Never returns.
  [[noreturn]] void Run();

  // The child's reaction to one signal, run by the loop (see above).
  void signal(int sig);
  // The graceful stop (SIGHUP); see above.
  void begin_stop();
  // The request limit is reached (see above).
  void reach_limit();
  // The loop has accepted (see above); once.
  void mark_accepting();

  // What a listen handler needs to build a connection.
  const Scb_Child_proxy<true>& board() const { return board_; }
  const boost::shared_ptr<Net::Manager>& reactor() const { return reactor_; }
  const boost::shared_ptr<IcapClientStat>& stat() const { return stat_; }
  IcapObjectEngine* engine() const { return engine_.get(); }

  // Called from the signal handler: records the signal and wakes the loop.
  void record_signal(int sig);
  // Applies every recorded signal, in the order of the reaction table.
  void apply_signals();

 private:
  class WakeHandler;
  void open_wake_pipe();

  Scb_Child_proxy<true> board_;
  ManagerCounters* manager_counters_;
  // The inherited listen sockets (the manager's vector in this process).
  std::vector<boost::shared_ptr<Net::ListenSocket> >* listens_;
  bool stopping_ = false;
  bool accepting_ = false;
  boost::shared_ptr<Net::Manager> reactor_;
  boost::shared_ptr<IcapClientStat> stat_;
  boost::shared_ptr<IcapObjectEngine> engine_;
  boost::shared_ptr<ChildEvent> events_;

  // Signals recorded by the handler, by their slot in the reaction table.
  volatile sig_atomic_t pending_[5];
  volatile sig_atomic_t wake_write_;
  boost::shared_ptr<Net::Fd_IO> wake_read_;
};

// The process's signal handler: hands the signal to the current child, if
// there is one.
void child_signal(int sig);

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_CHILD_H
