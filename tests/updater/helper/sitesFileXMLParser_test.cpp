#include "updater/helper/sitesFileXMLParser.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/updater/helper/IndexTestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "updater/helper/LaxXmlReader.h"

namespace {

struct SitesParse {
  bool ok = false;
  SiteList sites;
};

SitesParse ParseSites(const std::string& text, bool oldTag, Log* log) {
  SitesParse result;
  SitesFileXMLParser parser(&result.sites, oldTag, log);
  LAX::XmlReader reader(text.data(), text.size());
  result.ok = parser.Parse(reader, 0);
  return result;
}

std::string Sites(const std::string& body) {
  return "<UpdaterSettingsSection><sites_list>" + body + "</sites_list></UpdaterSettingsSection>";
}

TEST(SitesFileXMLParserTest, ReadsSitesWithRegionsAndWeights) {
  RecordingLog log;
  SitesParse parse = ParseSites(
      "<?xml version=\"1.0\"?><UpdaterSettingsSection>"
      "<UpdateFileDescription Filename=\"master.xml\"/>"
      "<sites_list>"
      "<site2 url=\"http://127.0.0.1:8080/upd\" region=\"eu, ru\" weight=\"300\"/>"
      "<site2 url=\"ftp://127.0.0.2\" region=\"a\" region=\"*\" weight=\"0\" color=\"red\"/>"
      "<site2 url=\"HTTP://127.0.0.3\" weight=\"-5\"/>"
      "<site2 url=\"http://127.0.0.4\" weight=\"x\" url=\"http://127.0.0.5\"/>"
      "<site url=\"http://127.0.0.9\"/>"  // the old tag is not read here
      "</sites_list></UpdaterSettingsSection>",
      false, &log);
  ASSERT_TRUE(parse.ok) << log.All();
  ASSERT_EQ(4u, parse.sites.Size()) << log.All();
  const SiteRecord& first = parse.sites[0];
  EXPECT_EQ("http://127.0.0.1:8080/upd", first.m_url.GetString());
  EXPECT_EQ("eu, ru", first.m_regionText.GetString());
  ASSERT_EQ(2u, first.m_regions.size());
  EXPECT_EQ("eu", first.m_regions[0].GetString());
  EXPECT_EQ("ru", first.m_regions[1].GetString());
  EXPECT_EQ(300, first.m_weight);
  EXPECT_EQ("region eu, ru, url http://127.0.0.1:8080/upd, weight 300, parsed regions eu,ru",
            first.ToString());

  const SiteRecord& second = parse.sites[1];
  EXPECT_EQ("*", second.m_regionText.GetString());  // the second region replaces the first
  ASSERT_EQ(1u, second.m_regions.size());
  EXPECT_EQ(1, second.m_weight);
  EXPECT_EQ("region *, url ftp://127.0.0.2, weight 1", second.ToString());
  EXPECT_TRUE(
      log.Has("helper/sitesFileXMLParser|9|Unexpected tag while parsed site information 'color' for site "
              "'region *, url ftp://127.0.0.2, weight 0'"));
  EXPECT_TRUE(log.Has("No (or zero) site weight specified for size region *, url ftp://127.0.0.2, weight 0"));
  EXPECT_EQ(1, parse.sites[2].m_weight);  // a sign is not a plain number
  EXPECT_EQ(1, parse.sites[3].m_weight);
  EXPECT_EQ("http://127.0.0.5", parse.sites[3].m_url.GetString());  // the last URL wins
  EXPECT_TRUE(log.Has("\tSource site found : region , url http://127.0.0.5, weight 1"));
}

TEST(SitesFileXMLParserTest, SitesOutsideTheirPlaceAreIgnored) {
  struct Case {
    std::string document;
    bool oldTag;
  } cases[] = {
      {"<UpdaterSettingsSection><site2 url=\"http://h\"/></UpdaterSettingsSection>", false},
      {"<sites_list><site2 url=\"http://h\"/></sites_list>", false},
      {Sites("<site url=\"http://h\"/>"), false},
      {Sites("<site2 url=\"http://h\"/>"), true},
      {Sites("<Wrapper><site2 url=\"http://h\"/></Wrapper>"), false},
      {"<UpdaterSettingsSection><Other><sites_list><site2 url=\"http://h\"/></sites_list></Other>"
       "</UpdaterSettingsSection>",
       false},
  };
  for (const Case& c : cases) {
    SitesParse parse = ParseSites(c.document, c.oldTag, nullptr);
    EXPECT_TRUE(parse.ok) << c.document;
    EXPECT_TRUE(parse.sites.Empty()) << c.document;
  }
  SitesParse old = ParseSites(Sites("<site url=\"http://h\"/><site2 url=\"http://g\"/>"), true, nullptr);
  ASSERT_EQ(1u, old.sites.Size());
  EXPECT_EQ("http://h", old.sites[0].m_url.GetString());
}

TEST(SitesFileXMLParserTest, SiteWithoutUrlEndsTheParse) {
  for (const char* site : {"<site2 region=\"*\"/>", "<site2 url=\"\"/>"}) {
    RecordingLog log;
    SitesParse parse = ParseSites(Sites(std::string("<site2 url=\"http://first\"/>") + site), false, &log);
    EXPECT_FALSE(parse.ok);
    EXPECT_EQ(1u, parse.sites.Size());  // sites read before stay
    EXPECT_TRUE(
        log.Has("XML exception while parsing sites: 'No site URL specified while parsing site information'"))
        << log.All();
  }
  RecordingLog log;
  EXPECT_FALSE(ParseSites(Sites("<site2 url=\"http://h\">"), false, &log).ok);
  EXPECT_TRUE(log.Has("XML exception while parsing sites: 'XML:ending tag not found'")) << log.All();
}

TEST(SitesFileXMLParserTest, UrlsOtherThanHttpOrFtpAreSkipped) {
  RecordingLog log;
  SitesParse parse = ParseSites(Sites("<site2 url=\"file:///etc/passwd\"/><site2 url=\"/var/lib/x\"/>"
                                      "<site2 url=\"http://a&#10;b\"/><site2 url=\"ftp://ok\"/>"),
                                false, &log);
  EXPECT_TRUE(parse.ok);
  ASSERT_EQ(1u, parse.sites.Size());
  EXPECT_EQ("ftp://ok", parse.sites[0].m_url.GetString());
  EXPECT_TRUE(
      log.Has("Site skipped, its URL is neither an HTTP nor an FTP URL: region , url file:///etc/passwd"));
  EXPECT_TRUE(log.Has("url http://a\\x0Ab"));
}

// A login in a site's URL is kept for the download; every line that shows
// the site hides its password.
TEST(SitesFileXMLParserTest, LoginPasswordNeverLogged) {
  const struct {
    const char* site;
    const char* logged;
    size_t kept;
  } cases[] = {
      {"<site2 url=\"http://reader:s3cret@127.0.0.1:8080/upd\" region=\"*\" weight=\"3\"/>",
       "\tSource site found : region *, url http://reader:****@127.0.0.1:8080/upd, weight 3", 1},
      {"<site2 url=\"ftp://reader:s3cret@127.0.0.2\" region=\"*\"/>",
       "No (or zero) site weight specified for size region *, url ftp://reader:****@127.0.0.2, weight 0", 1},
      {"<site2 url=\"http://reader:s3cret@127.0.0.3\" color=\"red\"/>",
       "'color' for site 'region , url http://reader:****@127.0.0.3, weight 0'", 1},
      {"<site2 url=\"gopher://reader:s3cret@127.0.0.4\"/>",
       "Site skipped, its URL is neither an HTTP nor an FTP URL: region , url gopher://reader:****@127.0.0.4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    RecordingLog log;
    SitesParse parse = ParseSites(Sites(c.site), false, &log);
    EXPECT_TRUE(parse.ok);
    EXPECT_TRUE(log.Has(c.logged)) << log.All();
    EXPECT_FALSE(log.Has("s3cret")) << log.All();
    ASSERT_EQ(c.kept, parse.sites.Size());
    if (c.kept) {
      EXPECT_NE(std::string::npos, parse.sites[0].m_url.GetString().find("reader:s3cret@"));
      EXPECT_EQ(std::string::npos, parse.sites[0].ToString().find("s3cret"));
    }
  }
}

TEST(SitesFileXMLParserTest, NestingLimitFailsSilently) {
  RecordingLog log;
  EXPECT_TRUE(ParseSites(NestedToLevel20(1, "<Deep/>"), false, &log).ok);
  EXPECT_FALSE(ParseSites(NestedToLevel20(1, "<Deep></Deep>"), false, &log).ok);
  EXPECT_TRUE(log.lines.empty()) << log.All();
}

}  // namespace
