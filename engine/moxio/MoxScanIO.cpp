/*
 * Turns sector addresses into byte offsets on a block or character device and moves whole sectors
 * there. A successful setup stores the geometry, the sector size and, last, the path; the sector
 * calls compute offsets from the first two and reopen the path for each transfer. Setup must
 * therefore come first: until then the path is empty, and both transfers and parameter queries
 * fail. The cylinder/head/sector calls and the logical-sector calls differ only in how they reach
 * the offset, and meet in one transfer routine.
 */
#include "engine/moxio/MoxScanIO.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// The large-geometry request of older kernels: 32-bit cylinder count.
const unsigned long kGetGeometryBig = 0x0330;
// The kernel fills this structure through the ioctl, so the order and widths of its fields must
// stay as they are.
struct BigGeometry {
  unsigned char heads;
  unsigned char sectors;
  unsigned int cylinders;
  unsigned long start;
};

}  // namespace

namespace moxio {

// The type check uses fstat on the open descriptor, not the path, so it describes the very file
// that is returned even if the path is replaced meanwhile.
int OpenDevice(const char* path, int access) {
  int fd = open(path, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  int error = 0;
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISBLK(info.st_mode) && !S_ISCHR(info.st_mode)) {
    error = ENODEV;
  }
  if (error == 0) return fd;
  // close may change errno, so the saved error is put back after it.
  close(fd);
  errno = error;
  return -1;
}

}  // namespace moxio

namespace {

// Unpacks the cx layout that OrvGetDiskParam_Ctx packs. With 2 heads, 18 sectors per track and
// 512-byte sectors, cx 0x0341 and head 1 give sector 1, cylinder 256 + 3 = 259, track 519 and
// offset 512 * 9342 = 4783104.
bool CylinderHeadSector(const TMoxScanIO* device, uint16_t cx, uint8_t head, uint64_t* offset) {
  uint32_t sector = cx & 0x3F;
  uint32_t cylinder = ((cx & 0xC0u) << 2) | (cx >> 8);
  if (sector == 0) return false;  // sectors count from 1
  uint64_t track = static_cast<uint64_t>(cylinder) * device->Heads() + head;
  *offset = static_cast<uint64_t>(device->SectorSize()) * (track * device->SectorsPerTrack() + sector - 1);
  return true;
}

}  // namespace

TMoxScanIO::TMoxScanIO() : heads_(0), sectors_(0), cylinders_(0), sector_size_(0), ref_count_(1) {
  std::memset(path_, 0, sizeof(path_));
}

TMoxScanIO* TMoxScanIO::Create() { return new (std::nothrow) TMoxScanIO(); }

int TMoxScanIO::AddRef() {
  if (ref_count_ > 0) ++ref_count_;
  return ref_count_;
}

int TMoxScanIO::Release() {
  int count = --ref_count_;
  if (count == 0) delete this;
  return count;
}

// Members change only once the device is open, so a failed call keeps the previous path and
// geometry.
bool TMoxScanIO::SetDiskDevicePath(const char* path) {
  if (path == nullptr) return false;
  size_t length = std::strlen(path);
  if (length > kPathSize - 3) {
    errno = ENAMETOOLONG;
    return false;
  }
  int fd = moxio::OpenDevice(path, O_RDONLY);
  if (fd < 0) return false;
  BigGeometry big;
  struct hd_geometry geometry;
  std::memset(&big, 0, sizeof(big));
  std::memset(&geometry, 0, sizeof(geometry));
  // Asked first because the cylinder count in hd_geometry has only 16 bits and cannot hold that of
  // a large disk.
  if (ioctl(fd, kGetGeometryBig, &big) == 0) {
    heads_ = big.heads;
    sectors_ = big.sectors;
    cylinders_ = big.cylinders;
  } else if (ioctl(fd, HDIO_GETGEO, &geometry) == 0) {
    heads_ = geometry.heads;
    sectors_ = geometry.sectors;
    cylinders_ = geometry.cylinders;
  } else {
    heads_ = 2;
    sectors_ = 18;
    cylinders_ = 80;
  }
  int sector_size = 0;
  sector_size_ = ioctl(fd, BLKSSZGET, &sector_size) == 0 && sector_size > 0 ? static_cast<uint32_t>(sector_size) : 512;
  close(fd);
  std::memcpy(path_, path, length + 1);
  return true;
}

bool TMoxScanIO::Transfer(uint64_t offset, uint16_t count, void* buffer, bool writing) const {
  // off_t is signed: a larger offset would turn negative in the cast below.
  if (path_[0] == '\0' || buffer == nullptr || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  // Opened again by its path: whatever stands there now must be a device.
  int fd = moxio::OpenDevice(path_, writing ? O_WRONLY : O_RDONLY);
  if (fd < 0) return false;
  size_t bytes = static_cast<size_t>(count) * sector_size_;
  bool ok = lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
  if (ok) {
    ssize_t moved = writing ? write(fd, buffer, bytes) : read(fd, buffer, bytes);
    // A short read succeeds without telling the caller how much arrived; the rest of the buffer
    // keeps its former content.
    ok = moved >= 0 && (!writing || static_cast<size_t>(moved) == bytes);
  }
  close(fd);
  return ok;
}

TMoxScanIO* moxsio_Create() { return TMoxScanIO::Create(); }

// Either way the caller gets a reference to give back with moxsio_Release.
TMoxScanIO* moxsio_CreateOrUse(TMoxScanIO* device) {
  if (device == nullptr) return moxsio_Create();
  device->AddRef();
  return device;
}

void moxsio_AddRef(TMoxScanIO* device) {
  if (device != nullptr) device->AddRef();
}

void moxsio_Release(TMoxScanIO* device) {
  if (device != nullptr) device->Release();
}

bool moxsio_setup_disk_device(TMoxScanIO* device, const char* path) {
  return device != nullptr && device->SetDiskDevicePath(path);
}

bool OrvGetDiskParam_Ctx(TMoxScanIO* device, uint8_t /*drive*/, uint32_t /*ignored*/, uint16_t* cx, uint8_t* dh) {
  if (cx != nullptr) *cx = 0;
  if (dh != nullptr) *dh = 0;
  // Larger values would not fit cx, which has 10 bits for the last cylinder and 6 for the sector
  // count.
  if (device == nullptr || device->Cylinders() > 1023 || device->SectorsPerTrack() > 63) return false;
  // A device that was never set up (or whose geometry says nothing) has no
  // parameters to give: its limits would be garbage.
  if (device->Path()[0] == '\0' || device->Cylinders() == 0 || device->Heads() == 0 ||
      device->SectorsPerTrack() == 0) {
    return false;
  }
  // For 80 cylinders, 18 sectors and 2 heads, last is 79 (0x4F), so cx becomes 0x4F12 and dh 1.
  uint32_t last = device->Cylinders() - 1;
  if (cx != nullptr) {
    *cx = static_cast<uint16_t>((last & 0xFF) * 256 + ((last >> 8) & 0x3) * 64 + device->SectorsPerTrack());
  }
  if (dh != nullptr) *dh = static_cast<uint8_t>(device->Heads() - 1);
  return true;
}

bool OrvRead13_Ctx(TMoxScanIO* device, uint8_t /*drive*/, uint16_t cx, uint8_t head, uint16_t count, void* buffer) {
  uint64_t offset = 0;
  return device != nullptr && CylinderHeadSector(device, cx, head, &offset) &&
         device->Transfer(offset, count, buffer, false);
}

bool OrvWrite13_Ctx(TMoxScanIO* device, uint8_t /*drive*/, uint16_t cx, uint8_t head, uint16_t count,
                    const void* buffer) {
  uint64_t offset = 0;
  // Casting const away is harmless here: with writing true, Transfer only passes the buffer to
  // write.
  return device != nullptr && CylinderHeadSector(device, cx, head, &offset) &&
         device->Transfer(offset, count, const_cast<void*>(buffer), true);
}

// Sectors count from 0 here, unlike in the cx form. The cast comes before the product, as sector
// 8388608 of 512 bytes would wrap to offset 0 in 32 bits.
bool OrvRead25_Ctx(TMoxScanIO* device, uint8_t /*drive*/, uint32_t sector, uint16_t count, void* buffer) {
  return device != nullptr &&
         device->Transfer(static_cast<uint64_t>(sector) * device->SectorSize(), count, buffer, false);
}

bool OrvWrite26_Ctx(TMoxScanIO* device, uint8_t /*drive*/, uint32_t sector, uint16_t count, const void* buffer) {
  return device != nullptr &&
         device->Transfer(static_cast<uint64_t>(sector) * device->SectorSize(), count, const_cast<void*>(buffer), true);
}
