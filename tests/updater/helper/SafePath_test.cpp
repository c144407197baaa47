/*
 * Checks the rules for file names and folder paths, the escaping of text for output, and the
 * bounded read of an XML data file. The path checks are given literal text, with no files set up.
 * The read test uses real files in a temporary folder, with one log and one content vector
 * throughout, so a read also has to replace or clear what the one before left.
 */
#include "updater/helper/SafePath.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "updater/helper/XmlDataFile.h"

namespace {

TEST(SafePathTest, PlainNamesAndFolders) {
  for (const char* name : {"scanner.exe", "..scanner", "a..", "base 1.avc", "\xC3\xA9t\xC3\xA9"}) {
    EXPECT_TRUE(IsPlainFileName(name)) << name;
  }
  for (const char* name : {"", ".", "..", "a/b", "/a", "a\\b", "a\tb", "a\x7F"}) {
    EXPECT_FALSE(IsPlainFileName(name)) << name;
  }
  struct Case {
    const char* path;
    const char* folder;
    // Without the closing slash a plain prefix test would take basesx/ for bases/. A path with a
    // ".." piece is refused even when it equals the folder.
    bool inside;
  } cases[] = {
      {"/opt/av/bases/", "/opt/av/bases/", true},        {"/opt/av/bases/x/", "/opt/av/bases/", true},
      {"/opt/av/basesx/", "/opt/av/bases/", false},      {"/opt/av/", "/opt/av/bases/", false},
      {"/opt/av/bases/../x/", "/opt/av/bases/", false},  {"/opt/av/bases/x", "/opt/av/bases", false},
      {"/../opt/av/bases/", "/../opt/av/bases/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.inside, IsInsideFolder(c.path, c.folder)) << c.path;
  EXPECT_TRUE(HasParentPiece("a\\..\\b"));
  EXPECT_TRUE(HasParentPiece(".."));
  EXPECT_FALSE(HasParentPiece("a..b/...c"));
  // Control bytes become \x and two hex digits, while a backslash stays as it is. The input
  // literal is split because "\x7Fc" would be read as one longer hex escape.
  EXPECT_EQ("a\\x0Ab\\x1B[0m\\x7Fc\\d", PrintableText("a\nb\x1B[0m\x7F"
                                                      "c\\d"));
}

TEST(XmlDataFileTest, ReadsWithinTheBoundOnly) {
  testsupport::TempDir dir;
  RecordingLog log;
  std::vector<unsigned char> content{1, 2, 3};
  testsupport::WriteFile(dir.file("small.xml"), "<a/>");
  ASSERT_TRUE(ReadXmlDataFile(dir.file("small.xml"), content, &log, "helper/test"));
  EXPECT_EQ("<a/>", std::string(content.begin(), content.end()));

  testsupport::WriteFile(dir.file("empty.xml"), "");
  ASSERT_TRUE(ReadXmlDataFile(dir.file("empty.xml"), content, &log, "helper/test"));
  EXPECT_TRUE(content.empty());

  // At the bound and one byte past it; sparse files cost no disk.
  const std::string at = dir.file("at.xml"), above = dir.file("above.xml");
  testsupport::WriteFile(at, "");
  testsupport::WriteFile(above, "");
  ASSERT_EQ(0, truncate(at.c_str(), kMaxXmlDataFileSize));
  ASSERT_EQ(0, truncate(above.c_str(), kMaxXmlDataFileSize + 1));
  EXPECT_TRUE(ReadXmlDataFile(at, content, &log, "helper/test"));
  EXPECT_EQ(static_cast<size_t>(kMaxXmlDataFileSize), content.size());
  EXPECT_FALSE(ReadXmlDataFile(above, content, &log, "helper/test"));
  EXPECT_TRUE(content.empty());
  // The size in the message is the bound plus one, 16777216 + 1, so a change of
  // kMaxXmlDataFileSize has to change this text too.
  EXPECT_TRUE(log.Has("helper/test|9|File '" + above + "' is too large: 16777217 bytes")) << log.All();

  EXPECT_FALSE(ReadXmlDataFile(dir.file("missing.xml"), content, &log, "helper/test"));
  EXPECT_TRUE(log.Has("Failed to open file '" + dir.file("missing.xml") + "'"));
  EXPECT_FALSE(ReadXmlDataFile(dir.path(), content, &log, "helper/test"));
  EXPECT_TRUE(log.Has("is not a regular file"));
}

}  // namespace
