// Logical files, names and temporary files: the registry, the memory budget
// and the move of a memory temporary file to disk.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/moxio/OrvFile.h"
#include "engine/moxio/TFile.h"
#include "engine/moxio/TMemFile.h"
#include "tests/engine/moxio/MoxioTestSupport.h"

namespace {

using moxiotest::ContextTest;
using moxiotest::Pattern;

// A folder that cannot be opened gives an empty list, just as an empty folder does. The order is
// whatever readdir yields, so callers here look only at emptiness or the count.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// Reads from the handle's present position, so the caller rewinds first. A failed read ends the
// loop just as the end of the file does; the caller notices it as missing content.
std::string ReadAll(TOrvHandle handle) {
  std::string data;
  char piece[3000];
  uint32_t got = 0;
  while (OrvReadFile(handle, piece, sizeof(piece), &got, nullptr) && got > 0) data.append(piece, got);
  return data;
}

class TempFileTest : public ContextTest {};

// A memory temporary file written past its budget goes on on disk under the
// same name, with the same content, size and position, and gives its budget
// back.
TEST_F(TempFileTest, MemoryFileWrittenPastItsBudgetContinuesOnDisk) {
  // The limit is not a plain count of content bytes. Two cases end below theirs, 9000 bytes
  // against 12289 and 23000 against 24576, and are still expected to leave memory.
  struct Case {
    const char* name;
    long limit;
    uint32_t chunk;
    uint32_t total;
    int rewind_to;  // after the first half, continue writing here (-1: no)
  } const cases[] = {
      {"small chunks", 16384, 1000, 40000, -1},
      {"block-sized chunks", 20000, 4096, 30000, -1},
      {"one write across the limit", 16384, 50000, 50000, -1},
      {"rewound before the overflow", 24576, 3000, 36000, 5000},
      {"byte by byte near the limit", 12289, 7, 9000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context and notifier serve all cases, so the notices of the previous case are dropped.
    // The limit is set before the creation, which already picks memory or disk by it.
    notifier_.told.clear();
    moxfio_set_max_memfiles_size(io_, c.limit);
    char name[64];
    TOrvHandle h = OrvCreateTempFile_Ctx(io_, dir_.path().c_str(), "mx", name, sizeof(name));
    ASSERT_NE(OrvInvalidFileHandle(), h);
    ASSERT_EQ(moxio::eRoleTempMemory, h->Role());
    EXPECT_EQ(0, std::string(name).find("temp://file_"));

    std::string expected;
    uint32_t position = 0;
    std::string data = Pattern(c.total, c.chunk);
    for (uint32_t written = 0; written < c.total;) {
      // Fires once. With chunks of 3000 and a total of 36000, written and position are both 18000
      // when the pointer goes back to 5000; from then on both grow by the same step and never meet
      // again.
      if (c.rewind_to >= 0 && written >= c.total / 2 && position == written) {
        ASSERT_EQ(static_cast<uint32_t>(c.rewind_to), OrvSetFilePointer(h, c.rewind_to, nullptr, 0));
        position = c.rewind_to;
      }
      uint32_t n = std::min(c.chunk, c.total - written);
      uint32_t done = 0;
      ASSERT_TRUE(OrvWriteFile(h, data.data() + written, n, &done, nullptr));
      ASSERT_EQ(n, done);
      // The model grows only when a write passes its end; otherwise bytes are replaced in place.
      // In the rewound case the second 18000 bytes land at 5000 to 23000, so the expected size is
      // 23000, not 36000.
      if (expected.size() < position + n) expected.resize(position + n);
      expected.replace(position, n, data, written, n);
      position += n;
      written += n;
    }

    // No memory is held any more, and a file already on disk has no further move to disk to offer.
    EXPECT_EQ(0u, h->Implementation()->GetTempSize());
    EXPECT_FALSE(h->Implementation()->IsConvertableTo(moxio::eImplDiskTemp)) << "still in memory";
    EXPECT_GE(notifier_.Count(INotification_moxio::eResourceMemFiles), 1);
    // Only the implementation behind the handle is exchanged: the same object stays registered
    // under the same name, so handles given out before the move remain valid.
    EXPECT_EQ(h, io_->Files().FindFile(name));
    // Moving by 0 from the current position (method 1) only asks where the pointer is. This has to
    // come before the rewind below, which would hide a position lost in the move.
    EXPECT_EQ(position, OrvSetFilePointer(h, 0, nullptr, 1));
    EXPECT_EQ(expected.size(), OrvGetFileSize(h, nullptr));
    EXPECT_EQ(static_cast<unsigned long>(c.limit), moxfio_get_free_cache_memory(io_));
    ASSERT_EQ(0u, OrvSetFilePointer(h, 0, nullptr, 0));
    // Compared inside EXPECT_TRUE so that a mismatch does not print tens of thousands of binary
    // bytes.
    EXPECT_TRUE(ReadAll(h) == expected);
    // Unlinked at creation: the disk copy never shows in the folder.
    EXPECT_TRUE(Entries(dir_.path()).empty());
    EXPECT_TRUE(OrvCloseHandle(h));
    EXPECT_EQ(nullptr, io_->Files().FindFile(name));
  }
}

// Under budget pressure the registered temporary file holding the most
// memory moves to disk so that a smaller one can grow.
TEST_F(TempFileTest, BudgetPressureMovesTheBiggestOtherFileToDisk) {
  // The two contents add up to exactly 40000, yet they are not expected to fit together: the
  // budget is charged for more than the content bytes. The second file's write therefore has to
  // push the first one out.
  moxfio_set_max_memfiles_size(io_, 40000);
  char big_name[64], small_name[64];
  moxio::TFile* big = moxio::create_temp_file(io_, dir_.path().c_str(), "b", big_name, sizeof(big_name));
  moxio::TFile* small = moxio::create_temp_file(io_, dir_.path().c_str(), "s", small_name, sizeof(small_name));
  ASSERT_NE(nullptr, big);
  ASSERT_NE(nullptr, small);
  std::string big_data = Pattern(24000, 1);
  unsigned long done = 0;
  ASSERT_TRUE(big->Write(big_data.data(), big_data.size(), &done));
  std::string small_data = Pattern(16000, 2);
  ASSERT_TRUE(small->Write(small_data.data(), small_data.size(), &done));
  ASSERT_EQ(small_data.size(), done);

  // The file being written stays in memory while the idle one, which held more, has moved. Its
  // position is checked before it is set to 0 for reading back.
  EXPECT_EQ(0u, big->Implementation()->GetTempSize());
  EXPECT_GT(small->Implementation()->GetTempSize(), 0u);
  EXPECT_EQ(24000, big->Implementation()->GetPosition());
  ASSERT_EQ(0, big->Implementation()->SetPosition(0, moxio::eMoveBegin));
  std::string back(24000, '\0');
  ASSERT_TRUE(big->Implementation()->Read(&back[0], back.size(), &done));
  EXPECT_TRUE(back == big_data);

  // Not unlinked: the disk copy lives in the folder until the file goes.
  EXPECT_EQ(1u, Entries(dir_.path()).size());
  EXPECT_TRUE(big->Close());
  EXPECT_TRUE(small->Close());
}

// When the disk copy cannot be made, the write fails with what went in
// so far and the file stays in memory, whole.
TEST_F(TempFileTest, FailedMoveToDiskLeavesTheMemoryFile) {
  // The folder exists when the file is created and is removed before the budget runs out, so the
  // later move finds no place for its disk copy.
  testsupport::TempDir gone;
  std::string dir = gone.file("sub");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  moxfio_set_max_memfiles_size(io_, 16384);
  char name[64];
  moxio::TFile* file = moxio::create_temp_file(io_, dir.c_str(), "m", name, sizeof(name));
  ASSERT_NE(nullptr, file);
  // rmdir removes only an empty folder, so its success also shows that the memory file has put
  // nothing there yet.
  ASSERT_EQ(0, rmdir(dir.c_str()));
  std::string data = Pattern(7000, 4);
  unsigned long done = 0;
  ASSERT_TRUE(file->Write(data.data(), data.size(), &done));
  // 14000 bytes in all do not fit under the limit of 16384 here, so this write needs the move. It
  // stops partway and reports in done how much was taken.
  EXPECT_FALSE(file->Write(data.data(), data.size(), &done));
  EXPECT_LT(done, data.size());
  EXPECT_GT(file->Implementation()->GetTempSize(), 0u) << "still in memory";
  // The size is checked against done now, because the read below reuses done for its own count.
  uint32_t size = file->Implementation()->GetSize();
  EXPECT_EQ(7000u + done, size);
  std::string back(size, '\0');
  ASSERT_EQ(0, file->Implementation()->SetPosition(0, moxio::eMoveBegin));
  ASSERT_TRUE(file->Implementation()->Read(&back[0], size, &done));
  // The content is the first 7000 bytes followed by the beginning of the same pattern, hence a
  // prefix of two copies.
  EXPECT_TRUE(back == (data + data).substr(0, size));
  EXPECT_TRUE(file->Close());
}

// A memory file that moves to disk before any temporary file was named
// goes to the temporary folder, not to the working folder.
TEST_F(TempFileTest, DiskCopyWithoutAPrefixGoesToTheTemporaryFolder) {
  testsupport::ScopedEnv tmp("TMP", dir_.path().c_str());
  // The budget is ample, so the move below comes from the explicit ConvertTo and not from
  // pressure.
  moxfio_set_max_memfiles_size(io_, 1 << 20);
  moxio::TTempMemFile* memory = moxio::TTempMemFile::Create(&io_->Budget());
  ASSERT_NE(nullptr, memory);
  moxio::TFile* file = moxio::TFile::Create(io_, memory, "temp://own", moxio::eRoleTempMemory);
  ASSERT_NE(nullptr, file);
  unsigned long done = 0;
  ASSERT_TRUE(file->Write("payload", 7, &done));
  ASSERT_TRUE(file->ConvertTo(moxio::eImplDiskTemp));
  std::string made = file->Implementation()->GetLogicalFilename();
  // The slash is part of the comparison, so a sibling folder whose name merely starts the same way
  // does not match.
  EXPECT_EQ(dir_.path() + "/", made.substr(0, dir_.path().size() + 1));
  EXPECT_EQ("payload", testsupport::ReadFile(made));
  // The disk copy still has its name in the folder, so it is unlinked before the object goes; the
  // folder is expected to be empty afterwards.
  EXPECT_TRUE(file->Unlink());
  delete file;
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

TEST_F(TempFileTest, SmallOrZeroBudgetStartsOnDisk) {
  struct Case {
    long limit;
    int notices;
  } const cases[] = {{0, 0}, {4096, 1}, {8192, 1}, {8193, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    notifier_.told.clear();
    moxfio_set_max_memfiles_size(io_, c.limit);
    char name[64];
    moxio::TFile* file = moxio::create_temp_file(io_, dir_.path().c_str(), "z", name, sizeof(name));
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(c.limit > 8192 ? moxio::eRoleTempMemory : moxio::eRoleTempDisk, file->Role());
    EXPECT_EQ(c.notices, notifier_.Count(INotification_moxio::eResourceMemFiles));
    file->Unlink();
    EXPECT_TRUE(file->Close());
  }
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

TEST_F(TempFileTest, NamesOpenByScheme) {
  std::string path = dir_.file("plain.bin");
  testsupport::WriteFile(path, "0123456789");
  std::string url = "file://" + path;

  moxio::TFile* plain = moxio::create_file(io_, path.c_str(), moxio::eOpenExisting, moxio::eAccessReadWrite);
  moxio::TFile* scheme = moxio::create_file(io_, url.c_str(), moxio::eOpenExisting, moxio::eAccessRead);
  ASSERT_NE(nullptr, plain);
  ASSERT_NE(nullptr, scheme);
  EXPECT_NE(plain, scheme);
  EXPECT_EQ(plain, io_->Files().FindFile(path.c_str()));
  EXPECT_EQ(scheme, io_->Files().FindFile(url.c_str()));
  EXPECT_STREQ(path.c_str(), scheme->LogicalName());
  EXPECT_EQ(10u, scheme->Implementation()->GetSize());

  // Open while open: refused; closed: the logical file is gone and the
  // name opens anew.
  EXPECT_EQ(nullptr, moxio::create_file(io_, path.c_str(), moxio::eOpenExisting, moxio::eAccessRead));
  EXPECT_TRUE(plain->Close());
  EXPECT_EQ(nullptr, io_->Files().FindFile(path.c_str()));
  moxio::TFile* again = moxio::create_file(io_, path.c_str(), moxio::eOpenExisting, moxio::eAccessRead);
  ASSERT_NE(nullptr, again);
  EXPECT_TRUE(again->Close());
  EXPECT_TRUE(scheme->Close());

  const std::string refused[] = {
      "",          "temp://file_00000000", "shm://12x", "shm://", "meml://abc", "meml://-1", "meml://0",
      "meml://99999999999999999999999", "file://", path + ".missing",
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nullptr, moxio::create_file(io_, name.c_str(), moxio::eOpenExisting, moxio::eAccessRead));
  }
  EXPECT_EQ(nullptr, moxio::create_file(nullptr, path.c_str(), moxio::eOpenExisting, moxio::eAccessRead));
}

// The path a disk temporary file will try: "<dir>/<prefix><pid><rand><counter>.tmp".
std::string PredictedPath(const std::string& dir, const char* prefix, unsigned random, unsigned counter) {
  // The three numbers follow each other without separators: pid 0x1234, random 0xabc and counter 2
  // give "1234abc0002.tmp". This must stay in step with the engine's own format, or the names
  // planted by the tests below are not the ones it tries.
  char tail[64];
  std::snprintf(tail, sizeof(tail), "%x%x%04x.tmp", static_cast<unsigned>(getpid()), random, counter);
  return dir + "/" + prefix + tail;
}

// A name planted at the path a disk temporary file tries first is skipped,
// never opened: a symbolic link is not followed, another file is not
// touched.
TEST_F(TempFileTest, PlantedNameIsSkippedNotFollowed) {
  enum Kind { kLinkToFile, kDanglingLink, kRegularFile };
  const Kind kinds[] = {kLinkToFile, kDanglingLink, kRegularFile};
  moxfio_set_max_memfiles_size(io_, 0);
  for (Kind kind : kinds) {
    SCOPED_TRACE(kind);
    testsupport::TempDir dir;
    std::string victim = dir.file("victim");
    testsupport::WriteFile(victim, "keep");
    // Seeding twice with the same value lets the test see the number the engine will draw next.
    // Nothing between the second srand and the creation may call rand.
    std::srand(4242);
    unsigned first = static_cast<unsigned>(std::rand());
    std::srand(4242);
    // The counter is read anew for each case, since one context serves all three and its counter
    // is not reset between them.
    std::string planted = PredictedPath(dir.path(), "av", first, io_->DiskNameCounter());
    if (kind == kLinkToFile) {
      ASSERT_EQ(0, symlink(victim.c_str(), planted.c_str()));
    }
    if (kind == kDanglingLink) {
      ASSERT_EQ(0, symlink(dir.file("nowhere").c_str(), planted.c_str()));
    }
    if (kind == kRegularFile) testsupport::WriteFile(planted, "other");

    char name[64];
    moxio::TFile* file = moxio::create_temp_file(io_, dir.path().c_str(), "av", name, sizeof(name));
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(moxio::eRoleTempDisk, file->Role());
    std::string made = file->Implementation()->GetLogicalFilename();
    EXPECT_NE(planted, made);
    unsigned long done = 0;
    ASSERT_TRUE(file->Write("secret", 6, &done));

    struct stat info;
    // lstat looks at the entry itself, so a link at either path would show as a link instead of as
    // its target.
    ASSERT_EQ(0, lstat(made.c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_EQ("keep", testsupport::ReadFile(victim));
    // Creating a file through the dangling link would have made its target appear.
    EXPECT_FALSE(testsupport::FileExists(dir.file("nowhere")));
    ASSERT_EQ(0, lstat(planted.c_str(), &info));
    // The planted entry is still there and of its original kind: a regular file only in the last
    // case, a link in the others.
    EXPECT_EQ(kind == kRegularFile, S_ISREG(info.st_mode));
    if (kind == kRegularFile) {
      EXPECT_EQ("other", testsupport::ReadFile(planted));
    }
    file->Unlink();
    EXPECT_TRUE(file->Close());
  }
}

// A folder where every name the engine would try is taken makes the
// creation fail after a bounded number of attempts.
TEST_F(TempFileTest, EveryNameTakenFailsInsteadOfLooping) {
  moxfio_set_max_memfiles_size(io_, 0);
  std::srand(77);
  // Each attempt uses one random number and one counter value, so the loop draws in the engine's
  // order. The counter starts at 0 because the context is new for this test.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    testsupport::WriteFile(PredictedPath(dir_.path(), "t", static_cast<unsigned>(std::rand()), attempt), "");
  }
  std::srand(77);
  // Filled beforehand so that the empty string below shows that a failed creation clears the
  // buffer.
  char name[64] = "unchanged";
  EXPECT_EQ(nullptr, moxio::create_temp_file(io_, dir_.path().c_str(), "t", name, sizeof(name)));
  EXPECT_STREQ("", name);
  EXPECT_EQ(100u, Entries(dir_.path()).size());
}

TEST_F(TempFileTest, CleanupClosesEveryFileAndResetsTheBudget) {
  moxfio_set_max_memfiles_size(io_, 1 << 20);
  char name[64];
  for (int i = 0; i < 3; ++i) {
    moxio::TFile* file = moxio::create_temp_file(io_, dir_.path().c_str(), "c", name, sizeof(name));
    ASSERT_NE(nullptr, file);
    unsigned long done = 0;
    ASSERT_TRUE(file->Write(Pattern(5000).data(), 5000, &done));
  }
  // Shows that the files are charged to the budget, without which the full budget after the
  // cleanup would prove nothing. The test closes none of them itself; name holds the last one's.
  EXPECT_LT(moxfio_get_free_cache_memory(io_), 1u << 20);
  moxfio_cleanup_memory_files(io_);
  EXPECT_EQ(nullptr, io_->Files().FindFile(name));
  EXPECT_EQ(1u << 20, moxfio_get_free_cache_memory(io_));
}

}  // namespace
