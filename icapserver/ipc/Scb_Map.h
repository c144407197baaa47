// Ipc::Scb_Map<Key, long long, N>: N signed 64-bit counters indexed by a key
// enumeration, stored inside a shared segment. The layout is N * 8 bytes with
// 4-byte packing so that a counter slot is 4 + 8 * N bytes on every target.
// Values are copied in and out; no reference to a packed member is handed out.
#ifndef ICAPSERVER_IPC_SCB_MAP_H
#define ICAPSERVER_IPC_SCB_MAP_H

#include <cstdint>
#include <string>

#include "icapserver/ipc/Error.h"

namespace Ipc {

template <class Key, class Value, unsigned N>
class Scb_Map;

#pragma pack(push, 4)
template <class Key, unsigned N>
class Scb_Map<Key, long long, N> {
 public:
  typedef long long value_type;
  static const unsigned size = N;

  Scb_Map() {
    static_assert(sizeof(Scb_Map) == 8 * N, "N 64-bit counters without gaps");
    for (unsigned i = 0; i < N; ++i) values_[i] = 0;
  }

  void get(Key key, long long& out) const { get_value(static_cast<unsigned>(key), out); }
  void set(Key key, const long long& value) {
    const unsigned k = static_cast<unsigned>(key);
    if (k >= N) TooBig(k);
    values_[k] = value;
  }
  // The same read for a key given as a plain number (the board walks).
  void get_value(unsigned key, long long& out) const {
    if (key >= N) TooBig(key);
    out = values_[key];
  }

 private:
  [[noreturn]] static void TooBig(unsigned key) {
    throw Error("Key " + std::to_string(static_cast<int>(key)) + " too big");
  }

  int64_t values_[N];
};
#pragma pack(pop)

}  // namespace Ipc

#endif  // ICAPSERVER_IPC_SCB_MAP_H
