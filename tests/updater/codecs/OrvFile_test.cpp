/*
 * Exercises the Orv file calls on real files in a temporary folder, then the heap allocator behind
 * moxio::IMemFile_Allocator. A handle from OrvCreateFile is compared with OrvInvalidHandle(),
 * passed to OrvReadFile and given back through OrvCloseHandle. Success is the return value and the
 * byte count is separate, so the end of a file (true, 0 bytes) can be told from an error (false, 0
 * bytes).
 */
#include "updater/helper/OrvFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/codecs/CodecFixtures.h"
#include "updater/helper/TTempFileManager.h"

namespace {

// Reads a file the way the signature check does: pieces of up to 8,192
// bytes until a read returns fewer bytes than asked.
bool ReadLikeSignatureCheck(const std::string& path, std::string& content) {
  OrvHandle handle = OrvCreateFile(path.c_str(), ORV_GENERIC_READ, 1, nullptr, ORV_OPEN_EXISTING);
  if (handle == OrvInvalidHandle()) return false;
  std::vector<char> buffer(8192);
  bool ok = true;
  for (;;) {
    uint32_t got = 0;
    if (!OrvReadFile(handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &got)) {
      // Leaves the loop instead of returning, so the handle is still closed after a failed read.
      ok = false;
      break;
    }
    content.append(buffer.data(), got);
    // The piece is appended before this check, so a short last one is not lost. A file of exactly
    // 8,192 bytes takes a second read, which returns 0 bytes.
    if (got < buffer.size()) break;
  }
  EXPECT_TRUE(OrvCloseHandle(handle));
  return ok;
}

TEST(OrvFileTest, ReadsWholeFilesInPieces) {
  testsupport::TempDir dir;
  // The sizes lie around the 8,192-byte piece: 8,191 ends in the first read, 8,193 leaves one byte
  // for the second, and 40,000 is four full pieces and 7,232 bytes.
  for (size_t size : {0, 1, 8191, 8192, 8193, 40000}) {
    SCOPED_TRACE(size);
    std::string data = codectest::PseudoRandomBytes(size, 3);
    std::string path = dir.file("data" + std::to_string(size));
    testsupport::WriteFile(path, data);
    std::string content;
    ASSERT_TRUE(ReadLikeSignatureCheck(path, content));
    EXPECT_EQ(data, content);
  }
}

TEST(OrvFileTest, EmptyFileReadsZeroBytes) {
  testsupport::TempDir dir;
  std::string path = dir.file("empty");
  testsupport::WriteFile(path, "");
  OrvHandle handle = OrvCreateFile(path.c_str(), ORV_GENERIC_READ, 1, nullptr, ORV_OPEN_EXISTING);
  ASSERT_NE(OrvInvalidHandle(), handle);
  EXPECT_STREQ(path.c_str(), handle->path);
  char buffer[16];
  // A start value other than 0 shows that the call itself sets the count.
  uint32_t got = 99;
  EXPECT_TRUE(OrvReadFile(handle, buffer, sizeof(buffer), &got));
  EXPECT_EQ(0u, got);
  // The count pointer is optional.
  EXPECT_TRUE(OrvReadFile(handle, buffer, sizeof(buffer), nullptr));
  EXPECT_TRUE(OrvCloseHandle(handle));
}

TEST(OrvFileTest, InvalidHandlesAndPathsFail) {
  testsupport::TempDir dir;
  std::string missing = dir.file("missing");
  // Cleared first, so that the ENOENT checked below must come from this open.
  errno = 0;
  EXPECT_EQ(OrvInvalidHandle(),
            OrvCreateFile(missing.c_str(), ORV_GENERIC_READ, 1, nullptr, ORV_OPEN_EXISTING));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(testsupport::FileExists(missing));
  EXPECT_EQ(OrvInvalidHandle(), OrvCreateFile(nullptr, ORV_GENERIC_READ, 1, nullptr, ORV_OPEN_EXISTING));

  char buffer[4] = {'a', 'b', 'c', 'd'};
  uint32_t got = 77;
  EXPECT_FALSE(OrvReadFile(OrvInvalidHandle(), buffer, sizeof(buffer), &got));
  // A refused read still sets the count to 0, so a caller looking only at the count does not use
  // stale bytes.
  EXPECT_EQ(0u, got);
  EXPECT_EQ('a', buffer[0]);
  EXPECT_FALSE(OrvReadFile(nullptr, buffer, sizeof(buffer), &got));
  EXPECT_FALSE(OrvCloseHandle(OrvInvalidHandle()));
  EXPECT_FALSE(OrvCloseHandle(nullptr));
}

// POSIX lets a folder be opened for reading but not read as a file, so the error appears at the
// read and not at the open.
TEST(OrvFileTest, ReadOfAFolderFails) {
  testsupport::TempDir dir;
  OrvHandle handle = OrvCreateFile(dir.path().c_str(), ORV_GENERIC_READ, 1, nullptr, ORV_OPEN_EXISTING);
  ASSERT_NE(OrvInvalidHandle(), handle);
  char buffer[16];
  uint32_t got = 5;
  EXPECT_FALSE(OrvReadFile(handle, buffer, sizeof(buffer), &got));
  EXPECT_EQ(0u, got);
  EXPECT_TRUE(OrvCloseHandle(handle));
}

// Each creation value on a missing and on an existing file: whether the call
// succeeds, whether the file exists afterwards and whether its content stays.
TEST(OrvFileTest, CreationValues) {
  const struct {
    uint32_t disposition;
    bool opens_missing;
    bool keeps_content;
  } cases[] = {
      {ORV_CREATE_NEW, true, true},
      {ORV_CREATE_ALWAYS, true, false},
      {ORV_OPEN_EXISTING, false, true},
      {ORV_OPEN_ALWAYS, true, true},
      {ORV_TRUNCATE_EXISTING, false, false},
      {0, false, true},
      {99, false, true},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    // The value is part of the file name because all cases share one folder; a file made by one
    // case must not exist for the next.
    std::string missing = dir.file("new" + std::to_string(c.disposition));
    OrvHandle handle = OrvCreateFile(missing.c_str(), 0xC0000000u, 0, nullptr, c.disposition);
    EXPECT_EQ(c.opens_missing, handle != OrvInvalidHandle());
    EXPECT_EQ(c.opens_missing, testsupport::FileExists(missing));
    if (handle != OrvInvalidHandle()) {
      EXPECT_TRUE(OrvCloseHandle(handle));
    }

    std::string existing = dir.file("old" + std::to_string(c.disposition));
    testsupport::WriteFile(existing, "content");
    handle = OrvCreateFile(existing.c_str(), 0xC0000000u, 0, nullptr, c.disposition);
    // An existing file opens under every value in the table, also under ORV_CREATE_NEW and the
    // unlisted 0 and 99. The values differ here only in whether the content is emptied.
    ASSERT_NE(OrvInvalidHandle(), handle);
    EXPECT_TRUE(OrvCloseHandle(handle));
    EXPECT_EQ(c.keeps_content ? "content" : "", testsupport::ReadFile(existing));
  }
}

TEST(OrvFileTest, CreatedFileModeFollowsAccess) {
  const struct {
    uint32_t access;
    mode_t mode;
  } cases[] = {{ORV_GENERIC_READ, 0400}, {ORV_GENERIC_WRITE, 0200}, {0xC0000000u, 0600}, {0, 0600}};
  testsupport::TempDir dir;
  // A fixed mask makes the result independent of the environment. 022 would let read bits for
  // group and others through, so a mode of 0600 shows that they were never asked for.
  mode_t old_mask = umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access);
    std::string path = dir.file("m" + std::to_string(c.access));
    OrvHandle handle = OrvCreateFile(path.c_str(), c.access, 0, nullptr, ORV_CREATE_ALWAYS);
    ASSERT_NE(OrvInvalidHandle(), handle);
    EXPECT_TRUE(OrvCloseHandle(handle));
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    // Drops the file type bits that st_mode also holds.
    EXPECT_EQ(c.mode, info.st_mode & 0777);
  }
  umask(old_mask);
}

// Opening succeeds, since the file exists and writing was asked for; the access is enforced at the
// read.
TEST(OrvFileTest, WriteOnlyHandleCannotRead) {
  testsupport::TempDir dir;
  std::string path = dir.file("w");
  testsupport::WriteFile(path, "data");
  OrvHandle handle = OrvCreateFile(path.c_str(), ORV_GENERIC_WRITE, 0, nullptr, ORV_OPEN_EXISTING);
  ASSERT_NE(OrvInvalidHandle(), handle);
  char buffer[8];
  EXPECT_FALSE(OrvReadFile(handle, buffer, sizeof(buffer), nullptr));
  EXPECT_TRUE(OrvCloseHandle(handle));
}

TEST(TTempFileManagerTest, HandsOutHeapBlocks) {
  moxio::TTempFileManager manager;
  // The calls go through the interface, as those of a user who knows only IMemFile_Allocator
  // would.
  moxio::IMemFile_Allocator& allocator = manager;
  EXPECT_EQ(nullptr, allocator.New(0, nullptr));
  void* block = allocator.New(100, nullptr);
  ASSERT_NE(nullptr, block);
  std::memset(block, 0x5a, 100);          // the whole block is writable
  allocator.Delete(block, 100, nullptr);  // the sanitizer reports a leak or a bad free
  // A null block is accepted whatever size comes with it.
  allocator.Delete(nullptr, 50, nullptr);
  allocator.Release();

  // The interface can be created on its own but hands out no memory, so a usable allocator has to
  // override New.
  moxio::IMemFile_Allocator base;
  EXPECT_EQ(nullptr, base.New(10, nullptr));
}

}  // namespace
