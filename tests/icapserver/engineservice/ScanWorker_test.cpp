// The local scan worker's CheckFile in this process, with the stand-in
// engine: which flags and scan set the engine gets, how failures and
// findings become verdicts, the backup made before a cure, and which
// request a cancel signal belongs to.
#include "icapserver/engineservice/ScanWorker.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "icapserver/engineservice/MoxCheckResult.h"
#include "icapserver/engineservice/MoxEngine_Manager.h"
#include "tests/icapserver/engineservice/EngineTestBases.h"
#include "tests/icapserver/engineservice/FakeWorkerEngine.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

class ScanWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScanWorker_SetScanSets(1, 2);
    ScanWorker_SetEngine(&engine_, "");
    ScanWorker_ResetFlags();
  }
  void TearDown() override { ScanWorker_SetEngine(nullptr, ""); }

  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_.file(name);
    testsupport::WriteFile(path, content);
    return path;
  }

  // Runs CheckFile; the reply's texts are taken into `result`.
  uint16_t Check(const std::string& path, uint32_t flags, uint32_t set = 2, uint16_t kind = 0, uint32_t key = 0,
                 uint32_t size = 0, uint32_t seconds = 0) {
    CheckFileRequest request = {{kind, key, size, set, const_cast<char*>(path.c_str())}, 0, flags, seconds};
    CheckFileReply reply = {{0, 0, 0, nullptr, nullptr, nullptr, nullptr}, 0};
    ScanWorker_CheckFile(&request, &reply);
    result_ = MoxCheckResult();
    result_.Fill(reply.result, true);
    return reply.status;
  }

  TempDir dir_;
  enginetest::FakeWorkerEngine engine_{""};
  MoxCheckResult result_;
};

TEST_F(ScanWorkerTest, EngineFlagsAndScanSets) {
  const std::string clean = File("clean", "clean");
  struct Case {
    uint32_t request;
    uint32_t engine;
  };
  // Only 0x1FF6 reaches the engine; a cure asks (0x8) and never stops at
  // the first find (0x2).
  const Case flags[] = {{0xFFFF, 0x1FFC}, {0x2, 0x2}, {0x1, 0}, {0x6, 0xC}, {0x40, 0x40}};
  for (const Case& c : flags) {
    EXPECT_EQ(0, Check(clean, c.request));
    EXPECT_EQ(c.engine, engine_.last_flags) << std::hex << c.request;
    EXPECT_EQ(MOX_RES_OK, result_.verdict);
  }
  const int sets[][2] = {{0, 1}, {1, 2}, {2, 0}, {7, 0}};
  for (const auto& s : sets) {
    Check(clean, 0, static_cast<uint32_t>(s[0]));
    EXPECT_EQ(s[1], engine_.last_set) << s[0];
  }
}

TEST_F(ScanWorkerTest, FailuresNeverReadAsClean) {
  const std::string eicar = File("eicar", "EICAR");
  ScanWorker_SetScanSets(1, -1);
  EXPECT_EQ(0, Check(eicar, 0, 1));
  EXPECT_EQ(MOX_RES_ERROR, result_.verdict);
  ScanWorker_SetScanSets(1, 2);
  EXPECT_EQ(0, Check(eicar, 0, 0, 2));
  EXPECT_EQ(MOX_RES_ERROR, result_.verdict);
  EXPECT_EQ(0, Check(dir_.file("missing"), 0));
  EXPECT_EQ(MOX_RES_ERROR, result_.verdict);
  EXPECT_EQ(0, Check(File("throw", "THROW"), 0));
  EXPECT_EQ(MOX_RES_ERROR, result_.verdict);
  ScanWorker_SetEngine(nullptr, "");
  EXPECT_EQ(0, Check(eicar, 0));
  EXPECT_EQ(MOX_RES_ERROR, result_.verdict);
  ScanWorker_SetEngine(&engine_, "");
  // Parts reported as corrupted and protected, the object itself clean.
  EXPECT_EQ(0, Check(File("parts", "PARTS"), 0));
  EXPECT_EQ(MOX_RES_CORRUPTED, result_.verdict);
  EXPECT_EQ(0, Check(eicar, 0));
  EXPECT_EQ(MOX_RES_INFECTED, result_.verdict);
  EXPECT_EQ(std::vector<std::string>{"EICAR-Test-File"}, result_.infected_names);
}

TEST_F(ScanWorkerTest, CureBacksTheFileUpFirst) {
  const std::string backup = dir_.file("backup");
  const std::string infected = File("cure", "CURE");
  ScanWorker_SetEngine(&engine_, backup);
  EXPECT_EQ(0, Check(infected, 0x4));
  EXPECT_EQ(MOX_RES_CURED, result_.verdict);
  EXPECT_EQ(std::vector<std::string>{"Cure.Me"}, result_.cured_names);
  // The copy: the backup path, a "/" and the file's absolute path.
  EXPECT_EQ("CURE", testsupport::ReadFile(backup + "/" + infected));
  EXPECT_NE(std::string::npos, (backup + "/" + infected).find("//"));

  // Without the cure flag nothing is asked and the object stays infected.
  EXPECT_EQ(0, Check(infected, 0));
  EXPECT_EQ(MOX_RES_NOT_CURED, result_.verdict);

  // A backup that cannot be made refuses the cure: the object is blocked
  // as infected with its names, never passed.
  const std::string blocked = File("not-a-folder", "x");
  ScanWorker_SetEngine(&engine_, blocked);
  EXPECT_EQ(0, Check(infected, 0x4));
  EXPECT_EQ(MOX_RES_NOT_CURED, result_.verdict);
  EXPECT_EQ(std::vector<std::string>{"Cure.Me"}, result_.infected_names);

  // A shared-memory object is cured without a backup.
  MoxSharedMemorySegment segment(4);
  ASSERT_NE(nullptr, segment.getAddr());
  std::memcpy(segment.getAddr(), "CURE", 4);
  EXPECT_EQ(0, Check("memory", 0x4, 2, 1, static_cast<uint32_t>(segment.key()), 4));
  EXPECT_EQ(MOX_RES_CURED, result_.verdict);
  EXPECT_EQ(0, std::memcmp(segment.getAddr(), "CLEANED", 4));
}

// The backup before a cure copies the file that the engine scanned, and
// only it: what the name leads to is looked at before anything is opened.
// A FIFO put at the name is never opened (the backup fails at once, never
// waiting for a writer), and another file there is never copied; a name
// that leads to the scanned file through a link is backed up. A failed
// backup refuses the cure. The time limit only guards the run: a backup
// that waited on the FIFO would end cancelled.
TEST_F(ScanWorkerTest, BackupCopiesOnlyTheScannedFile) {
  const std::string backup = dir_.file("backup");
  const std::string name = dir_.file("object");
  const std::string moved = dir_.file("moved");
  const std::string other = dir_.file("other");
  enum EChange { eNone, eLinkToItself, eFifo, eOtherFile, eLinkToOther };
  struct Case {
    const char* what;
    EChange change;
    bool copied;
  } cases[] = {
      {"unchanged", eNone, true},
      {"the name linked to the scanned file", eLinkToItself, true},
      {"the name swapped for a FIFO", eFifo, false},
      {"another file renamed over the name", eOtherFile, false},
      {"the name linked to another file", eLinkToOther, false},
  };
  ScanWorker_SetEngine(&engine_, backup);
  const std::string copy = backup + "/" + name;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& path : {name, moved, other}) unlink(path.c_str());
    testsupport::RemoveTree(backup);
    testsupport::WriteFile(name, "CURE, the scanned file");
    testsupport::WriteFile(other, "another file, never copied");
    engine_.before_cure = [&]() {
      switch (c.change) {
        case eLinkToItself:
          ASSERT_EQ(0, rename(name.c_str(), moved.c_str()));
          ASSERT_EQ(0, symlink(moved.c_str(), name.c_str()));
          break;
        case eFifo:
          ASSERT_EQ(0, rename(name.c_str(), moved.c_str()));
          ASSERT_EQ(0, mkfifo(name.c_str(), 0644));
          break;
        case eOtherFile:
          ASSERT_EQ(0, rename(other.c_str(), name.c_str()));
          break;
        case eLinkToOther:
          ASSERT_EQ(0, rename(name.c_str(), moved.c_str()));
          ASSERT_EQ(0, symlink(other.c_str(), name.c_str()));
          break;
        case eNone:
          break;
      }
    };
    EXPECT_EQ(RPC_CHECK_DONE, Check(name, 0x4, 2, 0, 0, 0, 30));
    engine_.before_cure = nullptr;
    struct stat info;
    if (c.copied) {
      EXPECT_EQ(MOX_RES_CURED, result_.verdict);
      const bool made = lstat(copy.c_str(), &info) == 0 && S_ISREG(info.st_mode);
      EXPECT_TRUE(made) << "no copy";
      if (made) {
        EXPECT_EQ("CURE, the scanned file", testsupport::ReadFile(copy));
      }
    } else {
      EXPECT_EQ(MOX_RES_NOT_CURED, result_.verdict);
      EXPECT_EQ(std::vector<std::string>{"Cure.Me"}, result_.infected_names);
      EXPECT_NE(0, lstat(copy.c_str(), &info)) << "something was put at the copy's name";
    }
  }
}

// The worker's cancel handler (SIGRTMIN+4) installed in this process; the
// other handlers of ScanWorker_InstallSignals are put back at once.
class ScanWorkerCancelTest : public ScanWorkerTest {
 protected:
  void SetUp() override {
    ScanWorkerTest::SetUp();
    sigaction(SIGRTMIN + 3, nullptr, &old_stop_);
    sigaction(SIGRTMIN + 4, nullptr, &old_cancel_);
    sigaction(SIGSEGV, nullptr, &old_segv_);
    ScanWorker_InstallSignals();
    sigaction(SIGRTMIN + 3, &old_stop_, nullptr);
    sigaction(SIGSEGV, &old_segv_, nullptr);
    enginetest::LogFolder() = dir_.path();
  }
  void TearDown() override {
    // A cancel arms the worker's one-minute alarm.
    alarm(0);
    sigaction(SIGRTMIN + 4, &old_cancel_, nullptr);
    ScanWorker_ResetFlags();
    enginetest::LogFolder().clear();
    ScanWorkerTest::TearDown();
  }

  bool Scanned() { return access(dir_.file("scans.log").c_str(), F_OK) == 0; }

  struct sigaction old_stop_, old_cancel_, old_segv_;
};

// The client may cancel as soon as it has the acknowledgement, which the
// server sends after ScanWorker_RequestReceived and before CheckFile
// starts: a cancel in between cancels the request, and nothing is scanned.
TEST_F(ScanWorkerCancelTest, CancelBetweenAcknowledgementAndScanIsKept) {
  const std::string eicar = File("eicar", "EICAR");
  ScanWorker_RequestReceived();
  ASSERT_EQ(0, raise(SIGRTMIN + 4));
  EXPECT_EQ(RPC_CHECK_CANCELLED, Check(eicar, 0));
  EXPECT_EQ(MOX_RES_OK, result_.verdict);
  EXPECT_FALSE(Scanned());
  // The cancel was this request's only.
  ScanWorker_RequestReceived();
  EXPECT_EQ(RPC_CHECK_DONE, Check(eicar, 0));
  EXPECT_EQ(MOX_RES_INFECTED, result_.verdict);
  EXPECT_TRUE(Scanned());
}

// A cancel that came after a request's reply (too late for it) does not
// cancel the next request.
TEST_F(ScanWorkerCancelTest, LateCancelOfTheRequestBeforeIsForgotten) {
  const std::string clean = File("clean", "clean");
  const std::string eicar = File("eicar", "EICAR");
  ScanWorker_RequestReceived();
  EXPECT_EQ(RPC_CHECK_DONE, Check(clean, 0));
  ASSERT_EQ(0, raise(SIGRTMIN + 4));
  ScanWorker_RequestReceived();
  EXPECT_EQ(RPC_CHECK_DONE, Check(eicar, 0));
  EXPECT_EQ(MOX_RES_INFECTED, result_.verdict);
}

// The service's own engine, whose question for the scanned file's identity
// (asked by the backup before a cure, after the engine opened the file)
// first runs a test's step once.
class SteppedEngine : public WorkerEngine {
 public:
  explicit SteppedEngine(WorkerEngine* engine) : engine_(engine) {}
  ~SteppedEngine() override { delete engine_; }
  SteppedEngine(const SteppedEngine&) = delete;
  SteppedEngine& operator=(const SteppedEngine&) = delete;

  bool LoadBases(const char* folder, bool extended) override { return engine_->LoadBases(folder, extended); }
  MoxBasesInfo BaseInfo() override { return engine_->BaseInfo(); }
  bool LoadScanSet(const char* folder, const char* set_file, int* id) override {
    return engine_->LoadScanSet(folder, set_file, id);
  }
  bool UseScanSet(int id) override { return engine_->UseScanSet(id); }
  bool Scan(const ScanParams& params, uint32_t flags, WorkerScanResult* result) override {
    return engine_->Scan(params, flags, result);
  }
  void CancelScan() override { engine_->CancelScan(); }
  std::string ErrorText() override { return engine_->ErrorText(); }
  bool ScannedFileId(moxio::TFileId* id) override {
    std::function<void()> run;
    run.swap(step);
    if (run) run();
    return engine_->ScannedFileId(id);
  }

  std::function<void()> step;

 private:
  WorkerEngine* engine_;
};

// The backup before a cure with the engine itself: bases whose record finds
// the test file. What the engine opened is what the backup copies: a name
// that leads to it through a link is backed up, a FIFO or another file put
// at the name is never copied and the backup fails at once. The copy is
// readable and writable by its owner only, whatever the file's mode: a
// set-user-ID program, another account's as root, is never copied as a
// set-ID program of the copying account.
TEST(ScanWorkerEngine, BackupCopiesOnlyTheFileTheEngineScanned) {
  if (!enginetest::kModuleCode) GTEST_SKIP() << "the bases run i386 module code: only the i386 tree can";
  TempDir dir;
  const std::string bases = dir.file("bases");
  ASSERT_EQ(0, mkdir(bases.c_str(), 0700));
  std::string description = enginetest::EicarBase("eicar.avc");
  const std::string kernel = "/kernel.obj";
  description.replace(description.find(kernel), kernel.size(), "/printing.obj");
  enginetest::BuildBases(description + "set orv.set eicar.avc\n", bases);
  const std::string backup = dir.file("backup");
  WorkerEngine* made = ScanWorker_DefaultMaker()(backup);
  ASSERT_NE(nullptr, made);
  SteppedEngine engine(made);
  ASSERT_TRUE(engine.LoadBases(bases.c_str(), false)) << engine.ErrorText();
  int set = -1;
  ASSERT_TRUE(engine.LoadScanSet(bases.c_str(), "orv.set", &set)) << engine.ErrorText();
  ScanWorker_SetScanSets(set, -1);
  ScanWorker_SetEngine(&engine, backup);
  ScanWorker_ResetFlags();
  struct TForget {
    ~TForget() { ScanWorker_SetEngine(nullptr, ""); }
  } forget;

  const std::string eicar = testsupport::EicarTestString();
  const std::string real = dir.file("real.com");
  const std::string link = dir.file("lnk.com");
  const std::string moved = dir.file("moved.com");
  const std::string other = dir.file("other.com");
  enum EChange { eNone, eFifo, eOtherFile };
  struct Case {
    const char* what;
    bool through_link;  // the request names lnk.com -> real.com
    EChange change;
    bool copied;
    mode_t mode;        // of real.com
    bool other_owner;   // real.com belongs to the user nobody (as root)
  } cases[] = {
      {"the file itself", false, eNone, true, 0644, false},
      {"named through a link", true, eNone, true, 0644, false},
      {"swapped for a FIFO", false, eFifo, false, 0644, false},
      {"another file renamed over the name", false, eOtherFile, false, 0644, false},
      {"a set-user-ID program", false, eNone, true, 04755, false},
      {"a set-group-ID program open to all", false, eNone, true, 02777, false},
      {"another account's set-user-ID program", false, eNone, true, 04755, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& path : {real, link, moved, other}) unlink(path.c_str());
    testsupport::RemoveTree(backup);
    testsupport::WriteFile(real, eicar);
    testsupport::WriteFile(other, "another file, never copied");
    if (c.other_owner) {
      if (geteuid() != 0) continue;  // only root can give a file to another user
      ASSERT_EQ(0, chown(real.c_str(), 65534, 65534));
    }
    // After the owner's change, which clears the set-ID bits.
    ASSERT_EQ(0, chmod(real.c_str(), c.mode));
    if (c.through_link) {
      ASSERT_EQ(0, symlink("real.com", link.c_str()));
    }
    const std::string name = c.through_link ? link : real;
    bool stepped = false;
    engine.step = [&]() {
      stepped = true;
      if (c.change == eFifo) {
        ASSERT_EQ(0, rename(real.c_str(), moved.c_str()));
        ASSERT_EQ(0, mkfifo(real.c_str(), 0644));
      } else if (c.change == eOtherFile) {
        ASSERT_EQ(0, rename(other.c_str(), real.c_str()));
      }
    };
    // The time limit only guards the run: a backup that waited on the FIFO
    // would end cancelled.
    CheckFileRequest request = {{0, 0, 0, MOX_BASES_STANDARD, const_cast<char*>(name.c_str())}, 0, 0x4, 30};
    CheckFileReply reply = {{0, 0, 0, nullptr, nullptr, nullptr, nullptr}, 0};
    ScanWorker_CheckFile(&request, &reply);
    MoxCheckResult result;
    result.Fill(reply.result, true);
    EXPECT_TRUE(stepped) << "the cure question was not asked";
    EXPECT_EQ(RPC_CHECK_DONE, reply.status);
    EXPECT_EQ(std::vector<std::string>{"EICAR-Test-File"}, result.infected_names);
    const std::string copy = backup + "/" + name;
    struct stat info;
    if (c.copied) {
      const bool made = lstat(copy.c_str(), &info) == 0 && S_ISREG(info.st_mode);
      EXPECT_TRUE(made) << "no copy";
      if (made) {
        EXPECT_EQ(eicar, testsupport::ReadFile(copy));
        EXPECT_EQ(0u, info.st_mode & 07177) << std::oct << info.st_mode;
      }
    } else {
      // The cure refused for the failed backup.
      EXPECT_EQ(MOX_RES_NOT_CURED, result.verdict);
      EXPECT_NE(0, lstat(copy.c_str(), &info)) << "something was put at the copy's name";
    }
  }
}

TEST(ScanWorkerFiles, CreateDirsAndBackupFile) {
  TempDir dir;
  const std::string deep = dir.file("a/b/c");
  EXPECT_TRUE(ScanWorker_CreateDirs(deep));
  struct stat st;
  EXPECT_EQ(0, stat(deep.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(ScanWorker_CreateDirs(deep));
  EXPECT_FALSE(ScanWorker_BackupFile(dir.file("b"), "relative-name", moxio::TFileId{1, 1}));
  EXPECT_FALSE(ScanWorker_BackupFile(dir.file("b"), dir.file("missing").c_str(), moxio::TFileId{1, 1}));
  // A big file is copied whole, past the copy buffer's size.
  const std::string big(100000, 'z');
  testsupport::WriteFile(dir.file("big"), big);
  ASSERT_EQ(0, stat(dir.file("big").c_str(), &st));
  const moxio::TFileId id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  EXPECT_TRUE(ScanWorker_BackupFile(dir.file("b"), dir.file("big").c_str(), id));
  EXPECT_EQ(big, testsupport::ReadFile(dir.file("b") + "/" + dir.file("big")));
}

}  // namespace
