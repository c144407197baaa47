// IcapServer::Process: the server's process object for one turn of the
// restart loop.
//
// Start builds the client groups and the request filters of the current
// configuration, loads the anti-virus bases, raises the descriptor limit,
// creates the manager of the pre-forked children, turns the program into a
// daemon on the first turn (double fork, new session, own process group,
// signal handlers, monitor-device registration; the server that the first
// process of a pid namespace forked makes no fork, see NamespaceInit.h),
// writes the pid file, logs the start line and runs the manager loop until
// the object is stopped.
// The destructor removes the pid file (only in the daemon that wrote it),
// except when a restart follows: the daemon keeps its pid, and the file
// stays in place for the next turn (which rewrites nothing when it holds
// the pid already, and removes it when its configuration names another
// path or none); RemoveKeptPidFile removes it at the program's end.
//
// A restart keeps the service reachable: the process object of the next
// turn is given the manager of the turn before (HandOver), whose children
// still serve. Its Start builds the new manager with it (the listen sockets
// of addresses still configured are kept), writes the pid file, has the
// bases loaded with the old children paused as for a reload, and runs the
// new manager, which starts the new children and then stops the old ones.
//
// Signals: Global_sig_handler is the daemon's handler. It runs only while
// the manager loop waits (the handled signals are blocked everywhere else)
// and only sets flags: SIGTERM and SIGHUP decide between stop and restart
// and stop the manager, which passes the signal on to the process group
// from its loop; every other signal is recorded by the manager. The fatal
// signals (SIGSEGV, SIGABRT, SIGQUIT, SIGFPE) end the process at once by
// end_by_fatal_signal.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_PROCESS_H
#define ICAPSERVER_SERVER_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <string>

#include "icapserver/server/MoxMonitor.h"

namespace IcapServer {

class Manager;
class Process;

// Run state of the restart loop, shared with the program entry: the turn is
// to end; the next turn starts with a fresh configuration; the running
// turn's process object (null outside a turn).
extern volatile sig_atomic_t StopRequested;
extern volatile sig_atomic_t RestartRequested;
extern Process* volatile CurrentProcess;

class Process {
 public:
  // `previous`: the manager of the turn before, handed over for a restart.
  explicit Process(const boost::shared_ptr<Manager>& previous = boost::shared_ptr<Manager>());
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Runs the turn until the object is stopped. IcapServer::Error (30 or
  // 66) or MoxEngineError on fatal failures.
  void Start();
  // The process object's part of signal handling; signal-safe.
  void Signal(int sig);
  // After Start: the manager whose children go on serving after a SIGHUP
  // (for the next turn to take over, or to be finished when none comes),
  // or the manager of the turn before when this turn built none; empty
  // otherwise. The object no longer holds it.
  boost::shared_ptr<Manager> HandOver();

  void daemonize();
  void set_max_fd();
  void write_pid_file(const std::string& path);
  // Removes the pid file that a turn ended for a restart left in place,
  // when no later turn took it over (the program ends).
  static void RemoveKeptPidFile();
  // Loads the bases of the extended set; false, with the failure logged,
  // when they cannot be.
  bool load_bases();

  bool stopped() const { return stopped_; }
  int last_signal() const { return lastSignal_; }

  // Set after the second fork of daemonize: fatal messages no longer go to
  // standard error.
  static bool detached;
  // daemonize has completed in this process; later calls do nothing.
  static bool daemonized;
  // The daemon's pid: only this process removes the pid file.
  static pid_t owner;

 private:
  volatile sig_atomic_t stopped_;
  bool pidFileWritten_;
  boost::shared_ptr<Manager> previous_;
  boost::shared_ptr<Manager> runningManager_;
  // runningManager_ as the signal handler reads it; changed only with the
  // handled signals blocked.
  Manager* volatile manager_;
  volatile sig_atomic_t lastSignal_;
};

// The daemon's signal handler.
void Global_sig_handler(int sig);

// Ends the process for a fatal signal: with `corepath` set, writes the
// backtrace there and raises SIGSEGV for the core dump; else raises the
// signal itself with its default action. Never returns, never exits with 0.
[[noreturn]] void end_by_fatal_signal(int sig);

// Opens (creating with mode 0640) the pid file `path` for writing without
// following a symbolic link, and checks that it is a regular file with one
// link. Returns the descriptor, or -1 with errno set (ELOOP for a link,
// EINVAL for another kind of file or a file with several links).
int open_pid_file(const std::string& path);

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_PROCESS_H
