// Sector access, with a loop device over a sparse file standing in for a
// disk, and the paths that are no device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/moxio/MoxScanIO.h"
#include "tests/support/TestSupport.h"

namespace {

const uint64_t kDiskSize = 5ULL << 30;  // past 4 GiB, almost all of it holes

class ScanIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string image = dir_.file("disk.img");
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kDiskSize)));
    close(fd);
    loop_.reset(new testsupport::LoopDevice(image));
    if (loop_->path().empty()) GTEST_SKIP() << "needs a loop device: " << loop_->why();
    path_ = loop_->path();
    device_ = moxsio_Create();
    ASSERT_NE(nullptr, device_);
    ASSERT_TRUE(moxsio_setup_disk_device(device_, path_.c_str()));
  }
  void TearDown() override { moxsio_Release(device_); }

  // A 512-byte sector filled with `mark`, written at `offset` behind the
  // scanner's back.
  void Plant(uint64_t offset, char mark) {
    int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string sector(512, mark);
    ASSERT_EQ(512, pwrite(fd, sector.data(), sector.size(), static_cast<off_t>(offset)));
    close(fd);
  }
  std::string Peek(uint64_t offset, size_t count) {
    int fd = open(path_.c_str(), O_RDONLY);
    std::string out(count, '\0');
    EXPECT_EQ(static_cast<ssize_t>(count), pread(fd, &out[0], count, static_cast<off_t>(offset)));
    close(fd);
    return out;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::LoopDevice> loop_;
  std::string path_;  // the loop device
  TMoxScanIO* device_ = nullptr;
};

// A loop device answers neither geometry request: the floppy default applies.
TEST_F(ScanIOTest, DefaultGeometryInBiosForm) {
  EXPECT_EQ(2, device_->Heads());
  EXPECT_EQ(18, device_->SectorsPerTrack());
  EXPECT_EQ(80u, device_->Cylinders());
  EXPECT_EQ(512u, device_->SectorSize());
  uint16_t cx = 0;
  uint8_t dh = 0;
  ASSERT_TRUE(OrvGetDiskParam_Ctx(device_, 0x80, 0, &cx, &dh));
  EXPECT_EQ((79 << 8) | 18, cx);
  EXPECT_EQ(1, dh);
  EXPECT_TRUE(OrvGetDiskParam_Ctx(device_, 0x80, 0, nullptr, nullptr));
  cx = 5;
  EXPECT_FALSE(OrvGetDiskParam_Ctx(nullptr, 0x80, 0, &cx, &dh));
  EXPECT_EQ(0, cx);
}

// Each address form reads the sector it names; a logical sector past 4 GiB
// is read where it lies, not at its offset modulo 4 GiB.
TEST_F(ScanIOTest, SectorReadsByAddress) {
  struct Case {
    const char* name;
    uint64_t offset;
    bool logical;
    uint32_t sector;  // logical form
    uint16_t cx;      // cylinder/head/sector form
    uint8_t head;
  } const cases[] = {
      {"boot sector", 0, false, 0, 0x0001, 0},
      {"track 0 head 1 sector 3", 512ULL * (18 + 2), false, 0, 0x0003, 1},
      {"cylinder 79 head 1 sector 18", 512ULL * ((79 * 2 + 1) * 18 + 17), false, 0, (79 << 8) | 18, 1},
      {"logical 40", 512ULL * 40, true, 40, 0, 0},
      {"logical past 4 GiB", (4ULL << 30) + 512ULL * 3, true, (4u << 21) + 3, 0, 0},
      {"last logical sector", kDiskSize - 512, true, static_cast<uint32_t>(kDiskSize / 512 - 1), 0, 0},
  };
  char mark = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plant(c.offset, mark);
    char sector[512];
    std::memset(sector, 0, sizeof(sector));
    bool ok = c.logical ? OrvRead25_Ctx(device_, 0x80, c.sector, 1, sector)
                        : OrvRead13_Ctx(device_, 0x80, c.cx, c.head, 1, sector);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(512, mark), std::string(sector, 512));
    ++mark;
  }
  // The sector that a 32-bit offset would have wrapped to holds nothing.
  char sector[512];
  ASSERT_TRUE(OrvRead25_Ctx(device_, 0x80, 3, 1, sector));
  EXPECT_EQ(std::string(512, '\0'), std::string(sector, 512));
}

TEST_F(ScanIOTest, SectorWritesLandWhereAddressed) {
  std::string two(1024, 'w');
  ASSERT_TRUE(OrvWrite26_Ctx(device_, 0x80, (4u << 21) + 7, 2, two.data()));
  EXPECT_EQ(two, Peek((4ULL << 30) + 512ULL * 7, 1024));
  EXPECT_EQ(std::string(1024, '\0'), Peek(512ULL * 7, 1024));

  std::string one(512, 'c');
  ASSERT_TRUE(OrvWrite13_Ctx(device_, 0x80, 0x0102, 1, 1, one.data()));  // cylinder 1, head 1, sector 2
  EXPECT_EQ(one, Peek(512ULL * ((1 * 2 + 1) * 18 + 1), 512));

  // Sector numbers count from 1; no device, no transfer.
  EXPECT_FALSE(OrvRead13_Ctx(device_, 0x80, 0x0000, 0, 1, &one[0]));
  EXPECT_FALSE(OrvRead25_Ctx(nullptr, 0x80, 0, 1, &one[0]));
}

// Runs `call`, which may open `fifo`. Should it still be waiting after 20
// seconds (in an open that waits for the FIFO's other end), a guard opens
// that end so that it returns. True when the guard had to.
bool WaitedForTheOtherEnd(const std::string& fifo, const std::function<void()>& call) {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool released = false;
  std::thread guard([&]() {
    std::unique_lock<std::mutex> lock(mutex);
    if (done_changed.wait_for(lock, std::chrono::seconds(20), [&]() { return done; })) return;
    // Read and write: a waiting reader finds a writer, a waiting writer a
    // reader. Held open until the call has returned.
    const int other_end = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    released = true;
    done_changed.wait(lock, [&]() { return done; });
    if (other_end >= 0) close(other_end);
  });
  call();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  guard.join();
  return released;
}

// A device that was never set up has no drive parameters, before and after
// a setup that fails. Only a block or character device is set up: the open
// of a FIFO does not wait for a writer.
TEST(ScanIO, SetupRefusesWhatIsNoDevice) {
  testsupport::TempDir dir;
  const std::string file = dir.file("disk.img");
  testsupport::WriteFile(file, std::string(4096, '\0'));
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  struct Case {
    const char* what;
    std::string path;
    int error;
  } const cases[] = {
      {"long path", std::string(8190, 'x'), ENAMETOOLONG},
      {"missing", "/nonexistent/disk", ENOENT},
      {"regular file", file, ENODEV},
      {"folder", dir.path(), ENODEV},
      {"FIFO", fifo, ENODEV},
  };
  TMoxScanIO* device = moxsio_Create();
  ASSERT_NE(nullptr, device);
  uint16_t cx = 7;
  uint8_t dh = 7;
  EXPECT_FALSE(OrvGetDiskParam_Ctx(device, 0x80, 0, &cx, &dh));
  EXPECT_EQ(0, cx);
  EXPECT_EQ(0, dh);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool set_up = true;
    int error = 0;
    EXPECT_FALSE(WaitedForTheOtherEnd(fifo, [&]() {
      errno = 0;
      set_up = moxsio_setup_disk_device(device, c.path.c_str());
      error = errno;
    }));
    EXPECT_FALSE(set_up);
    EXPECT_EQ(c.error, error);
    EXPECT_STREQ("", device->Path());
    EXPECT_FALSE(OrvGetDiskParam_Ctx(device, 0x80, 0, &cx, &dh));
  }
  // A character device is one.
  EXPECT_TRUE(moxsio_setup_disk_device(device, "/dev/zero"));
  EXPECT_FALSE(moxsio_setup_disk_device(nullptr, "/dev/null"));
  EXPECT_EQ(device, moxsio_CreateOrUse(device));
  moxsio_Release(device);
  moxsio_Release(device);
}

// Each sector call opens the device's path again: a path that is no longer a
// device by then fails the call, and a FIFO there does not hold it.
TEST(ScanIO, SectorCallsRefuseAPathThatIsNoLongerADevice) {
  testsupport::TempDir dir;
  const std::string path = dir.file("disk");
  TMoxScanIO* device = moxsio_Create();
  ASSERT_NE(nullptr, device);
  ASSERT_EQ(0, symlink("/dev/zero", path.c_str()));
  ASSERT_TRUE(moxsio_setup_disk_device(device, path.c_str()));
  char sector[512];
  std::memset(sector, 'x', sizeof(sector));
  ASSERT_TRUE(OrvRead25_Ctx(device, 0x80, 0, 1, sector));
  EXPECT_EQ(std::string(512, '\0'), std::string(sector, 512));
  struct Case {
    const char* what;
    bool fifo;
    bool writing;
  } const cases[] = {
      {"FIFO, read", true, false},
      {"FIFO, write", true, true},
      {"regular file, read", false, false},
      {"regular file, write", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, unlink(path.c_str()));
    if (c.fifo) {
      ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    } else {
      testsupport::WriteFile(path, std::string(4096, 'f'));
    }
    bool moved = true;
    EXPECT_FALSE(WaitedForTheOtherEnd(path, [&]() {
      moved = c.writing ? OrvWrite26_Ctx(device, 0x80, 0, 1, sector)
                        : OrvRead25_Ctx(device, 0x80, 0, 1, sector);
    }));
    EXPECT_FALSE(moved);
  }
  if (!testsupport::FileExists(path)) FAIL() << "the last case left nothing at the path";
  EXPECT_EQ(std::string(4096, 'f'), testsupport::ReadFile(path));  // the regular file was not written
  moxsio_Release(device);
}

}  // namespace
