// Net::Events: the event queue of one poll reactor.
//
// Timed events call Callback::Fn once their delay in whole seconds has passed
// since AddEvent, measured in milliseconds of the monotonic clock
// (Net::Manager::ClockMs), never earlier; and again every delay seconds
// while Fn answers true. A step of the wall clock neither brings an event
// forward nor puts it off. Timeout() rounds up to whole seconds, so a poll
// that waits for it may wake up to one second after the event is due.
// Per-turn events call Callback1::BeforePoll before each poll and AfterPoll
// after the turn's descriptors were served, until a call answers false. The
// reactor runs the queue twice a turn and asks Timeout() how long its poll
// may wait.
//
// A graceful shutdown of the reactor shuts the queue down: the timed events
// get their Shutdown call and are dropped, except those whose callback
// carries work still owed (RunsAfterShutdown), which keep their due times.
//
// Callbacks may add and remove events, their own included, at any time; an
// event added from inside a callback is not called in the run that added it
// and joins the queue when that run ends. Ids are never reused.
// One thread; public header.
#ifndef ICAPSERVER_NET_EVENTS_H
#define ICAPSERVER_NET_EVENTS_H

#include <boost/shared_ptr.hpp>

namespace Net {

class EventsImp;

class Events {
 public:
  // Target of a timed event.
  class Callback {
   public:
    // The event is due. True keeps it armed for another delay.
    virtual bool Fn(int id, void* data) = 0;
    // The queue was shut down and the event is being dropped.
    virtual void Shutdown(int id, void* data);
    // True for an event that carries work still owed (a connection's answer
    // going out step by step): it keeps running after the queue's Shutdown,
    // gets no Shutdown call, and may be added after it. Asked when the event
    // is added and at the shutdown pass.
    virtual bool RunsAfterShutdown(int id, void* data);
    virtual ~Callback();
  };

  // Target of a per-turn event; false from either call ends the event.
  class Callback1 {
   public:
    virtual bool BeforePoll(int id, void* data) = 0;
    virtual bool AfterPoll(int id, void* data) = 0;
    virtual ~Callback1();
  };

  Events();
  virtual ~Events();

  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // A timed event due `delay` seconds from now; returns its id. Throws
  // Net::Error "AddEvent after shutdown call" once the queue is shut down,
  // unless the callback runs after the shutdown.
  virtual int AddEvent(boost::shared_ptr<Callback> callback, int delay, void* data);
  // A per-turn event; returns its id. Accepted after Shutdown too.
  virtual int AddEvent(boost::shared_ptr<Callback1> callback, void* data);
  // Seconds until the first timed event is due: 0 when it is due already,
  // -1 when there is none.
  virtual int Timeout();
  // The timed events get their Shutdown call at the next Run and are dropped,
  // but for those that run after the shutdown, which go on as before; timed
  // AddEvent of any other throws from now on. Per-turn events are not
  // affected.
  virtual void Shutdown();
  // Removes every event with this id; unknown ids are ignored.
  virtual void RemoveEvent(int id);
  // One run: true before the reactor's poll, false after the turn.
  virtual void Run(bool before);

 private:
  boost::shared_ptr<EventsImp> imp_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_EVENTS_H
