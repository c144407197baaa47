// The server's score boards: the keys of a child's counter record and of the
// manager's counter record, the board types, and IcapServer::Scb_Child_proxy,
// a process's pair of bindings to the child counter board and the child flag
// board.
//
// Scb_Child_proxy<true> binds one child process (its pid) to its two slots;
// the spawn code builds it in the new child right after fork(2), and every
// holder in the child (the child, its statistics, its periodic tasks, its
// connection sockets) copies it. Each read or write of a slot takes the
// board's lock for that one access. Scb_Child_proxy<false> is the manager's
// view of every slot of both boards.
//
// The boards themselves belong to the manager, which must keep them alive
// while any binding is used. Public header of the server component.
#ifndef ICAPSERVER_SERVER_SCOREBOARDS_H
#define ICAPSERVER_SERVER_SCOREBOARDS_H

#include <boost/shared_ptr.hpp>

#include "icapserver/ipc/Pid.h"
#include "icapserver/ipc/Scb_Flag.h"
#include "icapserver/ipc/Scb_Map.h"
#include "icapserver/ipc/ScoreBoard.h"
#include "icapserver/ipc/SharedMemory.h"
#include "icapserver/ipc/SharedObject.h"
#include "icapserver/ipc/ShmLocker.h"

namespace IcapServer {

// Counters of a child's slot.
enum child_values {
  CONNECTIONS_TOTAL = 0,   // accept attempts
  CONNECTIONS_ACTIVE = 1,  // connections open
  REQUESTS_TOTAL = 2,      // objects scanned or passed by a filter
  LAST_UPDATE_TIME = 3,    // the child's last sign of life, Manager::Clock() seconds (monotonic)
};

// Bits of a child's flag word.
enum child_flags {
  IDLE_FLAG = 0,         // no connection open
  ENGINE_BUSY_FLAG = 1,  // objects wait in the checking queue
  STOPPING_FLAG = 2,     // stopping gracefully: accepts no connection, finishes those it has
  LIMIT_FLAG = 3,        // reached its request limit: accepts on until the manager stops it
  ACCEPTS_FLAG = 4,      // has accepted: its loop has run over the listen sockets (Child.h)
};

// The 14 counters of the manager's shared record. The children add to keys
// 0 to 3 and 5 to 9 only while `counterstatisticsfile` is set.
enum manager_values {
  TRAFFIC_RECEIVED = 0,   // bytes read from ICAP clients
  TRAFFIC_SENT = 1,       // bytes handed to writes towards ICAP clients
  TRAFFIC_MINUTE = 2,     // bytes both ways since the last per-minute step
  REQUESTS_MINUTE = 3,    // objects counted since the last per-minute step
  MANAGER_UNUSED_4 = 4,
  CLEAN_TRAFFIC = 5,
  INFECTED_TRAFFIC = 6,
  INFECTED_REQUESTS = 7,
  PROTECTED_REQUESTS = 8,
  ERROR_REQUESTS = 9,
  ENGINE_ERRORS = 10,
  DEAD_CONNECTIONS_TOTAL = 11,   // of the children that have ended
  DEAD_CONNECTIONS_ACTIVE = 12,
  DEAD_REQUESTS_TOTAL = 13,
};

typedef Ipc::Scb_Map<child_values, long long, 4> ChildCounters;
typedef Ipc::Scb_Flag<5> ChildFlags;
typedef Ipc::ScoreBoard<ChildCounters, Ipc::ShmLocker, Ipc::SharedMemory, Ipc::Pid> ChildCounterBoard;
typedef Ipc::ScoreBoard<ChildFlags, Ipc::ShmLocker, Ipc::SharedMemory, Ipc::Pid> ChildFlagBoard;
typedef Ipc::SharedObject<Ipc::Scb_Map<manager_values, long long, 14>, Ipc::ShmLocker, Ipc::SharedMemory>
    ManagerCounters;

// Adds delta to one counter of the manager's record under the record's lock.
inline void AddManagerCounter(ManagerCounters& record, manager_values key, long long delta) {
  Ipc::ScopedShmLock<ManagerCounters::memory_type> guard(record.memory());
  Ipc::Scb_Map<manager_values, long long, 14>* values = nullptr;
  record.get(0, &values);
  long long old = 0;
  values->get(key, old);
  values->set(key, old + delta);
}

static_assert(sizeof(ChildCounterBoard::mem_obj) == 36, "a child's counter slot: pid and four counters");
static_assert(sizeof(ChildFlagBoard::mem_obj) == 12, "a child's flag slot: pid and one flag word");

template <bool Bound>
class Scb_Child_proxy;

template <>
class Scb_Child_proxy<true> {
 public:
  typedef Ipc::ScoreBoard_proxy<ChildCounterBoard, true> counter_binding;
  typedef Ipc::ScoreBoard_proxy<ChildFlagBoard, true> flag_binding;

  Scb_Child_proxy() {}
  Scb_Child_proxy(const boost::shared_ptr<counter_binding>& counters, const boost::shared_ptr<flag_binding>& flags)
      : counters_(counters), flags_(flags) {}

  // Allocates the slots of process `pid` on both boards (each under its
  // lock); Ipc::Error "alloc(): No empty objects found" when a board is full.
  static Scb_Child_proxy Bind(int pid, boost::shared_ptr<ChildCounterBoard>& counters,
                              boost::shared_ptr<ChildFlagBoard>& flags) {
    boost::shared_ptr<counter_binding> c(new counter_binding(Ipc::Pid(pid), counters));
    boost::shared_ptr<flag_binding> f(new flag_binding(Ipc::Pid(pid), flags));
    return Scb_Child_proxy(c, f);
  }

  bool bound() const { return counters_ && flags_; }
  int pid() const { return counters_->pid().get(); }

  // One locked access each; Ipc::Error from the board passes.
  long long Get(child_values key) const {
    Ipc::ScopedShmLock<ChildCounterBoard::memory_type> guard(counters_->board().memory());
    ChildCounters* record = nullptr;
    counters_->get(&record);
    long long value = 0;
    record->get(key, value);
    return value;
  }
  void Set(child_values key, long long value) {
    Ipc::ScopedShmLock<ChildCounterBoard::memory_type> guard(counters_->board().memory());
    ChildCounters* record = nullptr;
    counters_->get(&record);
    record->set(key, value);
  }
  // Adds delta (may be negative) and returns the new value.
  long long Add(child_values key, long long delta) {
    Ipc::ScopedShmLock<ChildCounterBoard::memory_type> guard(counters_->board().memory());
    return counters_->add(key, delta);
  }
  bool GetFlag(child_flags flag) const {
    Ipc::ScopedShmLock<ChildFlagBoard::memory_type> guard(flags_->board().memory());
    ChildFlags* word = nullptr;
    flags_->get(&word);
    bool on = false;
    word->get_value(flag, on);
    return on;
  }
  void SetFlag(child_flags flag, bool on) {
    Ipc::ScopedShmLock<ChildFlagBoard::memory_type> guard(flags_->board().memory());
    ChildFlags* word = nullptr;
    flags_->get(&word);
    word->set_(flag, on);
  }

 private:
  boost::shared_ptr<counter_binding> counters_;
  boost::shared_ptr<flag_binding> flags_;
};

template <>
class Scb_Child_proxy<false> {
 public:
  typedef Ipc::ScoreBoard_proxy<ChildCounterBoard, false> counter_view;
  typedef Ipc::ScoreBoard_proxy<ChildFlagBoard, false> flag_view;

  Scb_Child_proxy() {}
  Scb_Child_proxy(const boost::shared_ptr<ChildCounterBoard>& counters, const boost::shared_ptr<ChildFlagBoard>& flags)
      : counters_(new counter_view(counters)), flags_(new flag_view(flags)) {}

  const boost::shared_ptr<counter_view>& counters() const { return counters_; }
  const boost::shared_ptr<flag_view>& flags() const { return flags_; }

 private:
  boost::shared_ptr<counter_view> counters_;
  boost::shared_ptr<flag_view> flags_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_SCOREBOARDS_H
