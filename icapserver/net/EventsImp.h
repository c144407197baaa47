// Net::EventsImp: the implementation behind Net::Events. Internal header of
// icapserver/net; other components use Events.h.
#ifndef ICAPSERVER_NET_EVENTSIMP_H
#define ICAPSERVER_NET_EVENTSIMP_H

#include <cstdint>
#include <list>

#include "icapserver/net/Events.h"

namespace Net {

class EventsImp {
 public:
  // Due times are milliseconds of the monotonic clock that
  // Net::Manager::ClockMs reads, never a time of day: a step of the wall
  // clock moves no event. Not whole seconds either: a due time counted
  // from whole seconds could fall up to one second short of the delay.
  struct event_type {
    int id;
    int64_t due;  // when the event is next due: added or last called + delay
    int delay;    // seconds
    boost::shared_ptr<Events::Callback> callback;
    void* data;
    bool erased;
  };
  struct event_type1 {
    int id;
    boost::shared_ptr<Events::Callback1> callback;
    void* data;
    bool erased;
  };

  EventsImp();
  virtual ~EventsImp();

  int AddEvent(boost::shared_ptr<Events::Callback> callback, int delay, void* data);
  int AddEvent(boost::shared_ptr<Events::Callback1> callback, void* data);
  int Timeout();
  void Shutdown() { shut_down_ = true; }
  void RemoveEvent(int id);
  void Run(bool before);

 private:
  // Places a timed event behind every event due at the same time or earlier.
  void insert_timed(const event_type& event);
  void run_per_turn(bool before);
  void run_due_pass();
  // Ends a run: clears the running flag and lets the events added meanwhile
  // join the queue, so that they are due on time.
  void finish_run();

  std::list<event_type> timed_;
  std::list<event_type> new_timed_;
  std::list<event_type1> per_turn_;
  std::list<event_type1> new_per_turn_;
  int next_id_;
  bool running_;
  bool shut_down_;
  // The shutdown pass has dropped the events that do not run after it.
  bool shutdown_passed_;
};

}  // namespace Net

#endif  // ICAPSERVER_NET_EVENTSIMP_H
