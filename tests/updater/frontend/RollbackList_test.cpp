#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "updater/frontend/RollbackList.h"
#include "updater/frontend/UpdaterConfigFile.h"
#include "updater/helper/Base64.h"
#include "updater/helper/Md5.h"
#include "updater/helper/local_file_common.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// One INI file per test; the process-wide image is dropped before and after.
class IniLayerTest : public ::testing::Test {
 protected:
  IniLayerTest() : path_(dir_.file("list.ini")) { ProfileCache.Flush(); }
  ~IniLayerTest() override { ProfileCache.Flush(); }

  std::string Read(const char* section, const char* key, const char* fallback = "<none>") {
    char buffer[256];
    ReadProfileString(section, key, fallback, buffer, sizeof buffer, path_.c_str());
    return buffer;
  }
  std::string Written() {
    ProfileCache.Flush();
    return ReadFile(path_);
  }

  testsupport::TempDir dir_;
  std::string path_;
};

TEST_F(IniLayerTest, KeysMatchWholeAtLineStartWithinTheirSection) {
  WriteFile(path_,
            "[A]\nentry10=ten\nentry1 = one\nxentry2=no\n ;c\nentry3\nentry4=\n[B]\nentry2=other section\n"
            "[C]\nlast=v\n[D]");
  struct Case {
    const char* section;
    const char* key;
    std::string value;
  } cases[] = {
      {"A", "entry1", "one"},         // entry10 does not match entry1
      {"A", "entry10", "ten"},
      {"A", "entry2", "<none>"},      // only at a line start, and not from the next section
      {"A", "entry3", "<none>"},      // no "="
      {"A", "entry4", ""},            // empty value
      {"B", "entry2", "other section"},
      {"C", "last", "v"},
      {"D", "last", "<none>"},        // a header without its line end is not found
      {"E", "entry1", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(c.value, Read(c.section, c.key));
  }
  char small[4];
  EXPECT_EQ(3, ReadProfileString("A", "entry10", "", small, sizeof small, path_.c_str()));
  EXPECT_STREQ("ten", small);
  EXPECT_EQ(7, ReadProfileInt("A", "entry3", 7, path_.c_str()));
}

TEST_F(IniLayerTest, WritesRewriteInPlaceAppendToSectionAndDeleteSections) {
  WriteFile(path_, "[A]\na=1\nb=2\n\n[B]\nc=3\n");
  ASSERT_TRUE(WriteProfileString("A", "a", "one", path_.c_str()));  // rewritten in place
  ASSERT_TRUE(WriteProfileString("A", "d", "4", path_.c_str()));    // end of its section
  ASSERT_TRUE(WriteProfileString("C", "e", "5", path_.c_str()));    // new section at the end
  EXPECT_EQ("one", Read("A", "a"));  // reads see the image before it is written
  EXPECT_EQ("[A]\na=one\nb=2\nd=4\n[B]\nc=3\n[C]\ne=5\n", Written());

  ASSERT_TRUE(WriteProfileString("B", nullptr, nullptr, path_.c_str()));
  ASSERT_TRUE(WriteProfileString("Z", nullptr, nullptr, path_.c_str()));  // missing: nothing
  EXPECT_EQ("[A]\na=one\nb=2\nd=4\n[C]\ne=5\n", Written());
}

TEST_F(IniLayerTest, CarriageReturnLineEndsAreKept) {
  WriteFile(path_, "[A]\r\na=1\r\n");
  ASSERT_TRUE(WriteProfileString("A", "b", "2", path_.c_str()));
  ASSERT_TRUE(WriteProfileString("B", "c", "3", path_.c_str()));
  EXPECT_EQ("1", Read("A", "a"));
  EXPECT_EQ("[A]\r\na=1\r\nb=2\r\n[B]\r\nc=3\r\n", Written());
}

TEST_F(IniLayerTest, FlushNeverCreatesTheFileButCommitDoes) {
  ASSERT_TRUE(WriteProfileString("A", "a", "1", path_.c_str()));  // creates the file to load it
  ASSERT_TRUE(FileExists(path_));
  unlink(path_.c_str());
  ProfileCache.Flush();
  EXPECT_FALSE(FileExists(path_));

  ASSERT_TRUE(WriteProfileString("A", "a", "2", path_.c_str()));
  ASSERT_TRUE(ProfileCache.Commit(path_));
  EXPECT_EQ("\n[A]\na=2\n", ReadFile(path_));  // on disk before any flush
  EXPECT_FALSE(FileExists(path_ + ".tmp"));
}

// The update mode's list in a backup folder beside a product folder; the
// backups lie where the transaction keeps them.
class RollbackListTest : public ::testing::Test {
 protected:
  RollbackListTest()
      : bases_(dir_.path() + "/bases/"), backup_(dir_.path() + "/backup/data/"), lists_(false, &log_) {
    ProfileCache.Flush();
    CreatePath(STRING(bases_ + "sub/"), nullptr);
    CreatePath(STRING(backup_), nullptr);
    savedBases_ = UpdaterConfig.m_basesFolder;
    savedBackup_ = UpdaterConfig.m_backupFolder;
    UpdaterConfig.m_basesFolder = bases_;
    UpdaterConfig.m_backupFolder = backup_;
  }
  ~RollbackListTest() override {
    ProfileCache.Flush();
    UpdaterConfig.m_basesFolder = savedBases_;
    UpdaterConfig.m_backupFolder = savedBackup_;
  }

  // A changed file in `folder` (relative to the bases) with its backup copy.
  void Change(const std::string& name, const std::string& folder, int status, const std::string& backup = "old") {
    FileInfo file(STRING(name), STRING("/"), 0, false);
    file.m_localPath = STRING(bases_ + folder);
    lists_.m_changedFiles.push_back(ChangedFile{file, status});
    if (status == kFileAdded) return;
    const STRING path = UpdaterTransaction::BackupPath(STRING(backup_), STRING(bases_), file.m_localPath, file.m_name);
    std::string text = path.GetString();
    CreatePath(STRING(text.substr(0, text.rfind('/') + 1)), nullptr);
    WriteFile(text, backup);
  }
  static std::string Md5Text(const std::string& data) {
    uint8_t digest[16];
    Md5Buffer(data.data(), static_cast<int>(data.size()), digest);
    return std::string(Base64Encode(digest, 16).data());
  }
  std::string ListPath() const { return backup_ + "rollback.conf"; }

  testsupport::TempDir dir_;
  std::string bases_;
  std::string backup_;
  RecordingLog log_;
  Unix_UpdaterLists lists_;
  std::string savedBases_;
  std::string savedBackup_;
};

TEST_F(RollbackListTest, SavedListHasTheExactFormAndIsOnDiskAtOnce) {
  Change("a.avc", "", kFileModified, "old a");
  Change("same.avc", "", kFileUnchanged);
  Change("b.avc", "sub/", kFileAdded);
  Change("c.avc", "sub/", kFileDeleted, "old c");
  ASSERT_TRUE(lists_.ProcessChangedFiles(STRING(backup_), true));

  // No flush: the list must already be on the disk.
  const std::string expected = "\n[AvailableForRollback]\nentry0=0(a.avc)\nentry1=1(b.avc)\nentry2=2(c.avc)\n"
                               "[AvailableForRollback:0(a.avc)]\nFileName=a.avc\nLocalPath=" + bases_ +
                               "\nChangeStatus=Modified\nMD5=" + Md5Text("old a") +
                               "\n[AvailableForRollback:1(b.avc)]\nFileName=b.avc\nLocalPath=" + bases_ +
                               "sub/\nChangeStatus=Added\n[AvailableForRollback:2(c.avc)]\nFileName=c.avc\n"
                               "LocalPath=" + bases_ + "sub/\nChangeStatus=Deleted\nMD5=" + Md5Text("old c") + "\n";
  EXPECT_EQ(expected, ReadFile(ListPath()));
  EXPECT_TRUE(log_.Has("Rollback information saved successfully"));

  std::vector<FileInfo> files;
  ASSERT_TRUE(lists_.GetChangedFiles(files));
  ASSERT_EQ(3u, files.size());
  EXPECT_EQ("a.avc", files[0].m_name.GetString());
  EXPECT_EQ("Modified", files[0].m_changeStatus.GetString());
  EXPECT_EQ(16u, files[0].m_md5.size());
  EXPECT_EQ(bases_ + "sub/", files[1].m_localPath.GetString());
  EXPECT_TRUE(files[1].m_md5.empty());
  EXPECT_EQ("Deleted", files[2].m_changeStatus.GetString());

  // The next list replaces the old one whole.
  lists_.m_changedFiles.clear();
  Change("d.avc", "", kFileAdded);
  ASSERT_TRUE(lists_.ProcessChangedFiles(STRING(backup_), true));
  files.clear();
  ASSERT_TRUE(lists_.GetChangedFiles(files));
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ("d.avc", files[0].m_name.GetString());
  EXPECT_EQ(std::string::npos, ReadFile(ListPath()).find("a.avc"));
}

// The saved entries are listed with a line break before the third, the
// sixth, ... entry, never after the last one; a list handed another folder
// goes there and leaves the list of the backup folder alone.
TEST_F(RollbackListTest, SavedEntriesBreakBeforeEveryThirdAndGoToTheGivenFolder) {
  for (size_t count : {6u, 7u}) {
    SCOPED_TRACE(count);
    lists_.m_changedFiles.clear();
    std::string expected;
    for (size_t k = 1; k <= count; ++k) {
      const std::string name = "f" + std::to_string(k) + ".avc";
      Change(name, "", kFileAdded);
      if (k > 1) expected += ", ";
      if (k % 3 == 0 && k < count) expected += "\n\t";
      expected += bases_ + name;
    }
    ASSERT_TRUE(lists_.ProcessChangedFiles(STRING(backup_), true));
    EXPECT_TRUE(log_.Has("Rollback information saved successfully to " + ListPath() + ", entries: " + expected))
        << log_.All();
  }
  const std::string before = ReadFile(ListPath());
  const std::string staged = dir_.path() + "/staged/";
  CreatePath(STRING(staged), nullptr);
  ASSERT_TRUE(lists_.ProcessChangedFiles(STRING(staged), true));
  EXPECT_EQ(before, ReadFile(ListPath()));
  EXPECT_NE(std::string::npos, ReadFile(staged + "rollback.conf").find("entry6=6(f7.avc)"));
  // Inconsistent bases: no list in the given folder, the other one stays.
  EXPECT_FALSE(lists_.ProcessChangedFiles(STRING(staged), false));
  EXPECT_EQ(std::string::npos, ReadFile(staged + "rollback.conf").find("entry"));
  EXPECT_EQ(before, ReadFile(ListPath()));
  // A missing list is cleared without being made.
  unlink(ListPath().c_str());
  EXPECT_TRUE(lists_.ClearChangedFiles());
  ProfileCache.Flush();
  EXPECT_FALSE(FileExists(ListPath()));
}

TEST_F(RollbackListTest, NoListIsWrittenOrKeptWhenItCannotBeTrusted) {
  Change("a.avc", "", kFileModified);
  ASSERT_TRUE(lists_.ProcessChangedFiles(STRING(backup_), true));
  const std::string saved = ReadFile(ListPath());

  // A backup copy whose digest cannot be computed leaves the old list.
  lists_.m_changedFiles.clear();
  FileInfo gone(STRING("gone.avc"), STRING("/"), 0, false);
  gone.m_localPath = STRING(bases_);
  lists_.m_changedFiles.push_back(ChangedFile{gone, kFileModified});
  EXPECT_FALSE(lists_.ProcessChangedFiles(STRING(backup_), true));
  EXPECT_TRUE(log_.Has("Rollback is not created, failed to calculate md5 for"));
  EXPECT_EQ(saved, ReadFile(ListPath()));

  // The retranslation mode never writes one.
  Unix_UpdaterLists retranslation(true, &log_);
  retranslation.m_changedFiles = lists_.m_changedFiles;
  EXPECT_FALSE(retranslation.ProcessChangedFiles(STRING(backup_), true));
  EXPECT_EQ(saved, ReadFile(ListPath()));

  // Bases that were inconsistent before the update clear it, on the disk.
  EXPECT_FALSE(lists_.ProcessChangedFiles(STRING(backup_), false));
  EXPECT_EQ(std::string::npos, ReadFile(ListPath()).find("AvailableForRollback"));
  std::vector<FileInfo> files;
  EXPECT_TRUE(lists_.GetChangedFiles(files));
  EXPECT_TRUE(files.empty());
}

TEST_F(RollbackListTest, DamagedEntriesAreReportedAndTheOthersStillRead) {
  const std::string md5 = Md5Text("x");
  struct Case {
    const char* name;
    const char* entry;
  } cases[] = {
      {"no local path", "FileName=b\nChangeStatus=Added\n"},
      {"unknown status", "FileName=b\nLocalPath=/x/\nChangeStatus=Moved\n"},
      {"modified without digest", "FileName=b\nLocalPath=/x/\nChangeStatus=Modified\n"},
      {"short digest", "FileName=b\nLocalPath=/x/\nChangeStatus=Deleted\nMD5=AAAA\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileCache.Flush();
    WriteFile(ListPath(), std::string("[AvailableForRollback]\nentry0=0(a)\nentry1=1(b)\nentry2=2(c)\n") +
                              "[AvailableForRollback:0(a)]\nFileName=a\nLocalPath=/x/\nChangeStatus=Modified\nMD5=" +
                              md5 + "\n[AvailableForRollback:1(b)]\n" + c.entry +
                              "[AvailableForRollback:2(c)]\nFileName=c\nLocalPath=/x/\nChangeStatus=Added\n");
    std::vector<FileInfo> files;
    EXPECT_FALSE(lists_.GetChangedFiles(files));
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ("a", files[0].m_name.GetString());
    EXPECT_EQ("c", files[1].m_name.GetString());
    EXPECT_TRUE(log_.Has("Invalid content of 'AvailableForRollback:1(b)' section, skipping"));
  }
}

}  // namespace
