// moxio::IFile, the one kind of file of the engine's file layer, with the
// enumerations its callers pass, the supplier of memory blocks of memory
// files and the notifier of resource limits.
//
// Implementations: TDiskFile_Posix (a path on disk), TMemFile (a list of
// memory blocks, also the engine's memory temporary files), TShmFile (a
// System V shared-memory segment). A logical file (moxio::TFile) owns one
// implementation and may replace it when a temporary file moves to disk.
//
// Positions and sizes are 64-bit (a file on disk may pass 4 GiB); a memory
// or shared-memory file holds at most 4 GiB - 1 bytes, and a move that would
// take its position past that fails instead of wrapping. The 32-bit forms
// of the Win32-shaped calls and the code modules of the bases check their
// bound where they meet these (OrvFile.h, MoxCache.h). No operation throws;
// failures are results. `done` out-pointers may be null.
//
// Public header.
#ifndef ENGINE_MOXIO_IFILE_H
#define ENGINE_MOXIO_IFILE_H

#include <cstdint>

namespace moxio {

class TMemFile;

enum EMoveMethod { eMoveBegin = 0, eMoveCurrent = 1, eMoveEnd = 2 };

enum EOpenMode {
  eOpenExisting = 0,          // open an existing object
  eOpenExistingTruncate = 1,  // open an existing object, cut it to 0
  eOpenAlways = 2,            // open, creating it when missing
  eCreateAlways = 3,          // create, or cut to 0 when it exists
};

enum EAccess { eAccessRead = 0, eAccessWrite = 1, eAccessReadWrite = 2 };  // other values: read and write

enum EImplementation {
  eImplMemoryTemp = 1,  // memory temporary file
  eImplDiskTemp = 2,    // disk temporary file
  eImplOther = 3,       // a further kind; nothing converts to it
};

enum EFileRole {
  eRoleNamed = 0,       // opened by name
  eRoleTempMemory = 1,  // temporary file that started in memory
  eRoleTempDisk = 2,    // temporary file that started on disk
};

// The identity of a file: the device and inode numbers of a file on disk;
// both 0 for any other kind (memory, shared memory).
struct TFileId {
  uint64_t device;
  uint64_t inode;
};
inline bool IsOnDisk(const TFileId& id) { return id.device != 0 || id.inode != 0; }

class IFile {
 public:
  virtual ~IFile() {}
  // The descriptor of a file on disk, -1 for any other kind. A file once
  // opened is checked and changed through it, never reached by name again.
  virtual int Descriptor() const { return -1; }
  // Name of the object behind the file (a path, or the name a caller gave a
  // memory or shared-memory file); null when none.
  virtual const char* GetLogicalFilename() { return nullptr; }
  virtual uint64_t GetSize() { return 0; }
  // Current position, -1 on failure.
  virtual int64_t GetPosition() { return -1; }
  // New position, -1 on failure (a result below 0 or past the file's
  // reach; the position is then unchanged).
  virtual int64_t SetPosition(int64_t /*offset*/, EMoveMethod /*method*/) { return -1; }
  // Cuts or extends the file to the current position.
  virtual bool SetEndOfFile() { return false; }
  virtual bool Read(void* /*buffer*/, unsigned long /*size*/, unsigned long* /*done*/) { return false; }
  virtual bool Write(const void* /*data*/, unsigned long /*size*/, unsigned long* /*done*/) { return false; }
  // Makes this file a copy of `source`: position 0, cut, then the source
  // from its current position in 4096-byte pieces until a read gives 0.
  virtual bool CopyFrom(IFile* source);
  // The index-th stretch of the file's storage; a null `data` ends them.
  virtual bool GetDataBuffer(int /*index*/, const void** /*data*/, unsigned* /*length*/) { return false; }
  virtual bool Close() { return true; }
  // Removes the object behind the file.
  virtual bool Unlink() { return false; }
  // Prepares removal of the object while the file stays usable.
  virtual bool SetUnlinkOnClose() { return true; }
  // Whether this file may be replaced by one of `kind`.
  virtual bool IsConvertableTo(EImplementation /*kind*/) { return false; }
  // Bytes of the memory budget this file holds.
  virtual unsigned long GetTempSize() { return 0; }
};

// The highest position of a file whose position is its own 32-bit counter
// (memory and shared-memory files).
const int64_t kMaxCounterPosition = 0xFFFFFFFF;

// The position after moving by `offset` from the start, `position` or
// `size`; -1 for an unknown method or a result below 0 or past `reach`.
// Shared by the files whose position is their own counter.
int64_t MovePosition(int64_t position, int64_t size, int64_t offset, EMoveMethod method,
                     int64_t reach = kMaxCounterPosition);

// Supplier of memory blocks for memory files. Base bodies hand out nothing.
class IMemFile_Allocator {
 public:
  virtual void* New(unsigned long /*size*/, TMemFile* /*file*/) { return nullptr; }
  virtual void Delete(void* /*block*/, unsigned long /*size*/, TMemFile* /*file*/) {}
  // Called when a memory file stops using the allocator.
  virtual void Release() {}
  virtual ~IMemFile_Allocator() {}
};

}  // namespace moxio

// Told when a limit stops an operation of the file layer. The base body does
// nothing; the engine facade derives its notifier from it.
class INotification_moxio {
 public:
  enum EResource {
    eResourceMemFiles = 0,      // memory budget of memory files exhausted
    eResourceTempMinFree = 1,   // minimum free space of the temporary disk reached
    eResourceUnused = 2,        // never raised by the file layer
    eResourceDiskFull = 3,      // a disk write failed for lack of space
  };
  virtual ~INotification_moxio() {}
  virtual void OutOfResource(EResource /*resource*/) {}
};

#endif  // ENGINE_MOXIO_IFILE_H
