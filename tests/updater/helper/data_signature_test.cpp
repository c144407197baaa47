#include "updater/helper/data_signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/helper/SignatureTestSupport.h"

namespace {

// A 58-byte signature text: a 22-byte signer name and 36 signature bytes.
std::string Text(char fill) { return "Signer name of records" + std::string(36, fill); }

// A 64-byte record around a text.
std::string Record(const std::string& text) { return "\r\n; " + text + "\xAD\xAD"; }

TEST(DataSignatureTest, NoCheckInstalledRefusesEveryFile) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("f"), "data" + Record(Text('A')));
  EXPECT_EQ(kSignNoKey, CheckDataFileSignature(dir.file("f").c_str()));
  char buffer[kSignatureTextSize + 1];
  EXPECT_EQ(kSignNoKey, ReadFileSignature(dir.file("f").c_str(), buffer));
  EXPECT_FALSE(VerifyFileSignature(dir.file("f"), Text('A'), nullptr));
}

TEST(DataSignatureTest, EmptyExpectationIsNotChecked) {
  ScopedSignatureCheck check(kSignCannotOpen);
  RecordingLog log;
  EXPECT_TRUE(VerifyFileSignature("/nonexistent/file", "", &log));
  EXPECT_EQ(0, check.calls());
  EXPECT_TRUE(log.lines.empty());
}

TEST(DataSignatureTest, ComparesWithTheRecordThatVerified) {
  testsupport::TempDir dir;
  const std::string path = dir.file("base.avc");
  // A genuine record A, then a record B appended behind it: the file's last
  // 58 text bytes are B's, but the check verified A.
  testsupport::WriteFile(path, "data" + Record(Text('A')) + Record(Text('B')));
  ScopedSignatureCheck check;
  check.Set(path, kSignVerified, Text('A'));

  RecordingLog log;
  EXPECT_TRUE(VerifyFileSignature(path, Text('A'), &log)) << log.All();
  EXPECT_FALSE(VerifyFileSignature(path, Text('B'), &log));
  EXPECT_TRUE(log.Has("helper/data_signature|9|Wrong signature for file '" + path + "', actually '" +
                      Text('A') + "' expected '" + Text('B') + "'"));
  EXPECT_FALSE(VerifyFileSignature(path, Text('A').substr(1), &log));  // a prefix is not equal

  char* text = nullptr;
  ASSERT_EQ(kSignVerified, GetFileSignature(path.c_str(), &text));
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(Text('A'), std::string(text));
  free(text);
  EXPECT_EQ(kSignVerified, GetFileSignature(path.c_str(), nullptr));
}

TEST(DataSignatureTest, FailuresHandOutNoText) {
  struct Case {
    int result;
    std::string text;
    int expected;
  } cases[] = {
      {kSignNoRecord, "", kSignNoRecord},
      {kSignNotVerified, "", kSignNotVerified},
      {kSignCannotOpen, "", kSignCannotOpen},
      {kSignVerified, "too short", kSignTextUnreadable},  // a check that gave no whole text
  };
  for (const Case& c : cases) {
    ScopedSignatureCheck check;
    check.Set("/some/file", c.result, c.text);
    char* text = nullptr;
    EXPECT_EQ(c.expected, GetFileSignature("/some/file", &text));
    EXPECT_EQ(nullptr, text);
    RecordingLog log;
    EXPECT_FALSE(VerifyFileSignature("/some/file", Text('A'), &log));
    EXPECT_TRUE(
        log.Has("Failed to get file signature for file '/some/file', result " + std::to_string(c.expected)))
        << log.All();
  }
}

}  // namespace
