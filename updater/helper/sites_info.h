// Update sites: one record per site of the maker's download servers, the
// ordered list that the sites reader fills, its reading from the signed
// sites files ("sites.xml", "updcfg.xml") with the built-in table of sites as
// fall-back, and the choice of sites by region in weighted random order.
//
// Log lines go through the Log at level 9 under "helper/sites_info"; a NULL
// log writes nothing and changes nothing else.
#ifndef UPDATER_HELPER_SITES_INFO_H
#define UPDATER_HELPER_SITES_INFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "updater/helper/STRING.h"

class Log;

class SiteRecord {
 public:
  SiteRecord() : m_weight(0) {}
  virtual ~SiteRecord() {}

  // "region <text>, url <url>, weight <n>", followed by ", parsed regions "
  // and the regions joined by "," when that join differs from the text. The
  // password of a login in the URL is shown as "****" (MaskUrlPassword).
  std::string ToString() const;

  STRING m_regionText;  // "*", one region, or several separated by "," or " "
  STRING m_url;
  int32_t m_weight;
  std::vector<STRING> m_regions;  // m_regionText split, empty pieces dropped
};

// The number of rows of the built-in site table.
const int kBuiltInSiteCount = 10;

// Sites in the order in which they were appended.
class SiteList {
 public:
  void Append(const SiteRecord& record) { m_records.push_back(record); }
  size_t Size() const { return m_records.size(); }
  bool Empty() const { return m_records.empty(); }
  const SiteRecord& operator[](size_t index) const { return m_records[index]; }
  void Clear() { m_records.clear(); }

  // ReadFile; when it fails and `builtInOnFailure` is set, LoadBuiltIn and
  // true. The list is never emptied: a failed parse leaves what it appended
  // and the built-in rows follow it.
  static bool Read(SiteList& list, const STRING& path, bool oldTag, Log* log, bool builtInOnFailure);
  // Reads the signed sites file at `path` (at most kMaxXmlDataFileSize
  // bytes) and appends its "site2" elements, or its "site" elements with
  // `oldTag`. False, with a log line, when the file cannot be read, is
  // empty, does not carry a verified signature or does not parse.
  static bool ReadFile(SiteList& list, const STRING& path, bool oldTag, Log* log);
  // Appends the ten rows of the built-in table.
  static void LoadBuiltIn(SiteList& list, Log* log);
  // Puts the records in weighted random order: each next record is drawn
  // with a chance proportional to its weight. Seeds the standard generator
  // with the current time in seconds.
  static void OrderByWeight(SiteList& list);
  // The same drawing with the random numbers (0 to 2^31 - 1) taken from
  // `next`, without seeding.
  static void OrderByWeight(SiteList& list, int (*next)());

  std::vector<SiteRecord> m_records;
};

// The URL of row `row` (0 to 9) of the built-in table.
STRING BuiltInSiteUrl(int row);

// True when one element of `regions` equals `region` exactly.
bool ContainsRegion(const std::vector<STRING>& regions, const STRING& region);

// Replaces `urls` by the URLs of the sites of `list`: first the sites of
// `region` (or, when it has none, the sites of region "*"), then all the
// others, each group in weighted random order. Every site occurs once. When
// no URL results, one random built-in URL.
void SelectSites(const SiteList& list, const STRING& region, std::vector<STRING>& urls, Log* log);

// Appends the URL of one built-in row chosen at random (seeded with the
// current time in seconds).
void AddRandomBuiltInSite(std::vector<STRING>& urls);

#endif  // UPDATER_HELPER_SITES_INFO_H
