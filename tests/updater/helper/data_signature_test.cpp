/*
 * Checks how the signature functions judge files signed with the project's key, altered
 * afterwards, signed with another key or not signed. The tests with real files write them into the
 * fixture's temporary folder, let the test signer append records, and compare the answers with
 * text cut from the file's tail. The other two replace the check itself, so the paths they pass
 * need no file behind them.
 */
#include "updater/helper/data_signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/helper/SignatureTestSupport.h"

namespace {

// The 58-byte text of the record that ends `content` `from_end` records
// before its end (0: the last record).
std::string RecordText(const std::string& content, size_t from_end = 0) {
  // A record is 64 bytes: 4 of lead, 58 of text, 2 of trailer. With `from_end` 2 the text starts
  // 192 - 4 = 188 bytes before the end. The content must hold that many records, or the unsigned
  // subtraction wraps.
  return content.substr(content.size() - 64 * (from_end + 1) + 4, kSignatureTextSize);
}

class DataSignatureTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, const std::string& data) {
    const std::string path = dir_.file(name);
    testsupport::WriteFile(path, data);
    return path;
  }
  static std::string Read(const std::string& path) {
    char buffer[kSignatureTextSize + 1];
    int result = ReadFileSignature(path.c_str(), buffer);
    return result == kSignVerified ? std::string(buffer) : "result " + std::to_string(result);
  }

  testsupport::TempDir dir_;
};

TEST_F(DataSignatureTest, ResultsOfTheProjectsSigner) {
  const std::string data = "<UpdateFiles UpdateDate=\"14122026 0800\"/>\n" + std::string(9000, 'x');
  const std::string good = Make("signed", data);
  signtest::Sign(signtest::ProjectKey(), good);
  const std::string genuine = RecordText(testsupport::ReadFile(good));

  const std::string tampered = Make("tampered", testsupport::ReadFile(good));
  std::string bytes = testsupport::ReadFile(tampered);
  // Offset 100 lies in the run of x, far before the record, so the record stays whole and only the
  // signed data differs.
  bytes[100] ^= 0x01;
  testsupport::WriteFile(tampered, bytes);

  const std::string foreign = Make("foreign", data);
  signtest::Sign(signtest::ForeignKey(), foreign);
  const std::string unsigned_file = Make("unsigned", data);
  const std::string empty = Make("empty", "");

  // A record made with another key counts as no record: foreign, unsigned and empty files share
  // -1014, while changed data under the project's record gives -1001.
  struct Case {
    std::string path;
    std::string read;
  } cases[] = {
      {good, genuine},           {tampered, "result -1001"},
      {foreign, "result -1014"}, {unsigned_file, "result -1014"},
      {empty, "result -1014"},   {dir_.file("missing"), "result -1007"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read, Read(c.path)) << c.path;
    // The number follows the 7 characters of "result ", so "result -1014" becomes -1014; the
    // genuine text stands for 0.
    EXPECT_EQ(c.read == genuine ? 0 : std::atoi(c.read.c_str() + 7), CheckDataFileSignature(c.path.c_str()));
  }

  RecordingLog log;
  EXPECT_TRUE(VerifyFileSignature(good, genuine, &log)) << log.All();
  EXPECT_FALSE(VerifyFileSignature(good, genuine.substr(1), &log));  // a prefix is not equal
  EXPECT_TRUE(log.Has("helper/data_signature|9|Wrong signature for file '" + good + "', actually '" +
                      genuine + "' expected '" + genuine.substr(1) + "'"));
  EXPECT_FALSE(VerifyFileSignature(tampered, genuine, &log));
  EXPECT_TRUE(log.Has("Failed to get file signature for file '" + tampered + "', result -1001"));

  char* text = nullptr;
  EXPECT_EQ(kSignNoRecord, GetFileSignature(foreign.c_str(), &text));
  EXPECT_EQ(nullptr, text);  // no text for a failure
  ASSERT_EQ(kSignVerified, GetFileSignature(good.c_str(), &text));
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(genuine, std::string(text));
  // The caller owns the text and releases it with free().
  free(text);
  EXPECT_EQ(kSignVerified, GetFileSignature(good.c_str(), nullptr));
}

// A record appended behind the genuine one cannot stand in for it: the
// text compared is the one of the record that verified.
TEST_F(DataSignatureTest, AppendedRecordsDoNotReplaceTheVerifiedOne) {
  const std::string path = Make("appended", "base file data");
  signtest::Sign(signtest::ProjectKey(), path);
  const std::string genuine = RecordText(testsupport::ReadFile(path));
  signtest::Sign(signtest::ForeignKey(), path);
  // A forged record under the built-in signer's name, appended last.
  std::string forged = "\r\n; " + genuine.substr(0, 22) + std::string(36, 'A') + "\xAD\xAD";
  testsupport::WriteFile(path, testsupport::ReadFile(path) + forged);
  const std::string content = testsupport::ReadFile(path);
  // The forged text has 22 + 36 = 58 characters and fills a whole record with its 4 + 2 outer
  // bytes. From the end: forged 0, foreign 1, genuine 2.
  ASSERT_EQ(RecordText(content, 2), genuine);

  EXPECT_EQ(genuine, Read(path));
  RecordingLog log;
  EXPECT_TRUE(VerifyFileSignature(path, genuine, &log)) << log.All();
  EXPECT_FALSE(VerifyFileSignature(path, RecordText(content), &log));
  EXPECT_FALSE(VerifyFileSignature(path, RecordText(content, 1), &log));
}

TEST_F(DataSignatureTest, EmptyExpectationIsNotChecked) {
  // The path does not exist and the check is set to fail, so true with zero calls shows that an
  // empty expectation returns before any check.
  ScopedSignatureCheck check(kSignCannotOpen);
  RecordingLog log;
  EXPECT_TRUE(VerifyFileSignature("/nonexistent/file", "", &log));
  EXPECT_EQ(0, check.calls());
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(DataSignatureTest, ACheckWithoutAWholeTextIsAFailure) {
  ScopedSignatureCheck check;
  // Nine characters where 58 are required: a verified result is turned into a failure.
  check.Set("/some/file", kSignVerified, "too short");
  char* text = nullptr;
  EXPECT_EQ(kSignTextUnreadable, GetFileSignature("/some/file", &text));
  EXPECT_EQ(nullptr, text);
  // The setter returns the check it replaces, which is put back below before `check` leaves its
  // scope.
  DataFileSignatureCheck removed = SetDataFileSignatureCheck(nullptr);
  EXPECT_EQ(kSignNoKey, CheckDataFileSignature("/some/file"));
  SetDataFileSignatureCheck(removed);
}

}  // namespace
