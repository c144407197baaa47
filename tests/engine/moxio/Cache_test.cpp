// The 16 x 16 KiB block cache in front of the engine's file calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "engine/moxio/MoxCache.h"
#include "tests/engine/moxio/MoxioTestSupport.h"

namespace {

using moxiotest::Pattern;

class CacheTest : public moxiotest::ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    cache_ = Cache_Init(io_);
    ASSERT_NE(nullptr, cache_);
  }
  void TearDown() override {
    EXPECT_TRUE(Cache_Destroy(cache_));
    ContextTest::TearDown();
  }

  S_Handle* Open(const std::string& path, uint32_t creation = MOX_OPEN_EXISTING) {
    S_Handle* h = Cache_OrvCreateFile_Ctx(cache_, path.c_str(), MOX_GENERIC_WRITE, 0, nullptr, creation, 0, nullptr);
    EXPECT_NE(CacheInvalidHandle(), h) << path;
    return h;
  }
  // A handle for writing of the file at `path`: by its name, or borrowing a
  // handle that the host opened (*file, which the caller closes after the
  // handle).
  S_Handle* OpenOrBorrow(const std::string& path, bool borrowed, TOrvHandle* file) {
    *file = nullptr;
    if (!borrowed) return Open(path);
    *file = OrvCreateFile_Ctx(io_, path.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3, nullptr,
                              MOX_OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(OrvInvalidFileHandle(), *file) << path;
    return Cache_OrvCreateFile_Ctx(cache_, nullptr, MOX_GENERIC_READ | MOX_GENERIC_WRITE, 0, nullptr, 0, 0,
                                   *file);
  }
  std::string Read(S_Handle* h, uint32_t position, uint32_t count) {
    EXPECT_EQ(position, Cache_OrvSetFilePointer(h, static_cast<int32_t>(position), nullptr, 0));
    std::string out(count, '\0');
    uint32_t done = 0;
    EXPECT_TRUE(Cache_OrvReadFile(h, &out[0], count, &done, nullptr));
    out.resize(done);
    return out;
  }
  bool Write(S_Handle* h, uint32_t position, const std::string& data) {
    if (Cache_OrvSetFilePointer(h, static_cast<int32_t>(position), nullptr, 0) != position) return false;
    uint32_t done = 0;
    return Cache_OrvWriteFile(h, data.data(), static_cast<uint32_t>(data.size()), &done, nullptr) &&
           done == data.size();
  }

  TMoxCache* cache_ = nullptr;
};

// Seventeen handles reading one block each: the seventeenth takes the least
// recently used block, and that block, being dirty, reaches the file first.
TEST_F(CacheTest, SeventeenthHandleEvictsTheLeastRecentlyUsedDirtyBlock) {
  std::vector<std::string> paths;
  std::vector<S_Handle*> handles;
  for (int i = 0; i < 17; ++i) {
    paths.push_back(dir_.file("f" + std::to_string(i)));
    testsupport::WriteFile(paths.back(), Pattern(20000, i));
    handles.push_back(Open(paths.back()));
  }
  ASSERT_TRUE(Write(handles[0], 0, "AAAA"));    // the first write is flushed at once
  ASSERT_TRUE(Write(handles[0], 100, "BBBB"));  // this one stays in the cache
  EXPECT_EQ("AAAA", testsupport::ReadFile(paths[0]).substr(0, 4));
  EXPECT_TRUE(testsupport::ReadFile(paths[0]).substr(100, 4) == Pattern(20000, 0).substr(100, 4));

  for (int i = 1; i < 16; ++i) EXPECT_TRUE(Read(handles[i], 0, 10) == Pattern(10, i));
  EXPECT_TRUE(testsupport::ReadFile(paths[0]).substr(100, 4) == Pattern(20000, 0).substr(100, 4))
      << "a block still cached is not written early";

  EXPECT_TRUE(Read(handles[16], 0, 10) == Pattern(10, 16));
  EXPECT_EQ("BBBB", testsupport::ReadFile(paths[0]).substr(100, 4)) << "dirty block written before reuse";

  // Handle 1's block stayed (no file read); handle 0's must come back from
  // the file, with both writes in it.
  uint64_t before = moxfio_get_bytes_read(io_);
  EXPECT_TRUE(Read(handles[1], 5, 5) == Pattern(10, 1).substr(5));
  EXPECT_EQ(before, moxfio_get_bytes_read(io_));
  std::string head = Read(handles[0], 0, 104);
  EXPECT_EQ(before + MOX_CACHE_BLOCK_SIZE, moxfio_get_bytes_read(io_));
  EXPECT_EQ("AAAA", head.substr(0, 4));
  EXPECT_EQ("BBBB", head.substr(100, 4));

  for (S_Handle* h : handles) EXPECT_TRUE(Cache_OrvCloseHandle(h));
  EXPECT_EQ(20000u, testsupport::ReadFile(paths[0]).size());
}

// A block taken for writing may have held another file's bytes: the gap
// between the old end and a write past it must reach the file as zeros.
TEST_F(CacheTest, WritePastTheEndLeavesZerosInTheGap) {
  std::string junk_path = dir_.file("junk");
  testsupport::WriteFile(junk_path, std::string(MOX_CACHE_BLOCKS * MOX_CACHE_BLOCK_SIZE, 'J'));
  struct Case {
    uint32_t position;
  } const cases[] = {{100}, {16380}, {20000}, {40000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    // Fill every block of the cache with another file's bytes.
    S_Handle* junk = Open(junk_path);
    uint32_t total = MOX_CACHE_BLOCKS * MOX_CACHE_BLOCK_SIZE;
    EXPECT_EQ(total, Read(junk, 0, total).size());
    EXPECT_TRUE(Cache_OrvCloseHandle(junk));

    std::string path = dir_.file("target" + std::to_string(c.position));
    testsupport::WriteFile(path, "bbbbbbbbbb");
    S_Handle* h = Open(path);
    ASSERT_TRUE(Write(h, c.position, "XXXXX"));
    EXPECT_EQ(c.position + 5, Cache_OrvGetFileSize(h, nullptr));
    EXPECT_TRUE(Cache_OrvCloseHandle(h));
    std::string expected = "bbbbbbbbbb" + std::string(c.position - 10, '\0') + "XXXXX";
    EXPECT_TRUE(testsupport::ReadFile(path) == expected);
  }
}

// Bytes between a block's old end and a logical size that grew further on
// belong to the gap: a read goes through them as zeros, and so does the
// file once closed.
TEST_F(CacheTest, ReadAcrossAnOldEndInsideTheFileGivesZeros) {
  struct Case {
    const char* name;
    uint32_t first_write;  // 0: the file is only read first
    uint32_t cut_to;       // 0: the end is not moved back
  } const cases[] = {
      {"block read, then a write further on", 0, 0},
      {"block written back at the old end", 40, 0},
      {"end moved back inside a written block", 40, 20},
      {"end moved back before a written block", 30000, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.file("old-end");
    testsupport::WriteFile(path, std::string(100, 'o'));
    S_Handle* h = Open(path);
    std::string expected(100, 'o');
    if (c.first_write != 0) {
      ASSERT_TRUE(Write(h, c.first_write, "wwww"));  // first write: written back at once
      if (expected.size() < c.first_write) expected.resize(c.first_write, '\0');
      expected.replace(c.first_write, 4, "wwww");
    } else {
      EXPECT_EQ(expected, Read(h, 0, 100));
    }
    if (c.cut_to != 0) {
      ASSERT_EQ(c.cut_to, Cache_OrvSetFilePointer(h, static_cast<int32_t>(c.cut_to), nullptr, 0));
      ASSERT_TRUE(Cache_OrvSetEndOfFile(h));
      expected.resize(c.cut_to);
    }
    ASSERT_TRUE(Write(h, 50000, "Z"));
    expected.resize(50000, '\0');
    expected += "Z";
    EXPECT_TRUE(Read(h, 0, 60000) == expected);
    EXPECT_TRUE(Cache_OrvCloseHandle(h));
    EXPECT_TRUE(testsupport::ReadFile(path) == expected);
  }
}

TEST_F(CacheTest, ReadsStopAtTheLogicalSize) {
  std::string path = dir_.file("twenty");
  std::string data = Pattern(20000, 3);
  testsupport::WriteFile(path, data);
  S_Handle* h = Open(path);
  EXPECT_TRUE(Read(h, 16380, 10) == data.substr(16380, 10));
  EXPECT_EQ(20000u, moxfio_get_bytes_read(io_)) << "two blocks, each read once";
  EXPECT_TRUE(Read(h, 19990, 100) == data.substr(19990));
  EXPECT_EQ("", Read(h, 20000, 10));
  EXPECT_EQ(20000u, moxfio_get_bytes_read(io_));
  EXPECT_TRUE(Cache_OrvCloseHandle(h));
}

TEST_F(CacheTest, FilePointerMovesWithinBoundsOnly) {
  std::string path = dir_.file("p");
  testsupport::WriteFile(path, std::string(1000, 'p'));
  S_Handle* h = Open(path);
  ASSERT_EQ(50u, Cache_OrvSetFilePointer(h, 50, nullptr, 0));
  struct Case {
    int32_t distance;
    uint32_t method;
    uint32_t result;
  } const cases[] = {
      {-1, 0, MOX_INVALID_POSITION}, {-51, 1, MOX_INVALID_POSITION}, {-1001, 2, MOX_INVALID_POSITION},
      {0, 3, MOX_INVALID_POSITION},  {-50, 1, 0},                    {5, 2, 1005},
      {10, 1, 1015},                 {INT_MAX, 0, 0x7FFFFFFFu},      {INT_MAX, 1, 0xFFFFFFFEu},
      {1, 1, MOX_INVALID_POSITION},
  };
  uint32_t position = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    EXPECT_EQ(c.result, Cache_OrvSetFilePointer(h, c.distance, nullptr, c.method));
    if (c.result != MOX_INVALID_POSITION) position = c.result;
    EXPECT_EQ(position, Cache_OrvSetFilePointer(h, 0, nullptr, 1));
  }
  EXPECT_TRUE(Cache_OrvCloseHandle(h));
  EXPECT_EQ(MOX_INVALID_POSITION, Cache_OrvSetFilePointer(nullptr, 0, nullptr, 0));
  EXPECT_EQ(MOX_INVALID_POSITION, Cache_OrvGetFileSize(CacheInvalidHandle(), nullptr));
}

TEST_F(CacheTest, SizeChangesReachTheFileExactly) {
  std::string path = dir_.file("grow");
  S_Handle* h = Open(path, MOX_CREATE_ALWAYS);
  std::string data = Pattern(40000, 8);
  ASSERT_TRUE(Write(h, 0, data));
  EXPECT_TRUE(Cache_OrvCloseHandle(h));
  EXPECT_TRUE(testsupport::ReadFile(path) == data);

  h = Open(path);
  ASSERT_EQ(5000u, Cache_OrvSetFilePointer(h, 5000, nullptr, 0));
  EXPECT_TRUE(Cache_OrvSetEndOfFile(h));
  EXPECT_EQ(5000u, Cache_OrvGetFileSize(h, nullptr));
  EXPECT_EQ("", Read(h, 5000, 10));
  EXPECT_TRUE(Cache_OrvCloseHandle(h));
  EXPECT_TRUE(testsupport::ReadFile(path) == data.substr(0, 5000));
}

// A rewrite whose write-back the file refuses part of the way (a file-size
// limit, as a full disk or a quota refuses it: the first block, a later one
// or the end) leaves the file with the bytes and size it had, whether the
// handle opened the file or borrowed the host's; without the limit the same
// rewrite reaches the file exactly, a gap it left reading as zeros. A commit
// makes the file's state the one a later failure gives back, and a revert
// gives back what a rewrite wrote so far.
TEST_F(CacheTest, RewriteThatCannotBeWrittenBackLeavesTheFileAsItWas) {
  struct Case {
    const char* what;
    std::string before;
    std::function<bool(S_Handle*)> rewrite;
    std::string after;
    std::vector<rlim_t> limits;
  } cases[] = {
      {"cut and written shorter", Pattern(40000, 1),
       [this](S_Handle* h) {
         return Cache_OrvSetFilePointer(h, 0, nullptr, 0) == 0 && Cache_OrvSetEndOfFile(h) &&
                Write(h, 0, Pattern(30000, 2));
       },
       Pattern(30000, 2), {0, 16384, 20000}},
      {"grown", Pattern(10000, 3), [this](S_Handle* h) { return Write(h, 0, Pattern(50000, 4)); },
       Pattern(50000, 4), {0, 10000, 30000}},
      {"cut, then written after a gap", Pattern(40000, 5),
       [this](S_Handle* h) {
         return Cache_OrvSetFilePointer(h, 0, nullptr, 0) == 0 && Cache_OrvSetEndOfFile(h) && Write(h, 20000, "abc");
       },
       std::string(20000, '\0') + "abc", {0, 10000}},
      {"written, then cut", Pattern(40000, 6),
       [this](S_Handle* h) {
         return Write(h, 100, "x") && Cache_OrvSetFilePointer(h, 20000, nullptr, 0) == 20000 &&
                Cache_OrvSetEndOfFile(h);
       },
       Pattern(40000, 6).replace(100, 1, "x").substr(0, 20000), {0, 5000}},
  };
  const std::string path = dir_.file("rewritten");
  for (const Case& c : cases) {
    for (bool borrowed : {false, true}) {
      for (size_t run = 0; run <= c.limits.size(); ++run) {
        const bool limited = run < c.limits.size();
        SCOPED_TRACE(std::string(c.what) + (borrowed ? ", the host's handle" : ", by name") +
                     (limited ? ", limit " + std::to_string(c.limits[run]) : ", no limit"));
        testsupport::WriteFile(path, c.before);
        TOrvHandle file = nullptr;
        S_Handle* h = OpenOrBorrow(path, borrowed, &file);
        ASSERT_NE(CacheInvalidHandle(), h);
        struct rlimit before;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        void (*const old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        if (limited) {
          struct rlimit limit = before;
          limit.rlim_cur = c.limits[run];
          ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        const bool rewritten = c.rewrite(h);
        bool changed = true;
        const bool closed = Cache_OrvCloseHandle(h, &changed);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
        signal(SIGXFSZ, old_handler);
        if (file != nullptr) {
          EXPECT_TRUE(OrvCloseHandle(file));
        }
        const std::string now = testsupport::ReadFile(path);
        if (limited) {
          EXPECT_FALSE(rewritten && closed);
          EXPECT_FALSE(changed);
          EXPECT_EQ(now.size(), c.before.size());
          EXPECT_TRUE(now == c.before);
        } else {
          EXPECT_TRUE(rewritten);
          EXPECT_TRUE(closed);
          EXPECT_TRUE(changed);
          EXPECT_EQ(now.size(), c.after.size());
          EXPECT_TRUE(now == c.after);
        }
      }
    }
  }

  // Committed, then rewritten again and reverted: the file is as committed,
  // and the handle reads it so.
  testsupport::WriteFile(path, Pattern(40000, 7));
  S_Handle* h = Open(path);
  ASSERT_NE(CacheInvalidHandle(), h);
  ASSERT_TRUE(Write(h, 0, "first"));
  EXPECT_TRUE(Cache_OrvCommit(h));
  const std::string committed = Pattern(40000, 7).replace(0, 5, "first");
  EXPECT_TRUE(testsupport::ReadFile(path) == committed);
  ASSERT_EQ(0u, Cache_OrvSetFilePointer(h, 0, nullptr, 0));
  ASSERT_TRUE(Cache_OrvSetEndOfFile(h));
  ASSERT_TRUE(Write(h, 30000, Pattern(20000, 8)));
  EXPECT_TRUE(Cache_OrvRevert(h));
  EXPECT_EQ(40000u, Cache_OrvGetFileSize(h, nullptr));
  EXPECT_EQ(committed.substr(29990, 20), Read(h, 29990, 20));
  bool changed = false;
  EXPECT_TRUE(Cache_OrvCloseHandle(h, &changed));
  EXPECT_TRUE(changed);  // by the commit
  EXPECT_TRUE(testsupport::ReadFile(path) == committed);
}

// A revert gives back only what the handle changed: another process's
// append to a file the handle never wrote stays, and so does its cut of a
// file the handle wrote (nothing is extended again), by name and through
// the host's handle.
TEST_F(CacheTest, RevertKeepsWhatAnotherProcessChanged) {
  const std::string path = dir_.file("shared");
  for (bool borrowed : {false, true}) {
    for (bool written : {false, true}) {
      SCOPED_TRACE(std::string(borrowed ? "the host's handle" : "by name") +
                   (written ? ", written, then cut by another process" : ", appended to by another process"));
      testsupport::WriteFile(path, Pattern(24000, 9));
      TOrvHandle file = nullptr;
      S_Handle* h = OpenOrBorrow(path, borrowed, &file);
      ASSERT_NE(CacheInvalidHandle(), h);
      std::string expected;
      if (written) {
        ASSERT_TRUE(Write(h, 0, Pattern(20000, 10)));  // the first write reaches the file at once
        // At a unit's end: a unit that the cut went through would not be
        // told from one another process wrote into (see WriteJournal.h).
        ASSERT_EQ(0, truncate(path.c_str(), 16384));
        expected = Pattern(16384, 9);
      } else {
        testsupport::WriteFile(path, Pattern(24000, 9) + "appended");
        expected = Pattern(24000, 9) + "appended";
      }
      EXPECT_TRUE(Cache_OrvRevert(h));
      EXPECT_EQ(expected.size(), Cache_OrvGetFileSize(h, nullptr));
      bool changed = true;
      EXPECT_TRUE(Cache_OrvCloseHandle(h, &changed));
      EXPECT_FALSE(changed);
      if (file != nullptr) {
        EXPECT_TRUE(OrvCloseHandle(file));
      }
      const std::string now = testsupport::ReadFile(path);
      EXPECT_EQ(expected.size(), now.size());
      EXPECT_TRUE(now == expected);
    }
  }
}

// Another process that cuts the file and extends it again to the end it
// had, with zeros or with bytes of its own, before the handle's first
// write-back, while the first or the second goes on, between them, or
// after the last: the end looks as the handle left it throughout, and the
// commit goes through exactly when every block that the handle wrote back
// still holds its bytes; what the other left elsewhere stays either way
// (MoxCache.h). Two rewrites, each after the whole file was read as a scan
// reads it: two blocks within a file of four, and one over a file whose
// last 32 KiB are zeros that it makes longer, its second write-back making
// the end.
TEST_F(CacheTest, CommitGoesThroughOnlyWhereTheBlocksWrittenBackHoldTheHandlesBytes) {
  // Acts at the n-th write of the object (while that write goes on).
  struct TObjectWrites {
    std::string path;
    int writes = 0;
    int at = 0;
    std::function<void()> act;
    static int Query(void* context, const char* path, unsigned long* bytes) {
      TObjectWrites* self = static_cast<TObjectWrites*>(context);
      if (path != nullptr && self->path == path && ++self->writes == self->at) self->act();
      *bytes = 1ul << 30;
      return moxio::eFreeSpaceOk;
    }
  };
  struct Rewrite {
    const char* what;
    std::string before;
    std::vector<std::pair<uint32_t, std::string>> writes;  // the first reaches the file at once
  } rewrites[] = {
      {"two blocks of four", Pattern(65536, 41), {{0, Pattern(100, 42)}, {32768, Pattern(100, 43)}}},
      {"longer, over 32 KiB of zeros", Pattern(16384, 44) + std::string(32768, '\0'),
       {{0, Pattern(100, 45)}, {49152, Pattern(100, 46)}}},
  };
  enum { kBeforeFirst, kDuringFirst, kBetween, kDuringSecond, kAfterLast };
  const char* const moments[] = {"before the first write-back", "while the first goes on", "between the two",
                                 "while the second goes on", "after the last"};
  const std::string path = dir_.file("shared");
  moxfio_set_temp_disk_min_free(io_, 4);
  for (const Rewrite& r : rewrites) {
    std::string intended = r.before;
    for (const auto& w : r.writes) {
      if (intended.size() < w.first + w.second.size()) intended.resize(w.first + w.second.size(), '\0');
      intended.replace(w.first, w.second.size(), w.second);
    }
    // Each block is written back whole, up to the end.
    std::vector<bool> written(intended.size(), false);
    for (const auto& w : r.writes) {
      const uint32_t block = w.first - w.first % 16384;
      for (uint32_t at = block; at < block + 16384 && at < intended.size(); ++at) written[at] = true;
    }
    for (int moment = kBeforeFirst; moment <= kAfterLast; ++moment) {
      for (off_t cut : {0, 5000, 20000, 40000}) {
        for (bool own_bytes : {false, true}) {
          SCOPED_TRACE(std::string(r.what) + ", " + moments[moment] + ", cut to " + std::to_string(cut) +
                       (own_bytes ? ", its own bytes up to the end" : ", zeros up to the end"));
          testsupport::WriteFile(path, r.before);
          bool acted = false;
          auto other = [&]() {
            acted = true;
            struct stat info;
            ASSERT_EQ(0, stat(path.c_str(), &info));
            ASSERT_EQ(0, truncate(path.c_str(), cut));
            if (own_bytes) {
              const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
              ASSERT_GE(fd, 0);
              const std::string bytes(info.st_size - cut, 'O');
              EXPECT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), cut));
              close(fd);
            }
            ASSERT_EQ(0, truncate(path.c_str(), info.st_size));
          };
          TObjectWrites hook;
          hook.path = path;
          hook.at = moment == kDuringFirst ? 1 : moment == kDuringSecond ? 2 : 0;
          hook.act = other;
          io_->SetFreeSpaceQuery(&TObjectWrites::Query, &hook);
          S_Handle* h = Open(path);
          ASSERT_NE(CacheInvalidHandle(), h);
          EXPECT_TRUE(Read(h, 0, static_cast<uint32_t>(r.before.size())) == r.before);
          if (moment == kBeforeFirst) other();
          bool ok = true;
          for (const auto& w : r.writes) {
            ok = Write(h, w.first, w.second) && ok;
            if (moment == kBetween && !acted) other();
          }
          ok = Cache_OrvFlush(h) && ok;
          if (moment == kAfterLast) other();
          ok = Cache_OrvCloseHandle(h) && ok;
          io_->SetFreeSpaceQuery(nullptr, nullptr);
          ASSERT_TRUE(acted);
          const std::string now = testsupport::ReadFile(path);
          bool holds = now.size() == intended.size();
          for (size_t at = 0; holds && at < now.size(); ++at) holds = !written[at] || now[at] == intended[at];
          EXPECT_EQ(holds, ok);
        }
      }
    }
  }
}

// A commit reads back what the handle wrote, which moves the file's own
// position: a read after it still finds the bytes it asks for, where the
// handle's last read had left that position elsewhere.
TEST_F(CacheTest, ReadAfterACommitFindsItsBytes) {
  const std::string path = dir_.file("read-after");
  const std::string before = Pattern(65536, 47);
  testsupport::WriteFile(path, before);
  S_Handle* h = Open(path);
  ASSERT_NE(CacheInvalidHandle(), h);
  ASSERT_TRUE(Write(h, 0, "first"));  // reaches the file at once
  EXPECT_EQ(before.substr(16384, 100), Read(h, 16384, 100));
  EXPECT_TRUE(Cache_OrvCommit(h));
  EXPECT_EQ(before.substr(32768, 100), Read(h, 32768, 100));
  EXPECT_TRUE(Cache_OrvCloseHandle(h));
  EXPECT_TRUE(testsupport::ReadFile(path) == std::string(before).replace(0, 5, "first"));
}

// A borrowed handle is read from its start and given back, open, at the
// position it had.
TEST_F(CacheTest, BorrowedHandleIsGivenBackWhereItWas) {
  std::string path = dir_.file("borrowed");
  testsupport::WriteFile(path, "0123456789");
  TOrvHandle file = OrvCreateFile_Ctx(io_, path.c_str(), MOX_GENERIC_READ, 0, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(OrvInvalidFileHandle(), file);
  ASSERT_EQ(7u, OrvSetFilePointer(file, 7, nullptr, 0));
  S_Handle* h = Cache_OrvCreateFile_Ctx(cache_, nullptr, MOX_GENERIC_READ, 0, nullptr, 0, 0, file);
  ASSERT_NE(CacheInvalidHandle(), h);
  EXPECT_EQ("0123", Read(h, 0, 4));
  EXPECT_TRUE(Cache_OrvCloseHandle(h));
  EXPECT_EQ(7u, OrvSetFilePointer(file, 0, nullptr, 1));
  EXPECT_TRUE(OrvCloseHandle(file));
}

// Positions past 2 GiB and past 4 GiB, in a sparse file of 5 GiB: the file
// calls and the cache reach every byte there through the high halves of
// positions and sizes (a borrowed handle is given back where it was), their
// 32-bit forms fail rather than wrap, and a journaled handle writes, commits
// and gives back within 4 GiB, refusing what lies past it before the file
// changes.
TEST_F(CacheTest, PositionsPast2And4GiBReachTheirBytes) {
  const std::string path = dir_.file("sparse");
  const int64_t size = 0x140000000 + 100;
  struct Mark {
    int64_t at;
    std::string bytes;
  } const marks[] = {
      {0x7FFFFFFC, "across 2 GiB"}, {0xC0000003, "at 3 GiB"}, {0xFFFFFFFC, "across 4 GiB"}, {0x140000000, "at 5 GiB"}};
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, size));
  for (const Mark& m : marks) {
    ASSERT_EQ(static_cast<ssize_t>(m.bytes.size()), pwrite(fd, m.bytes.data(), m.bytes.size(), m.at));
  }
  auto on_disk = [fd](int64_t at, size_t count) {
    std::string bytes(count, '\0');
    bytes.resize(std::max<ssize_t>(0, pread(fd, &bytes[0], count, at)));
    return bytes;
  };
  auto high_of = [](int64_t at) { return static_cast<int32_t>(at >> 32); };
  auto low_of = [](int64_t at) { return static_cast<int32_t>(static_cast<uint32_t>(at)); };

  TOrvHandle file = OrvCreateFile_Ctx(io_, path.c_str(), MOX_GENERIC_READ, 0, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(OrvInvalidFileHandle(), file);
  uint32_t size_high = 7;
  EXPECT_EQ(0x40000064u, OrvGetFileSize(file, &size_high));
  EXPECT_EQ(1u, size_high);
  EXPECT_EQ(0xFFFFFFFFu, OrvGetFileSize(file, nullptr));
  for (const Mark& m : marks) {
    SCOPED_TRACE(m.bytes);
    int32_t high = high_of(m.at);
    EXPECT_EQ(static_cast<uint32_t>(m.at), OrvSetFilePointer(file, low_of(m.at), &high, 0));
    EXPECT_EQ(high_of(m.at), high);
    std::string got(m.bytes.size(), '\0');
    uint32_t done = 0;
    EXPECT_TRUE(OrvReadFile(file, &got[0], static_cast<uint32_t>(got.size()), &done, nullptr));
    EXPECT_EQ(m.bytes, got);
  }
  int32_t high = -1;
  EXPECT_EQ(0x40000000u, OrvSetFilePointer(file, -100, &high, 2));
  EXPECT_EQ(1, high);
  high = 0;
  ASSERT_EQ(0xFFFFFFF0u, OrvSetFilePointer(file, low_of(0xFFFFFFF0), &high, 0));
  EXPECT_EQ(0, high);
  // Without the high half the result must fit in 32 bits.
  EXPECT_EQ(MOX_INVALID_POSITION, OrvSetFilePointer(file, 16, nullptr, 1));
  EXPECT_EQ(MOX_INVALID_POSITION, OrvSetFilePointer(file, -100, nullptr, 2));
  EXPECT_EQ(0xFFFFFFF0u, OrvSetFilePointer(file, 0, nullptr, 1));
  EXPECT_TRUE(OrvCloseHandle(file));

  // The cache, by name and borrowing the host's handle, which stands past
  // 4 GiB.
  for (bool borrowed : {false, true}) {
    SCOPED_TRACE(borrowed);
    S_Handle* h = CacheInvalidHandle();
    if (borrowed) {
      file = OrvCreateFile_Ctx(io_, path.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3, nullptr,
                               MOX_OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(OrvInvalidFileHandle(), file);
      high = 1;
      ASSERT_EQ(50u, OrvSetFilePointer(file, 50, &high, 0));
      h = Cache_OrvCreateFile_Ctx(cache_, nullptr, MOX_GENERIC_READ | MOX_GENERIC_WRITE, 0, nullptr, 0, 0, file);
    } else {
      h = Open(path);
    }
    ASSERT_NE(CacheInvalidHandle(), h);
    size_high = 7;
    EXPECT_EQ(0x40000064u, Cache_OrvGetFileSize(h, &size_high));
    EXPECT_EQ(1u, size_high);
    EXPECT_EQ(0xFFFFFFFFu, Cache_OrvGetFileSize(h, nullptr));
    auto seek = [h, &high_of, &low_of](int64_t at) {
      int32_t high = high_of(at);
      return Cache_OrvSetFilePointer(h, low_of(at), &high, 0) == static_cast<uint32_t>(at) && high == high_of(at);
    };
    auto read = [h, &seek](int64_t at, uint32_t count) {
      std::string out(count, '\0');
      uint32_t done = 0;
      if (!seek(at) || !Cache_OrvReadFile(h, &out[0], count, &done, nullptr)) return std::string("(failed)");
      out.resize(done);
      return out;
    };
    auto write = [h, &seek](int64_t at, const std::string& bytes) {
      uint32_t done = 0;
      return seek(at) && Cache_OrvWriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &done, nullptr) &&
             done == bytes.size();
    };
    for (const Mark& m : marks) EXPECT_EQ(on_disk(m.at, 16), read(m.at, 16));
    EXPECT_EQ(std::string(10, '\0') + "at", read(0x140000000 - 10, 12));
    EXPECT_EQ("", read(size, 1));
    // Without the high half a move whose result passes 32 bits fails.
    ASSERT_TRUE(seek(0xFFFFFFF0));
    EXPECT_EQ(MOX_INVALID_POSITION, Cache_OrvSetFilePointer(h, 16, nullptr, 1));
    EXPECT_EQ(MOX_INVALID_POSITION, Cache_OrvSetFilePointer(h, 0, nullptr, 2));
    EXPECT_EQ(0xFFFFFFF0u, Cache_OrvSetFilePointer(h, 0, nullptr, 1));

    // Within 4 GiB a write reaches the file, and one given back is gone.
    const std::string kept = borrowed ? "kept, borrowed" : "kept, by name";
    ASSERT_TRUE(write(0x7FFFFFF0, std::string(40, 'R')));
    ASSERT_TRUE(write(0xC0000003, kept));
    EXPECT_TRUE(Cache_OrvCommit(h));
    EXPECT_EQ(std::string(40, 'R'), on_disk(0x7FFFFFF0, 40));
    ASSERT_TRUE(write(0x7FFFFFF8, "undone"));
    ASSERT_TRUE(write(0xBFFFFFF0, std::string(20000, 'U')));
    EXPECT_TRUE(Cache_OrvRevert(h));
    EXPECT_EQ(std::string(40, 'R'), on_disk(0x7FFFFFF0, 40));
    EXPECT_EQ(std::string(19, '\0') + kept, on_disk(0xBFFFFFF0, 19 + kept.size()));
    // Past 4 GiB - 1 the journaled handle refuses before the file changes.
    EXPECT_FALSE(write(0xFFFFFFFC, "XXXXXXXX"));
    EXPECT_FALSE(write(0x140000000, "XXXXXXXX"));
    ASSERT_TRUE(seek(0x100000000));
    EXPECT_FALSE(Cache_OrvSetEndOfFile(h));
    EXPECT_TRUE(Cache_OrvCloseHandle(h));
    if (borrowed) {
      high = 0;
      EXPECT_EQ(50u, OrvSetFilePointer(file, 0, &high, 1));
      EXPECT_EQ(1, high);
      EXPECT_TRUE(OrvCloseHandle(file));
    }
    struct stat info;
    ASSERT_EQ(0, fstat(fd, &info));
    EXPECT_EQ(size, info.st_size);
    EXPECT_EQ("across 4 GiB", on_disk(0xFFFFFFFC, 12));
    EXPECT_EQ("at 5 GiB", on_disk(0x140000000, 8));
    // The file stays sparse: nothing rewrote its holes.
    EXPECT_LT(info.st_blocks, 4096);
  }
  close(fd);
}

// A write-back that fails marks the handle: its reads, writes and end
// changes fail until it is closed, and the close reports the failure.
TEST_F(CacheTest, FailedWriteBackMarksTheHandle) {
  std::string path = dir_.file("read-only");
  testsupport::WriteFile(path, "0123456789");
  TOrvHandle file = OrvCreateFile_Ctx(io_, path.c_str(), MOX_GENERIC_READ, 0, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(OrvInvalidFileHandle(), file);
  // Asked for writing over a file that is open for reading only.
  S_Handle* h =
      Cache_OrvCreateFile_Ctx(cache_, nullptr, MOX_GENERIC_READ | MOX_GENERIC_WRITE, 0, nullptr, 0, 0, file);
  ASSERT_NE(CacheInvalidHandle(), h);
  uint32_t done = 9;
  EXPECT_FALSE(Cache_OrvWriteFile(h, "abc", 3, &done, nullptr));  // written back at once, refused
  EXPECT_EQ(0u, done);
  char byte;
  EXPECT_FALSE(Cache_OrvReadFile(h, &byte, 1, &done, nullptr));
  EXPECT_FALSE(Cache_OrvWriteFile(h, "abc", 3, &done, nullptr));
  EXPECT_FALSE(Cache_OrvSetEndOfFile(h));
  EXPECT_FALSE(Cache_OrvCloseHandle(h));
  EXPECT_TRUE(OrvCloseHandle(file));
  EXPECT_EQ("0123456789", testsupport::ReadFile(path));
}

// A handle made for reading only never writes, whatever its file was
// opened for: a borrowed file open for reading and writing, or a file it
// opened itself. Its reads go on.
TEST_F(CacheTest, HandleForReadingOnlyNeverWrites) {
  std::string path = dir_.file("held");
  testsupport::WriteFile(path, "0123456789");
  TOrvHandle file = OrvCreateFile_Ctx(io_, path.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3, nullptr,
                                      MOX_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(OrvInvalidFileHandle(), file);
  S_Handle* borrowed = Cache_OrvCreateFile_Ctx(cache_, nullptr, MOX_GENERIC_READ, 0, nullptr, 0, 0, file);
  const std::string own_path = dir_.file("own");
  testsupport::WriteFile(own_path, "0123456789");
  S_Handle* own = Cache_OrvCreateFile_Ctx(cache_, own_path.c_str(), MOX_GENERIC_READ, 3, nullptr,
                                          MOX_OPEN_EXISTING, 0, nullptr);
  for (S_Handle* h : {borrowed, own}) {
    ASSERT_NE(CacheInvalidHandle(), h);
    uint32_t done = 9;
    EXPECT_FALSE(Cache_OrvWriteFile(h, "abc", 3, &done, nullptr));
    EXPECT_EQ(0u, done);
    EXPECT_EQ(2u, Cache_OrvSetFilePointer(h, 2, nullptr, 0));
    EXPECT_FALSE(Cache_OrvSetEndOfFile(h));
    EXPECT_EQ(10u, Cache_OrvGetFileSize(h, nullptr));
    EXPECT_EQ("0123", Read(h, 0, 4));
    EXPECT_FALSE(Cache_OrvWrote(h));
    EXPECT_TRUE(Cache_OrvCloseHandle(h));
  }
  EXPECT_TRUE(OrvCloseHandle(file));
  EXPECT_EQ("0123456789", testsupport::ReadFile(path));
  EXPECT_EQ("0123456789", testsupport::ReadFile(own_path));
}

TEST_F(CacheTest, LocalCacheLivesForItsScopeOnlyWhenMissing) {
  TMoxCache* slot = nullptr;
  {
    TLocalCache local(&slot, io_);
    EXPECT_NE(nullptr, slot);
  }
  EXPECT_EQ(nullptr, slot);
  slot = cache_;
  {
    TLocalCache local(&slot, io_);
    EXPECT_EQ(cache_, slot);
  }
  EXPECT_EQ(cache_, slot);
}

}  // namespace
