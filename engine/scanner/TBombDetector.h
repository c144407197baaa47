// TBombDetector: stops data floods from unpacking and extraction. Armed
// with a byte budget for one top-level object, it takes the length of every
// module write to the object and to the work file; reads back from the work
// file return their length. A budget used up, or more than 100,000,000
// bytes in a row of 80-byte blocks that all XOR to the same value, fires it;
// once fired the module reads and writes of the walk are refused and the
// walk is cancelled.
//
// Public header: the scanner instance and the module functions use it.
#ifndef ENGINE_SCANNER_TBOMBDETECTOR_H
#define ENGINE_SCANNER_TBOMBDETECTOR_H

#include <cstdint>

class TBombDetector {
 public:
  // The name a fired detector gives its object.
  static constexpr const char* kName = "Mail Bomb";
  static constexpr uint32_t kBlock = 80;
  static constexpr uint32_t kRepeatedLimit = 100000000;

  // Disarmed: nothing is counted.
  void Init() { budget_ = 0; }
  // Armed with `bytes` (at least 1).
  void Arm(int64_t bytes) { budget_ = bytes > 0 ? bytes : 1; }
  // Clears the count of repeated blocks (before each member and unpack).
  void ResetCount() { repeated_ = 0; }
  // Clears everything; disarmed.
  void Reset();

  bool Armed() const { return budget_ != 0; }
  bool Fired() const { return budget_ < 0; }
  int64_t Budget() const { return budget_; }

  // A module write of `length` bytes of `data`; false when it must be
  // refused (the detector has fired).
  bool CheckWriteData(const void* data, uint32_t length);
  // A write whose bytes are not examined (the work file); false when fired.
  bool CountBytes(uint32_t length);
  // Bytes read back from the work file return to a positive budget.
  void AddBytes(uint32_t length);

 private:
  void Spend(uint32_t length);

  int64_t budget_ = 0;     // 0: disarmed; negative: fired
  uint32_t repeated_ = 0;  // bytes in repeated blocks
  uint32_t position_ = 0;  // in the current block
  uint8_t last_ = 0;       // XOR of the last block
  uint8_t running_ = 0;    // XOR of the current block
};

#endif  // ENGINE_SCANNER_TBOMBDETECTOR_H
