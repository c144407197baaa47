// The check result: result flags to verdicts, verdict words and their
// names, and the split of a reply's name texts into the four lists.
#include "icapserver/engineservice/MoxCheckResult.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "icapserver/comm/Comm.h"
#include "icapserver/engineservice/ServerLocal.h"

namespace {

typedef std::vector<std::string> Names;

TEST(CheckResultTest, ResultFlagsMapToVerdictsAndNoFailureReadsClean) {
  const struct {
    uint32_t flags;
    bool cure_refused;
    MoxScanRes verdict;
  } cases[] = {
      {0x0000, false, MOX_RES_OK},
      {0x1000, false, MOX_RES_OK},          // no action asked, nothing found
      {0x0001, false, MOX_RES_OK},          // only bits outside the table
      {0x1020, false, MOX_RES_NO_ACTION},   // not cured, no action, no detection
      {0x0024, false, MOX_RES_NOT_CURED},   // not cured is tested before detected
      {0x1024, false, MOX_RES_NOT_CURED},   // a detection never passes as "no action"
      {0x1028, false, MOX_RES_NOT_CURED},
      {0x0020, false, MOX_RES_NOT_CURED},
      {0x000C, false, MOX_RES_CURED},
      {0x0014, false, MOX_RES_INFECTED},    // cured with fewer cured names
      {0x1010, false, MOX_RES_INFECTED},
      {0x0004, false, MOX_RES_INFECTED},
      {0x00C0, false, MOX_RES_WARNING},
      {0x0380, false, MOX_RES_SUSPICION},
      {0x0300, false, MOX_RES_CORRUPTED},   // corrupted before protected
      {0x0500, false, MOX_RES_PROTECTED},
      {0x0C00, false, MOX_RES_DELETED},
      {0x0800, false, MOX_RES_ERROR},
      {0x2000, false, MOX_RES_ERROR},       // an unreliable scan without a detection
      {0x3000, false, MOX_RES_ERROR},
      {0x2200, false, MOX_RES_ERROR},
      {0x2004, false, MOX_RES_INFECTED},
      {0x2040, false, MOX_RES_WARNING},
      {0x0004, true, MOX_RES_NOT_CURED},    // detected, and the backup before its cure failed
      {0x0000, true, MOX_RES_NOT_CURED},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.verdict, MoxVerdictFromFlags(c.flags, c.cure_refused))
        << std::hex << c.flags << " cure_refused=" << c.cure_refused;
  // A record that nobody filled is a failed scan.
  EXPECT_EQ(MOX_RES_ERROR, MoxCheckResult().verdict);
}

TEST(CheckResultTest, VerdictWordsAndTheNamesShownWithThem) {
  MoxCheckResult result;
  result.warning_names = {"w"};
  result.infected_names = {"i"};
  result.suspicious_names = {"s"};
  result.cured_names = {"c"};
  const struct {
    int32_t verdict;
    const char* word;
    const Names* names;
  } cases[] = {
      {0, "OK", nullptr},         {1, "INFECTED", &result.infected_names}, {2, "CURED", &result.cured_names},
      {3, "INFECTED", &result.infected_names}, {4, "OK", nullptr},          {5, "WARNING", &result.warning_names},
      {6, "SUSPICION", &result.suspicious_names}, {7, "PROTECTED", nullptr}, {8, "CORRUPTED", nullptr},
      {9, "OK", nullptr},         {10, "ERROR", nullptr},                  {11, "ERROR", nullptr},
      {-1, "ERROR", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.word, MoxScanResWord(c.verdict)) << c.verdict;
    result.verdict = static_cast<MoxScanRes>(c.verdict);
    EXPECT_EQ(c.names, MoxScanResNames(result)) << c.verdict;
  }
}

TEST(CheckResultTest, NameTextsSplitAtEverySingleBlank) {
  const struct {
    const char* text;
    Names names;
  } cases[] = {
      {"EICAR-Test-File", {"EICAR-Test-File"}},
      {"one two", {"one", "two"}},
      {"one  two", {"one", "", "two"}},
      {"one ", {"one", ""}},
      {" one", {"", "one"}},
      {"x", {}},  // a lone name shorter than two characters
      {"xy", {"xy"}},
      {" ", {"", ""}},
  };
  for (const auto& c : cases) {
    Names names;
    MoxSplitNames(c.text, names);
    EXPECT_EQ(c.names, names) << '"' << c.text << '"';
  }
  Names names = {"kept"};
  MoxSplitNames("a b", names);
  EXPECT_EQ(Names({"kept", "a", "b"}), names);
  MoxSplitNames(nullptr, names);
  EXPECT_TRUE(names.empty());
}

char* CommText(const char* text) {
  char* copy = static_cast<char*>(comm_malloc(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

TEST(CheckResultTest, AReplyFillsTheListsByTextPosition) {
  CheckResultLocal reply = {1, 4096, MOX_RES_INFECTED, CommText("Warn.A"), CommText("Virus.B Virus.C"),
                            CommText("Susp.D"), nullptr};
  MoxCheckResult result;
  result.Fill(reply, true);
  EXPECT_EQ(1u, result.flag);
  EXPECT_EQ(MOX_RES_INFECTED, result.verdict);
  EXPECT_EQ(Names({"Warn.A"}), result.warning_names);
  EXPECT_EQ(Names({"Virus.B", "Virus.C"}), result.infected_names);
  EXPECT_EQ(Names({"Susp.D"}), result.suspicious_names);
  EXPECT_TRUE(result.cured_names.empty());
  EXPECT_EQ(nullptr, reply.text1);  // released
  EXPECT_EQ(nullptr, reply.text2);

  // A second fill without texts empties the lists; the caller keeps texts
  // it did not ask to be released.
  char* kept = CommText("Cured.E");
  CheckResultLocal second = {0, 0, MOX_RES_CURED, nullptr, nullptr, nullptr, kept};
  result.Fill(second, false);
  EXPECT_EQ(0u, result.flag);
  EXPECT_EQ(MOX_RES_CURED, result.verdict);
  EXPECT_TRUE(result.warning_names.empty());
  EXPECT_TRUE(result.infected_names.empty());
  EXPECT_TRUE(result.suspicious_names.empty());
  EXPECT_EQ(Names({"Cured.E"}), result.cured_names);
  EXPECT_EQ(kept, second.text4);
  comm_free(kept);
}

}  // namespace
