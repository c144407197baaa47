/*
 * Presents an existing System V shared memory segment as a file, reading and writing straight in
 * the attached memory. Create attaches the segment before handing the file out, so the other
 * methods find a live mapping. The file's size is kept apart from the segment's: SetEndOfFile can
 * raise it up to the segment's end, while Write never does. SetSize copies each change to the
 * descriptor, if there is one, which must therefore stay valid while the file is used.
 */
#include "engine/moxio/TShmFile.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <new>

namespace moxio {

TShmFile::TShmFile(TShmScanParams* descriptor, uint32_t size)
    : segment_id_(-1), address_(nullptr), segment_size_(0), size_(size), position_(0), descriptor_(descriptor) {}

// Detaches only; the segment itself stays for its other users.
TShmFile::~TShmFile() {
  if (address_ != nullptr) shmdt(address_);
}

TShmFile* TShmFile::Create(TShmScanParams* descriptor) {
  if (descriptor == nullptr) return nullptr;
  TShmFile* file = new (std::nothrow) TShmFile(descriptor, descriptor->size);
  if (file != nullptr && !file->AttachData(descriptor->key)) {
    delete file;
    return nullptr;
  }
  return file;
}

TShmFile* TShmFile::Create(uint32_t key, uint32_t size) {
  TShmFile* file = new (std::nothrow) TShmFile(nullptr, size);
  if (file != nullptr && !file->AttachData(key)) {
    delete file;
    return nullptr;
  }
  return file;
}

bool TShmFile::AttachData(uint32_t key) {
  int id = shmget(static_cast<key_t>(key), 0, 0);
  if (id < 0) return false;
  struct shmid_ds status;
  if (shmctl(id, IPC_STAT, &status) != 0) return false;
  if (static_cast<uint64_t>(status.shm_segsz) < size_) return false;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) return false;
  // The old mapping goes only after the new one is in place, so a failed call changes nothing.
  if (address_ != nullptr) shmdt(address_);
  segment_id_ = id;
  address_ = static_cast<unsigned char*>(address);
  segment_size_ = status.shm_segsz;
  return true;
}

void TShmFile::SetSize(uint32_t bytes) {
  size_ = bytes;
  if (descriptor_ != nullptr) descriptor_->size = bytes;
}

int64_t TShmFile::SetPosition(int64_t offset, EMoveMethod method) {
  const int64_t position = MovePosition(position_, size_, offset, method);
  if (position >= 0) position_ = static_cast<uint32_t>(position);
  return position;
}

bool TShmFile::SetEndOfFile() {
  if (position_ > segment_size_) return false;
  SetSize(position_);
  return true;
}

bool TShmFile::Read(void* buffer, unsigned long size, unsigned long* done) {
  if (done != nullptr) *done = 0;
  if (address_ == nullptr || size_ == 0 || size == 0 || position_ >= size_) return true;
  if (buffer == nullptr) return false;
  // With size 100 and position 90, asking for 20 bytes gives 10; at the end a read succeeds with
  // 0.
  unsigned long count = size_ - position_;
  if (size < count) count = size;
  std::memcpy(buffer, address_ + position_, count);
  position_ += static_cast<uint32_t>(count);
  if (done != nullptr) *done = count;
  return true;
}

// All or nothing: with size 100 and position 90, 10 bytes fit, but 11 fail with nothing written.
bool TShmFile::Write(const void* data, unsigned long size, unsigned long* done) {
  if (done != nullptr) *done = 0;
  if (size == 0) return true;
  // Checked in 64 bits: a wrapped end would pass the test and write outside
  // the segment.
  if (address_ == nullptr || data == nullptr || static_cast<uint64_t>(position_) + size > size_) return false;
  std::memcpy(address_ + position_, data, size);
  position_ += static_cast<uint32_t>(size);
  if (done != nullptr) *done = size;
  return true;
}

// The whole file is block 0. Any other index still returns true, so null data is what marks the
// end.
bool TShmFile::GetDataBuffer(int index, const void** data, unsigned* length) {
  bool first = index == 0 && address_ != nullptr;
  if (data != nullptr) *data = first ? address_ : nullptr;
  if (length != nullptr) *length = first ? size_ : 0;
  return true;
}

bool TShmFile::Close() {
  position_ = 0;
  return true;
}

// Empties the file without removing or detaching the segment.
bool TShmFile::Unlink() {
  SetSize(0);
  position_ = 0;
  return true;
}

}  // namespace moxio
