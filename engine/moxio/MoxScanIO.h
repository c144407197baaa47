// TMoxScanIO: sector access to a block device for scanning the boot areas
// of disks, by cylinder, head and sector (BIOS style) or by logical sector
// number.
//
// The device is chosen by moxsio_setup_disk_device; the drive arguments of
// the sector calls are ignored. Its geometry comes from the kernel when the
// device answers, else 2 heads, 18 sectors per track, 80 cylinders and
// 512-byte sectors. Byte offsets are 64-bit, so a sector past 4 GiB is
// read or written where it lies. Each call opens the device and closes it
// again, without waiting in the open, and fails when the path is no longer
// a block or character device. A short write is a failure; a short read is
// not.
//
// Reference-counted (moxsio_CreateOrUse/moxsio_Release); single-threaded.
//
// Public header.
#ifndef ENGINE_MOXIO_MOXSCANIO_H
#define ENGINE_MOXIO_MOXSCANIO_H

#include <cstdint>

class TMoxScanIO {
 public:
  static const unsigned kPathSize = 8192;

  // A new device, reference count 1, geometry 0, empty path; or null.
  static TMoxScanIO* Create();
  TMoxScanIO(const TMoxScanIO&) = delete;
  TMoxScanIO& operator=(const TMoxScanIO&) = delete;

  int AddRef();
  int Release();

  // Reads the geometry and sector size of `path` and keeps the path. False
  // (errno ENAMETOOLONG) for a path longer than 8189 characters, (errno
  // ENODEV) for what is not a block or character device (a regular file, a
  // folder, a FIFO: the open does not wait for its other end), or when it
  // does not open.
  bool SetDiskDevicePath(const char* path);

  uint8_t Heads() const { return heads_; }
  uint8_t SectorsPerTrack() const { return sectors_; }
  uint32_t Cylinders() const { return cylinders_; }
  uint32_t SectorSize() const { return sector_size_; }
  const char* Path() const { return path_; }

  // Moves `count` sectors at byte `offset` from or to the device.
  bool Transfer(uint64_t offset, uint16_t count, void* buffer, bool writing) const;

 private:
  TMoxScanIO();
  ~TMoxScanIO() {}

  uint8_t heads_;
  uint8_t sectors_;
  uint32_t cylinders_;
  uint32_t sector_size_;
  char path_[kPathSize];
  int32_t ref_count_;
};

namespace moxio {
// Opens the device at `path` with `access` (O_RDONLY or O_WRONLY) as every
// sector call does: the open cannot wait (a FIFO would wait for its other
// end), a terminal never becomes the process's controlling terminal (whose
// hangup would end the process), and no program the process starts
// inherits the descriptor (close-on-exec). Kept only when it is a block or
// character device: the descriptor (O_NONBLOCK kept, which a block device
// ignores), or -1 (errno ENODEV for anything else).
int OpenDevice(const char* path, int access);
}  // namespace moxio

TMoxScanIO* moxsio_Create();
// Given: one more reference (when positive) and the device; else a new one.
TMoxScanIO* moxsio_CreateOrUse(TMoxScanIO* device);
void moxsio_AddRef(TMoxScanIO* device);
void moxsio_Release(TMoxScanIO* device);
bool moxsio_setup_disk_device(TMoxScanIO* device, const char* path);

// Drive parameters in BIOS form: cx = low 8 bits of the last cylinder x 256
// + its bits 8-9 x 64 + sectors per track, dh = heads - 1. Both outputs are
// 0 first (null pointers allowed); false without a device, or with more than
// 1023 cylinders or 63 sectors per track.
bool OrvGetDiskParam_Ctx(TMoxScanIO* device, uint8_t drive, uint32_t ignored, uint16_t* cx, uint8_t* dh);
// cx: sector in bits 0-5, cylinder bits 8-9 in bits 6-7, cylinder bits 0-7
// in bits 8-15. Byte offset = sector size x ((cylinder x heads + head) x
// sectors per track + sector - 1).
bool OrvRead13_Ctx(TMoxScanIO* device, uint8_t drive, uint16_t cx, uint8_t head, uint16_t count, void* buffer);
bool OrvWrite13_Ctx(TMoxScanIO* device, uint8_t drive, uint16_t cx, uint8_t head, uint16_t count,
                    const void* buffer);
// Byte offset = sector x sector size.
bool OrvRead25_Ctx(TMoxScanIO* device, uint8_t drive, uint32_t sector, uint16_t count, void* buffer);
bool OrvWrite26_Ctx(TMoxScanIO* device, uint8_t drive, uint32_t sector, uint16_t count, const void* buffer);

#endif  // ENGINE_MOXIO_MOXSCANIO_H
