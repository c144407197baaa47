#include "icapserver/icap/UniqueName.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace ICAP_Parser {
namespace {

// Runs the tests of this file in UTC so that fixed clock values give fixed
// symbols; restores the zone afterwards.
class UniqueNameTest : public ::testing::Test {
 protected:
  static time_t At(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
  }

  // The manager's pattern for the body files of a dead child.
  static std::regex DeadChildPattern(int pid) {
    char digits[32];
    snprintf(digits, sizeof digits, "%.5d", pid);
    return std::regex(std::string(".{10}") + digits + "[sm]b", std::regex::extended);
  }

  testsupport::ScopedTimeZone zone_{"UTC0"};
};

TEST_F(UniqueNameTest, SymbolsFollowLocalTimeAndPid) {
  const time_t t = At(2026, 12, 13, 7, 5, 9);
  make_unic_name(t - 1, 1, true);  // a fresh second for the next call
  EXPECT_EQ("6BD759g00004242", make_unic_name(t, 4242, true));
  // Last symbols of the alphabet: year 2019 (119 % 60 = 59), pid 59.
  const time_t late = At(2019, 1, 31, 23, 59, 59);
  EXPECT_EQ("x0VNxxx000", make_unic_name(late, 59, false));
}

TEST_F(UniqueNameTest, CounterRunsWithinOneSecondAcrossBothForms) {
  const time_t t = At(2026, 12, 13, 7, 5, 9);
  struct Case {
    time_t now;
    bool with_pid;
    const char* expected;
  } cases[] = {
      {t, true, "6BD759g00004242"}, {t, true, "6BD759g00104242"},     {t, false, "6BD759g002"},
      {t, true, "6BD759g00304242"}, {t + 1, true, "6BD75Ag00004242"}, {t + 1, false, "6BD75Ag001"},
  };
  make_unic_name(t - 5, 4242, true);
  for (const Case& c : cases) EXPECT_EQ(c.expected, make_unic_name(c.now, 4242, c.with_pid));
}

TEST_F(UniqueNameTest, LongCountersAndPidsKeepTheDeadChildPatternMatching) {
  const time_t t = At(2026, 1, 2, 3, 4, 5);
  make_unic_name(t - 1, 7, true);
  std::string name;
  for (int i = 0; i <= 1000; ++i) name = make_unic_name(t, 7, true);
  EXPECT_EQ("6023457100000007", name);
  EXPECT_TRUE(std::regex_search(name + "sb", DeadChildPattern(7)));
  EXPECT_FALSE(std::regex_search(name + "sb", DeadChildPattern(8)));

  const std::string big = make_unic_name(t + 1, 1234567, true);
  EXPECT_EQ("1234567", big.substr(big.size() - 7));
  EXPECT_EQ(17u, big.size());
  EXPECT_TRUE(std::regex_search(big + "mb", DeadChildPattern(1234567)));
}

TEST_F(UniqueNameTest, LeapSecondKeepsTheFullLength) {
  // Only a zone with leap seconds reports a second of 60.
  if (access("/usr/share/zoneinfo/right/UTC", R_OK) != 0) GTEST_SKIP() << "no zone with leap seconds";
  setenv("TZ", "right/UTC", 1);
  tzset();
  // The leap second at the end of 2016 lies a few dozen seconds after the
  // POSIX value of 2017-01-01 00:00:00 in this zone's counting.
  time_t leap = 0;
  for (time_t t = 1483228800; t < 1483228800 + 60 && leap == 0; ++t) {
    struct tm local;
    localtime_r(&t, &local);
    if (local.tm_sec == 60) leap = t;
  }
  ASSERT_NE(0, leap);
  make_unic_name(leap - 1, 4242, true);
  const std::string at_leap = make_unic_name(leap, 4242, true);
  const std::string before = make_unic_name(leap - 1, 4242, true);
  // 2016 (116 % 60 = 56, "u"), December, 31st, 23:59:60, pid 4242 ("g").
  EXPECT_EQ("uBVNxyg00004242", at_leap);
  EXPECT_EQ("uBVNxxg00004242", before);
  EXPECT_TRUE(is_body_file_of(at_leap + "sb", 4242));
}

// The manager's matcher takes every body file name that the generator makes
// for a pid, whatever the length of its counter or pid, and nothing else.
TEST_F(UniqueNameTest, BodyFileMatcherTakesEveryGeneratedNameOfThePid) {
  const time_t t = At(2026, 12, 14, 16, 59, 59);
  for (int pid : {7, 4242, 12345, 99999, 100000, 1234567}) {
    SCOPED_TRACE(pid);
    make_unic_name(t - 1, pid, true);  // a fresh second: the counter starts at 0
    for (int n = 0; n <= 10050; ++n) {
      const std::string name = make_unic_name(t, pid, true);
      // Three-digit counters, the first four-digit ones and the first
      // five-digit ones.
      if (n > 3 && (n < 995 || n > 1005) && (n < 9995 || n > 10005)) continue;
      SCOPED_TRACE(name);
      EXPECT_TRUE(is_body_file_of(name + "sb", pid));
      EXPECT_TRUE(is_body_file_of(name + "mb", pid));
      EXPECT_FALSE(is_body_file_of(name + "sb", pid + 1));
      EXPECT_FALSE(is_body_file_of(name + "sb", pid + 60)) << "same pid symbol, other pid";
      EXPECT_FALSE(is_body_file_of(name + "xb", pid));
      EXPECT_FALSE(is_body_file_of(name, pid));
      EXPECT_FALSE(is_body_file_of(name + "sb~", pid));
      EXPECT_FALSE(is_body_file_of("." + name + "sb", pid));
    }
  }
}

TEST_F(UniqueNameTest, BodyFileMatcherRefusesNearMisses) {
  const struct {
    const char* name;
    int pid;
    bool match;
  } cases[] = {
      {"6BE GxG00004242sb", 4242, false},    // a symbol outside the alphabet
      {"6BEGx0g00004242sb", 4242, true},     // the generator's shape
      {"6BEGx0g0004242sb", 4242, false},     // pid not written with five digits
      {"6BEGx0g0000004242sb", 4242, false},  // counter "0000": never written so
      {"6BEGx0g100004242sb", 4242, true},    // counter 1000
      {"6BEGx0g1234504242sb", 4242, true},   // counter 12345
      {"6BEGx0g00042420sb", 42420, false},   // wrong pid symbol for 42420
      {"6BEGx0g00004242sb", 424, false},     // a prefix of the pid: "00424" does not end the name
      {"6BEGx0400000424sb", 424, true},      // pid 424 is "00424"
      {"6BEGx04000000424sb", 424, false},    // counter "0000" again
      {"6BEGx0g00012345sb", 2345, false},    // pid 2345 is "02345"
      {"6BEGx0f00012345sb", 12345, false},   // symbol of 12345 % 60 = 45 is "j", not "f"
      {"6BEGx0j00012345sb", 12345, true},
      {"6BEGx0j00012345SB", 12345, false},
      {"6BEGxyj00012345sb", 12345, true},  // leap second
      {"6BEGx0j00012345sbsb", 12345, false},
      {"6BEGx0j12345678901234512345sb", 12345, false},  // a counter longer than 32 bits
      {"6BEGx0g00004242sb", -4242, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.match, is_body_file_of(c.name, c.pid));
  }
}

TEST_F(UniqueNameTest, RealNamesHaveTheirShape) {
  const std::string name = get_unic_name();
  const std::string short_name = get_short_unic_name();
  char pid[32];
  snprintf(pid, sizeof pid, "%.5d", static_cast<int>(getpid()));
  const std::regex alphabet("[0-9A-Za-x]{7}[0-9]{3,}");
  EXPECT_TRUE(std::regex_match(name.substr(0, name.size() - strlen(pid)), alphabet)) << name;
  EXPECT_EQ(pid, name.substr(name.size() - strlen(pid)));
  EXPECT_TRUE(std::regex_match(short_name, alphabet)) << short_name;
  EXPECT_EQ(10u, short_name.size());
  EXPECT_TRUE(std::regex_search(name + "sb", DeadChildPattern(getpid())));
}

TEST_F(UniqueNameTest, NamesAreUniqueAcrossProcesses) {
  const int kChildren = 3;
  const int kNames = 200;
  std::vector<int> pipes;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      std::string all;
      for (int n = 0; n < kNames; ++n) all += get_unic_name() + "\n";
      ssize_t off = 0;
      while (off < static_cast<ssize_t>(all.size())) {
        ssize_t w = write(fds[1], all.data() + off, all.size() - off);
        if (w <= 0) _exit(1);
        off += w;
      }
      _exit(0);
    }
    close(fds[1]);
    pipes.push_back(fds[0]);
    pids.push_back(pid);
  }
  std::set<std::string> names;
  size_t total = 0;
  for (int n = 0; n < kNames; ++n, ++total) names.insert(get_unic_name());
  for (int fd : pipes) {
    std::string data;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) data.append(buf, r);
    close(fd);
    size_t start = 0, end;
    while ((end = data.find('\n', start)) != std::string::npos) {
      names.insert(data.substr(start, end - start));
      ++total;
      start = end + 1;
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(static_cast<size_t>(kNames * (kChildren + 1)), total);
  EXPECT_EQ(total, names.size());
}

}  // namespace
}  // namespace ICAP_Parser
