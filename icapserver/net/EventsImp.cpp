#include "icapserver/net/EventsImp.h"

#include <algorithm>
#include <climits>

#include "icapserver/net/Error.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/Trace.h"

namespace Net {

EventsImp::EventsImp() : next_id_(0), running_(false), shut_down_(false), shutdown_passed_(false) {}

EventsImp::~EventsImp() {}

int EventsImp::AddEvent(boost::shared_ptr<Events::Callback> callback, int delay, void* data) {
  int id = next_id_++;
  if (shut_down_ && !callback->RunsAfterShutdown(id, data)) throw Error("AddEvent after shutdown call", 0);
  Manager::UpdateTime();
  // The delay counts from this moment, never from the last refresh of the
  // process clock, which may lie in an earlier second.
  const int64_t due = Manager::ClockMs() + static_cast<int64_t>(delay) * 1000;
  event_type event = {id, due, delay, callback, data, false};
  if (running_) {
    new_timed_.push_back(event);
  } else if (timed_.empty() || due <= timed_.front().due) {
    timed_.push_front(event);
  } else {
    insert_timed(event);
  }
  trace("%s event_id=%d sec=%d", "AddEvent", id, delay);
  return id;
}

int EventsImp::AddEvent(boost::shared_ptr<Events::Callback1> callback, void* data) {
  Manager::UpdateTime();
  int id = next_id_++;
  event_type1 event = {id, callback, data, false};
  if (running_)
    new_per_turn_.push_back(event);
  else
    per_turn_.push_back(event);
  return id;
}

void EventsImp::insert_timed(const event_type& event) {
  std::list<event_type>::iterator it = timed_.begin();
  while (it != timed_.end() && it->due <= event.due) ++it;
  timed_.insert(it, event);
}

namespace {
// While the queue runs, events of the main lists are only marked.
template <class List>
void remove_or_mark(List& list, int id, bool running) {
  for (typename List::iterator it = list.begin(); it != list.end();) {
    if (it->id != id) {
      ++it;
    } else if (running) {
      it->erased = true;
      ++it;
    } else {
      it = list.erase(it);
    }
  }
}
}  // namespace

void EventsImp::RemoveEvent(int id) {
  remove_or_mark(timed_, id, running_);
  remove_or_mark(per_turn_, id, running_);
  new_timed_.remove_if([id](const event_type& e) { return e.id == id; });
  new_per_turn_.remove_if([id](const event_type1& e) { return e.id == id; });
}

int EventsImp::Timeout() {
  if (timed_.empty()) return -1;
  const int64_t left = timed_.front().due - Manager::ClockMs();
  if (left <= 0) return 0;
  // Whole seconds, rounded up: a poll that waits this long never wakes
  // before the event is due.
  const int64_t seconds = (left + 999) / 1000;
  return seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
}

void EventsImp::Run(bool before) {
  Manager::UpdateTime();
  running_ = true;
  run_per_turn(before);
  if (timed_.empty()) {
    finish_run();
    return;
  }
  if (shut_down_ && !shutdown_passed_) {
    // Copy the callbacks out first: a Shutdown call may add per-turn events
    // or remove timed ones, which only marks them while running. An event
    // that carries work still owed stays, with its due time.
    shutdown_passed_ = true;
    for (std::list<event_type>::iterator it = timed_.begin(); it != timed_.end();) {
      boost::shared_ptr<Events::Callback> callback = it->callback;
      if (!it->erased && callback->RunsAfterShutdown(it->id, it->data)) {
        ++it;
        continue;
      }
      if (!it->erased) callback->Shutdown(it->id, it->data);
      it = timed_.erase(it);
    }
    if (timed_.empty()) {
      finish_run();
      return;
    }
  }
  if (Manager::ClockMs() >= timed_.front().due) run_due_pass();
  finish_run();
}

void EventsImp::run_per_turn(bool before) {
  for (std::list<event_type1>::iterator it = per_turn_.begin(); it != per_turn_.end();) {
    if (it->erased) {
      it = per_turn_.erase(it);
      continue;
    }
    boost::shared_ptr<Events::Callback1> callback = it->callback;
    bool keep = before ? callback->BeforePoll(it->id, it->data) : callback->AfterPoll(it->id, it->data);
    if (!keep)
      it = per_turn_.erase(it);
    else
      ++it;
  }
}

void EventsImp::run_due_pass() {
  for (std::list<event_type>::iterator it = timed_.begin(); it != timed_.end();) {
    if (it->erased) {
      it = timed_.erase(it);
      continue;
    }
    // The clock as it stands now, after the callbacks called before.
    const int64_t now = Manager::ClockMs();
    if (now < it->due) {
      ++it;
      continue;
    }
    // The lateness, not the due time: that is no time of day.
    trace("%s event_id=%d late_ms=%lld GlobalTime=%d in", "process_event", it->id,
          static_cast<long long>(now - it->due), static_cast<int>(Manager::Global_time));
    trace("%s call handler event_id=%d", "process_event", it->id);
    boost::shared_ptr<Events::Callback> callback = it->callback;
    bool keep = callback->Fn(it->id, it->data);
    trace("%s out", "process_event");
    if (!keep || it->erased) {
      it = timed_.erase(it);
      continue;
    }
    it->due = Manager::ClockMs() + static_cast<int64_t>(it->delay) * 1000;
    ++it;
  }
  // Stable: events due at the same time keep their order.
  timed_.sort([](const event_type& a, const event_type& b) { return a.due < b.due; });
}

void EventsImp::finish_run() {
  running_ = false;
  std::list<event_type> added;
  added.swap(new_timed_);
  for (std::list<event_type>::iterator it = added.begin(); it != added.end(); ++it) insert_timed(*it);
  per_turn_.splice(per_turn_.end(), new_per_turn_);
}

}  // namespace Net
