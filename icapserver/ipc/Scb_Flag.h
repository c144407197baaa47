// Ipc::Scb_Flag<N>: N flags stored in (N + 63) / 64 64-bit words inside a
// shared segment; flag n is bit n mod 64 of word n / 64. Packed to 4 bytes so
// that a flag slot is 4 + 8 * words bytes on every target.
#ifndef ICAPSERVER_IPC_SCB_FLAG_H
#define ICAPSERVER_IPC_SCB_FLAG_H

#include <cstdint>
#include <string>

#include "icapserver/ipc/Error.h"

namespace Ipc {

#pragma pack(push, 4)
template <unsigned N>
class Scb_Flag {
 public:
  typedef bool value_type;
  static const unsigned size = N;
  static const unsigned words = (N + 63) / 64;

  Scb_Flag() {
    static_assert(sizeof(Scb_Flag) == 8 * words, "whole 64-bit flag words without gaps");
    for (unsigned i = 0; i < words; ++i) bits_[i] = 0;
  }

  void set(const unsigned& n, const bool& on) { set_(n, on); }
  void set_(unsigned n, bool on) {
    if (n >= N) TooBig(n);
    const uint64_t bit = uint64_t(1) << (n % 64);
    uint64_t word = bits_[n / 64];
    word = on ? (word | bit) : (word & ~bit);
    bits_[n / 64] = word;
  }
  void get_value(unsigned n, bool& out) const {
    if (n >= N) TooBig(n);
    out = (bits_[n / 64] >> (n % 64)) & 1;
  }

 private:
  [[noreturn]] static void TooBig(unsigned n) {
    throw Error(std::to_string(static_cast<int>(n)) + " too big");
  }

  uint64_t bits_[words];
};
#pragma pack(pop)

}  // namespace Ipc

#endif  // ICAPSERVER_IPC_SCB_FLAG_H
