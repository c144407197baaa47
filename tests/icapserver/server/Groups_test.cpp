#include "icapserver/server/Groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icapserver/server/Error.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/IcapConfig.h"
#include "tests/icapserver/icap/IcapTestLog.h"

namespace IcapServer {
namespace {

typedef MoxConfig::Config::section_icapserver_groups_s Entry;

Entry Group(const std::string& name, uint32_t priority, const std::vector<std::string>& clientip,
            const std::vector<std::string>& url = {".*"}) {
  Entry entry;
  entry.group = name;
  entry.priority = priority;
  entry.clientip = clientip;
  entry.url = url;
  return entry;
}

// The default group as the configuration gives it when the section sets
// nothing.
Entry DefaultGroup(uint32_t priority = 0) { return Group("", priority, {".*"}); }

TEST(GroupsTest, RequestsFindTheirGroupInPriorityOrder) {
  const Groups groups({
      DefaultGroup(),
      Group("prefix", 10, {"10.0.0.0/8"}),
      Group("exact", 20, {"192.168.1.5"}),
      Group("pattern", 15, {"192.168.1.*"}),
      Group("intranet", 30, {"10.0.0.7/32"}, {"^http://intranet/"}),
      Group("open", 25, {".*"}, {"^http://open/"}),
      // Equal priorities: configuration order decides, not the name.
      Group("b_listed_first", 40, {"172.16.0.0/255.255.0.0"}, {"^http://same/"}),
      Group("a_listed_second", 40, {"172.16.0.0/16"}, {"^http://same/"}),
  });
  struct Case {
    const char* ip;
    const char* url;
    const char* group;
  } cases[] = {
      {"10.1.2.3", "http://a/", "prefix"},
      {"11.0.0.1", "http://a/", ""},
      {"192.168.1.5", "http://a/", "exact"},
      // The pattern is a regular expression: its dots match any character
      // and it is found anywhere in the text.
      {"192.168.1.50", "http://a/", "pattern"},
      {"10.192.168.1.2", "http://a/", "pattern"},
      {"192x168y1z", "http://a/", "pattern"},
      {"10.0.0.7", "http://intranet/x", "intranet"},
      {"10.0.0.8", "http://intranet/x", "prefix"},
      // URL patterns are matched with case.
      {"10.0.0.7", "HTTP://INTRANET/x", "prefix"},
      {"172.16.3.4", "http://same/", "b_listed_first"},
      {"172.17.3.4", "http://same/", ""},
      // An address that is not IPv4 text never reaches a group through its
      // addresses or networks; address patterns still see its text.
      {"-", "http://intranet/x", ""},
      {"-", "http://open/x", "open"},
      {"", "http://intranet/x", ""},
      {"intranet.example", "http://intranet/x", ""},
      {"::ffff:10.0.0.7", "http://intranet/x", ""},
      {"10.0.0.7 ", "http://intranet/x", ""},
      {"host.192.168.1.9", "http://a/", "pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.url);
    EXPECT_EQ(c.group, groups.Get_group_name(c.ip, c.url));
  }
  // The whole address text counts, also past a NUL byte.
  EXPECT_EQ("", groups.Get_group_name(std::string("10.0.0.7\0x", 10), "http://intranet/x"));
}

// One group "g" with one `clientip` text, above the default group.
std::string GroupOf(const std::string& clientip, const std::string& address) {
  return Groups({DefaultGroup(), Group("g", 1, {clientip})}).Get_group_name(address, "http://a/");
}

TEST(GroupsTest, NetworksByPrefixAndByMask) {
  struct Case {
    const char* clientip;
    const char* address;
    bool in_group;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/255.0.0.0", "10.1.2.3", true},
      {"10.0.0.0/255.0.0.0", "11.0.0.1", false},
      // The network keeps its address as written; the mask decides.
      {"10.1.2.3/8", "10.9.9.9", true},
      {"10.0.0.7/32", "10.0.0.7", true},
      {"10.0.0.7/32", "10.0.0.6", false},
      {"10.0.0.0/0", "200.1.1.1", true},
      {"10.0.0.0/", "200.1.1.1", true},
      // A mask that is not contiguous is taken as it is.
      {"10.0.0.5/255.0.0.255", "10.7.7.5", true},
      {"10.0.0.5/255.0.0.255", "10.7.7.6", false},
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.50", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.clientip) + " " + c.address);
    EXPECT_EQ(c.in_group ? "g" : "", GroupOf(c.clientip, c.address));
  }
}

TEST(GroupsTest, EqualPrioritiesKeepConfigurationOrderInLargeTables) {
  // More groups than a short insertion sort would cover.
  std::vector<Entry> entries = {DefaultGroup(3)};
  for (int i = 0; i < 40; ++i) entries.push_back(Group("g" + std::to_string(i), i % 2 == 0 ? 3 : 1, {".*"}));
  const Groups groups(entries);
  ASSERT_EQ(41u, groups.Table().size());
  std::vector<std::string> order;
  for (const Groups::group_type& group : groups.Table()) order.push_back(group.name);
  std::vector<std::string> expected = {""};
  for (int i = 0; i < 40; i += 2) expected.push_back("g" + std::to_string(i));
  for (int i = 1; i < 40; i += 2) expected.push_back("g" + std::to_string(i));
  EXPECT_EQ(expected, order);
  // The default group keeps its defaults and comes first: it takes
  // everything.
  EXPECT_EQ("", groups.Get_group_name("10.0.0.1", "http://a/"));
}

TEST(GroupsTest, UnusableEntriesStopTheBuild) {
  struct Case {
    std::vector<Entry> entries;
    const char* text;
  } cases[] = {
      {{DefaultGroup(), Group("g", 1, {"10.0.0.0/33"})}, "Invalid netmask /33 set for group g"},
      {{DefaultGroup(), Group("g", 1, {"10.0.0.0/-1"})}, "Invalid netmask /-1 set for group g"},
      {{DefaultGroup(), Group("g", 1, {"192.168.1"})}, "Invalid ip 192.168.1 in the group g"},
      {{DefaultGroup(), Group("g", 1, {"10.0.0/8"})}, "Invalid network 10.0.0 in the group g"},
      {{DefaultGroup(), Group("g", 1, {"10.0.0.0/255.0.0"})}, "Invalid netmask 255.0.0 in the group g"},
      {{DefaultGroup(), Group("g", 1, {"10.0.0.0/abc"})}, "Invalid netmask abc in the group g"},
      {{DefaultGroup(), Group("g", 1, {"(10"})}, "Invalid pattern (10"},
      {{DefaultGroup(), Group("g", 1, {".*"}, {"["})}, "Invalid pattern ["},
      {{DefaultGroup(), Group("g", 1, {".*"}, {"^http://a/", ""})},
       "Empty URL in group description is prohibited"},
      // The default group's name is empty, so its texts end with a blank.
      {{Group("", 0, {"1.2.3"})}, "Invalid ip 1.2.3 in the group "},
      // The first bad text ends the build: addresses before URLs, groups in
      // order.
      {{DefaultGroup(), Group("g", 1, {"1.2.3"}, {"["}), Group("h", 1, {"("})},
       "Invalid ip 1.2.3 in the group g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Groups groups(c.entries);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(66, e.code);
      EXPECT_STREQ(c.text, e.what());
    }
  }
}

TEST(GroupsTest, BuildsFromTheProcessConfigurationAndTraces) {
  icaptest::TestLog log(11);
  Log = log.log();
  Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
  Config->icapserver_groups = {DefaultGroup(), Group("lab", 1, {"10.0.0.0/8"})};
  const Groups groups;
  EXPECT_EQ("lab", groups.Get_group_name("10.0.0.1", "http://a/"));
  Config.reset();
  Log.reset();
  EXPECT_TRUE(log.Contains("fill_groups: process group=lab begin"));
  EXPECT_TRUE(log.Contains("parse_ip: net=10.0.0.0/8"));
  // The per-network line shows the raw 32-bit values.
  EXPECT_TRUE(log.Contains("ip=100000a mask=ff net=a"));
}

}  // namespace
}  // namespace IcapServer
