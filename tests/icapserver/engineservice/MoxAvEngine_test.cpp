// The engine facade: its tables (scan flags to mode word, result bits to
// result flags, callback codes to callbacks, errors and texts, resource
// marks), opening objects, and loading and scanning with bases built by the
// project's tools (the test file, a damaged base, base sets, vendor keys).
#include "icapserver/engineservice/MoxAvEngine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/avdb/T_AVDB.h"
#include "engine/datatree/DataTree.h"
#include "engine/moxio/TMoxFileIO.h"
#include "engine/moxstd/moxmem.h"
#include "engine/scanner/CBaseWork.h"
#include "engine/tools/TreeWriter.h"
#include "tests/icapserver/engineservice/EngineTestBases.h"

namespace {

using enginetest::kModuleCode;

#define NEEDS_MODULE_CODE() \
  if (!kModuleCode) GTEST_SKIP() << "runs i386 module code (i386 tree only)"

// Records every virtual callback.
class RecordingEngine : public MoxAvEngine {
 public:
  std::vector<std::string> fatal;
  std::vector<std::string> informs;  // "<event>:<text>"
  std::vector<ELimitedResource> resources;
  std::vector<unsigned> progress;
  std::vector<std::pair<std::string, unsigned>> done;
  std::vector<std::string> not_found;
  int begins = 0;
  int heartbeats = 0;
  int ask_cure_answer = 0;
  std::vector<std::string> asked_cure;

  void cb_fatal_error(const char* text) override { fatal.push_back(text); }
  void cb_scan_inform(libavdefs::scan_inform_t event, const char* text) override {
    informs.push_back(std::to_string(event) + ":" + (text != nullptr ? text : "(null)"));
  }
  void cb_out_of_resource(ELimitedResource resource) override { resources.push_back(resource); }
  void cb_base_load_progress(unsigned percent) override { progress.push_back(percent); }
  void cb_scan_done(const char* name, unsigned flags) override { done.emplace_back(name, flags); }
  int cb_base_file_notfound(const char* name) override {
    not_found.push_back(name);
    return 0;
  }
  void cb_scan_begin() override { ++begins; }
  void cb_heartbeat() override { ++heartbeats; }
  int cb_scan_ask_cure(const char* object, const char* virus) override {
    asked_cure.push_back(std::string(object) + "|" + virus);
    return ask_cure_answer;
  }
};

// ---- tables (both trees) ----

TEST(MoxAvEngineTables, ScanFlagsGiveTheModeWord) {
  struct Case {
    unsigned long flags;
    uint32_t mode;
  } cases[] = {
      {0, 0x2},
      {0x0002, 0x2},  // stop-at-first is the facade's own, never copied
      {0x0040, 0x20002},
      {0x0080, 0x10002},
      {0x0040 | 0x0080, 0x30002},
      {0x0100, 0x402},
      {0x0200, 0x400002},
      {0x0400, 0x800002},
      {0x1000, 0x100002},
      {0x0800, 0x40002},
      {0x0008, 0x4002},
      {0x0004, 0x2002},
      {0x0010, 0x3002},
      {0x0020, 0x4000002},
      {0x0004 | 0x0008, 0x6002},
      {0xFFFF, 0x4000000 | 0xC00000 | 0x100000 | 0x70000 | 0x7000 | 0x402},
  };
  for (const Case& c : cases) EXPECT_EQ(MoxAvEngine::ScanModeOf(c.flags), c.mode) << std::hex << c.flags;
}

TEST(MoxAvEngineTables, ResultBitsGiveResultFlags) {
  MoxAvEngine engine;
  struct Case {
    unsigned rflags;
    unsigned flags;
  } cases[] = {
      {0, 0},
      {0x1, 0x4},
      {0x1 | 0x2, 0x4 | 0x8},  // no names outside a scan: equal lists
      {0x2, 0},                // cured without detection says nothing
      {0x10, 0x20},
      {0x8, 0x40},
      {0x4, 0x80},
      {0x400, 0x100},
      {0x800, 0x100},
      {0x20, 0x200},
      {0x200, 0x400},
      {0x8000, 0x800},
      {0x10000, 0x800},
      {0x40, 0x1000},
      {0x2000, 0x1000},
      {0x100000, 0x1000},
      {0x200000, 0x1000},
      {0x4000, 0x2000},
      {0x20000, 0x2000},
      {0x80 | 0x100 | 0x1000 | 0x40000, 0},  // bits without a flag
      {0x1 | 0x10 | 0x8000, 0x4 | 0x20 | 0x800},
  };
  for (const Case& c : cases) EXPECT_EQ(engine.ConvertRetFlags(c.rflags), c.flags) << std::hex << c.rflags;
}

TEST(MoxAvEngineTables, CallbackCodesGiveTextsErrorsAndAnswers) {
  struct Case {
    unsigned code;
    const char* text;
    const char* fatal;
    MoxAVerror::moxerror_t error;
    int answer;
  } cases[] = {
      {1024, "a.avc", "Cannot open file a.avc", MoxAVerror::FILE_NOT_FOUND, 0},
      {1026, "b.avc", "Error loading AV database b.avc", MoxAVerror::BAD_FORMAT, 0},
      {1027, "_f", "Missing AV kernel function _f", MoxAVerror::CORRUPTED_BASE, 0},
      {1030, "_g", "Duplicate AV function _g", MoxAVerror::CORRUPTED_BASE, 0},
      {1031, "_h", "Missing AV function _h", MoxAVerror::CORRUPTED_BASE, 0},
      {1032, "_s", "Cannot relocate AV symbol _s", MoxAVerror::CORRUPTED_BASE, 0},
      {2050, "x.set", "Damaged setfile x.set", MoxAVerror::INTEGRITY, 1},
      // Codes without a row answer 0 and change nothing.
      {265, "t", nullptr, MoxAVerror::NO_ERROR, 0},
      {267, "t", nullptr, MoxAVerror::NO_ERROR, 0},
      {513, "t", nullptr, MoxAVerror::NO_ERROR, 0},
      {579, "t", nullptr, MoxAVerror::NO_ERROR, 0},
      {1025, "t", nullptr, MoxAVerror::NO_ERROR, 0},
      {1028, "t", nullptr, MoxAVerror::NO_ERROR, 0},
      {2051, "t", nullptr, MoxAVerror::NO_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RecordingEngine engine;
    engine.ResetLastError();
    EXPECT_EQ(engine.orv_engine_callback(c.code, mox_ptr_value(c.text)), c.answer);
    EXPECT_EQ(engine.LastError(), c.error);
    if (c.fatal != nullptr) {
      EXPECT_EQ(engine.fatal, std::vector<std::string>{c.fatal});
    } else {
      EXPECT_TRUE(engine.fatal.empty());
    }
    EXPECT_TRUE(engine.informs.empty());
  }

  // A damaged base file names its path; the first error is the one kept.
  RecordingEngine engine;
  const char* path = "/bases/d.avc";
  const char* line = "d.avc";
  const moxptr_t pair[2] = {mox_ptr_value(path), mox_ptr_value(line)};
  EXPECT_EQ(engine.orv_engine_callback(2049, mox_ptr_value(pair)), 0);
  EXPECT_EQ(engine.orv_engine_callback(1024, mox_ptr_value("later")), 0);
  EXPECT_EQ(engine.LastError(), MoxAVerror::INTEGRITY);
  EXPECT_EQ(engine.fatal, (std::vector<std::string>{"Damaged file /bases/d.avc", "Cannot open file later"}));

  // The link failure names the base of the progress record.
  TBaseLoadInfo info = {};
  info.base_name = "linked.avc";
  RecordingEngine linked;
  linked.orv_engine_callback(1029, mox_ptr_value(&info));
  EXPECT_EQ(linked.fatal, std::vector<std::string>{"Cannot link AV database linked.avc"});
  EXPECT_EQ(linked.LastError(), MoxAVerror::CORRUPTED_BASE);

  // Missing files are asked about; the answer goes back unchanged.
  EXPECT_EQ(engine.orv_engine_callback(2054, mox_ptr_value("m.avc")), 0);
  EXPECT_EQ(engine.orv_engine_callback(2055, mox_ptr_value("m.set")), 0);
  EXPECT_EQ(engine.not_found, (std::vector<std::string>{"m.avc", "m.set"}));
  EXPECT_EQ(engine.orv_engine_callback_rotate(0), 0);
  EXPECT_EQ(engine.heartbeats, 1);
}

TEST(MoxAvEngineTables, ProgressRecordFillsBaseInformation) {
  RecordingEngine engine;
  TBaseLoadInfo info = {};
  info.file_size = 4000;
  info.file_read = 1000;
  info.names = 7;
  info.records = 9;
  info.base_name = "daily.avc";
  info.newest = {2026, 11, 30, (13u << 24) | (14u << 16) | (15u << 8) | 42u};
  EXPECT_EQ(engine.orv_engine_callback(264, mox_ptr_value(&info)), 0);
  // Sizes whose product with 100 passes 32 bits, and an empty base file,
  // which has nothing to divide by.
  info.file_size = 0xF0000000u;
  info.file_read = 0xE0000000u;
  engine.orv_engine_callback(264, mox_ptr_value(&info));
  info.file_size = 0;
  info.file_read = 0;
  engine.orv_engine_callback(264, mox_ptr_value(&info));
  EXPECT_EQ(engine.progress, (std::vector<unsigned>{25, 93, 100}));

  const MoxAvEngine::base_info_t* base = engine.GetBaseInfo();
  EXPECT_EQ(engine.LastError(), MoxAVerror::NOT_READY);  // nothing loaded yet
  EXPECT_STREQ(base->name.c_str(), "daily.avc");
  EXPECT_EQ(base->names, 7u);
  EXPECT_EQ(base->records, 9u);
  EXPECT_EQ(base->year, 2026);
  EXPECT_EQ(base->month, 11);
  EXPECT_EQ(base->day, 30);
  EXPECT_EQ(base->hour, 13);
  EXPECT_EQ(base->minute, 14);
  EXPECT_EQ(base->second, 15);
  EXPECT_EQ(base->millisecond, 420);
}

TEST(MoxAvEngineTables, ResourcesAreReportedOncePerReset) {
  RecordingEngine engine;
  engine.ResetLastError();
  engine.orv_engine_callback(578, 1);  // scan memory
  engine.orv_engine_callback(578, 1);
  engine.orv_engine_callback(578, 9);  // not a resource
  EXPECT_EQ(engine.resources, std::vector<MoxAvEngine::ELimitedResource>{MoxAvEngine::RESOURCE_SCAN_MEMORY});
  EXPECT_TRUE(engine.IsScanUnreliable());
  EXPECT_EQ(engine.ConvertRetFlags(0), 0x2000u);
  EXPECT_EQ(engine.ConvertRetFlags(0x1), 0x2004u);

  // File-layer reports are told but do not make the scan unreliable.
  engine.ResetLastError();
  EXPECT_FALSE(engine.IsScanUnreliable());
  engine.resources.clear();
  engine.GetFileIO()->Notify(INotification_moxio::eResourceMemFiles);
  engine.GetFileIO()->Notify(INotification_moxio::eResourceDiskFull);
  engine.GetFileIO()->Notify(INotification_moxio::eResourceDiskFull);
  EXPECT_EQ(engine.resources, (std::vector<MoxAvEngine::ELimitedResource>{MoxAvEngine::RESOURCE_MEMFILES,
                                                                         MoxAvEngine::RESOURCE_DISK_FULL}));
  EXPECT_FALSE(engine.IsScanUnreliable());
  EXPECT_EQ(engine.ConvertRetFlags(0), 0u);

  // The allocator's report reaches the facade started last; the write and
  // stack limits of the scanner are unreliable too, and come again after a
  // reset.
  engine.resources.clear();
  mox_notify_out_of_resource(INotification_libmoxmem::eResourceMemory);
  engine.orv_engine_callback(578, 2);
  engine.orv_engine_callback(578, 3);
  EXPECT_EQ(engine.resources, (std::vector<MoxAvEngine::ELimitedResource>{
                                  MoxAvEngine::RESOURCE_MEMORY, MoxAvEngine::RESOURCE_WRITE,
                                  MoxAvEngine::RESOURCE_STACK}));
  engine.ResetLastError();
  engine.orv_engine_callback(578, 3);
  EXPECT_EQ(engine.resources.size(), 4u);
}

TEST(MoxAvEngineTables, ModulesStartAndStop) {
  MoxAvEngine engine;
  EXPECT_EQ(engine.StartupStage(), 6);
  EXPECT_EQ(engine.LastError(), MoxAVerror::NO_ERROR);
  EXPECT_NE(engine.GetFileIO(), nullptr);
  {
    // A second facade takes the allocator's notices until it stops.
    MoxAvEngine second;
    EXPECT_EQ(second.StartupStage(), 6);
  }
  EXPECT_EQ(engine.GetState(), MoxAvEngine::STATE_NONE);
  EXPECT_FALSE(engine.IsEngineBusy());
}

TEST(MoxMonitor, RegistrationIsRecordedOncePerProcess) {
  if (access("/dev/moxmonitor", F_OK) == 0) GTEST_SKIP() << "a monitor device is present";
  IcapServer::moxmonitor_reginfo info = {7, 7};
  EXPECT_EQ(IcapServer::moxmonitor_init_reginfo(&info), &info);
  EXPECT_EQ(info.registered, 0);
  EXPECT_EQ(info.pid, 0);
  EXPECT_EQ(IcapServer::moxmonitor_init_reginfo(nullptr), nullptr);
  // No device: the first call fails and still marks the record, so the
  // process does not try again; a null record tries every time.
  EXPECT_EQ(IcapServer::moxmonitor_register(&info), 2);
  EXPECT_EQ(info.registered, 1);
  EXPECT_EQ(info.pid, static_cast<int>(getpid()));
  EXPECT_EQ(IcapServer::moxmonitor_register(&info), 0);
  EXPECT_EQ(IcapServer::moxmonitor_register(nullptr), 2);
  // A record inherited by another process registers again.
  info.pid = info.pid + 1;
  EXPECT_EQ(IcapServer::moxmonitor_register(&info), 2);
  EXPECT_EQ(info.pid, static_cast<int>(getpid()));
}

// ---- before any load, and opening objects (both trees) ----

TEST(MoxAvEngineObjects, NothingLoadedAnswersNotReady) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("clean"), "clean");
  MoxAvEngine engine;
  MoxAvEngine::TFileDescription* object = engine.OpenFile(dir.file("clean").c_str());
  ASSERT_NE(object, nullptr);
  unsigned flags = 0xFFFF;
  EXPECT_FALSE(engine.ScanAsFile(object, 0, &flags, nullptr));
  EXPECT_EQ(engine.LastError(), MoxAVerror::NOT_READY);
  EXPECT_EQ(flags, 0xFFFFu);
  int id = 0;
  EXPECT_FALSE(engine.LoadAVscanset(dir.path().c_str(), "x.set", &id));
  EXPECT_EQ(engine.LastError(), MoxAVerror::NOT_READY);
  EXPECT_FALSE(engine.LoadAVscanset(dir.path().c_str(), "x.set", nullptr));
  EXPECT_EQ(engine.LastError(), MoxAVerror::INVALID_ARGUMENT);
  EXPECT_FALSE(engine.UseAVscanset(0));
  EXPECT_EQ(engine.LastError(), MoxAVerror::NOT_READY);
  EXPECT_FALSE(engine.CancelScan());
  EXPECT_EQ(engine.GetBaseInfo()->names, 0u);
  EXPECT_EQ(engine.LastError(), MoxAVerror::NOT_READY);
  // No classes before a load: every name is unmatched.
  const MoxVirusClass* cls = engine.GetVirusClass("exploit.X");
  EXPECT_EQ(cls->verdict_id, 1u);
  EXPECT_EQ(cls->danger_id, 0u);
}

TEST(MoxAvEngineObjects, OpenFileChecksThePath) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("a"), "a");
  testsupport::WriteFile(dir.file("b"), "b");
  // Just under 2 GiB is scanned; 2 GiB and more would pass through the
  // scanner's 32-bit sizes wrapped, and are refused.
  const struct {
    const char* name;
    off_t size;
  } sparse[] = {{"under", static_cast<off_t>(0x7FFFFFFF)}, {"at2g", static_cast<off_t>(0x80000000ll)},
                {"at4g", static_cast<off_t>(0x100000000ll)}};
  for (const auto& s : sparse) {
    const int fd = open(dir.file(s.name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, s.size), 0);
    close(fd);
  }
  struct Case {
    std::string path;
    MoxAVerror::moxerror_t error;
  } cases[] = {
      {dir.file("a"), MoxAVerror::NO_ERROR},
      {dir.file("under"), MoxAVerror::NO_ERROR},
      {dir.file("at2g"), MoxAVerror::INVALID_ARGUMENT},
      {dir.file("at4g"), MoxAVerror::INVALID_ARGUMENT},
      {dir.path(), MoxAVerror::INVALID_ARGUMENT},
      {dir.file("missing"), MoxAVerror::FILE_NOT_FOUND},
      {dir.file("a") + "/below", MoxAVerror::FILE_NOT_FOUND},
  };
  MoxAvEngine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MoxAvEngine::TFileDescription* object = engine.OpenFile(c.path.c_str());
    EXPECT_EQ(engine.LastError(), c.error);
    EXPECT_EQ(object != nullptr, c.error == MoxAVerror::NO_ERROR);
  }
  EXPECT_EQ(engine.OpenFile(nullptr), nullptr);
  EXPECT_EQ(engine.LastError(), MoxAVerror::INVALID_ARGUMENT);
  // One description: the second open is the one in force.
  const std::string a = dir.file("a"), b = dir.file("b");
  MoxAvEngine::TFileDescription* first = engine.OpenFile(a.c_str());
  MoxAvEngine::TFileDescription* second = engine.OpenFile(b.c_str());
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->name, b.c_str());
  // No scanner, no sector device.
  EXPECT_EQ(engine.OpenDevice("/dev/null"), nullptr);
  EXPECT_EQ(engine.LastError(), MoxAVerror::UNEXPECTED);
}

TEST(MoxAvEngineObjects, SharedMemoryNameCarriesTheWholeAddress) {
  MoxAvEngine engine;
  moxio::TShmScanParams params = {};
  MoxAvEngine::TFileDescription* object = engine.OpenShm(params);
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(strncmp(object->name, "shm://0x", 8), 0) << object->name;
  EXPECT_LT(strlen(object->name), sizeof(object->shm_name));
  EXPECT_EQ(strtoull(object->name + 6, nullptr, 0), static_cast<unsigned long long>(mox_ptr_value(&params)));
}

// ---- loading and scanning with built bases (i386 tree) ----

class FacadeBases : public ::testing::Test {
 protected:
  std::string Folder() const { return dir_.path(); }

  // Scans a file of these bytes; the result flags.
  unsigned Scan(RecordingEngine& engine, const std::string& name, const std::string& bytes, unsigned long flags,
                MoxAvEngine::scan_result_t* result) {
    // The description keeps the caller's path: it must outlive the scan.
    const std::string path = objects_.file(name);
    testsupport::WriteFile(path, bytes);
    MoxAvEngine::TFileDescription* object = engine.OpenFile(path.c_str());
    EXPECT_NE(object, nullptr);
    unsigned out = 0xDEAD;
    EXPECT_TRUE(engine.ScanAsFile(object, flags, &out, result)) << std::hex << engine.LastError();
    return out;
  }

  testsupport::TempDir dir_;
  testsupport::TempDir objects_;
};

TEST_F(FacadeBases, TestFileIsFoundThroughTheFacade) {
  NEEDS_MODULE_CODE();
  enginetest::BuildEicarBases(Folder());
  RecordingEngine engine;
  ASSERT_TRUE(engine.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_TWOPASS))
      << std::hex << engine.LastError();
  EXPECT_EQ(engine.GetState(), MoxAvEngine::STATE_READY);
  EXPECT_TRUE(engine.fatal.empty());
  ASSERT_FALSE(engine.progress.empty());
  EXPECT_EQ(engine.progress.back(), 100u);
  const MoxAvEngine::base_info_t* info = engine.GetBaseInfo();
  EXPECT_EQ(engine.LastError(), MoxAVerror::NO_ERROR);
  EXPECT_STREQ(info->name.c_str(), "eicar.avc");
  EXPECT_EQ(info->names, 1u);
  EXPECT_EQ(info->records, 1u);
  EXPECT_EQ(info->year, 2026);
  EXPECT_EQ(info->hour, 12);
  EXPECT_EQ(info->millisecond, 780);

  MoxAvEngine::scan_result_t result;
  EXPECT_EQ(Scan(engine, "eicar.com", testsupport::EicarTestString(), 0, &result), 0x0004u);
  EXPECT_EQ(result.flags, 0x0004u);
  ASSERT_EQ(result.detected.size(), 1u);
  EXPECT_STREQ(result.detected[0].c_str(), "EICAR-Test-File");
  EXPECT_TRUE(result.cured.empty());
  EXPECT_EQ(engine.asked_cure.size(), 1u);  // no action bits: the facade is asked
  ASSERT_EQ(engine.done.size(), 1u);
  EXPECT_EQ(engine.done[0].second, 0x0004u);
  EXPECT_EQ(engine.begins, 1);
  EXPECT_STREQ(engine.CurrentObjectName().c_str(), "");
  EXPECT_EQ(engine.GetState(), MoxAvEngine::STATE_READY);
  // The built-in classes after a load without "verdicts.ini".
  EXPECT_EQ(engine.GetVirusClass("not-a-virus:AdWare.X")->verdict_id, 4u);

  result.clear();
  EXPECT_EQ(Scan(engine, "clean.txt", std::string(1024, 'a'), 0, &result), 0u);
  EXPECT_TRUE(result.detected.empty());

  // These bases have no script entries: a script scan cannot be set up,
  // and file scans go on afterwards.
  const std::string clean = objects_.file("clean.txt");
  EXPECT_FALSE(engine.ScanAsScript(engine.OpenFile(clean.c_str()), 0, nullptr, nullptr));
  EXPECT_EQ(engine.LastError(), MoxAVerror::UNEXPECTED);
  EXPECT_EQ(engine.GetState(), MoxAvEngine::STATE_READY);

  // Stop at the first detection, report-only action: no question asked.
  engine.asked_cure.clear();
  EXPECT_EQ(Scan(engine, "eicar2.com", testsupport::EicarTestString(), 0x1002, nullptr), 0x0004u);
  EXPECT_TRUE(engine.asked_cure.empty());
}

TEST_F(FacadeBases, DamagedBaseFailsTheLoadWithItsText) {
  NEEDS_MODULE_CODE();
  enginetest::BuildEicarBases(Folder());
  // One byte of the signed data changed.
  std::string bytes = testsupport::ReadFile(dir_.file("eicar.avc"));
  bytes[bytes.size() / 2] ^= 0x55;
  testsupport::WriteFile(dir_.file("eicar.avc"), bytes);
  RecordingEngine engine;
  EXPECT_FALSE(engine.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_TWOPASS));
  EXPECT_EQ(engine.LastError(), MoxAVerror::INTEGRITY);
  EXPECT_STREQ(MoxAVerror::AsText(engine.LastError()), "Integrity check failed");
  ASSERT_FALSE(engine.fatal.empty());
  EXPECT_EQ(engine.fatal[0].rfind("Damaged file ", 0), 0u) << engine.fatal[0];
  EXPECT_NE(engine.fatal[0].find("eicar.avc"), std::string::npos);
  EXPECT_EQ(engine.GetState(), MoxAvEngine::STATE_NONE);
  EXPECT_EQ(engine.Database(), nullptr);
  EXPECT_EQ(engine.Scanner(), nullptr);

  // A missing set file: asked about, then reported.
  RecordingEngine missing;
  EXPECT_FALSE(missing.LoadAVbases(Folder().c_str(), "nothere.set", libavdefs::AVDB_LOAD_ONEPASS));
  EXPECT_EQ(missing.LastError(), MoxAVerror::FILE_NOT_FOUND);
  EXPECT_FALSE(missing.not_found.empty());
}

TEST_F(FacadeBases, BaseSetsComeFromASignedScansetsFileOnly) {
  NEEDS_MODULE_CODE();
  enginetest::BuildBases(enginetest::EicarBase("std.avc", "Standard.Name") +
                             enginetest::EicarBase("other.avc", "Other.Name") +
                             "set orv.set std.avc\nset other.set other.avc\n",
                         Folder());
  const std::string redirect =
      "[avbases]\nSets = standard\n[avbases.set.standard]\nBaseList = other.set\nDownloadIndex = i.xml\n";
  struct Case {
    bool sign;
    const char* expected_name;
    const char* loading;
  } cases[] = {
      {false, "Standard.Name", "Loading bases: orv.set\n"},  // unsigned: the built-in sets
      {true, "Other.Name", "Loading bases: other.set\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign);
    std::vector<uint8_t> data = signtest::Bytes(redirect);
    if (c.sign) data = signtest::Signed(data, signtest::ProjectKey());
    testsupport::WriteFile(dir_.file("scansets.cfg"), std::string(data.begin(), data.end()));
    RecordingEngine engine;
    testing::internal::CaptureStdout();
    const bool loaded = engine.LoadAVbases(Folder().c_str(), MoxAvEngine::AVBASES_STANDARD);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.loading);
    ASSERT_TRUE(loaded) << std::hex << engine.LastError();
    MoxAvEngine::scan_result_t result;
    EXPECT_EQ(Scan(engine, "eicar", testsupport::EicarTestString(), 0x1000, &result), 0x4u);
    ASSERT_EQ(result.detected.size(), 1u);
    EXPECT_STREQ(result.detected[0].c_str(), c.expected_name);
  }

  // A signed file that leaves the standard set without files fails every
  // load by set name.
  std::vector<uint8_t> data = signtest::Signed(signtest::Bytes("[avbases]\nSets = standard\n"), signtest::ProjectKey());
  testsupport::WriteFile(dir_.file("scansets.cfg"), std::string(data.begin(), data.end()));
  RecordingEngine engine;
  EXPECT_FALSE(engine.LoadAVbases(Folder().c_str(), MoxAvEngine::AVBASES_EXTENDED));
  EXPECT_EQ(engine.LastError(), MoxAVerror::CORRUPTED_BASE);
  EXPECT_STREQ(MoxAVerror::AsText(engine.LastError()), "Corrupted AV base");
  EXPECT_FALSE(engine.LoadAVbases(Folder().c_str(), static_cast<MoxAvEngine::avbases_set_t>(3)));
}

// Restores the current folder at the end of a test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& path) {
    char buffer[4096];
    old_ = getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "/";
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~ScopedCwd() { EXPECT_EQ(chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

TEST_F(FacadeBases, VendorKeysComeFromTheBasesFolder) {
  NEEDS_MODULE_CODE();
  // Bases signed by a vendor key that only "orv.vnd" makes known.
  const signtool::PrivateKey vendor = signtest::MakeKey("Vendor signer of the test bases");
  enginetest::BuildBases(enginetest::EicarBase("eicar.avc") + "set orv.set eicar.avc\n", Folder(), &vendor);

  RecordingEngine without;
  EXPECT_FALSE(without.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_TWOPASS));
  EXPECT_EQ(without.LastError(), MoxAVerror::INTEGRITY);

  std::string hex;
  for (uint8_t byte : vendor.public_key) {
    char digits[3];
    snprintf(digits, sizeof(digits), "%02X", byte);
    hex += digits;
  }
  DATA_LibraryContext_s* library = nullptr;
  ASSERT_NE(DATA_Init_Library(&library, [](size_t size, void*) { return malloc(size); },
                              [](void* block, void*) { free(block); }, nullptr),
            0);
  // Root 0x1080004 with the key node 0x6A080009 (an array of byte blocks).
  treewrite::TreeSpec spec;
  std::string error;
  ASSERT_TRUE(treewrite::ParseTreeDescription("header vendor keys\nnode 1:524292\n  node 42:524297:a " + hex + "\n",
                                              library, spec, error))
      << error;
  std::vector<uint8_t> file = treewrite::TreeFile(spec.root, spec.header, spec.block);
  DATA_Remove(library, spec.root, nullptr);
  DATA_Deinit_Library(&library);

  // An unsigned key file is not used.
  testsupport::WriteFile(dir_.file("orv.vnd"), std::string(file.begin(), file.end()));
  testsupport::TempDir elsewhere;
  ScopedCwd cwd(elsewhere.path());
  RecordingEngine unsigned_keys;
  EXPECT_FALSE(unsigned_keys.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_TWOPASS));
  EXPECT_EQ(unsigned_keys.VendorKeyCount(), 0u);

  // Signed with the built-in key, and found while the current folder is
  // another one.
  file = signtest::Signed(file, signtest::ProjectKey());
  testsupport::WriteFile(dir_.file("orv.vnd"), std::string(file.begin(), file.end()));
  RecordingEngine engine;
  const bool loaded = engine.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_TWOPASS);
  EXPECT_EQ(engine.VendorKeyCount(), 1u);
  ASSERT_TRUE(loaded) << std::hex << engine.LastError();
  MoxAvEngine::scan_result_t result;
  EXPECT_EQ(Scan(engine, "eicar", testsupport::EicarTestString(), 0x1000, &result), 0x4u);
}

TEST_F(FacadeBases, ReloadReplacesTheEngineAndReadsVerdictClasses) {
  NEEDS_MODULE_CODE();
  enginetest::BuildBases(enginetest::EicarBase("eicar.avc") + "set orv.set eicar.avc\nset scan.set eicar.avc\n",
                         Folder());
  testsupport::WriteFile(dir_.file("verdicts.ini"),
                         "[Danger]\nHigh = 3\n[Verdicts]\nBad = 7, High\n[Behaviour]\nEICAR = 2, Bad\n");
  RecordingEngine engine;
  ASSERT_TRUE(engine.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_ONEPASS));
  const MoxVirusClass* cls = engine.GetVirusClass("EICAR-Test-File");
  EXPECT_EQ(cls->verdict_id, 7u);
  EXPECT_EQ(cls->danger_id, 3u);
  EXPECT_EQ(cls->behaviour_id, 2u);
  EXPECT_EQ(engine.GetVirusClass("exploit.X")->verdict_id, 1u);  // the file replaces the built-in table

  int id = -1;
  ASSERT_TRUE(engine.LoadAVscanset(Folder().c_str(), "scan.set", &id));
  EXPECT_EQ(id, 1);
  EXPECT_TRUE(engine.UseAVscanset(id));
  EXPECT_FALSE(engine.UseAVscanset(5));

  // A second load from the ready state replaces database and scanner.
  ASSERT_TRUE(engine.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_TWOPASS));
  MoxAvEngine::scan_result_t result;
  EXPECT_EQ(Scan(engine, "eicar", testsupport::EicarTestString(), 0x1000, &result), 0x4u);
  EXPECT_EQ(engine.GetRLimit_ScanMemory(), 0u);
  EXPECT_TRUE(engine.SetRLimit_ScanMemory(0x90000000ul));  // 2 GiB and more: no limit
  EXPECT_EQ(engine.GetRLimit_ScanMemory(), 0u);
  EXPECT_TRUE(engine.SetRLimit_ScanMemory(1 << 20));
  EXPECT_EQ(engine.GetRLimit_ScanMemory(), 1u << 20);

  // A link to a verdict name without a line: the whole file is dropped for
  // the built-in table at the next load.
  testsupport::WriteFile(dir_.file("verdicts.ini"), "[Behaviour]\nEICAR = 2, Nowhere\n");
  ASSERT_TRUE(engine.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_ONEPASS));
  EXPECT_EQ(engine.GetVirusClass("EICAR-Test-File")->behaviour_id, 0u);
  cls = engine.GetVirusClass("exploit.X");
  EXPECT_EQ(cls->verdict_id, 3u);
  EXPECT_EQ(cls->danger_id, 1u);
}

// Reads the cure rule of the result flags while a scan runs: after the
// detection, once with no cured name and once with a cured name added.
class CureCountingEngine : public RecordingEngine {
 public:
  unsigned before_cure = 0, after_cure = 0;
  void cb_scan_inform(libavdefs::scan_inform_t event, const char* text) override {
    RecordingEngine::cb_scan_inform(event, text);
    if (event != libavdefs::SCAN_INFORM_DETECTED) return;
    before_cure = ConvertRetFlags(0x1 | 0x2);
    ORVScanObject object = {};
    object.VirusName = text;
    orv_engine_callback(515, mox_ptr_value(&object));  // cured: no cancel, name appended
    after_cure = ConvertRetFlags(0x1 | 0x2);
  }
};

TEST_F(FacadeBases, CureFlagsCompareTheNameListsOfTheScan) {
  NEEDS_MODULE_CODE();
  enginetest::BuildEicarBases(Folder());
  CureCountingEngine engine;
  ASSERT_TRUE(engine.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_ONEPASS));
  MoxAvEngine::scan_result_t result;
  // Stop-at-first: a cure report goes on, only the detection cancels.
  EXPECT_EQ(Scan(engine, "eicar", testsupport::EicarTestString(), 0x1002, &result), 0x4u);
  EXPECT_EQ(engine.before_cure, 0x4u | 0x10u);
  EXPECT_EQ(engine.after_cure, 0x4u | 0x8u);
  ASSERT_EQ(result.cured.size(), 1u);
  EXPECT_STREQ(result.cured[0].c_str(), "EICAR-Test-File");
  EXPECT_EQ(engine.informs, (std::vector<std::string>{"0:" + objects_.file("eicar"), "1:EICAR-Test-File",
                                                      "2:EICAR-Test-File"}));
}

TEST_F(FacadeBases, DeviceScanWalksBothBootAreas) {
  NEEDS_MODULE_CODE();
  const uint8_t zeros[4] = {0, 0, 0, 0};
  enginetest::BuildBases(enginetest::EicarBase("eicar.avc") +
                             "  name Zero.Sector\n  record sector len1=2 off1=0 value=0 len2=4 off2=3 sum2=" +
                             enginetest::Hex(CalcSum(zeros, 4)) + " name=Zero.Sector\nset orv.set eicar.avc\n",
                         Folder());
  RecordingEngine engine;
  ASSERT_TRUE(engine.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_ONEPASS));
  EXPECT_EQ(engine.OpenDevice(Folder().c_str()), nullptr);  // a folder is no device
  EXPECT_EQ(engine.LastError(), MoxAVerror::INVALID_ARGUMENT);
  MoxAvEngine::TFileDescription* device = engine.OpenDevice("/dev/zero");
  ASSERT_NE(device, nullptr) << std::hex << engine.LastError();
  // Scan flag 0x0008 leaves the action to the host: a sector asks with its
  // action bits, not with a descriptor.
  MoxAvEngine::scan_result_t result;
  unsigned flags = 0;
  EXPECT_TRUE(engine.ScanAsDevice(device, 0x0008, &flags, &result));
  EXPECT_EQ(engine.begins, 2);
  ASSERT_EQ(engine.done.size(), 2u);
  EXPECT_EQ(engine.done[0].first, "Master boot record of /dev/zero");
  EXPECT_EQ(engine.done[1].first, "Boot record of /dev/zero");
  EXPECT_EQ(result.detected.size(), engine.asked_cure.size());
  EXPECT_EQ(flags, 0x4u);
  ASSERT_FALSE(engine.asked_cure.empty());
  EXPECT_EQ(engine.asked_cure[0], "Master boot record of /dev/zero|Zero.Sector");
}

// Notes the object being walked at each detection.
class MemberEngine : public RecordingEngine {
 public:
  std::vector<std::string> detected_in;
  void cb_scan_inform(libavdefs::scan_inform_t event, const char* text) override {
    RecordingEngine::cb_scan_inform(event, text);
    if (event == libavdefs::SCAN_INFORM_DETECTED) detected_in.push_back(CurrentObjectName().c_str());
  }
};

TEST_F(FacadeBases, ArchiveMembersAreScannedWithScanFlag0x40) {
  NEEDS_MODULE_CODE();
  enginetest::BuildBases(enginetest::EicarBase("eicar.avc") + enginetest::StoreExtractor() + "set orv.set eicar.avc\n",
                         Folder());
  MemberEngine engine;
  ASSERT_TRUE(engine.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_TWOPASS));
  const std::string archive =
      enginetest::StoreArchive({{"readme", "hello"}, {"member", testsupport::EicarTestString()}});
  MoxAvEngine::scan_result_t result;
  EXPECT_EQ(Scan(engine, "container", archive, 0x0040, &result), 0x0004u);
  ASSERT_EQ(result.detected.size(), 1u);
  EXPECT_STREQ(result.detected[0].c_str(), "EICAR-Test-File");
  EXPECT_EQ(engine.detected_in, std::vector<std::string>{objects_.file("container") + "/member"});
  EXPECT_NE(std::find(engine.informs.begin(), engine.informs.end(), "7:Store.Archive"), engine.informs.end());
  // Without the flag the archive is one clean object.
  result.clear();
  EXPECT_EQ(Scan(engine, "container", archive, 0, &result), 0u);
  EXPECT_TRUE(result.detected.empty());
}

TEST(MoxAvEngineObjects, InterscanRecordGrowsOnlyWhenNeeded) {
  TMoxInterscanData data;
  ASSERT_TRUE(data.Allocate(16));
  uint8_t* first = data.buffer;
  data.SetDataSize(5);
  ASSERT_TRUE(data.Allocate(8));  // below the capacity: kept
  EXPECT_EQ(data.buffer, first);
  EXPECT_EQ(data.capacity, 16u);
  EXPECT_EQ(data.size, 0u);
  ASSERT_TRUE(data.Allocate(32));
  EXPECT_EQ(data.capacity, 32u);
  ASSERT_TRUE(data.Allocate(0));
  EXPECT_EQ(data.buffer, nullptr);
  EXPECT_EQ(data.capacity, 0u);

  MoxAvEngine engine;  // no scanner
  EXPECT_FALSE(engine.ExportInterscanContext(&data));
  EXPECT_EQ(engine.LastError(), MoxAVerror::NOT_READY);
  engine.ResetLastError();
  EXPECT_FALSE(engine.ImportInterscanContext(&data));
  EXPECT_EQ(engine.LastError(), MoxAVerror::NOT_READY);
}

TEST_F(FacadeBases, InterscanContextTravelsBetweenScanners) {
  NEEDS_MODULE_CODE();
  enginetest::BuildBases(enginetest::EicarBase("eicar.avc") + "  module 4 file=" +
                             testsupport::InBuildTree(ENGINE_TEST_MODULES "/interscan.obj") +
                             "\nset orv.set eicar.avc\n",
                         Folder());
  RecordingEngine engine;
  ASSERT_TRUE(engine.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_ONEPASS));
  EXPECT_FALSE(engine.ExportInterscanContext(nullptr));
  EXPECT_EQ(engine.LastError(), MoxAVerror::INVALID_ARGUMENT);

  // Too small a buffer is replaced by one of the size needed.
  TMoxInterscanData data;
  ASSERT_TRUE(data.Allocate(4));
  ASSERT_TRUE(engine.ExportInterscanContext(&data));
  ASSERT_EQ(data.size, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.buffer), data.size), "context-0001");

  memcpy(data.buffer, "context-0002", 12);
  EXPECT_TRUE(engine.ImportInterscanContext(&data));
  TMoxInterscanData again;
  ASSERT_TRUE(engine.ExportInterscanContext(&again));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(again.buffer), again.size), "context-0002");
  // A record without a buffer has nothing to restore.
  TMoxInterscanData empty;
  EXPECT_TRUE(engine.ImportInterscanContext(&empty));
}

TEST_F(FacadeBases, NestedArchiveFloodIsReportedSuspicious) {
  NEEDS_MODULE_CODE();
  // The flood extractor (module kit test flood.c) writes a member of the
  // size given after "FLOD", past the byte budget of a small archive.
  enginetest::BuildBases(
      enginetest::EicarBase("eicar.avc") + enginetest::StoreExtractor() +
          "  name Flood.Archive\n  module 7 file=" +
          testsupport::InBuildTree(ENGINE_TEST_MODULES "/flood.obj") +
          "\n"
          "  record extract len1=2 off1=0 value=0x4C46 slices=0x01 module=1 name=Flood.Archive\n"
          "set orv.set eicar.avc\n",
      Folder());
  RecordingEngine engine;
  ASSERT_TRUE(engine.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_TWOPASS));
  const uint32_t flood = 120u << 20;
  std::string size;
  for (int i = 0; i < 4; ++i) size += static_cast<char>((flood >> (8 * i)) & 0xFF);
  const std::string archive = enginetest::StoreArchive({{"inner", "FLOD" + size}});
  MoxAvEngine::scan_result_t result;
  const unsigned flags = Scan(engine, "outer", archive, 0x0040, &result);
  EXPECT_EQ(flags & 0x0084u, 0x0080u);
  ASSERT_EQ(result.suspicions.size(), 1u);
  EXPECT_STREQ(result.suspicions[0].c_str(), "Mail Bomb");
  // The next object is scanned with a budget of its own.
  result.clear();
  EXPECT_EQ(Scan(engine, "eicar", testsupport::EicarTestString(), 0x0040, &result), 0x0004u);
}

// A facade that loads again from inside its own scan.
class ReentrantEngine : public RecordingEngine {
 public:
  std::string folder;
  bool reload_answer = true;
  MoxAVerror::moxerror_t reload_error = 0;
  void cb_scan_begin() override {
    reload_answer = LoadAVbases(folder.c_str(), "orv.set", libavdefs::AVDB_LOAD_ONEPASS);
    reload_error = LastError();
  }
};

TEST_F(FacadeBases, LoadDuringAScanIsRefused) {
  NEEDS_MODULE_CODE();
  enginetest::BuildEicarBases(Folder());
  ReentrantEngine engine;
  engine.folder = Folder();
  ASSERT_TRUE(engine.LoadAVbases(Folder().c_str(), "orv.set", libavdefs::AVDB_LOAD_ONEPASS));
  T_AVDB* db = engine.Database();
  const std::string path = objects_.file("eicar");
  testsupport::WriteFile(path, testsupport::EicarTestString());
  MoxAvEngine::TFileDescription* object = engine.OpenFile(path.c_str());
  unsigned flags = 0;
  EXPECT_FALSE(engine.ScanAsFile(object, 0x1000, &flags, nullptr));
  EXPECT_FALSE(engine.reload_answer);
  EXPECT_EQ(engine.reload_error, MoxAVerror::BUSY);
  EXPECT_EQ(engine.Database(), db);
  EXPECT_EQ(flags, 0x4u);
}

}  // namespace
