#include "icapserver/config/ConfigParams.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>

#include "icapserver/config/ConfigError.h"
#include "icapserver/config/ParamsIter.h"
#include "tests/icapserver/config/ConfigTestUtil.h"
#include "tests/support/TestSupport.h"

using configtest::Dump;
using configtest::Outcome;
using configtest::Parse;
using MoxConfig::ConfigError;
using MoxConfig::ParamsIter;

namespace {

// A view on a tree built from its text form, with the section name "sec".
struct View {
  // params has to stay declared before iter: members are built in declaration order, and iter
  // takes the address of a tree that Parse must already have filled.
  explicit View(const std::string& tree) : params(Parse(tree)), iter(&params) { iter.SetSectionName("sec"); }
  QVPARAM::Params params;
  ParamsIter iter;
};

// sin_port is kept in network byte order, so ntohs has to turn it back before it is printed;
// without it port 80 would read as 20480 on a little-endian host.
std::string AddressText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

TEST(ConfigParamsTest, LookupIndexesAndDefaults) {
  // The tree holds one text, one list and one group, since the getters treat these three kinds of
  // value differently.
  View v("{one='a',three=['x','y','z'],grp={k='v'}}");
  ParamsIter& p = v.iter;
  EXPECT_EQ("a", p.GetString("one", nullptr, 0));
  // A single text acts as a list of one item: index 0 finds it and index 1 is past the end, which
  // gives code 4 with an empty text.
  EXPECT_EQ("4 [sec] one: ", Outcome([&] { p.GetString("one", nullptr, 1); }));
  // A negative index is past the end too, for a key and for a default.
  EXPECT_EQ("4 [sec] three: ", Outcome([&] { p.GetString("three", nullptr, -1); }));
  EXPECT_EQ("4 [sec] missing: ", Outcome([&] { p.GetString("missing", "d", -1); }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::string(1, "xyz"[i]), p.GetString("three", nullptr, i));
  EXPECT_EQ("4 [sec] three: ", Outcome([&] { p.GetString("three", nullptr, 3); }));
  // A default stands in for a missing key, not for a value of the wrong kind, so a group under the
  // key fails although "d" is given.
  EXPECT_EQ("2 [sec] grp: unknown value type in params", Outcome([&] { p.GetString("grp", "d"); }));

  EXPECT_EQ(5, p.GetNumber("missing", "5"));
  EXPECT_EQ("4 [sec] missing: ", Outcome([&] { p.GetNumber("missing", "5", 1); }));
  // Without a default a missing key is code 0; the line before has a default but asks for index 1
  // of its single item, which is code 4.
  EXPECT_EQ("0 [sec] missing: ", Outcome([&] { p.GetNumber("missing", nullptr); }));
  // A comma-free default does not change the tree.
  EXPECT_FALSE(v.params.DoesExist("missing"));

  // A default with commas is stored as a list under the key.
  EXPECT_EQ("a", p.GetString("list", "a, b"));
  // The call above has already changed the tree: "a, b" was split into two items and the blank
  // after the comma was dropped.
  EXPECT_EQ("['a','b']", Dump(v.params.GetParam("list", true)));
  EXPECT_EQ("b", p.GetString("list", "a, b", 1));
  EXPECT_EQ("4 [sec] list: ", Outcome([&] { p.GetString("list", "a, b", 2); }));

  // This error leaves the section empty although the iterator is named "sec"; an empty key is
  // reported in the same way as an iterator without a tree.
  EXPECT_EQ("8 [] : params are not set for iter", Outcome([&] { p.GetString("", "x"); }));
  ParamsIter empty;
  EXPECT_EQ("8 [] : params are not set for iter", Outcome([&] { empty.GetString("k", "x"); }));
}

TEST(ConfigParamsTest, Numbers) {
  // Too large a number is read as 0 and is no error: 2147483647 is the largest int, and one more
  // already gives 0. The empty text is 0 too. Signs, blanks, a 0x prefix and lower-case hex digits
  // are refused. In base 16 FF is 15 * 16 + 15 = 255, and in base 8 17 is 1 * 8 + 7 = 15.
  struct Case {
    const char* text;
    int base;
    std::string result;  // the number, or the error text
  } cases[] = {
      {"010", 10, "10"},
      {"0", 10, "0"},
      {"", 10, "0"},
      {"2147483647", 10, "2147483647"},
      {"2147483648", 10, "0"},
      {"99999999999", 10, "0"},
      {"-5", 10, "this value is not number"},
      {"+5", 10, "this value is not number"},
      {"5 ", 10, "this value is not number"},
      {"0x10", 10, "this value is not number"},
      {"FF", 16, "255"},
      {"7FFFFFFF", 16, "2147483647"},
      {"80000000", 16, "0"},
      {"ff", 16, "this value is not number"},
      {"17", 8, "15"},
      {"8", 8, "this value is not number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    // Here the text is stored in the tree and the getters get a null default, so the number has to
    // come from the stored value.
    View v(std::string("{n='") + c.text + "'}");
    std::string result;
    try {
      // The number is turned into text so that it and an error message can be held against the
      // same expected string. A base other than 10 or 16 goes to the octal getter.
      result = std::to_string(c.base == 10   ? v.iter.GetNumber("n", nullptr)
                              : c.base == 16 ? v.iter.GetHexNumber("n", nullptr)
                                             : v.iter.GetOctalNumber("n", nullptr));
    } catch (const ConfigError& e) {
      // These checks run when a getter throws; a case that should throw but returns a number is
      // caught by the comparison after the catch block.
      EXPECT_EQ(2, e.code);
      EXPECT_EQ("sec", e.section);
      EXPECT_EQ("n", e.key);
      result = e.text;
    }
    EXPECT_EQ(c.result, result);
  }
  View v("{n='12'}");
  EXPECT_EQ(12, v.iter.GetInteger("n", nullptr));
  EXPECT_EQ(12, v.iter.GetReportLevel("n", nullptr));
  EXPECT_EQ(12, v.iter.GetSize("n", nullptr));
}

TEST(ConfigParamsTest, DoublesBoolsAndEnums) {
  // Reading stops at the second dot, so 1.5.7 gives 1.5. A lone dot and the empty text give 0,
  // while a sign or an exponent is an error.
  View v("{d1='1.5.7',d2='.',d3='',d4='-1',d5='1e3',d6='12.25'}");
  ParamsIter& p = v.iter;
  EXPECT_DOUBLE_EQ(1.5, p.GetDouble("d1", nullptr));
  EXPECT_DOUBLE_EQ(0, p.GetDouble("d2", nullptr));
  EXPECT_DOUBLE_EQ(0, p.GetDouble("d3", nullptr));
  EXPECT_DOUBLE_EQ(12.25, p.GetDouble("d6", nullptr));
  EXPECT_EQ("2 [sec] d4: this value is not double", Outcome([&] { p.GetDouble("d4", nullptr); }));
  EXPECT_EQ("2 [sec] d5: this value is not double", Outcome([&] { p.GetDouble("d5", nullptr); }));

  // The key is absent from the tree, so each text arrives as the default. Upper and lower case are
  // alike, but the whole text has to match: " 1" and "yes please" fail below.
  for (const char* t : {"YES", "On", "TRUE", "1", "yes", "true"}) EXPECT_TRUE(p.GetBool("nokey", t)) << t;
  for (const char* t : {"no", "Off", "False", "0", "OFF"}) EXPECT_FALSE(p.GetBool("nokey", t)) << t;
  for (const char* t : {"y", " 1", "2", "", "yes please"}) {
    EXPECT_EQ("2 [sec] nokey: this value is not bool", Outcome([&] { p.GetBool("nokey", t); })) << t;
  }

  // Names match regardless of case and only in full, so "part" does not select "partial".
  const MoxConfig::EnumTable modes = {{"complete", 0}, {"partial", 1}};
  EXPECT_EQ(1, p.GetEnum("mode", modes, "PARTIAL"));
  EXPECT_EQ(0, p.GetEnum("mode", modes, "Complete"));
  EXPECT_EQ("2 [sec] mode: enum value is not found", Outcome([&] { p.GetEnum("mode", modes, "part"); }));
}

TEST(ConfigParamsTest, SplittingAndArrays) {
  // Splitting needs no tree, so an iterator without one is enough here.
  ParamsIter p;
  // There is one item more than there are separators, so "," gives two empty items; the empty text
  // is the exception and gives none. Blanks around an item are dropped, but an item that is just a
  // blank is kept, as in "a, ,b".
  struct Case {
    const char* text;
    const char* separator;
    std::vector<std::string> items;
  } cases[] = {
      {"a, b", ",", {"a", "b"}},
      {"a,", ",", {"a", ""}},
      {",", ",", {"", ""}},
      {"a, ,b", ",", {"a", " ", "b"}},
      {"", ",", {}},
      {"a:b:c", ":", {"a", "b", "c"}},
      {" x ", ",", {"x"}},
      {"a,,b", ",", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    // The stale item shows that the list is emptied first, which matters most for the empty text,
    // where nothing is added afterwards.
    std::vector<std::string> items = {"stale"};
    p.Parse_Comma(c.text, c.separator, items);
    EXPECT_EQ(c.items, items) << c.text;
  }

  // The array getters split one stored text at colons. A file action is split at its first blank,
  // so "cp a b" gives "cp" and "a b", and a text without a blank leaves the second half empty.
  View v("{s='a:b:c',e='',n='1:2:30',b='yes:0',f1='mv /tmp/x',f2='a b',f3='ab',f4='cp a b'}");
  // The extra parentheses are needed because the preprocessor would otherwise take the commas
  // between the braces as separators of macro arguments.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), v.iter.GetStringArray("s", nullptr));
  EXPECT_TRUE(v.iter.GetStringArray("e", nullptr).empty());
  EXPECT_EQ((std::vector<int>{1, 2, 30}), v.iter.GetNumberArray("n", nullptr));
  EXPECT_EQ((std::vector<bool>{true, false}), v.iter.GetBoolArray("b", nullptr));
  EXPECT_EQ(std::make_pair(std::string("mv"), std::string("/tmp/x")), v.iter.GetFileAction("f1", nullptr));
  EXPECT_EQ(std::make_pair(std::string("a"), std::string("b")), v.iter.GetFileAction("f2", nullptr));
  EXPECT_EQ(std::make_pair(std::string("ab"), std::string()), v.iter.GetFileAction("f3", nullptr));
  EXPECT_EQ(std::make_pair(std::string("cp"), std::string("a b")), v.iter.GetFileAction("f4", nullptr));
}

TEST(ConfigParamsTest, IteratorVisitsGroupsInPreOrder) {
  // beta is written before alpha but visited after it, so the walk does not follow the order of
  // the text. The section itself comes first under an empty name, and a nested group follows its
  // parent with both names joined by a colon.
  View v("{k='top',beta={k='b'},alpha={x={k='ax'},k='a'}}");
  ParamsIter& it = v.iter;
  std::vector<std::string> visited;
  for (it.Begin(); !it.End(); it++) visited.push_back(it.GetGroupName() + "=" + it.GetString("k", "-"));
  EXPECT_EQ((std::vector<std::string>{"=top", "alpha=a", "alpha:x=ax", "beta=b"}), visited);
  // Stepping at the end changes nothing.
  it++;
  EXPECT_TRUE(it.End());
  // At the end the iterator still names the last group, so End() has to be asked to know that the
  // walk is over; Begin() goes back to the section itself.
  EXPECT_EQ("beta", it.GetGroupName());
  it.Begin();
  EXPECT_EQ("", it.GetGroupName());
  EXPECT_EQ("top", it.GetString("k", nullptr));
}

TEST(ConfigParamsTest, IteratorWithoutGroupsAndWithoutTree) {
  View v("{k='1'}");
  int visits = 0;
  // A section without groups is still visited once, for its own keys.
  for (v.iter.Begin(); !v.iter.End(); v.iter++) ++visits;
  EXPECT_EQ(1, visits);

  ParamsIter none;
  // End() is already true without a tree, but Begin(), a step and construction from a null pointer
  // each throw code 8.
  EXPECT_TRUE(none.End());
  EXPECT_EQ("8 [] : params are not set for iter", Outcome([&] { none.Begin(); }));
  EXPECT_EQ("8 [] : params are not set for iter", Outcome([&] { none++; }));
  EXPECT_EQ("8 [] : params are not set for iter", Outcome([&] { ParamsIter bad(nullptr); }));

  // Re-pointing keeps the section name.
  QVPARAM::Params other = Parse("{g={k='2'}}");
  // Assigning a pointer swaps the tree; the loop's Begin() then starts the walk at the root of the
  // new one.
  v.iter = &other;
  std::vector<std::string> groups;
  for (v.iter.Begin(); !v.iter.End(); v.iter++) groups.push_back(v.iter.GetGroupName());
  EXPECT_EQ((std::vector<std::string>{"", "g"}), groups);
  EXPECT_EQ("sec", v.iter.GetSectionName());
}

TEST(ConfigParamsTest, ErrorsInAGroupNameTheSection) {
  QVPARAM::Params section = Parse("{g1={n='x'}}");
  ParamsIter it(&section);
  it.SetSectionName("icapserver.groups");
  it.Begin();
  // Begin() rests on the section itself, which has no n of its own and would give code 0. One step
  // reaches g1, and the error there carries the section's name, not the group's.
  it++;
  ASSERT_EQ("g1", it.GetGroupName());
  EXPECT_EQ("2 [icapserver.groups] n: this value is not number",
            Outcome([&] { it.GetNumber("n", nullptr); }));
}

TEST(ConfigParamsTest, Addresses) {
  struct Case {
    const char* getter;
    const char* text;
    std::string result;  // "a.b.c.d:port" or the error text
  } cases[] = {
      {"IpPort", "", "0.0.0.0:0"},
      {"IpPort", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"IpPort", "127.0.0.1", "127.0.0.1:0"},
      {"IpPort", "127.0.0.1:", "127.0.0.1:0"},
      {"IpPort", "localhost:1344", "127.0.0.1:1344"},
      {"IpPort", "0.0.0.0:80", "0.0.0.0 adress is prohibited"},
      {"IpPort", "127.0.0.1:65536", "invalid port"},
      {"IpPort", "127.0.0.1:icap", "this value is not number"},
      {"IpPort", "no-such-host.invalid:80", "no such host found"},
      {"IpAddr", "", "0.0.0.0:0"},
      {"IpAddr", "10.1.2.3", "10.1.2.3:0"},
      {"IpAddr", "0.0.0.0", "0.0.0.0 adress is prohibited"},
      {"IpAddr", "10.0.0.1:80", "no such host found"},
      {"ListenIpPort", "0.0.0.0:1344", "0.0.0.0:1344"},
      {"ListenIpPort", "localhost", "127.0.0.1:0"},
      {"ListenIpPort", "localhost:70000", "invalid host humber"},
      {"ListenIpPort", "localhost:-1", "this value is not number"},
      {"ListenIpPort", "", "no such host found"},
      {"ListenIpAddr", "0.0.0.0", "0.0.0.0:0"},
      {"ListenIpAddr", "localhost", "127.0.0.1:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.getter) + " '" + c.text + "'");
    View v("{}");
    const std::string g = c.getter;
    std::string result;
    try {
      // A new getter needs its own arm here, since a name that matches none of the first three
      // runs GetListenIpAddr.
      const sockaddr_in a = g == "IpPort"         ? v.iter.GetIpPort("addr", c.text)
                            : g == "IpAddr"       ? v.iter.GetIpAddr("addr", c.text)
                            : g == "ListenIpPort" ? v.iter.GetListenIpPort("addr", c.text)
                                                  : v.iter.GetListenIpAddr("addr", c.text);
      EXPECT_EQ(AF_INET, a.sin_family);
      result = AddressText(a);
    } catch (const ConfigError& e) {
      EXPECT_EQ(2, e.code);
      EXPECT_EQ("sec", e.section);
      EXPECT_EQ("addr", e.key);
      result = e.text;
    }
    EXPECT_EQ(c.result, result);
  }
  // Network byte order: port 8080 is the bytes 0x1F 0x90.
  View v("{}");
  const sockaddr_in a = v.iter.GetIpPort("addr", "127.0.0.1:8080");
  // 8080 is 0x1F90, that is 31 * 256 + 144. Looking at single bytes gives the same answer on hosts
  // of either byte order, which comparing the 16-bit value would not.
  const unsigned char* port = reinterpret_cast<const unsigned char*>(&a.sin_port);
  EXPECT_EQ(0x1F, port[0]);
  EXPECT_EQ(0x90, port[1]);
}

TEST(ConfigParamsTest, Ports) {
  View v("{}");
  EXPECT_EQ(65535, v.iter.GetPort("p", "65535"));
  EXPECT_EQ(1, v.iter.GetPort("p", "1"));
  // The limits are 1 and 65535. The empty text fails as a port and not as a number, in line with
  // the Numbers cases, where it reads as 0.
  for (const char* t : {"0", "65536", ""}) {
    EXPECT_EQ("2 [sec] p: invalid port", Outcome([&] { v.iter.GetPort("p", t); })) << t;
  }
  EXPECT_EQ("2 [sec] p: this value is not number", Outcome([&] { v.iter.GetPort("p", "http"); }));
}

TEST(ConfigParamsTest, Accounts) {
  View v("{}");
  // An empty name gives id 0 and no error, so the number alone does not tell it from root.
  EXPECT_EQ(0, v.iter.GetPWDuser("user", ""));
  EXPECT_EQ(0, v.iter.GetPWDgroup("group", ""));
  // The superuser's ids are 0 as well, found by lookup.
  EXPECT_EQ(0, v.iter.GetPWDuser("user", "root"));
  EXPECT_EQ(0, v.iter.GetPWDgroup("group", "root"));
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(nullptr, me);
  // Name and id are copied before the getter is called, because getpwuid returns static storage
  // that a later account lookup may overwrite.
  const std::string user = me->pw_name;
  const int uid = static_cast<int>(me->pw_uid);
  EXPECT_EQ(uid, v.iter.GetPWDuser("user", user.c_str()));
  const group* mine = getgrgid(getgid());
  ASSERT_NE(nullptr, mine);
  // getgrgid returns static storage as well, so the group's name and id are copied out for the
  // same reason.
  const std::string group_name = mine->gr_name;
  const int gid = static_cast<int>(mine->gr_gid);
  EXPECT_EQ(gid, v.iter.GetPWDgroup("group", group_name.c_str()));
  // The message itself begins with a blank, which is why two blanks follow the colon that Outcome
  // adds.
  EXPECT_EQ("2 [sec] user:  no such user : vantor-no-such-user found",
            Outcome([&] { v.iter.GetPWDuser("user", "vantor-no-such-user"); }));
  EXPECT_EQ("2 [sec] group:  no such group : vantor-no-such-group found",
            Outcome([&] { v.iter.GetPWDgroup("group", "vantor-no-such-group"); }));
}

TEST(ConfigParamsTest, ExistingPaths) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("file"), "x");
  // A link to a folder is accepted as a folder below, and the path comes back as it was given, not
  // resolved to its target.
  ASSERT_EQ(0, symlink(dir.path().c_str(), dir.file("link").c_str()));
  View v("{}");
  EXPECT_EQ(dir.path(), v.iter.GetExistingDir("d", dir.path().c_str()));
  EXPECT_EQ(dir.file("link"), v.iter.GetExistingDir("d", dir.file("link").c_str()));
  // An empty path is let through for a folder but refused for a file further down.
  EXPECT_EQ("", v.iter.GetExistingDir("d", ""));
  EXPECT_EQ("2 [sec] d: no such directory found",
            Outcome([&] { v.iter.GetExistingDir("d", dir.file("file").c_str()); }));
  EXPECT_EQ("2 [sec] d: no such directory found",
            Outcome([&] { v.iter.GetExistingDir("d", dir.file("none").c_str()); }));

  EXPECT_EQ(dir.file("file"), v.iter.GetExistingFile("f", dir.file("file").c_str()));
  EXPECT_EQ("2 [sec] f: no such file found", Outcome([&] { v.iter.GetExistingFile("f", ""); }));
  EXPECT_EQ("2 [sec] f: no such file found",
            Outcome([&] { v.iter.GetExistingFile("f", dir.path().c_str()); }));
}

}  // namespace
