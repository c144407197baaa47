/*
 * Checks the updater's small text helpers and its host name lookup, mostly by running tables of
 * inputs through one function at a time. The lookup tests pass a recording log and a recording
 * journal to ResolveHostName and read back what it wrote, since a cached answer and a fresh one
 * differ only in the logged line. They share the process-wide HostNameCache, whose entries outlive
 * a test, so each test stores names of its own.
 */
#include "updater/helper/updaterStaff.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "updater/helper/HostNameCache.h"

namespace {

// A text is emptied when it is exactly one slash or one backslash. Two separators, or one next to
// a letter, come back unchanged.
TEST(UpdaterStaffTest, StripRootPath) {
  EXPECT_EQ("", StripRootPath("/").GetString());
  EXPECT_EQ("", StripRootPath("\\").GetString());
  for (const char* kept : {"//", "/a", "", "a/", "\\\\"}) {
    EXPECT_EQ(kept, StripRootPath(kept).GetString());
  }
}

TEST(UpdaterStaffTest, IsNetworkSource) {
  struct Case {
    int kind;
    const char* url;
    bool network;
  } cases[] = {
      {2, "", true},
      {2, "/", true},
      {2, "\\", true},
      {2, "/srv/bases/", false},
      {2, "HTTP://host/", true},
      {0, "", false},
      {0, "/", false},
      {0, "http://host/", true},
      {1, "Ftp://host/x", true},
      {1, "ftp:/host", false},
      {0, "https://host/", false},
      {0, "/http://", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.url);
    EXPECT_EQ(c.network, IsNetworkSource(c.kind, c.url));
  }
}

TEST(UpdaterStaffTest, StringToIntegerIsStrict) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"0042", true, 42},
      {"0", true, 0},
      {"2147483647", true, 2147483647},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"12a", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A value no row expects, so a refused text is seen to leave the output untouched. 2147483648
    // is one above the largest 32-bit int and must fail, not wrap.
    int value = -7;
    EXPECT_EQ(c.ok, StringToInteger(c.text, value));
    EXPECT_EQ(c.ok ? c.value : -7, value);
  }
}

// Dates are UTC whatever the local zone: run in a zone far from it.
class DateTextTest : public ::testing::Test {
 private:
  // This zone is 14 hours ahead of UTC. If 01012000 0000 were read as local time, the result would
  // be 946684800 - 50400 = 946634400, and the table would fail.
  testsupport::ScopedTimeZone zone_{"Pacific/Kiritimati"};
};

// Texts are day, month, year, then hour and minute. ParseDate signals failure by 0, CheckDateText
// by an exception with a message; text after the minutes is accepted by both.
TEST_F(DateTextTest, ValidAndInvalidTexts) {
  struct Case {
    const char* text;
    time_t seconds;  // 0: does not read
    const char* error;
  } cases[] = {
      {"01012000 0000", 946684800, nullptr},
      {"31122006 2359", 1167609540, nullptr},
      {"29022008 1230", 1204288200, nullptr},
      {"01012000 0000 trailing text", 946684800, nullptr},
      {"", 0, "No obligatory date value specified"},
      {"2006-12-31", 0, "Invalid date format (2006-12-31)"},
      {"01012000", 0, "Invalid date format (01012000)"},
      {"32012000 0000", 0, "Invalid date format (32012000 0000)"},
      {"01132000 0000", 0, "Invalid date format (01132000 0000)"},
      {"01012000 2500", 0, "Invalid date format (01012000 2500)"},
      {"garbage", 0, "Invalid date format (garbage)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.seconds, ParseDate(c.text));
    if (!c.error) {
      EXPECT_EQ(c.text, CheckDateText(c.text).GetString());
      continue;
    }
    try {
      CheckDateText(c.text);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(c.error, error.what());
    }
  }
}

TEST(UpdaterStaffTest, SplitListDropsEmptyPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {",a, b,,c ", {"a", "b", "c"}}, {"", {}}, {" , ,", {}}, {"one", {"one"}}, {"x y,z", {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with two old items, so the empty inputs show that SplitList replaces the contents and
    // does not append.
    std::vector<STRING> items(2, STRING("stale"));
    SplitList(c.text, items);
    ASSERT_EQ(c.items.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(c.items[i], items[i].GetString());
  }
}

TEST(HostNameCacheTest, AddReplacesAndFindRefusesEmptyNames) {
  HostNameCache& cache = HostNameCache::Instance();
  EXPECT_EQ(&cache, &HostNameCache::Instance());
  uint32_t address = 9;
  EXPECT_FALSE(cache.Add(nullptr, 1));
  EXPECT_FALSE(cache.Add("", 1));
  EXPECT_FALSE(cache.Find(nullptr, address));
  EXPECT_FALSE(cache.Find("", address));
  EXPECT_FALSE(cache.Find("cache-test.example", address));
  // The failed lookups left the caller's 9 in place; ResolveHostName differs and sets 0 on
  // failure.
  EXPECT_EQ(9u, address);

  EXPECT_TRUE(cache.Add("cache-test.example", 1));
  EXPECT_TRUE(cache.Add("cache-test.example", 2));
  ASSERT_TRUE(cache.Find("cache-test.example", address));
  EXPECT_EQ(2u, address);
  EXPECT_FALSE(cache.Find("CACHE-TEST.example", address));  // case counts
}

// Role 0 records event 33 and role 1 event 42, with the host name after the colon, empty here. The
// log may be null: the second call adds an event but no line.
TEST(ResolveHostNameTest, EmptyHostReportsTheEventOfItsRole) {
  RecordingLog log;
  RecordingJournal journal;
  uint32_t address = 77;
  EXPECT_FALSE(ResolveHostName("", address, journal, 0, &log));
  EXPECT_EQ(0u, address);
  EXPECT_FALSE(ResolveHostName("", address, journal, 1, nullptr));
  ASSERT_EQ(2u, journal.events.size());
  EXPECT_EQ("33:", journal.events[0]);
  EXPECT_EQ("42:", journal.events[1]);
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ("helper/updaterStaff|9|Failed to resolve host name: host name is empty", log.lines[0]);
}

TEST(ResolveHostNameTest, DottedAddressIsCachedAndServedFromTheCache) {
  RecordingLog log;
  RecordingJournal journal;
  uint32_t address = 0;
  ASSERT_TRUE(ResolveHostName("10.1.2.3", address, journal, 0, &log));
  EXPECT_EQ(inet_addr("10.1.2.3"), address);
  ASSERT_TRUE(ResolveHostName("10.1.2.3", address, journal, 0, &log));
  EXPECT_EQ(inet_addr("10.1.2.3"), address);
  EXPECT_TRUE(journal.events.empty());
  ASSERT_EQ(2u, log.lines.size());
  EXPECT_EQ("helper/updaterStaff|9|Host name 10.1.2.3 resolved and added to cache, address is: 10.1.2.3",
            log.lines[0]);
  EXPECT_EQ("helper/updaterStaff|9|Hostname 10.1.2.3 resolved from cache, address is: 10.1.2.3",
            log.lines[1]);
}

TEST(ResolveHostNameTest, NameLookupAndFailureIsNotCached) {
  RecordingLog log;
  RecordingJournal journal;
  uint32_t address = 0;
  // From the hosts file: no name server needed.
  ASSERT_TRUE(ResolveHostName("localhost", address, journal, 0, &log));
  EXPECT_EQ(inet_addr("127.0.0.1"), address);

  // Not a valid host name: refused without waiting on a name server.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset each time to show that failure writes 0. The second attempt would be answered from the
    // cache if the first had stored its failure; two journal events show that it was not.
    address = 5;
    EXPECT_FALSE(ResolveHostName("bad name!", address, journal, 1, &log));
    EXPECT_EQ(0u, address);
  }
  ASSERT_EQ(2u, journal.events.size());
  EXPECT_EQ("42:bad name!", journal.events[1]);
  EXPECT_TRUE(log.Has("|Failed to resolve host name 'bad name!', last socket error '")) << log.All();
  EXPECT_FALSE(log.Has("Hostname bad name! resolved from cache")) << log.All();
}

}  // namespace
