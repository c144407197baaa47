#include "updater/helper/sites_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/helper/SignatureTestSupport.h"
#include "tests/updater/helper/SitesTestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

using sitestest::SitesDocument;
using sitestest::IsBuiltIn;
using sitestest::WriteSigned;

SiteRecord Site(const std::string& url, const std::string& regions, int weight) {
  SiteRecord record;
  record.m_url = STRING(url);
  record.m_regionText = STRING(regions);
  for (size_t start = 0; start <= regions.size();) {
    size_t end = regions.find(',', start);
    if (end == std::string::npos) end = regions.size();
    if (end > start) record.m_regions.push_back(STRING(regions.substr(start, end - start)));
    start = end + 1;
  }
  record.m_weight = weight;
  return record;
}

std::vector<std::string> Texts(const std::vector<STRING>& urls) {
  std::vector<std::string> texts;
  for (const STRING& url : urls) texts.push_back(url.GetString());
  return texts;
}

std::vector<std::string> BuiltInUrls() {
  std::vector<std::string> urls;
  for (int row = 0; row < kBuiltInSiteCount; ++row) urls.push_back(BuiltInSiteUrl(row).GetString());
  return urls;
}


TEST(SiteListTest, ReadsSignedFileInEitherForm) {
  TempDir dir;
  const std::string path = dir.file("sites.xml");
  WriteSigned(path, SitesDocument("<site2 url=\"http://127.0.0.1:81\" region=\"ru\" weight=\"5\"/>"
                                  "<site url=\"ftp://127.0.0.2\" region=\"de\" weight=\"7\"/>"));
  SiteList sites;
  RecordingLog log;
  ASSERT_TRUE(SiteList::ReadFile(sites, STRING(path), false, &log)) << log.All();
  ASSERT_EQ(1u, sites.Size());
  EXPECT_EQ("region ru, url http://127.0.0.1:81, weight 5", sites[0].ToString());

  // The old form appends behind what the list already holds.
  ASSERT_TRUE(SiteList::Read(sites, STRING(path), true, &log, false));
  ASSERT_EQ(2u, sites.Size());
  EXPECT_EQ("region de, url ftp://127.0.0.2, weight 7", sites[1].ToString());

  // A file with old elements only gives an empty list in the new form.
  const std::string old = dir.file("updcfg.xml");
  WriteSigned(old, SitesDocument("<site url=\"http://127.0.0.3\" region=\"*\" weight=\"1\"/>"));
  SiteList none;
  EXPECT_TRUE(SiteList::ReadFile(none, STRING(old), false, &log));
  EXPECT_TRUE(none.Empty());
}

TEST(SiteListTest, UnusableFilesFailOrFallBackToTheBuiltInTable) {
  TempDir dir;
  const std::string body = SitesDocument("<site2 url=\"http://127.0.0.1\" region=\"*\" weight=\"2\"/>");
  const std::string unsigned_ = dir.file("unsigned.xml");
  WriteFile(unsigned_, body);
  const std::string foreign = dir.file("foreign.xml");
  WriteFile(foreign, body);
  signtest::Sign(signtest::ForeignKey(), foreign);
  const std::string tampered = dir.file("tampered.xml");
  WriteSigned(tampered, body);
  {
    std::string bytes = testsupport::ReadFile(tampered);
    bytes[bytes.find("127.0.0.1") + 8] = '9';
    WriteFile(tampered, bytes);
  }
  const std::string empty = dir.file("empty.xml");
  WriteFile(empty, "");
  // Parses up to the site without URL: the first site stays in the list.
  const std::string broken = dir.file("broken.xml");
  WriteSigned(broken, SitesDocument("<site2 url=\"http://127.0.0.5\" weight=\"3\"/><site2 region=\"*\"/>"));

  struct Case {
    std::string path;
    std::string line;
    size_t parsed;
  } cases[] = {
      {dir.file("missing.xml"), "Failed to read XML sites configuration file '" + dir.file("missing.xml") + "'", 0},
      {dir.path(), "Failed to read XML sites configuration file", 0},
      {empty, "XML sites configuration file '" + empty + "' is corrupted, file size is 0", 0},
      {unsigned_, "XML sites file has wrong signature '" + unsigned_ + "'", 0},
      {foreign, "XML sites file has wrong signature", 0},
      {tampered, "XML sites file has wrong signature", 0},
      {broken, "No site URL specified while parsing site information", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingLog log;
    SiteList sites;
    EXPECT_FALSE(SiteList::Read(sites, STRING(c.path), false, &log, false));
    EXPECT_EQ(c.parsed, sites.Size());
    EXPECT_TRUE(log.Has(c.line)) << log.All();
    EXPECT_FALSE(log.Has("Using hardcoded source list"));

    ASSERT_TRUE(SiteList::Read(sites, STRING(c.path), false, &log, true));
    // What the failed reads appended stays, the built-in rows follow.
    ASSERT_EQ(2 * c.parsed + kBuiltInSiteCount, sites.Size());
    EXPECT_EQ(BuiltInUrls()[0], sites[2 * c.parsed].m_url.GetString());
    EXPECT_TRUE(log.Has("helper/sites_info|9|Using hardcoded source list"));
  }
}

TEST(SiteListTest, BuiltInTable) {
  SiteList sites;
  SiteList::LoadBuiltIn(sites, nullptr);
  ASSERT_EQ(10u, sites.Size());
  const int weights[] = {30000, 40000, 40000, 10000, 40000, 10000, 20000, 30000, 30000, 30000};
  for (int row = 0; row < kBuiltInSiteCount; ++row) {
    SCOPED_TRACE(row);
    const std::string url = sites[row].m_url.GetString();
    EXPECT_EQ(url, BuiltInSiteUrl(row).GetString());
    EXPECT_EQ(weights[row], sites[row].m_weight);
    EXPECT_EQ("*", sites[row].m_regionText.GetString());
    ASSERT_EQ(1u, sites[row].m_regions.size());
    EXPECT_EQ("*", sites[row].m_regions[0].GetString());
    EXPECT_NE('/', url.back());
    // Rows 5 to 9 are the FTP services of the hosts of rows 0 to 4.
    if (row < 5) {
      ASSERT_EQ(0u, url.find("http://"));
      EXPECT_EQ("ftp://" + url.substr(7), BuiltInSiteUrl(row + 5).GetString());
    }
  }
  EXPECT_EQ("", BuiltInSiteUrl(10).GetString());
  EXPECT_EQ("", BuiltInSiteUrl(-1).GetString());

  std::vector<STRING> urls{STRING("http://127.0.0.1")};
  AddRandomBuiltInSite(urls);
  ASSERT_EQ(2u, urls.size());
  EXPECT_TRUE(IsBuiltIn(urls[1].GetString())) << urls[1].GetString();
}

// Random numbers for the drawing, taken in order from a script.
std::vector<int> g_script;
size_t g_next = 0;
int Scripted() { return g_script.at(g_next++); }

std::vector<std::string> OrderWith(std::vector<int> script, const std::vector<SiteRecord>& records) {
  g_script = script;
  g_next = 0;
  SiteList list;
  list.m_records = records;
  SiteList::OrderByWeight(list, &Scripted);
  EXPECT_EQ(script.size(), g_next);  // one number per drawn record
  std::vector<std::string> urls;
  for (const SiteRecord& record : list.m_records) urls.push_back(record.m_url.GetString());
  return urls;
}

TEST(SiteListTest, OrderByWeightDrawsInProportionToWeight) {
  const std::vector<SiteRecord> records{Site("a", "*", 1), Site("b", "*", 3), Site("c", "*", 4)};
  // A threshold is r * total / 2^31; the first record whose running sum
  // reaches it is taken.
  struct Case {
    std::vector<int> script;
    std::vector<std::string> order;
  } cases[] = {
      {{0, 0, 0}, {"a", "b", "c"}},
      {{268435456, 0, 0}, {"a", "b", "c"}},         // threshold 1: the first sum reaching it
      {{268436000, 0, 0}, {"b", "a", "c"}},         // just above 1
      {{1073741824, 1073741824, 0}, {"b", "c", "a"}},  // 4 of 8, then 2.5 of 5
      {{2147483647, 2147483647, 2147483647}, {"c", "b", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.order, OrderWith(c.script, records));

  // Over evenly spread numbers, the weight-3 site of a pair of weights 1
  // and 3 comes first three times in four.
  const std::vector<SiteRecord> pair{Site("light", "*", 1), Site("heavy", "*", 3)};
  int heavyFirst = 0;
  const int draws = 1000;
  for (int i = 0; i < draws; ++i) {
    const int r = static_cast<int>((static_cast<int64_t>(i) * 2147483647) / draws);
    if (OrderWith({r, 0}, pair)[0] == "heavy") ++heavyFirst;
  }
  EXPECT_NEAR(750, heavyFirst, 2);

  // The time-seeded form keeps every record once.
  SiteList list;
  list.m_records = records;
  SiteList::OrderByWeight(list);
  std::map<std::string, int> seen;
  for (const SiteRecord& record : list.m_records) ++seen[record.m_url.GetString()];
  EXPECT_EQ((std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}), seen);
}

TEST(SiteListTest, SelectSitesPutsTheRegionFirstAndEverySiteOnce) {
  SiteList list;
  list.Append(Site("http://s1", "ru", 10));
  list.Append(Site("http://s2", "*", 10));
  list.Append(Site("http://s3", "*", 10));
  list.Append(Site("http://s4", "de", 10));
  list.Append(Site("http://s5", "ru,*", 10));

  struct Case {
    std::string region;
    std::vector<std::vector<std::string>> groups;  // each group in any order
  } cases[] = {
      {"ru", {{"http://s1", "http://s5"}, {"http://s2", "http://s3", "http://s4"}}},
      // No site of the region: the "*" sites lead, then all the others.
      {"fr", {{"http://s2", "http://s3", "http://s5"}, {"http://s1", "http://s4"}}},
      {"de", {{"http://s4"}, {"http://s1", "http://s2", "http://s3", "http://s5"}}},
      {"*", {{"http://s2", "http://s3", "http://s5"}, {"http://s1", "http://s4"}}},
      {"", {{"http://s2", "http://s3", "http://s5"}, {"http://s1", "http://s4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    RecordingLog log;
    std::vector<STRING> urls{STRING("stale")};
    SelectSites(list, STRING(c.region), urls, &log);
    std::vector<std::string> got = Texts(urls);
    size_t at = 0;
    for (std::vector<std::string> group : c.groups) {
      ASSERT_LE(at + group.size(), got.size());
      std::vector<std::string> part(got.begin() + at, got.begin() + at + group.size());
      std::sort(part.begin(), part.end());
      EXPECT_EQ(group, part);
      at += group.size();
    }
    EXPECT_EQ(at, got.size());
    EXPECT_EQ(c.region.empty(), log.Has("helper/sites_info|9|No region specified, going default\n"));
  }

  // Regions compare exactly.
  SiteList exact;
  exact.Append(Site("http://upper", "RU", 1));
  exact.Append(Site("http://lower", "ru", 1));
  std::vector<STRING> urls;
  SelectSites(exact, STRING("ru"), urls, nullptr);
  EXPECT_EQ((std::vector<std::string>{"http://lower", "http://upper"}), Texts(urls));
}

TEST(SiteListTest, SelectSitesWithoutSitesTakesOneBuiltInUrl) {
  RecordingLog log;
  std::vector<STRING> urls;
  SelectSites(SiteList(), STRING("ru"), urls, &log);
  ASSERT_EQ(1u, urls.size());
  EXPECT_TRUE(IsBuiltIn(urls[0].GetString()));
  EXPECT_TRUE(log.Has("No site URL's found, adding site from hardcoded list"));

  EXPECT_TRUE(ContainsRegion({STRING("eu"), STRING("ru")}, STRING("ru")));
  EXPECT_FALSE(ContainsRegion({STRING("eu"), STRING("rus")}, STRING("ru")));
  EXPECT_FALSE(ContainsRegion({}, STRING("")));
}

}  // namespace
