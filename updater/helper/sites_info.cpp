#include "updater/helper/sites_info.h"

#include <cstdlib>
#include <ctime>
#include <iterator>

#include "updater/core/Log.h"
#include "updater/helper/LaxXmlReader.h"
#include "updater/helper/SafePath.h"
#include "updater/helper/XmlDataFile.h"
#include "updater/helper/data_signature.h"
#include "updater/helper/sourceDescription.h"
#include "updater/helper/sitesFileXMLParser.h"
#include "updater/helper/updaterStaff.h"

namespace {

const char kSource[] = "helper/sites_info";

struct BuiltInSite {
  const wchar_t* url;
  const wchar_t* region;
  int32_t weight;
};

// The download servers of the product's update infrastructure, each serving
// the update files at the root of its HTTP and its FTP service.
const BuiltInSite kBuiltInSites[kBuiltInSiteCount] = {
    {L"http://update1.vantor.invalid", L"*", 30000}, {L"http://update2.vantor.invalid", L"*", 40000},
    {L"http://update3.vantor.invalid", L"*", 40000}, {L"http://update4.vantor.invalid", L"*", 10000},
    {L"http://update5.vantor.invalid", L"*", 40000}, {L"ftp://update1.vantor.invalid", L"*", 10000},
    {L"ftp://update2.vantor.invalid", L"*", 20000},  {L"ftp://update3.vantor.invalid", L"*", 30000},
    {L"ftp://update4.vantor.invalid", L"*", 30000},  {L"ftp://update5.vantor.invalid", L"*", 30000},
};

const STRING kDefaultRegion("*");

void AppendUrls(const SiteList& sites, std::vector<STRING>& urls) {
  for (const SiteRecord& record : sites.m_records) urls.push_back(record.m_url);
}

}  // namespace

std::string SiteRecord::ToString() const {
  std::string text = "region " + m_regionText.GetString() + ", url " + MaskUrlPassword(m_url.GetString()) +
                     ", weight " + std::to_string(m_weight);
  std::string joined;
  for (size_t i = 0; i < m_regions.size(); ++i) {
    if (i > 0) joined += ",";
    joined += m_regions[i].GetString();
  }
  if (joined != m_regionText.GetString()) text += ", parsed regions " + joined;
  return text;
}

bool SiteList::Read(SiteList& list, const STRING& path, bool oldTag, Log* log, bool builtInOnFailure) {
  if (ReadFile(list, path, oldTag, log)) return true;
  if (!builtInOnFailure) return false;
  LoadBuiltIn(list, log);
  return true;
}

bool SiteList::ReadFile(SiteList& list, const STRING& path, bool oldTag, Log* log) {
  const std::string name = path.GetString();
  std::vector<unsigned char> content;
  if (!ReadXmlDataFile(path, content, log, kSource)) {
    TraceWrite(log, kSource, "Failed to read XML sites configuration file '%s'", PrintableText(name).c_str());
    return false;
  }
  if (content.empty()) {
    TraceWrite(log, kSource, "XML sites configuration file '%s' is corrupted, file size is %d",
               PrintableText(name).c_str(), 0);
    return false;
  }
  if (CheckDataFileSignature(name.c_str()) != kSignVerified) {
    TraceWrite(log, kSource, "XML sites file has wrong signature '%s'", PrintableText(name).c_str());
    return false;
  }
  // The signature records behind the root element are text after it and
  // are skipped by the reader.
  LAX::XmlReader reader(reinterpret_cast<const char*>(&content[0]), content.size());
  SitesFileXMLParser parser(&list, oldTag, log);
  return parser.Parse(reader, 0);
}

void SiteList::LoadBuiltIn(SiteList& list, Log* log) {
  TraceWrite(log, kSource, "Using hardcoded source list");
  for (const BuiltInSite& site : kBuiltInSites) {
    SiteRecord record;
    record.m_url = STRING(site.url);
    record.m_regionText = STRING(site.region);
    SplitList(record.m_regionText, record.m_regions);
    record.m_weight = site.weight;
    list.Append(record);
  }
}

void SiteList::OrderByWeight(SiteList& list) {
  srand(static_cast<unsigned>(time(NULL)));
  OrderByWeight(list, &rand);
}

void SiteList::OrderByWeight(SiteList& list, int (*next)()) {
  std::vector<SiteRecord> pool;
  pool.swap(list.m_records);
  while (!pool.empty()) {
    float total = 0;
    for (const SiteRecord& record : pool) total += static_cast<float>(record.m_weight);
    const float threshold = static_cast<float>(next()) * total * (1.0f / 2147483648.0f);
    size_t chosen = pool.size() - 1;
    float sum = 0;
    for (size_t i = 0; i < pool.size(); ++i) {
      sum += static_cast<float>(pool[i].m_weight);
      if (sum >= threshold) {
        chosen = i;
        break;
      }
    }
    list.m_records.push_back(pool[chosen]);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(chosen));
  }
}

STRING BuiltInSiteUrl(int row) {
  if (row < 0 || row >= kBuiltInSiteCount) return STRING();
  return STRING(kBuiltInSites[row].url);
}

bool ContainsRegion(const std::vector<STRING>& regions, const STRING& region) {
  for (const STRING& element : regions) {
    if (element == region) return true;
  }
  return false;
}

void SelectSites(const SiteList& list, const STRING& region, std::vector<STRING>& urls, Log* log) {
  urls.clear();
  if (region == "") TraceWrite(log, kSource, "No region specified, going default\n");
  SiteList first;
  SiteList defaults;
  for (const SiteRecord& record : list.m_records) {
    if (ContainsRegion(record.m_regions, region)) first.Append(record);
    if (ContainsRegion(record.m_regions, kDefaultRegion)) defaults.Append(record);
  }
  bool defaultsUsed = false;
  if (first.Empty()) {
    first = defaults;
    defaultsUsed = true;
  }
  SiteList::OrderByWeight(first);
  AppendUrls(first, urls);

  SiteList rest;
  for (const SiteRecord& record : list.m_records) {
    if (ContainsRegion(record.m_regions, region)) continue;
    if (defaultsUsed && ContainsRegion(record.m_regions, kDefaultRegion)) continue;
    rest.Append(record);
  }
  SiteList::OrderByWeight(rest);
  AppendUrls(rest, urls);

  if (urls.empty()) {
    TraceWrite(log, kSource, "No site URL's found, adding site from hardcoded list");
    AddRandomBuiltInSite(urls);
  }
}

void AddRandomBuiltInSite(std::vector<STRING>& urls) {
  srand(static_cast<unsigned>(time(NULL)));
  urls.push_back(BuiltInSiteUrl(rand() % kBuiltInSiteCount));
}
