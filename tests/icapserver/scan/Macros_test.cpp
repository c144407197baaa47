// Page macros: every macro in its place, the escape table, the styles of
// the script body and of command arguments, and substitution that goes on
// behind each inserted value.
#include "icapserver/scan/Macros.h"

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <regex>
#include <string>

#include "icapserver/server/Globals.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ObjectStream.h"
#include "icapserver/scan/NotifyManager.h"
#include "icapserver/scan/Notify.h"

namespace IcapServer {
namespace {

class TextObject : public ObjectStream {
 public:
  TextObject(const std::string& url, const std::string& ip) : url_(url), ip_(ip) {}
  const std::string& getFileName() override { return file_; }
  bool isChangable() override { return false; }
  void setAvStatus(AvObjectStatus, const char*) override {}
  const std::string& getUrl() override { return url_; }
  const std::string& getIP() override { return ip_; }
  const std::string& getMethod() override { return method_; }
  void setNoCache() override {}

 private:
  std::string file_, url_, ip_, method_ = "RESPMOD";
};

class MacrosTest : public ::testing::Test {
 protected:
  MacrosTest() {
    Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
    Config->path.basespath = "/nonexistent-bases";
    // Neither text holds a date conversion, so %DATE% gives the fixed result "[date] [time]" and
    // the tests can compare whole strings.
    Config->locale.dateformat = "[date]";
    Config->locale.timeformat = "[time]";
    // The angle brackets show which styles escape the product name: HTML and script give "Prod
    // &lt;1&gt;", raw keeps "Prod <1>".
    MOX_ICAP_APPNAME.str("Prod <1>");
    macros_.reset(new Macros());
  }
  // Config and the product name are globals that outlive the fixture, so both are cleared to keep
  // one test's settings out of the next.
  ~MacrosTest() override {
    Config.reset();
    MOX_ICAP_APPNAME.str("");
  }
  // Macros::Subst edits the text in place. Taking it by value here lets callers pass literals and
  // compare the returned copy.
  std::string Subst(const std::string& url, const std::string& ip, const MoxCheckResult& result, int access,
                    std::string text, Macros::Style style = Macros::STYLE_HTML) {
    macros_->Subst(boost::shared_ptr<ObjectStream>(new TextObject(url, ip)), result, access, text, style);
    return text;
  }
  boost::shared_ptr<Macros> macros_;
};

TEST_F(MacrosTest, EveryMacroInItsPlace) {
  MoxCheckResult result;
  result.verdict = MOX_RES_NOT_CURED;
  result.infected_names = {"exploit.A", "worm.B"};
  result.warning_names = {"w<1"};
  result.cured_names = {"c"};
  const std::string text =
      "V=%VIRUS_LIST% W=%WARN_LIST% S=(%SUSP_LIST%) C=%CURED_LIST% IP=%CLIENT_ADDR% U=%URL% A=%ACTION% "
      "R=%VERDICT% D=%DATE% P=%PRODUCT% DI=%DANGER_ID% VI=%VERDICT_ID% BI=%BEVAHIOUR_ID% u=%url% "
      "again=%VIRUS_LIST%";
  // Only some values are escaped in HTML style: the URL's bare "&c" becomes "&amp;c" while its
  // existing "&amp;b" is kept, but the warning name "w<1" goes in as it is. An empty list leaves
  // "()", and lower-case %url% is no macro and stays.
  EXPECT_EQ(
      "V=exploit.A worm.B W=w<1 S=() C=c IP=1.2.3.4 U=http://h/?a=1&amp;b=&lt;x&gt;&quot;&#039;&amp;c A=DENY "
      "R=INFECTED D=[date] [time] P=Prod &lt;1&gt; DI=1 VI=3 BI=0 u=%url% again=exploit.A worm.B",
      Subst("http://h/?a=1&amp;b=<x>\"'&c", "1.2.3.4", result, 1, text));

  // Verdict words, the action words, and class numbers without an infected name.
  const struct {
    // Access 0 gives SKIP, 1 gives DENY and 2 gives UNKNOWN. NO_ACTION and DELETED both print OK
    // as the verdict word.
    MoxScanRes verdict;
    int access;
    const char* expected;
  } cases[] = {
      {MOX_RES_OK, 0, "OK SKIP 0 0 0"},        {MOX_RES_NO_ACTION, 1, "OK DENY 0 0 0"},
      {MOX_RES_DELETED, 2, "OK UNKNOWN 0 0 0"}, {MOX_RES_CURED, 1, "CURED DENY 0 0 0"},
      {MOX_RES_WARNING, 1, "WARNING DENY 0 0 0"}, {MOX_RES_SUSPICION, 1, "SUSPICION DENY 0 0 0"},
      {MOX_RES_PROTECTED, 1, "PROTECTED DENY 0 0 0"}, {MOX_RES_CORRUPTED, 1, "CORRUPTED DENY 0 0 0"},
      {MOX_RES_ERROR, 1, "ERROR DENY 0 0 0"},
  };
  for (const auto& c : cases) {
    MoxCheckResult r;
    r.verdict = c.verdict;
    EXPECT_EQ(c.expected, Subst("u", "i", r, c.access, "%VERDICT% %ACTION% %DANGER_ID% %VERDICT_ID% %BEVAHIOUR_ID%"))
        << c.verdict;
  }
}

TEST_F(MacrosTest, SubstitutionGoesOnBehindInsertedValues) {
  MoxCheckResult result;
  // The infected name is spelled like its own macro. Searching again from the start of an inserted
  // value would find the same word each time and not come to an end.
  result.infected_names = {"%VIRUS_LIST%"};
  // A value holding its own word ends; a later macro's word in a value is
  // replaced, an earlier one's stays.
  EXPECT_EQ("<a%URL%b[date] [time]|%VIRUS_LIST%>|a%URL%b[date] [time]|%VIRUS_LIST%",
            Subst("a%URL%b%DATE%", "%VIRUS_LIST%", result, 1, "<%URL%|%CLIENT_ADDR%>|%URL%|%CLIENT_ADDR%",
                  Macros::STYLE_RAW));
  EXPECT_EQ("%VIRUS_LIST% %VIRUS_LIST%", Subst("u", "i", result, 1, "%VIRUS_LIST% %VIRUS_LIST%"));
}

// An ampersand is left alone only when it begins a complete entity from the table, so "&am" turns
// into "&amp;am". Text that is already escaped therefore comes through a second pass unchanged.
TEST_F(MacrosTest, EscapeTableKeepsEntities) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a&b", "a&amp;b"},
      {"&amp;&lt;&gt;&quot;&#039;", "&amp;&lt;&gt;&quot;&#039;"},
      {"<\"'>", "&lt;&quot;&#039;&gt;"},
      {"&&", "&amp;&amp;"},
      {"&am", "&amp;am"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    macros_->replace_special_chars(text);
    EXPECT_EQ(c.out, text) << c.in;
  }
}

TEST_F(MacrosTest, ScriptBodyEncodesOutsideValuesAndArgumentsKeepThem) {
  const std::string url = "http://h/p?q=$(touch M)&x=`id`;\"'%41 ~:/=@+,.-_";
  const std::string ip = "1.2.3.4$(x)";
  MoxCheckResult result;
  // In script style the URL and address are percent-encoded, for example "$(" to "%24%28", while
  // "%41" keeps its percent sign. The product name is HTML-escaped instead and keeps its space.
  EXPECT_EQ("http://h/p%3Fq=%24%28touch%20M%29%26x=%60id%60%3B%22%27%41%20~:/=@+,.-_ 1.2.3.4%24%28x%29 "
            "Prod &lt;1&gt;",
            Subst(url, ip, result, 1, "%URL% %CLIENT_ADDR% %PRODUCT%", Macros::STYLE_SCRIPT));
  EXPECT_EQ(url + " " + ip + " Prod <1>", Subst(url, ip, result, 1, "%URL% %CLIENT_ADDR% %PRODUCT%", Macros::STYLE_RAW));
  // The explicit length 3 keeps the leading zero byte in the string. Byte 0xFF must give exactly
  // two digits, which a sign-extended char would not.
  EXPECT_EQ("%00%0A%FF", Macros::percent_encode(std::string("\0\n\xff", 3)));
}

TEST_F(MacrosTest, DefaultDateFormat) {
  Config->locale.dateformat.clear();
  Config->locale.timeformat.clear();
  // A new Macros is built after the formats are cleared, because the fixture's instance was made
  // while they were still set. The clock's value varies, so only the shape of the result is
  // checked.
  Macros macros;
  std::string text = "%DATE%";
  macros.Subst(boost::shared_ptr<ObjectStream>(new TextObject("u", "i")), MoxCheckResult(), 1, text);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}"))) << text;
}

// The records of the notification interface and the command splitting.
TEST(NotifyRecords, NameListsRoundTrip) {
  // One space separates names, so two in a row or one at the end yield an empty name. Null, empty
  // and one-character texts yield no names at all.
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {nullptr, {}},         {"", {}},          {"a", {}},
      {"ab", {"ab"}},        {"a b", {"a", "b"}}, {"a  b", {"a", "", "b"}},
      {"x ", {"x", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list;
    objstring_to_list(c.text, list);
    EXPECT_EQ(c.names, list) << (c.text ? c.text : "(null)");
  }
  MoxCheckResult in;
  in.flag = 1;
  in.verdict = MOX_RES_SUSPICION;
  // The round trip loses information: names are joined with spaces, so "one name" comes back as
  // two entries.
  in.infected_names = {"one name", "b2"};
  in.cured_names = {"z"};
  CheckResult record;
  NotifyImp::convert_check_result(in, &record);
  EXPECT_STREQ("", record.warning_names);
  EXPECT_STREQ("one name b2", record.infected_names);
  MoxCheckResult out;
  NotifyImp::convert_check_result(record, &out);
  // The record is read back into out before it is freed, and it is not used afterwards.
  NotifyImp::free_check_result(&record);
  EXPECT_EQ(1u, out.flag);
  EXPECT_EQ(MOX_RES_SUSPICION, out.verdict);
  EXPECT_EQ((std::vector<std::string>{"one", "name", "b2"}), out.infected_names);
  EXPECT_TRUE(out.warning_names.empty());
  EXPECT_TRUE(out.cured_names.empty());  // one name of one character
}

TEST(NotifyRecords, CommandSplitsIntoScriptAndWords) {
  // The script ends at the first blank or tab without a backslash before it, and leading blanks
  // are skipped. Just one separator is dropped, so two spaces after the script leave " a b" as
  // arguments.
  const struct {
    const char* command;
    const char* script;
    const char* arguments;
  } commands[] = {
      {"/s/run.sh", "/s/run.sh", ""},
      {"/s/my\\ dir/r\\un.sh  a b", "/s/my dir/run.sh", " a b"},
      {"/s/r.sh\t%URL%", "/s/r.sh", "%URL%"},
      {"  /s/r.sh x", "/s/r.sh", "x"},
  };
  for (const auto& c : commands) {
    std::string script, arguments;
    NotifyImp::split_command(c.command, &script, &arguments);
    EXPECT_EQ(c.script, script) << c.command;
    EXPECT_EQ(c.arguments, arguments) << c.command;
  }
  // Quoted and bare pieces that touch form one word, and characters such as $, ` and ; are plain
  // text. Empty quotes still make an empty word, while an unclosed quote makes the split fail.
  const struct {
    const char* text;
    bool ok;
    std::vector<std::string> words;
  } texts[] = {
      {"", true, {}},
      {"  a   b\t", true, {"a", "b"}},
      {"'a b' \"c \\\"d\\\\\" e\\ f", true, {"a b", "c \"d\\", "e f"}},
      {"'' \"\"", true, {"", ""}},
      {"x'$(y)'\"`z`\";&", true, {"x$(y)`z`;&"}},
      {"'open", false, {}},
      {"\"open", false, {}},
  };
  for (const auto& t : texts) {
    std::vector<std::string> words;
    EXPECT_EQ(t.ok, NotifyImp::split_words(t.text, &words)) << t.text;
    // After a failed split the content of words is left unchecked, so callers should look at the
    // return value first.
    if (t.ok) {
      EXPECT_EQ(t.words, words) << t.text;
    }
  }
}

}  // namespace
}  // namespace IcapServer
