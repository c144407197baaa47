// The context: memory budget defaults, the free-space guard, the temporary
// directory, and the Win32-shaped calls on names and attributes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/moxio/MoxScanIO.h"
#include "engine/moxio/OpenIdentified.h"
#include "engine/moxio/OrvFile.h"
#include "engine/moxio/TDiskFile_Posix.h"
#include "engine/moxio/TFile.h"
#include "tests/engine/moxio/MoxioTestSupport.h"

namespace {

using moxiotest::ContextTest;

// Computed in 64 bits: from 2 GiB of memory on a 32-bit signed product
// would overflow; the budget is capped at the largest 32-bit value.
TEST(MoxFileIO, DefaultBudgetIsAQuarterOfMemoryCappedAt32Bits) {
  const long long GiB = 1024LL * 1024 * 1024;
  struct Case {
    long long pages, page_size;
    uint32_t limit;
  } const cases[] = {
      {16 * GiB / 4096, 4096, 0xFFFFFFFFu},    {2 * GiB / 4096, 4096, 512u << 20},
      {8 * GiB / 4096, 4096, 0x80000000u},     {16 * GiB / 4096 - 1, 4096, 0xFFFFFFFFu - 1023},
      {1LL << 40, 1LL << 30, 0xFFFFFFFFu},     {0, 4096, 0},
      {-1, 4096, 0},                            {1000, 1023, 0},
      {1000, 1024, 256000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages);
    EXPECT_EQ(c.limit, moxio::DefaultMemoryLimit(c.pages, c.page_size));
  }
}

TEST_F(ContextTest, ConfiguredBudgetRestoresDefaultAndIsCapped) {
  uint32_t machine = moxio::SystemDefaultMemoryLimit();
  EXPECT_EQ(machine, moxfio_get_max_memfiles_size(io_));
  moxfio_set_max_memfiles_size(io_, 12345);
  EXPECT_EQ(12345u, moxfio_get_max_memfiles_size(io_));
  EXPECT_EQ(12345u, moxfio_get_free_cache_memory(io_));
  moxfio_set_max_memfiles_size(io_, -1);
  EXPECT_EQ(machine, moxfio_get_max_memfiles_size(io_));
  if (sizeof(long) > 4) {
    moxfio_set_max_memfiles_size(io_, static_cast<long>(0x7FFFFFFFFFFFLL));
    EXPECT_EQ(0xFFFFFFFFu, moxfio_get_max_memfiles_size(io_));
  }
  EXPECT_EQ(0u, moxfio_get_max_memfiles_size(nullptr));
}

// A fake file system for the guard: answers with a fixed result and counts
// the queries.
struct FakeDisk {
  int result = moxio::eFreeSpaceOk;
  unsigned long free_bytes = 0;
  int queries = 0;
  static int Query(void* context, const char* /*path*/, unsigned long* bytes) {
    FakeDisk* disk = static_cast<FakeDisk*>(context);
    ++disk->queries;
    *bytes = disk->free_bytes;
    return disk->result;
  }
};

TEST(FreeSpaceGuard, AsksOncePerQuarterOfTheMinimumWhileSpaceSuffices) {
  const unsigned long MiB = 1 << 20;
  moxio::TFreeSpaceGuard guard;
  FakeDisk disk;
  disk.free_bytes = 100 * MiB;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(guard.Allow("/t/f", 256 * 1024, &FakeDisk::Query, &disk));
  EXPECT_EQ(0, disk.queries) << "minimum 0 never asks";

  guard.SetMinFree(4 * MiB);
  EXPECT_TRUE(guard.Allow("/t/f", 1, &FakeDisk::Query, &disk));
  EXPECT_EQ(1, disk.queries) << "the first write checks";
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(guard.Allow("/t/f", 256 * 1024, &FakeDisk::Query, &disk));
  EXPECT_EQ(5, disk.queries) << "then once per MiB written";
}

TEST(FreeSpaceGuard, ShortSpaceRefusesAndAsksAgainEveryTime) {
  const unsigned long MiB = 1 << 20;
  struct Case {
    const char* name;
    int result;
    unsigned long free_bytes;
    bool allowed;
  } const cases[] = {
      {"plenty", moxio::eFreeSpaceOk, 10 * MiB, true},
      {"exactly the minimum plus the count", moxio::eFreeSpaceOk, 4 * MiB + 100, false},
      {"below the minimum", moxio::eFreeSpaceOk, MiB, false},
      {"query failed", moxio::eFreeSpaceFailed, 0, true},
      {"more than 32 bits", moxio::eFreeSpaceHuge, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    moxio::TFreeSpaceGuard guard;
    guard.SetMinFree(4 * MiB);
    FakeDisk disk;
    disk.result = c.result;
    disk.free_bytes = c.free_bytes;
    // The first write checks, and so does the next (the count left over
    // from the start value is nearly a whole interval); after that a write
    // that was allowed waits for the interval, one that was refused asks
    // again at once.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.allowed, guard.Allow("/t/f", 100, &FakeDisk::Query, &disk));
    EXPECT_EQ(c.allowed ? 2 : 3, disk.queries);
  }
}

// A disk write, or a disk temporary file, refused by the guard fails
// without writing and tells the notifier; the check of the temporary
// folder reports the short space.
TEST_F(ContextTest, GuardRefusalFailsDiskWritesAndTemporaryFiles) {
  const unsigned long MiB = 1 << 20;
  FakeDisk disk;
  disk.free_bytes = MiB;
  io_->SetFreeSpaceQuery(&FakeDisk::Query, &disk);
  std::string path = dir_.file("data");
  testsupport::WriteFile(path, "");
  TOrvHandle h = OrvCreateFile_Ctx(io_, path.c_str(), MOX_GENERIC_WRITE, 0, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(OrvInvalidFileHandle(), h);
  uint32_t done = 1;
  EXPECT_TRUE(OrvWriteFile(h, "abc", 3, &done, nullptr)) << "no minimum: never asked";
  EXPECT_EQ(0, disk.queries);

  moxfio_set_temp_disk_min_free(io_, 4 * MiB);
  EXPECT_EQ(4 * MiB, moxfio_get_temp_disk_min_free(io_));
  EXPECT_FALSE(OrvWriteFile(h, "def", 3, &done, nullptr));
  EXPECT_EQ(0u, done);
  EXPECT_EQ(1, disk.queries);
  EXPECT_EQ(1, notifier_.Count(INotification_moxio::eResourceTempMinFree));
  EXPECT_TRUE(OrvCloseHandle(h));
  EXPECT_EQ("abc", testsupport::ReadFile(path));

  moxfio_set_max_memfiles_size(io_, 0);
  char name[64];
  EXPECT_EQ(nullptr, moxio::create_temp_file(io_, dir_.path().c_str(), "g", name, sizeof(name)));
  EXPECT_EQ(2, notifier_.Count(INotification_moxio::eResourceTempMinFree));

  disk.free_bytes = 100 * MiB;
  moxio::TFile* file = moxio::create_temp_file(io_, dir_.path().c_str(), "g", name, sizeof(name));
  ASSERT_NE(nullptr, file);
  file->Unlink();
  EXPECT_TRUE(file->Close());
}

TEST_F(ContextTest, TempPathFallsThroughUnusableCandidates) {
  testsupport::TempDir temp, configured;
  std::string missing = dir_.file("missing");
  struct Case {
    const char* name;
    const char* tmp;
    const char* temp;
    const char* configured;
    std::string expected;
  } const cases[] = {
      {"TMP", dir_.path().c_str(), temp.path().c_str(), configured.path().c_str(), dir_.path()},
      {"TEMP", missing.c_str(), temp.path().c_str(), configured.path().c_str(), temp.path()},
      {"configured", missing.c_str(), nullptr, configured.path().c_str(), configured.path()},
      {"/tmp", nullptr, missing.c_str(), nullptr, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv tmp("TMP", c.tmp), temp_var("TEMP", c.temp);
    moxfio_set_temp_path(io_, c.configured);
    char buffer[4096];
    ASSERT_TRUE(moxfio_get_temp_path(io_, buffer, sizeof(buffer)));
    EXPECT_EQ(c.expected, buffer);
    EXPECT_EQ(c.expected.size(), OrvGetTempPath_Ctx(io_, sizeof(buffer), buffer));
    EXPECT_EQ(0u, OrvGetTempPath_Ctx(io_, static_cast<uint32_t>(c.expected.size()), buffer)) << "too small";
    EXPECT_EQ(0, moxfio_check_temp_path(io_));
  }
  EXPECT_EQ(1, moxfio_check_temp_path(nullptr));
}

TEST_F(ContextTest, CreationValuesMapToOpenModes) {
  struct Case {
    uint32_t creation;
    bool existing;
    bool opens;
    const char* content_after;
  } const cases[] = {
      {MOX_CREATE_NEW, false, true, ""},          {MOX_CREATE_NEW, true, true, "old"},
      {MOX_CREATE_ALWAYS, true, true, ""},        {MOX_OPEN_EXISTING, false, false, nullptr},
      {MOX_OPEN_ALWAYS, false, false, nullptr},   {MOX_OPEN_ALWAYS, true, true, "old"},
      {MOX_TRUNCATE_EXISTING, true, true, ""},    {MOX_TRUNCATE_EXISTING, false, false, nullptr},
      {99, true, true, "old"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creation);
    std::string path = dir_.file("f" + std::to_string(n++));
    if (c.existing) testsupport::WriteFile(path, "old");
    TOrvHandle h = OrvCreateFile_Ctx(io_, path.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 0, nullptr,
                                     c.creation, 0, nullptr);
    EXPECT_EQ(c.opens, h != OrvInvalidFileHandle());
    if (h != OrvInvalidFileHandle()) {
      EXPECT_TRUE(OrvCloseHandle(h));
    }
    EXPECT_EQ(c.content_after != nullptr, testsupport::FileExists(path));
    if (c.content_after != nullptr) {
      EXPECT_EQ(c.content_after, testsupport::ReadFile(path));
    }
  }
  EXPECT_EQ(OrvInvalidFileHandle(), OrvCreateFile_Ctx(nullptr, dir_.file("x").c_str(), 0, 0, nullptr,
                                                      MOX_CREATE_NEW, 0, nullptr));
  uint32_t high = 7;
  EXPECT_EQ(0u, OrvGetFileSize(OrvInvalidFileHandle(), &high));
  EXPECT_EQ(0u, high);
  EXPECT_FALSE(OrvReadFile(OrvInvalidFileHandle(), &high, 1, nullptr, nullptr));
  EXPECT_FALSE(OrvCloseHandle(OrvInvalidFileHandle()));
  EXPECT_EQ(0u, OrvSetFilePointer(OrvInvalidFileHandle(), 0, nullptr, 0));
}

// The delete-on-close and temporary flags remove the file when its handle
// closes; a plain path on disk is never deleted by name.
TEST_F(ContextTest, DeletionOnlyThroughRegisteredNamesAndFlags) {
  std::string flagged = dir_.file("flagged"), named = dir_.file("named"), plain = dir_.file("plain");
  testsupport::WriteFile(plain, "x");
  TOrvHandle h = OrvCreateFile_Ctx(io_, flagged.c_str(), 0, 0, nullptr, MOX_CREATE_NEW, MOX_ATTRIBUTE_TEMPORARY,
                                   nullptr);
  ASSERT_NE(OrvInvalidFileHandle(), h);
  EXPECT_TRUE(OrvCloseHandle(h));
  EXPECT_FALSE(testsupport::FileExists(flagged));

  h = OrvCreateFile_Ctx(io_, named.c_str(), 0, 0, nullptr, MOX_CREATE_NEW, 0, nullptr);
  ASSERT_NE(OrvInvalidFileHandle(), h);
  EXPECT_TRUE(OrvDeleteFile_Ctx(io_, named.c_str()));
  EXPECT_FALSE(testsupport::FileExists(named));  // removed at once, still usable
  uint32_t done = 0;
  EXPECT_TRUE(OrvWriteFile(h, "abc", 3, &done, nullptr));
  EXPECT_EQ(3u, OrvGetFileSize(h, nullptr));
  EXPECT_TRUE(OrvCloseHandle(h));

  EXPECT_FALSE(OrvDeleteFile_Ctx(io_, plain.c_str()));
  EXPECT_TRUE(testsupport::FileExists(plain));
}

// A file opened once is opened again, and its read-only attribute cleared,
// only while its name still leads to it, directly or through links (of the
// name or of a folder on its way): a link to another file, another file, a
// FIFO (never waited for) or a missing name is refused and nothing is
// created or written. The attribute goes back through the hold, wherever
// the file went.
TEST_F(ContextTest, ReopenAndReadOnlyReachOnlyTheFileOpenedFirst) {
  const std::string path = dir_.file("object");
  const std::string other = dir_.file("other");
  const std::string moved = dir_.file("moved");
  const std::string folder = dir_.file("folder");
  const std::string through_folder = dir_.file("via/object");
  enum EChange { eNone, eLink, eLinkToItself, eFolderLink, eRenameOver, eFifo, eRemoved };
  struct Case {
    const char* what;
    EChange change;
    bool reached;  // the name still leads to the file opened first
  } cases[] = {
      {"unchanged", eNone, true},
      {"link to the file itself", eLinkToItself, true},
      {"named through a linked folder", eFolderLink, true},
      {"link to another file", eLink, false},
      {"another file renamed over it", eRenameOver, false},
      {"FIFO", eFifo, false},
      {"removed", eRemoved, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    unlink(moved.c_str());
    unlink(dir_.file("via").c_str());
    testsupport::RemoveTree(folder);
    testsupport::WriteFile(path, "scanned");
    testsupport::WriteFile(other, "other");
    ASSERT_EQ(0, chmod(path.c_str(), 0444));
    ASSERT_EQ(0, chmod(other.c_str(), 0444));
    // The name the walk uses, and where the file opened first is afterwards.
    std::string name = path;
    std::string scanned = path;
    if (c.change == eFolderLink) {
      ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
      ASSERT_EQ(0, rename(path.c_str(), (folder + "/object").c_str()));
      ASSERT_EQ(0, symlink(folder.c_str(), dir_.file("via").c_str()));
      name = through_folder;
      scanned = folder + "/object";
    }
    TOrvHandle first = OrvCreateFile_Ctx(io_, name.c_str(), MOX_GENERIC_READ, 3, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(OrvInvalidFileHandle(), first);
    TOrvFileId id = {0, 0};
    ASSERT_TRUE(OrvGetFileId(first, &id));
    EXPECT_TRUE(OrvCloseHandle(first));
    switch (c.change) {
      case eLink:
        ASSERT_EQ(0, rename(path.c_str(), moved.c_str()));
        ASSERT_EQ(0, symlink(other.c_str(), path.c_str()));
        scanned = moved;
        break;
      case eLinkToItself:
        ASSERT_EQ(0, rename(path.c_str(), moved.c_str()));
        ASSERT_EQ(0, symlink(moved.c_str(), path.c_str()));
        scanned = moved;
        break;
      case eRenameOver:
        ASSERT_EQ(0, link(path.c_str(), moved.c_str()));
        ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
        testsupport::WriteFile(other, "other");
        ASSERT_EQ(0, chmod(other.c_str(), 0444));
        scanned = moved;
        break;
      case eFifo:
        ASSERT_EQ(0, rename(path.c_str(), moved.c_str()));
        ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
        scanned = moved;
        break;
      case eRemoved:
        ASSERT_EQ(0, rename(path.c_str(), moved.c_str()));
        scanned = moved;
        break;
      case eNone:
      case eFolderLink:
        break;
    }
    const int hold = OrvClearReadOnlyOf_Ctx(io_, name.c_str(), id);
    TOrvHandle again = OrvReopenFile_Ctx(io_, name.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, id);
    struct stat info;
    if (c.reached) {
      ASSERT_GE(hold, 0);
      ASSERT_EQ(0, stat(scanned.c_str(), &info));
      EXPECT_EQ(0644u, info.st_mode & 0777);
      ASSERT_NE(OrvInvalidFileHandle(), again);
      uint32_t done = 0;
      EXPECT_TRUE(OrvWriteFile(again, "S", 1, &done, nullptr));
      // The file moves away while the attribute is cleared: it still gets
      // it back, and the name's new file is left alone.
      const std::string away = dir_.file("away");
      ASSERT_EQ(0, rename(scanned.c_str(), away.c_str()));
      unlink(name.c_str());
      ASSERT_EQ(0, symlink(other.c_str(), name.c_str()));
      EXPECT_TRUE(OrvRestoreReadOnly(hold));
      EXPECT_TRUE(OrvCloseHandle(again));
      EXPECT_EQ("Scanned", testsupport::ReadFile(away));
      ASSERT_EQ(0, stat(away.c_str(), &info));
      EXPECT_EQ(0444u, info.st_mode & 0777);
      unlink(away.c_str());
    } else {
      EXPECT_LT(hold, 0);
      EXPECT_EQ(OrvInvalidFileHandle(), again);
      EXPECT_FALSE(OrvRestoreReadOnly(hold));
      EXPECT_EQ("scanned", testsupport::ReadFile(scanned));
      ASSERT_EQ(0, stat(scanned.c_str(), &info));
      EXPECT_EQ(0444u, info.st_mode & 0777);
    }
    EXPECT_EQ("other", testsupport::ReadFile(other));
    ASSERT_EQ(0, stat(other.c_str(), &info));
    EXPECT_EQ(0444u, info.st_mode & 0777);
    if (c.change == eRemoved) {
      EXPECT_FALSE(testsupport::FileExists(path));
    }
    unlink(path.c_str());
  }
}

// A file of a folder held open is opened from that folder as one name of
// it, only when that name is the regular file looked at before: a link
// there (even to that very file), another file, a FIFO (never waited for),
// a missing name or a name with a folder part is refused. The same holds,
// and the file is read, where /proc is not mounted.
TEST_F(ContextTest, OpenInFolderReachesOnlyTheEntryLookedAtWithOrWithoutProc) {
  const std::string folder = dir_.file("vols");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  testsupport::WriteFile(folder + "/part", "volume");
  testsupport::WriteFile(folder + "/other", "other");
  ASSERT_EQ(0, symlink("part", (folder + "/link").c_str()));
  ASSERT_EQ(0, mkfifo((folder + "/fifo").c_str(), 0644));
  struct stat part, fifo;
  ASSERT_EQ(0, stat((folder + "/part").c_str(), &part));
  ASSERT_EQ(0, lstat((folder + "/fifo").c_str(), &fifo));
  const TOrvFileId part_id = {static_cast<uint64_t>(part.st_dev), static_cast<uint64_t>(part.st_ino)};
  const TOrvFileId fifo_id = {static_cast<uint64_t>(fifo.st_dev), static_cast<uint64_t>(fifo.st_ino)};
  struct Case {
    const char* entry;
    TOrvFileId expected;
    bool opened;
  } const cases[] = {
      {"part", part_id, true},   {"link", part_id, false},    {"other", part_id, false},
      {"fifo", fifo_id, false},  {"missing", part_id, false}, {"../vols/part", part_id, false},
  };
  // What each case gave, one line each; the same is expected with and
  // without /proc.
  auto run = [&]() {
    std::string lines;
    const int held = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held < 0) return std::string("cannot hold the folder");
    for (const Case& c : cases) {
      const std::string name = folder + "/" + c.entry;
      TOrvHandle file = OrvOpenInFolder_Ctx(io_, held, c.entry, name.c_str(), MOX_GENERIC_READ, c.expected);
      std::string got = "refused";
      if (file != OrvInvalidFileHandle()) {
        char buffer[16] = {};
        uint32_t done = 0;
        got = OrvReadFile(file, buffer, sizeof(buffer) - 1, &done, nullptr) ? std::string(buffer, done) : "unread";
        OrvCloseHandle(file);
      }
      lines += std::string(c.entry) + ": " + got + "\n";
    }
    close(held);
    return lines;
  };
  std::string expected;
  for (const Case& c : cases) expected += std::string(c.entry) + ": " + (c.opened ? "volume" : "refused") + "\n";
  // Nothing here may wait for good: a FIFO's open that waits ends the test
  // binary (or its child) instead of the run.
  alarm(60);
  EXPECT_EQ(expected, run());
  const std::string hidden = testsupport::InChild([&]() {
    alarm(60);
    const std::string hiding = testsupport::HideProc();
    return hiding.empty() ? run() : hiding;
  });
  alarm(0);
  if (hidden.compare(0, 6, "SKIP: ") == 0) GTEST_SKIP() << hidden.substr(6);
  EXPECT_EQ(expected, hidden) << "without /proc";
}

// Every descriptor the file layer opens for use is close-on-exec, whichever
// way the file is reached: a program the process starts (a notifier, any
// exec) cannot write the file a cure rewrites. Each open of the layer is
// seen on its own: the inner opens (the look through the descriptor that
// OpenIdentified and OpenIdentifiedAt take, the open of a folder's entry
// without /proc, the device's open) are asked for without the flag, which
// the file calls above them add again. Without /proc too, where an open in
// a folder takes its own way. Not seen: the O_PATH looks at a name, which
// open nothing and are closed before their call returns.
TEST_F(ContextTest, EveryOpenIsCloseOnExec) {
  const std::string folder = dir_.file("files");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  const std::string name = folder + "/object";
  testsupport::WriteFile(name, "object");
  struct stat info;
  ASSERT_EQ(0, stat(name.c_str(), &info));
  const TOrvFileId id = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  moxfio_set_temp_path(io_, folder.c_str());
  // One line per way the file was opened: its descriptor's state.
  auto run = [&]() {
    std::string lines;
    auto note_fd = [&lines](const char* way, int fd) {
      const std::string state =
          fd < 0 ? "not opened" : (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? "close-on-exec" : "inherited";
      lines += std::string(way) + ": " + state + "\n";
    };
    auto note = [&note_fd](const char* way, TOrvHandle file) {
      int fd = -1;
      if (file != OrvInvalidFileHandle()) {
        fd = file->Implementation() != nullptr ? file->Implementation()->Descriptor() : -1;
      }
      note_fd(way, fd);
      if (file != OrvInvalidFileHandle()) OrvCloseHandle(file);
    };
    note("by name, read", OrvCreateFile_Ctx(io_, name.c_str(), MOX_GENERIC_READ, 3, nullptr, MOX_OPEN_EXISTING, 0,
                                             nullptr));
    note("by name, read-write", OrvCreateFile_Ctx(io_, name.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3,
                                                   nullptr, MOX_OPEN_EXISTING, 0, nullptr));
    note("created", OrvCreateFile_Ctx(io_, (folder + "/made").c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3,
                                      nullptr, MOX_CREATE_ALWAYS, 0, nullptr));
    note("reopened", OrvReopenFile_Ctx(io_, name.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, id));
    const int held = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    note("in its folder", OrvOpenInFolder_Ctx(io_, held, "object", name.c_str(), MOX_GENERIC_READ, id));
    int fd = moxio::OpenIdentified(name.c_str(), O_RDWR, id);
    note_fd("identified, no flag asked", fd);
    if (fd >= 0) close(fd);
    fd = moxio::OpenIdentifiedAt(held, "object", O_RDWR, id);
    note_fd("identified in its folder, no flag asked", fd);
    if (fd >= 0) close(fd);
    if (held >= 0) close(held);
    moxio::TDiskFile_Posix* temporary = moxio::TDiskFile_Posix::CreateTemp(io_, 0);
    note_fd("temporary", temporary != nullptr ? temporary->Descriptor() : -1);
    if (temporary != nullptr) {
      temporary->Unlink();
      temporary->Close();
      delete temporary;
    }
    fd = moxio::OpenDevice("/dev/null", O_RDONLY);
    note_fd("device, no flag asked", fd);
    if (fd >= 0) close(fd);
    return lines;
  };
  std::string expected;
  for (const char* way : {"by name, read", "by name, read-write", "created", "reopened", "in its folder",
                          "identified, no flag asked", "identified in its folder, no flag asked", "temporary",
                          "device, no flag asked"}) {
    expected += std::string(way) + ": close-on-exec\n";
  }
  EXPECT_EQ(expected, run());
  const std::string hidden = testsupport::InChild([&]() {
    const std::string hiding = testsupport::HideProc();
    return hiding.empty() ? run() : hiding;
  });
  if (hidden.compare(0, 6, "SKIP: ") == 0) GTEST_SKIP() << hidden.substr(6);
  // A reopen by identity needs /proc.
  std::string without_proc = expected;
  for (const std::string way : {"reopened", "identified, no flag asked"}) {
    const std::string line = way + ": close-on-exec";
    without_proc.replace(without_proc.find(line), line.size(), way + ": not opened");
  }
  EXPECT_EQ(without_proc, hidden) << "without /proc";
}

// The read-only attribute cleared for a cure: a file that was changed is
// read-only for everyone afterwards; a file left as it was gets back the
// very mode it had, its group's and others' write permission included.
TEST_F(ContextTest, ClearedReadOnlyGoesBackAsReadOnlyOrAsTheModeBefore) {
  const std::string path = dir_.file("object");
  struct Case {
    mode_t mode;
    mode_t cleared;   // while the attribute is cleared
    mode_t read_only; // given back to a changed file
  } const cases[] = {
      {0444, 0644, 0444}, {0464, 0664, 0444}, {0466, 0666, 0444}, {0400, 0600, 0400}, {0555, 0755, 0555},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    for (bool changed : {false, true}) {
      unlink(path.c_str());
      testsupport::WriteFile(path, "scanned");
      ASSERT_EQ(0, chmod(path.c_str(), c.mode));
      struct stat info;
      ASSERT_EQ(0, stat(path.c_str(), &info));
      const TOrvFileId id = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
      const int hold = OrvClearReadOnlyOf_Ctx(io_, path.c_str(), id);
      ASSERT_GE(hold, 0);
      ASSERT_EQ(0, stat(path.c_str(), &info));
      EXPECT_EQ(c.cleared, info.st_mode & 07777);
      EXPECT_TRUE(changed ? OrvRestoreReadOnly(hold) : OrvGiveBackMode(hold));
      ASSERT_EQ(0, stat(path.c_str(), &info));
      EXPECT_EQ(changed ? c.read_only : c.mode, info.st_mode & 07777) << (changed ? "changed" : "left as it was");
    }
  }
  EXPECT_FALSE(OrvGiveBackMode(-1));
}

// Clearing read-only gives write permission back to the owner only.
TEST_F(ContextTest, AttributesOfPaths) {
  std::string path = dir_.file("a");
  testsupport::WriteFile(path, "x");
  ASSERT_EQ(0, chmod(path.c_str(), 0644));
  struct stat info;
  EXPECT_TRUE(OrvSetFileAttributes_Ctx(io_, path.c_str(), MOX_ATTRIBUTE_READONLY));
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0444u, info.st_mode & 0777);
  EXPECT_TRUE(OrvSetFileAttributes_Ctx(io_, path.c_str(), 0));
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 0777);
  EXPECT_FALSE(OrvSetFileAttributes_Ctx(io_, dir_.file("missing").c_str(), 0));

  EXPECT_EQ(MOX_ATTRIBUTE_DIRECTORY, OrvGetFileAttributes_Ctx(io_, dir_.path().c_str()));
  EXPECT_EQ(0u, OrvGetFileAttributes_Ctx(io_, path.c_str()));
  EXPECT_EQ(0u, OrvGetFileAttributes_Ctx(io_, dir_.file("missing").c_str()));

  char buffer[16];
  char* part = nullptr;
  EXPECT_EQ(15u, OrvGetFullPathName_Ctx(io_, "/some/dir/file.name.long", sizeof(buffer), buffer, &part));
  EXPECT_STREQ("/some/dir/file.", buffer);
  EXPECT_STREQ("file.", part);
  char lower[] = "MiXeD.EXE";
  EXPECT_EQ(lower, OrvStrlwr(lower));
  EXPECT_STREQ("mixed.exe", lower);
}

}  // namespace
