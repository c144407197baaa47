// The configuration line reader and the base sets of "scansets.cfg".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "icapserver/engineservice/BaseSets.h"
#include "tests/engine/sign/SignTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// Records every section, line and error; sections named "skip" are skipped.
class RecordingReader : public moxconfig::TConfigReader {
 public:
  RecordingReader() : moxconfig::TConfigReader(8192) {}
  std::string log;

 protected:
  // Returning 0 makes the reader skip the section's lines unchecked. Other names get the next
  // number, from 1, which the reader hands back to ProcessLine, OpenSection and CloseSection and
  // which therefore appears in the log.
  int ProcessSection(const char* name) override {
    log += std::string("[") + name + "]";
    return std::string(name) == "skip" ? 0 : ++sections_;
  }
  // A value can be null, logged without angle brackets to tell it from text. Returning false for
  // the key reject makes the reader report error 5 and Read fail, yet the lines after it are still
  // delivered.
  bool ProcessLine(int section, const char* key, char* value) override {
    log += std::to_string(section) + ":<" + key + ">=" + (value != nullptr ? "<" + std::string(value) + ">" : "null") + ";";
    return std::string(key) != "reject";
  }
  // Passes the error on after logging it, since this override would otherwise take the place of
  // the base class's handling.
  void ErrorMsg(EError code, const char* text) override {
    log += "E" + std::to_string(code) + ":" + text + ";";
    moxconfig::TConfigReader::ErrorMsg(code, text);
  }
  void OpenSection(int section) override { log += "open" + std::to_string(section) + ";"; }
  void CloseSection(int section) override { log += "close" + std::to_string(section) + ";"; }

 private:
  int sections_ = 0;
};

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override { io_ = moxfio_Create(); ASSERT_NE(io_, nullptr); }
  void TearDown() override { moxfio_Release(io_); }
  std::string Write(const std::string& name, const std::string& text) {
    testsupport::WriteFile(dir_.file(name), text);
    return dir_.file(name);
  }
  // Signs the text with the test support's project key. The file name is fixed because Load is
  // given only the folder.
  void WriteSigned(const std::string& text) {
    std::vector<uint8_t> data = signtest::Signed(signtest::Bytes(text), signtest::ProjectKey());
    Write("scansets.cfg", std::string(data.begin(), data.end()));
  }
  testsupport::TempDir dir_;
  TMoxFileIO* io_ = nullptr;
};

TEST_F(ConfigFiles, ReaderSplitsSectionsKeysAndValues) {
  struct Case {
    const char* text;
    bool ok;
    const char* log;
  } cases[] = {
      // Lines before any section and lines of a skipped section are not checked.
      {"no section line\n[a]\nk=v\n[skip]\nbroken line\n", true, "[a]open1;1:<k>=<v>;close1;[skip]"},
      // Blanks around key, "=" and value are dropped; CRLF, LFCR and a lone CR end lines.
      {"[a]\r\n \t key \t=  value x \t\n\rk2=v2\rk3 =v3", true,
       "[a]open1;1:<key>=<value x>;1:<k2>=<v2>;1:<k3>=<v3>;close1;"},
      // Empty values and values starting with '#' or ';' are absent; comments are skipped.
      {"[a]\n# c\n  ; c\n\n e=\n h = # x\n s =;x\n", true, "[a]open1;1:<e>=null;1:<h>=null;1:<s>=null;close1;"},
      // The header name is not trimmed; text after "]" is ignored.
      {"[ a ] tail\nk=v\n", true, "[ a ]open1;1:<k>=<v>;close1;"},
      {"[a]\nk=v\n[b\nk=w\n", false, "[a]open1;1:<k>=<v>;E3:PATH(3): Malformed section header;1:<k>=<w>;close1;"},
      {"[a]\nkey only\n", false, "[a]open1;E4:PATH(2): Not \"Key = Value\" format;close1;"},
      {"[a]\nreject=1\nk=v\n", false, "[a]open1;1:<reject>=<1>;E5:PATH(2): General processing error;1:<k>=<v>;close1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = Write("t.cfg", c.text);
    RecordingReader reader;
    EXPECT_EQ(reader.Read(io_, path.c_str()), c.ok);
    std::string expected = c.log;
    const size_t at = expected.find("PATH");
    // PATH stands for the temporary file's path, known only at run time. No expected log holds it
    // more than once, so one replacement is enough.
    if (at != std::string::npos) expected.replace(at, 4, path);
    EXPECT_EQ(reader.log, expected);
  }
  // A NUL byte inside a line reads as a blank.
  const std::string path = Write("nul.cfg", std::string("[a]\nk=a\0b\n", 10));
  // The text above is given its length of 10, because a plain C string would end at the NUL after
  // seven characters.
  RecordingReader reader;
  EXPECT_TRUE(reader.Read(io_, path.c_str()));
  EXPECT_EQ(reader.log, "[a]open1;1:<k>=<a b>;close1;");
}

TEST_F(ConfigFiles, ReaderSplitsLongLinesAndReportsMissingFiles) {
  // 8,191 characters fill the buffer; the rest is the next line.
  const std::string path = Write("long.cfg", "[a]\n" + std::string(8189, 'k') + "=vw=x\n");
  // The 8,189 letters and "=v" make 8,191 characters, so the line breaks right after v, and the
  // remaining w=x is read as a line with a key and value of its own.
  RecordingReader reader;
  EXPECT_TRUE(reader.Read(io_, path.c_str()));
  EXPECT_EQ(reader.log, "[a]open1;1:<" + std::string(8189, 'k') + ">=<v>;1:<w>=<x>;close1;");

  RecordingReader missing;
  EXPECT_FALSE(missing.Read(io_, dir_.file("none.cfg").c_str()));
  EXPECT_EQ(missing.LastError(), moxconfig::TConfigReader::eErrorOpen);
  EXPECT_EQ(missing.LastErrorText(), "Cannot open file " + dir_.file("none.cfg"));
}

// Prints the sets in list order as name, base list, download index and extensions, with a colon
// after each of the first three, so that an empty field stays visible.
std::string Describe(const libav::TBasesetList& sets) {
  std::string out;
  for (const libav::TBasesetDescription& set : sets) {
    out += std::string(set.Name.c_str()) + ":" + set.BaseList.c_str() + ":" + set.DownloadIndex.c_str() + ":";
    for (const moxstd::string& name : set.Extends) out += std::string(name.c_str()) + ",";
    out += ";";
  }
  return out;
}

// Expected, among other cases, when the file is missing, unsigned or has a line error: extended
// builds on standard, and standard on nothing.
const char kBuiltIn[] = "standard:orv.set:orv.qvb:;extended:orv_ext.set:orv.qvb:standard,;";

TEST_F(ConfigFiles, BaseSetsFromSignedFileOrBuiltIn) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    bool sign;
    bool loaded;
    bool valid;
    const char* sets;  // after Validate
  } cases[] = {
      {"no file", nullptr, true, false, true, kBuiltIn},
      {"unsigned", "[avbases]\nSets = other\n", false, false, true, kBuiltIn},
      {"a line error anywhere gives the built-in sets",
       "[avbases.set.extended]\nBaseList = x.set\n[avbases]\nno equals\n", true, false, true, kBuiltIn},
      {"a named set without section is emptied and removed", "[avbases]\nSets = standard\n", true, true, false,
       "extended:orv_ext.set:orv.qvb:;"},
      {"a set section counts only after the set is named",
       "[avbases.set.new]\nBaseList = early.set\n[avbases]\nSets = new\n"
       "[avbases.set.new]\nBaseList = late.set\nDownloadIndex = new.qvb\nExtends = standard\n",
       true, true, true,
       "standard:orv.set:orv.qvb:;extended:orv_ext.set:orv.qvb:standard,;new:late.set:new.qvb:standard,;"},
      {"a built-in set keeps what its section does not change", "[avbases.set.extended]\nBaseList = mine.set\n",
       true, true, true, "standard:orv.set:orv.qvb:;extended:mine.set:orv.qvb:standard,;"},
      {"extensions append and unknown names are removed",
       "[avbases.set.standard]\nExtends = extended, ghost\nExtends=\tstandard\n", true, true, false,
       "standard:orv.set:orv.qvb:extended,standard,;extended:orv_ext.set:orv.qvb:standard,;"},
      {"absent values read as empty texts",
       "[avbases]\nSets = \t, ,\n[avbases.set.extended]\nExtends =\nBaseList = # none\n", true, true, false,
       "standard:orv.set:orv.qvb:;"},
      {"a header with blanks names no section", "[ avbases ]\nSets = standard\n[avbases.set.extended ]\nx\n",
       true, true, true, kBuiltIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so a file left by the case before must go. The result is ignored
    // because there may be none.
    std::remove(dir_.file("scansets.cfg").c_str());
    if (c.text != nullptr) {
      if (c.sign)
        WriteSigned(c.text);
      else
        Write("scansets.cfg", c.text);
    }
    libav::TBaseSets sets;
    // A refused file gives false here but leaves the built-in sets in place, so Validate can be
    // true when this is false.
    EXPECT_EQ(sets.Load(io_, dir_.path().c_str()), c.loaded);
    EXPECT_EQ(sets.FileLoaded(), c.loaded);
    // Validate repairs the list as well as judging it, so the sets are described after it. With
    // "Sets = standard" and no section for it, standard ends up empty and is removed, extended
    // loses its link to standard, and the result is false. An unknown extension such as ghost is
    // also dropped and gives false.
    EXPECT_EQ(sets.Validate(), c.valid);
    EXPECT_EQ(Describe(sets.Sets()), c.sets);
  }
}

TEST(BaseSets, FindAndResetKeepTheBuiltInOrder) {
  libav::TBaseSets sets;
  EXPECT_FALSE(sets.Load(nullptr, nullptr));
  // Names must match whole and in case: neither a prefix nor a capital letter finds standard.
  EXPECT_EQ(sets.Find("standar"), nullptr);
  EXPECT_EQ(sets.Find("Standard"), nullptr);
  ASSERT_NE(sets.Find("extended"), nullptr);
  EXPECT_STREQ(sets.Find("extended")->BaseList.c_str(), "orv_ext.set");
  // An existing name is overwritten in its place, and the null last argument clears its extension
  // of standard. A new name goes to the end.
  sets.AddDefault("extended", "a.set", "b.qvb", nullptr);
  sets.AddDefault("third", "c.set", "d.qvb", "extended");
  EXPECT_EQ(Describe(sets.Sets()), "standard:orv.set:orv.qvb:;extended:a.set:b.qvb:;third:c.set:d.qvb:extended,;");
  sets.Reset();
  EXPECT_EQ(Describe(sets.Sets()), kBuiltIn);
}

}  // namespace
