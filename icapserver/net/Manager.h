// Net::Manager: the single-threaded poll reactor of a process.
//
// One poll(2) per turn over the listen sockets and the registered descriptors,
// with per-descriptor read and write time-outs and the timed and per-turn
// events of its queue (Net::Events). The time-outs and timed events count on
// the monotonic clock, the time of day on the wall clock (see Global_time). Interest is one-shot per side: a
// readiness or a time-out consumes it (listen sockets keep their read
// interest), and a descriptor with no interest left leaves the reactor, which
// releases its strong reference to it. Handlers are reached through
// Fd::get_handler() and get weak references to descriptors.
//
// A turn: run the queue (before), fill the poll set, poll (publishing through
// the before-wait hooks first when the poll is going to wait), serve
// readiness and time-outs, run the queue (after), drop the registrations
// without interest.
//
// Stop() and Shutdown() only record a request and are safe to call from a
// signal handler; the loop acts on them at its next check. Stop ends the loop
// without serving the interrupted turn. Shutdown gives every live handler its
// shutdown call and the queue its Shutdown before the loop serves another
// turn, stops accepting, and ends the loop once no handler is busy; while it
// waits, its poll wakes at least four times a second to ask again, since a
// handler may stop being busy with time alone.
//
// The reactor must outlive the handlers registered with it. Own it through a
// boost::shared_ptr: handlers keep it as a weak IPoller. Public header.
#ifndef ICAPSERVER_NET_MANAGER_H
#define ICAPSERVER_NET_MANAGER_H

#include <signal.h>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

#include "icapserver/net/IPoller.h"

namespace Net {

class Events;
class ManagerImp;

class Manager : public IPoller {
 public:
  Manager();
  explicit Manager(boost::shared_ptr<ListenSocket> listen);
  // The listen sockets are registered in the vector's order.
  explicit Manager(std::vector<boost::shared_ptr<ListenSocket> >& listens);
  ~Manager() override;

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The three registration calls throw boost::bad_weak_ptr for a descriptor
  // or listen socket that no longer exists.
  //
  // Registers a listen socket in front of the others, unless it is there.
  void SetPoll(boost::weak_ptr<ListenSocket> listen) override;
  // Adds interest (see IPoller.h). Throws Net::Error "Invalid poll type mask"
  // for mask 0 and "Invalid fd number" for a closed descriptor.
  void SetPoll(boost::weak_ptr<Fd> fd, long mask) override;
  // Ends the registration; the registration is dropped when a pass reaches it.
  // A closed or unregistered descriptor is ignored.
  void RemovePoll(boost::weak_ptr<Fd> fd) override;
  // Holds a registration through a time without interest, or ends the hold
  // (see IPoller.h). Holding a closed descriptor throws Net::Error "Invalid
  // fd number"; releasing one that is closed or not registered does nothing.
  void Hold(boost::weak_ptr<Fd> fd, bool on) override;

  boost::weak_ptr<Events> GetEvents();

  // Runs the loop. With once, returns after the first turn whose poll timed
  // out or that called a descriptor handler. Net::Error on a failed poll;
  // exceptions of handlers and event callbacks pass through.
  void Start(bool once);
  // Safe in a signal handler.
  void Stop();
  // Safe in a signal handler.
  void Shutdown();
  // True when a live registration's handler answers busy.
  bool Busy() const;
  // Adds a before-wait hook: a place to publish what the turns gathered
  // before the process sleeps. When `pending` answers true and the turn's
  // poll could wait, the reactor polls first for a short grace period (10 ms
  // at most); only when nothing is ready by then does it call `publish` and
  // then poll for the rest of the turn's time-out. A busy loop so publishes
  // only when it runs out of work, and never sleeps longer than the grace
  // period with anything unpublished. Hooks are asked in the order
  // they were added, for the reactor's whole life; exceptions pass out of
  // Start.
  void AddBeforeWait(std::function<bool()> pending, std::function<void()> publish);
  // The poll waits with this signal mask in force (ppoll(2)), which the
  // kernel swaps in and out with the wait itself: signals that the process
  // keeps blocked outside the wait are delivered only while it waits, and
  // a turn changes no mask. Without it the poll waits under the mask of
  // the moment.
  void SetWaitMask(const sigset_t& mask);

  // Two clocks. The wall clock (CLOCK_REALTIME) tells the time of day, for
  // log lines, statistics and files; it steps when it is set. Durations
  // count on the monotonic clock (CLOCK_MONOTONIC), which does not step: the
  // descriptor time-outs, the event queue's timed events and every wait of
  // a connection, so that setting the wall clock neither ends a pending
  // wait early nor stretches it. A reading of one is never compared with,
  // nor written where one expects, a reading of the other. A read that
  // fails (the wall clock past 2038 where time_t has 32 bits) is not used:
  // the clock keeps its last good reading.
  //
  // Whole seconds of the wall clock, refreshed by UpdateTime(); the reactor
  // refreshes it before each poll time-out and right after each poll.
  static time_t Global_time;
  // Milliseconds of the monotonic clock, refreshed with Global_time: the
  // reactor's descriptor time-outs count in it, so that a time-out of N
  // seconds never runs out after less than N seconds (whole seconds would
  // end it up to a second early). Not a time of day.
  static int64_t Global_ms;
  static void UpdateTime();
  // The monotonic clock read now, in milliseconds (whole seconds of the
  // replacement clock below, when one is set). The event queue and the
  // connections time their waits with it.
  static int64_t ClockMs();
  // Replaces both clocks with one of whole seconds (null: the system's
  // clocks). For tests that need to move time.
  typedef time_t (*ClockFn)();
  static void SetClock(ClockFn clock);

 private:
  boost::shared_ptr<ManagerImp> imp_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_MANAGER_H
