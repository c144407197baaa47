#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/core/CoreTestSupport.h"
#include "tests/updater/helper/SignatureTestSupport.h"
#include "updater/core/UpdateInfo.h"
#include "updater/core/UpdateResult.h"
#include "updater/helper/Md5.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

const char kEarlier[] = "14122026 0759";
const std::string kText(kSignatureTextSize, 'S');
const std::string kOtherText(kSignatureTextSize, 'O');

std::vector<uint8_t> Md5Of(const std::string& data) {
  std::vector<uint8_t> digest(16);
  Md5Buffer(data.data(), static_cast<int>(data.size()), digest.data());
  return digest;
}

// A line of `source` that holds `text`.
bool HasLine(const RecordingLog& log, const std::string& source, const std::string& text) {
  for (const std::string& line : log.lines) {
    if (line.compare(0, source.size(), source) == 0 && line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The order of the checks: existence, size, then the signature text when
// the description has one (the MD5 is then never looked at), else the MD5,
// else a signature of its own, which only an index may rely on, and for an
// index its date.
TEST(CheckFileTest, ChecksInTheirOrder) {
  TempDir dir;
  const std::string data = "file content";
  const std::string signedFile = dir.file("signed");
  const std::string unsignedFile = dir.file("unsigned");
  WriteFile(signedFile, data);
  WriteFile(unsignedFile, data);
  ScopedSignatureCheck check(kSignNoRecord);
  check.Set(signedFile, kSignVerified, kText);

  struct Case {
    const char* what;
    std::string path;
    int size;
    std::string signature;
    std::vector<uint8_t> md5;
    int type;
    int result;
    const char* line;  // expected in the log, "" for none of this unit
  };
  const int size = static_cast<int>(data.size());
  const Case cases[] = {
      {"missing", dir.file("absent"), -1, "", {}, kUpdateTypeBase, 17, "File not found '"},
      {"size", signedFile, size + 1, kText, {}, kUpdateTypeBase, 17, "size mismatch (expected: 13, actually: 12)"},
      {"signature text before a wrong MD5", signedFile, size, kText, Md5Of("other"), kUpdateTypeBase, 0, ""},
      {"signature text differs", signedFile, size, kOtherText, Md5Of(data), kUpdateTypeBase, 17,
       "has invalid signature, expected signature '"},
      {"MD5 without a signature text", unsignedFile, -1, "", Md5Of(data), kUpdateTypeBase, 0, ""},
      {"MD5 differs", unsignedFile, -1, "", Md5Of("other"), kUpdateTypeBase, 17, "MD5 check failed for file '"},
      {"nothing expected, unsigned", unsignedFile, -1, "", {}, kUpdateTypeIndex, 17, "Invalid signature for file '"},
      {"nothing expected, signed base", signedFile, -1, "", {}, kUpdateTypeBase, 17,
       "Error: signature is absent for not-index file '"},
      {"nothing expected, signed index", signedFile, -1, "", {}, kUpdateTypeIndex, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingLog log;
    CoreTestUpdater updater("Vantor:1", &log);
    FileInfo file("f");
    file.m_size = c.size;
    file.m_signature = c.signature;
    file.m_md5 = c.md5;
    file.m_type = c.type;
    int mode = 0;
    EXPECT_EQ(c.result, updater.CheckFile(c.path, file, mode, false));
    if (*c.line) {
      EXPECT_TRUE(HasLine(log, "core/upd_supp|9|", c.line)) << log.All();
    }
    // Silent: the same answer and no line of the check.
    RecordingLog quiet;
    CoreTestUpdater silent("Vantor:1", &quiet);
    EXPECT_EQ(c.result, silent.CheckFile(c.path, file, mode, true));
    EXPECT_FALSE(quiet.Has("core/upd_supp")) << quiet.All();
  }
  // The MD5 message carries both digests in base64.
  RecordingLog log;
  CoreTestUpdater updater("Vantor:1", &log);
  FileInfo file("f");
  file.m_md5 = std::vector<uint8_t>(16, 0);
  int mode = 0;
  updater.CheckFile(unsignedFile, file, mode, false);
  EXPECT_TRUE(log.Has("(expected 'AAAAAAAAAAAAAAAAAAAAAA==', actual '")) << log.All();
}

// An index file described by its date only: the date rule of the mode
// decides, through the index reader.
TEST(CheckFileTest, IndexDateModes) {
  TempDir dir;
  const std::string index = dir.file("master.xml");
  WriteFile(index, IndexText(kEarlier, "<FileDescription Filename=\"a\" MD5=\"AAAA\" FileSize=\"1\"/>"));
  ScopedSignatureCheck check(kSignVerified);
  struct Case {
    int mode;
    const char* expected;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {0, kIndexDate, 43,
       "parse error: obsolete date '14122026 0759', expected date is at least '14122026 0800'"},
      {0, kEarlier, 0, ""},
      {0, "13122026 0800", 0, ""},
      {1, "13122026 0800", 43, "parse error: not equal date '14122026 0759', expected date '13122026 0800'"},
      {1, kEarlier, 0, ""},
      {2, kIndexDate, 0, ""},
      {7, kIndexDate, 0, ""},
      {0, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.expected);
    RecordingLog log;
    CoreTestUpdater updater("Vantor:1", &log);
    FileInfo file("master.xml");
    file.m_type = kUpdateTypeIndex;
    file.m_date = c.expected;
    int mode = c.mode;
    // A check that fails gives its own code, silent or not; the index
    // reader's date lines appear even when the check is silent.
    EXPECT_EQ(c.result, updater.CheckFile(index, file, mode, true));
    if (*c.line) {
      EXPECT_TRUE(log.Has(std::string("core/update_info|9|'") + index + "' " + c.line)) << log.All();
    }
    EXPECT_EQ(c.result, updater.CheckIndexDate(index, c.expected, mode));
  }
  RecordingLog log;
  CoreTestUpdater updater("Vantor:1", &log);
  FileInfo file("master.xml");
  file.m_type = kUpdateTypeIndex;
  file.m_date = kIndexDate;
  int mode = 0;
  EXPECT_EQ(43, updater.CheckFile(index, file, mode, false));
  EXPECT_TRUE(log.Has("Date consistency check failed for file '" + index + "', error '" + UpdateResultText(43) + "'"));
}

// The same order with files signed by the project's key and by a foreign
// signer, through the product's own check.
TEST(CheckFileTest, RealSignatures) {
  TempDir dir;
  const std::string base = dir.file("base.avc");
  const std::string foreign = dir.file("foreign.avc");
  const std::string index = dir.file("index.xml");
  WriteFile(base, "base file content");
  WriteFile(foreign, "base file content");
  WriteFile(index, IndexText(kIndexDate, "<FileDescription Filename=\"a\" MD5=\"AAAA\" FileSize=\"1\"/>"));
  signtest::Sign(signtest::ProjectKey(), base);
  signtest::Sign(signtest::ForeignKey(), foreign);
  signtest::Sign(signtest::ProjectKey(), index);
  char* text = nullptr;
  ASSERT_EQ(kSignVerified, GetFileSignature(base.c_str(), &text));
  const std::string signature(text);
  free(text);

  struct Case {
    const char* what;
    std::string path;
    std::string signature;
    std::vector<uint8_t> md5;
    int type;
    int result;
  };
  const Case cases[] = {
      {"its signature text, a wrong MD5", base, signature, Md5Of("other"), kUpdateTypeBase, 0},
      {"the same text on a foreign-signed copy", foreign, signature, {}, kUpdateTypeBase, 17},
      {"signed base without an expectation", base, "", {}, kUpdateTypeBase, 17},
      {"foreign-signed index", foreign, "", {}, kUpdateTypeIndex, 17},
      {"signed index", index, "", {}, kUpdateTypeIndex, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreTestUpdater updater;
    FileInfo file("f");
    file.m_signature = c.signature;
    file.m_md5 = c.md5;
    file.m_type = c.type;
    int mode = 0;
    EXPECT_EQ(c.result, updater.CheckFile(c.path, file, mode, true));
  }
  // The index reader takes the signed index and refuses the foreign one.
  CoreTestUpdater updater;
  UpdateInfo info(updater.product, &updater.settings->data, nullptr, nullptr, nullptr, 0, false);
  EXPECT_EQ(17, info.ReadIndex(foreign, "", true));
  updater.settings->data.m_updateObjects.bases = true;
  EXPECT_EQ(0, info.ReadIndex(index, "", true));
}

TEST(CheckFileTest, PartialFiles) {
  TempDir dir;
  const std::string piece = dir.file("piece");
  const std::string signedPiece = dir.file("signed-piece");
  const std::string whole = dir.file("whole");
  WriteFile(piece, "12345");
  WriteFile(signedPiece, "12345");
  WriteFile(whole, "1234567890");
  ScopedSignatureCheck check(kSignNoRecord);
  check.Set(signedPiece, kSignVerified, kText);
  check.Set(whole, kSignVerified, kText);
  struct Case {
    const char* what;
    std::string path;
    int size;
    std::string signature;
    bool keep;
    bool complete;
  };
  const Case cases[] = {
      {"absent", dir.file("absent"), 10, kText, true, false},
      {"shorter, no signature yet", piece, 10, kText, true, false},
      {"shorter but signed: another version", signedPiece, 10, kText, false, false},
      {"longer", whole, 5, kText, false, false},
      {"no size", whole, -1, kText, false, false},
      {"same size, no expected text", whole, 10, "", false, false},
      {"same size, the expected text", whole, 10, kText, true, true},
      {"same size, another text", whole, 10, kOtherText, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreTestUpdater updater;
    FileInfo file("f");
    file.m_size = c.size;
    file.m_signature = c.signature;
    bool complete = !c.complete;
    EXPECT_EQ(c.keep, updater.CheckPartialFile(complete, c.path, file));
    EXPECT_EQ(c.complete, complete);
  }
}

}  // namespace
