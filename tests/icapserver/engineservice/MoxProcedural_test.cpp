// The procedural database and scanner interfaces: null handles, the option
// tables with their answers, and the option records' round trips.
#include "icapserver/engineservice/MoxProcedural.h"

#include <gtest/gtest.h>

#include "engine/avdb/T_AVDB.h"
#include "engine/moxio/TMoxFileIO.h"
#include "engine/scanner/CBaseWork.h"

namespace {

int Callback(OrvCallbackEx_Context_s*, uint32_t, moxptr_t) { return 5; }
int Rotate(OrvCallbackEx_Context_s*, moxptr_t) { return 6; }

class Procedural : public ::testing::Test {
 protected:
  void SetUp() override {
    io_ = moxfio_Create();
    ASSERT_NE(io_, nullptr);
    ASSERT_EQ(Moxdb_Create(&db_, nullptr, io_), 1);
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    Moxei_Destroy(ei_);
    Moxdb_Destroy(db_);
    moxfio_Release(io_);
  }
  TMoxFileIO* io_ = nullptr;
  T_AVDB* db_ = nullptr;
  CBaseWork* ei_ = nullptr;
};

TEST_F(Procedural, NullHandlesAreAnsweredWithoutACall) {
  MoxOptionWord record[5] = {};
  EXPECT_EQ(Moxdb_Create(nullptr, nullptr, io_), 0);
  EXPECT_EQ(Moxdb_LoadBase(nullptr, "/", "x.set"), 0);
  int id = 0;
  EXPECT_EQ(Moxdb_LoadScanSet(nullptr, "/", "x.set", &id), 0);
  EXPECT_EQ(Moxdb_LoadScanSet(db_, "/", "x.set", nullptr), 0);
  EXPECT_EQ(Moxdb_Unload(nullptr), 0);
  char name[16];
  EXPECT_EQ(Moxdb_MakeFullName(nullptr, name, sizeof(name), "x"), 0);
  EXPECT_EQ(Moxdb_Getopt(nullptr, MOXDB_OPT_FILEIO, record), MOX_OPT_NULL);
  EXPECT_EQ(Moxdb_Setopt(db_, MOXDB_OPT_FILEIO, nullptr), MOX_OPT_NULL);
  EXPECT_EQ(Moxei_Getopt(nullptr, MOXEI_OPT_SCANTYPE, record), MOX_OPT_NULL);
  EXPECT_EQ(Moxei_ProcessObject(nullptr, nullptr), 0);
  EXPECT_EQ(Moxei_Activate(nullptr), 0);
  EXPECT_EQ(Moxei_Get_MaxScanMemory(nullptr, &id), 0);
  unsigned size = 0;
  EXPECT_EQ(Moxei_Get_InterscanData(nullptr, nullptr, &size), 0);
  Moxdb_Destroy(nullptr);
  Moxei_Destroy(nullptr);
  Moxei_Deactivate(nullptr);
  // Without a database no scanner is made, and the handle is cleared.
  CBaseWork* ei = reinterpret_cast<CBaseWork*>(1);
  EXPECT_EQ(Moxei_Create(&ei, nullptr), 0);
  EXPECT_EQ(ei, nullptr);
  // An empty database has no work area: binding fails and frees the scanner.
  ei = reinterpret_cast<CBaseWork*>(1);
  EXPECT_EQ(Moxei_Create(&ei, db_), 0);
  EXPECT_EQ(ei, nullptr);
  EXPECT_EQ(Moxei_TraceControl(1, 2), 0);
  EXPECT_EQ(OrvCallback(), 0);
}

TEST_F(Procedural, DatabaseOptions) {
  MoxOptionWord record[5] = {};
  for (unsigned option : {0u, 1u, 3u, 5u, 6u, 8u, 9u, 12u}) {
    EXPECT_EQ(Moxdb_Getopt(db_, option, record), MOX_OPT_UNKNOWN) << option;
    EXPECT_EQ(Moxdb_Setopt(db_, option, record), MOX_OPT_UNKNOWN) << option;
  }
  // Option 11 only reads: an address outside the bases' code.
  record[0] = mox_ptr_value(&record);
  record[1] = 9;
  EXPECT_EQ(Moxdb_Getopt(db_, MOXDB_OPT_CODE_IN_LINKS, record), MOX_OPT_OK);
  EXPECT_EQ(record[1], 0u);
  EXPECT_EQ(Moxdb_Setopt(db_, MOXDB_OPT_CODE_IN_LINKS, record), MOX_OPT_READONLY);

  // Load modes: 1 one pass, 2 hinted, 3 two passes, back as 1, 2, 3.
  for (MoxOptionWord mode : {1u, 2u, 3u}) {
    const MoxOptionWord in[5] = {mode, 4096, 0, 8192, 0};
    EXPECT_EQ(Moxdb_Setopt(db_, MOXDB_OPT_LOADMODE, in), MOX_OPT_OK);
    MoxOptionWord out[5] = {};
    EXPECT_EQ(Moxdb_Getopt(db_, MOXDB_OPT_LOADMODE, out), MOX_OPT_OK);
    EXPECT_EQ(out[0], mode);
  }
  EXPECT_EQ(db_->GetLoadMode(), T_AVDB::eLoadTwoPass);
  const MoxOptionWord bad[5] = {4, 1, 1, 1, 1};
  EXPECT_EQ(Moxdb_Setopt(db_, MOXDB_OPT_LOADMODE, bad), MOX_OPT_NULL);
  EXPECT_EQ(db_->GetLoadMode(), T_AVDB::eLoadTwoPass);

  // The callback triple and the user data travel whole.
  int context = 0;
  const MoxOptionWord triple[3] = {reinterpret_cast<MoxOptionWord>(&Callback),
                                   reinterpret_cast<MoxOptionWord>(&Rotate), mox_ptr_value(&context)};
  EXPECT_EQ(Moxdb_Setopt(db_, MOXDB_OPT_CALLBACKS, triple), MOX_OPT_OK);
  MoxOptionWord back[3] = {};
  EXPECT_EQ(Moxdb_Getopt(db_, MOXDB_OPT_CALLBACKS, back), MOX_OPT_OK);
  EXPECT_EQ(back[0], triple[0]);
  EXPECT_EQ(back[1], triple[1]);
  EXPECT_EQ(back[2], triple[2]);
  const MoxOptionWord user[1] = {mox_ptr_value(&context)};
  EXPECT_EQ(Moxdb_Setopt(db_, MOXDB_OPT_USERDATA, user), MOX_OPT_OK);
  EXPECT_EQ(db_->GetUserData(), &context);
  EXPECT_EQ(Moxdb_Getopt(db_, MOXDB_OPT_FILEIO, record), MOX_OPT_OK);
  EXPECT_EQ(record[0], mox_ptr_value(io_));
}

TEST_F(Procedural, ScannerOptions) {
  ASSERT_EQ(Moxei_CreateEmpty(&ei_, nullptr, io_), 1);
  MoxOptionWord record[3] = {};
  for (unsigned option : {0u, 5u, 6u, 7u, 8u, 11u, 13u}) {
    EXPECT_EQ(Moxei_Getopt(ei_, option, record), MOX_OPT_UNKNOWN) << option;
    EXPECT_EQ(Moxei_Setopt(ei_, option, record), MOX_OPT_UNKNOWN) << option;
  }
  EXPECT_EQ(Moxei_Setopt(ei_, MOXEI_OPT_SECTORIO, record), MOX_OPT_READONLY);

  // Scan types other than files and scripts are refused and leave files.
  const MoxOptionWord type[1] = {7};
  EXPECT_EQ(Moxei_Setopt(ei_, MOXEI_OPT_SCANTYPE, type), MOX_OPT_REFUSED);
  EXPECT_EQ(Moxei_Getopt(ei_, MOXEI_OPT_SCANTYPE, record), MOX_OPT_OK);
  EXPECT_EQ(record[0], 0xFFFFu);

  // The callback mask takes one bit: the first non-zero word.
  struct MaskCase {
    MoxOptionWord words[3];
    uint32_t mask;
  } masks[] = {{{0, 5, 0}, 2}, {{1, 1, 1}, 1}, {{0, 0, 9}, 4}, {{0, 0, 0}, 0}};
  for (const MaskCase& m : masks) {
    EXPECT_EQ(Moxei_Setopt(ei_, MOXEI_OPT_CALLBACKMASK, m.words), MOX_OPT_OK);
    EXPECT_EQ(ei_->GetCallbackMask(), m.mask);
    EXPECT_EQ(Moxei_Getopt(ei_, MOXEI_OPT_CALLBACKMASK, record), MOX_OPT_OK);
    for (int bit = 0; bit < 3; ++bit) EXPECT_EQ(record[bit], (m.mask >> bit) & 1u);
  }

  const MoxOptionWord limit[1] = {65536};
  EXPECT_EQ(Moxei_Setopt(ei_, MOXEI_OPT_STACKLIMIT, limit), MOX_OPT_OK);
  EXPECT_EQ(Moxei_Getopt(ei_, MOXEI_OPT_STACKLIMIT, record), MOX_OPT_OK);
  EXPECT_EQ(record[0], 65536u);

  // 2 GiB and more of scan memory means no limit.
  int bytes = -1;
  EXPECT_EQ(Moxei_Set_MaxScanMemory(ei_, 0x80000000u), 1);
  EXPECT_EQ(Moxei_Get_MaxScanMemory(ei_, &bytes), 1);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(Moxei_Set_MaxScanMemory(ei_, 0x7FFFFFFFu), 1);
  EXPECT_EQ(Moxei_Get_MaxScanMemory(ei_, &bytes), 1);
  EXPECT_EQ(bytes, 0x7FFFFFFF);

  // The sector device exists once the scanner is active.
  EXPECT_EQ(Moxei_Activate(ei_), 1);
  EXPECT_EQ(Moxei_Getopt(ei_, MOXEI_OPT_SECTORIO, record), MOX_OPT_OK);
  EXPECT_NE(record[0], 0u);

  // Without a database the scanner processes nothing.
  ORVScanObject object = {};
  EXPECT_EQ(Moxei_ProcessObject(ei_, &object), 0);
}

}  // namespace
