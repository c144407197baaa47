#include "updater/helper/sourceDescription.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/updater/helper/RecordingLog.h"

namespace {

TEST(SourceListTest, AddSourcesNormalisesAndDropsDuplicates) {
  SourceList list(nullptr);
  list.AddSources(kSourceUserUrl, "ftp://127.0.0.1/upd", true);
  list.AddSources(kSourceUserUrl, "ftp://127.0.0.1/upd/", true);  // same once normalised
  list.AddSources(kSourceUserUrl, "ftp://127.0.0.1/upd", false);  // another proxy flag
  list.AddSources(kSourceUserUrl, "/srv/mirror", true);           // a folder never uses the proxy
  list.AddSources(kSourceUserUrl, "/srv//mirror/", false);        // and so equals the one before
  list.AddSources(kSourceVendorServers, "", true);                // the maker's servers: network source
  ASSERT_EQ(4u, list.Size());
  EXPECT_EQ("ftp://127.0.0.1/upd/", list[0].m_url.GetString());
  EXPECT_TRUE(list[0].m_useProxy);
  EXPECT_FALSE(list[1].m_useProxy);
  EXPECT_EQ("/srv/mirror/", list[2].m_url.GetString());
  EXPECT_FALSE(list[2].m_useProxy);
  EXPECT_TRUE(list[3].m_useProxy);
  EXPECT_TRUE(list[3].IsVendorServers());
  EXPECT_EQ(
      "\tuser defined URL ftp://127.0.0.1/upd/, proxy enabled\n"
      "\tuser defined URL ftp://127.0.0.1/upd/, proxy disabled\n"
      "\tuser defined URL /srv/mirror/\n"
      "\tVelmora Laboratory /, proxy enabled",
      list.ToString("\t"));
}

TEST(SourceListTest, TextsNeverShowAPassword) {
  struct Case {
    const char* url;
    const char* text;
  } cases[] = {
      {"ftp://user:secret@127.0.0.1/upd", "ftp://user:****@127.0.0.1/upd"},
      {"http://u:p:q@host/", "http://u:****@host/"},
      {"http://user@host/", "http://user@host/"},
      {"http://host/a@b", "http://host/a@b"},
      {"ftp://host/", "ftp://host/"},
      {"HTTP://u:p@host/", "HTTP://u:****@host/"},
      {"/srv/a:b@c/", "/srv/a:b@c/"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, MaskUrlPassword(c.url)) << c.url;
  SourceDescription source("ftp://user:secret@127.0.0.1/upd/", kSourceUserUrl, false, 0);
  EXPECT_EQ("user defined URL ftp://user:****@127.0.0.1/upd/, proxy disabled", source.ToString());
}

TEST(SourceListTest, KindTexts) {
  EXPECT_EQ("no", SourceKindText(0));
  EXPECT_EQ("Helmdesk", SourceKindText(1));
  EXPECT_EQ("Velmora Laboratory", SourceKindText(2));
  EXPECT_EQ("user defined URL", SourceKindText(3));
  EXPECT_EQ("Helmdesk Master", SourceKindText(4));
  EXPECT_EQ("undefined source type -7", SourceKindText(-7));
}

// Sources "http://127.0.0.N/" with the given proxy flags.
void Fill(SourceList& list, std::initializer_list<bool> proxies) {
  int n = 1;
  for (bool proxy : proxies) list.AddSources(kSourceUserUrl, "http://127.0.0." + std::to_string(n++), proxy);
}

int SkipLines(const RecordingLog& log) {
  int count = 0;
  for (const std::string& line : log.lines) {
    if (line.find("Source skipped, because it uses proxy server: ") != std::string::npos) ++count;
  }
  return count;
}

TEST(SourceListTest, CursorSkipsProxySources) {
  {
    RecordingLog log;
    SourceList list(&log);
    Fill(list, {true, true, false});
    list.Rewind(true);
    SourceDescription current;
    ASSERT_TRUE(list.GetCurrent(current));
    EXPECT_EQ("http://127.0.0.3/", current.m_url.GetString());
    EXPECT_EQ(1, SkipLines(log));  // the first source is passed over silently
    EXPECT_TRUE(
        log.Has("helper/sourceDescription|9|Source skipped, because it uses proxy server: user defined "
                "URL http://127.0.0.2/, proxy enabled"));
  }
  {
    RecordingLog log;
    SourceList list(&log);
    Fill(list, {false, true, true, false});
    list.Rewind(true);
    list.Next(true);
    SourceDescription current;
    ASSERT_TRUE(list.GetCurrent(current));
    EXPECT_EQ("http://127.0.0.4/", current.m_url.GetString());
    EXPECT_EQ(2, SkipLines(log));
    list.Next(false);
    EXPECT_FALSE(list.IsValid());
  }
  {
    SourceList list(nullptr);
    Fill(list, {false, true});
    list.Rewind(false);
    list.Next(true);
    EXPECT_FALSE(list.IsValid());  // only proxy sources remained
    SourceDescription current("unchanged", 3, false, 0);
    EXPECT_FALSE(list.GetCurrent(current));
    EXPECT_EQ("unchanged", current.m_url.GetString());
    EXPECT_EQ(0, list.GetCurrentStructure());
    list.SetCurrentStructure(kStructurePlain);  // nothing to change
    list.Rewind(false);
    EXPECT_EQ(0, list.GetCurrentStructure());
    list.SetCurrentStructure(kStructurePlainForced);
    EXPECT_EQ(kStructurePlainForced, list.GetCurrentStructure());
  }
}

TEST(SplitUrlCredentialsTest, Cases) {
  struct Case {
    const char* url;
    const char* plain;
    const char* user;
    const char* password;
  } cases[] = {
      {"ftp://user:pa:ss@127.0.0.1/upd", "ftp://127.0.0.1/upd", "user", "pa:ss"},
      {"http://user@127.0.0.1/", "http://127.0.0.1/", "user", ""},
      {"http://@127.0.0.1/", "http://127.0.0.1/", "", ""},
      {"http://127.0.0.1/a@b", "http://b", "127.0.0.1/a", ""},  // splits at the first '@'
      {"http://127.0.0.1/upd", "http://127.0.0.1/upd", "", ""},
      {"http://user:pw@", "http://user:pw@", "", ""},  // '@' as the last character
      {"HTTP://u:p@h/", "HTTP://u:p@h/", "", ""},      // scheme compared with case
      {"/srv/mirror/", "/srv/mirror/", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    STRING plain("x"), user("x"), password("x");
    SplitUrlCredentials(c.url, plain, user, password);
    EXPECT_EQ(c.plain, plain.GetString()) << c.url;
    EXPECT_EQ(c.user, user.GetString()) << c.url;
    EXPECT_EQ(c.password, password.GetString()) << c.url;
  }
}

}  // namespace
