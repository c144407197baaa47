/*
 * Checks how a client address and URL select a group, and how that group's rules decide whether a
 * body is scanned and up to which size. Configure installs the process-wide Config and Groups_,
 * and constructing a Filter then fills the static table Filter::filters with compiled patterns.
 * Since that table outlives a Filter, it has to be cleared before a new configuration can take
 * effect. The last test checks the lookup of a group's entry by itself, without this shared state.
 */
#include "icapserver/server/Filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icapserver/server/Error.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/GroupParams.h"
#include "icapserver/server/Groups.h"
#include "tests/icapserver/icap/IcapTestLog.h"

namespace IcapServer {
namespace {

typedef MoxConfig::Config::section_icapserver_filter_s FilterEntry;
typedef MoxConfig::Config::section_icapserver_groups_s GroupEntry;

// The two lists have the same type, so swapping them would still compile: MIME patterns come
// first, URL patterns second.
FilterEntry Rules(const std::string& group, const std::vector<std::string>& mime,
                  const std::vector<std::string>& url, uint32_t max_length) {
  FilterEntry entry;
  entry.group = group;
  entry.excludemimetype = mime;
  entry.excludeurl = url;
  entry.maxreqlength = max_length;
  return entry;
}

// The URL pattern accepts everything, which leaves the client address and the priority to decide
// between groups.
GroupEntry FilterGroup(const std::string& name, uint32_t priority, const std::string& clientip) {
  GroupEntry entry;
  entry.group = name;
  entry.priority = priority;
  entry.clientip = {clientip};
  entry.url = {".*"};
  return entry;
}

// The process-wide configuration, groups and filter table of one test.
class FilterTest : public ::testing::Test {
 protected:
  FilterTest() {
    Log = log.log();
    Filter::filters.clear();
  }
  // Members are destroyed after this body has run, so Log is released while the log object still
  // exists.
  ~FilterTest() override {
    Filter::filters.clear();
    Groups_.reset();
    Config.reset();
    Log.reset();
  }

  // Config receives its entries before Groups is constructed, since that constructor takes no
  // arguments. The filter table is left alone, so a test that configures twice must clear it in
  // between.
  void Configure(const std::vector<GroupEntry>& groups, const std::vector<FilterEntry>& filters) {
    Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
    Config->icapserver_groups = groups;
    Config->icapserver_filter = filters;
    Groups_.reset(new Groups());
  }

  // What the connection makes of a message: "mime" or "url" when its body
  // passes unscanned, else "scan" and the size limit.
  static std::string Decide(const std::string& ip, const std::string& url, const std::string& content_type) {
    // The MIME rules are asked first, so a message that both lists exclude counts as "mime". Note
    // that Filter takes the URL before the address, the reverse of this function.
    const Filter filter(url, ip);
    if (filter.ExcludeMime(content_type)) return "mime";
    if (filter.ExcludeUrl()) return "url";
    return "scan " + std::to_string(filter.MaxReqLength());
  }

  icaptest::TestLog log{9};
};

TEST_F(FilterTest, ExclusionsAndLimitsPerGroup) {
  Configure({FilterGroup("", 0, ".*"), FilterGroup("strict", 1, "10.0.0.0/8"),
             FilterGroup("nofilter", 1, "11.0.0.0/8"), FilterGroup("big", 1, "12.0.0.0/8")},
            {Rules("", {"text/html", "image/", "TEXT/PLAIN"}, {"\\.iso$", "\\.ZIP$"}, 1000),
             Rules("strict", {"^text/html$", "^$"}, {}, 0), Rules("big", {}, {}, 4294967295u)});
  struct Case {
    const char* ip;
    const char* url;
    const char* content_type;
    const char* decision;
  } cases[] = {
      // The whole Content-Type value is tested, parameters included.
      {"1.1.1.1", "http://a/", "text/html; charset=UTF-8", "mime"},
      {"1.1.1.1", "http://a/", "image/gif", "mime"},
      {"1.1.1.1", "http://a/", "image/gif; q=1", "mime"},
      {"1.1.1.1", "http://a/", "text/plain", "scan 1000"},
      {"1.1.1.1", "http://a/", "", "scan 1000"},
      {"1.1.1.1", "http://a/x.iso", "application/octet-stream", "url"},
      {"1.1.1.1", "http://a/x.iso?session=1", "application/octet-stream", "scan 1000"},
      {"1.1.1.1", "http://a/x.zip", "application/zip", "scan 1000"},
      // An anchored pattern does not see past the parameters; only a
      // pattern that matches the empty text excludes an absent type.
      {"10.1.1.1", "http://a/", "text/html; charset=UTF-8", "scan 0"},
      {"10.1.1.1", "http://a/", "text/html", "mime"},
      {"10.1.1.1", "http://a/", "", "mime"},
      {"10.1.1.1", "http://a/x.iso", "application/x", "scan 0"},
      // A group without a filter entry takes the default group's rules.
      {"11.1.1.1", "http://a/x.iso", "application/x", "url"},
      {"11.1.1.1", "http://a/", "application/x", "scan 1000"},
      // The limit is the full unsigned 32-bit value, never negative.
      {"12.1.1.1", "http://a/", "text/html", "scan 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.url + " " + c.content_type);
    EXPECT_EQ(c.decision, Decide(c.ip, c.url, c.content_type));
  }
  // The log gathers the lines of all cases, so it is searched once after the loop.
  EXPECT_TRUE(log.Contains("No nofilter group found, apply default group"));
  EXPECT_TRUE(log.Contains("ip=1.1.1.1 url=http://a/x.iso URL filtered"));
  EXPECT_TRUE(log.Contains("ip=10.1.1.1 url=http://a/ MIME filtered"));
}

TEST_F(FilterTest, UnsetKeysExcludeNothing) {
  // The configuration's default for both lists is one empty text.
  Configure({FilterGroup("", 0, ".*")}, {Rules("", {""}, {""}, 0)});
  // An empty regular expression matches every text, so if it were compiled as a pattern, each
  // message would be excluded as "mime".
  EXPECT_EQ("scan 0", Decide("1.1.1.1", "http://a/", ""));
  // A client address of "-" and an empty URL must still get an answer.
  EXPECT_EQ("scan 0", Decide("-", "", "text/html"));
}

TEST_F(FilterTest, PatternsAreCompiledOncePerConfiguration) {
  Configure({FilterGroup("", 0, ".*")}, {Rules("", {}, {"\\.iso$"}, 0)});
  EXPECT_EQ("url", Decide("1.1.1.1", "http://a/x.iso", ""));
  // Later questions use the table, not the configuration's texts.
  Config->icapserver_filter[0].excludeurl = {"("};
  // "(" is not a valid expression, so compiling the list again would fail instead of answering
  // "url".
  EXPECT_EQ("url", Decide("1.1.1.1", "http://a/x.iso", ""));

  // A start with a new configuration empties the table first.
  Filter::filters.clear();
  Configure({FilterGroup("", 0, ".*")}, {Rules("", {}, {"\\.exe$"}, 0)});
  // The old \.iso$ pattern would still give "url" here if the table had kept it.
  EXPECT_EQ("scan 0", Decide("1.1.1.1", "http://a/x.iso", ""));
  EXPECT_EQ("url", Decide("1.1.1.1", "http://a/x.exe", ""));
}

TEST_F(FilterTest, InvalidPatternStopsTheFill) {
  struct Case {
    std::vector<FilterEntry> entries;
  } cases[] = {
      {{Rules("", {}, {"["}, 0)}},
      {{Rules("", {"text/html"}, {}, 0), Rules("g", {}, {"["}, 0)}},
      {{Rules("", {"["}, {"\\.iso$"}, 0)}},
  };
  for (const Case& c : cases) {
    // A table that is already filled is not compiled again, so each case has to start with an
    // empty one.
    Filter::filters.clear();
    Configure({FilterGroup("", 0, ".*"), FilterGroup("g", 1, "10.0.0.0/8")}, c.entries);
    try {
      // The constructor fills the table, so the error for a bad pattern surfaces here, even when
      // the pattern belongs to a later entry.
      Filter filter("http://a/", "10.0.0.1");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(66, e.code);
      EXPECT_STREQ("Invalid pattern [", e.what());
    }
    // Nothing of the faulty entry was added.
    EXPECT_EQ(0u, Filter::filters.count(c.entries.back().group));
  }
}

// Calls fill_filter directly, so no Config is needed. The second entry for the same group is
// ignored, neither replacing the first nor adding its pattern to it.
TEST_F(FilterTest, FillKeepsTheFirstEntryOfAGroup) {
  Filter::fill_filter(Rules("", {}, {"^first$"}, 0));
  Filter::fill_filter(Rules("", {}, {"^second$"}, 0));
  ASSERT_EQ(1u, Filter::filters.size());
  ASSERT_EQ(1u, Filter::filters[""].url_patterns.size());
  EXPECT_EQ("^first$", Filter::filters[""].url_patterns[0].Pattern());
}

TEST(GroupParamsTest, EntryOfTheGroupElseTheDefaultGroup) {
  // Each entry has its own limit, so the number returned tells which one was chosen: "a" gives 2,
  // "A" gives 3, and the unknown "b" falls back to the unnamed group's 1.
  const std::vector<FilterEntry> entries = {Rules("", {}, {}, 1), Rules("a", {}, {}, 2),
                                            Rules("A", {}, {}, 3)};
  EXPECT_EQ(2u, get_group_params(entries, "a").maxreqlength);
  EXPECT_EQ(3u, get_group_params(entries, "A").maxreqlength);
  EXPECT_EQ(1u, get_group_params(entries, "b").maxreqlength);
  EXPECT_EQ(1u, get_group_params(entries, "").maxreqlength);
  // With no entries there is no default group to fall back on, and the limit is 0.
  EXPECT_EQ(0u, get_group_params(std::vector<FilterEntry>(), "a").maxreqlength);
}

}  // namespace
}  // namespace IcapServer
