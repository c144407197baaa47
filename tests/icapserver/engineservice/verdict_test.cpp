// Verdict classes: the built-in prefixes, "verdicts.ini" with its links
// between sections, and the fall-back to the built-in table.
#include "icapserver/engineservice/verdict.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/moxio/TMoxFileIO.h"
#include "tests/support/TestSupport.h"

namespace {

// Ids are listed verdict, danger, behaviour, while the file's links run the other way, from
// behaviour through verdict to danger.
struct ClassCase {
  const char* name;
  uint32_t verdict, danger, behaviour;
};

// A file-I/O context for the duration of one test.
struct FileIO {
  // The destructor releases the context even when a failed ASSERT returns from the test early.
  FileIO() : io(moxfio_Create()) {}
  ~FileIO() { moxfio_Release(io); }
  TMoxFileIO* io;
};

void ExpectClass(const TMoxVerdicts& verdicts, const ClassCase& c) {
  SCOPED_TRACE(c.name ? c.name : "(null)");
  const MoxVirusClass& cls = verdicts.Resolve(c.name);
  EXPECT_EQ(c.verdict, cls.verdict_id);
  EXPECT_EQ(c.danger, cls.danger_id);
  EXPECT_EQ(c.behaviour, cls.behaviour_id);
}

TEST(VerdictClasses, BuiltInTableMatchesPrefixesCaseKept) {
  TMoxVerdicts verdicts;
  // This gives the same 1, 0, 0 as an unmatched name after loading, so only rows with other
  // numbers prove that a table is in use.
  ExpectClass(verdicts, {"trojan.Win32.X", 1, 0, 0});  // nothing loaded: unmatched
  ASSERT_TRUE(verdicts.UseDefaults());
  // The longer prefix decides: "not-a-virus:AdWare.X" gets verdict 4, while "not-a-virus:Other"
  // gets 0 with the same danger 2. The null and empty names must resolve like an unknown one.
  const ClassCase cases[] = {
      {"exploit.Foo", 3, 1, 0},          {"Exploit.Foo", 1, 0, 0},
      {"not-a-virus:AdWare.X", 4, 2, 0}, {"not-virus:Hoax", 0, 1, 0},
      {"not-a-virus:Other", 0, 2, 0},    {"troj", 1, 0, 0},
      {"ddos.A", 2, 0, 0},               {"hoax.B", 3, 2, 0},
      {"unknown", 1, 0, 0},              {"", 1, 0, 0},
      {nullptr, 1, 0, 0},
  };
  for (const ClassCase& c : cases) ExpectClass(verdicts, c);
}

TEST(VerdictClasses, FileLinksSectionsLongestPrefixFirst) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("verdicts.ini"),
                         "; comment\n"
                         "[Danger]\n"
                         "High = 7\n"
                         "Low = 2\n"
                         "[Verdicts]\n"
                         "Bad = 5, High\n"
                         "Bad = 6, Low\n"  // the later line is the link target
                         "Meh = 9\n"
                         "[Other]\n"
                         "anything = goes\n"
                         "[Behaviour]\n"
                         "worm = 11, Bad\n"
                         "worm.net = 12, Meh\n"
                         "worm = 13, Bad\n"  // the earlier of two equal prefixes wins
                         "alone = 14\n"
                         "minus = -1\n");
  TMoxVerdicts verdicts;
  FileIO file_io;
  ASSERT_EQ(TMoxVerdicts::LOAD_OK, verdicts.Load(file_io.io, dir.file("verdicts.ini").c_str()));
  // "worm.B" takes behaviour 11 from the first "worm" line, follows Bad to the later "6, Low" and
  // Low to 2, giving 6, 2, 11. A chain that stops early leaves zeros: Meh has no danger link, and
  // "alone" has no verdict link. This differs from a name that matches nothing, whose verdict is
  // 1. The value -1 is kept as its unsigned 32-bit form.
  const ClassCase cases[] = {
      {"worm.net.A", 9, 0, 12}, {"worm.B", 6, 2, 11},         {"alone", 0, 0, 14},
      {"minus", 0, 0, 4294967295u}, {"trojan", 1, 0, 0},
  };
  for (const ClassCase& c : cases) ExpectClass(verdicts, c);
}

TEST(VerdictClasses, FaultyFilesFallBackToBuiltInTable) {
  // A link may fail at either step: "Missing" is no verdict name, and "Nowhere" is no danger name.
  // The last number does not fit in 32 bits.
  struct FileCase {
    const char* text;
    int result;
  } cases[] = {
      {"[Behaviour]\nworm = 1 Bad\n", TMoxVerdicts::LOAD_BAD_LINE},
      {"[Behaviour]\nworm = x\n", TMoxVerdicts::LOAD_BAD_LINE},
      {"[Behaviour]\nworm\n", TMoxVerdicts::LOAD_BAD_LINE},
      {"[Behaviour\n", TMoxVerdicts::LOAD_BAD_LINE},
      {"[Behaviour]\nworm = 1, Missing\n", TMoxVerdicts::LOAD_UNRESOLVED},
      {"[Verdicts]\nBad = 1, Nowhere\n[Behaviour]\nworm = 1, Bad\n", TMoxVerdicts::LOAD_UNRESOLVED},
      {"[Behaviour]\nworm = 99999999999\n", TMoxVerdicts::LOAD_BAD_LINE},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("verdicts.ini"), c.text);
    TMoxVerdicts verdicts;
    FileIO file_io;
    EXPECT_EQ(c.result, verdicts.Load(file_io.io, dir.file("verdicts.ini").c_str()));
    // The same object that just failed to load is used again, so nothing left from that attempt
    // may block the fall-back. None of the texts mentions "exploit", so 3, 1, 0 can only come from
    // the built-in table.
    MoxVerdicts_LoadFolder(&verdicts, dir.path());
    ExpectClass(verdicts, {"exploit.X", 3, 1, 0});
  }
  TMoxVerdicts missing;
  FileIO file_io;
  EXPECT_EQ(TMoxVerdicts::LOAD_NO_FILE, missing.Load(file_io.io, "/nonexistent/verdicts.ini"));
  MoxVerdicts_LoadFolder(&missing, "/nonexistent");
  ExpectClass(missing, {"worm", 1, 0, 0});
  // The "worm" result equals that of an empty table; this name is the one that shows the built-in
  // table was loaded.
  ExpectClass(missing, {"url.X", 0, 1, 0});
}

}  // namespace
