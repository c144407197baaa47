/*
 * Keeps the whole state of the detector in the sign of budget_: zero is disarmed, positive is what
 * is left, negative is fired and stays so until it is armed or reset.
 */
#include "engine/scanner/TBombDetector.h"

constexpr const char* TBombDetector::kName;
constexpr uint32_t TBombDetector::kBlock;
constexpr uint32_t TBombDetector::kRepeatedLimit;

void TBombDetector::Reset() {
  budget_ = 0;
  repeated_ = 0;
  position_ = 0;
  last_ = 0;
  running_ = 0;
}

void TBombDetector::Spend(uint32_t length) {
  budget_ -= length;
  // A budget of 100 spent by exactly 100 would read as disarmed, so it becomes -1.
  if (budget_ == 0) budget_ = -1;
}

bool TBombDetector::CheckWriteData(const void* data, uint32_t length) {
  if (budget_ == 0 || data == nullptr || length == 0) return true;
  if (budget_ < 0) return false;
  Spend(length);
  if (budget_ < 0) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length; ++i) {
    running_ ^= bytes[i];
    // Blocks run on across writes: 50 bytes and then 30 complete one.
    if (++position_ < kBlock) continue;
    position_ = 0;
    if (running_ != last_) {
      last_ = running_;
      repeated_ = 0;
    }
    running_ = 0;
    repeated_ += kBlock;
    if (repeated_ > kRepeatedLimit) {
      budget_ = -1;
      return false;
    }
  }
  return true;
}

bool TBombDetector::CountBytes(uint32_t length) {
  if (budget_ == 0) return true;
  if (budget_ > 0) Spend(length);
  return budget_ > 0;
}

void TBombDetector::AddBytes(uint32_t length) {
  if (budget_ > 0) budget_ += length;
}
