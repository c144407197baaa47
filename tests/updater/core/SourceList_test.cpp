// The working source list of a run and the site URLs of the maker's
// download servers, read from signed sites files in the product folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/core/CoreTestSupport.h"
#include "tests/updater/helper/SignatureTestSupport.h"
#include "tests/updater/helper/SitesTestSupport.h"
#include "updater/helper/sites_info.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

using sitestest::SitesDocument;
using sitestest::IsBuiltIn;
using sitestest::WriteSigned;


// Plain strings, so that the tests can compare them with literals and print them on failure.
std::vector<std::string> Texts(const std::vector<STRING>& urls) {
  std::vector<std::string> texts;
  for (const STRING& url : urls) texts.push_back(url.GetString());
  return texts;
}

// Gives an updater two scratch folders and the region "ru", which decides the order of the sites.
// No sites file exists at the start: a test writes those it needs, and the absent ones exercise
// the fallbacks. The log is declared before the updater that holds its address, so it is destroyed
// after it.
class SiteUrlsTest : public ::testing::Test {
 protected:
  SiteUrlsTest() : updater(STRING("Vantor:5.5"), &log) {
    // The product folder holds "sites.xml", the root folder "updcfg.xml".
    mkdir(dir.file("product").c_str(), 0700);
    mkdir(dir.file("root").c_str(), 0700);
    updater.product->data.m_productFolder = STRING(dir.file("product"));
    updater.product->data.m_rootFolder = STRING(dir.file("root"));
    updater.settings->data.m_region = STRING("ru");
  }
  std::string UserSites() const { return dir.file("product/sites.xml"); }
  std::string ConfiguredSites() const { return dir.file("root/updcfg.xml"); }

  // Expects success even where the sites files are missing or unusable, since the call then still
  // has built-in sites to give.
  std::vector<std::string> SiteUrls() {
    std::vector<STRING> urls;
    EXPECT_TRUE(updater.GetSiteUrls(urls));
    return Texts(urls);
  }

  TempDir dir;
  RecordingLog log;
  CoreTestUpdater updater;
};

TEST_F(SiteUrlsTest, UserSitesComeFirstThenConfiguredSitesThenOneBuiltIn) {
  // The "de" site stands first in the file, with the same weight as the "ru" one, so only the
  // region can explain the reversed order checked below.
  WriteSigned(UserSites(), SitesDocument("<site2 url=\"http://127.0.0.1:1\" region=\"de\" weight=\"1\"/>"
                                         "<site2 url=\"http://127.0.0.1:2\" region=\"ru\" weight=\"1\"/>"));
  WriteSigned(ConfiguredSites(), SitesDocument("<site2 url=\"ftp://127.0.0.2\" region=\"*\" weight=\"9\"/>"));
  const std::vector<std::string> urls = SiteUrls();
  // Two user sites, one configured site and one built-in site. The last is only checked for being
  // in the built-in table, not for which row it is.
  ASSERT_EQ(4u, urls.size()) << log.All();
  EXPECT_EQ("http://127.0.0.1:2", urls[0]);  // the region's own site leads
  EXPECT_EQ("http://127.0.0.1:1", urls[1]);
  EXPECT_EQ("ftp://127.0.0.2", urls[2]);
  EXPECT_TRUE(IsBuiltIn(urls[3])) << urls[3];
  EXPECT_TRUE(log.Has("core/upd_download|9|Getting user defined sites information from file '" +
                      UserSites() + "' (using <site2> tag)"));
  // The count is that of the records read, not of the URLs chosen.
  EXPECT_TRUE(log.Has("2 user defined sites list are read successfully from file '" + UserSites() + "'"));
  EXPECT_TRUE(log.Has("Getting user defined sites information from file '" + ConfiguredSites() +
                      "' (using <site2> tag)"));
  EXPECT_FALSE(log.Has("Using hardcoded source list"));
  EXPECT_FALSE(log.Has("(using <site> tag)"));
}

TEST_F(SiteUrlsTest, OldFormIsReadWhenTheNewGivesNoSite) {
  // The user sites file is not written at all. Its absence is logged and costs nothing else, so
  // the result is the two old-form sites plus one built-in, three in all.
  WriteSigned(ConfiguredSites(), SitesDocument("<site url=\"http://127.0.0.3\" region=\"ru\" weight=\"1\"/>"
                                               "<site url=\"http://127.0.0.4\" region=\"*\" weight=\"1\"/>"));
  const std::vector<std::string> urls = SiteUrls();
  ASSERT_EQ(3u, urls.size()) << log.All();
  EXPECT_EQ("http://127.0.0.3", urls[0]);
  EXPECT_EQ("http://127.0.0.4", urls[1]);
  EXPECT_TRUE(IsBuiltIn(urls[2]));
  EXPECT_TRUE(log.Has("Failed to get user defined sites information from file " + UserSites()));
  EXPECT_TRUE(log.Has("Getting user defined sites information from file '" + ConfiguredSites() +
                      "' (using <site> tag)"));
  EXPECT_TRUE(log.Has("Successfully got 2 sites in old format (using tag <site>) from '" + ConfiguredSites() +
                      "'"));
}

TEST_F(SiteUrlsTest, UnusableFilesLeaveTheBuiltInTable) {
  // Unsigned user sites cost only their URLs; an unsigned configuration
  // file falls back to the built-in table, in both forms.
  WriteFile(UserSites(), SitesDocument("<site2 url=\"http://127.0.0.5\" region=\"ru\" weight=\"1\"/>"));
  WriteFile(ConfiguredSites(), SitesDocument("<site2 url=\"http://127.0.0.6\" region=\"ru\" weight=\"1\"/>"));
  const std::vector<std::string> urls = SiteUrls();
  // The whole table takes the place of the configured sites, and the usual single built-in site
  // still follows it: with ten rows, eleven URLs. The last one therefore repeats a row, which is
  // why it is left out of the check for duplicates.
  ASSERT_EQ(static_cast<size_t>(kBuiltInSiteCount + 1), urls.size()) << log.All();
  std::vector<std::string> table(urls.begin(), urls.end() - 1);
  // std::unique drops only neighbouring duplicates, so the rows are sorted first. It returns the
  // end when it has found none.
  std::sort(table.begin(), table.end());
  EXPECT_EQ(table.end(), std::unique(table.begin(), table.end()));  // every row once
  // Also shows that neither URL of the unsigned files got into the list.
  for (const std::string& url : urls) EXPECT_TRUE(IsBuiltIn(url)) << url;
  EXPECT_TRUE(log.Has("XML sites file has wrong signature '" + UserSites() + "'"));
  EXPECT_TRUE(log.Has("Failed to get user defined sites information from file " + UserSites()));
  EXPECT_TRUE(log.Has("helper/sites_info|9|Using hardcoded source list"));
  // The new form already gave the ten rows: the old form is not tried.
  EXPECT_FALSE(log.Has("(using <site> tag)"));
}

TEST_F(SiteUrlsTest, WorkingListTakesConfiguredSourcesInOrder) {
  WriteSigned(ConfiguredSites(), SitesDocument("<site2 url=\"http://127.0.0.7\" region=\"ru\" weight=\"1\"/>"));
  // Mixes the kinds and both proxy settings, so that the working list can be checked for order,
  // for the expansion of the vendor entry and for the proxy of each source.
  SourceList configured(nullptr);
  configured.AddSources(kSourceUserUrl, STRING("http://127.0.0.8/upd/"), true);
  configured.AddSources(kSourceUserUrl, STRING(dir.file("mirror/")), false);
  configured.AddSources(kSourceVendorServers, STRING(), true);
  configured.AddSources(kSourceAdminServer, STRING(), false);
  configured.AddSources(kSourceNone, STRING("ftp://127.0.0.9/"), true);

  // Both rounds use the same configured list, and the first leaves it past its end. The second
  // succeeds only because building starts again from the first entry.
  for (bool noProxy : {false, true}) {
    SCOPED_TRACE(noProxy);
    SourceList working(nullptr);
    // An entry from before, which must be gone afterwards: the first source and the size checked
    // below leave no room for it.
    working.AddSources(kSourceUserUrl, STRING("http://stale/"), false);
    ASSERT_TRUE(updater.BuildSourceList(configured, working, noProxy));
    EXPECT_FALSE(configured.IsValid());  // left past its end
    // The new list already stands on its first source, with no rewind needed by the caller.
    ASSERT_TRUE(working.IsValid());
    SourceDescription current;
    working.GetCurrent(current);
    EXPECT_EQ("http://127.0.0.8/upd/", current.m_url.GetString());

    // Five configured entries give six sources, because the vendor entry becomes two: the signed
    // site and one built-in site. The others give one each.
    ASSERT_EQ(6u, working.Size()) << working.ToString("");
    // Texts show the kind, the URL (normalised to end in "/") and the proxy.
    const std::string proxy = noProxy ? "proxy disabled" : "proxy enabled";
    EXPECT_EQ("user defined URL http://127.0.0.8/upd/, " + proxy, working[0].ToString());
    // A folder source shows no proxy text in either round.
    EXPECT_EQ("user defined URL " + dir.file("mirror/"), working[1].ToString());
    EXPECT_EQ("Velmora Laboratory http://127.0.0.7/, " + proxy, working[2].ToString());
    EXPECT_EQ(kSourceVendorServers, working[3].m_kind);
    const std::string builtIn = working[3].m_url.GetString();
    ASSERT_FALSE(builtIn.empty());
    // The table's URLs have no final "/", while the list has added one, so it is cut off before
    // the lookup.
    EXPECT_TRUE(IsBuiltIn(builtIn.substr(0, builtIn.size() - 1))) << builtIn;
    EXPECT_EQ(!noProxy, working[3].m_useProxy);
    EXPECT_EQ(kSourceAdminServer, working[4].m_kind);
    // This source was configured without a proxy, and the round that allows proxies must not turn
    // it on.
    EXPECT_FALSE(working[4].m_useProxy);
    // Configured with the kind kSourceNone, yet listed as a user defined URL.
    EXPECT_EQ("user defined URL ftp://127.0.0.9/, " + proxy, working[5].ToString());
  }
}

TEST_F(SiteUrlsTest, PrimaryIndexOfEachModeIsBuiltOnce) {
  // No "updcfg.xml": the built-in description.
  updater.settings->data.m_retranslationFolder = STRING(dir.file("mirror"));
  FileInfo& update = updater.GetPrimaryIndexInfo(false);
  EXPECT_EQ(STRING("master.xml"), update.m_name);
  EXPECT_EQ(STRING("index/"), update.m_relativeUrl);
  // The update's index lies directly in the root folder, without the "index/" of its relative URL,
  // whereas the retranslation's path below includes it. The folders were set without a final "/",
  // which is added here.
  EXPECT_EQ(STRING(dir.file("root/")), update.m_localPath);
  FileInfo& retranslation = updater.GetPrimaryIndexInfo(true);
  EXPECT_EQ(STRING(dir.file("mirror/index/")), retranslation.m_localPath);
  EXPECT_TRUE(log.Has("core/upd_supp|9|Update primary index information: '"));
  EXPECT_TRUE(log.Has("core/upd_supp|9|Retranslation primary index information: '"));

  // Kept: a second call changes and logs nothing.
  update.m_localPath = STRING("/kept/");
  const size_t lines = log.lines.size();
  EXPECT_EQ(STRING("/kept/"), updater.GetPrimaryIndexInfo(false).m_localPath);
  EXPECT_EQ(&update, &updater.GetPrimaryIndexInfo(false));
  EXPECT_EQ(lines, log.lines.size());
}

TEST_F(SiteUrlsTest, CurrentSourceIsAnnouncedWithItsProxy) {
  updater.LogCurrentSource();  // no source: nothing
  EXPECT_TRUE(updater.journal->events.empty());
  updater.settings->data.m_proxyHost = STRING("127.0.0.1");
  updater.settings->data.m_proxyPort = 3128;
  updater.m_sources.AddSources(kSourceUserUrl, STRING("http://127.0.0.2/upd/"), true);
  updater.m_sources.AddSources(kSourceAdminServer, STRING(), false);
  // Puts the list on its first source; the call to Next below then moves to the second, so the two
  // announcements cover one source with a proxy and one without.
  updater.m_sources.Rewind(false);
  updater.LogCurrentSource();
  updater.m_sources.Next(false);
  updater.LogCurrentSource();
  // The first source gives two events, its URL and then the proxy as host and port. The second
  // uses no proxy, so it gives a single event, with empty text as it has no URL.
  EXPECT_EQ((std::vector<std::string>{"44:http://127.0.0.2/upd/", "46:127.0.0.1:3128", "45:"}),
            updater.journal->events);
  EXPECT_TRUE(log.Has("core/upd_supp|9|Downloading files from 'user defined URL http://127.0.0.2/upd/, proxy "
                      "enabled'"));
}

}  // namespace
