/*
 * Packs bytes with squ and unpacks them with unsqu, two halves that must agree on the token layout
 * and on the moment a control word is replaced. squ keeps the source around its position in a
 * sliding window, finds earlier copies through chains of equal bytes and hands its tokens to
 * GroupWriter, which puts each control word ahead of its data bytes. unsqu checks its reads and
 * copies against the bounds of both buffers and stops at the end code.
 */
#include "engine/avdb/Squeeze.h"

#include <cstring>

namespace {

// Packer working store: the window holds the source bytes around the
// position; positions are chained by byte value, nearest first.
const int kWindowSize = 0x4500;  // 17,664
const int kMaxDistance = 8192;
const int kSlideAbove = 16384;
const int kMaxMatch = 256;
const int kNearDistance = 255;  // reach of a short reference written by the packer

// Collects control bits into a word and the data bytes of the tokens whose
// bits the word holds; a full word goes out with its data bytes.
class GroupWriter {
 public:
  explicit GroupWriter(std::vector<uint8_t>& out) : out_(out) {}

  // Bits enter at the top and sink, so the first of 16 ends up in bit 0. A token's bits must be
  // written before its bytes: when the 16th bit closes a group, the bytes have to land behind the
  // next word, where unsqu looks for them.
  void Bit(int bit) {
    word_ = static_cast<uint16_t>((word_ >> 1) | (bit ? 0x8000 : 0));
    if (++count_ == 16) Emit();
  }
  void Byte(uint8_t byte) { data_.push_back(byte); }

  // The last group is always written, its bits moved down to bit 0.
  void Finish() {
    // Five held bits lie in bits 11 to 15, and a shift by 11 brings the first to bit 0. Emit runs
    // even when no bit is held, since unsqu loads a new word right after a 16th bit and the end
    // code's bytes may still wait in data_.
    if (count_ > 0) word_ = static_cast<uint16_t>(word_ >> (16 - count_));
    Emit();
  }

 private:
  void Emit() {
    out_.push_back(static_cast<uint8_t>(word_ & 0xFF));
    out_.push_back(static_cast<uint8_t>(word_ >> 8));
    out_.insert(out_.end(), data_.begin(), data_.end());
    data_.clear();
    word_ = 0;
    count_ = 0;
  }

  std::vector<uint8_t>& out_;
  std::vector<uint8_t> data_;
  uint16_t word_ = 0;
  int count_ = 0;
};

}  // namespace

size_t squ(const uint8_t* source, size_t length, std::vector<uint8_t>& out) {
  if (length == 0) return 0;
  const size_t start = out.size();
  std::vector<uint8_t> window(kWindowSize);
  std::vector<int16_t> links(kWindowSize);
  int16_t heads[256];

  int fill = static_cast<int>(length < static_cast<size_t>(kWindowSize) ? length : kWindowSize);
  std::memcpy(window.data(), source, fill);
  size_t loaded = fill;
  for (int16_t& head : heads) head = -1;
  links[0] = -1;
  heads[window[0]] = 0;

  GroupWriter writer(out);
  writer.Bit(1);
  writer.Byte(window[0]);

  auto insert = [&](int position) {
    links[position] = heads[window[position]];
    heads[window[position]] = static_cast<int16_t>(position);
  };

  int position = 1;
  while (position < fill) {
    // Inserted before the search, so links[position] is the nearest earlier place with the same
    // byte and the comparison can start at n = 1.
    insert(position);

    const int longest = fill - position < kMaxMatch ? fill - position : kMaxMatch;
    const int lowest = position > kMaxDistance ? position - kMaxDistance : 0;
    int best_length = 0;
    int best_offset = 0;
    for (int candidate = links[position]; candidate >= lowest; candidate = links[candidate]) {
      const uint8_t* a = &window[candidate];
      const uint8_t* b = &window[position];
      int n = 1;
      while (n < longest && a[n] == b[n]) ++n;
      // Strictly longer, so among equal lengths the nearest candidate stays, which fixes the
      // output.
      if (n > best_length) {
        best_length = n;
        best_offset = candidate - position;
        if (n == longest) break;
      }
    }

    const bool near = best_offset >= -kNearDistance;
    // A far copy of 2 bytes would cost two data bytes and two bits, as much as two literals, so
    // far matches need 3.
    if ((near && best_length >= 2) || (!near && best_length >= 3)) {
      writer.Bit(0);
      for (int k = 1; k < best_length; ++k) insert(position + k);
      position += best_length - 1;
      const uint8_t low = static_cast<uint8_t>(static_cast<uint32_t>(best_offset) & 0xFF);
      if (best_length <= 5 && near) {
        writer.Bit(0);
        writer.Bit(((best_length - 2) >> 1) & 1);
        writer.Bit((best_length - 2) & 1);
        writer.Byte(low);
      } else {
        // Distance 300 is 0xFED4 as a 16-bit offset: low is 0xD4 and high 0xF0, which unsqu turns
        // back into 8192 - (30 * 256 + 212) = 300.
        const uint16_t offset16 = static_cast<uint16_t>(best_offset);
        const uint8_t high = static_cast<uint8_t>((offset16 >> 5) & 0xF8);
        writer.Bit(1);
        writer.Byte(low);
        if (best_length <= 9) {
          writer.Byte(static_cast<uint8_t>(high | (best_length - 2)));
        } else {
          writer.Byte(high);
          writer.Byte(static_cast<uint8_t>(best_length - 1));
        }
      }
    } else {
      writer.Bit(1);
      writer.Byte(window[position]);
    }

    // Drops the oldest 8192 bytes once the position has passed 16384, so a full reach of history
    // remains and the refill keeps more than 256 bytes ahead while source is left. Chain entries
    // move along, and those that pointed into the dropped part become -1.
    if (position > kSlideAbove) {
      for (int16_t& head : heads) head = static_cast<int16_t>(head < kMaxDistance ? -1 : head - kMaxDistance);
      for (int i = kMaxDistance; i < fill; ++i) {
        const int16_t link = links[i];
        links[i - kMaxDistance] = static_cast<int16_t>(link < kMaxDistance ? -1 : link - kMaxDistance);
      }
      std::memmove(window.data(), window.data() + kMaxDistance, fill - kMaxDistance);
      fill -= kMaxDistance;
      position -= kMaxDistance;
      size_t more = length - loaded;
      if (more > static_cast<size_t>(kWindowSize - fill)) more = kWindowSize - fill;
      std::memcpy(window.data() + fill, source + loaded, more);
      fill += static_cast<int>(more);
      loaded += more;
    }
    ++position;
  }

  // End code: a long reference with a zero count byte.
  writer.Bit(0);
  writer.Bit(1);
  writer.Byte(0xFF);
  writer.Byte(0x00);
  writer.Byte(0x00);
  writer.Finish();
  return out.size() - start;
}

// 256 / 3 is 85.3, rounded up to 86.
uint64_t UnsqueezeBound(uint64_t stored) { return stored * 86; }

int64_t unsqu(const uint8_t* input, size_t length, uint8_t* output, size_t capacity, UnsqueezeProgress progress,
              void* argument) {
  if (length < 2) return -1;
  size_t in = 2;
  size_t out = 0;
  uint32_t word = input[0] | (input[1] << 8);
  int left = 16;
  int32_t countdown = 0;

  // Takes one control bit into `bit`; false when the refill runs past the end.
  auto take = [&](uint32_t& bit) -> bool {
    bit = word & 1;
    if (--left > 0) {
      word >>= 1;
      return true;
    }
    if (length - in < 2) return false;
    word = input[in] | (input[in + 1] << 8);
    in += 2;
    left = 16;
    if (progress) {
      if (countdown-- < 0) {
        countdown = 200;
        progress(argument);
      }
    }
    return true;
  };

  for (;;) {
    uint32_t bit;
    if (!take(bit)) return -1;
    if (bit) {
      if (in >= length || out >= capacity) return -1;
      output[out++] = input[in++];
      continue;
    }
    if (!take(bit)) return -1;
    size_t count;
    size_t distance;
    if (bit) {
      if (length - in < 2) return -1;
      const uint32_t low = input[in];
      const uint32_t high = input[in + 1];
      in += 2;
      distance = 8192 - ((high >> 3) * 256 + low);
      count = (high & 7) + 2;
      if ((high & 7) == 0) {
        if (in >= length) return -1;
        const uint32_t extra = input[in++];
        if (extra == 0) return static_cast<int64_t>(out);
        if (extra == 1) continue;
        count = extra + 1;
      }
    } else {
      uint32_t first;
      uint32_t second;
      if (!take(first) || !take(second)) return -1;
      if (in >= length) return -1;
      count = 2 * first + second + 2;
      distance = 256 - input[in++];
    }
    if (distance > out || count > capacity - out) return -1;
    uint8_t* to = output + out;
    const uint8_t* from = to - distance;
    // memcpy needs separate ranges. With distance 1 and count 5 the loop instead repeats the last
    // byte five times, reading what it has just written.
    if (distance >= count) {
      std::memcpy(to, from, count);
    } else {
      for (size_t i = 0; i < count; ++i) to[i] = from[i];
    }
    out += count;
  }
}
