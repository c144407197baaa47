/*
 * Pins down how a FileInfo is built, printed, compared and copied, and how type and status numbers
 * turn into names. The tests share no state: those that need a populated description call Full()
 * and alter their own copy. The comparison test sorts changes into three groups, by whether
 * operator== and IsSameFile() still hold afterwards. A field that changes its part in either
 * comparison has to move to another group there.
 */
#include "updater/helper/FileInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Two components are given so that a test can swap or drop one. m_mandatory is not set here and
// keeps the constructor's value, true.
FileInfo Full() {
  FileInfo info("base.avc", "bases/av", 2, false);
  info.m_application = "1337";
  info.m_components = {"AVS", "CORE"};
  info.m_localPath = "/var/lib/bases/";
  info.m_originalPath = "%BaseFolder%";
  info.m_fromAppVersions = {"1.0"};
  info.m_toAppVersion = "2.0";
  info.m_fromCompVersions = {"3"};
  info.m_toCompVersion = "4";
  info.m_signature = "SIG";
  info.m_md5 = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  info.m_os = {{"Linux", {"2.6"}}};
  info.m_languages = {"en"};
  info.m_size = 1234;
  info.m_date = "01012000 0000";
  info.m_comment = "note";
  info.m_changeStatus = "Added";
  info.m_localizationSet = "set6";
  info.m_localizationSetHD = "setHD";
  return info;
}

TEST(FileInfoTest, ConstructorDefaultsAndText) {
  FileInfo info("index.xml", "index\\u0607", 4, true);
  // The literal holds a single backslash, which becomes a slash, and a closing slash is added.
  EXPECT_EQ("index/u0607/", info.m_relativeUrl.GetString());
  EXPECT_TRUE(info.m_mandatory);
  EXPECT_EQ(-1, info.m_size);
  EXPECT_TRUE(info.m_primaryIndex);
  EXPECT_EQ(4, info.m_type);
  EXPECT_TRUE(info.m_md5.empty());
  // An unset size is printed as -1, and the signature label stays even with no signature, hence
  // the trailing space. Application, components and MD5 are left out when empty.
  EXPECT_EQ(
      "file 'index.xml', relative URL 'index/u0607/', local path '', original path '', size '-1', date '', "
      "signature ",
      info.ToString());

  EXPECT_EQ("/", FileInfo().m_relativeUrl.GetString());
  // The doubled slash collapses and "b/.." cancels out, leaving "a/c/".
  EXPECT_EQ("a/c/", FileInfo("n", "a//b/../c").m_relativeUrl.GetString());
  EXPECT_FALSE(FileInfo().m_primaryIndex);
}

TEST(FileInfoTest, FullText) {
  FileInfo info = Full();
  // Only an optional entry is marked in the text; a mandatory one prints nothing about it.
  info.m_mandatory = false;
  // Versions, OS, languages, comment and change status are set in Full() but do not appear in the
  // text. The 16 MD5 bytes print as 24 Base64 characters, padded with "==".
  EXPECT_EQ(
      "file 'base.avc', relative URL 'bases/av/', local path '/var/lib/bases/', original path "
      "'%BaseFolder%', "
      "size '1234', date '01012000 0000', application '1337', components 'AVS' 'CORE', signature SIG, "
      "optional entry, MD5 'kAFQmDzST7DWlj99KOF/cg==', localization set 'set6', "
      "localization set Helmdesk 'setHD'",
      info.ToString());
}

TEST(FileInfoTest, EqualityAndSameFile) {
  const FileInfo base = Full();
  // Changes that neither comparison sees.
  std::function<void(FileInfo&)> ignored[] = {
      [](FileInfo& f) { f.m_mandatory = false; },
      [](FileInfo& f) { f.m_comment = "other"; },
      [](FileInfo& f) { f.m_fromAppVersions.clear(); },
      [](FileInfo& f) { f.m_toAppVersion = "9"; },
      [](FileInfo& f) { f.m_fromCompVersions.push_back("x"); },
      [](FileInfo& f) { f.m_toCompVersion = "9"; },
      [](FileInfo& f) { f.m_os.clear(); },
      [](FileInfo& f) { f.m_languages = {"de"}; },
      [](FileInfo& f) { f.m_changeStatus = "Deleted"; },
      [](FileInfo& f) { f.m_primaryIndex = true; },
  };
  for (size_t i = 0; i < sizeof(ignored) / sizeof(ignored[0]); ++i) {
    SCOPED_TRACE(i);
    // A fresh copy per pass keeps each change isolated from the ones before it.
    FileInfo changed = base;
    ignored[i](changed);
    EXPECT_TRUE(changed == base);
    EXPECT_TRUE(changed.IsSameFile(base));
  }
  // Changes that make two descriptions differ but keep them the same file.
  std::function<void(FileInfo&)> same_file[] = {
      [](FileInfo& f) { f.m_size = 1; },
      [](FileInfo& f) { f.m_md5[15] ^= 1; },
      [](FileInfo& f) { f.m_md5.clear(); },
      [](FileInfo& f) { f.m_date = "02012000 0000"; },
      [](FileInfo& f) { f.m_application = "x"; },
      [](FileInfo& f) {
        f.m_components = {"CORE", "AVS"};
      },  // order counts
      [](FileInfo& f) { f.m_components.pop_back(); },
      [](FileInfo& f) { f.m_type = 1; },
      [](FileInfo& f) { f.m_originalPath = "x"; },
      [](FileInfo& f) { f.m_signature = "x"; },
      [](FileInfo& f) { f.m_localizationSet = "x"; },
      [](FileInfo& f) { f.m_localizationSetHD = "x"; },
  };
  // Identity rests on name, relative URL and local path, so new content, such as size 1 instead of
  // 1234, still means the same file.
  for (size_t i = 0; i < sizeof(same_file) / sizeof(same_file[0]); ++i) {
    SCOPED_TRACE(i);
    FileInfo changed = base;
    same_file[i](changed);
    EXPECT_FALSE(changed == base);
    EXPECT_TRUE(changed != base);
    EXPECT_TRUE(changed.IsSameFile(base));
  }
  // Changes to the identity of the file.
  std::function<void(FileInfo&)> other_file[] = {
      [](FileInfo& f) { f.m_name = "BASE.AVC"; },
      [](FileInfo& f) { f.m_relativeUrl = "bases/"; },
      [](FileInfo& f) { f.m_localPath = "/tmp/"; },
  };
  // Names compare case-sensitively: "BASE.AVC" is not "base.avc".
  for (size_t i = 0; i < sizeof(other_file) / sizeof(other_file[0]); ++i) {
    SCOPED_TRACE(i);
    FileInfo changed = base;
    other_file[i](changed);
    EXPECT_FALSE(changed == base);
    EXPECT_FALSE(changed.IsSameFile(base));
  }
}

TEST(FileInfoTest, CopiesAreIndependent) {
  FileInfo original = Full();
  FileInfo copy(original);
  FileInfo assigned;
  assigned = original;
  original.m_components.push_back("NEW");
  original.m_os[0].m_versions.push_back("3.0");
  original.m_md5.clear();
  EXPECT_EQ(2u, copy.m_components.size());
  // Checked directly because operator== ignores m_os, so the comparison below would miss a shared
  // version list.
  EXPECT_EQ(1u, copy.m_os[0].m_versions.size());
  EXPECT_EQ(16u, assigned.m_md5.size());
  EXPECT_TRUE(copy == assigned);
}

TEST(FileInfoTest, TypeAndStatusNames) {
  struct Case {
    int value;
    const char* type;
    const char* status;
  } cases[] = {
      {0, "unknown", "Unchanged"},
      {1, "code", "Modified"},
      {2, "base", "Added"},
      {3, "patch", "Deleted"},
      {4, "index", "Invalid status"},
      {7, "unexpected value (7)", "Invalid status"},
      {-1, "unexpected value (-1)", "Invalid status"},
  };
  // The two numberings are separate: 4 is a valid type but not a valid status. An unexpected type
  // keeps its number in the text, an unexpected status does not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.type, UpdateTypeName(c.value));
    EXPECT_EQ(c.status, ChangeStatusName(c.value));
  }
}

}  // namespace
