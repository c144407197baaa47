// The journal of one writer's changes to a file: what a restore gives back,
// with and without another writer changing the same file meanwhile, and
// where the former bytes are kept.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/moxio/WriteJournal.h"
#include "tests/engine/moxio/MoxioTestSupport.h"

namespace {

using moxiotest::Pattern;

// The writer's file, its journal, and another writer of the same file (a
// descriptor of its own, as another process has).
// Its members are public: the cases of a table act through them.
class WriteJournalTest : public moxiotest::ContextTest {
 public:
  void SetUp() override {
    ContextTest::SetUp();
    temp_ = dir_.file("temp");
    ASSERT_EQ(0, mkdir(temp_.c_str(), 0700));
    moxfio_set_temp_path(io_, temp_.c_str());
    path_ = dir_.file("object");
  }
  void TearDown() override {
    Close();
    ContextTest::TearDown();
  }

  void Open(const std::string& content) {
    Close();
    testsupport::WriteFile(path_, content);
    file_ = OrvCreateFile_Ctx(io_, path_.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3, nullptr,
                              MOX_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(OrvInvalidFileHandle(), file_);
    journal_ = new TWriteJournal(io_, file_);
  }
  void Close() {
    delete journal_;
    journal_ = nullptr;
    if (file_ != nullptr) {
      EXPECT_TRUE(OrvCloseHandle(file_));
    }
    file_ = nullptr;
  }

  // The writer's write, as the cache writes a block back; false when the
  // journal refused it or it did not reach the file whole.
  bool Write(uint32_t offset, const std::string& data) {
    const uint32_t length = static_cast<uint32_t>(data.size());
    if (!journal_->BeforeWrite(offset, length)) return false;
    uint32_t put = 0;
    bool ok = OrvSetFilePointer(file_, static_cast<int32_t>(offset), nullptr, 0) == offset &&
              OrvWriteFile(file_, data.data(), length, &put, nullptr);
    const bool undisturbed = journal_->Wrote(offset, put, data.data());
    return ok && undisturbed && put == length;
  }
  // The same, with another writer acting while the write is under way:
  // after the journal looked at the file, before the bytes go.
  bool WriteDuring(uint32_t offset, const std::string& data, const std::function<void()>& other) {
    const uint32_t length = static_cast<uint32_t>(data.size());
    if (!journal_->BeforeWrite(offset, length)) return false;
    other();
    uint32_t put = 0;
    bool ok = OrvSetFilePointer(file_, static_cast<int32_t>(offset), nullptr, 0) == offset &&
              OrvWriteFile(file_, data.data(), length, &put, nullptr);
    const bool undisturbed = journal_->Wrote(offset, put, data.data());
    return ok && undisturbed && put == length;
  }

  // Another writer's changes.
  void OtherAppends(const std::string& data) {
    const int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    close(fd);
  }
  void OtherCuts(off_t size) { ASSERT_EQ(0, truncate(path_.c_str(), size)); }
  void OtherWrites(off_t offset, const std::string& data) {
    const int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), pwrite(fd, data.data(), data.size(), offset));
    close(fd);
  }

  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    DIR* folder = opendir(temp_.c_str());
    if (folder == nullptr) return names;
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(folder);
    return names;
  }

  std::string temp_;
  std::string path_;
  TOrvHandle file_ = nullptr;
  TWriteJournal* journal_ = nullptr;
};

// Each case: the file before, the writer's changes and another writer's
// (in their order), then a restore: the file afterwards, and whether the
// restore could give back everything the writer changed.
TEST_F(WriteJournalTest, RestoreGivesBackOnlyWhatTheWriterChanged) {
  using Self = WriteJournalTest;
  const std::string w = Pattern(60000, 11);
  struct Case {
    const char* what;
    std::string before;
    std::function<void(Self*)> changes;
    std::string after;
    bool whole;
  } cases[] = {
      {"nothing written", Pattern(3000, 1), [](Self*) {}, Pattern(3000, 1), true},
      {"overlapping writes", Pattern(40000, 1),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(100, w.substr(0, 20000)));
         EXPECT_TRUE(t->Write(10000, w.substr(1, 20000)));
         EXPECT_TRUE(t->Write(50, w.substr(2, 100)));
         EXPECT_TRUE(t->Write(35000, w.substr(3, 100)));
         EXPECT_TRUE(t->journal_->Verify());
       },
       Pattern(40000, 1), true},
      {"the same range written again and again", Pattern(20000, 2),
       [&w](Self* t) {
         for (int i = 0; i < 5; ++i) EXPECT_TRUE(t->Write(16384, w.substr(i, 3616)));
       },
       Pattern(20000, 2), true},
      {"a write cut short by a file-size limit: only what reached the file is kept", Pattern(10000, 16),
       [&w](Self* t) {
         struct rlimit saved;
         ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
         void (*const old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
         struct rlimit limit = saved;
         limit.rlim_cur = 5000;
         ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
         EXPECT_FALSE(t->Write(3000, w.substr(0, 4000)));
         ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
         signal(SIGXFSZ, old_handler);
         EXPECT_EQ(2000u, t->journal_->KeptBytes());
       },
       Pattern(10000, 16), true},
      {"extended by a write", Pattern(10000, 3),
       [&w](Self* t) { EXPECT_TRUE(t->Write(8000, w.substr(0, 20000))); }, Pattern(10000, 3), true},
      {"written past the end, leaving a gap", Pattern(1000, 4),
       [](Self* t) { EXPECT_TRUE(t->Write(5000, "abc")); }, Pattern(1000, 4), true},
      {"its end set further", Pattern(1000, 5), [](Self* t) { EXPECT_TRUE(t->journal_->SetEnd(3000)); },
       Pattern(1000, 5), true},
      {"its end set shorter as the last change: the cut bytes were not kept", Pattern(9000, 6),
       [](Self* t) {
         EXPECT_TRUE(t->Write(0, "new"));
         EXPECT_TRUE(t->journal_->SetEnd(5000));
       },
       Pattern(5000, 6), false},
      {"another writer appends", Pattern(20000, 7),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 100)));
         t->OtherAppends(std::string(5000, 'A'));
       },
       Pattern(20000, 7) + std::string(5000, 'A'), true},
      {"another writer appends and nothing is written", Pattern(20000, 8),
       [](Self* t) { t->OtherAppends(std::string(5000, 'A')); }, Pattern(20000, 8) + std::string(5000, 'A'),
       true},
      {"another writer appends behind the writer's extension", Pattern(1000, 9),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(900, w.substr(0, 200)));
         t->OtherAppends("AAAA");
       },
       Pattern(1000, 9) + w.substr(100, 100) + "AAAA", false},
      {"another writer cut the file before the first write: it is not written", Pattern(24000, 10),
       [&w](Self* t) {
         t->OtherCuts(12000);
         EXPECT_FALSE(t->Write(0, w.substr(0, 16384)));
       },
       Pattern(12000, 10), true},
      {"another writer cut the file to nothing between two writes: the second is refused", Pattern(24000, 17),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 16384)));
         t->OtherCuts(0);
         EXPECT_FALSE(t->Write(16384, w.substr(0, 7616)));
         EXPECT_FALSE(t->Write(0, "more"));
       },
       "", true},
      {"another writer cut the file inside the next write's range between two writes", Pattern(24000, 18),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 16384)));
         t->OtherCuts(20000);
         EXPECT_FALSE(t->Write(16384, w.substr(0, 7616)));
       },
       Pattern(20000, 18), true},
      {"another writer appends between two writes", Pattern(24000, 19),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 16384)));
         t->OtherAppends("AAAA");
         EXPECT_FALSE(t->Write(16384, w.substr(0, 7616)));
         EXPECT_FALSE(t->journal_->Verify());
       },
       Pattern(24000, 19) + "AAAA", true},
      {"another writer cut the file to nothing while the second write went on: the write refilled it", Pattern(24000, 20),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 16384)));
         // Its first range reads as zeros now, not as the writer's bytes.
         EXPECT_FALSE(t->WriteDuring(16384, w.substr(0, 7616), [t]() { t->OtherCuts(0); }));
         EXPECT_FALSE(t->journal_->Verify());
       },
       std::string(16384, '\0') + Pattern(24000, 20).substr(16384), false},
      {"another writer cut the file to 20,000 while a write went on that a file-size limit cut at 22,000",
       Pattern(24000, 22),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 16384)));
         struct rlimit saved;
         ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
         void (*const old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
         EXPECT_FALSE(t->WriteDuring(16384, w.substr(0, 7616), [t, saved]() {
           t->OtherCuts(20000);
           struct rlimit limit = saved;
           limit.rlim_cur = 22000;
           ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
         }));
         ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
         signal(SIGXFSZ, old_handler);
       },
       // The writer's bytes are given back, but its write made the end,
       // past the cut, which it cannot know.
       Pattern(22000, 22), false},
      {"another writer writes 24 bytes inside a range the writer wrote", Pattern(40000, 23),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 40000)));
         t->OtherWrites(20000, std::string(24, 'O'));
       },
       // Only the 16 KiB that hold them keep the writer's bytes around them.
       Pattern(40000, 23).replace(16384, 16384, w.substr(16384, 16384)).replace(20000, 24, std::string(24, 'O')),
       false},
      {"another writer cut the file to nothing after the writes", Pattern(24000, 12),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 16384)));
         EXPECT_TRUE(t->Write(16384, w.substr(0, 7616)));
         t->OtherCuts(0);
       },
       "", true},
      {"another writer cut the file inside the writes, at a unit's end", Pattern(30000, 13),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 30000)));
         t->OtherCuts(16384);
       },
       Pattern(16384, 13), true},
      // The unit the cut goes through cannot be told from one that another
      // writer wrote into: it keeps what it holds.
      {"another writer cut the file through a unit the writer wrote", Pattern(30000, 24),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 30000)));
         t->OtherCuts(20000);
       },
       Pattern(16384, 24) + w.substr(16384, 3616), false},
      {"another writer wrote into a unit the writer wrote and cut the file through it", Pattern(30000, 25),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 30000)));
         t->OtherWrites(18000, std::string(24, 'O'));
         t->OtherCuts(20000);
       },
       Pattern(16384, 25) + w.substr(16384, 3616).replace(18000 - 16384, 24, std::string(24, 'O')), false},
      {"another writer cut an extended file", Pattern(1000, 14),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 40000)));
         t->OtherCuts(32768);
       },
       Pattern(1000, 14) + w.substr(1000, 31768), false},
      // A write past the end, below which the writer wrote nothing: what
      // another writer did while it went on shows right below it or at the
      // start of the gap it leaves, however the write extends the file
      // again; the other's end is unknown then.
      {"another writer cut the file to nothing while a write past the end went on", Pattern(20000, 26),
       [&w](Self* t) {
         EXPECT_FALSE(t->WriteDuring(49152, w.substr(0, 10854), [t]() { t->OtherCuts(0); }));
         EXPECT_FALSE(t->Write(16384, w.substr(0, 100)));
         EXPECT_FALSE(t->journal_->Verify());
       },
       std::string(20000, '\0'), false},
      {"another writer cut the file to 5,000 bytes while a write at its end went on", Pattern(20000, 30),
       [&w](Self* t) {
         EXPECT_FALSE(t->WriteDuring(20000, w.substr(0, 100), [t]() { t->OtherCuts(5000); }));
       },
       Pattern(5000, 30) + std::string(15000, '\0'), false},
      {"another writer appended a byte while a write past the end went on", Pattern(20000, 27),
       [&w](Self* t) {
         EXPECT_FALSE(t->WriteDuring(49152, w.substr(0, 10854), [t]() { t->OtherAppends("X"); }));
       },
       // What lies past the former end holds the other's byte: nothing is cut.
       Pattern(20000, 27) + "X" + std::string(49152 - 20001, '\0') + w.substr(0, 10854), false},
      // Past the former end, another writer's bytes stay: nothing is cut.
      {"another writer wrote into what the writer appended", Pattern(20000, 28),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(20000, w.substr(0, 40006)));
         t->OtherWrites(50000, std::string(24, 'O'));
       },
       Pattern(20000, 28) + w.substr(0, 40006).replace(30000, 24, std::string(24, 'O')), false},
      {"another writer wrote into the gap that a write past the end left", Pattern(1000, 29),
       [](Self* t) {
         EXPECT_TRUE(t->Write(20000, "abc"));
         t->OtherWrites(5000, "other");
       },
       Pattern(1000, 29) + std::string(4000, '\0') + "other" + std::string(14995, '\0') + "abc", false},
      // A cut and an extension back to the end the writer left, with the
      // other's own bytes: the end shows nothing, the writer's units do
      // (Verify reads them back); they keep what they hold.
      {"another writer cut the file below the writer's first write and wrote its own bytes up to the end, "
       "between two writes within the file", Pattern(40000, 33),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 16384)));
         t->OtherCuts(5000);
         t->OtherWrites(5000, std::string(35000, 'O'));
         EXPECT_TRUE(t->Write(32768, w.substr(0, 100)));
         EXPECT_FALSE(t->journal_->Verify());
       },
       w.substr(0, 5000) + std::string(35000, 'O'), false},
      {"another writer cut the file through the writer's write and wrote its own bytes up to the end, after the "
       "last write", Pattern(30000, 34),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 16384)));
         t->OtherCuts(10000);
         t->OtherWrites(10000, std::string(20000, 'O'));
         EXPECT_FALSE(t->journal_->Verify());
       },
       w.substr(0, 10000) + std::string(20000, 'O'), false},
      // The 16 KiB right below the former end read as zeros before and
      // after the cut; the writer's first bytes went with it.
      {"another writer cut the file to nothing while a write past the end went on, over 16 KiB of zeros",
       Pattern(3616, 35) + std::string(16384, '\0'),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 3616) + std::string(12768, '\0')));
         EXPECT_TRUE(t->WriteDuring(49152, w.substr(0, 100), [t]() { t->OtherCuts(0); }));
         EXPECT_FALSE(t->journal_->Verify());
       },
       std::string(20000, '\0'), false},
      // Where the writer wrote nothing, the journal cannot tell the other's
      // bytes from the file's: they stay, and Verify finds nothing.
      {"another writer cut the file past the writer's write and wrote its own bytes up to the end",
       Pattern(40000, 36),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 100)));
         t->OtherCuts(20000);
         t->OtherWrites(20000, std::string(20000, 'O'));
         EXPECT_TRUE(t->journal_->Verify());
       },
       Pattern(40000, 36).replace(20000, 20000, std::string(20000, 'O')), true},
      {"another writer writes where the writer did not", Pattern(30000, 15),
       [&w](Self* t) {
         EXPECT_TRUE(t->Write(0, w.substr(0, 100)));
         t->OtherWrites(20000, "other");
       },
       Pattern(30000, 15).replace(20000, 5, "other"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.before);
    c.changes(this);
    EXPECT_EQ(c.whole, journal_->Restore());
    EXPECT_EQ(!c.whole, journal_->Changed());
    const std::string now = testsupport::ReadFile(path_);
    EXPECT_EQ(c.after.size(), now.size());
    EXPECT_TRUE(now == c.after);
    Close();
    EXPECT_TRUE(TempEntries().empty());
  }
}

// Writes of every size at every offset, overlapping, extending and within
// the file, in one seeded order: the restore gives back the file exactly,
// and each byte's former value is kept once.
TEST_F(WriteJournalTest, ManyWritesAnywhereAreGivenBackExactly) {
  const std::string before = Pattern(70000, 21);
  Open(before);
  std::mt19937 random(99);
  std::vector<bool> touched(200000, false);
  uint64_t former = 0;
  for (int i = 0; i < 300; ++i) {
    const uint32_t offset = random() % 90000;
    const uint32_t length = 1 + random() % (i % 10 == 0 ? 40000 : 700);
    struct stat info;
    ASSERT_EQ(0, stat(path_.c_str(), &info));
    const uint32_t end_before = static_cast<uint32_t>(info.st_size);
    ASSERT_TRUE(Write(offset, Pattern(length, 100 + i)));
    for (uint32_t at = offset; at < offset + length; ++at) {
      if (!touched[at] && at < end_before) ++former;
      touched[at] = true;
    }
  }
  EXPECT_EQ(former, journal_->KeptBytes());
  // The digests follow every overlap: the restore finds the writer's bytes
  // in every unit, and gives back every former byte.
  EXPECT_TRUE(journal_->Verify());
  EXPECT_TRUE(journal_->Restore());
  EXPECT_TRUE(testsupport::ReadFile(path_) == before);
}

// The former bytes are on disk, in a file of the temporary folder that no
// name leads to (mode 0600), not in memory: consecutive writes are one
// stretch. A commit makes the present state the start; a temporary folder
// whose disk keeps too little free space refuses the write (nothing of it
// may be written) and the file stays as it was.
TEST_F(WriteJournalTest, FormerBytesAreKeptOnDiskInTheTemporaryFolder) {
  const uint32_t total = 4u << 20;
  const std::string before = Pattern(total, 31);
  Open(before);
  const std::string block = Pattern(16384, 32);
  for (uint32_t at = 0; at < total; at += 16384) ASSERT_TRUE(Write(at, block));
  EXPECT_EQ(total, journal_->KeptBytes());
  EXPECT_EQ(1u, journal_->Stretches());
  EXPECT_TRUE(TempEntries().empty());
  // The store is one of the process's descriptors, in the temporary folder,
  // removed from it and readable by its owner only.
  int stores = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds)) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
      if (length <= 0) continue;
      target[length] = '\0';
      if (std::string(target).rfind(temp_ + "/", 0) != 0) continue;
      struct stat info;
      ASSERT_EQ(0, stat(link.c_str(), &info));
      EXPECT_EQ(0600u, info.st_mode & 07777);
      // No program the process starts inherits it.
      EXPECT_NE(0, fcntl(atoi(entry->d_name), F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ(0u, info.st_nlink);
      EXPECT_EQ(static_cast<off_t>(total), info.st_size);
      ++stores;
    }
    closedir(fds);
    EXPECT_EQ(1, stores);
  }

  journal_->Commit();
  EXPECT_EQ(0u, journal_->KeptBytes());
  ASSERT_TRUE(Write(100, "later"));
  EXPECT_TRUE(journal_->Restore());
  std::string committed = before;
  for (uint32_t at = 0; at < total; at += 16384) committed.replace(at, 16384, block);
  EXPECT_TRUE(testsupport::ReadFile(path_) == committed);

  Open(before);
  moxfio_set_temp_disk_min_free(io_, 1u << 20);
  io_->SetFreeSpaceQuery(
      [](void*, const char*, unsigned long* bytes) {
        *bytes = 4096;
        return 0;
      },
      nullptr);
  EXPECT_FALSE(journal_->BeforeWrite(0, 100));
  EXPECT_TRUE(journal_->Restore());
  io_->SetFreeSpaceQuery(nullptr, nullptr);
  EXPECT_TRUE(testsupport::ReadFile(path_) == before);
  EXPECT_GE(notifier_.Count(INotification_moxio::eResourceTempMinFree), 1);
}

// A sparse file whose holes the writer fills, 16 KiB at a time as the cache
// writes back: the restore gives back its bytes and its holes, so that no
// more is allocated than before (where the file system keeps holes).
TEST_F(WriteJournalTest, RestorePunchesTheHolesTheWriterFilled) {
  const uint32_t total = 2u << 20;
  const std::string head = Pattern(65536, 51);
  const std::string tail = Pattern(65536, 52);
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(head.size()), pwrite(fd, head.data(), head.size(), 0));
  ASSERT_EQ(static_cast<ssize_t>(tail.size()), pwrite(fd, tail.data(), tail.size(), total - tail.size()));
  close(fd);
  struct stat before;
  ASSERT_EQ(0, stat(path_.c_str(), &before));
  if (static_cast<uint64_t>(before.st_blocks) * 512 >= total) GTEST_SKIP() << "this file system keeps no holes";
  const std::string content = testsupport::ReadFile(path_);
  file_ = OrvCreateFile_Ctx(io_, path_.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3, nullptr,
                            MOX_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(OrvInvalidFileHandle(), file_);
  journal_ = new TWriteJournal(io_, file_);
  const std::string block = Pattern(16384, 53);
  for (uint32_t at = 0; at < total; at += 16384) ASSERT_TRUE(Write(at, block));
  EXPECT_EQ(total, journal_->KeptBytes());
  struct stat filled;
  ASSERT_EQ(0, stat(path_.c_str(), &filled));
  EXPECT_GT(filled.st_blocks, before.st_blocks);
  EXPECT_TRUE(journal_->Restore());
  struct stat after;
  ASSERT_EQ(0, stat(path_.c_str(), &after));
  EXPECT_LE(after.st_blocks, before.st_blocks);
  EXPECT_TRUE(testsupport::ReadFile(path_) == content);
}

// A sparse file of exactly 4 GiB - 1 bytes, to which another writer
// appends 100 KiB after the writer's first write: the journal reads the
// end whole, so the next write and the cut to half are refused, and the
// restore gives back the first write and keeps the append.
TEST_F(WriteJournalTest, AnEndPast4GiBIsSeenWhole) {
  const int64_t size = 0xFFFFFFFF;
  const std::string head = Pattern(4096, 61);
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, size));
  ASSERT_EQ(static_cast<ssize_t>(head.size()), pwrite(fd, head.data(), head.size(), 0));
  close(fd);
  struct stat info;
  ASSERT_EQ(0, stat(path_.c_str(), &info));
  if (static_cast<uint64_t>(info.st_blocks) * 512 >= (uint64_t{1} << 30)) {
    unlink(path_.c_str());
    GTEST_SKIP() << "this file system keeps no holes";
  }
  file_ = OrvCreateFile_Ctx(io_, path_.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3, nullptr,
                            MOX_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(OrvInvalidFileHandle(), file_);
  journal_ = new TWriteJournal(io_, file_);
  EXPECT_TRUE(Write(0, "new"));
  const std::string appended = Pattern(100 * 1024, 62);
  OtherAppends(appended);
  EXPECT_FALSE(Write(1000, "more"));
  EXPECT_FALSE(journal_->SetEnd(0x7FFFFFFF));
  EXPECT_FALSE(journal_->Verify());
  EXPECT_TRUE(journal_->Restore());
  ASSERT_EQ(0, stat(path_.c_str(), &info));
  EXPECT_EQ(size + static_cast<int64_t>(appended.size()), static_cast<int64_t>(info.st_size));
  const int check = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(check, 0);
  std::string now(head.size(), '\0');
  EXPECT_EQ(static_cast<ssize_t>(now.size()), pread(check, &now[0], now.size(), 0));
  EXPECT_TRUE(now == head);
  std::string tail(appended.size(), '\0');
  EXPECT_EQ(static_cast<ssize_t>(tail.size()), pread(check, &tail[0], tail.size(), size));
  EXPECT_TRUE(tail == appended);
  close(check);
  Close();
  unlink(path_.c_str());
}

// A restore whose writes a file-size limit refuses: where the file already
// holds its former bytes (another writer put them back) nothing needs a
// write and the restore is whole; where it does not, the restore fails and
// says so, and the writer's bytes stay.
TEST_F(WriteJournalTest, RestoreNeedsNoWriteWhereTheBytesAreAsTheyWere) {
  const std::string before = Pattern(30000, 41);
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  void (*const old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  for (bool put_back : {true, false}) {
    SCOPED_TRACE(put_back ? "bytes put back by another writer" : "the writer's bytes there");
    Open(before);
    ASSERT_TRUE(Write(20000, "the writer's bytes"));
    if (put_back) OtherWrites(20000, before.substr(20000, 18));
    struct rlimit limit = saved;
    limit.rlim_cur = 10000;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    const bool whole = journal_->Restore();
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
    EXPECT_EQ(put_back, whole);
    EXPECT_EQ(!put_back, journal_->Changed());
    const std::string expected =
        put_back ? before : std::string(before).replace(20000, 18, "the writer's bytes");
    EXPECT_TRUE(testsupport::ReadFile(path_) == expected);
  }
  signal(SIGXFSZ, old_handler);
}

}  // namespace
