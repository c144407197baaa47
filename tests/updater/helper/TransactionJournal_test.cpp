// The file transaction's journal (TransactionJournal.h): one that cannot be
// read is kept and stops the runs until it is dealt with.
#include "updater/helper/update_transaction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/helper/TransactionTestSupport.h"

namespace {

using namespace transactiontest;

TEST(UpdaterTransaction, UnreadableJournalIsKeptAndBlocksTheRun) {
  TransactionFixture fixture;
  const std::string journalPath = fixture.backup + UpdaterTransaction::kJournalName;
  WriteFile(journalPath, "transaction journal 2\natom 1 1 99999:x\n");
  RecordingLog log;
  RecordingJournal journal;
  EXPECT_FALSE(UpdaterTransaction::Recover(fixture.Folders(), &log, &journal));
  // One line at the error level names the journal and what to do.
  EXPECT_TRUE(log.Has("|1|Transaction journal '" + journalPath +
                      "' refused, it is damaged: nothing was changed. "
                      "Check that the files in '" +
                      fixture.product + "' are whole and remove the journal"))
      << log.All();
  std::vector<ChangedFile> changed;
  EXPECT_EQ(2, fixture.Run(&log, journal, changed));
  EXPECT_TRUE(FileExists(journalPath));
  EXPECT_EQ(fixture.oldSet, Files(fixture.product));
  // No journal at all: nothing to do.
  TempDir empty;
  EXPECT_TRUE(UpdaterTransaction::Recover({empty.path() + "/", fixture.product, {empty.path() + "/"}},
                                          nullptr, nullptr));
}

}  // namespace
