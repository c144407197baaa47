// The installed version of a mode, read back from its local indexes: the
// enumeration and its checks, substituted indexes, missing secondary
// indexes, and the installed files a source no longer lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/core/CoreTestSupport.h"
#include "tests/updater/helper/SignatureTestSupport.h"
#include "updater/core/UpdateInfo.h"
#include "updater/core/UpdateResult.h"
#include "updater/helper/Base64.h"
#include "updater/helper/Md5.h"
#include "updater/helper/updaterStaff.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

std::string Md5Text(const std::string& content) {
  uint8_t digest[16];
  Md5Buffer(content.data(), static_cast<int>(content.size()), digest);
  const std::vector<char> text = Base64Encode(digest, 16);
  return std::string(&text[0]);
}

std::string IndexEntry(const std::string& name, const std::string& localPath, const std::string& extra = "") {
  return "<FileDescription UpdateType=\"desc\" UpdateObligation=\"mandatory\" Filename=\"" + name +
         "\" RelativeSrvPath=\"index\" LocalPath=\"" + localPath + "\" FileDate=\"" + kIndexDate + "\"" +
         extra + "/>\n";
}

std::string BaseEntry(const std::string& name, const std::string& content, const std::string& localPath,
                      const std::string& extra = "") {
  return "<FileDescription UpdateType=\"base\" UpdateObligation=\"mandatory\" Filename=\"" + name +
         "\" RelativeSrvPath=\"bases\" LocalPath=\"" + localPath + "\" MD5=\"" + Md5Text(content) +
         "\" FileSize=\"" + std::to_string(content.size()) + "\"" + extra + "/>\n";
}

std::vector<std::string> NamesAtPaths(const std::vector<FileInfo>& files) {
  std::vector<std::string> names;
  for (const FileInfo& file : files)
    names.push_back(file.m_name.GetString() + "@" + file.m_localPath.GetString());
  return names;
}

// An installation under a scratch folder: master.xml at the product's root,
// its secondary index and bases in %UpdateRoot% ("bases/" of the root).
class LocalFilesTest : public ::testing::Test {
 protected:
  LocalFilesTest() : updater(STRING("Vantor:5.5"), &log) {
    root = dir.path() + "/product/";
    bases = root + "bases/";
    other = bases + "other/";
    testsupport::RunCommand("mkdir -p '" + other + "'");
    updater.product->data.m_rootFolder = root;
    updater.product->data.m_variables.Add("%UpdateRoot%", bases);
    updater.product->data.m_variables.Add("%Other%", other);
    updater.settings->data.m_tempFolder = dir.path() + "/tmp/";
    updater.settings->data.m_updateObjects.bases = true;
    updater.callbacks.answers[kRequestMissingFile] = 1;
  }

  // The installed files a, b (and the secondary index listing them).
  void Install() {
    WriteFile(root + "master.xml", IndexText(kIndexDate, IndexEntry("bases.xml", "%UpdateRoot%")));
    WriteFile(bases + "bases.xml", IndexText(kIndexDate, BaseEntry("a.avc", "aaa", "%UpdateRoot%") +
                                                             BaseEntry("b.avc", "bbbb", "%UpdateRoot%")));
    WriteFile(bases + "a.avc", "aaa");
    WriteFile(bases + "b.avc", "bbbb");
  }

  bool Enumerate(std::vector<FileInfo>& out, int dateMode) {
    return updater.EnumerateLocalFiles(out, dateMode, false);
  }

  struct Host : CoreTestUpdater {
    using CoreTestUpdater::CoreTestUpdater;
    int32_t LocalBasesDate() const { return m_localBasesDate; }
  };

  testsupport::TempDir dir;
  std::string root, bases, other;
  RecordingLog log;
  Host updater;
  ScopedSignatureCheck signatures{kSignVerified};
};

TEST_F(LocalFilesTest, EnumerationProvesEveryInstalledFile) {
  Install();
  std::vector<FileInfo> out;
  ASSERT_TRUE(Enumerate(out, kDateNotEarlier)) << log.All();
  EXPECT_EQ((std::vector<std::string>{"bases.xml@" + bases, "a.avc@" + bases, "b.avc@" + bases}),
            NamesAtPaths(out));
  EXPECT_EQ(ParseDate(STRING(kIndexDate)), static_cast<time_t>(updater.LocalBasesDate()));
  EXPECT_TRUE(log.Has("*** Enumerating local files in update mode succeed ***"));

  // A damaged file fails the enumeration, which still hands back the list.
  WriteFile(bases + "b.avc", "bbbX");
  EXPECT_FALSE(Enumerate(out, kDateNotEarlier));
  EXPECT_EQ(3u, out.size());
  EXPECT_TRUE(log.Has("*** Failed to enumerate local files, because 'Invalid file signature', '" + bases +
                      "b.avc' ***"))
      << log.All();

  // A missing file fails it too, unless only existing files are asked for.
  unlink((bases + "b.avc").c_str());
  EXPECT_FALSE(Enumerate(out, kDateNotEarlier));
  int existing = kDateLocalFiles;
  EXPECT_TRUE(Enumerate(out, existing));
  EXPECT_EQ((std::vector<std::string>{"bases.xml@" + bases, "a.avc@" + bases}), NamesAtPaths(out));
}

TEST_F(LocalFilesTest, MissingLocalIndexes) {
  std::vector<FileInfo> out;
  // No primary index and no substitute from the host.
  EXPECT_FALSE(Enumerate(out, kDateNotEarlier));
  EXPECT_TRUE(log.Has("*** Failed to enumerate local files, local primary index file does not exist ***"));

  // Substitutes: an absent optional one is skipped, the next one is read.
  FileInfo absent(STRING("gone.xml"), STRING("index/"), kUpdateTypeIndex, false);
  absent.m_originalPath = STRING("%UpdateRoot%");
  FileInfo present(STRING("subst.xml"), STRING("index/"), kUpdateTypeIndex, false);
  present.m_originalPath = STRING("%UpdateRoot%");
  updater.m_substitutedIndexes = {absent, present};
  WriteFile(bases + "subst.xml", IndexText(kIndexDate, BaseEntry("a.avc", "aaa", "%UpdateRoot%")));
  WriteFile(bases + "a.avc", "aaa");
  updater.callbacks.answers[kRequestNoPrimaryIndex] = 1;
  EXPECT_FALSE(Enumerate(out, kDateNotEarlier));
  updater.callbacks.answers[kRequestNoPrimaryIndex] = 0;
  updater.callbacks.answers[kRequestMissingFile] = 0;
  ASSERT_TRUE(Enumerate(out, kDateNotEarlier)) << log.All();
  EXPECT_EQ(std::vector<std::string>{"a.avc@" + bases}, NamesAtPaths(out));
  EXPECT_TRUE(log.Has("Warning: missing optional file 'index/gone.xml'"));
  // A mandatory one stops it.
  updater.callbacks.answers[kRequestMissingFile] = 1;
  EXPECT_FALSE(Enumerate(out, kDateNotEarlier));
  EXPECT_TRUE(
      log.Has("*** Failed to enumerate local files, because obligatory item is absent 'file 'gone.xml'"));

  // A secondary index missing locally: mandatory stops the enumeration,
  // optional leaves with its application's entries.
  updater.m_substitutedIndexes.clear();
  WriteFile(root + "master.xml",
            IndexText(kIndexDate, IndexEntry("bases.xml", "%UpdateRoot%", " ApplicationID=\"Vantor\"") +
                                      BaseEntry("a.avc", "aaa", "%UpdateRoot%", " ApplicationID=\"Vantor\"") +
                                      BaseEntry("c.avc", "c", "%UpdateRoot%")));
  WriteFile(bases + "c.avc", "c");
  EXPECT_FALSE(Enumerate(out, kDateNotEarlier));
  EXPECT_TRUE(log.Has("*** Failed to enumerate local files, because can not parse local secondary index"))
      << log.All();
  updater.callbacks.answers[kRequestMissingFile] = 0;
  ASSERT_TRUE(Enumerate(out, kDateNotEarlier)) << log.All();
  EXPECT_EQ(std::vector<std::string>{"c.avc@" + bases}, NamesAtPaths(out));
}

TEST_F(LocalFilesTest, UnusedFilesAreMatchedByNameAndFolder) {
  WriteFile(root + "master.xml", IndexText(kIndexDate, BaseEntry("a.avc", "aaa", "%UpdateRoot%") +
                                                           BaseEntry("a.avc", "aaa", "%Other%") +
                                                           BaseEntry("b.avc", "bbbb", "%UpdateRoot%")));
  WriteFile(bases + "a.avc", "aaa");
  WriteFile(other + "a.avc", "aaa");
  WriteFile(bases + "b.avc", "bbbb");
  std::vector<FileInfo> installed;
  int dateMode = kDateNotEarlier;
  ASSERT_TRUE(updater.EnumerateLocalFiles(installed, dateMode, false)) << log.All();
  ASSERT_EQ(3u, installed.size());

  // The source lists a.avc in bases/ only and b.avc elsewhere.
  std::vector<FileInfo> offered = {installed[0], installed[2]};
  offered[1].m_localPath = STRING(other);
  std::vector<FileInfo> unused;
  updater.CollectUnusedLocalFiles(unused, offered, false);
  EXPECT_EQ((std::vector<std::string>{"a.avc@" + other, "b.avc@" + bases}), NamesAtPaths(unused));
}

}  // namespace
