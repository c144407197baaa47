#include "engine/moxio/WriteJournal.h"

#include <unistd.h>

#include <cstring>
#include <iterator>
#include <new>

#include "engine/moxio/TDiskFile_Posix.h"

namespace {

// Bytes moved per step when former bytes are kept or given back.
const uint32_t kStep = 16384;

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool Seek(TOrvHandle file, uint32_t offset) {
  int64_t position = -1;
  return OrvSetFilePointerEx(file, offset, &position, 0) && position == offset;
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
      begun_(false),
      changed_(false),
      cut_unkept_(false),
      end_before_(0),
      end_left_(0) {}

TWriteJournal::~TWriteJournal() {
  if (store_ == nullptr) return;
  store_->Close();
  delete store_;
}

void TWriteJournal::Begin() {
  if (begun_) return;
  begun_ = true;
  end_before_ = OrvGetFileSize(file_, nullptr);
  end_left_ = end_before_;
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

bool TWriteJournal::BeforeWrite(uint32_t offset, uint32_t length) {
  pending_.clear();
  if (length == 0) return true;
  Begin();
  const uint32_t present_end = OrvGetFileSize(file_, nullptr);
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
        TStretch stretch = {static_cast<uint32_t>(gap_end - cursor), 0, 0};
        if (gap < present_end) stretch.present = Min(stretch.length, present_end - gap);
        if (!KeepFormer(gap, stretch.present, &stretch.at)) {
          pending_.clear();
          return false;
        }
        pending_.emplace_back(gap, stretch);
      }
      if (next == stretches_.end() || next->first >= end) break;
      cursor = static_cast<uint64_t>(next->first) + next->second.length;
      ++next;
    }
  } catch (const std::bad_alloc&) {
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
    // has all its bytes present, and they stand right before these.
    if (before_offset + before.length == offset && before.present == before.length &&
        before.at + before.present == stretch.at) {
      before.length += stretch.length;
      before.present += stretch.present;
      return;
    }
  }
  stretches_.emplace_hint(next, offset, stretch);
}

void TWriteJournal::Wrote(uint32_t offset, uint32_t put) {
  if (put > 0) {
    changed_ = true;
    const uint64_t reached = static_cast<uint64_t>(offset) + put;
    // The writer moved the end only where its write went past it.
    if (reached > pending_end_) end_left_ = static_cast<uint32_t>(reached);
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
    } catch (const std::bad_alloc&) {
      // A stretch that could not be noted is not given back: the restore
      // then cannot be whole.
      cut_unkept_ = true;
    }
  }
  pending_.clear();
}

bool TWriteJournal::SetEnd(uint32_t end) {
  pending_.clear();
  Begin();
  const uint32_t present_end = OrvGetFileSize(file_, nullptr);
  if (!Seek(file_, end) || !OrvSetEndOfFile(file_)) return false;
  if (end < present_end && end < end_before_) cut_unkept_ = true;
  if (end != present_end) changed_ = true;
  end_left_ = end;
  return true;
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

bool TWriteJournal::PutBack(uint32_t offset, const TStretch& stretch, uint32_t upto) {
  unsigned char former[kStep];
  unsigned char now[kStep];
  bool ok = true;
  for (uint32_t done = 0; offset + done < upto && done < stretch.present;) {
    const uint32_t chunk = Min(Min(kStep, stretch.present - done), upto - offset - done);
    if (!ReadStore(stretch.at + done, former, chunk)) return false;
    // Bytes that read as they were need no write: a write refused there
    // would not leave the file changed.
    if (!ReadAt(file_, offset + done, now, chunk) || std::memcmp(former, now, chunk) != 0) {
      uint32_t put = 0;
      if (!Seek(file_, offset + done) || !OrvWriteFile(file_, former, chunk, &put, nullptr) || put != chunk) {
        ok = false;
      }
    }
    done += chunk;
  }
  return ok;
}

bool TWriteJournal::Restore() {
  bool ok = true;
  if (begun_) {
    const uint32_t present_end = OrvGetFileSize(file_, nullptr);
    // The end is the writer's to give back only while the file still has
    // the one it left; otherwise another writer set it since, and its end
    // stays, and nothing past it is written.
    const bool own_end = present_end == end_left_;
    const uint32_t upto = own_end ? Min(end_before_, present_end) : present_end;
    // Cut bytes that were not kept cannot come back, nor can bytes that the
    // writer added past the former end stay out when another writer
    // appended behind them.
    if (cut_unkept_) ok = false;
    if (!own_end && end_left_ > end_before_ && present_end > end_before_) ok = false;
    for (const auto& kept : stretches_) {
      if (kept.first >= upto) break;
      if (store_ == nullptr || !PutBack(kept.first, kept.second, upto)) ok = false;
    }
    if (own_end && present_end > end_before_) {
      ok = Seek(file_, end_before_) && OrvSetEndOfFile(file_) && ok;
    }
  }
  Commit();
  changed_ = !ok;
  return ok;
}

void TWriteJournal::Commit() {
  stretches_.clear();
  pending_.clear();
  kept_bytes_ = 0;
  begun_ = false;
  changed_ = false;
  cut_unkept_ = false;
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
