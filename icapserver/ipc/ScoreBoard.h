// Ipc::ScoreBoard: per-process slots in one shared segment, and
// Ipc::ScoreBoard_proxy, a process's binding to a board (bound = true) or the
// manager's view of the whole board (bound = false).
//
// A slot (mem_obj) is the process id followed by the value, packed to 4
// bytes: 36 bytes for four counters, 12 bytes for a flag word. The manager
// creates the boards before it forks; a child binds its own pid right after
// fork(2), which takes a free slot. Every board operation requires the
// caller to hold the board's lock (lock() ... unlock(), or ScopedShmLock);
// the proxies take and release it themselves on every path.
#ifndef ICAPSERVER_IPC_SCOREBOARD_H
#define ICAPSERVER_IPC_SCOREBOARD_H

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <vector>

#include "icapserver/ipc/Error.h"
#include "icapserver/ipc/Pid.h"
#include "icapserver/ipc/SharedMemory.h"

namespace Ipc {

template <class Value, class Locker, template <class, class> class Memory, class Pid>
class ScoreBoard {
 public:
#pragma pack(push, 4)
  struct mem_obj {
    Pid pid_;
    Value value;

    mem_obj() : pid_(), value() {}
    mem_obj(const Pid& pid, const Value& v) : pid_(pid), value(v) {}
    Pid pid() const { return pid_; }
  };
#pragma pack(pop)

  typedef Value value_type;
  typedef Pid pid_type;
  typedef Memory<mem_obj, Locker> memory_type;

  explicit ScoreBoard(unsigned slots) : memory_(new memory_type(slots)) {
    // A slot is the 4-byte process id directly followed by the value: 36
    // bytes for four counters, 12 for one flag word, on every target.
    static_assert(sizeof(mem_obj) == sizeof(Pid) + sizeof(Value), "slot without padding");
    static_assert(offsetof(mem_obj, value) == sizeof(Pid), "the value follows the process id");
  }

  void lock() { memory_->lock(); }
  void unlock() { memory_->unlock(); }
  memory_type& memory() const { return *memory_; }

  // The value of the slot of that process.
  void get(const Pid& pid, Value** out) const {
    mem_obj* slot = nullptr;
    if (!memory_->find(mem_obj(pid, Value()), &slot)) throw Error("get(): process not found");
    *out = &slot->value;
  }
  // The whole slot array; nothing for a board without slots.
  void get(mem_obj** first, unsigned& count) const {
    if (memory_->count() == 0) return;
    memory_->get(0, first);
    count = memory_->count();
  }
  // Counter boards: adds delta to one counter of the process's slot; result
  // is the new value.
  template <class Key>
  void add(const Pid& pid, const Key key, const long long& delta, long long& result) {
    Value* value = nullptr;
    get(pid, &value);
    long long old = 0;
    value->get(key, old);
    result = old + delta;
    value->set(key, result);
  }
  template <class Key>
  void sub(const Pid& pid, const Key key, const long long& delta, long long& result) {
    Value* value = nullptr;
    get(pid, &value);
    long long old = 0;
    value->get(key, old);
    result = old - delta;
    value->set(key, result);
  }
  // Frees the process's slot; the value bytes stay until the next alloc.
  void clear(const Pid& pid) {
    mem_obj* slot = nullptr;
    if (!memory_->find(mem_obj(pid, Value()), &slot)) throw Error("clear(): process not found");
    slot->pid_ = Pid();
  }

 private:
  boost::shared_ptr<memory_type> memory_;
};

template <class Board, bool Bound>
class ScoreBoard_proxy;

// One process bound to a board. The board must outlive the proxy; the slot
// stays in place when the proxy goes (the manager clears it when it reaps).
template <class Board>
class ScoreBoard_proxy<Board, true> {
 public:
  typedef typename Board::pid_type Pid;
  typedef typename Board::value_type Value;

  ScoreBoard_proxy(const Pid& pid, boost::shared_ptr<Board>& board) : board_(board.get()), pid_(pid) {
    ScopedShmLock<typename Board::memory_type> guard(board_->memory());
    board_->memory().alloc(typename Board::mem_obj(pid, Value()));
  }

  Board& board() const { return *board_; }
  const Pid& pid() const { return pid_; }
  void lock() { board_->lock(); }
  void unlock() { board_->unlock(); }
  // The bound process's value; the caller holds the lock.
  void get(Value** out) const { board_->get(pid_, out); }
  void get(const Pid& pid, Value** out) const { board_->get(pid, out); }
  // Counter boards, under the lock held by the caller: the new value.
  template <class Key>
  long long add(const Key key, const long long& delta) {
    long long result = 0;
    board_->add(pid_, key, delta, result);
    return result;
  }
  template <class Key>
  long long sub(const Key key, const long long& delta) {
    long long result = 0;
    board_->sub(pid_, key, delta, result);
    return result;
  }

 private:
  Board* board_;
  Pid pid_;
};

// The manager's view of a whole board: walks of the occupied slots.
template <class Board>
class ScoreBoard_proxy<Board, false> {
 public:
  typedef typename Board::pid_type Pid;
  typedef typename Board::value_type Value;

  struct Scb_Value {
    Pid pid;
    typename Value::value_type value;
  };

  struct fill_key_values {
    unsigned key;
    std::vector<Scb_Value>& values;

    void operator()(const typename Board::mem_obj& slot) const {
      if (slot.pid().empty()) return;
      Scb_Value entry;
      entry.pid = slot.pid();
      slot.value.get_value(key, entry.value);
      values.push_back(entry);
    }
  };

  explicit ScoreBoard_proxy(const boost::shared_ptr<Board>& board) : board_(board) {}

  const boost::shared_ptr<Board>& board() const { return board_; }

  // Appends {pid, value of key} for every occupied slot, in slot order.
  void get_values(unsigned key, std::vector<Scb_Value>& values) const {
    ScopedShmLock<typename Board::memory_type> guard(board_->memory());
    typename Board::mem_obj* first = nullptr;
    unsigned count = 0;
    board_->get(&first, count);
    const fill_key_values step = {key, values};
    for (unsigned i = 0; i < count; ++i) step(first[i]);
  }

 private:
  boost::shared_ptr<Board> board_;
};

}  // namespace Ipc

#endif  // ICAPSERVER_IPC_SCOREBOARD_H
