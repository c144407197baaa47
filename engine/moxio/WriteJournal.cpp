#include "engine/moxio/WriteJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>

#include "engine/moxio/TDiskFile_Posix.h"
#include "engine/moxio/TFile.h"

namespace {

// Bytes moved per step when former bytes are kept or given back.
const uint32_t kStep = 16384;
// Bytes of the file per digest of the writer's bytes: the cache's block.
const uint32_t kUnit = 16384;

// A digest of a run of bytes given in pieces, a word at a time: two running
// sums, the second of the first, so that a word changed, zeroed or moved
// shows. It tells bytes that another writer changed from the writer's own,
// not an attack, and costs little beside the write itself.
class TDigest {
 public:
  void Add(const unsigned char* data, uint32_t length) {
    total_ += length;
    while (length > 0 && carried_ != 0) {
      Carry(*data++);
      --length;
    }
    uint32_t a = a_, b = b_;
    for (; length >= 32; data += 32, length -= 32) {
      uint32_t w[8];
      std::memcpy(w, data, sizeof(w));
      for (uint32_t word : w) {
        a += word;
        b += a;
      }
    }
    for (; length >= 4; data += 4, length -= 4) {
      uint32_t word;
      std::memcpy(&word, data, 4);
      a += word;
      b += a;
    }
    a_ = a;
    b_ = b;
    while (length > 0) {
      Carry(*data++);
      --length;
    }
  }
  uint32_t Value() const {
    uint32_t a = a_, b = b_;
    if (carried_ != 0) {
      a += carry_;
      b += a;
    }
    uint32_t h = (a ^ total_) * 0x9E3779B1u;
    h ^= (b << 16) | (b >> 16);
    h ^= h >> 15;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    return h;
  }

 private:
  void Carry(unsigned char byte) {
    carry_ |= static_cast<uint32_t>(byte) << (8 * carried_);
    if (++carried_ == 4) {
      a_ += carry_;
      b_ += a_;
      carry_ = 0;
      carried_ = 0;
    }
  }
  uint32_t a_ = 1;
  uint32_t b_ = 0;
  uint32_t carry_ = 0;
  uint32_t carried_ = 0;
  uint32_t total_ = 0;
};

int DescriptorOf(TOrvHandle file) {
  if (file == nullptr || file == OrvInvalidFileHandle() || file->Implementation() == nullptr) return -1;
  return file->Implementation()->Descriptor();
}

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint64_t Min64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// The file's end in 64 bits; one that cannot be read is none a writer
// left (all ones).
uint64_t EndOf(TOrvHandle file) {
  int64_t size = 0;
  return OrvGetFileSizeEx(file, &size) && size >= 0 ? static_cast<uint64_t>(size) : UINT64_MAX;
}

bool Seek(TOrvHandle file, uint64_t offset) {
  int64_t position = -1;
  return offset <= static_cast<uint64_t>(INT64_MAX) &&
         OrvSetFilePointerEx(file, static_cast<int64_t>(offset), &position, 0) &&
         static_cast<uint64_t>(position) == offset;
}

// Reads exactly `length` bytes of the file at `offset`.
bool ReadAt(TOrvHandle file, uint32_t offset, unsigned char* buffer, uint32_t length) {
  if (!Seek(file, offset)) return false;
  uint32_t done = 0;
  while (done < length) {
    uint32_t got = 0;
    if (!OrvReadFile(file, buffer + done, length - done, &got, nullptr) || got == 0) return false;
    done += got;
  }
  return true;
}

}  // namespace

TWriteJournal::TWriteJournal(TMoxFileIO* io, TOrvHandle file)
    : io_(io),
      file_(file),
      store_(nullptr),
      store_end_(0),
      kept_bytes_(0),
      pending_end_(0),
      check_from_(0),
      check_data_(0),
      check_upto_(0),
      check_digest_(0),
      checking_(false),
      data_from_(0),
      data_upto_(0),
      unit_seen_(0),
      unit_state_(eUnitUnknown),
      begun_(false),
      changed_(false),
      incomplete_(false),
      disturbed_(false),
      end_before_(0),
      end_left_(EndOf(file)) {}

TWriteJournal::~TWriteJournal() {
  if (store_ == nullptr) return;
  store_->Close();
  delete store_;
}

void TWriteJournal::Begin() {
  if (begun_) return;
  begun_ = true;
  end_before_ = EndOf(file_);
  // An end that differs from the start's is another writer's: the first
  // write is refused (BeforeWrite), and the end stays that writer's.
  if (end_before_ != end_left_) disturbed_ = true;
}

bool TWriteJournal::OpenStore() {
  if (store_ != nullptr) return true;
  store_ = moxio::TDiskFile_Posix::CreateTemp(io_, 0);
  if (store_ == nullptr) return false;
  // Nothing but this descriptor needs it: no name is left behind.
  if (!store_->Unlink()) {
    store_->Close();
    delete store_;
    store_ = nullptr;
    return false;
  }
  return true;
}

bool TWriteJournal::KeepFormer(uint32_t offset, uint32_t length, uint64_t* at) {
  *at = store_end_;
  if (length == 0) return true;
  if (!OpenStore()) return false;
  unsigned char buffer[kStep];
  for (uint32_t done = 0; done < length;) {
    const uint32_t chunk = Min(kStep, length - done);
    unsigned long put = 0;
    if (!ReadAt(file_, offset + done, buffer, chunk) || !store_->Write(buffer, chunk, &put) || put != chunk) {
      // The store keeps its end: what was appended of this is never read.
      store_end_ += put;
      return false;
    }
    store_end_ += chunk;
    done += chunk;
  }
  return true;
}

bool TWriteJournal::HoleAt(uint32_t offset, uint32_t length, uint32_t* run) {
  *run = length;
  if (offset >= data_from_ && static_cast<uint64_t>(offset) + length <= data_upto_) return false;
  const int fd = DescriptorOf(file_);
  if (fd < 0) return false;
  const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    // No data from here to the end (ENXIO), or no answer: a file system
    // that cannot tell has no holes for us.
    return errno == ENXIO;
  }
  if (data > static_cast<off_t>(offset)) {
    if (data - static_cast<off_t>(offset) < static_cast<off_t>(length)) {
      *run = static_cast<uint32_t>(data - static_cast<off_t>(offset));
    }
    return true;
  }
  const off_t hole = lseek(fd, static_cast<off_t>(offset), SEEK_HOLE);
  if (hole <= static_cast<off_t>(offset)) return false;
  data_from_ = offset;
  data_upto_ = hole > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(hole);
  if (hole - static_cast<off_t>(offset) < static_cast<off_t>(length)) {
    *run = static_cast<uint32_t>(hole - static_cast<off_t>(offset));
  }
  return false;
}

bool TWriteJournal::KeepGap(uint32_t offset, TStretch stretch) {
  // The part within the file, in runs of data and holes; the part past the
  // end goes with the last run.
  uint32_t done = 0;
  while (done < stretch.present) {
    uint32_t run = 0;
    TStretch piece = {0, 0, store_end_, HoleAt(offset + done, stretch.present - done, &run)};
    piece.length = piece.present = run;
    if (!piece.hole && !KeepFormer(offset + done, run, &piece.at)) return false;
    done += run;
    if (done == stretch.present) piece.length += stretch.length - stretch.present;
    pending_.emplace_back(offset + done - run, piece);
  }
  if (stretch.present == 0) {
    stretch.at = store_end_;
    pending_.emplace_back(offset, stretch);
  }
  return true;
}

bool TWriteJournal::BeforeWrite(uint32_t offset, uint32_t length) {
  pending_.clear();
  checking_ = false;
  if (length == 0) return true;
  Begin();
  if (disturbed_ || static_cast<uint64_t>(offset) + length > UINT32_MAX) return false;
  // The end the writer left; that the file still has it is looked at once
  // the former bytes are kept.
  const uint64_t present_end = end_left_;
  pending_end_ = present_end;
  const uint64_t end = static_cast<uint64_t>(offset) + length;
  uint64_t cursor = offset;
  auto next = stretches_.upper_bound(offset);
  if (next != stretches_.begin()) {
    auto before = std::prev(next);
    const uint64_t before_end = static_cast<uint64_t>(before->first) + before->second.length;
    if (before_end > cursor) cursor = before_end;
  }
  try {
    while (cursor < end) {
      uint64_t gap_end = end;
      if (next != stretches_.end() && next->first < gap_end) gap_end = next->first;
      if (gap_end > cursor) {
        const uint32_t gap = static_cast<uint32_t>(cursor);
        TStretch stretch = {static_cast<uint32_t>(gap_end - cursor), 0, 0, false};
        if (gap < present_end) stretch.present = static_cast<uint32_t>(Min64(stretch.length, present_end - gap));
        if (!KeepGap(gap, stretch)) {
          pending_.clear();
          return false;
        }
      }
      if (next == stretches_.end() || next->first >= end) break;
      cursor = static_cast<uint64_t>(next->first) + next->second.length;
      ++next;
    }
  } catch (const std::bad_alloc&) {
    pending_.clear();
    return false;
  }
  // Units that the writer wrote into before must still hold its bytes: a
  // write that reaches only part of one leaves the rest as it finds it,
  // and the unit's new digest takes that rest in.
  for (uint32_t unit = offset / kUnit; unit <= (end - 1) / kUnit; ++unit) {
    if (HasBytesIn(unit) && UnitState(unit, present_end) == eUnitChanged) {
      disturbed_ = true;
      pending_.clear();
      return false;
    }
  }
  // A write that reaches the end: the bytes right below it (and the start
  // of the gap it leaves past the end) as they must read once it is done,
  // so that a cut or an append made while it goes on, which the write then
  // extends again, shows there (Wrote).
  if (end >= present_end) {
    const uint64_t below = Min64(offset, present_end);
    check_from_ = below - Min64(below, kUnit);
    check_data_ = below;
    check_upto_ = Min64(offset, below + kUnit);
    if (!RangeDigest(check_from_, check_data_, check_upto_, &check_digest_)) {
      pending_.clear();
      return false;
    }
    checking_ = check_upto_ > check_from_;
  }
  // The end looked at last, right before the write: another writer's cut
  // or append while the former bytes were kept stops the writer here.
  if (EndOf(file_) != end_left_) {
    checking_ = false;
    disturbed_ = true;
    pending_.clear();
    return false;
  }
  return true;
}

void TWriteJournal::AddStretch(uint32_t offset, const TStretch& stretch) {
  auto next = stretches_.lower_bound(offset);
  if (next != stretches_.begin()) {
    TStretch& before = std::prev(next)->second;
    const uint32_t before_offset = std::prev(next)->first;
    // Joined only when the former bytes run on in both: the earlier one
    // has all its bytes present, and they stand right before these (or
    // both are holes).
    if (before_offset + before.length == offset && before.present == before.length &&
        before.hole == stretch.hole && (stretch.hole || before.at + before.present == stretch.at)) {
      before.length += stretch.length;
      before.present += stretch.present;
      return;
    }
  }
  stretches_.emplace_hint(next, offset, stretch);
}

bool TWriteJournal::UnitDigest(uint32_t unit, uint32_t offset, uint32_t put, const unsigned char* data,
                               uint32_t* digest) {
  const uint64_t unit_begin = static_cast<uint64_t>(unit) * kUnit;
  const uint64_t unit_end = unit_begin + kUnit;
  const uint64_t put_end = static_cast<uint64_t>(offset) + put;
  TDigest sum;
  auto kept = stretches_.upper_bound(static_cast<uint32_t>(unit_begin));
  if (kept != stretches_.begin()) --kept;
  unsigned char buffer[kStep];
  for (; kept != stretches_.end() && kept->first < unit_end; ++kept) {
    uint64_t from = kept->first > unit_begin ? kept->first : unit_begin;
    const uint64_t kept_end = static_cast<uint64_t>(kept->first) + kept->second.length;
    const uint64_t upto = kept_end < unit_end ? kept_end : unit_end;
    while (from < upto) {
      if (data != nullptr && from >= offset && from < put_end) {
        const uint64_t end = upto < put_end ? upto : put_end;
        sum.Add(data + (from - offset), static_cast<uint32_t>(end - from));
        from = end;
        continue;
      }
      uint64_t end = upto;
      if (data != nullptr && from < offset && offset < end) end = offset;
      if (!ReadAt(file_, static_cast<uint32_t>(from), buffer, static_cast<uint32_t>(end - from))) return false;
      sum.Add(buffer, static_cast<uint32_t>(end - from));
      from = end;
    }
  }
  *digest = sum.Value();
  return true;
}

bool TWriteJournal::RangeDigest(uint64_t from, uint64_t data_upto, uint64_t upto, uint32_t* digest) {
  static const unsigned char zeros[kStep] = {};
  unsigned char buffer[kStep];
  TDigest sum;
  for (uint64_t at = from; at < upto;) {
    if (at < data_upto) {
      const uint32_t chunk = static_cast<uint32_t>(Min64(kStep, data_upto - at));
      if (!ReadAt(file_, static_cast<uint32_t>(at), buffer, chunk)) return false;
      sum.Add(buffer, chunk);
      at += chunk;
    } else {
      const uint32_t chunk = static_cast<uint32_t>(Min64(kStep, upto - at));
      sum.Add(zeros, chunk);
      at += chunk;
    }
  }
  *digest = sum.Value();
  return true;
}

bool TWriteJournal::Wrote(uint32_t offset, uint32_t put, const void* data) {
  bool undisturbed = true;
  const bool checking = checking_;
  checking_ = false;
  if (!pending_.empty() || put > 0) {
    const uint64_t reached = static_cast<uint64_t>(offset) + put;
    const uint64_t expected = reached > pending_end_ ? reached : pending_end_;
    const uint64_t present_end = EndOf(file_);
    if (present_end != expected) {
      // Another writer set the end while the write went on. Where this
      // write then made the end, it may have extended a file cut below it:
      // that writer's end is unknown, and the restore cannot be whole.
      disturbed_ = true;
      undisturbed = false;
      if (put > 0 && present_end == reached) incomplete_ = true;
    } else if (put > 0 && reached >= pending_end_) {
      // A cut below a write that reaches the end, made while it went on,
      // leaves the file as long as the write expects, with zeros below it;
      // an append made then lies in the gap before the write, which the
      // write leaves. The bytes right below the write, and the gap's start,
      // then no longer read as they must. (A write that stops short of the
      // end sees such a change in the end.) The other writer's end is then
      // unknown: the restore cannot be whole.
      uint32_t now = 0;
      if (checking && (!RangeDigest(check_from_, check_upto_, check_upto_, &now) || now != check_digest_)) {
        disturbed_ = true;
        undisturbed = false;
        incomplete_ = true;
      }
      // The unit right before the write, where the writer wrote into it
      // earlier, must still hold its bytes.
      const uint32_t before = offset / kUnit - 1;
      if (undisturbed && offset / kUnit > 0 && HasBytesIn(before) &&
          UnitState(before, present_end) == eUnitChanged) {
        disturbed_ = true;
        undisturbed = false;
      }
    }
  }
  if (put > 0) {
    changed_ = true;
    const uint64_t reached = static_cast<uint64_t>(offset) + put;
    // The writer moved the end only where its write went past it.
    if (reached > pending_end_) end_left_ = reached;
    try {
      for (auto& entry : pending_) {
        if (entry.first >= reached) break;
        TStretch stretch = entry.second;
        if (entry.first + static_cast<uint64_t>(stretch.length) > reached) {
          stretch.length = static_cast<uint32_t>(reached - entry.first);
          stretch.present = Min(stretch.present, stretch.length);
        }
        kept_bytes_ += stretch.present;
        AddStretch(entry.first, stretch);
      }
      const uint32_t last = static_cast<uint32_t>((reached - 1) / kUnit);
      for (uint32_t unit = offset / kUnit; unit <= last; ++unit) {
        uint32_t digest = 0;
        const bool known = UnitDigest(unit, offset, put, static_cast<const unsigned char*>(data), &digest);
        uint32_t& slot = DigestSlot(unit);
        // A unit whose digest is wrong is taken as another writer's.
        slot = known ? digest : ~slot;
      }
    } catch (const std::bad_alloc&) {
      // A stretch or digest that could not be noted is not given back: the
      // restore then cannot be whole.
      incomplete_ = true;
    }
  }
  pending_.clear();
  return undisturbed;
}

bool TWriteJournal::SetEnd(uint32_t end) {
  pending_.clear();
  Begin();
  const uint64_t present_end = EndOf(file_);
  if (disturbed_ || present_end != end_left_) {
    disturbed_ = true;
    return false;
  }
  if (!Seek(file_, end) || !OrvSetEndOfFile(file_)) return false;
  if (end < present_end && end < end_before_) incomplete_ = true;
  if (end != present_end) changed_ = true;
  end_left_ = end;
  return true;
}

bool TWriteJournal::HasBytesIn(uint32_t unit) const {
  const uint64_t unit_begin = static_cast<uint64_t>(unit) * kUnit;
  auto kept = stretches_.lower_bound(static_cast<uint32_t>(unit_begin));
  if (kept != stretches_.end() && kept->first < unit_begin + kUnit) return true;
  if (kept == stretches_.begin()) return false;
  --kept;
  return static_cast<uint64_t>(kept->first) + kept->second.length > unit_begin;
}

uint32_t* TWriteJournal::DigestOf(uint32_t unit) {
  auto next = digests_.upper_bound(unit);
  if (next == digests_.begin()) return nullptr;
  auto run = std::prev(next);
  if (static_cast<uint64_t>(unit) >= run->first + static_cast<uint64_t>(run->second.size())) return nullptr;
  return &run->second[unit - run->first];
}

uint32_t& TWriteJournal::DigestSlot(uint32_t unit) {
  auto next = digests_.upper_bound(unit);
  if (next != digests_.begin()) {
    auto run = std::prev(next);
    const uint64_t run_end = run->first + static_cast<uint64_t>(run->second.size());
    if (unit < run_end) return run->second[unit - run->first];
    if (unit == run_end) {
      // The run grows; it takes in the next one when they meet.
      run->second.push_back(0);
      if (next != digests_.end() && next->first == static_cast<uint64_t>(unit) + 1) {
        run->second.insert(run->second.end(), next->second.begin(), next->second.end());
        digests_.erase(next);
      }
      return run->second[unit - run->first];
    }
  }
  return digests_.emplace_hint(next, unit, std::vector<uint32_t>(1, 0))->second[0];
}

TWriteJournal::EUnit TWriteJournal::UnitState(uint32_t unit, uint64_t present_end) {
  const uint32_t* kept_digest = DigestOf(unit);
  if (kept_digest == nullptr) return eUnitChanged;
  const uint64_t unit_begin = static_cast<uint64_t>(unit) * kUnit;
  auto kept = stretches_.upper_bound(static_cast<uint32_t>(unit_begin));
  if (kept != stretches_.begin()) --kept;
  for (; kept != stretches_.end() && kept->first < unit_begin + kUnit; ++kept) {
    const uint64_t kept_end = static_cast<uint64_t>(kept->first) + kept->second.length;
    const uint64_t last = kept_end < unit_begin + kUnit ? kept_end : unit_begin + kUnit;
    if (kept_end > unit_begin && last > present_end) return eUnitUnknown;
  }
  uint32_t digest = 0;
  if (!UnitDigest(unit, 0, 0, nullptr, &digest)) return eUnitChanged;
  return digest == *kept_digest ? eUnitWriters : eUnitChanged;
}

bool TWriteJournal::Verify() {
  if (!begun_) return true;
  bool ok = !disturbed_ && EndOf(file_) == end_left_;
  // Every unit the writer wrote into must still hold its bytes: another
  // writer that wrote there, or cut the file below them and extended it
  // again to the same end, leaves the end as it was. Where the writer's own
  // end cuts through a unit, the bytes below it are the writer's to judge.
  for (auto run = digests_.begin(); ok && run != digests_.end(); ++run) {
    for (uint32_t i = 0; ok && i < run->second.size(); ++i) {
      if (UnitState(run->first + i, end_left_) == eUnitChanged) ok = false;
    }
  }
  // The end again: a cut made while the units were read shows here.
  if (ok && EndOf(file_) != end_left_) ok = false;
  if (!ok) disturbed_ = true;
  return ok;
}

bool TWriteJournal::ReadStore(uint64_t at, void* buffer, uint32_t length) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    const ssize_t got = pread(store_->Descriptor(), out + done, length - done, static_cast<off_t>(at + done));
    if (got <= 0) return false;
    done += static_cast<uint32_t>(got);
  }
  return true;
}

bool TWriteJournal::Punch(uint32_t offset, uint32_t length) {
  const int fd = DescriptorOf(file_);
  if (fd >= 0 && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                           static_cast<off_t>(length)) == 0) {
    return true;
  }
  static const unsigned char zeros[kStep] = {};
  uint32_t put = 0;
  return Seek(file_, offset) && OrvWriteFile(file_, zeros, length, &put, nullptr) && put == length;
}

bool TWriteJournal::PutBack(uint32_t offset, const TStretch& stretch, uint64_t upto, uint64_t present_end,
                            bool own_end) {
  unsigned char former[kStep];
  unsigned char now[kStep];
  bool ok = true;
  for (uint32_t done = 0; offset + done < upto && done < stretch.present;) {
    const uint32_t at = offset + done;
    // A step stays within one unit: the unit tells whose bytes it holds.
    const uint32_t unit = at / kUnit;
    const uint32_t chunk =
        Min(Min(Min(kStep, stretch.present - done), static_cast<uint32_t>(Min64(kStep, upto - at))), kUnit - at % kUnit);
    if (unit != unit_seen_ || unit_state_ == eUnitUnknown) {
      unit_seen_ = unit;
      unit_state_ = UnitState(unit, present_end);
    }
    if (stretch.hole) {
      std::memset(former, 0, chunk);
    } else if (!ReadStore(stretch.at + done, former, chunk)) {
      return false;
    }
    // Bytes that read as they were need no write: a write refused there
    // would not leave the file changed.
    const bool same = ReadAt(file_, at, now, chunk) && std::memcmp(former, now, chunk) == 0;
    // A unit that the present end cuts through, where another writer set
    // that end, may hold its bytes below the cut too: it is not told apart
    // from one another writer wrote into.
    if (unit_state_ == eUnitChanged || (unit_state_ == eUnitUnknown && !own_end)) {
      // Another writer wrote here since: its bytes stay.
      if (!same) ok = false;
    } else if (stretch.hole) {
      // Zeros the writer left there are punched out as well: the hole
      // comes back however the writer filled it.
      if (!Punch(at, chunk)) ok = false;
    } else if (!same) {
      uint32_t put = 0;
      if (!Seek(file_, at) || !OrvWriteFile(file_, former, chunk, &put, nullptr) || put != chunk) ok = false;
    }
    done += chunk;
  }
  return ok;
}

bool TWriteJournal::ZerosIn(uint64_t from, uint64_t upto) {
  unsigned char buffer[kStep];
  for (uint64_t at = from; at < upto;) {
    uint32_t run = 0;
    const uint32_t length = static_cast<uint32_t>(Min64(UINT32_MAX, upto - at));
    if (HoleAt(static_cast<uint32_t>(at), length, &run)) {
      at += run;
      continue;
    }
    const uint32_t chunk = Min(kStep, run);
    if (!ReadAt(file_, static_cast<uint32_t>(at), buffer, chunk)) return false;
    for (uint32_t i = 0; i < chunk; ++i) {
      if (buffer[i] != 0) return false;
    }
    at += chunk;
  }
  return true;
}

bool TWriteJournal::OthersPast(uint64_t from, uint64_t upto) {
  uint64_t cursor = from;
  uint64_t unit_checked = UINT64_MAX;
  auto kept = stretches_.upper_bound(static_cast<uint32_t>(from));
  if (kept != stretches_.begin()) --kept;
  for (; kept != stretches_.end() && kept->first < upto; ++kept) {
    const uint64_t kept_end = static_cast<uint64_t>(kept->first) + kept->second.length;
    if (kept_end <= cursor) continue;
    // Between the writer's writes the file must hold the zeros of a gap.
    if (kept->first > cursor && !ZerosIn(cursor, kept->first)) return true;
    const uint64_t last = Min64(kept_end, upto);
    for (uint64_t unit = (kept->first > cursor ? kept->first : cursor) / kUnit; unit * kUnit < last; ++unit) {
      if (unit == unit_checked) continue;
      unit_checked = unit;
      if (UnitState(static_cast<uint32_t>(unit), upto) == eUnitChanged) return true;
    }
    cursor = last;
  }
  return cursor < upto && !ZerosIn(cursor, upto);
}

bool TWriteJournal::Restore() {
  bool ok = !incomplete_;
  if (begun_) {
    const uint64_t present_end = EndOf(file_);
    // The end is the writer's to give back only while the file still has
    // the one it left; otherwise another writer set it since, and its end
    // stays, and nothing past it is written.
    const bool own_end = present_end == end_left_;
    const uint64_t upto = own_end ? Min64(end_before_, present_end) : present_end;
    // Bytes that the writer added past the former end cannot stay out when
    // another writer appended behind them.
    if (!own_end && end_left_ > end_before_ && present_end > end_before_) ok = false;
    // What lies past the former end is cut away only when it is all the
    // writer's: where another writer wrote there, nothing is cut.
    bool cut = own_end && present_end > end_before_;
    if (cut && OthersPast(end_before_, present_end)) {
      cut = false;
      ok = false;
    }
    unit_state_ = eUnitUnknown;
    for (const auto& kept : stretches_) {
      if (kept.first >= upto) break;
      if ((store_ == nullptr && !kept.second.hole) ||
          !PutBack(kept.first, kept.second, upto, present_end, own_end)) {
        ok = false;
      }
    }
    if (cut) ok = Seek(file_, end_before_) && OrvSetEndOfFile(file_) && ok;
  }
  Commit();
  changed_ = !ok;
  return ok;
}

void TWriteJournal::Commit() {
  stretches_.clear();
  pending_.clear();
  digests_.clear();
  kept_bytes_ = 0;
  begun_ = false;
  changed_ = false;
  incomplete_ = false;
  disturbed_ = false;
  data_from_ = data_upto_ = 0;
  end_left_ = EndOf(file_);
  checking_ = false;
  if (store_ != nullptr && store_end_ > 0) {
    // The store is used again from its start; one that cannot be emptied
    // is dropped and made anew when needed.
    if (ftruncate(store_->Descriptor(), 0) != 0 || store_->SetPosition(0, moxio::eMoveBegin) != 0) {
      store_->Close();
      delete store_;
      store_ = nullptr;
    }
  }
  store_end_ = 0;
}
