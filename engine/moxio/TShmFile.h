// moxio::TShmFile: a file over an existing System V shared-memory segment
// ("shm://" names, whose address is a caller's TShmScanParams), so that an
// object in another process's memory can be scanned without a copy.
//
// The file never grows by writing: a write whose end passes the file size
// fails (an end that would pass 4 GiB included, so nothing lands outside
// the segment). SetEndOfFile may move the size anywhere within the
// segment. The segment stays attached until the file is destroyed; the
// segment itself belongs to the caller.
//
// Internal to the engine's file layer, except TShmScanParams, which hosts
// fill in.
#ifndef ENGINE_MOXIO_TSHMFILE_H
#define ENGINE_MOXIO_TSHMFILE_H

#include <cstdint>

#include "engine/moxio/IFile.h"

namespace moxio {

// The descriptor of a shared-memory file.
struct TShmScanParams {
  uint32_t key;              // System V key of the segment
  uint32_t size;             // the file's size, kept up to date by the file
  const char* logical_name;  // returned by GetLogicalFilename
};

class TShmFile : public IFile {
 public:
  // Attaches the segment of the descriptor's key for reading and writing;
  // null when it does not exist, is smaller than the size, or cannot be
  // attached.
  static TShmFile* Create(TShmScanParams* descriptor);
  // The same without a descriptor: size changes are not reported back.
  static TShmFile* Create(uint32_t key, uint32_t size);
  // Detaches the segment.
  ~TShmFile() override;

  bool AttachData(uint32_t key);
  // The file size, also into the descriptor.
  void SetSize(uint32_t bytes);

  const char* GetLogicalFilename() override { return descriptor_ != nullptr ? descriptor_->logical_name : nullptr; }
  uint64_t GetSize() override { return size_; }
  int64_t GetPosition() override { return position_; }
  // Within 32 bits: a move past them fails.
  int64_t SetPosition(int64_t offset, EMoveMethod method) override;
  bool SetEndOfFile() override;
  bool Read(void* buffer, unsigned long size, unsigned long* done) override;
  bool Write(const void* data, unsigned long size, unsigned long* done) override;
  bool GetDataBuffer(int index, const void** data, unsigned* length) override;
  bool Close() override;
  bool Unlink() override;
  bool IsConvertableTo(EImplementation /*kind*/) override { return false; }
  unsigned long GetTempSize() override { return 0; }
  virtual bool IsProtected() { return true; }

 private:
  TShmFile(TShmScanParams* descriptor, uint32_t size);

  int segment_id_;
  unsigned char* address_;
  uint64_t segment_size_;
  uint32_t size_;
  uint32_t position_;
  TShmScanParams* descriptor_;
};

}  // namespace moxio

#endif  // ENGINE_MOXIO_TSHMFILE_H
