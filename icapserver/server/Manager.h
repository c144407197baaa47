// IcapServer::Manager: the manager process of the server, which keeps the
// pool of pre-forked children.
//
// The process object builds one Manager per configuration load, before it
// turns the program into a daemon, and runs Start() until the server is told
// to stop. The constructor creates the child counter board and the child
// flag board, the manager's counter record and statistics, the actions
// object and one listen socket per configured listen address; everything
// goes when the Manager goes (the boards' segments and semaphores with it).
//
// Each turn of Start() (every 5 seconds, or at once after a signal) keeps
// `idlechildren` idle children up to `maxchildren` children that accept,
// retires one surplus idle child with SIGHUP (one that does not accept
// before one that does, and never the last of the pool that accepts),
// sends SIGTERM and then SIGKILL to children whose last sign of life is
// older than 10 seconds times the number of children (a child that has
// shown none yet is timed from its fork), and finishes a pending base
// reload once no child is busy with the engine; a call to the engine
// service that found its daemon stopped, ended or not answering, in the
// manager or in a child, starts such a reload at once (the child wakes the
// manager with SIGCHLD), whose load replaces the daemon. Between loads the
// turn looks at the engine service itself every few seconds, so that a
// daemon or a local scan server that has ended or stopped is replaced
// before a body needs it. A stop that
// comes while the load waits for the engine service ends that wait (the
// engine client's give-up check, which the program entry sets), so that it
// is carried out at once; the load then counts as failed. A restart ends
// the wait only once the daemon has done nothing for a while: a load that
// works goes on, its daemon is kept, and the restart follows it. Before it
// looks whether a child still scans for a load, the manager sets the
// engine service's pause (MoxEngine_PauseScans; cleared once the load is
// over): a child that has not yet taken its signal sends no scan to the
// local scan server that the load stops.
// Signals reach it through ChildSignal from the process's handler, which
// only records them; the loop handles them with the signals of
// IcapServer::ProcMask blocked: SIGCHLD collects the children's stops,
// continues and ends (and removes
// the temporary body files of a child that a signal killed; every turn
// reaps as well, so that a SIGCHLD lost on the way loses no child), SIGUSR1
// starts a base reload, SIGUSR2 writes the counter file, reopens the log
// and passes the signal on to the children.
//
// A child that stops gracefully (SIGHUP) marks itself STOPPING_FLAG, closes
// its copies of the listen sockets and wakes the manager: a stopping child
// is neither idle nor one of the `maxchildren` that accept, so its
// replacement is started at once while it finishes the answers it owes.
// The boards hold twice `maxchildren` slots for that; no child is started
// while they are full, nor while the children of this Manager and of the
// old generations (below) number twice `maxchildren`.
// A child sent SIGHUP or SIGTERM by the manager is not of the pool either,
// whether it has taken the signal yet or hangs.
// The manager learns which of its children are stopped by a signal and
// which have ended only from what the kernel reports to their parent (the
// wait family's stop, continue and end reports, kept in ChildStates),
// never from /proc, whose numbers name other processes or none where it
// shows another pid namespace (a server in a namespace that shares the
// host's /proc); a child that the kernel reports nothing of (one held by a
// tracer) is judged as running. A stopped child can act on no signal until
// it is continued, and the manager sends no SIGCONT to have a signal taken
// (a child takes SIGCONT for the end of a base reload's pause). The end of
// every such pause (a reload's, whether its load worked or not, and a
// restart's pause of the old children) does send SIGCONT to the whole
// process group, though, and so continues every stopped child of every
// generation, one that an operator stopped too; such a child goes on as one
// continued by hand. So a child stopped when the manager sends it SIGTERM
// (the hung-child check, the stop phase after SIGTERM), or found stopped
// after it at a later turn (a child's stop wakes the manager), is sent
// SIGKILL at once. A child sent SIGHUP (the surplus stop, a request limit, a
// restart's stop of the old children, Finish) is sent SIGKILL for a stop
// only while it owes no answer (its slot counts no open connection,
// CONNECTIONS_ACTIVE, which a child counts before it accepts one): one that
// owes answers takes its SIGHUP once continued and delivers them; it is
// ended while it stays stopped only once it is sent SIGTERM, which finds it
// stopped: by the hung-child check, once its sign of life is older than the
// grace, kRetireSeconds after its SIGHUP where it is of an old generation,
// or by the stop phase after SIGTERM. It never counts as one that accepts
// meanwhile.
// A child that the kernel reports stopped while it holds the lock of one
// of its generation's score boards is sent SIGKILL as soon as the manager
// collects the report (the undo gives the lock back; the log says why),
// and the manager's own waits for a board's lock end a child of it that
// holds it stopped or has held it 10 seconds (Ipc::ShmLocker). What is
// waited for without bound: a holder that is no child of the manager. A
// stopped manager, or any other process of the server's account that
// holds a board's semaphore, stops every process that needs that board,
// the manager and the children alike, until it is continued or gives the
// lock back.
// A child that reaches its request limit marks itself LIMIT_FLAG, wakes the
// manager and goes on accepting: it is not of the pool either, so its
// replacement starts at once where there is room; the turn sends it SIGHUP
// as soon as another child of this Manager that is neither stopping nor at
// its limit serves (at once where one does already). Where stopping
// children fill the boards, it accepts until one of them ends and the
// replacement started then serves: the port always has a child that
// accepts. A child serves once its slot says ACCEPTS_FLAG, which its loop
// sets once it has accepted (Child.h); its first sign of life, written
// before, proves nothing, since the process may hang in between. The flag
// is set once, so a child that has it counts as one that accepts only
// while the kernel has not reported it stopped or ended (ChildStates) and
// its last sign of life is within the hung-child grace: the
// surplus stop never takes the last child that so accepts, and a child at
// its request limit or an old generation is stopped only for one that
// so accepts. What this cannot see: a child whose loop hangs while it
// runs, or that a tracer holds, until its sign of life is older than the
// grace (the hung-child check ends it then); a child stopped right after
// the look; and a child
// whose process runs but whose listen sockets the kernel no longer hands
// it (none of ours closes them without STOPPING_FLAG). Such a
// wait for room, and a restart's (below), is logged at INFO when it begins
// and when it ends (when a replacement starts, whatever became of the
// children that waited meanwhile), once each however many restarts come
// meanwhile.
//
// Restart (SIGHUP) without a moment in which the service is unreachable:
// Start() returns at once and leaves its children serving. The next
// configuration's Manager is built with this one as `previous`: it keeps
// the listen sockets whose address is still configured (the others close
// in the manager now, and in the old children when they stop), so the
// kernel's queue of each address is never closed; it takes the old
// Manager, boards, statistics, actions and children, as a retiring
// generation, until the last of those children has ended. The process
// object has the bases loaded with the old children paused as for a reload
// (PauseOldChildren, ResumeOldChildren); Start() then starts the new
// children and, once one of them serves, sends SIGHUP to each old child
// (its start and the end of the last old child are logged at the level of
// the start line). Until then the old children that accept go on, however
// long the new ones take: a new child that hangs before it serves is
// stopped and replaced by the hung-child check. Restarts that come before
// the new children serve leave several old generations accepting: the
// next Manager keeps only the newest of them whose children serve, and
// stops the others at once.
// The old children count toward twice `maxchildren`, those that still owe
// answers after their SIGHUP too: while they leave no room, the old
// generation that accepts goes on, however long, and the new children
// start as the stopping ones end. Where the old children that accept fill
// the bound by themselves (a configuration with fewer children), only as
// many of them are stopped as make room for one new child, so that the
// port always has a child that accepts.
// Old children are reaped, watched for hanging and waited for by a base
// reload with the new ones; one that has not ended kRetireSeconds after
// its SIGHUP is terminated. After Stop(SIGTERM) the stop phase sends
// SIGTERM to the process group and waits for every child, old and new,
// terminating those that have not ended after 60 seconds; Finish() is the
// same wait for a Manager whose successor never came (a configuration that
// fails to load after SIGHUP), whose children get SIGHUP.
//
// The named signal numbers are used everywhere in place of the bare ones.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_MANAGER_H
#define ICAPSERVER_SERVER_MANAGER_H

#include <signal.h>
#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "icapserver/server/ScoreBoards.h"

namespace Net {
class ListenSocket;
}

namespace IcapServer {

class Actions;
class ChildStates;
class IcapServerStat;

class Manager {
 public:
  static constexpr int RELOAD_SIG = SIGHUP;         // restart with a fresh configuration
  static constexpr int TERMINATE_SIG = SIGTERM;     // stop
  static constexpr int BASES_RELOAD_SIG = SIGUSR1;  // reload the anti-virus bases
  static constexpr int LOG_ROTATE_SIG = SIGUSR2;    // write counters, reopen logs

  // The supervision's clock: whole seconds of the monotonic clock
  // (Net::Manager::ClockMs), which a step of the wall clock does not move.
  // Every wait and grace below counts on it, and so do the children's signs
  // of life on the score board (LAST_UPDATE_TIME), which the manager
  // compares with it: CLOCK_MONOTONIC is one clock for every process of the
  // host (of a time namespace, which the children share with the manager).
  // The time of day (log lines, files) stays on the wall clock and is never
  // compared with it.
  static time_t Clock();

  // Seconds of a turn's wait, of the stop phase's wait and before the stop
  // phase terminates the children; 10 seconds per child is the grace of a
  // child that gives no sign of life.
  static constexpr int kTurnSeconds = 5;
  static constexpr int kStopSeconds = 60;
  // Seconds that an old child of a restart may take to finish what it owes
  // (a slow client's long answer) before it is terminated.
  static constexpr int kRetireSeconds = 600;
  // Seconds that a restart's take-over waits for its first new child to
  // serve before the loop begins (which goes on waiting).
  static constexpr int kReadySeconds = 10;
  // Seconds that a restart tries to bind an address again that an address
  // of the configuration before still holds, while the old children stop.
  static constexpr int kRebindSeconds = 10;
  static constexpr int kHungSecondsPerChild = 10;
  // Between loads the manager looks at the engine service itself at most
  // this often (MoxEngine_Manager::CheckService).
  static constexpr int kServiceCheckSeconds = 3;

  struct proc_descr {
    int32_t pid;
    // Times on Clock().
    int32_t time;          // fork time, then the time SIGHUP (hupsent) or SIGTERM was sent
    bool termsent;         // SIGTERM was sent
    bool hupsent = false;  // SIGHUP was sent: the child stops gracefully
    int32_t forked = 0;    // fork time: the hung-child check's start while the child shows no sign of life
  };
  typedef std::list<proc_descr> children_list;

  // Builds a child in the new process and runs it; never returns. The
  // default makes the server's IcapServer::Child.
  typedef void (*ChildRunner)(const Scb_Child_proxy<true>& board, ManagerCounters* counters,
                              std::vector<boost::shared_ptr<Net::ListenSocket> >& listens, Actions* actions);

  // Ipc::Error of a board, IcapServer::Error of a listen socket and errors
  // of the actions object leave the constructor; `previous` is then left as
  // it was. With `previous` (the Manager of the configuration before, whose
  // Start returned for a restart): its listen sockets whose address is
  // still configured are kept, and it becomes a retiring generation.
  explicit Manager(const boost::shared_ptr<Manager>& previous = boost::shared_ptr<Manager>());
  virtual ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The supervision loop, then the stop phase; returns with
  // IcapServer::ProcMask blocked once no child is left, or at once, with
  // the children serving, after Stop(SIGHUP).
  void Start();
  // Ends the loop at its next check; signal-safe. SIGTERM: the stop phase
  // first sends it to the process group (the children stop at once);
  // SIGHUP: a restart, Start() returns and the children go on serving
  // until the next Manager stops them; 0: the stop phase sends nothing.
  void Stop(int forward_signal = 0);
  // The stop phase for a Manager whose Start() returned for a restart that
  // did not come about: every child of it gets SIGHUP (it finishes what it
  // owes) and is waited for, as Stop() does. Returns with the signals
  // blocked once no child is left.
  void Finish();
  // Around the load of the bases of a restart: the old children pause
  // their checking queues as for a reload, and the load waits until none
  // of them has objects with the engine; false when a stop or a restart
  // came meanwhile (the load is then not made). ResumeOldChildren lets
  // them go on (they take the new bases) and ends the engine service's
  // pause in every case.
  bool PauseOldChildren();
  void ResumeOldChildren();
  // Records a deferred signal (SIGCHLD, SIGUSR1, SIGUSR2) for the loop;
  // ends the process for a fatal one (SIGSEGV, SIGABRT, SIGQUIT, SIGFPE).
  // Signal-safe.
  void ChildSignal(int sig);

  // Wakes the manager's loop (SIGCHLD) from the manager or one of its
  // children: a child has begun to stop, or found the engine service not
  // answering. Signal-safe.
  static void Wake();

  // Makes the calling process the owner that removes the boards when the
  // Manager goes: the daemon, after the forks that made it.
  void Adopt();

  // The child runner of every Manager made from then on; null: the
  // server's own child. Programs that run children of their own use it.
  static void SetDefaultChildRunner(ChildRunner runner);

  // What tests and the child runner use.
  const children_list& children() const { return children_; }
  // Children of the configurations before that have not ended yet.
  size_t old_children() const;
  const std::vector<boost::shared_ptr<Net::ListenSocket> >& listen_sockets() const { return listens_; }
  const boost::shared_ptr<ChildCounterBoard>& counter_board() const { return counter_board_; }
  const boost::shared_ptr<ChildFlagBoard>& flag_board() const { return flag_board_; }
  bool reload_pending() const { return reload_pending_; }
  // Start returned for a restart: the children go on serving.
  bool handed_over() const { return stop_ && forward_signal_ == RELOAD_SIG; }

  // One turn's work without the wait (steps that the loop runs with the
  // signals blocked); public for tests.
  void turn();
  // Handles every recorded signal; false when none was recorded.
  bool handle_signal();
  // SIGTERM, then SIGKILL, to the children whose last sign of life, or
  // fork while they have shown none, is older than the grace.
  void kill_hung();
  // SIGKILL to the children sent SIGTERM that are stopped by a signal now,
  // and to those sent SIGHUP that are stopped and owe no answer (see the
  // header comment).
  void end_stopped();
  void terminate_all();
  // The surplus idle child to retire: one of the pool without open
  // connections, one that does not accept before one that does, then the
  // one with most connections served; never the last of the pool that
  // accepts. False when there is none.
  bool get_kill_idle_proc(int& pid);
  // Idle children of the pool (a stopping child, one at its request limit
  // and one sent a signal are not counted).
  unsigned get_idle_children();
  // The children that accept now (see the header comment): ACCEPTS_FLAG,
  // a sign of life within the hung-child grace (or none yet), and a
  // process not stopped or ended by what the kernel reported
  // (ChildStates).
  std::vector<int> accepting();
  // The children whose slot says STOPPING_FLAG.
  std::vector<int> stopping_children();
  // Children of this Manager at their request limit that were not sent
  // SIGHUP yet: they accept until another child of the pool does.
  std::vector<int> limit_children();
  // Sends SIGHUP to the children at their request limit once a child of
  // this Manager that is neither stopping nor at its limit serves.
  void stop_limit_children();
  // Looks at the engine service (no more than every kServiceCheckSeconds):
  // the daemon replaces a local scan server that has ended or stopped, and
  // a daemon found ended, stopped or not answering is marked. A daemon so
  // marked, by this call to the engine service or another (the manager's
  // or a child's): a base reload starts as SIGUSR1 starts one, and its load
  // replaces the daemon.
  void check_engine_service();
  void check_bases_reload();
  // Of the old generations that still accept, keeps the newest one whose
  // children serve and sends SIGHUP to the children of the others.
  void retire_superseded();
  // Sends SIGHUP to the children of every old generation once a child of
  // this Manager serves. While none does, the old generation that accepts
  // goes on; where none of ours runs and the old children that accept
  // fill twice `maxchildren` by themselves (the new configuration has
  // fewer children), as many of them as make room for one new child are
  // stopped, those with the fewest connections first.
  void hand_over();
  // Removes the temporary body files of a dead child from `temppath`.
  void workaround(int pid);

  // Gives a child entry SIGTERM, or SIGKILL once its SIGTERM is older than
  // the grace (seconds); SIGKILL at once to a child stopped by a signal.
  proc_descr terminate_child(proc_descr entry, int grace);
  // What the kernel has reported of the children of this process, shared
  // by every generation.
  const ChildStates& child_states() const { return *states_; }

 private:
  void spawn_child(unsigned n);
  // Sends `sig` to a child; one stopped by a signal cannot take it and is
  // ended (end_if_stopped), except one sent SIGHUP that owes answers.
  void signal_child(int pid, int sig);
  // SIGKILL to the child `pid` where it is stopped by a signal, unless
  // `spare_owing` and it owes answers; true when it was sent.
  bool end_if_stopped(int pid, bool spare_owing);
  // The child's slot counts open connections (CONNECTIONS_ACTIVE); true
  // where the board cannot be read.
  bool owes(int pid);
  // SIGKILL to a child of this Manager or a retiring generation that was
  // just reported stopped, where it holds the lock of one of its
  // generation's boards.
  void end_stopped_holder(pid_t pid);
  void child_signal(int sig);
  void reap();
  // The bookkeeping of an ended child of this Manager (totals, slots,
  // entry); false when `pid` is not one of its children.
  bool take_dead(pid_t pid);
  // The stop phase: sends `sig` (see Stop) and waits for every child.
  void stop_phase(int sig);
  // Sends SIGHUP to each child of this Manager once.
  void retire();
  // A restart: stops the old generations that another one replaces
  // (retire_superseded), starts the new children, waits until one serves,
  // then stops the old ones (hand_over).
  void take_over();
  // Old generations that still accept (were not sent SIGHUP yet).
  bool old_accepting() const;
  // Stops the old children that accept beyond twice `maxchildren` less one
  // (see hand_over).
  void make_room();
  // A child of this Manager serves: accepting() has one.
  bool serves();
  // The slots of any child of this Manager or a retiring generation have
  // ENGINE_BUSY_FLAG set.
  bool engines_busy();
  // Drops retiring generations whose children have all ended; terminates
  // old children kRetireSeconds after their SIGHUP.
  void watch_retiring();
  // Opens or keeps the listen sockets of the configuration (see the
  // constructor).
  void open_listens(const boost::shared_ptr<Manager>& previous);
  [[noreturn]] void run_child();
  // Waits up to `seconds` with the signals unblocked; returns at once when
  // a signal arrives.
  void wait_for_signal(int milliseconds);
  void log_pool_full_once();
  // The children whose slot has `flag` set.
  std::vector<int> flagged(child_flags flag);
  // The children of this Manager whose slot has `flag` set and not
  // STOPPING_FLAG; those that were sent SIGHUP or SIGTERM only with
  // `with_signalled`.
  std::vector<int> own_flagged(child_flags flag, bool with_signalled);
  // The children that are stopping or at their request limit, of any
  // generation.
  std::vector<int> leaving_children();
  // The children of this Manager that are neither stopping nor at their
  // request limit, nor told to stop: the pool that accepts.
  std::vector<int> pool_children();
  // A child of the pool that serves; 0 when none.
  int serving_pool_child();
  // Whether the pool has a child, whether it serves yet or not.
  bool has_pool_child();
  // Logs the beginning and the end of a wait for room (see above); `listed`
  // children fill the boards.
  void note_room_wait(bool waiting, size_t listed);

  boost::shared_ptr<ChildCounterBoard> counter_board_;
  boost::shared_ptr<ChildFlagBoard> flag_board_;
  Scb_Child_proxy<false> board_view_;
  boost::shared_ptr<ManagerCounters> manager_counters_;
  boost::shared_ptr<IcapServerStat> stat_;
  volatile sig_atomic_t stop_;
  volatile sig_atomic_t forward_signal_;
  bool reload_pending_;
  // One pending flag per deferred signal, so that none is lost when several
  // arrive before the loop handles the first.
  volatile sig_atomic_t pending_chld_;
  volatile sig_atomic_t pending_usr1_;
  volatile sig_atomic_t pending_usr2_;
  bool pool_full_logged_;
  time_t service_checked_ = 0;  // the last look at the engine service (Clock())
  children_list children_;
  // Shared with the generations before and after this one.
  boost::shared_ptr<ChildStates> states_;
  boost::shared_ptr<Actions> actions_;
  std::vector<boost::shared_ptr<Net::ListenSocket> > listens_;
  ChildRunner child_runner_;
  // The Managers of configurations before whose children still finish
  // what they owe, oldest first; each keeps its boards, statistics and
  // actions until then.
  std::list<boost::shared_ptr<Manager> > retiring_;
  // This Manager is a retiring generation: its children were sent SIGHUP
  // (at retired_at_, on Clock()).
  bool retired_ = false;
  time_t retired_at_ = 0;
  // The old children were paused for a restart's load.
  bool old_paused_ = false;
  // When the present wait for room began (Clock()); 0 while there is none.
  time_t room_wait_since_ = 0;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_MANAGER_H
