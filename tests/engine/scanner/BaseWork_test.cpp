// Loading signed base sets built with the project's tools and scanning files
// against them: the standard anti-virus test file, a record of every type,
// warnings, the loader's questions about unsigned and missing files, bounded
// cure restarts, masks and wildcards.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/avdb/BaseFileFormat.h"
#include "engine/avdb/T_AVDB.h"
#include "engine/moxio/TFilesystem_Posix.h"
#include "engine/scanner/CBaseWork.h"
#include "engine/sign/SignFile.h"
#include "engine/sign/SignTools.h"
#include "engine/tools/BaseBuilder.h"
#include "tests/engine/sign/SignTestSupport.h"
#include "tests/support/TestSupport.h"

struct OrvCallbackEx_Context_s {
  TMoxFileIO* io = nullptr;
  std::vector<std::pair<uint32_t, std::string>> events;
  std::map<uint32_t, int> answers;       // fixed answers by code
  std::vector<std::string> checked;      // paths handed to the signature check
  std::vector<uint32_t> traces;          // trace types of record matches
  TBaseLoadInfo progress = {};           // the last ORV_CB_BASE_PROCESSED record
  bool trust_all = false;                // answer every signature question with 0
  // Answers to the signature question by base-file name, one per question;
  // files not named here, or whose answers are used up, are checked.
  std::map<std::string, std::deque<int>> signature_answers;
  std::vector<std::string> detected;     // names of the objects reported detected
  std::vector<std::string> warned;       // names of the objects reported warned
  std::vector<std::string> cured;        // names of the objects reported cured
  std::vector<uint32_t> limits;          // arguments of the resource-limit reports
  std::set<std::string> skipped_members; // members the host has not extracted (code 525)
  int deepest = 0;                       // the deepest archive nesting begun
  int deepest_pack = 0;                  // the deepest packing nesting begun
  uint32_t reported = 0;                 // every result bit a reported descriptor showed
  // Runs once, at the first callback of code `hook_code`, before it is
  // answered: the moment a test changes what the walk will meet next.
  uint32_t hook_code = 0;
  std::function<void()> hook;
  int Count(uint32_t code) const {
    int n = 0;
    for (const auto& e : events) n += e.first == code;
    return n;
  }
  std::string Text(uint32_t code) const {
    for (const auto& e : events) {
      if (e.first == code) return e.second;
    }
    return "";
  }
};

namespace {

bool kModuleCode = sizeof(void*) == 4;

int OnCallback(OrvCallbackEx_Context_s* host, uint32_t code, moxptr_t argument) {
  if (host->hook && code == host->hook_code) {
    std::function<void()> hook;
    hook.swap(host->hook);
    hook();
  }
  std::string text;
  switch (code) {
    case ORV_CB_TEXT:
    case ORV_CB_BASE_MISSING:
    case ORV_CB_FILE_UNUSABLE:
    case ORV_CB_BASE_FAILED:
    case ORV_CB_MISSING_SYMBOL:
    case ORV_CB_SET_MISSING:
      text = mox_ptr_cast<const char>(argument);
      break;
    case ORV_CB_BASE_DAMAGED:
      text = mox_ptr_cast<const char>(mox_ptr_cast<const moxptr_t>(argument)[1]);
      break;
    case ORV_CB_DETECTED:
      text = mox_ptr_cast<ORVScanObject>(argument)->VirusName;
      host->detected.push_back(mox_ptr_cast<ORVScanObject>(argument)->Name);
      break;
    case ORV_CB_OBJECT_BEGIN: {
      const ORVScanObject* object = mox_ptr_cast<ORVScanObject>(argument);
      if (object->InArc > host->deepest) host->deepest = object->InArc;
      if (object->InPack > host->deepest_pack) host->deepest_pack = object->InPack;
      break;
    }
    case ORV_CB_WARNING:
      text = mox_ptr_cast<ORVScanObject>(argument)->WarningName;
      host->warned.push_back(mox_ptr_cast<ORVScanObject>(argument)->Name);
      break;
    case ORV_CB_SUSPICIOUS:
      text = mox_ptr_cast<ORVScanObject>(argument)->SuspicionName;
      break;
    case ORV_CB_BASE_PROCESSED:
      host->progress = *mox_ptr_cast<TBaseLoadInfo>(argument);
      break;
    case ORV_CB_CURED:
      host->cured.push_back(mox_ptr_cast<ORVScanObject>(argument)->Name);
      host->reported |= mox_ptr_cast<ORVScanObject>(argument)->RFlags;
      break;
    case ORV_CB_OBJECT_DONE:
    case ORV_CB_DELETED:
    case ORV_CB_NOT_CURED:
    case ORV_CB_ARCHIVE_DONE:
    case ORV_CB_UNPACK_DONE:
      host->reported |= mox_ptr_cast<ORVScanObject>(argument)->RFlags;
      break;
    case ORV_CB_RESOURCE_LIMIT:
      host->limits.push_back(static_cast<uint32_t>(argument));
      break;
    case ORV_CB_EXTRACT_MEMBER:
      if (host->skipped_members.count(mox_ptr_cast<ORVScanObject>(argument)->VirusName) != 0) return 1;
      break;
    case ORV_CB_RECORD_MATCH:
      host->traces.push_back(mox_ptr_cast<CWorkArea>(argument)->TraceType);
      break;
    case ORV_CB_CHECK_SIGNATURE: {
      const char* path = mox_ptr_cast<const char>(argument);
      host->checked.push_back(path);
      host->events.emplace_back(code, path);
      if (host->trust_all) return 0;
      char target[512] = {};
      if (readlink(path, target, sizeof(target) - 1) > 0) {
        const char* slash = strrchr(target, '/');
        auto planned = host->signature_answers.find(slash != nullptr ? slash + 1 : target);
        if (planned != host->signature_answers.end() && !planned->second.empty()) {
          const int answer = planned->second.front();
          planned->second.pop_front();
          return answer;
        }
      }
      return sign_check_file(host->io, path, 1, nullptr, 0, 0);
    }
    default:
      break;
  }
  host->events.emplace_back(code, text);
  auto answer = host->answers.find(code);
  return answer != host->answers.end() ? answer->second : 0;
}

int OnRotate(OrvCallbackEx_Context_s*, moxptr_t) { return 0; }

std::string TestString() { return testsupport::EicarTestString(); }

uint32_t Sum(const std::string& bytes, size_t offset, size_t length) {
  return CalcSum(reinterpret_cast<const uint8_t*>(bytes.data()) + offset, length);
}

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%X", value);
  return text;
}

uint16_t Word(const std::string& bytes) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8));
}

std::string Padded(std::string bytes, size_t size = 256) {
  bytes.resize(size, '\0');
  return bytes;
}

// Files scanned by the tests, and the bases that know them.
struct Fixture {
  std::string eicar = TestString();
  std::string warn = Padded(TestString().substr(0, 12));
  std::string heur = Padded("HU heuristic sample");
  std::string false_alarm = Padded("HU but FALSE! alarm");
  std::string sector = Padded("SE sector sample");
  std::string unpack_yes = Padded("UP packed sample");
  std::string unpack_no = Padded("UQ packed sample");
  std::string cure_loop = Padded("CL cure loop");
  std::string no_class = Padded("NS no class");

  std::string Description() const {
    std::string d;
    d += "base kernel.avc\n";
    d += "  name EICAR-Test-File\n  name Warn.Nine\n  name Warn.Twelve\n  name Heur.Sample\n";
    d += "  name False.Sample\n  name Sector.Sample\n  name Unpack.Yes\n  name Unpack.No\n  name Cure.Loop\n";
    d += "  name Archive.Sample\n  name Embedded.Sample\n  name Mail\n  name Family.Group\n  name ..Variant\n";
    d += "  module 0 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/kernel.obj") + "\n";
    d += "  module 4 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/cureloop.obj") + "\n";
    d += "  module 6 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/unpack_yes.obj") + "\n";
    d += "  module 6 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/unpack_no.obj") + "\n";
    d += "  module 7 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/unpack_yes.obj") + "\n";
    // The test file: both checks inside the 64 bytes copied into _Header.
    d += "  record file len1=32 off1=0 value=" + Hex(Word(eicar)) + " slices=0x01 sum1=" + Hex(Sum(eicar, 0, 32)) +
         " len2=32 off2=32 sum2=" + Hex(Sum(eicar, 32, 32)) + " cure=1 name=EICAR-Test-File\n";
    // Two records whose first check passes and whose second fails.
    d += "  record file len1=9 off1=0 value=" + Hex(Word(eicar)) + " slices=0x01 sum1=" + Hex(Sum(eicar, 0, 9)) +
         " len2=4 off2=40 sum2=1 name=Warn.Nine\n";
    d += "  record file len1=12 off1=0 value=" + Hex(Word(eicar)) + " slices=0x01 sum1=" + Hex(Sum(eicar, 0, 12)) +
         " len2=4 off2=40 sum2=1 name=Warn.Twelve\n";
    d += "  record file len1=2 off1=0 value=" + Hex(Word(cure_loop)) + " slices=0x01 module=0 name=Cure.Loop\n";
    d += "  record ca len1=2 off1=0 value=" + Hex(Word(heur)) + " slices=0x01 len2=0 name=..Variant\n";
    d += "  record ca len1=2 off1=0 value=" + Hex(Word(false_alarm)) + " slices=0x01 len2=6 off2=7 sum2=" +
         Hex(Sum(false_alarm, 7, 6)) + " name=False.Sample\n";
    d += "  record sector len1=2 off1=0 value=" + Hex(Word(sector)) + " len2=4 off2=3 sum2=" +
         Hex(Sum(sector, 3, 4)) + " name=Sector.Sample\n";
    d += "  record unpack len1=2 off1=0 value=" + Hex(Word(unpack_yes)) + " slices=0x01 module=0 name=Unpack.Yes\n";
    d += "  record unpack len1=2 off1=0 value=" + Hex(Word(unpack_no)) + " slices=0x01 module=1 name=Unpack.No\n";
    d += "  record extract len1=2 off1=0 value=0x4B50 slices=0x01 module=0 name=Archive.Sample\n";
    d += "  record extract len1=2 off1=0 value=0x4D45 slices=0x01 module=0 name=Embedded.Sample\n";
    d += "  record extract len1=2 off1=0 value=0x414D slices=0x01 module=0 name=Mail\n";
    d += "  record jump length=4 mask=0x0F value=0x0B8 sum=" + Hex(Sum(std::string("\xB8\x00\x4C\xCD", 4), 0, 4)) +
         " standard=1 p1=77\n";
    return d;
  }
};

class BaseWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.io = moxfio_Create();
    callbacks_ = TOrvCallbackEx(OnCallback, OnRotate, &host_);
  }
  void TearDown() override {
    scanner_.reset();
    db_.reset();
    moxfio_Release(host_.io);
  }

  // Writes the description's files (extra text appended) into the folder,
  // signed with the project key unless `sign` is false.
  void Build(const std::string& description, bool sign = true) {
    basebuild::Description parsed;
    std::string error;
    ASSERT_TRUE(basebuild::ParseDescription(description, dir_.path(), parsed, error)) << error;
    ASSERT_TRUE(basebuild::WriteAll(parsed, dir_.path(), sign ? &signtest::ProjectKey() : nullptr, error)) << error;
  }

  bool Load(const char* set, T_AVDB::ELoadMode mode = T_AVDB::eLoadTwoPass) {
    bool ok = false;
    db_.reset(new T_AVDB(callbacks_, host_.io, ok));
    EXPECT_TRUE(ok);
    db_->SetLoadMode(mode);
    return db_->Load(dir_.path().c_str(), set);
  }

  void Attach() {
    bool ok = false;
    scanner_.reset(new CBaseWork(callbacks_, host_.io, ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(scanner_->UseBase(db_.get()), 1);
  }

  // Scans a file with these bytes; the descriptor afterwards.
  ORVScanObject Scan(const std::string& name, const std::string& bytes, uint32_t mflags = 0x20000000u | 2,
                     int expected = 0) {
    testsupport::WriteFile(dir_.file(name), bytes);
    return Walk(name, mflags, expected);
  }

  // Scans the file as it is; through the host's own handle when one is
  // given.
  ORVScanObject Walk(const std::string& name, uint32_t mflags, int expected = 0, TOrvHandle handle = nullptr) {
    ORVScanObject object;
    memset(&object, 0, sizeof(object));
    object.Type = ORV_OBJECT_FILE;
    object.MFlags = mflags;
    object.Handle = mox_ptr_value(handle);
    snprintf(object.Name, sizeof(object.Name), "%s", dir_.file(name).c_str());
    host_.events.clear();
    host_.traces.clear();
    host_.detected.clear();
    host_.warned.clear();
    host_.cured.clear();
    host_.limits.clear();
    host_.deepest = 0;
    host_.deepest_pack = 0;
    host_.reported = 0;
    EXPECT_EQ(scanner_->ProcessObject(&object), expected);
    return object;
  }

  testsupport::TempDir dir_;
  OrvCallbackEx_Context_s host_;
  TOrvCallbackEx callbacks_;
  std::unique_ptr<T_AVDB> db_;
  std::unique_ptr<CBaseWork> scanner_;
  Fixture fixture_;
};

#define NEEDS_MODULE_CODE() \
  if (!kModuleCode) GTEST_SKIP() << "runs i386 module code (i386 tree only)"

TEST_F(BaseWorkTest, TestFileIsDetectedAndCleanFilePasses) {
  NEEDS_MODULE_CODE();
  ASSERT_EQ(fixture_.eicar.size(), 68u);
  Build(fixture_.Description() + "set main.set kernel.avc\n");
  for (T_AVDB::ELoadMode mode : {T_AVDB::eLoadTwoPass, T_AVDB::eLoadOnePass, T_AVDB::eLoadHinted}) {
    SCOPED_TRACE(mode);
    scanner_.reset();
    ASSERT_TRUE(Load("main.set", mode));
    Attach();
    ORVScanObject found = Scan("eicar.com", fixture_.eicar, 0x1000);
    EXPECT_EQ(found.RFlags & 0xFF, ORV_RF_DETECTED);
    EXPECT_EQ(host_.Count(ORV_CB_DETECTED), 1);
    EXPECT_EQ(host_.Text(ORV_CB_DETECTED), "EICAR-Test-File");
    ORVScanObject clean = Scan("clean.txt", std::string(1024, 'a'), 0x1000);
    EXPECT_EQ(clean.RFlags, 0u);
    EXPECT_EQ(host_.Count(ORV_CB_DETECTED), 0);
    EXPECT_EQ(host_.Count(ORV_CB_OBJECT_DONE), 1);
  }
}

TEST_F(BaseWorkTest, LoadReportsProgressAndChecksThePinnedFile) {
  NEEDS_MODULE_CODE();
  Build(fixture_.Description() + "set main.set kernel.avc\n");
  ASSERT_TRUE(Load("main.set", T_AVDB::eLoadTwoPass));
  // Two passes: the set file once, the base file twice, each by descriptor.
  ASSERT_EQ(host_.checked.size(), 3u);
  for (const std::string& path : host_.checked) EXPECT_EQ(path.rfind("/proc/self/fd/", 0), 0u) << path;
  EXPECT_EQ(host_.Count(ORV_CB_BASE_PROCESSED), 2);
  EXPECT_GT(host_.Count(ORV_CB_BASE_LOADED), 2);
  // Each size counts twice, and both passes are done at the end.
  EXPECT_EQ(host_.progress.total_size, 2 * host_.progress.file_size);
  EXPECT_EQ(host_.progress.done_size, host_.progress.total_size);
  EXPECT_EQ(host_.progress.base_files, 1u);
  EXPECT_EQ(host_.progress.names, 14u);
  EXPECT_EQ(host_.progress.records_by_type[4], 4u);
  EXPECT_EQ(host_.progress.newest.year, 2026);
  ASSERT_NE(db_->GetScanSet(0), nullptr);
  EXPECT_EQ(db_->GetScanSet(-1), nullptr);
  EXPECT_EQ(db_->GetScanSet(1), nullptr);
  // A registered scanner keeps the loaded data from being unloaded.
  Attach();
  EXPECT_FALSE(db_->Unload());
  EXPECT_FALSE(db_->Load(dir_.path().c_str(), "main.set"));
  ASSERT_EQ(scanner_->UseBase(nullptr), 1);
  EXPECT_TRUE(db_->Unload());
}

TEST_F(BaseWorkTest, RecordTypes) {
  NEEDS_MODULE_CODE();
  Build(fixture_.Description() + "set main.set kernel.avc\n");
  for (T_AVDB::ELoadMode mode : {T_AVDB::eLoadTwoPass, T_AVDB::eLoadOnePass}) {
    SCOPED_TRACE(mode);
    scanner_.reset();
    ASSERT_TRUE(Load("main.set", mode));
    Attach();
    scanner_->SetCallbackMask(0x2);

    ORVScanObject heur = Scan("heur", fixture_.heur, 0x40000 | 0x1000 | 2);
    EXPECT_EQ(heur.RFlags & 0xFF, ORV_RF_SUSPICIOUS);
    EXPECT_EQ(host_.Count(ORV_CB_HEURISTIC), 1);
    EXPECT_EQ(host_.Text(ORV_CB_SUSPICIOUS), "..Variant");
    char full[64];
    ASSERT_TRUE(db_->MakeFullName(full, sizeof(full), heur.SuspicionName));
    EXPECT_STREQ(full, "Family.Group.Variant");  // the line above it gives the family
    EXPECT_FALSE(db_->MakeFullName(full, sizeof(full), "..Variant"));  // not a loaded line

    ORVScanObject false_alarm = Scan("false", fixture_.false_alarm, 0x40000 | 0x1000 | 2);
    EXPECT_EQ(false_alarm.RFlags & 0xFF, 0u);
    EXPECT_EQ(host_.Count(ORV_CB_HEURISTIC), 0);

    ORVScanObject sector = Scan("sector", fixture_.sector, 0x1000 | 2);
    EXPECT_EQ(sector.RFlags & 0x800001u, 0x800001u);
    EXPECT_EQ(host_.Text(ORV_CB_DETECTED), "Sector.Sample");

    // Recognised at the first entry and again when it is unpacked.
    Scan("packed", fixture_.unpack_yes, 0x10000 | 0x1000 | 2);
    EXPECT_EQ(host_.traces, (std::vector<uint32_t>{6, 6}));
    EXPECT_EQ(host_.Count(ORV_CB_PACKED), 1);
    EXPECT_EQ(host_.Count(ORV_CB_UNPACK_DONE), 1);
    Scan("packed2", fixture_.unpack_no, 0x10000 | 0x1000 | 2);
    EXPECT_TRUE(host_.traces.empty());

    ORVScanObject unclassed = Scan("noclass", fixture_.no_class, 0x1000 | 2);
    EXPECT_NE(unclassed.RFlags & ORV_RF_PROCESSING_ERROR, 0u);
    EXPECT_EQ(unclassed.RFlags & ORV_RF_DETECTED, 0u);

    // Extraction records by kind: archives need a mode bit, embedded
    // objects are refused by one, mail needs the plain-mail bit.
    CWorkArea* area = db_->GetWorkArea();
    ORVScanObject object;
    memset(&object, 0, sizeof(object));
    area->Descriptor = &object;
    area->_Sub_Type = 1;
    struct Case {
      const char* header;
      uint32_t mflags;
      const char* expected;
    } cases[] = {
        {"PK", 0, nullptr},          {"PK", 0x20000, "Archive.Sample"},
        {"EM", 0, "Embedded.Sample"}, {"EM", 0x8000000, nullptr},
        {"MA", 0, nullptr},          {"MA", 0x800000, "Mail"},
        {"MA", 0x400000, nullptr},
    };
    for (const Case& c : cases) {
      memcpy(area->_Header, c.header, 2);
      object.MFlags = c.mflags;
      auto* record = static_cast<const RuntimeBase::R_Extract_Full*>(scanner_->DoRecords(eRecExtract));
      SCOPED_TRACE(std::string(c.header) + " " + Hex(c.mflags));
      if (c.expected == nullptr) {
        EXPECT_EQ(record, nullptr);
      } else {
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->name, c.expected);
      }
    }
    // Jump records: the built bytes decide; the standard jump answers.
    const uint8_t jump[] = {0xB8, 0x00, 0x4C, 0xCD, 0x21};
    const uint8_t other[] = {0xB8, 0x01, 0x4C, 0xCD, 0x21};
    EXPECT_EQ(scanner_->DoJump(jump), 77);
    EXPECT_EQ(scanner_->DoJump(other), 0);
    area->Descriptor = nullptr;
  }
}

TEST_F(BaseWorkTest, NearMatchesGiveTheLongestWarning) {
  NEEDS_MODULE_CODE();
  Build(fixture_.Description() + "set main.set kernel.avc\n");
  ASSERT_TRUE(Load("main.set"));
  Attach();
  ORVScanObject warned = Scan("warn", fixture_.warn, 0x1000 | 2);
  EXPECT_EQ(warned.RFlags & 0xFF, ORV_RF_WARNING);
  EXPECT_NE(warned.RFlags & ORV_RF_INCURABLE, 0u);
  EXPECT_EQ(host_.Count(ORV_CB_WARNING), 1);
  EXPECT_EQ(host_.Text(ORV_CB_WARNING), "Warn.Twelve");
  // Reported one by one: every near match, and no summary at the end.
  Scan("warn", fixture_.warn, 0x20000000 | 0x1000 | 2);
  EXPECT_EQ(host_.Count(ORV_CB_WARNING), 2);
}

TEST_F(BaseWorkTest, CureThatLeavesTheRecordMatchingStops) {
  NEEDS_MODULE_CODE();
  Build(fixture_.Description() + "set main.set kernel.avc\n");
  ASSERT_TRUE(Load("main.set"));
  Attach();
  ORVScanObject object = Scan("loop", fixture_.cure_loop, 0x2000 | 2);
  EXPECT_EQ(host_.Count(ORV_CB_TEXT), CBaseWork::kMaxRestarts + 1);
  EXPECT_EQ(host_.Count(ORV_CB_CURED), CBaseWork::kMaxRestarts);
  EXPECT_EQ(host_.Count(ORV_CB_ASK_DELETE), 1);
  EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED),
            ORV_RF_DETECTED | ORV_RF_NOT_CURED);
  EXPECT_EQ(host_.Count(ORV_CB_NOT_CURED), 1);
}

TEST_F(BaseWorkTest, UnsignedBaseIsSkippedOrFailsTheLoad) {
  NEEDS_MODULE_CODE();
  Build(fixture_.Description() + "set main.set kernel.avc extra.avc\n");
  Build("base extra.avc\n  name Extra\n  record file len1=2 off1=0 value=0x4141 slices=1 len2=2 off2=0 sum2=" +
            Hex(Sum("AA", 0, 2)) + " name=Extra\n",
        false);
  host_.answers[ORV_CB_BASE_DAMAGED] = 0;
  ASSERT_TRUE(Load("main.set"));
  EXPECT_EQ(host_.Count(ORV_CB_BASE_DAMAGED), 2);  // once per pass
  EXPECT_EQ(host_.Text(ORV_CB_BASE_DAMAGED), "extra.avc");
  Attach();
  EXPECT_EQ(Scan("aa", Padded("AA")).RFlags & ORV_RF_DETECTED, 0u);
  EXPECT_EQ(Scan("eicar", fixture_.eicar).RFlags & ORV_RF_DETECTED, ORV_RF_DETECTED);

  scanner_.reset();
  host_.answers[ORV_CB_BASE_DAMAGED] = 1;
  EXPECT_FALSE(Load("main.set"));
}

// A base file that one pass of a two-pass load skips contributes no records,
// whichever pass it was: the ranges the first pass reserved for it are not
// left behind empty, where a zero-filled heuristic record would match every
// file.
TEST_F(BaseWorkTest, FileSkippedByOnePassOfATwoPassLoadGivesNoRecords) {
  NEEDS_MODULE_CODE();
  const std::string extra_file = Padded("XF extra file");
  const std::string extra_heur = Padded("XH extra heuristic");
  const std::string tail_file = Padded("TT tail file");
  Build(fixture_.Description() + "base extra.avc\n  name Extra.File\n  name Extra.Heur\n" +
        "  record file len1=2 off1=0 value=" + Hex(Word(extra_file)) + " slices=0x01 len2=4 off2=3 sum2=" +
        Hex(Sum(extra_file, 3, 4)) + " name=Extra.File\n" + "  record ca len1=2 off1=0 value=" +
        Hex(Word(extra_heur)) + " slices=0x01 len2=0 name=Extra.Heur\n" +
        "base tail.avc\n  name Tail.File\n  record file len1=2 off1=0 value=" + Hex(Word(tail_file)) +
        " slices=0x01 len2=4 off2=3 sum2=" + Hex(Sum(tail_file, 3, 4)) + " name=Tail.File\n" +
        "set main.set kernel.avc extra.avc tail.avc\n");
  struct Case {
    const char* what;
    std::deque<int> answers;  // to the signature question about extra.avc
    int unusable;             // reports that a file cannot be used
    bool extra_loaded;
  } cases[] = {
      {"loaded by both passes", {0, 0}, 0, true},
      {"skipped by the second pass", {0, -1007}, 1, false},
      {"skipped by the first pass", {-1007, 0}, 2, false},
  };
  const uint32_t heuristics = 0x40000 | 0x1000 | 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scanner_.reset();
    host_.events.clear();
    host_.signature_answers["extra.avc"] = c.answers;
    ASSERT_TRUE(Load("main.set", T_AVDB::eLoadTwoPass));
    EXPECT_EQ(host_.Count(ORV_CB_FILE_UNUSABLE), c.unusable);
    Attach();
    ORVScanObject clean = Scan("clean", Padded("clean text"), heuristics);
    EXPECT_EQ(clean.RFlags, 0u);
    EXPECT_EQ(host_.Count(ORV_CB_HEURISTIC), 0);
    EXPECT_EQ(Scan("xf", extra_file, heuristics).RFlags & ORV_RF_DETECTED, c.extra_loaded ? ORV_RF_DETECTED : 0u);
    EXPECT_EQ(Scan("xh", extra_heur, heuristics).RFlags & ORV_RF_SUSPICIOUS, c.extra_loaded ? ORV_RF_SUSPICIOUS : 0u);
    // The records of the files around it stay where the scanner finds them.
    ORVScanObject tail = Scan("tt", tail_file, heuristics);
    EXPECT_EQ(tail.RFlags & ORV_RF_DETECTED, ORV_RF_DETECTED);
    EXPECT_EQ(host_.Text(ORV_CB_DETECTED), "Tail.File");
    EXPECT_EQ(Scan("heur", fixture_.heur, heuristics).RFlags & ORV_RF_SUSPICIOUS, ORV_RF_SUSPICIOUS);
    EXPECT_EQ(Scan("eicar", fixture_.eicar, heuristics).RFlags & ORV_RF_DETECTED, ORV_RF_DETECTED);
  }
}

TEST_F(BaseWorkTest, MissingBaseKeepsItsIndex) {
  NEEDS_MODULE_CODE();
  Build(fixture_.Description() + "set main.set kernel.avc missing.avc\nset back.set missing.avc kernel.avc\n");
  ASSERT_TRUE(Load("main.set", T_AVDB::eLoadOnePass));
  EXPECT_EQ(host_.Count(ORV_CB_BASE_MISSING), 1);
  EXPECT_EQ(host_.Count(ORV_CB_FILE_UNUSABLE), 1);
  EXPECT_NE(host_.Text(ORV_CB_FILE_UNUSABLE).find("missing.avc"), std::string::npos);
  ASSERT_NE(db_->GetScanSet(0), nullptr);
  EXPECT_EQ(db_->GetScanSet(0)->indexes, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(db_->GetRecords()->bases[1].base_name, "missing");
  int index = -1;
  ASSERT_TRUE(db_->LoadScanSet(dir_.path().c_str(), "back.set", &index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(db_->GetScanSet(1)->indexes, (std::vector<uint32_t>{1, 0}));
  Build("set other.set kernel.avc nothere.avc\n");
  index = -1;
  EXPECT_FALSE(db_->LoadScanSet(dir_.path().c_str(), "nothere.set", &index));
  Attach();
  // The reversed set still finds the test file in both slice forms.
  ASSERT_EQ(scanner_->UseScanSet(1), 1);
  EXPECT_EQ(Scan("eicar", fixture_.eicar).RFlags & ORV_RF_DETECTED, ORV_RF_DETECTED);
  EXPECT_EQ(scanner_->UseScanSet(2), 0);
}

TEST_F(BaseWorkTest, MasksSelectWhatIsMatched) {
  NEEDS_MODULE_CODE();
  Build(fixture_.Description() + "set main.set kernel.avc\n");
  ASSERT_TRUE(Load("main.set"));
  Attach();
  EXPECT_EQ(scanner_->AddExcludeMask("*.com"), 1);
  EXPECT_EQ(scanner_->AddMask("*.exe"), 1);
  struct Case {
    const char* name;
    uint32_t mflags;
    uint32_t expected;
  } cases[] = {
      {"t.com", 2, ORV_RF_DETECTED},                    // masks not asked for
      {"t.com", 2 | 0x10, ORV_RF_NOT_PROCESSED},        // excluded
      {"t.bin", 2 | 0x10, ORV_RF_DETECTED},             // not excluded
      {"t.exe", 3, ORV_RF_DETECTED},                    // included
      {"t.bin", 3, ORV_RF_NOT_PROCESSED},               // not included
      {"t.exe", 3 | 0x10, ORV_RF_DETECTED},             // included, not excluded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + Hex(c.mflags));
    ORVScanObject object = Scan(c.name, fixture_.eicar, c.mflags | 0x1000);
    EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_NOT_PROCESSED), c.expected);
  }
  EXPECT_EQ(scanner_->AddExcludeMask(""), 0);
  EXPECT_EQ(Scan("t.com", fixture_.eicar, 2 | 0x10 | 0x1000).RFlags & ORV_RF_DETECTED, ORV_RF_DETECTED);
}

// A delete request removes the scanned file, named as a plain path or with
// the file layer's "file://" scheme, whether the walk opens it or the host
// gives its own handle of it.
TEST_F(BaseWorkTest, DeleteRequestRemovesTheFile) {
  NEEDS_MODULE_CODE();
  Build(fixture_.Description() + "set main.set kernel.avc\n");
  ASSERT_TRUE(Load("main.set"));
  Attach();
  struct Case {
    const char* what;
    const char* scheme;
    bool given;  // the host gives its own handle of the file
  } cases[] = {
      {"a path", "", false},
      {"a file:// name", "file://", false},
      {"a path, the host's handle", "", true},
      {"a file:// name, the host's handle", "file://", true},
  };
  const std::string path = dir_.file("gone.com");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::WriteFile(path, fixture_.eicar);
    const std::string name = c.scheme + path;
    TOrvHandle held = nullptr;
    if (c.given) {
      held = OrvCreateFile_Ctx(host_.io, name.c_str(), MOX_GENERIC_READ, 3, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(held, OrvInvalidFileHandle());
    }
    ORVScanObject object;
    memset(&object, 0, sizeof(object));
    object.Type = ORV_OBJECT_FILE;
    object.MFlags = 0x3000 | 2;
    object.Handle = mox_ptr_value(held);
    snprintf(object.Name, sizeof(object.Name), "%s", name.c_str());
    host_.events.clear();
    EXPECT_EQ(scanner_->ProcessObject(&object), 0);
    if (held != nullptr) {
      EXPECT_TRUE(OrvCloseHandle(held));
    }
    EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_DELETED), ORV_RF_DETECTED | ORV_RF_DELETED)
        << Hex(object.RFlags);
    EXPECT_EQ(host_.Count(ORV_CB_DELETED), 1);
    EXPECT_FALSE(testsupport::FileExists(path));
  }
}

TEST_F(BaseWorkTest, WalkWithoutRecords) {
  NEEDS_MODULE_CODE();
  Build(fixture_.Description() + "set main.set kernel.avc\n");
  ASSERT_TRUE(Load("main.set"));
  Attach();
  ORVScanObject empty = Scan("empty", "");
  EXPECT_EQ(empty.RFlags, 0u);
  EXPECT_EQ(host_.Count(ORV_CB_OBJECT_BEGIN), 1);
  EXPECT_EQ(host_.Count(ORV_CB_OBJECT_DONE), 1);
  EXPECT_EQ(host_.events.size(), 2u);

  ORVScanObject folder;
  memset(&folder, 0, sizeof(folder));
  snprintf(folder.Name, sizeof(folder.Name), "%s", dir_.path().c_str());
  EXPECT_EQ(scanner_->ProcessObject(&folder), 0);
  EXPECT_EQ(folder.RFlags, 0x10080u);

  ORVScanObject odd;
  memset(&odd, 0, sizeof(odd));
  odd.Type = 99;
  host_.events.clear();
  EXPECT_EQ(scanner_->ProcessObject(&odd), 1);
  EXPECT_EQ(odd.RFlags, ORV_RF_BAD_TYPE);
  EXPECT_EQ(host_.Count(ORV_CB_OBJECT_DONE), 0);

  ORVScanObject no_code = Scan("eicar", fixture_.eicar);
  (void)no_code;
  testsupport::WriteFile(dir_.file("nocode"), fixture_.cure_loop);
  ORVScanObject plain;
  memset(&plain, 0, sizeof(plain));
  plain.Type = ORV_OBJECT_FILE_NO_CODE;
  plain.MFlags = 2 | 0x1000;
  snprintf(plain.Name, sizeof(plain.Name), "%s", dir_.file("nocode").c_str());
  EXPECT_EQ(scanner_->ProcessObject(&plain), 0);
  EXPECT_EQ(plain.RFlags & ORV_RF_DETECTED, 0u);  // its record needs module code
}

TEST_F(BaseWorkTest, ModuleThatCannotBeLinkedIsReported) {
  NEEDS_MODULE_CODE();
  Build(fixture_.Description() +
        "  module 5 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/broken.obj") + "\n" +
        "base lonely.avc\n  module 4 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/broken.obj") +
        "\n" + "set main.set kernel.avc\nset lonely.set lonely.avc\n");
  ASSERT_TRUE(Load("main.set"));
  EXPECT_EQ(host_.Count(ORV_CB_LINK_FAILED), 1);  // in the loading pass
  Attach();
  EXPECT_EQ(Scan("eicar", fixture_.eicar).RFlags & ORV_RF_DETECTED, ORV_RF_DETECTED);
  scanner_.reset();
  // Without the kernel module the required entries are missing.
  host_.events.clear();
  EXPECT_FALSE(Load("lonely.set"));
  EXPECT_EQ(host_.Count(ORV_CB_MISSING_SYMBOL), 7);
}

// The engine functions that need no module code to be called: scan memory
// with its limit, the scan stack and the free-space guard.
TEST_F(BaseWorkTest, ScanMemoryAndWriteGuard) {
  bool ok = false;
  scanner_.reset(new CBaseWork(callbacks_, host_.io, ok));
  ASSERT_TRUE(ok);
  const TEngineFunctions* functions = LinkApiEngineFunctions();
  typedef void* (*NewFn)(int32_t);
  typedef void (*DeleteFn)(void*);
  typedef uint32_t (*SaveFn)(CBaseWork*, const void*, uint32_t);
  typedef uint32_t (*LoadFn)(CBaseWork*, void*);
  auto New = reinterpret_cast<NewFn>(functions->function[eExport_New]);
  auto Delete = reinterpret_cast<DeleteFn>(functions->function[eExport_Delete]);
  auto Save = reinterpret_cast<SaveFn>(functions->function[eExport_S_Save]);
  auto LoadTop = reinterpret_cast<LoadFn>(functions->function[eExport_S_Load]);
  for (int f = 0; f < kEngineFunctionCount; ++f) EXPECT_NE(functions->function[f], 0u) << f;

  EXPECT_EQ(New(16), nullptr);  // no registered scanner
  Global_Linkapi = scanner_.get();
  scanner_->SetMaxScanMemory(1000);
  void* small = New(12);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(scanner_->Allocator().in_use, 16u);
  host_.events.clear();
  EXPECT_EQ(New(990), nullptr);
  EXPECT_EQ(host_.Count(ORV_CB_RESOURCE_LIMIT), 1);
  EXPECT_EQ(New(1001), nullptr);
  Delete(small);
  EXPECT_EQ(scanner_->Allocator().in_use, 0u);
  void* big = New(990);
  EXPECT_NE(big, nullptr);
  Delete(big);
  Delete(&big);  // not a block: nothing happens
  EXPECT_EQ(scanner_->Allocator().in_use, 0u);

  char buffer[8] = {};
  EXPECT_EQ(LoadTop(scanner_.get(), buffer), 0u);
  EXPECT_EQ(Save(scanner_.get(), "one", 3), 3u);
  EXPECT_EQ(Save(scanner_.get(), "second", 6), 6u);
  EXPECT_EQ(LoadTop(scanner_.get(), buffer), 6u);
  EXPECT_EQ(std::string(buffer, 6), "second");
  EXPECT_EQ(LoadTop(scanner_.get(), buffer), 3u);
  EXPECT_EQ(LoadTop(scanner_.get(), buffer), 0u);
  Global_Linkapi = nullptr;

  // The guard asks on the first write and then once per 10 MiB written.
  static int queries;
  static uint64_t free_bytes;
  queries = 0;
  free_bytes = 1ull << 40;
  scanner_->SetFreeSpaceQuery([](TMoxFileIO*, const char*, uint64_t* bytes) {
    ++queries;
    *bytes = free_bytes;
    return true;
  });
  EXPECT_TRUE(scanner_->WriteAllowed(100));
  EXPECT_TRUE(scanner_->WriteAllowed(5u << 20));
  EXPECT_EQ(queries, 1);
  EXPECT_TRUE(scanner_->WriteAllowed(6u << 20));
  EXPECT_EQ(queries, 2);
  EXPECT_FALSE(scanner_->ShouldCancelProcess());
  free_bytes = 20479ull * 1024;
  EXPECT_TRUE(scanner_->WriteAllowed(1u << 20));
  EXPECT_FALSE(scanner_->WriteAllowed(10u << 20));
  EXPECT_TRUE(scanner_->ShouldCancelProcess());  // the disk is full
}

// A code-module block that claims more items than its bytes can hold is
// damage, found before anything is sized by the count.
TEST_F(BaseWorkTest, ModuleCountBeyondTheBlockFailsTheFile) {
  Build("base odd.avc\n  module 4 code=00\nset odd.set odd.avc\n", false);
  std::string bytes = testsupport::ReadFile(dir_.file("odd.avc"));
  const BaseFileHeader header = LoadBaseHeader(reinterpret_cast<const uint8_t*>(bytes.data()) + 128);
  ASSERT_EQ(header.block_count, 1u);
  uint8_t* table = reinterpret_cast<uint8_t*>(&bytes[header.table_offset]);
  BaseBlockRecord block = LoadBlockRecord(table);
  ASSERT_EQ(block.type, kBlockModules);
  block.item_count = 0x7FFFFFFF;
  StoreBlockRecord(table, block);
  testsupport::WriteFile(dir_.file("odd.avc"), bytes);
  host_.trust_all = true;
  for (T_AVDB::ELoadMode mode : {T_AVDB::eLoadOnePass, T_AVDB::eLoadTwoPass}) {
    host_.events.clear();
    EXPECT_FALSE(Load("odd.set", mode));
    EXPECT_EQ(host_.Count(ORV_CB_BASE_FAILED), 1);
  }
}

// Set files and the loader's questions run in both trees (the native tree
// cannot link i386 modules, so its loads stop at the first module).
TEST_F(BaseWorkTest, SetFileQuestions) {
  Build("base a.avc\n  name A\nset two.set a.avc b.avc\n");
  testsupport::WriteFile(dir_.file("empty.set"), "");
  TOrvWorld world;
  world.callbacks = callbacks_;
  world.io = host_.io;
  TMoxCache* cache = Cache_Init(host_.io);
  world.cache = cache;
  TSetFileInfo info;
  ASSERT_TRUE(info.Read(world, dir_.path().c_str(), "two.set"));
  ASSERT_EQ(info.paths.size(), 2u);
  EXPECT_EQ(info.paths[1], dir_.file("b.avc"));
  EXPECT_EQ(info.paths[0].substr(info.prefix_length), "a.avc");
  // A missing set file: asked once (answer 0), then reported unusable.
  EXPECT_FALSE(info.Read(world, dir_.path().c_str(), "none.set"));
  EXPECT_EQ(host_.Count(ORV_CB_SET_MISSING), 1);
  // An unsigned set file is read only when the host allows it.
  testsupport::WriteFile(dir_.file("plain.set"), "a.avc\n");
  host_.answers[ORV_CB_SET_DAMAGED] = 1;
  EXPECT_FALSE(info.Read(world, dir_.path().c_str(), "plain.set"));
  host_.answers[ORV_CB_SET_DAMAGED] = 0;
  EXPECT_TRUE(info.Read(world, dir_.path().c_str(), "plain.set"));
  EXPECT_EQ(info.paths.size(), 1u);
  EXPECT_FALSE(info.Read(world, std::string(600, 'd').c_str(), "two.set"));
  // Without a directory the set file is read from the current one, and so
  // are its base files.
  {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    testsupport::WriteFile(dir_.file("probe.set"), "a1.bin\nsub/a2.bin\n");
    host_.answers[ORV_CB_SET_DAMAGED] = 0;
    const bool read = info.Read(world, "", "probe.set");
    ASSERT_EQ(chdir(here), 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(info.paths, (std::vector<std::string>{"a1.bin", "sub/a2.bin"}));
    EXPECT_EQ(info.prefix_length, 0u);
  }
  Cache_Destroy(cache);

  bool ok = false;
  db_.reset(new T_AVDB(callbacks_, host_.io, ok));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(db_->Load(dir_.path().c_str(), "empty.set"));  // read, but no lines
  EXPECT_FALSE(db_->Load(dir_.path().c_str(), ""));
  int index = 7;
  EXPECT_FALSE(db_->LoadScanSet(dir_.path().c_str(), "two.set", &index));
  EXPECT_EQ(index, 0);
}

TEST(Masks, StoredFormAndWildcards) {
  struct StoredCase {
    const char* text;
    const char* stored;
  } stored[] = {{"*.*", "***"}, {"Name.*", "name**"}, {"a.*/b", "a**/b"}, {"x.*y", "x.*y"}};
  for (const StoredCase& c : stored) EXPECT_EQ(CBaseWork::StoredMask(c.text), c.stored) << c.text;

  struct MatchCase {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"***", "x", true},        {"***", "", false},          {"name**", "name.txt", true},
      {"name**", "namex", true}, {"name**", "name", false},   {"a**", "a", false},
      {"a*", "a", true},         {"[!x]", "", false},         {"[!x]", "y", true},
      {"[!x]", "x", false},      {"[a-c]?", "b1", true},      {"[a-c]?", "d1", false},
      {"[abc", "a", false},      {"[]", "a", false},          {"?", "", false},
      {"*.exe", "t.exe", true},  {"*.exe", "t.exe.txt", false}, {"\xE9*", "\xE9t", true},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(OrvWildcardMatch(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
  }
}

// ---------------------------------------------------------------------------
// Archives, the bomb detector and the redundancy scan.

// What a walk in another process gives back.
struct TWalkOutcome {
  uint32_t rflags;
  int cured;      // reports of a cure
  int begun;      // objects begun: the file and its members
  int ready;      // 1 once the walk ran as asked (see WalkAsNobody, WalkWithoutProc)
  int not_cured;  // reports of no cure
  int volumes = 0;  // later volumes opened
  int damaged = 0;  // reports of a damaged object
};

// Runs `body` in a child process and gives back what it returned; false
// (with the reason) when the child failed or was killed.
template <class TOutcome>
bool RunInChild(const std::function<TOutcome()>& body, TOutcome* outcome, std::string* why) {
  int fds[2];
  if (pipe(fds) != 0) {
    *why = "pipe failed";
    return false;
  }
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    *why = "fork failed";
    return false;
  }
  if (child == 0) {
    close(fds[0]);
    const TOutcome result = body();
    const bool sent = write(fds[1], &result, sizeof(result)) == static_cast<ssize_t>(sizeof(result));
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  ssize_t got = 0;
  do {
    got = read(fds[0], outcome, sizeof(*outcome));
  } while (got < 0 && errno == EINTR);
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    *why = "the child was killed by signal " + std::to_string(WTERMSIG(status));
    return false;
  }
  if (got != static_cast<ssize_t>(sizeof(*outcome)) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "the child failed";
    return false;
  }
  return true;
}

bool DropToNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}

// Runs `walk` in a child process that drops to the user nobody; false (with
// the reason) when the child failed. A child that could not drop its rights
// does not walk and gives back `ready` 0.
bool WalkAsNobody(const std::function<TWalkOutcome()>& walk, TWalkOutcome* outcome, std::string* why) {
  return RunInChild<TWalkOutcome>(
      [&walk]() { return DropToNobody() ? walk() : TWalkOutcome{0, 0, 0, 0, 0}; }, outcome, why);
}

// Runs `walk` in a child process where /proc is not mounted, with the
// test's rights or, when `nobody`, as the user nobody; false (with the
// reason) when the child failed. A child that could not hide /proc gives
// back `ready` -1, one that could not drop its rights `ready` 0; neither
// walks.
bool WalkWithoutProc(const std::function<TWalkOutcome()>& walk, bool nobody, TWalkOutcome* outcome,
                     std::string* why) {
  return RunInChild<TWalkOutcome>(
      [&walk, nobody]() {
        if (!testsupport::HideProc().empty()) return TWalkOutcome{0, 0, 0, -1, 0};
        if (nobody && !DropToNobody()) return TWalkOutcome{0, 0, 0, 0, 0};
        return walk();
      },
      outcome, why);
}

std::string Le32(uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A test "store" archive of named members; "SCUR" makes one that its
// extractor can cure.
std::string Store(const std::vector<std::pair<std::string, std::string>>& members, const char* magic = "STOR") {
  std::string out = magic;
  for (const auto& member : members) {
    out += static_cast<char>(member.first.size());
    out += member.first + Le32(static_cast<uint32_t>(member.second.size())) + member.second;
  }
  return out + std::string(1, '\0');
}

const char kEdgeSignature[] = "EDGESIG!";
// Store archives whose first member is named "memA" or "memB" begin with
// these eight bytes: a record nearly matches them (a warning), and a
// false-alarm record matches the "memB" one.
const char kWarnedStore[] = "STOR\x04mem";
// A packed program ("UNPK" and its image) with these bytes 24 bytes in, 20
// into its image, matches a false-alarm record; the image does not.
const char kFalsePacked[] = "FALSEPK!";

// The record of the probe module (probe.c) for objects that begin with
// `start`.
std::string ProbeRecord(const char* start) {
  return "  record file len1=2 off1=0 value=" + Hex(Word(start)) +
         " slices=0x01 module=3 name=Probe.Sample\n";
}

class ArchiveTest : public BaseWorkTest {
 protected:
  void SetUp() override {
    BaseWorkTest::SetUp();
    if (!kModuleCode) return;
    const std::string edge(kEdgeSignature, 8);
    const std::string warned(kWarnedStore, 8);
    // Extractors after the fixture's first one; a record whose second range
    // lies 1,024 bytes before its first.
    Build(fixture_.Description() + "  name Store.Archive\n  name Self.Archive\n  name Flood.Archive\n" +
          "  name Edge.Sample\n  name Test.Packer\n  name Volumes.Archive\n  name Cure.Archive\n" +
          "  name Warn.Store\n  name False.Store\n  name False.Packed\n  name Wrapped.Sample\n" +
          "  name Repaired.Sample\n  name Probe.Sample\n  name Fail.Archive\n  name Move.Archive\n" +
          "  name Sized.Packer\n  name Grown.Sample\n" +
          "  module 4 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/unwrap.obj") + "\n" +
          "  module 4 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/repair.obj") + "\n" +
          "  module 4 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/probe.obj") + "\n" +
          "  module 4 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/grow.obj") + "\n" +
          ProbeRecord("DELE") + ProbeRecord("NCUR") + ProbeRecord("INNR") +
          "  record file len1=2 off1=0 value=" + Hex(Word("GRWC")) + " slices=0x01 module=4 name=Grown.Sample\n" +
          "  record file len1=2 off1=0 value=" + Hex(Word("WRAP")) +
          " slices=0x01 module=1 name=Wrapped.Sample\n" + "  record file len1=2 off1=0 value=" +
          Hex(Word("FIXD")) + " slices=0x01 module=2 name=Repaired.Sample\n" +
          "  record ca len1=2 off1=0 value=" + Hex(Word("UNPK")) +
          " slices=0x01 len2=8 off2=24 sum2=" + Hex(Sum(kFalsePacked, 0, 8)) + " name=False.Packed\n" +
          "  record file len1=8 off1=0 value=" + Hex(Word(warned)) +
          " slices=0x01 sum1=" + Hex(Sum(warned, 0, 8)) + " len2=4 off2=40 sum2=1 name=Warn.Store\n" +
          "  record ca len1=8 off1=0 value=" + Hex(Word(warned)) + " slices=0x01 sum1=" +
          Hex(Sum(warned, 0, 8)) + " len2=1 off2=8 sum2=" + Hex(Sum("B", 0, 1)) + " name=False.Store\n" +
          "  module 7 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/store.obj") + "\n" +
          "  module 7 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/selfcopy.obj") + "\n" +
          "  module 7 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/flood.obj") + "\n" +
          "  module 6 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/unpacker.obj") + "\n" +
          "  module 6 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/unpacksized.obj") + "\n" +
          "  module 7 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/volumes.obj") + "\n" +
          "  module 7 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/curestore.obj") + "\n" +
          "  module 7 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/curefail.obj") + "\n" +
          "  module 7 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/curemove.obj") + "\n" +
          "  module 7 file=" + testsupport::InBuildTree(SCANNER_TEST_MODULES "/curetail.obj") + "\n" +
          "  record extract len1=2 off1=0 value=0x4D53 slices=0x01 module=7 name=Move.Archive\n" +
          "  record extract len1=2 off1=0 value=0x564D slices=0x01 module=8 name=Move.Archive\n" +
          "  record extract len1=2 off1=0 value=0x4653 slices=0x01 module=6 name=Fail.Archive\n" +
          "  record extract len1=2 off1=0 value=0x4353 slices=0x01 module=5 name=Cure.Archive\n" +
          "  record extract len1=2 off1=0 value=0x4F56 slices=0x01 module=4 name=Volumes.Archive\n" +
          "  record unpack len1=2 off1=0 value=0x4E55 slices=0x01 module=2 name=Test.Packer\n" +
          "  record unpack len1=2 off1=0 value=0x5A53 slices=0x01 module=3 name=Sized.Packer\n" +
          "  record extract len1=2 off1=0 value=0x5453 slices=0x01 module=1 name=Store.Archive\n" +
          "  record extract len1=2 off1=0 value=0x4553 slices=0x01 module=2 name=Self.Archive\n" +
          "  record extract len1=2 off1=0 value=0x4C46 slices=0x01 module=3 name=Flood.Archive\n" +
          "  record file len1=8 off1=1024 value=" + Hex(Word(edge)) + " slices=0x01 sum1=" +
          Hex(Sum(edge, 0, 8)) + " len2=8 off2=0 sum2=" + Hex(Sum(std::string(8, '\0'), 0, 8)) +
          " name=Edge.Sample\n" + "set main.set kernel.avc\n");
    ASSERT_TRUE(Load("main.set"));
    Attach();
  }
};

const uint32_t kExtract = 0x20000 | 0x1000 | 2;

TEST_F(ArchiveTest, MembersAreWalkedAsNamedObjects) {
  NEEDS_MODULE_CODE();
  const std::string eicar = fixture_.eicar;
  const std::string inner = Store({{"x", "clean"}});
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t mflags;
    const char* detected;  // the member's name below the container, or null
    int objects;           // objects begun: the container and its members
    int archives;          // archives opened
  } cases[] = {
      {"member", Store({{"readme", "hello"}, {"member", eicar}}), kExtract, "member", 3, 1},
      {"nested", Store({{"inner", Store({{"member", eicar}})}}), kExtract, "inner/member", 3, 2},
      {"empty members are passed over", Store({{"none", ""}, {"member", eicar}}), kExtract, "member", 2, 1},
      {"extraction not asked for", Store({{"member", eicar}}), 0x1000 | 2, nullptr, 1, 0},
      {"clean", Store({{"a", "one"}, {"b", "two"}}), kExtract, nullptr, 3, 1},
      // A member that its extractor only lists is reported, not walked.
      {"listed member", Store({{"!listed", eicar}}), kExtract, nullptr, 2, 1},
      // The second copy of an archive met before is not opened again.
      {"repeated archive", Store({{"a", inner}, {"b", inner}}), kExtract, nullptr, 4, 2},
      // A member that cannot be cured ends a top-level archive.
      {"incurable member", Store({{"member", eicar}, {"second", eicar}}), 0x20000 | 0x2000 | 2, "member", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ORVScanObject object = Scan("container", c.bytes, c.mflags);
    EXPECT_EQ(host_.Count(ORV_CB_OBJECT_BEGIN), c.objects);
    EXPECT_EQ(host_.Count(ORV_CB_ARCHIVE), c.archives);
    EXPECT_EQ(host_.Count(ORV_CB_ARCHIVE_DONE), c.archives);
    if (c.detected == nullptr) {
      EXPECT_EQ(object.RFlags & ORV_RF_DETECTED, 0u);
      EXPECT_TRUE(host_.detected.empty());
      continue;
    }
    EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_ARCHIVE_EXTRACTED),
              ORV_RF_DETECTED | ORV_RF_ARCHIVE_EXTRACTED);
    ASSERT_NE(object.VirusName, nullptr);
    EXPECT_STREQ(object.VirusName, "EICAR-Test-File");
    EXPECT_EQ(host_.detected, std::vector<std::string>{dir_.file("container") + "/" + c.detected});
  }
}

TEST_F(ArchiveTest, ArchiveStepFollowsMasksAndTheHostsAnswer) {
  NEEDS_MODULE_CODE();
  const std::string archive = Store({{"x.com", fixture_.eicar}, {"y.exe", fixture_.eicar}});
  // A container that the include masks refuse is not matched, but its
  // members are walked, and only those that the masks include.
  ASSERT_EQ(scanner_->AddMask("*.exe"), 1);
  ORVScanObject masked = Scan("container.bin", archive, 0x20000 | 0x1000 | 3);
  EXPECT_NE(masked.RFlags & ORV_RF_NOT_PROCESSED, 0u);
  EXPECT_EQ(host_.detected, std::vector<std::string>{dir_.file("container.bin") + "/y.exe"});
  scanner_->AddMask("");
  // The host's answer to the match question can leave the archive closed.
  host_.answers[ORV_CB_BEFORE_MATCH] = ORV_SKIP_ARCHIVE;
  ORVScanObject closed = Scan("container.bin", archive, kExtract);
  EXPECT_EQ(closed.RFlags & ORV_RF_DETECTED, 0u);
  EXPECT_EQ(host_.Count(ORV_CB_ARCHIVE_CHECK), 0);
  host_.answers[ORV_CB_BEFORE_MATCH] = ORV_SKIP_RECORDS;
  ORVScanObject skipped = Scan("container.bin", archive, kExtract);
  // Records skipped (for the members too), the archive still opened.
  EXPECT_EQ(skipped.RFlags & (ORV_RF_DETECTED | ORV_RF_ARCHIVE_EXTRACTED), ORV_RF_ARCHIVE_EXTRACTED);
  EXPECT_EQ(host_.Count(ORV_CB_OBJECT_BEGIN), 3);
}

TEST_F(ArchiveTest, PackedProgramIsWalkedUnpacked) {
  NEEDS_MODULE_CODE();
  const std::string packed = "UNPK" + fixture_.eicar;
  ORVScanObject object = Scan("packed", packed, 0x10000 | 0x1000 | 2);
  EXPECT_EQ(object.RFlags & ORV_RF_DETECTED, ORV_RF_DETECTED);
  EXPECT_EQ(object.InPack, 0);
  EXPECT_EQ(host_.detected, std::vector<std::string>{dir_.file("packed")});
  EXPECT_EQ(host_.Count(ORV_CB_PACKED), 1);
  EXPECT_EQ(host_.Count(ORV_CB_UNPACK_DONE), 1);
  EXPECT_EQ(host_.Count(ORV_CB_OBJECT_BEGIN), 2);  // the program and its image
  // Unpacking not asked for: the packed bytes alone are clean.
  EXPECT_EQ(Scan("packed", packed, 0x1000 | 2).RFlags & ORV_RF_DETECTED, 0u);
  EXPECT_EQ(host_.Count(ORV_CB_PACKED), 0);
  // Packed inside an archive.
  ORVScanObject member = Scan("container", Store({{"prog", packed}}), kExtract | 0x10000);
  EXPECT_EQ(member.RFlags & ORV_RF_DETECTED, ORV_RF_DETECTED);
  EXPECT_EQ(host_.detected, std::vector<std::string>{dir_.file("container") + "/prog"});
  // Packed 200 times over: unpacking stops at the nesting limit before the
  // test file is reached.
  std::string deep = fixture_.eicar;
  for (int i = 0; i < 200; ++i) deep = "UNPK" + deep;
  ORVScanObject bomb = Scan("deep", deep, 0x10000 | 0x1000 | 2, 1);
  EXPECT_EQ(host_.deepest_pack, CBaseWork::kMaxNesting + 1);
  EXPECT_EQ(bomb.RFlags & (ORV_RF_DETECTED | ORV_RF_SUSPICIOUS), ORV_RF_SUSPICIOUS);
  ASSERT_NE(bomb.SuspicionName, nullptr);
  EXPECT_STREQ(bomb.SuspicionName, "Mail Bomb");
}

TEST_F(ArchiveTest, NextVolumeOnlyForTopLevelArchives) {
  NEEDS_MODULE_CODE();
  testsupport::WriteFile(dir_.file("part2"), fixture_.eicar);
  const std::string part2 = dir_.file("part2");
  const std::string first = "VOLS" + std::string(1, static_cast<char>(part2.size())) + part2;
  ORVScanObject object = Scan("part1", first, kExtract);
  EXPECT_EQ(object.RFlags & ORV_RF_DETECTED, ORV_RF_DETECTED);
  EXPECT_EQ(host_.Count(ORV_CB_NEXT_VOLUME), 1);
  EXPECT_EQ(host_.detected, std::vector<std::string>{dir_.file("part1") + "/join"});
  // Inside another archive the next volume is refused: the member is
  // damaged and nothing is found.
  ORVScanObject inner = Scan("outer", Store({{"part1", first}}), kExtract);
  EXPECT_EQ(inner.RFlags & ORV_RF_DETECTED, 0u);
  EXPECT_EQ(host_.Count(ORV_CB_NEXT_VOLUME), 0);
  EXPECT_EQ(host_.Count(ORV_CB_DAMAGED), 1);
}

// A later volume is reached as the first one was: only a regular file of
// the first volume's owner, at its own name in the folder that held the
// first volume when the walk opened it; the name is looked at without
// opening what it leads to. A FIFO, a link (to a FIFO, to a file the
// owner may not read), a hard link to another account's file or a file in
// another folder is a missing volume: nothing waits, nothing is read, and
// the archive is damaged as when the volume is not there. A folder on the
// way that is a link to the first volume's folder, and a first volume named
// through a link, are ordinary ways to the volumes, and so is a group's
// folder. As root, the archive and its folder belong to the user nobody,
// and the files that user must not reach belong to root. The same holds
// where /proc is not mounted, as root and as that user.
TEST_F(ArchiveTest, LaterVolumeIsReachedOnlyAsTheFirstWas) {
  NEEDS_MODULE_CODE();
  const bool root = geteuid() == 0;
  enum EVolume { eFile, eFifo, eLinkToFifo, eLinkToSecret, eHardLinkToSecret, eOtherFolder, eLinkedFolder,
                 eFirstThroughLink, eGroupFolder };
  struct Case {
    const char* what;
    EVolume volume;
    bool read;  // the second volume was read: its test file is found
  } cases[] = {
      {"a file beside the first volume", eFile, true},
      {"a FIFO", eFifo, false},
      {"a link to a FIFO", eLinkToFifo, false},
      {"a link to a file that only root may read", eLinkToSecret, false},
      {"a hard link to root's file", eHardLinkToSecret, false},
      {"a file in another folder", eOtherFolder, false},
      {"named through a linked folder that leads to the first volume's folder", eLinkedFolder, true},
      {"the first volume named through a link", eFirstThroughLink, true},
      {"both volumes in a folder of root's that the owner's group may change", eGroupFolder, true},
  };
  const size_t count = sizeof(cases) / sizeof(cases[0]);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // Nothing in this test may wait for good: a walk blocked on a FIFO ends
  // the test binary instead of the run.
  struct TAlarm {
    TAlarm() { alarm(120); }
    ~TAlarm() { alarm(0); }
  } alarm_guard;
  // Each case in folders of its own: the archive owner's "vols<i>" and
  // root's "secrets<i>"; what the walk names, "" for a case left out.
  std::vector<std::string> walked(count);
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Without root every file has one owner: a hard link is then the
    // owner's own file, which it may read.
    if (!root && c.volume == eHardLinkToSecret) continue;
    const std::string vols = "vols" + std::to_string(i);
    const std::string folder = dir_.file(vols);
    const std::string secrets = dir_.file("secrets" + std::to_string(i));
    const std::string secret = secrets + "/secret";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(secrets.c_str(), 0700), 0);
    testsupport::WriteFile(secret, fixture_.eicar);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string part2 = folder + "/part2";
    std::string named = part2;  // the second volume's name in the first
    switch (c.volume) {
      case eFile:
      case eFirstThroughLink:
      case eGroupFolder:
        testsupport::WriteFile(part2, fixture_.eicar);
        break;
      case eFifo:
        ASSERT_EQ(mkfifo(part2.c_str(), 0644), 0);
        break;
      case eLinkToFifo:
        ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink("fifo", part2.c_str()), 0);
        break;
      case eLinkToSecret:
        ASSERT_EQ(symlink(secret.c_str(), part2.c_str()), 0);
        break;
      case eHardLinkToSecret:
        ASSERT_EQ(link(secret.c_str(), part2.c_str()), 0);
        break;
      case eOtherFolder:
        named = secret;
        break;
      case eLinkedFolder: {
        testsupport::WriteFile(part2, fixture_.eicar);
        const std::string alias = dir_.file("alias" + std::to_string(i));
        ASSERT_EQ(symlink(vols.c_str(), alias.c_str()), 0);
        named = alias + "/part2";
        break;
      }
    }
    ASSERT_LT(named.size(), 256u);
    testsupport::WriteFile(folder + "/part1", "VOLS" + std::string(1, static_cast<char>(named.size())) + named);
    walked[i] = vols + "/part1";
    if (c.volume == eFirstThroughLink) {
      ASSERT_EQ(symlink("part1", (folder + "/lnk").c_str()), 0);
      walked[i] = vols + "/lnk";
    }
    if (root) {
      for (const std::string& path : {folder, folder + "/part1", part2}) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || (c.volume == eHardLinkToSecret && path == part2)) continue;
        ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
      }
      if (c.volume == eGroupFolder) {
        ASSERT_EQ(chown(folder.c_str(), 0, 65534), 0);
        ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
      }
    }
  }
  // Every case walked once, by the test's user or in a child; what each
  // walk gave.
  typedef std::array<TWalkOutcome, sizeof(cases) / sizeof(cases[0])> TOutcomes;
  auto walk_all = [&]() {
    TOutcomes outcomes;
    for (size_t i = 0; i < count; ++i) {
      outcomes[i] = TWalkOutcome{0, 0, 0, 0, 0};
      if (walked[i].empty()) continue;
      ORVScanObject object = Walk(walked[i], kExtract);
      outcomes[i] = TWalkOutcome{object.RFlags, 0, 0, 1, 0};
      outcomes[i].volumes = host_.Count(ORV_CB_NEXT_VOLUME);
      outcomes[i].damaged = host_.Count(ORV_CB_DAMAGED);
      // The test file of the second volume is found as a member of the
      // first, whatever name led to it.
      if (host_.detected != std::vector<std::string>{dir_.file(walked[i]) + "/join"}) outcomes[i].begun = -1;
    }
    return outcomes;
  };
  auto check = [&](const TOutcomes& outcomes) {
    for (size_t i = 0; i < count; ++i) {
      const Case& c = cases[i];
      if (walked[i].empty()) continue;
      SCOPED_TRACE(c.what);
      const TWalkOutcome& outcome = outcomes[i];
      ASSERT_EQ(outcome.ready, 1);
      EXPECT_EQ(outcome.rflags & ORV_RF_DETECTED, c.read ? ORV_RF_DETECTED : 0u) << Hex(outcome.rflags);
      EXPECT_EQ(outcome.volumes, c.read ? 1 : 0);
      EXPECT_EQ(outcome.damaged, c.read ? 0 : 1);
      if (c.read) {
        EXPECT_NE(outcome.begun, -1) << "the second volume's test file is reported under another name";
      }
    }
  };
  check(walk_all());
  // Where /proc is not mounted: as root (or the test's user) and, as root,
  // as the archive's owner.
  std::string skipped;  // why the walks without /proc did not run
  for (bool nobody : {false, true}) {
    if (nobody && !root) continue;
    SCOPED_TRACE(nobody ? "without /proc, as the archive's owner" : "without /proc");
    TOutcomes outcomes;
    std::string why;
    ASSERT_TRUE(RunInChild<TOutcomes>(
        [&]() {
          TOutcomes none;
          alarm(60);
          const int ready = !testsupport::HideProc().empty() ? -1 : nobody && !DropToNobody() ? 0 : 1;
          if (ready == 1) return walk_all();
          for (TWalkOutcome& outcome : none) outcome = TWalkOutcome{0, 0, 0, ready, 0};
          return none;
        },
        &outcomes, &why))
        << why;
    // The first case is walked in every run.
    if (outcomes[0].ready != 1) {
      skipped = outcomes[0].ready < 0 ? "/proc cannot be hidden here" : "root cannot drop its rights here";
      continue;
    }
    check(outcomes);
  }
  if (!skipped.empty()) GTEST_SKIP() << "the walks without /proc: " << skipped;
}

TEST_F(ArchiveTest, NestedFloodIsStoppedByTheBudgetAndMarksTheTopObject) {
  NEEDS_MODULE_CODE();
  struct Case {
    uint32_t flood;
    int result;
    bool bomb;
  } cases[] = {
      {1u << 20, 0, false},
      {120u << 20, 1, true},  // over the 100 MiB that a small archive gets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flood);
    ORVScanObject object =
        Scan("outer", Store({{"readme", "hello"}, {"inner", "FLOD" + Le32(c.flood)}}), kExtract, c.result);
    EXPECT_EQ(object.RFlags & ORV_RF_SUSPICIOUS, c.bomb ? ORV_RF_SUSPICIOUS : 0u);
    EXPECT_EQ(host_.Count(ORV_CB_SUSPICIOUS), c.bomb ? 1 : 0);
    if (c.bomb) {
      ASSERT_NE(object.SuspicionName, nullptr);
      EXPECT_STREQ(object.SuspicionName, "Mail Bomb");
      EXPECT_EQ(host_.Text(ORV_CB_SUSPICIOUS), "Mail Bomb");
      EXPECT_FALSE(scanner_->BombDetector().Armed());
    }
    // A stopped flood never becomes a member that is walked.
    EXPECT_EQ(host_.deepest, c.bomb ? 1 : 2);
  }
  // The next object starts with a fresh budget.
  ORVScanObject clean = Scan("clean", Store({{"a", "one"}}), kExtract);
  EXPECT_EQ(clean.RFlags & ORV_RF_SUSPICIOUS, 0u);
}

TEST_F(ArchiveTest, ArchiveThatContainsItselfStopsAtTheNestingLimit) {
  NEEDS_MODULE_CODE();
  ORVScanObject object = Scan("self", "SELF" + std::string(60, 'x'), kExtract, 1);
  EXPECT_EQ(host_.deepest, CBaseWork::kMaxNesting + 1);
  EXPECT_NE(object.RFlags & ORV_RF_SUSPICIOUS, 0u);
  ASSERT_NE(object.SuspicionName, nullptr);
  EXPECT_STREQ(object.SuspicionName, "Mail Bomb");
  EXPECT_EQ(host_.Count(ORV_CB_ARCHIVE), CBaseWork::kMaxNesting + 1);
  EXPECT_EQ(host_.Count(ORV_CB_ARCHIVE_DONE), host_.Count(ORV_CB_ARCHIVE));
  // The same when the include masks keep every level from being matched.
  ASSERT_EQ(scanner_->AddMask("*.exe"), 1);
  ORVScanObject masked = Scan("self", "SELF" + std::string(60, 'x'), 0x20000 | 0x1000 | 3, 1);
  EXPECT_EQ(host_.deepest, CBaseWork::kMaxNesting + 1);
  ASSERT_NE(masked.SuspicionName, nullptr);
  EXPECT_STREQ(masked.SuspicionName, "Mail Bomb");
}

TEST_F(ArchiveTest, RedundancyScanReadsOnlyInsideItsWindow) {
  NEEDS_MODULE_CODE();
  const std::string edge(kEdgeSignature, 8);
  auto at = [](std::string bytes, size_t offset, const std::string& inside) {
    bytes.replace(offset, inside.size(), inside);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t mflags;
    const char* detected;
  } cases[] = {
      {"inside", at(std::string(4000, 'a'), 1000, fixture_.eicar), 0x80000, "EICAR-Test-File"},
      {"not asked for", at(std::string(4000, 'a'), 1000, fixture_.eicar), 0, nullptr},
      {"across the window's move", at(std::string(40000, 'a'), 32758, fixture_.eicar), 0x80000, "EICAR-Test-File"},
      {"second range before the window", at(std::string(4096, '\0'), 100, edge), 0x80000, nullptr},
      {"second range inside", at(std::string(4096, '\0'), 2000, edge), 0x80000, "Edge.Sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ORVScanObject object = Scan("data", c.bytes, c.mflags | 0x1000 | 2);
    if (c.detected == nullptr) {
      EXPECT_EQ(object.RFlags & ORV_RF_DETECTED, 0u);
      continue;
    }
    EXPECT_EQ(object.RFlags & ORV_RF_DETECTED, ORV_RF_DETECTED);
    EXPECT_EQ(host_.Text(ORV_CB_DETECTED), c.detected);
  }
}

// A false alarm clears the warnings of the object it matched, for the rest of
// its walk and of its unpacked image's; its members are objects of their own
// and keep theirs, also in the container's folded result.
TEST_F(ArchiveTest, FalseAlarmClearsOnlyTheWarningsOfTheObjectItMatched) {
  NEEDS_MODULE_CODE();
  std::string image = fixture_.warn;  // warned: a near match at its start
  image.replace(20, 8, kFalsePacked);
  const std::string container = dir_.file("container");
  const std::string member = container + "/mem";
  // A store archive as unpacked image: its member's name puts the bytes of
  // the false-alarm record 20 bytes into it, and the member is warned.
  const std::string image_member = std::string(15, 'm') + kFalsePacked + std::string(7, 'm');
  const std::string image_store = Store({{image_member, fixture_.warn}});
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t mflags;
    uint32_t rflags;
    const char* warning;              // the name the object is warned by, or null
    std::vector<std::string> warned;  // the objects reported warned, in order
  } cases[] = {
      {"plain member", Store({{"memA", Padded("plain member")}}), kExtract, 0x5800008, "Warn.Store",
       {container}},
      {"member matches a false alarm", Store({{"memA", fixture_.false_alarm}}), kExtract, 0x5800008,
       "Warn.Store", {container}},
      {"container matches a false alarm", Store({{"memB", Padded("plain member")}}), kExtract, 0x5000000,
       nullptr, {}},
      {"warned member", Store({{"mem", fixture_.warn}}), kExtract, 0x5800008, "Warn.Twelve",
       {member, container}},
      {"container matches a false alarm, its member warned", Store({{"memB", fixture_.warn}}), kExtract,
       0x5800008, "Warn.Twelve", {member + "B", container}},
      // The unpacked image is the program itself: the program's false alarm
      // covers the image's warning.
      {"packed program, its image warned", "UNPK" + fixture_.warn, 0x10000 | 0x1000 | 2, 0x800008,
       "Warn.Twelve", {container}},
      {"packed program matches a false alarm, its image warned", "UNPK" + image, 0x10000 | 0x1000 | 2, 0,
       nullptr, {}},
      // The image's members are objects of their own: they keep theirs.
      {"packed program matches a false alarm, its image's member warned", "UNPK" + image_store,
       kExtract | 0x10000, 0x5800008, "Warn.Twelve", {container + "/" + image_member, container}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ORVScanObject object = Scan("container", c.bytes, c.mflags);
    EXPECT_EQ(object.RFlags, c.rflags) << Hex(object.RFlags);
    EXPECT_EQ(host_.warned, c.warned);
    if (c.warning != nullptr) {
      ASSERT_NE(object.WarningName, nullptr);
      EXPECT_STREQ(object.WarningName, c.warning);
    }
  }
}

// A cure whose write-back fails when the file is closed is no cure: the
// file keeps what it had, and the object is reported not cured, never
// cured as well. Without the failure the same cure is written and reported.
TEST_F(ArchiveTest, CureWhoseWriteBackFailsIsNoCure) {
  NEEDS_MODULE_CODE();
  const std::string infected = "WRAP" + Padded("plain text");
  const uint32_t mflags = 0x20000 | 0x2000 | 2;
  const uint32_t bits = ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED;
  testsupport::WriteFile(dir_.file("wrapped"), infected);
  // For this scan no byte may be written to any file (EFBIG).
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit none = before;
  none.rlim_cur = 0;
  void (*const old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  const ORVScanObject refused = Walk("wrapped", mflags);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(refused.RFlags & bits, ORV_RF_DETECTED | ORV_RF_NOT_CURED) << Hex(refused.RFlags);
  EXPECT_EQ(host_.Count(ORV_CB_CURED), 0);
  EXPECT_EQ(testsupport::ReadFile(dir_.file("wrapped")), infected);

  const ORVScanObject cured = Walk("wrapped", mflags);
  EXPECT_EQ(cured.RFlags & bits, ORV_RF_DETECTED | ORV_RF_CURED) << Hex(cured.RFlags);
  EXPECT_EQ(host_.Count(ORV_CB_CURED), 1);
  EXPECT_EQ(testsupport::ReadFile(dir_.file("wrapped")), Padded("plain text"));
}

// What one walk of a cure's write-back gives back.
struct TWriteBackOutcome {
  uint32_t rflags;
  int cured;          // reports of a cure of the walked file
  int not_cured;      // reports of no cure
  int limits;         // reports of a resource limit
  int written_first;  // 1: at the first report of a cure the file held the cure
  int ready;          // 1 once the walk ran as asked
  int left_changed;   // reports of a file left changed (578 with 4)
};

// The host's own handle of `path` for reading and writing, as a host opens
// a file it asks to have scanned; the invalid handle when it cannot.
TOrvHandle HostHandle(TMoxFileIO* io, const std::string& path) {
  return OrvCreateFile_Ctx(io, path.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3, nullptr,
                           MOX_OPEN_EXISTING, 0, nullptr);
}

// Writes the walked file at `path` anew with `mode`, owned by the user
// nobody when the test runs as root.
void PlaceObject(const std::string& path, const std::string& bytes, mode_t mode) {
  unlink(path.c_str());
  testsupport::WriteFile(path, bytes);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
}

// In the process that walks: drops to the user nobody for the file's owner,
// and opens the host's handle (*held) when asked. 1 when ready; 0 when the
// rights could not be dropped, -1 when the handle could not be opened.
int ReadyToWalk(bool owner, bool through_handle, TMoxFileIO* io, const std::string& path, TOrvHandle* held) {
  *held = nullptr;
  if (owner && !DropToNobody()) return 0;
  if (!through_handle) return 1;
  *held = HostHandle(io, path);
  return *held != OrvInvalidFileHandle() ? 1 : -1;
}

// After a walk of the file at `path`: its hook dropped and the host's handle
// closed (`ready` -1 when that fails), the result bits and the host's reports
// about it go into `outcome`.
void FinishWalk(const ORVScanObject& object, OrvCallbackEx_Context_s& host, const std::string& path,
                TOrvHandle held, TWriteBackOutcome* outcome) {
  host.hook = nullptr;
  if (held != nullptr && !OrvCloseHandle(held)) outcome->ready = -1;
  outcome->rflags = object.RFlags;
  for (const std::string& name : host.cured) outcome->cured += name == path;
  outcome->not_cured = host.Count(ORV_CB_NOT_CURED);
  outcome->limits = host.Count(ORV_CB_RESOURCE_LIMIT);
  for (uint32_t limit : host.limits) outcome->left_changed += limit == ORV_LIMIT_LEFT_CHANGED;
}

// Cures whose write-back a file-size limit refuses, as a full disk or a
// quota refuses it: the first write, a later block held in the cache, the
// end of a packed program's rewrite. Each leaves the file's bytes, size and
// mode as they were and is reported not cured (no cured bit, no report of a
// cure before or after the write-back); without the limit the same cure is
// written, and reported only once it is on disk. The walk runs as root and
// as the file's owner (whose file looks read-only to it: its mode changes
// only when the file was written), through its name and through the host's
// read-write handle. A cure scan of an archive whose extractor cannot cure
// cures a member in its temporary copy only: the archive is not cured. A
// report-only walk in which a module's write is refused reports no failed
// write: the refusal is the promise kept.
TEST_F(ArchiveTest, CureIsReportedOnlyOnceWrittenAndOneThatFailsLeavesTheFile) {
  NEEDS_MODULE_CODE();
  const uint32_t cure = 0x20000 | 0x2000 | 2;
  const uint32_t unpack = 0x10000 | 0x2000 | 2;
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // the cured file; empty: never cured
    uint32_t mflags;
    rlim_t limit;  // for a cure: never cured without it
    bool handle;   // also walked through the host's handle
    int reports;   // reports of a cure when cured: a repair made while
                   // an image was checked is reported by its bit alone
  } cases[] = {
      {"a file cure held in the cache, written back at the close", "WRAP" + Padded("plain text", 20000),
       Padded("plain text", 20000), cure, 16384, true, 1},
      {"a file cure whose first write is refused", "WRAP" + Padded("plain text"), Padded("plain text"), cure, 0,
       false, 1},
      {"an archive cured by its extractor", Store({{"readme", "hello"}, {"member", fixture_.eicar}}, "SCUR"),
       std::string("SCUR\0", 5), cure, 0, true, 1},
      {"a packed program, its repaired image refused", "UNPK" + std::string("FIXD") + Padded("repaired program"),
       Padded("repaired program"), unpack, 0, false, 0},
      {"a packed program, its repaired image cut short", "UNPK" + std::string("FIXD") + Padded("program", 12016),
       Padded("program", 12016), unpack, 4096, true, 0},
      {"an archive that cannot be cured, its member cured in its copy",
       Store({{"readme", "hello"}, {"wrapped", "WRAP" + Padded("plain")}}), "", cure, 0, false, 0},
      {"a report-only walk whose module's write is refused", "FIXD" + Padded("repaired"), "", 0x1000 | 2, 0, true,
       0},
  };
  const bool root = geteuid() == 0;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string path = dir_.file("object");
  std::string skipped;
  for (const Case& c : cases) {
    for (int way = 0; way < (c.handle ? 4 : 2); ++way) {
      const bool owner = (way & 1) != 0;
      const bool through_handle = (way & 2) != 0;
      if (owner && !root) continue;  // the test's own user owns the file
      // The host opened its handle for reading and writing: that file is
      // writable for its owner.
      const mode_t mode = through_handle ? 0664 : 0464;
      for (int run = c.after.empty() ? 1 : 0; run < 2; ++run) {
        const bool limited = run == 0;
        SCOPED_TRACE(std::string(c.what) + (owner ? ", as the owner" : ", as root") +
                     (through_handle ? ", through the host's handle" : ", by name") +
                     (limited ? ", limited" : ", no limit"));
        ASSERT_NO_FATAL_FAILURE(PlaceObject(path, c.before, mode));
        auto walk = [&]() {
          TWriteBackOutcome outcome = {0, 0, 0, 0, 0, 1, 0};
          TOrvHandle held = nullptr;
          outcome.ready = ReadyToWalk(owner, through_handle, host_.io, path, &held);
          if (outcome.ready != 1) return outcome;
          signal(SIGXFSZ, SIG_IGN);
          struct rlimit limit;
          getrlimit(RLIMIT_FSIZE, &limit);
          limit.rlim_cur = c.limit;
          if (limited && setrlimit(RLIMIT_FSIZE, &limit) != 0) return TWriteBackOutcome{0, 0, 0, 0, 0, -1, 0};
          host_.hook_code = ORV_CB_CURED;
          host_.hook = [&]() { outcome.written_first = testsupport::ReadFile(path) == c.after ? 1 : 0; };
          FinishWalk(Walk("object", c.mflags, 0, held), host_, path, held, &outcome);
          return outcome;
        };
        TWriteBackOutcome outcome = {};
        std::string why;
        ASSERT_TRUE(RunInChild<TWriteBackOutcome>(walk, &outcome, &why)) << why;
        if (outcome.ready == 0) {
          skipped = "root cannot drop its rights here";
          continue;
        }
        ASSERT_EQ(outcome.ready, 1);
        const bool cures = !c.after.empty() && !limited;
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        const std::string now = testsupport::ReadFile(path);
        if (cures) {
          EXPECT_EQ(outcome.rflags & (ORV_RF_CURED | ORV_RF_NOT_CURED), ORV_RF_CURED) << Hex(outcome.rflags);
          EXPECT_EQ(outcome.cured, c.reports);
          EXPECT_EQ(outcome.written_first, c.reports);
          EXPECT_EQ(outcome.not_cured, 0);
          EXPECT_EQ(now.size(), c.after.size());
          EXPECT_TRUE(now == c.after);
          EXPECT_EQ(info.st_mode & 07777, owner && !through_handle ? 0444u : static_cast<unsigned>(mode));
        } else {
          EXPECT_EQ(outcome.rflags & ORV_RF_CURED, 0u) << Hex(outcome.rflags);
          EXPECT_EQ(outcome.cured, 0);
          EXPECT_EQ(now.size(), c.before.size());
          EXPECT_TRUE(now == c.before);
          EXPECT_EQ(info.st_mode & 07777, static_cast<unsigned>(mode));
          if ((c.mflags & 0x1000) != 0) {
            EXPECT_EQ(outcome.rflags & ORV_RF_DISK_ERROR, 0u) << Hex(outcome.rflags);
            EXPECT_EQ(outcome.limits, 0);
          } else {
            EXPECT_NE(outcome.rflags & ORV_RF_NOT_CURED, 0u) << Hex(outcome.rflags);
            EXPECT_GE(outcome.not_cured, 1);
          }
        }
      }
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "some walks did not run: " << skipped;
}

// A cure that rewrites more than 64 MiB of its file is written whole and
// reported cured: an archive whose extractor removes its infected first
// member and moves the 65 MiB after it up. What it overwrites is kept on
// disk, with no bound of the journal's own.
// Every byte the cure moves passes the write checks of the module calls,
// which the unoptimised sanitizer build takes seconds for under emulation:
// the size alone is what this test is about, and the optimised tree has it.
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(ArchiveTest, CureRewritingMoreThan64MiBIsWritten) {
  NEEDS_MODULE_CODE();
  // Written and checked a piece at a time: the test's own memory stays small.
  const uint32_t size = 65u << 20;
  std::string piece(1u << 20, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  const std::string infected = std::string("\x06member", 7) + Le32(fixture_.eicar.size()) + fixture_.eicar;
  const std::string last = std::string("\x04last", 5) + Le32(size);
  const std::string path = dir_.file("large");
  {
    std::ofstream out(path, std::ios::binary);
    out << "SMOV" << infected << last;
    for (uint32_t done = 0; done < size; done += piece.size()) out << piece;
    out << '\0';
    ASSERT_TRUE(out.good());
  }
  // Once the infected member was found the host has no other member
  // extracted: the large one is only moved by the cure.
  host_.hook_code = ORV_CB_DETECTED;
  host_.hook = [this]() { host_.answers[ORV_CB_EXTRACT_MEMBER] = 1; };
  const ORVScanObject object = Walk("large", 0x20000 | 0x2000 | 2);
  host_.answers.erase(ORV_CB_EXTRACT_MEMBER);
  EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED | ORV_RF_DISK_ERROR),
            ORV_RF_DETECTED | ORV_RF_CURED)
      << Hex(object.RFlags);
  EXPECT_EQ(host_.Count(ORV_CB_CURED), 1);
  EXPECT_EQ(host_.Count(ORV_CB_RESOURCE_LIMIT), 0);
  std::ifstream in(path, std::ios::binary);
  std::string head(4 + last.size(), '\0');
  ASSERT_TRUE(in.read(&head[0], head.size()));
  EXPECT_EQ(head, "SMOV" + last);
  std::string now(piece.size(), '\0');
  uint32_t same = 0;
  for (uint32_t done = 0; done < size && in.read(&now[0], now.size()); done += piece.size())
    same += now == piece;
  EXPECT_EQ(same, size / piece.size());
  char end[2] = {1, 1};
  EXPECT_EQ(in.read(end, 2).gcount(), 1);
  EXPECT_EQ(end[0], '\0');
}
#endif

// Archives past 2 GiB and past 4 GiB, sparse: a large member the host does
// not extract (a hole) stands before or after the infected one. Past 2 GiB
// the infected member is found and the extractor's cure moves the member
// after it up, by name and through the host's handle, and nothing else of
// the file is rewritten (the hole stays one). Past 4 GiB, which the code
// modules cannot address, the cure is refused before anything is written
// and the refusal is named (578 with ORV_LIMIT_OBJECT_SIZE); the file stays
// as it was.
TEST_F(ArchiveTest, ArchivesPast2And4GiBAreCuredOrRefusedByName) {
  NEEDS_MODULE_CODE();
  const std::string infected = std::string("\x06member", 7) + Le32(fixture_.eicar.size()) + fixture_.eicar;
  std::string last_data;
  for (int i = 0; i < 40000; ++i) last_data += static_cast<char>((i * 131 + i / 251) & 0xFF);
  const std::string last = std::string("\x04last", 5) + Le32(last_data.size()) + last_data;
  const uint32_t gap = 0x7FFFFFF0;  // a member the store's module skips with a signed 32-bit move
  const std::string gap_head = std::string("\x03gap", 4) + Le32(gap);
  const std::string path = dir_.file("sparse");
  // Writes the pieces (a number: a hole of that size) and an end mark.
  struct Piece {
    std::string bytes;
    int64_t hole;
  };
  auto make = [&path](const std::vector<Piece>& pieces) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int64_t at = 0;
    bool ok = fd >= 0;
    for (const Piece& p : pieces) {
      ok = ok && pwrite(fd, p.bytes.data(), p.bytes.size(), at) == static_cast<ssize_t>(p.bytes.size());
      at += static_cast<int64_t>(p.bytes.size()) + p.hole;
    }
    ok = ok && pwrite(fd, "", 1, at) == 1;
    if (fd >= 0) close(fd);
    return ok ? at + 1 : -1;
  };
  auto read_at = [&path](int64_t at, size_t count) {
    std::string bytes(count, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? pread(fd, &bytes[0], count, at) : -1;
    if (fd >= 0) close(fd);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  };
  auto allocated = [&path]() {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_blocks) * 512 : -1;
  };
  auto size_of = [&path]() {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
  };
  const uint32_t cure = 0x20000 | 0x2000 | 2;
  host_.skipped_members = {"gap", "last"};
  for (bool through_handle : {false, true}) {
    SCOPED_TRACE(through_handle ? "host handle" : "by name");
    // Past 2 GiB: the infected member straddles it.
    const int64_t size = make({{"MVTL" + gap_head, gap}, {infected + last, 0}});
    ASSERT_GT(size, int64_t{0x80000000});
    const int64_t member_at = 4 + static_cast<int64_t>(gap_head.size()) + gap;
    ASSERT_LT(member_at, int64_t{0x80000000});
    ASSERT_GT(member_at + static_cast<int64_t>(infected.size()), int64_t{0x80000000});
    TOrvHandle handle = nullptr;
    if (through_handle) {
      handle = OrvCreateFile_Ctx(host_.io, path.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3, nullptr,
                                 MOX_OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(OrvInvalidFileHandle(), handle);
    }
    ORVScanObject object = Walk("sparse", cure, 0, handle);
    if (handle != nullptr) {
      EXPECT_TRUE(OrvCloseHandle(handle));
    }
    EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED | ORV_RF_DISK_ERROR),
              ORV_RF_DETECTED | ORV_RF_CURED)
        << Hex(object.RFlags);
    EXPECT_EQ(host_.Count(ORV_CB_CURED), 1);
    EXPECT_TRUE(host_.limits.empty());
    EXPECT_EQ(size_of(), size - static_cast<int64_t>(infected.size()));
    EXPECT_EQ("MVTL" + gap_head, read_at(0, 4 + gap_head.size()));
    EXPECT_TRUE(read_at(member_at, last.size() + 2) == last + std::string(1, '\0'));
    EXPECT_LT(allocated(), int64_t{8} << 20);

    // Of exactly 4 GiB - 1 bytes, whose length modules cannot be told (it
    // reads as the invalid position), and past 4 GiB: the infected member
    // first, holes after it. The extractor finds the member as in a
    // smaller archive; the cure is refused before it runs.
    const uint32_t first_gap = 0x7FFFFFF0;
    const int64_t exact_tail = int64_t{0xFFFFFFFF} - 1 - static_cast<int64_t>(4 + infected.size()) -
                               2 * static_cast<int64_t>(gap_head.size()) - first_gap;
    ASSERT_LT(exact_tail, int64_t{0x80000000});
    const std::string exact_head = std::string("\x03gap", 4) + Le32(static_cast<uint32_t>(exact_tail));
    for (bool exact : {true, false}) {
      SCOPED_TRACE(exact ? "4 GiB - 1 bytes" : "past 4 GiB");
      const int64_t big =
          exact ? make({{"MVTL" + infected + gap_head, first_gap}, {exact_head, exact_tail}})
                : make({{"MVTL" + infected + gap_head, gap}, {gap_head, gap}, {gap_head, 0x10000}});
      if (exact) {
        ASSERT_EQ(big, int64_t{0xFFFFFFFF});
      } else {
        ASSERT_GT(big, int64_t{0x100000000});
      }
      const std::string head = read_at(0, 4 + infected.size() + gap_head.size());
      if (through_handle) {
        handle = OrvCreateFile_Ctx(host_.io, path.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3, nullptr,
                                   MOX_OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(OrvInvalidFileHandle(), handle);
      }
      object = Walk("sparse", cure, 0, handle);
      if (handle != nullptr) {
        EXPECT_TRUE(OrvCloseHandle(handle));
      }
      EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED),
                ORV_RF_DETECTED | ORV_RF_NOT_CURED)
          << Hex(object.RFlags);
      EXPECT_EQ(host_.Count(ORV_CB_CURED), 0);
      EXPECT_EQ(host_.limits, std::vector<uint32_t>{ORV_LIMIT_OBJECT_SIZE});
      EXPECT_EQ(size_of(), big);
      EXPECT_TRUE(read_at(0, head.size()) == head);
      EXPECT_LT(allocated(), int64_t{8} << 20);
    }
  }
  host_.skipped_members.clear();
  unlink(path.c_str());
}

// A sparse packed program of 4.5 GiB whose image, an archive with the test
// file inside, its extractor would cure: modules cannot reach the program
// whole, so no cure runs in its image and nothing is written over it, by
// name or through the host's handle: not cured, 578 with 5, the program as
// it was.
TEST_F(ArchiveTest, APackedProgramPast4GiBIsNotCured) {
  NEEDS_MODULE_CODE();
  const std::string image = Store({{"member", fixture_.eicar}}, "SCUR");
  const std::string head = "SZPK" + Le32(static_cast<uint32_t>(image.size())) + image;
  const int64_t size = int64_t{4831838208};
  const std::string path = dir_.file("prog");
  const uint32_t mflags = 0x10000 | 0x20000 | 0x2000 | 2;
  for (bool through_handle : {false, true}) {
    SCOPED_TRACE(through_handle ? "through the host's handle" : "by name");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, size));
    ASSERT_EQ(static_cast<ssize_t>(head.size()), pwrite(fd, head.data(), head.size(), 0));
    close(fd);
    TOrvHandle handle = nullptr;
    if (through_handle) {
      handle = HostHandle(host_.io, path);
      ASSERT_NE(OrvInvalidFileHandle(), handle);
    }
    ORVScanObject object = Walk("prog", mflags, 0, handle);
    if (handle != nullptr) {
      EXPECT_TRUE(OrvCloseHandle(handle));
    }
    EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED), ORV_RF_DETECTED | ORV_RF_NOT_CURED)
        << Hex(object.RFlags);
    EXPECT_EQ(host_.Count(ORV_CB_PACKED), 1);
    EXPECT_EQ(host_.Count(ORV_CB_CURED), 0);
    EXPECT_EQ(host_.limits, std::vector<uint32_t>{ORV_LIMIT_OBJECT_SIZE});
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(size, static_cast<int64_t>(info.st_size));
    EXPECT_LT(static_cast<int64_t>(info.st_blocks) * 512, int64_t{8} << 20);
    std::string now(head.size(), '\0');
    const int check = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(check, 0);
    EXPECT_EQ(static_cast<ssize_t>(now.size()), pread(check, &now[0], now.size(), 0));
    close(check);
    EXPECT_TRUE(now == head);
  }
  unlink(path.c_str());
}

// The file layer's question about free space, asked before each write of
// the walked file, once the cure's writes reached the cache: the moment at
// which the tests play another process changing the file, or a file-size
// limit coming into force.
// The question is also asked before each write of another file: after the
// walked file's first write, the next such is the journal keeping the
// former bytes of the next range, before it looks at the file's end and
// writes: another process acting there acts between two of the cure's
// writes, while one acting at the walked file's own question acts while
// that write is under way.
struct TObjectWrites {
  std::string path;
  int writes = 0;                     // writes of the walked file asked about
  std::function<bool(int)> on_write;  // before the n-th (from 1): false refuses it
  std::function<void(int)> between;   // at another file's write after n of them
  static int Query(void* context, const char* path, unsigned long* bytes) {
    TObjectWrites* self = static_cast<TObjectWrites*>(context);
    bool allowed = true;
    if (path != nullptr && self->path == path) {
      ++self->writes;
      if (self->on_write) allowed = self->on_write(self->writes);
    } else if (self->between) {
      self->between(self->writes);
    }
    *bytes = allowed ? 1ul << 30 : 0;
    return moxio::eFreeSpaceOk;
  }
};

// Cures that fail give the file back only what the walk itself changed, and
// say so when even that fails: another process's append or cut stays (no
// zeros, no former bytes where it cut), a give-back that needs no write is
// whole and keeps the file's mode, and a give-back that a file-size limit
// refuses is reported as a file left changed (578 with 4), apart from a
// clean refusal. Another process that cuts the file between two of the
// cure's writes stops the cure there: never a file refilled with zeros
// reported cured. A cut made while a write goes on, which that write then
// extends again, and bytes written into what the cure wrote, are not
// written over, and the give-back says it is not whole. Each case by name
// or through the host's handle, as root or as the file's owner, in the ways
// that matter to it (only the owner's walk by name finds the file read-only
// and gives it a mode at the end).
TEST_F(ArchiveTest, FailedCureGivesBackOnlyWhatItChanged) {
  NEEDS_MODULE_CODE();
  const uint32_t cure = 0x20000 | 0x2000 | 2;
  std::string varied = "WRAP";
  for (int i = 0; i < 23996; ++i) varied += static_cast<char>((i * 131 + i / 251) & 0xFF);
  std::string periodic;  // its cure moves every byte onto an equal one
  for (int i = 0; i < 6000; ++i) periodic += "WRAP";
  const std::string path = dir_.file("object");
  auto cut = [&path](off_t size) {
    return [&path, size](int n) {
      if (n == 1 && truncate(path.c_str(), size) != 0) ADD_FAILURE() << "cannot cut";
      return n != 1;
    };
  };
  auto limit = [](rlim_t bytes) {
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  auto limit_at_second_write = [limit](int n) {
    if (n == 2) limit(1000);
    return true;
  };
  // Another process acting once, between the cure's first two writes (the
  // second of the file's 16 KiB blocks goes back first), or while the
  // second is under way, and then a file-size limit (0: none).
  auto between_writes = [&path](off_t cut, off_t scribble) {
    return [&path, cut, scribble, done = false](int n) mutable {
      if (n != 1 || done) return;
      done = true;
      if (cut >= 0 && truncate(path.c_str(), cut) != 0) ADD_FAILURE() << "cannot cut";
      if (scribble >= 0) {
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0 || pwrite(fd, std::string(24, 'O').data(), 24, scribble) != 24) ADD_FAILURE() << "cannot write";
        if (fd >= 0) close(fd);
      }
    };
  };
  auto during_second_write = [&path, limit](off_t cut, rlim_t limit_to) {
    return [&path, limit, cut, limit_to](int n) {
      if (n == 2 && truncate(path.c_str(), cut) != 0) ADD_FAILURE() << "cannot cut";
      if (n == 2 && limit_to > 0) limit(limit_to);
      return true;
    };
  };
  // Another process acting while the cure's n-th write goes on (at the
  // file's own question): 24 bytes written at `scribble`, then a cut to
  // `cut` (-1: none).
  auto during_write = [&path](int at, off_t cut, off_t scribble) {
    return [&path, at, cut, scribble](int n) {
      if (n != at) return true;
      if (scribble >= 0) {
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0 || pwrite(fd, std::string(24, 'O').data(), 24, scribble) != 24) ADD_FAILURE() << "cannot write";
        if (fd >= 0) close(fd);
      }
      if (cut >= 0 && truncate(path.c_str(), cut) != 0) ADD_FAILURE() << "cannot cut";
      return true;
    };
  };
  // Archives whose infected member is last (the cure writes back only the
  // block of their end, which reaches the end) and first (the cure moves
  // the second member up, in two blocks written back and the first again).
  const std::string member_last = Store({{"first", varied}, {"member", fixture_.eicar}}, "MVTL");
  const std::string member_first = Store({{"member", fixture_.eicar}, {"second", varied}}, "SMOV");
  const std::string member_first_cured = Store({{"second", varied}}, "SMOV");
  // A file whose cure makes it longer (grow.c): "grow" over its start,
  // written back at once, then 40,006 bytes appended, whose blocks go back
  // last first: the one at 49,152, which makes the end, the one at 32,768,
  // the one at 16,384.
  const std::string grown = "GRWC" + varied.substr(4, 19996);
  const std::string grown_over_zeros = grown.substr(0, 20000 - 16384) + std::string(16384, '\0');
  std::string grown_tail;
  for (int i = 0; i < 40006; ++i) grown_tail += static_cast<char>(((i % 4096) * 7 + 3) & 0xFF);
  // The cure's bytes of the first block: the cache writes it back as soon
  // as the cure's first write of 4,096 bytes reached it.
  const std::string first_block = varied.substr(4, 4096) + varied.substr(4096, 16384 - 4096);
  struct Case {
    const char* what;
    std::string before;
    std::function<bool(int)> on_write;  // see TObjectWrites
    bool append;                        // another process appends 5,000 bytes once the cure failed
    std::string after;                  // the file afterwards; empty when left changed: changed, its size kept
    bool left_changed;                  // reported as a file left changed
    int ways;  // bits 1 << (2 * through the host's handle + as the owner)
    std::function<void(int)> between;   // see TObjectWrites
  } cases[] = {
      {"an incurable detection, another process appending", fixture_.eicar, nullptr, true,
       fixture_.eicar + std::string(5000, 'A'), false, 1 | 4, nullptr},
      {"the cure's first write refused, another process cutting the file to 12,000 bytes", varied, cut(12000),
       false, varied.substr(0, 12000), false, 4, nullptr},
      {"the cure's first write refused, another process cutting the file to nothing", varied, cut(0), false,
       std::string(), false, 1, nullptr},
      {"a give-back that a file-size limit would refuse, its bytes already as they were", periodic,
       limit_at_second_write, false, periodic, false, 2 | 4, nullptr},
      {"a give-back that a file-size limit refuses", varied, limit_at_second_write, false, "", true, 2 | 4, nullptr},
      {"an archive's cure moving its members, its give-back refused by a file-size limit",
       Store({{"member", fixture_.eicar}, {"second", varied}}, "SMOV"), limit_at_second_write, false, "", true,
       1, nullptr},
      {"another process cutting the file to nothing between the cure's writes", varied, nullptr, false,
       std::string(), false, 1, between_writes(0, -1)},
      {"another process cutting the file to 20,000 bytes between the cure's writes", varied, nullptr, false,
       varied.substr(0, 20000), false, 4, between_writes(20000, -1)},
      // The second write (the last block, 7,612 bytes as the cure shortened
      // the file) refills it with zeros where the cure's first block was,
      // and makes its end, past the cut: neither can be given back.
      {"another process cutting the file to nothing while the cure's second write goes on", varied,
       during_second_write(0, 0), false, std::string(16384, '\0') + varied.substr(16384, 7612), true, 1,
       nullptr},
      {"another process cutting the file to 20,000 bytes between the cure's writes, a file-size limit of "
       "22,000 bytes then", varied, [limit](int n) {
         if (n == 2) limit(22000);
         return true;
       }, false, varied.substr(0, 20000), false, 4, between_writes(20000, -1)},
      // The write made the end, past the cut, which the give-back cannot
      // know: the cure's bytes are given back, the end is not.
      {"another process cutting the file to 20,000 bytes while the cure's second write goes on, a file-size "
       "limit of 22,000 bytes then", varied, during_second_write(20000, 22000), false, varied.substr(0, 22000),
       true, 1 | 4, nullptr},
      {"another process writing 24 bytes into the cure's first block, the cure's next write refused by a "
       "file-size limit", varied, limit_at_second_write, false,
       std::string(first_block).replace(1000, 24, std::string(24, 'O')) + varied.substr(16384), true, 1,
       between_writes(-1, 1000)},
      // The write-back reaches the end and extends the cut file again: the
      // zeros right below it show the cut; the other's end is unknown.
      {"an archive's cure, its member last, another process cutting the file to nothing while its first "
       "write-back goes on", member_last, during_write(1, 0, -1), false,
       std::string(16384, '\0') + member_last.substr(16384), true, 1 | 4, nullptr},
      {"an archive's cure, its member last, another process cutting the file to 5,000 bytes while its first "
       "write-back goes on", member_last, during_write(1, 5000, -1), false,
       member_last.substr(0, 5000) + std::string(16384 - 5000, '\0') + member_last.substr(16384), true, 1 | 4,
       nullptr},
      {"a growing cure, another process cutting the file to nothing while the write-back that makes its end goes "
       "on", grown, during_write(2, 0, -1), false, std::string(20000, '\0'), true, 1 | 4, nullptr},
      // The 16 KiB right below the former end held zeros, as they do after
      // the cut: the cure's own first bytes, gone with the cut, show at the
      // commit, which reads back what the cure wrote.
      {"a growing cure over 16 KiB of zeros, another process cutting the file to nothing while the write-back "
       "that makes its end goes on", grown_over_zeros, during_write(2, 0, -1), false, std::string(20000, '\0'),
       true, 1 | 4, nullptr},
      // What another process wrote past the former end stays: nothing is cut.
      {"a growing cure, another process writing 24 bytes at 50,000 before its fourth write-back, which a full "
       "disk refuses", grown,
       [&path](int n) {
         if (n == 4) {
           const int fd = open(path.c_str(), O_WRONLY);
           if (fd < 0 || pwrite(fd, std::string(24, 'O').data(), 24, 50000) != 24) ADD_FAILURE() << "cannot write";
           if (fd >= 0) close(fd);
         }
         return n != 4;
       },
       false,
       grown + std::string(32768 - 20000, '\0') +
           grown_tail.substr(32768 - 20000).replace(50000 - 32768, 24, std::string(24, 'O')),
       true, 1 | 4, nullptr},
      // A unit that the other's end cuts through keeps what it holds: the
      // cure's bytes and the other's.
      {"an archive's cure, its member first, another process writing 24 bytes at 18,000 and cutting the file to "
       "20,000 bytes while its last write-back goes on", member_first, during_write(3, 20000, 18000), false,
       member_first.substr(0, 16384) +
           member_first_cured.substr(16384, 3616).replace(18000 - 16384, 24, std::string(24, 'O')),
       true, 1 | 4, nullptr},
  };
  const bool root = geteuid() == 0;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  std::string skipped;
  for (const Case& c : cases) {
    for (int way = 0; way < 4; ++way) {
      const bool owner = (way & 1) != 0;
      const bool through_handle = (way & 2) != 0;
      if ((c.ways & (1 << way)) == 0 || (owner && !root)) continue;
      const mode_t mode = through_handle ? 0664 : 0464;
      SCOPED_TRACE(std::string(c.what) + (owner ? ", as the owner" : ", as root") +
                   (through_handle ? ", through the host's handle" : ", by name"));
      ASSERT_NO_FATAL_FAILURE(PlaceObject(path, c.before, mode));
      auto walk = [&]() {
        TWriteBackOutcome outcome = {0, 0, 0, 0, 0, 1, 0};
        TOrvHandle held = nullptr;
        outcome.ready = ReadyToWalk(owner, through_handle, host_.io, path, &held);
        if (outcome.ready != 1) return outcome;
        signal(SIGXFSZ, SIG_IGN);
        TObjectWrites writes;
        writes.path = path;
        writes.on_write = c.on_write;
        writes.between = c.between;
        moxfio_set_temp_disk_min_free(host_.io, 4);
        host_.io->SetFreeSpaceQuery(&TObjectWrites::Query, &writes);
        if (c.append) {
          host_.hook_code = ORV_CB_ASK_DELETE;
          host_.hook = [&path]() {
            const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
            const std::string more(5000, 'A');
            if (fd < 0 || write(fd, more.data(), more.size()) != static_cast<ssize_t>(more.size())) {
              ADD_FAILURE() << "cannot append";
            }
            if (fd >= 0) close(fd);
          };
        }
        FinishWalk(Walk("object", cure, 0, held), host_, path, held, &outcome);
        return outcome;
      };
      TWriteBackOutcome outcome = {};
      std::string why;
      ASSERT_TRUE(RunInChild<TWriteBackOutcome>(walk, &outcome, &why)) << why;
      if (outcome.ready == 0) {
        skipped = "root cannot drop its rights here";
        continue;
      }
      ASSERT_EQ(outcome.ready, 1);
      EXPECT_EQ(outcome.rflags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED),
                ORV_RF_DETECTED | ORV_RF_NOT_CURED)
          << Hex(outcome.rflags);
      EXPECT_EQ(outcome.cured, 0);
      EXPECT_EQ(outcome.left_changed, c.left_changed ? 1 : 0);
      const std::string now = testsupport::ReadFile(path);
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      if (c.left_changed) {
        EXPECT_NE(outcome.rflags & ORV_RF_DISK_ERROR, 0u) << Hex(outcome.rflags);
        if (c.after.empty()) {
          EXPECT_EQ(now.size(), c.before.size());
          EXPECT_FALSE(now == c.before);
        } else {
          EXPECT_EQ(now.size(), c.after.size());
          EXPECT_TRUE(now == c.after);
        }
        EXPECT_EQ(info.st_mode & 07777, owner && !through_handle ? 0444u : static_cast<unsigned>(mode));
      } else {
        EXPECT_EQ(now.size(), c.after.size());
        EXPECT_TRUE(now == c.after);
        EXPECT_EQ(info.st_mode & 07777, static_cast<unsigned>(mode));
      }
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "some walks did not run: " << skipped;
}

// While a cure writes the walked file, every descriptor of it that the
// process holds is close-on-exec, by name and through the host's handle: a
// program started meanwhile (a notifier, any exec) cannot write the file.
TEST_F(ArchiveTest, NoDescriptorOfTheCuredFileIsInherited) {
  NEEDS_MODULE_CODE();
  std::string varied = "WRAP";
  for (int i = 0; i < 23996; ++i) varied += static_cast<char>((i * 131 + i / 251) & 0xFF);
  const std::string path = dir_.file("object");
  char* real = realpath(dir_.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string target = std::string(real) + "/object";
  free(real);
  for (bool through_handle : {false, true}) {
    SCOPED_TRACE(through_handle ? "through the host's handle" : "by name");
    testsupport::WriteFile(path, varied);
    int found = 0;
    int inherited = 0;
    TObjectWrites writes;
    writes.path = path;
    writes.on_write = [&](int) {
      DIR* fds = opendir("/proc/self/fd");
      if (fds == nullptr) return true;
      while (const dirent* entry = readdir(fds)) {
        char link[4096];
        const std::string name = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(name.c_str(), link, sizeof(link) - 1);
        if (length <= 0) continue;
        link[length] = '\0';
        if (target != link) continue;
        ++found;
        if ((fcntl(atoi(entry->d_name), F_GETFD) & FD_CLOEXEC) == 0) ++inherited;
      }
      closedir(fds);
      return true;
    };
    moxfio_set_temp_disk_min_free(host_.io, 4);
    host_.io->SetFreeSpaceQuery(&TObjectWrites::Query, &writes);
    TOrvHandle held = through_handle ? HostHandle(host_.io, path) : nullptr;
    ASSERT_NE(held, OrvInvalidFileHandle());
    ORVScanObject object = Walk("object", 0x20000 | 0x2000 | 2, 0, held);
    if (held != nullptr) {
      EXPECT_TRUE(OrvCloseHandle(held));
    }
    host_.io->SetFreeSpaceQuery(nullptr, nullptr);
    EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED), ORV_RF_DETECTED | ORV_RF_CURED)
        << Hex(object.RFlags);
    EXPECT_EQ(testsupport::ReadFile(path), varied.substr(4));
    EXPECT_GT(writes.writes, 0);
    EXPECT_GE(found, writes.writes);
    EXPECT_EQ(inherited, 0);
  }
}

// A read-only file that a cure turns into an archive: the walk clears the
// attribute for the cure and gives it back to that file at the end of its
// walk, whatever the walks of its members did. Root passes every permission
// check, so no file looks read-only to it: as root the walk runs in a child
// that drops to the user nobody.
TEST_F(ArchiveTest, CuredReadOnlyFileGetsItsAttributeBack) {
  NEEDS_MODULE_CODE();
  struct Case {
    const char* what;
    std::string cured;  // the file after its cure
    int members;
  } cases[] = {
      {"no member walked", Padded("plain text"), 0},
      {"archive of one member", Store({{"one", "first"}}), 1},
      {"archive of two members", Store({{"one", "first"}, {"two", "second"}}), 2},
  };
  const std::string path = dir_.file("wrapped");
  const uint32_t mflags = 0x20000 | 0x2000 | 2;
  auto walk = [this, mflags]() {
    ORVScanObject object = Walk("wrapped", mflags);
    return TWalkOutcome{object.RFlags, host_.Count(ORV_CB_CURED), host_.Count(ORV_CB_OBJECT_BEGIN), 1,
                        host_.Count(ORV_CB_NOT_CURED)};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    testsupport::WriteFile(path, "WRAP" + c.cured);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    TWalkOutcome outcome = {0, 0, 0, 0, 0};
    if (geteuid() != 0) {
      outcome = walk();
    } else {
      ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      std::string why;
      ASSERT_TRUE(WalkAsNobody(walk, &outcome, &why)) << why;
      if (outcome.ready == 0) GTEST_SKIP() << "root here cannot drop its rights to the user nobody";
    }
    EXPECT_EQ(outcome.rflags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED | ORV_RF_CANNOT_OPEN),
              ORV_RF_DETECTED | ORV_RF_CURED)
        << Hex(outcome.rflags);
    EXPECT_EQ(outcome.cured, 1);
    EXPECT_EQ(outcome.begun, 1 + c.members);
    EXPECT_EQ(testsupport::ReadFile(path), c.cured);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
  }
}

// A cure or delete answer for a detection inside an unpacked program marks
// it not cured; a delete answer also asks for the packed program to go,
// which marks it a container. The program on disk stays as it was.
TEST_F(ArchiveTest, ActionsInsideAnUnpackedProgramOnlyMarkIt) {
  NEEDS_MODULE_CODE();
  const std::string packed = "UNPK" + fixture_.eicar;
  struct Case {
    const char* what;
    uint32_t action;
    uint32_t rflags;  // of 0x1, 0x2, 0x10, 0x100, 0x200 and 0x1000000
  } cases[] = {
      {"cure", 0x2000, ORV_RF_DETECTED | ORV_RF_NOT_CURED},
      {"delete", 0x3000, ORV_RF_DETECTED | ORV_RF_NOT_CURED | ORV_RF_CONTAINER},
  };
  const uint32_t bits = 0x1 | 0x2 | 0x10 | 0x100 | 0x200 | 0x1000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ORVScanObject object = Scan("packed", packed, 0x10000 | c.action | 2);
    EXPECT_EQ(object.RFlags & bits, c.rflags) << Hex(object.RFlags);
    EXPECT_EQ(host_.Count(ORV_CB_NOT_CURED), 1);
    EXPECT_EQ(host_.Count(ORV_CB_DELETED), 0);
    EXPECT_EQ(testsupport::ReadFile(dir_.file("packed")), packed);
  }
}

// A top-level archive whose member cannot be cured is cured by its
// extractor, in place on disk; inside another archive it is not.
TEST_F(ArchiveTest, ExtractorCuresTheArchiveOfAnIncurableMember) {
  NEEDS_MODULE_CODE();
  const std::string archive = Store({{"readme", "hello"}, {"member", fixture_.eicar}}, "SCUR");
  ORVScanObject top = Scan("cure.arc", archive, 0x20000 | 0x2000 | 2);
  EXPECT_EQ(top.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED), ORV_RF_DETECTED | ORV_RF_CURED)
      << Hex(top.RFlags);
  EXPECT_EQ(host_.detected, std::vector<std::string>{dir_.file("cure.arc") + "/member"});
  EXPECT_EQ(host_.Count(ORV_CB_ASK_DELETE), 1);  // about the member
  EXPECT_EQ(host_.Count(ORV_CB_CURED), 1);       // the archive
  EXPECT_EQ(host_.Count(ORV_CB_NOT_CURED), 0);
  EXPECT_EQ(testsupport::ReadFile(dir_.file("cure.arc")), std::string("SCUR\0", 5));
  EXPECT_EQ(Scan("cure.arc", testsupport::ReadFile(dir_.file("cure.arc")), 0x20000 | 0x2000 | 2).RFlags &
                ORV_RF_DETECTED,
            0u);

  const std::string outer = Store({{"inner", archive}});
  ORVScanObject nested = Scan("outer.arc", outer, 0x20000 | 0x2000 | 2);
  EXPECT_EQ(nested.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED),
            ORV_RF_DETECTED | ORV_RF_NOT_CURED)
      << Hex(nested.RFlags);
  EXPECT_EQ(host_.Count(ORV_CB_CURED), 0);
  EXPECT_EQ(testsupport::ReadFile(dir_.file("outer.arc")), outer);
}

// A read-only top-level archive whose member only its extractor can cure:
// the attribute is cleared for that cure as for a file's and given back at
// the end of the walk. Another user's archive, whose attribute cannot be
// cleared, is read through a read-only handle and stays as it is. Root
// passes every permission check: as root the walk runs in a child that drops
// to the user nobody.
TEST_F(ArchiveTest, ReadOnlyArchiveIsCuredByItsExtractorAndStaysReadOnly) {
  NEEDS_MODULE_CODE();
  const std::string archive = Store({{"readme", "hello"}, {"member", fixture_.eicar}}, "SCUR");
  struct Case {
    const char* what;
    bool own;          // the walking user owns the archive
    uint32_t rflags;   // of 0x1, 0x2, 0x10 and 0x10000
    int cured;         // reports of a cure
    int not_cured;     // reports of no cure: the archive's and the walk's
    std::string after;
  } cases[] = {
      {"own archive", true, ORV_RF_DETECTED | ORV_RF_CURED, 1, 0, std::string("SCUR\0", 5)},
      {"another user's archive", false, ORV_RF_DETECTED | ORV_RF_NOT_CURED | ORV_RF_CANNOT_OPEN, 0, 2, archive},
  };
  const std::string path = dir_.file("cure.arc");
  auto walk = [this]() {
    ORVScanObject object = Walk("cure.arc", 0x20000 | 0x2000 | 2);
    return TWalkOutcome{object.RFlags, host_.Count(ORV_CB_CURED), host_.Count(ORV_CB_OBJECT_BEGIN), 1,
                        host_.Count(ORV_CB_NOT_CURED)};
  };
  const uint32_t bits = ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED | ORV_RF_CANNOT_OPEN;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    testsupport::WriteFile(path, archive);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    TWalkOutcome outcome = {0, 0, 0, 0, 0};
    if (geteuid() != 0) {
      if (!c.own) continue;  // only root can give a file to another user
      outcome = walk();
    } else {
      ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
      if (c.own) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
      std::string why;
      ASSERT_TRUE(WalkAsNobody(walk, &outcome, &why)) << why;
      if (outcome.ready == 0) GTEST_SKIP() << "root here cannot drop its rights to the user nobody";
    }
    EXPECT_EQ(outcome.rflags & bits, c.rflags) << Hex(outcome.rflags);
    EXPECT_EQ(outcome.cured, c.cured);
    EXPECT_EQ(outcome.not_cured, c.not_cured);
    EXPECT_EQ(outcome.begun, 3);
    EXPECT_EQ(testsupport::ReadFile(path), c.after);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
  }
}

// An archive cured inside the unpacked image of a packed program: the cured
// image is written over the program.
TEST_F(ArchiveTest, CuredImageReplacesThePackedProgram) {
  NEEDS_MODULE_CODE();
  const std::string packed = "UNPK" + Store({{"member", fixture_.eicar}}, "SCUR");
  const uint32_t mflags = 0x10000 | 0x20000 | 0x2000 | 2;
  ORVScanObject object = Scan("prog", packed, mflags);
  EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED), ORV_RF_DETECTED | ORV_RF_CURED)
      << Hex(object.RFlags);
  EXPECT_EQ(host_.Count(ORV_CB_PACKED), 1);
  EXPECT_EQ(host_.Count(ORV_CB_CURED), 1);
  EXPECT_EQ(host_.Count(ORV_CB_NOT_CURED), 0);
  EXPECT_EQ(testsupport::ReadFile(dir_.file("prog")), std::string("SCUR\0", 5));
  EXPECT_EQ(Scan("prog", testsupport::ReadFile(dir_.file("prog")), mflags).RFlags & ORV_RF_DETECTED, 0u);

  // Through the caller's handle the image is copied over the program too,
  // and the copy of the whole image is a cure that worked.
  testsupport::WriteFile(dir_.file("held"), packed);
  TOrvHandle held = OrvCreateFile_Ctx(host_.io, dir_.file("held").c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3,
                                      nullptr, MOX_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, nullptr);
  ORVScanObject given;
  memset(&given, 0, sizeof(given));
  given.Type = ORV_OBJECT_FILE;
  given.MFlags = mflags;
  given.Handle = mox_ptr_value(held);
  snprintf(given.Name, sizeof(given.Name), "%s", dir_.file("held").c_str());
  host_.events.clear();
  EXPECT_EQ(scanner_->ProcessObject(&given), 0);
  EXPECT_TRUE(OrvCloseHandle(held));
  EXPECT_EQ(given.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED | ORV_RF_CANNOT_OPEN),
            ORV_RF_DETECTED | ORV_RF_CURED)
      << Hex(given.RFlags);
  EXPECT_EQ(host_.Count(ORV_CB_CURED), 1);
  EXPECT_EQ(host_.Count(ORV_CB_NOT_CURED), 0);
  EXPECT_EQ(testsupport::ReadFile(dir_.file("held")), std::string("SCUR\0", 5));

  // Packed twice: the image cured inside the inner image reaches the
  // program through the outer one, and is reported once, when written.
  ORVScanObject twice = Scan("twice", "UNPK" + packed, mflags);
  EXPECT_EQ(twice.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED | ORV_RF_CANNOT_OPEN),
            ORV_RF_DETECTED | ORV_RF_CURED)
      << Hex(twice.RFlags);
  EXPECT_EQ(host_.Count(ORV_CB_CURED), 1);
  EXPECT_EQ(host_.Count(ORV_CB_NOT_CURED), 0);
  EXPECT_EQ(testsupport::ReadFile(dir_.file("twice")), std::string("SCUR\0", 5));
}

// A packed program whose image an extractor cured in memory, and whose
// write-back fails: the name leads to another file by then, or the host's
// handle may not be written. Nothing was written over the program, so it is
// no cure: no cured report and no cured bit, but a failed cure, as for a
// file whose cure cannot be written; the program and the other file stay as
// they were.
TEST_F(ArchiveTest, FailedWriteBackOfACuredImageIsNoCure) {
  NEEDS_MODULE_CODE();
  const std::string packed = "UNPK" + Store({{"member", fixture_.eicar}}, "SCUR");
  const uint32_t mflags = 0x10000 | 0x20000 | 0x2000 | 2;
  enum EFailure { eLinkToOther, eOtherRenamedOver, eReadOnlyHandle };
  struct Case {
    const char* what;
    EFailure failure;
  } cases[] = {
      {"the name linked to another file at the detection", eLinkToOther},
      {"another file renamed over the name at the detection", eOtherRenamedOver},
      {"the host's handle open for reading only", eReadOnlyHandle},
  };
  const std::string name = dir_.file("prog");
  const std::string moved = dir_.file("prog.moved");
  const std::string other = dir_.file("other");
  const std::string other_data = "another file, never written by a cure";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& path : {name, moved, other}) unlink(path.c_str());
    testsupport::WriteFile(name, packed);
    testsupport::WriteFile(other, other_data);
    TOrvHandle held = nullptr;
    if (c.failure == eReadOnlyHandle) {
      held = OrvCreateFile_Ctx(host_.io, name.c_str(), MOX_GENERIC_READ, 3, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(held, OrvInvalidFileHandle());
    } else {
      host_.hook_code = ORV_CB_DETECTED;
      host_.hook = [&]() {
        ASSERT_EQ(rename(name.c_str(), moved.c_str()), 0);
        if (c.failure == eLinkToOther) {
          ASSERT_EQ(symlink(other.c_str(), name.c_str()), 0);
        } else {
          ASSERT_EQ(rename(other.c_str(), name.c_str()), 0);
        }
      };
    }
    ORVScanObject object = Walk("prog", mflags, 0, held);
    host_.hook = nullptr;
    if (held != nullptr) {
      EXPECT_TRUE(OrvCloseHandle(held));
    }
    EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED | ORV_RF_CANNOT_OPEN),
              ORV_RF_DETECTED | ORV_RF_NOT_CURED | ORV_RF_CANNOT_OPEN)
        << Hex(object.RFlags);
    EXPECT_EQ(host_.Count(ORV_CB_CURED), 0);
    EXPECT_EQ(host_.Count(ORV_CB_NOT_CURED), 1);
    EXPECT_EQ(testsupport::ReadFile(c.failure == eReadOnlyHandle ? name : moved), packed);
    EXPECT_EQ(testsupport::ReadFile(c.failure == eOtherRenamedOver ? name : other), other_data);
  }
}

// A packed program whose image a module repaired while it was checked: a
// scan that cures writes the repaired image over the program; a scan asked
// only to report writes nothing and reports no cure (nor a failed one),
// whatever the module says of the image: as root and as the program's
// owner, with /proc and where /proc is not mounted.
TEST_F(ArchiveTest, ReportOnlyScanWritesNoRepairedImage) {
  NEEDS_MODULE_CODE();
  const std::string program = Padded("repaired program");
  const std::string packed = "UNPK" + std::string("FIXD") + program;
  const std::string path = dir_.file("prog");
  const uint32_t bits = ORV_RF_CURED | ORV_RF_NOT_CURED | ORV_RF_CANNOT_OPEN;
  ORVScanObject cured = Scan("prog", packed, 0x10000 | 0x2000 | 2);
  EXPECT_EQ(cured.RFlags & bits, ORV_RF_CURED) << Hex(cured.RFlags);
  EXPECT_EQ(testsupport::ReadFile(path), program);

  const bool root = geteuid() == 0;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  auto walk = [this]() {
    ORVScanObject object = Walk("prog", 0x10000 | 0x1000 | 2);
    return TWalkOutcome{object.RFlags, host_.Count(ORV_CB_CURED), host_.Count(ORV_CB_OBJECT_BEGIN), 1,
                        host_.Count(ORV_CB_NOT_CURED)};
  };
  struct Case {
    const char* what;
    bool owner;  // walked as the program's owner, the user nobody, by root
    bool proc;
  } cases[] = {
      {"with /proc", false, true},
      {"without /proc", false, false},
      {"as the owner, with /proc", true, true},
      {"as the owner, without /proc", true, false},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner && !root) continue;  // the test's own user owns the program
    unlink(path.c_str());
    testsupport::WriteFile(path, packed);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    if (root) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    TWalkOutcome outcome = {0, 0, 0, 0, 0};
    std::string why;
    if (!c.proc) {
      ASSERT_TRUE(WalkWithoutProc(walk, c.owner, &outcome, &why)) << why;
    } else if (c.owner) {
      ASSERT_TRUE(WalkAsNobody(walk, &outcome, &why)) << why;
    } else {
      outcome = walk();
    }
    if (outcome.ready != 1) {
      skipped = outcome.ready < 0 ? "/proc cannot be hidden here" : "root cannot drop its rights here";
      continue;
    }
    EXPECT_EQ(outcome.rflags & bits, 0u) << Hex(outcome.rflags);
    EXPECT_EQ(outcome.cured, 0);
    EXPECT_EQ(outcome.not_cured, 0);
    EXPECT_EQ(outcome.begun, 2);  // the program and its image
    EXPECT_EQ(testsupport::ReadFile(path), packed);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  }
  if (!skipped.empty()) GTEST_SKIP() << "some walks did not run: " << skipped;
}

// A member of a curable archive cured in its temporary copy only (by a file
// record, or as a packed program whose repaired image was copied over it)
// is no cure of the archive, which holds the member as it was: for the
// archive it is a member not cured, and the archive's own cure (its
// extractor empties it) runs and is what is reported cured, once it reached
// the archive on disk.
TEST_F(ArchiveTest, MemberCuredOnlyInItsCopyIsCuredByTheArchivesOwnCure) {
  NEEDS_MODULE_CODE();
  const std::string program = Padded("repaired program");
  struct Case {
    const char* what;
    std::string member;
    uint32_t rflags;  // of 0x1, 0x2, 0x10 and 0x10000
    int objects;      // objects begun: the archive, its members and an image
  } cases[] = {
      {"member cured by its file record", "WRAP" + program, ORV_RF_DETECTED | ORV_RF_CURED, 4},
      {"packed member cured inside its image", "UNPK" + std::string("FIXD") + program, ORV_RF_CURED, 5},
  };
  const uint32_t bits = ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED | ORV_RF_CANNOT_OPEN;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = Store({{"readme", "hello"}, {"prog", c.member}, {"last", "bye"}}, "SCUR");
    ORVScanObject object = Scan("cure.arc", archive, 0x10000 | 0x20000 | 0x2000 | 2);
    EXPECT_EQ(object.RFlags & bits, c.rflags) << Hex(object.RFlags);
    EXPECT_EQ(host_.Count(ORV_CB_OBJECT_BEGIN), c.objects);
    EXPECT_EQ(host_.Count(ORV_CB_NOT_CURED), 0);
    EXPECT_EQ(host_.Count(ORV_CB_ASK_DELETE), 0);
    EXPECT_EQ(std::count(host_.cured.begin(), host_.cured.end(), dir_.file("cure.arc")), 1);
    EXPECT_EQ(testsupport::ReadFile(dir_.file("cure.arc")), std::string("SCUR\0", 5));
  }
}

// The state of every entry of a folder that a scan must leave as it is:
// its bytes, kind and mode, owner, size, identity and the times of a change
// (when the file was last read is not one).
struct TEntryState {
  std::string bytes;
  struct stat info;
};

std::map<std::string, TEntryState> FolderState(const std::string& folder) {
  std::map<std::string, TEntryState> state;
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return state;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    TEntryState& here = state[name];
    if (lstat((folder + "/" + name).c_str(), &here.info) == 0 && S_ISREG(here.info.st_mode)) {
      here.bytes = testsupport::ReadFile(folder + "/" + name);
    }
  }
  closedir(listing);
  return state;
}

// What changed between two states of a folder, one line per change.
std::vector<std::string> FolderChanges(const std::map<std::string, TEntryState>& before,
                                       const std::map<std::string, TEntryState>& after) {
  std::vector<std::string> changes;
  for (const auto& was : before) {
    auto now = after.find(was.first);
    if (now == after.end()) {
      changes.push_back(was.first + ": gone");
      continue;
    }
    const struct stat& a = was.second.info;
    const struct stat& b = now->second.info;
    if (was.second.bytes != now->second.bytes) changes.push_back(was.first + ": bytes changed");
    if (a.st_mode != b.st_mode)
      changes.push_back(was.first + ": mode " + Hex(a.st_mode) + " -> " + Hex(b.st_mode));
    if (a.st_uid != b.st_uid || a.st_gid != b.st_gid) changes.push_back(was.first + ": owner changed");
    if (a.st_size != b.st_size || a.st_ino != b.st_ino || a.st_nlink != b.st_nlink) {
      changes.push_back(was.first + ": size, identity or links changed");
    }
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec ||
        a.st_ctim.tv_sec != b.st_ctim.tv_sec || a.st_ctim.tv_nsec != b.st_ctim.tv_nsec) {
      changes.push_back(was.first + ": modification or change time changed");
    }
  }
  for (const auto& now : after) {
    if (before.count(now.first) == 0) changes.push_back(now.first + ": new");
  }
  return changes;
}

// What the report-only walks of one setup gave, gathered in the process
// that walked.
const int kMaxReportWalks = 40;
struct TReportOutcome {
  int ready;  // 1: walked as asked; 0: could not drop its rights; -1: could not hide /proc
  int walks;
  int results[kMaxReportWalks];        // ProcessObject's
  uint32_t rflags[kMaxReportWalks];    // the descriptor's result
  uint32_t reported[kMaxReportWalks];  // every result bit a reported descriptor showed
  int questions[kMaxReportWalks];      // cure or delete questions asked (263, 266)
  int changes[kMaxReportWalks];        // cures and deletes reported (515, 520)
  int begun[kMaxReportWalks];          // objects begun: the object, its members and images
};

// A scan asked only to report (action 0x1000) reads and reports: it never
// writes, cuts, deletes, renames or changes a mode or time of anything, and
// reports no cure (0x2, 515) or delete (520), whatever the code modules
// mark and whatever the host would answer; what a module asked for (a
// cure, 0x10, or a delete, 0x100) stands in the result as a report. Each kind of object (plain
// files, archives, nested archives, packed programs and volume sets; files
// of the user nobody, writable by it or not) is walked with unpacking,
// extraction, the redundancy scan and members' delete requests kept, in
// every setup: as root and as the files' owner, with /proc and without,
// by name and through the host's handle open for reading and writing, the
// host answering every question with a cure or a delete. It is walked
// against the test bases, whose modules mark members for a cure, ask for
// deletes, repair and write (probe.c, repair.c), and against the product's
// own sample bases.
TEST_F(ArchiveTest, ReportOnlyScanChangesNothingAndReportsNoCureOrDelete) {
  NEEDS_MODULE_CODE();
  const std::string eicar = fixture_.eicar;
  const std::string found_inside = std::string(16, 'z') + eicar;  // only the redundancy scan finds it
  const std::string to_delete = Padded("DELE delete me");
  const std::string to_cure = Padded("NCUR cure me");
  const std::string to_write = Padded("INNR write me");
  const std::string repaired = "FIXD" + Padded("repaired");
  struct Kind {
    const char* what;
    std::string bytes;
    std::string second;  // a second volume: the object is the first ("VOLS" and the second's path)
    bool detected;       // with the test bases
    bool detected_real;  // with the sample bases
    uint32_t requests;   // the cure (0x10) and delete (0x100) requests reported, with the test bases
  } kinds[] = {
      {"the test file", eicar, "", true, true, 0},
      {"the test file past the start", found_inside, "", true, true, 0},
      {"a file a module asks to delete", to_delete, "", true, false, ORV_RF_DELETE_REQUESTED},
      {"a file a module marks for a cure", to_cure, "", true, false, ORV_RF_NOT_CURED},
      {"a file a module writes over and marks repaired", to_write, "", false, false, 0},
      // Stored whole: the redundancy scan of the sample bases finds it too.
      {"an archive of the test file", Store({{"readme", "hello"}, {"member", eicar}}, "SCUR"), "", true, true,
       0},
      {"an archive of a member marked for a cure", Store({{"readme", "hello"}, {"member", to_cure}}, "SCUR"),
       "", true, false, ORV_RF_NOT_CURED},
      {"an archive of a member repaired", Store({{"member", repaired}}, "SCUR"), "", false, false, 0},
      {"an archive of a member asking to be deleted", Store({{"member", to_delete}}, "SCUR"), "", true, false,
       ORV_RF_DELETE_REQUESTED},
      {"an archive of the test file past a member's start", Store({{"member", found_inside}}, "SCUR"), "",
       true, true, 0},
      {"an archive of a member a module writes", Store({{"member", to_write}}, "SCUR"), "", false, false, 0},
      {"an archive whose cure fails", Store({{"member", to_cure}}, "SFAL"), "", true, false,
       ORV_RF_NOT_CURED},
      {"nested archives",
       Store({{"inner", Store({{"member", to_cure}, {"gone", to_delete}}, "SCUR")}}, "SCUR"), "", true, false,
       ORV_RF_NOT_CURED | ORV_RF_DELETE_REQUESTED},
      {"a packed program repaired inside", "UNPK" + repaired, "", false, false, 0},
      {"a packed archive", "UNPK" + Store({{"member", to_cure}}, "SCUR"), "", true, false, ORV_RF_NOT_CURED},
      // A delete request inside an image makes its program a container.
      {"a packed program asking to be deleted", "UNPK" + to_delete, "", true, false, 0},
      {"a volume set of a member asking to be deleted", "", to_delete, true, false, ORV_RF_DELETE_REQUESTED},
      {"a volume set of the test file", "", eicar, true, false, 0},
  };
  const mode_t modes[] = {0644, 0464};  // writable by the owner, and read-only for it
  struct Setup {
    const char* what;
    bool owner;        // walked as the files' owner, the user nobody, by root
    bool proc;         // /proc is mounted
    bool host_handle;  // through the host's handle, open for reading and writing where it can be
    int answer;        // to the action question (263); the delete question (266) is answered "delete"
  } setups[] = {
      {"root, the host answering cure", false, true, false, ORV_ANSWER_CURE},
      {"root, the host answering delete", false, true, false, ORV_ANSWER_DELETE},
      {"the owner", true, true, false, ORV_ANSWER_CURE},
      {"root without /proc", false, false, false, ORV_ANSWER_DELETE},
      {"the owner without /proc", true, false, false, ORV_ANSWER_CURE},
      {"root through the host's handle", false, true, true, ORV_ANSWER_CURE},
      {"the owner through the host's handle", true, true, true, ORV_ANSWER_DELETE},
  };
  const uint32_t mflags = ORV_MF_ACTION_REPORT | ORV_MF_SELECT_ALL | ORV_MF_UNPACK | ORV_MF_EXTRACT |
                          ORV_MF_REDUNDANT | ORV_MF_KEEP_MEMBER_DELETE;
  const bool root = geteuid() == 0;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_LE(static_cast<int>(sizeof(kinds) / sizeof(kinds[0]) * 2), kMaxReportWalks);
  std::string skipped;
  for (int bases = 0; bases < 2; ++bases) {
    const bool real = bases == 1;
    SCOPED_TRACE(real ? "the sample bases" : "the test bases");
    if (real) {
      // The product's sample bases, built as the product builds them.
      std::string description =
          testsupport::ReadFile(testsupport::SourceDir() + "/etc/bases/eicar-bases.txt");
      const size_t at = description.find("file=@MODULE@");
      ASSERT_NE(at, std::string::npos);
      description.replace(at + 5, 8, testsupport::InBuildTree(SCANNER_PRODUCT_MODULES "/kernel.obj"));
      scanner_.reset();
      Build(description);
      ASSERT_TRUE(Load("orv.set"));
      Attach();
    }
    for (size_t si = 0; si < sizeof(setups) / sizeof(setups[0]); ++si) {
      const Setup& setup = setups[si];
      SCOPED_TRACE(setup.what);
      if (setup.owner && !root) continue;  // the test's own user owns the files
      const std::string folder = "b" + std::to_string(bases) + "s" + std::to_string(si);
      const std::string path = dir_.file(folder);
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      std::vector<std::string> names;
      for (size_t k = 0; k < sizeof(kinds) / sizeof(kinds[0]); ++k) {
        for (mode_t mode : modes) {
          const std::string name = "k" + std::to_string(k) + "-" + std::to_string(mode);
          std::string bytes = kinds[k].bytes;
          std::vector<std::string> files = {name};
          if (!kinds[k].second.empty()) {
            const std::string second = path + "/" + name + ".2";
            testsupport::WriteFile(second, kinds[k].second);
            bytes = "VOLS" + std::string(1, static_cast<char>(second.size())) + second;
            files.push_back(name + ".2");
          }
          testsupport::WriteFile(path + "/" + name, bytes);
          for (const std::string& file : files) {
            ASSERT_EQ(chmod((path + "/" + file).c_str(), mode), 0);
            if (root) {
              ASSERT_EQ(chown((path + "/" + file).c_str(), 65534, 65534), 0);
            }
          }
          names.push_back(folder + "/" + name);
        }
      }
      if (root) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
      host_.answers[ORV_CB_ASK_ACTION] = setup.answer;
      host_.answers[ORV_CB_ASK_DELETE] = ORV_ANSWER_DELETE;
      const std::map<std::string, TEntryState> before = FolderState(path);
      auto walk_all = [&]() {
        TReportOutcome out;
        memset(&out, 0, sizeof(out));
        if (!setup.proc && !testsupport::HideProc().empty()) {
          out.ready = -1;
          return out;
        }
        if (setup.owner && !DropToNobody()) return out;
        out.ready = 1;
        for (const std::string& name : names) {
          const std::string file = dir_.file(name);
          TOrvHandle held = nullptr;
          if (setup.host_handle) {
            held = OrvCreateFile_Ctx(host_.io, file.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3, nullptr,
                                     MOX_OPEN_EXISTING, 0, nullptr);
            if (held == OrvInvalidFileHandle()) {
              held = OrvCreateFile_Ctx(host_.io, file.c_str(), MOX_GENERIC_READ, 3, nullptr,
                                       MOX_OPEN_EXISTING, 0, nullptr);
            }
            if (held == OrvInvalidFileHandle()) held = nullptr;
          }
          ORVScanObject object;
          memset(&object, 0, sizeof(object));
          object.Type = ORV_OBJECT_FILE;
          object.MFlags = mflags;
          object.Handle = mox_ptr_value(held);
          snprintf(object.Name, sizeof(object.Name), "%s", file.c_str());
          host_.events.clear();
          host_.reported = 0;
          const int i = out.walks++;
          out.results[i] = scanner_->ProcessObject(&object);
          if (held != nullptr) OrvCloseHandle(held);
          out.rflags[i] = object.RFlags;
          out.reported[i] = host_.reported;
          out.questions[i] = host_.Count(ORV_CB_ASK_ACTION) + host_.Count(ORV_CB_ASK_DELETE);
          out.changes[i] = host_.Count(ORV_CB_CURED) + host_.Count(ORV_CB_DELETED);
          out.begun[i] = host_.Count(ORV_CB_OBJECT_BEGIN);
        }
        return out;
      };
      TReportOutcome outcome;
      std::string why;
      ASSERT_TRUE(RunInChild<TReportOutcome>(walk_all, &outcome, &why)) << why;
      if (outcome.ready != 1) {
        skipped = outcome.ready < 0 ? "/proc cannot be hidden here" : "root cannot drop its rights here";
        continue;
      }
      ASSERT_EQ(outcome.walks, static_cast<int>(names.size()));
      for (int i = 0; i < outcome.walks; ++i) {
        const Kind& kind = kinds[i / 2];
        SCOPED_TRACE(std::string(kind.what) + " (" + names[i] + ")");
        EXPECT_EQ(outcome.results[i], 0);
        EXPECT_EQ(outcome.questions[i], 0);
        EXPECT_EQ(outcome.changes[i], 0);
        EXPECT_EQ((outcome.rflags[i] | outcome.reported[i]) & (ORV_RF_CURED | ORV_RF_DELETED), 0u)
            << Hex(outcome.rflags[i]) << " " << Hex(outcome.reported[i]);
        EXPECT_EQ((outcome.rflags[i] & ORV_RF_DETECTED) != 0, real ? kind.detected_real : kind.detected)
            << Hex(outcome.rflags[i]);
        // What a module asked for stands as a report.
        EXPECT_EQ(outcome.rflags[i] & (ORV_RF_NOT_CURED | ORV_RF_DELETE_REQUESTED), real ? 0u : kind.requests)
            << Hex(outcome.rflags[i]);
        // The objects that hold members were looked into.
        if (!real && (!kind.second.empty() || kind.bytes.compare(0, 4, "SCUR") == 0 ||
                      kind.bytes.compare(0, 4, "SFAL") == 0 || kind.bytes.compare(0, 4, "UNPK") == 0)) {
          EXPECT_GE(outcome.begun[i], 2);
        }
      }
      for (const std::string& change : FolderChanges(before, FolderState(path))) ADD_FAILURE() << change;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "some setups did not run: " << skipped;
}

// Another account, ready in a process of its own to change a folder: runs
// its step with that account's rights when told to, once. The process that
// tells it may be a child of the one that made it.
class TAccountStep {
 public:
  TAccountStep(uid_t uid, const std::function<bool()>& step) {
    if (pipe(go_) != 0 || pipe(done_) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(go_[1]);
      close(done_[0]);
      char ok = setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
      char order = 0;
      if (read(go_[0], &order, 1) == 1) {
        ok = ok && step();
        if (write(done_[1], &ok, 1) != 1) _exit(1);
      }
      _exit(0);
    }
    close(go_[0]);
    close(done_[1]);
    go_[0] = done_[1] = -1;
  }
  ~TAccountStep() {
    if (go_[1] >= 0) close(go_[1]);
    if (done_[0] >= 0) close(done_[0]);
    if (child_ > 0) {
      while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  TAccountStep(const TAccountStep&) = delete;
  TAccountStep& operator=(const TAccountStep&) = delete;

  // True when the step ran and succeeded.
  bool Run() {
    char ok = 0;
    return child_ > 0 && write(go_[1], "g", 1) == 1 && read(done_[0], &ok, 1) == 1 && ok == 1;
  }

 private:
  int go_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t child_ = -1;
};

// The three kinds of object a cure test walks: a file whose cure unwraps
// `wrapped`, an archive cured by its extractor and a packed program whose
// cured image is written back. Each starts as `bytes`, is `cured` afterwards
// and is walked with `mflags`.
enum ECureKind { eFile, eArchive, ePacked };
struct TCureObject {
  std::string bytes;
  std::string cured;
  uint32_t mflags;
};
TCureObject CureObject(ECureKind kind, const std::string& wrapped, const std::string& archive) {
  const uint32_t walk = 0x20000 | 0x2000 | 2;
  switch (kind) {
    case eFile:
      return {"WRAP" + wrapped, wrapped, walk};
    case eArchive:
      return {archive, std::string("SCUR\0", 5), walk};
    case ePacked:
      break;
  }
  return {"UNPK" + archive, std::string("SCUR\0", 5), walk | 0x10000};
}

// Root cures a file, an archive (by its extractor) and a packed program (the
// cured image written back) in a folder that the user nobody owns, and that
// user changes the name while the walk runs, at the detection. The cure
// writes only to the file that was scanned: a link at the name, another file
// renamed there or a FIFO is a failed reopen, nothing is written or created
// and nothing waits.
TEST_F(ArchiveTest, CureAsRootWritesOnlyToTheScannedFile) {
  NEEDS_MODULE_CODE();
  if (geteuid() != 0) GTEST_SKIP() << "curing in another user's folder needs root";
  enum EStep { eNone, eLinkToFile, eLinkToReadOnlyFile, eRenameRootFile, eLinkToProgram, eLinkToMissing, eFifo };
  struct Case {
    const char* what;
    ECureKind kind;
    EStep step;
  } cases[] = {
      {"file cured", eFile, eNone},
      {"archive cured", eArchive, eNone},
      {"packed program cured", ePacked, eNone},
      {"archive replaced by a link to a root file", eArchive, eLinkToFile},
      {"archive replaced by a link to a root file of mode 0400", eArchive, eLinkToReadOnlyFile},
      {"a root file of the folder renamed over the archive", eArchive, eRenameRootFile},
      {"file replaced by a link to a root file", eFile, eLinkToFile},
      {"packed program replaced by a link to a root file", ePacked, eLinkToFile},
      {"packed program replaced by a link to a set-user-id root program", ePacked, eLinkToProgram},
      {"packed program replaced by a link to a missing name in a root folder", ePacked, eLinkToMissing},
      {"file replaced by a FIFO", eFile, eFifo},
  };
  const std::string wrapped = Padded("cured file body");
  const std::string archive = Store({{"readme", "hello"}, {"member", fixture_.eicar}}, "SCUR");
  const std::string root_data = "root's own data, never written by a cure";
  const std::string folder = dir_.file("nobody");
  const std::string root_folder = dir_.file("root");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root_folder.c_str(), 0755), 0);
  const std::string name = folder + "/object";
  // Nothing in this test may wait for good: a walk blocked on a FIFO ends
  // the test binary instead of the run.
  struct TAlarm {
    TAlarm() { alarm(120); }
    ~TAlarm() { alarm(0); }
  } alarm_guard;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::RemoveTree(folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    const TCureObject start = CureObject(c.kind, wrapped, archive);
    const std::string& bytes = start.bytes;
    const std::string& cured = start.cured;
    const uint32_t mflags = start.mflags;
    testsupport::WriteFile(name, bytes);
    ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
    // What root owns and the link may name.
    std::string target = root_folder + "/data";
    mode_t target_mode = 0644;
    switch (c.step) {
      case eLinkToReadOnlyFile:
        target_mode = 0400;
        break;
      case eRenameRootFile:
        target = folder + "/root-file";
        break;
      case eLinkToProgram:
        target = root_folder + "/program";
        target_mode = 04755;
        break;
      case eLinkToMissing:
        target = root_folder + "/missing";
        break;
      default:
        break;
    }
    unlink(target.c_str());
    if (c.step != eLinkToMissing) {
      testsupport::WriteFile(target, root_data);
      ASSERT_EQ(chmod(target.c_str(), target_mode), 0);
    }
    TAccountStep step(65534, [&c, &name, &target]() {
      switch (c.step) {
        case eRenameRootFile:
          return rename(target.c_str(), name.c_str()) == 0;
        case eFifo:
          return unlink(name.c_str()) == 0 && mkfifo(name.c_str(), 0644) == 0;
        default:
          return unlink(name.c_str()) == 0 && symlink(target.c_str(), name.c_str()) == 0;
      }
    });
    bool stepped = false;
    if (c.step != eNone) {
      host_.hook_code = ORV_CB_DETECTED;
      host_.hook = [&step, &stepped]() { stepped = step.Run(); };
    }
    ORVScanObject object = Walk("nobody/object", mflags);
    host_.hook = nullptr;
    const uint32_t bits = ORV_RF_CURED | ORV_RF_NOT_CURED | ORV_RF_CANNOT_OPEN;
    if (c.step == eNone) {
      EXPECT_EQ(object.RFlags & (bits | ORV_RF_DETECTED), ORV_RF_DETECTED | ORV_RF_CURED) << Hex(object.RFlags);
      EXPECT_EQ(testsupport::ReadFile(name), cured);
      continue;
    }
    ASSERT_TRUE(stepped) << "the user nobody could not change its folder";
    // A packed program whose image was cured but not written back is not
    // cured either.
    EXPECT_EQ(object.RFlags & bits, ORV_RF_NOT_CURED | ORV_RF_CANNOT_OPEN) << Hex(object.RFlags);
    EXPECT_EQ(host_.Count(ORV_CB_CURED), 0);
    struct stat info;
    if (c.step == eLinkToMissing) {
      EXPECT_NE(lstat(target.c_str(), &info), 0) << "a cure created " << target;
      continue;
    }
    // The root file renamed over the object now has its name.
    if (c.step == eRenameRootFile) target = name;
    EXPECT_EQ(testsupport::ReadFile(target), root_data);
    ASSERT_EQ(lstat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, target_mode);
    EXPECT_EQ(info.st_uid, 0u);
  }
}

// The POSIX access list of a file in its extended attribute's form: a
// header and entries {tag, permissions, id}, sorted by tag and id.
const uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclMask = 0x10, kAclOther = 0x20;
const char kAccessListName[] = "system.posix_acl_access";

std::string AclEntry(uint16_t tag, uint16_t permissions, uint32_t id) {
  std::string out;
  out += static_cast<char>(tag & 0xFF);
  out += static_cast<char>(tag >> 8);
  out += static_cast<char>(permissions & 0xFF);
  out += static_cast<char>(permissions >> 8);
  return out + Le32(id);
}

// Gives the file, keeping the permissions of its owner, its group and
// others, an access list entry with `permissions` for `user`, and the mask
// `permissions`; false where the file system takes no access list.
bool SetAccessList(const std::string& path, uint32_t user, uint16_t permissions) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  const uint32_t none = 0xFFFFFFFFu;
  const std::string list =
      Le32(2) + AclEntry(kAclUserObj, (info.st_mode >> 6) & 7, none) + AclEntry(kAclUser, permissions, user) +
      AclEntry(kAclGroupObj, (info.st_mode >> 3) & 7, none) + AclEntry(kAclMask, permissions, none) +
      AclEntry(kAclOther, info.st_mode & 7, none);
  return setxattr(path.c_str(), kAccessListName, list.data(), list.size(), 0) == 0;
}

// The permissions of the mask entry of the file's access list, -1 without
// one.
int AccessListMask(const std::string& path) {
  char list[256];
  const ssize_t length = getxattr(path.c_str(), kAccessListName, list, sizeof(list));
  for (ssize_t at = 4; length > 0 && at + 8 <= length; at += 8) {
    if ((static_cast<uint8_t>(list[at]) | (static_cast<uint8_t>(list[at + 1]) << 8)) == kAclMask) {
      return static_cast<uint8_t>(list[at + 2]) | (static_cast<uint8_t>(list[at + 3]) << 8);
    }
  }
  return -1;
}

// The user nobody cures its own read-only archive in a folder that others
// may change too, and deletes its own file that it may not write in a folder
// where it may not delete: the read-only attribute cleared for the cure
// goes back on that file, whatever another account put at its name
// meanwhile, and a delete that failed leaves the file's mode as it was
// (removing a name asks nothing of the file's mode, so a delete never
// changes it), the group's and others' write permission included. So does
// a cure that fails (a cure that leaves the record matching, or a file
// that cannot be cured) followed by a delete that fails: the attribute
// cleared for the cure goes back as the mode the file had. So does an
// archive whose extractor's cure fails while a member repaired in its own
// copy brought a cured bit into the archive's result: nothing was written
// to the archive, and an access list keeps its mask.
TEST_F(ArchiveTest, ReadOnlyAttributeGoesBackToTheFileThatWasCured) {
  NEEDS_MODULE_CODE();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  const std::string archive = Store({{"readme", "hello"}, {"member", fixture_.eicar}}, "SCUR");
  const std::string repaired_member =
      Store({{"fixed", "FIXD" + Padded("repaired")}, {"member", fixture_.eicar}}, "SFAL");
  const std::string shared = dir_.file("shared");
  const std::string name = shared + "/object";
  const std::string moved = shared + "/moved";
  const std::string other = shared + "/other";
  struct Case {
    const char* what;
    bool swap;          // a third account moves the archive and links its name to `other` after the cure
    mode_t folder_mode;
    mode_t mode;        // of the walked file, before and after
    uint32_t mflags;
    uint32_t rflags;    // of 0x2, 0x10, 0x100, 0x200, 0x10000
    std::string after;  // the walked file afterwards, wherever it is
    bool delete_after_cure = false;  // the host answers a failed cure with a delete
    bool access_list = false;        // the file has an access list: a user entry and the mask rw-
  } cases[] = {
      {"own archive cured", false, 0777, 0444, 0x20000 | 0x2000 | 2, ORV_RF_CURED, std::string("SCUR\0", 5)},
      {"own archive cured, then moved and its name linked to another file", true, 0777, 0444,
       0x20000 | 0x2000 | 2, ORV_RF_CURED, std::string("SCUR\0", 5)},
      {"own file that may not be deleted", false, 0755, 0444, 0x3000 | 2, ORV_RF_DELETE_REQUESTED,
       fixture_.eicar},
      {"own file of mode 0464 that may not be deleted", false, 0755, 0464, 0x3000 | 2,
       ORV_RF_DELETE_REQUESTED, fixture_.eicar},
      {"own file of mode 0466 that may not be deleted", false, 0755, 0466, 0x3000 | 2,
       ORV_RF_DELETE_REQUESTED, fixture_.eicar},
      {"own file of mode 0464 whose cure fails and that may not be deleted", false, 0755, 0464, 0x2000 | 2,
       ORV_RF_NOT_CURED | ORV_RF_DELETE_REQUESTED, fixture_.cure_loop, true},
      {"own file of mode 0466 whose cure fails and that may not be deleted", false, 0755, 0466, 0x2000 | 2,
       ORV_RF_NOT_CURED | ORV_RF_DELETE_REQUESTED, fixture_.cure_loop, true},
      {"own file of mode 0464 that cannot be cured and may not be deleted", false, 0755, 0464, 0x2000 | 2,
       ORV_RF_DELETE_REQUESTED, fixture_.eicar, true},
      // A member repaired in its temporary copy is no cure of the archive,
      // whose own cure fails: nothing was written to the archive, so it is
      // not cured and keeps its mode.
      {"own archive of mode 0464 whose member is repaired and whose cure fails", false, 0755, 0464,
       0x20000 | 0x2000 | 2, ORV_RF_NOT_CURED, repaired_member},
      {"own archive of mode 0466 whose member is repaired and whose cure fails", false, 0755, 0466,
       0x20000 | 0x2000 | 2, ORV_RF_NOT_CURED, repaired_member},
      {"own archive with an access list whose member is repaired and whose cure fails", false, 0755, 0464,
       0x20000 | 0x2000 | 2, ORV_RF_NOT_CURED, repaired_member, false, true},
  };
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const uint32_t bits = ORV_RF_CURED | ORV_RF_NOT_CURED | ORV_RF_DELETE_REQUESTED | ORV_RF_DELETED |
                        ORV_RF_CANNOT_OPEN;
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::RemoveTree(shared);
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.folder_mode), 0);
    // The archive is cured; any other file stays as it was.
    testsupport::WriteFile(name, (c.mflags & 0x20000) != 0 && c.after != repaired_member ? archive : c.after);
    if (c.delete_after_cure) {
      host_.answers[ORV_CB_ASK_DELETE] = ORV_ANSWER_DELETE;
    } else {
      host_.answers.erase(ORV_CB_ASK_DELETE);
    }
    testsupport::WriteFile(other, "another file of the same user");
    ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(name.c_str(), c.mode), 0);
    ASSERT_EQ(chmod(other.c_str(), 0644), 0);
    if (c.access_list && !SetAccessList(name, 65533, 06)) {
      skipped = "access lists cannot be set here";
      continue;
    }
    TAccountStep step(65533, [&]() {
      return rename(name.c_str(), moved.c_str()) == 0 && symlink(other.c_str(), name.c_str()) == 0;
    });
    auto walk = [&]() {
      bool stepped = !c.swap;
      if (c.swap) {
        host_.hook_code = ORV_CB_CURED;
        host_.hook = [&step, &stepped]() { stepped = step.Run(); };
      }
      ORVScanObject object = Walk("shared/object", c.mflags);
      host_.hook = nullptr;
      return TWalkOutcome{object.RFlags, host_.Count(ORV_CB_CURED), host_.Count(ORV_CB_OBJECT_BEGIN),
                          stepped ? 1 : 0, host_.Count(ORV_CB_NOT_CURED)};
    };
    TWalkOutcome outcome = {0, 0, 0, 0, 0};
    std::string why;
    ASSERT_TRUE(WalkAsNobody(walk, &outcome, &why)) << why;
    ASSERT_EQ(outcome.ready, 1) << "the walk or the other account's step did not run";
    EXPECT_EQ(outcome.rflags & bits, c.rflags) << Hex(outcome.rflags);
    const std::string walked = c.swap ? moved : name;
    EXPECT_EQ(testsupport::ReadFile(walked), c.after);
    struct stat info;
    ASSERT_EQ(lstat(walked.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    if (c.access_list) {
      EXPECT_EQ(AccessListMask(walked), 06);
    }
    ASSERT_EQ(lstat(other.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// An object named through a link (the name itself, or a folder on its way)
// is cured as any other, as root and as the files' owner: the file the name
// leads to is cured in place (a file rewritten, an archive cut by its
// extractor, a packed program's cured image written back), a read-only one
// gets its attribute back, and the link stays a link.
TEST_F(ArchiveTest, ObjectNamedThroughALinkIsCured) {
  NEEDS_MODULE_CODE();
  struct Case {
    const char* what;
    ECureKind kind;
    bool folder_link;  // a folder on the way is the link, not the name
    bool as_owner;     // the walk runs as the files' owner, not as root
    mode_t mode;
  } cases[] = {
      {"file, as root", eFile, false, false, 0644},
      {"archive, as root", eArchive, false, false, 0644},
      {"packed program, as root", ePacked, false, false, 0644},
      {"file, as its owner", eFile, false, true, 0644},
      {"archive, as its owner", eArchive, false, true, 0644},
      {"packed program, as its owner", ePacked, false, true, 0644},
      {"read-only archive, as its owner", eArchive, false, true, 0444},
      {"read-only file, as its owner", eFile, false, true, 0444},
      {"file through a linked folder, as root", eFile, true, false, 0644},
      {"archive through a linked folder, as its owner", eArchive, true, true, 0644},
  };
  const std::string wrapped = Padded("cured file body");
  const std::string archive = Store({{"readme", "hello"}, {"member", fixture_.eicar}}, "SCUR");
  const std::string folder = dir_.file("links");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool root = geteuid() == 0;
    // Without root the walk runs as the owner only.
    if (!root && !c.as_owner) continue;
    testsupport::RemoveTree(folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/inner").c_str(), 0755), 0);
    const TCureObject start = CureObject(c.kind, wrapped, archive);
    const std::string& bytes = start.bytes;
    const std::string& cured = start.cured;
    const uint32_t mflags = start.mflags;
    // links/real.bin and links/lnk.bin -> real.bin, or links/inner/obj.bin
    // and links/via -> inner.
    const std::string real = c.folder_link ? folder + "/inner/obj.bin" : folder + "/real.bin";
    const std::string link = c.folder_link ? folder + "/via" : folder + "/lnk.bin";
    const std::string walked = c.folder_link ? "links/via/obj.bin" : "links/lnk.bin";
    testsupport::WriteFile(real, bytes);
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
    ASSERT_EQ(symlink(c.folder_link ? "inner" : "real.bin", link.c_str()), 0);
    auto walk = [&]() {
      ORVScanObject object = Walk(walked, mflags);
      return TWalkOutcome{object.RFlags, host_.Count(ORV_CB_CURED), host_.Count(ORV_CB_OBJECT_BEGIN), 1,
                          host_.Count(ORV_CB_NOT_CURED)};
    };
    TWalkOutcome outcome = {0, 0, 0, 0, 0};
    if (root && c.as_owner) {
      for (const std::string& path : {folder, folder + "/inner", real}) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
      ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
      std::string why;
      ASSERT_TRUE(WalkAsNobody(walk, &outcome, &why)) << why;
      if (outcome.ready == 0) GTEST_SKIP() << "root here cannot drop its rights to the user nobody";
    } else {
      outcome = walk();
    }
    EXPECT_EQ(outcome.rflags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED | ORV_RF_CANNOT_OPEN),
              ORV_RF_DETECTED | ORV_RF_CURED)
        << Hex(outcome.rflags);
    EXPECT_EQ(outcome.not_cured, 0);
    EXPECT_EQ(testsupport::ReadFile(real), cured);
    struct stat info;
    ASSERT_EQ(lstat(real.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
  }
}

// Root deletes a detected file in a folder that the user nobody owns, and
// that user changes what the name leads to at the detection, or, when the
// host gives its own handle of the file, between the host's open and the
// walk. The delete removes the scanned file only: through the folder that
// held it when the walk first reached it, and only while the name there is
// still that file; the host's handle changes nothing in that. A folder on
// the way swapped for a link to root's folder leaves root's file of the
// same name alone; a root file renamed over the name stays. An object named
// through a link is not deleted at all: the link is not the scanned file,
// and the file it leads to lives in a folder the name does not hold. A
// folder on the way that is a link from the start is an ordinary way to the
// file.
TEST_F(ArchiveTest, DeleteRemovesOnlyTheScannedFile) {
  NEEDS_MODULE_CODE();
  if (geteuid() != 0) GTEST_SKIP() << "deleting in another user's folder needs root";
  enum EStep { eNone, eSwapFolder, eSwapFolderBeforeWalk, eRenameRootFile, eNamedThroughLink, eLinkedFolder,
               eGroupFolder };
  struct Case {
    const char* what;
    EStep step;
    bool given;    // the host gives its own handle of the file
    bool deleted;  // the scanned file was removed, and the walk says so
  } cases[] = {
      {"no swap", eNone, false, true},
      {"the file's folder swapped for a link to a root folder", eSwapFolder, false, true},
      {"a root file of the folder renamed over the name", eRenameRootFile, false, false},
      {"the object named through a link", eNamedThroughLink, false, false},
      {"the object named through a linked folder", eLinkedFolder, false, true},
      {"the object in a folder of root's that the owner's group may change", eGroupFolder, false, true},
      {"the host's handle, no swap", eNone, true, true},
      {"the host's handle, the file's folder swapped for a link to a root folder", eSwapFolder, true, true},
      {"the host's handle, the file's folder swapped before the walk", eSwapFolderBeforeWalk, true, false},
      {"the host's handle, a root file of the folder renamed over the name", eRenameRootFile, true, false},
      {"the host's handle, the object named through a link", eNamedThroughLink, true, false},
      {"the host's handle, the object named through a linked folder", eLinkedFolder, true, true},
      {"the host's handle, the object in a folder of root's that the owner's group may change", eGroupFolder, true,
       true},
  };
  const std::string root_data = "root's own data, never deleted by a scan";
  const std::string owner = dir_.file("d");           // nobody's
  const std::string sub = owner + "/sub";             // nobody's, holds the object
  const std::string via = owner + "/via";             // nobody's link to sub
  const std::string victims = dir_.file("victims");  // root's only
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  auto contents = [](const std::string& path) {
    return testsupport::FileExists(path) ? testsupport::ReadFile(path) : std::string("(removed)");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::RemoveTree(owner);
    testsupport::RemoveTree(victims);
    ASSERT_EQ(mkdir(owner.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(victims.c_str(), 0755), 0);
    const std::string name = (c.step == eLinkedFolder ? via : sub) + "/x.bin";
    // The scanned file: at the name, or behind the link named as the object.
    const std::string scanned = c.step == eNamedThroughLink ? sub + "/real.bin" : sub + "/x.bin";
    testsupport::WriteFile(scanned, fixture_.eicar);
    if (c.step == eNamedThroughLink) {
      ASSERT_EQ(symlink("real.bin", name.c_str()), 0);
    }
    ASSERT_EQ(symlink("sub", via.c_str()), 0);
    testsupport::WriteFile(victims + "/x.bin", root_data);
    testsupport::WriteFile(sub + "/root-file", root_data);
    for (const std::string& path : {owner, sub, scanned}) ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown(via.c_str(), 65534, 65534), 0);
    if (c.step == eGroupFolder) {
      ASSERT_EQ(chown(sub.c_str(), 0, 65534), 0);
      ASSERT_EQ(chmod(sub.c_str(), 02775), 0);
    }
    TAccountStep step(65534, [&c, &sub, &name, &victims]() {
      switch (c.step) {
        case eSwapFolder:
        case eSwapFolderBeforeWalk:
          return rename(sub.c_str(), (sub + ".away").c_str()) == 0 && symlink(victims.c_str(), sub.c_str()) == 0;
        case eRenameRootFile:
          return rename((sub + "/root-file").c_str(), name.c_str()) == 0;
        default:
          return true;
      }
    });
    TOrvHandle held = nullptr;
    if (c.given) {
      held = OrvCreateFile_Ctx(host_.io, name.c_str(), MOX_GENERIC_READ, 3, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(held, OrvInvalidFileHandle());
    }
    bool stepped = false;
    if (c.step == eSwapFolderBeforeWalk) {
      stepped = step.Run();
    } else {
      host_.hook_code = ORV_CB_DETECTED;
      host_.hook = [&step, &stepped]() { stepped = step.Run(); };
    }
    ORVScanObject object = Walk(name.substr(dir_.path().size() + 1), 0x3000 | 2, 0, held);
    host_.hook = nullptr;
    if (held != nullptr) {
      EXPECT_TRUE(OrvCloseHandle(held));
    }
    ASSERT_TRUE(stepped) << "the user nobody could not change its folder";
    EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_DELETE_REQUESTED | ORV_RF_DELETED),
              ORV_RF_DETECTED | ORV_RF_DELETE_REQUESTED | (c.deleted ? ORV_RF_DELETED : 0u))
        << Hex(object.RFlags);
    EXPECT_EQ(host_.Count(ORV_CB_DELETED), c.deleted ? 1 : 0);
    // Where the scanned file is now.
    const bool swapped = c.step == eSwapFolder || c.step == eSwapFolderBeforeWalk;
    const std::string walked = swapped ? sub + ".away/x.bin" : scanned;
    if (c.step != eRenameRootFile) {
      EXPECT_EQ(testsupport::FileExists(walked), !c.deleted);
    }
    EXPECT_EQ(contents(victims + "/x.bin"), root_data);
    if (c.step == eRenameRootFile) {
      EXPECT_EQ(contents(name), root_data);
    }
    struct stat info;
    if (c.step == eNamedThroughLink) {
      ASSERT_EQ(lstat(name.c_str(), &info), 0);
      EXPECT_TRUE(S_ISLNK(info.st_mode));
    }
  }
}

// ---------------------------------------------------------------------------
// Boot sectors of a device: a loop device over a floppy-sized image file
// stands in for it, and the kernel module reads and writes its first sector.

const std::string kBootVirus = Padded("BV boot virus", 512);
const std::string kBootLoop = Padded("BL cured but unchanged", 512);

class SectorTest : public BaseWorkTest {
 protected:
  void SetUp() override {
    BaseWorkTest::SetUp();
    if (!kModuleCode) return;
    image_ = dir_.file("floppy.img");
    const int fd = open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 2880 * 512), 0);
    close(fd);
    // The sector is read into _Page_A, 1,024 bytes into the work area.
    // Boot.Virus is cured by the standard cure (method 3); Boot.Loop by its
    // module, whose cure leaves the sector as it was.
    Build(
        "base boot.avc\n  name Boot.Virus\n  name Boot.Loop\n"
        "  module 0 file=" +
        testsupport::InBuildTree(SCANNER_TEST_MODULES "/boot.obj") +
        "\n"
        "  module 3 file=" +
        testsupport::InBuildTree(SCANNER_TEST_MODULES "/cureloop.obj") +
        "\n"
        "  record sector len1=2 off1=1024 value=" +
        Hex(Word(kBootVirus)) + " len2=4 off2=1027 sum2=" + Hex(Sum(kBootVirus, 3, 4)) +
        " class-a=0x03 name=Boot.Virus\n" + "  record sector len1=2 off1=1024 value=" + Hex(Word(kBootLoop)) +
        " module=0 class-a=0x03 name=Boot.Loop\n" + "set boot.set boot.avc\n");
    ASSERT_TRUE(Load("boot.set"));
    Attach();
  }

  // Points the scanner's device at a loop device over the image; skips the
  // test where none can be set up.
  void SetUpDevice() {
    loop_.reset(new testsupport::LoopDevice(image_));
    if (loop_->path().empty()) GTEST_SKIP() << "needs a loop device: " << loop_->why();
    ASSERT_EQ(scanner_->Activate(), 1);
    ASSERT_TRUE(moxsio_setup_disk_device(scanner_->Disk(), loop_->path().c_str()));
  }

  // Where the sectors are written and read: through the device once there
  // is one (it keeps a cache of its own), else the image.
  const std::string& Sectors() const {
    return loop_ != nullptr && !loop_->path().empty() ? loop_->path() : image_;
  }

  // Writes the first sector of the image and scans it as a boot record
  // (type 18) or master boot record (type 17).
  ORVScanObject ScanSector(const std::string& sector, uint32_t mflags, uint16_t type = ORV_OBJECT_BOOT) {
    WriteSector(sector);
    ORVScanObject object;
    memset(&object, 0, sizeof(object));
    object.Type = type;
    object.MFlags = mflags;
    snprintf(object.Name, sizeof(object.Name), "Boot record of %s", image_.c_str());
    host_.events.clear();
    EXPECT_EQ(scanner_->ProcessObject(&object), 0);
    return object;
  }

  void WriteSector(const std::string& sector) {
    const int fd = open(Sectors().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, sector.data(), sector.size(), 0), static_cast<ssize_t>(sector.size()));
    close(fd);
  }

  std::string FirstSector() const {
    std::string sector(512, '\0');
    const int fd = open(Sectors().c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, &sector[0], sector.size(), 0), static_cast<ssize_t>(sector.size()));
    close(fd);
    return sector;
  }

  std::string image_;
  std::unique_ptr<testsupport::LoopDevice> loop_;
};

TEST_F(SectorTest, DeviceThatWasNeverSetUpGivesTheObjectItsError) {
  NEEDS_MODULE_CODE();
  ORVScanObject object = ScanSector(kBootVirus, 0x1000);
  EXPECT_EQ(object.RFlags, ORV_RF_CANNOT_OPEN | ORV_RF_NOT_PROCESSED);
  EXPECT_EQ(host_.Count(ORV_CB_DETECTED), 0);
  EXPECT_EQ(host_.Count(ORV_CB_BEFORE_MATCH), 0);
  EXPECT_EQ(host_.Count(ORV_CB_OBJECT_DONE), 1);
}

TEST_F(SectorTest, BootSectorIsMatchedAndCuredOnTheDevice) {
  NEEDS_MODULE_CODE();
  SetUpDevice();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string clean = Padded("CLEAN", 512);
  std::string boot_image(512, '\0');
  boot_image[0] = '\xEB';
  boot_image[1] = '\x3C';
  boot_image[2] = '\x90';
  boot_image.replace(0x3E, 3, "\xFA\xEB\xFE");
  boot_image[510] = '\x55';
  boot_image[511] = '\xAA';
  std::string mbr_image = boot_image;
  mbr_image.replace(0, 3, "\xFA\xEB\xFE");
  mbr_image.replace(0x3E, 3, std::string(3, '\0'));
  struct Case {
    const char* what;
    std::string sector;
    uint32_t mflags;
    uint16_t type;
    uint32_t rflags;  // of the low byte
    int cured;
    std::string after;  // the first sector afterwards
  } cases[] = {
      {"clean", Padded("OK clean boot", 512), 0x1000, ORV_OBJECT_BOOT, 0, 0, Padded("OK clean boot", 512)},
      {"reported", kBootVirus, 0x1000, ORV_OBJECT_BOOT, ORV_RF_DETECTED, 0, kBootVirus},
      {"cured, then scanned clean", kBootVirus, 0x2000, ORV_OBJECT_BOOT, ORV_RF_DETECTED | ORV_RF_CURED, 1,
       clean},
      // A deleted sector gets the standard image, reported cured (515).
      {"deleted: the standard image", kBootVirus, 0x3000, ORV_OBJECT_BOOT, ORV_RF_DETECTED, 1, boot_image},
      {"master boot record deleted", kBootVirus, 0x3000, ORV_OBJECT_MBR, ORV_RF_DETECTED, 1, mbr_image},
      // The module writes the sector as it reads it: not in a scan asked
      // only to report.
      {"written by a module, reported only", Padded("WR writes itself", 512), 0x1000, ORV_OBJECT_BOOT, 0, 0,
       Padded("WR writes itself", 512)},
      {"written by a module, cured", Padded("WR writes itself", 512), 0x2000, ORV_OBJECT_BOOT, 0, 0, clean},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ORVScanObject object = ScanSector(c.sector, c.mflags, c.type);
    EXPECT_EQ(object.RFlags & 0xFF, c.rflags) << Hex(object.RFlags);
    EXPECT_EQ(object.RFlags & (ORV_RF_NOT_CURED | ORV_RF_DELETE_REQUESTED), 0u);
    EXPECT_EQ(host_.Count(ORV_CB_DETECTED), c.rflags != 0 ? 1 : 0);
    if (c.rflags != 0) {
      EXPECT_EQ(host_.Text(ORV_CB_DETECTED), "Boot.Virus");
    }
    EXPECT_EQ(host_.Count(ORV_CB_CURED), c.cured);
    EXPECT_EQ(host_.Count(ORV_CB_NOT_CURED), 0);
    EXPECT_EQ(FirstSector(), c.after);
  }
}

// A cure that succeeds but leaves the record matching is repeated 13 times;
// the 14th successful cure is not cured and asks whether to delete.
TEST_F(SectorTest, CureThatLeavesTheSectorMatchingStopsNotCured) {
  NEEDS_MODULE_CODE();
  SetUpDevice();
  if (IsSkipped() || HasFatalFailure()) return;
  ORVScanObject object = ScanSector(kBootLoop, 0x2000);
  EXPECT_EQ(host_.Count(ORV_CB_TEXT), CBaseWork::kMaxRestarts + 1);  // the module's cure entry
  EXPECT_EQ(host_.Count(ORV_CB_CURED), CBaseWork::kMaxRestarts);
  EXPECT_EQ(host_.Count(ORV_CB_DETECTED), CBaseWork::kMaxRestarts + 1);
  EXPECT_EQ(host_.Count(ORV_CB_ASK_DELETE), 1);
  EXPECT_EQ(object.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED), ORV_RF_DETECTED | ORV_RF_NOT_CURED)
      << Hex(object.RFlags);
  EXPECT_EQ(host_.Count(ORV_CB_NOT_CURED), 1);
  EXPECT_EQ(FirstSector(), kBootLoop);

  // Answered with a delete: the standard image goes over it, without a
  // further pass.
  host_.answers[ORV_CB_ASK_DELETE] = ORV_ANSWER_DELETE;
  ORVScanObject deleted = ScanSector(kBootLoop, 0x2000);
  EXPECT_EQ(host_.Count(ORV_CB_TEXT), CBaseWork::kMaxRestarts + 1);
  EXPECT_EQ(host_.Count(ORV_CB_CURED), CBaseWork::kMaxRestarts + 1);
  EXPECT_EQ(host_.Count(ORV_CB_DETECTED), CBaseWork::kMaxRestarts + 1);
  EXPECT_EQ(deleted.RFlags & (ORV_RF_NOT_CURED | ORV_RF_DELETE_REQUESTED), 0u) << Hex(deleted.RFlags);
  EXPECT_EQ(host_.Count(ORV_CB_NOT_CURED), 0);
  EXPECT_EQ(FirstSector().substr(510), "\x55\xAA");
}

// What the walks over a terminal in a session of its own gave back.
struct TTerminalOutcome {
  int ready;         // 1 once the child had a session of its own and a pty
  int set_up;        // 1 when the pty was taken as the sector device
  int first_taken;   // the first step after which it had a controlling terminal, or -1
  uint32_t rflags;   // of the boot-record walk
  int survived;      // 1 once the pty's master end was closed
};

// A process without a controlling terminal (a session leader, as a daemon
// is) whose sector device is a pseudo-terminal: no open of the engine makes
// that terminal its controlling one, so its hangup, when the master end
// closes, does not end the process.
TEST_F(SectorTest, TerminalAsDeviceNeverBecomesTheControllingTerminal) {
  NEEDS_MODULE_CODE();
  ASSERT_EQ(scanner_->Activate(), 1);
  auto has_terminal = []() {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    close(fd);
    return true;
  };
  const char* const steps[] = {"set up as the sector device", "boot record walked", "sector written",
                               "walked as a file by its name"};
  auto body = [&]() {
    TTerminalOutcome out = {0, 0, -1, 0, 0};
    signal(SIGHUP, SIG_DFL);
    alarm(300);  // a child stuck on the terminal is ended, not waited for
    if (setsid() < 0 || has_terminal()) return out;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) return out;
    const std::string terminal = ptsname(master);
    out.ready = 1;
    const std::function<void()> calls[] = {
        [&]() { out.set_up = moxsio_setup_disk_device(scanner_->Disk(), terminal.c_str()) ? 1 : 0; },
        [&]() {
          ORVScanObject object;
          memset(&object, 0, sizeof(object));
          object.Type = ORV_OBJECT_BOOT;
          object.MFlags = 0x1000;
          snprintf(object.Name, sizeof(object.Name), "Boot record of %s", terminal.c_str());
          scanner_->ProcessObject(&object);
          out.rflags = object.RFlags;
        },
        [&]() {
          const std::string sector(512, '\0');
          OrvWrite26_Ctx(scanner_->Disk(), 0x80, 0, 1, sector.data());
        },
        [&]() {
          ORVScanObject object;
          memset(&object, 0, sizeof(object));
          object.Type = ORV_OBJECT_FILE;
          object.MFlags = 0x1000 | 2;
          snprintf(object.Name, sizeof(object.Name), "%s", terminal.c_str());
          scanner_->ProcessObject(&object);
        },
    };
    for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); ++i) {
      calls[i]();
      if (out.first_taken < 0 && has_terminal()) out.first_taken = static_cast<int>(i);
    }
    close(master);  // hangs the terminal up
    out.survived = 1;
    return out;
  };
  TTerminalOutcome outcome = {0, 0, -1, 0, 0};
  std::string why;
  ASSERT_TRUE(RunInChild<TTerminalOutcome>(body, &outcome, &why)) << why;
  if (outcome.ready == 0) GTEST_SKIP() << "no session of its own or no pseudo-terminal here";
  EXPECT_EQ(outcome.first_taken, -1) << "a controlling terminal after: "
                                     << (outcome.first_taken >= 0 ? steps[outcome.first_taken] : "");
  EXPECT_EQ(outcome.survived, 1);
  // The terminal was the device: the walk got past its drive parameters.
  EXPECT_EQ(outcome.set_up, 1);
  EXPECT_EQ(outcome.rflags & (ORV_RF_CANNOT_OPEN | ORV_RF_NOT_PROCESSED), 0u) << Hex(outcome.rflags);
}

// A link whose entries are code of this process, as a module's would be
// after linking: they are called only where modules can run (the i386
// build). Elsewhere the module would be i386 code run as the host's own
// instructions, which read and write at random (its absolute addresses
// become relative to the instruction) and may kill the scanning process.
int module_entry_calls = 0;
int ModuleEntry() { return ++module_entry_calls, 7; }

TEST(LinkApi, ModuleEntriesRunOnlyWhereModulesCan) {
  TLinkLibrary library;
  ASSERT_TRUE(library.ReserveLinkIds(1));
  CLink* link = new CLink();
  link->Entries().SetEntry_decode(mox_ptr_value(reinterpret_cast<const void*>(&ModuleEntry)));
  link->Entries().SetEntry_cure(mox_ptr_value(reinterpret_cast<const void*>(&ModuleEntry)));
  const uint32_t id = library.RegisterLink(link);
  ASSERT_EQ(1u, id);
  TLinkApi api(nullptr);
  api.UseBase(&library, nullptr);
  module_entry_calls = 0;
  // Decode, decode-or-nothing, cure: the entry's answer, or those of a link
  // without the entry.
  EXPECT_EQ(kModuleCode ? 7 : 2, api.Call_Link(id, 0));
  EXPECT_EQ(kModuleCode ? 7 : 0, api.Call_Link(id, 2));
  EXPECT_EQ(kModuleCode, api.HasCure(id));
  EXPECT_EQ(kModuleCode ? 7 : 4, api.Call_Link(id, 1));
  EXPECT_EQ(kModuleCode ? 3 : 0, module_entry_calls);
  EXPECT_FALSE(api.GetFirstEntry()) << "the library imports nothing";
}

TEST(ArchiveNames, MemberNamesAreCutToFit) {
  struct Case {
    std::string container;
    std::string member;
    std::string expected;
  } cases[] = {
      {"/d/c", "m", "/d/c/m"},
      {"/d/c", std::string(600, 'x'), "/d/c/" + std::string(482, 'x') + " ... "},
      {std::string(500, 'c'), "m", std::string(487, 'c') + " ... /m"},
      {std::string(300, 'c'), std::string(300, 'm'), std::string(188, 'c') + " ... /" + std::string(300, 'm')},
  };
  for (const Case& c : cases) {
    char out[512];
    OrvMemberName(out, c.container.c_str(), c.member.c_str());
    EXPECT_EQ(out, c.expected) << c.container.size() << " " << c.member.size();
  }
}

TEST(BombDetector, BudgetAndRepeatedBlocks) {
  TBombDetector detector;
  const std::vector<uint8_t> zeros(1 << 20, 0);
  EXPECT_TRUE(detector.CheckWriteData(zeros.data(), 1 << 20));  // disarmed
  EXPECT_FALSE(detector.Fired());

  // Reads back from the work file return what its writes took.
  detector.Arm(1000);
  EXPECT_TRUE(detector.CountBytes(600));
  detector.AddBytes(600);
  EXPECT_EQ(detector.Budget(), 1000);
  EXPECT_TRUE(detector.CheckWriteData(zeros.data(), 999));
  EXPECT_FALSE(detector.CheckWriteData(zeros.data(), 1));  // used up exactly
  EXPECT_TRUE(detector.Fired());
  EXPECT_FALSE(detector.CountBytes(1));
  detector.AddBytes(100);  // a fired detector stays fired
  EXPECT_TRUE(detector.Fired());

  // Blocks of one XOR value in a row fire it within a large budget; a
  // differing block starts the count again.
  detector.Reset();
  detector.Arm(1ll << 40);
  std::vector<uint8_t> varied(1 << 20);
  for (size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<uint8_t>(i % 251);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(detector.CheckWriteData(varied.data(), 1 << 20));
  bool fired = false;
  for (int i = 0; i < 120 && !fired; ++i) fired = !detector.CheckWriteData(zeros.data(), 1 << 20);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(detector.Fired());
}

}  // namespace
