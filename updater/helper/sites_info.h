// Update sites: one record per site of the maker's download servers, and the
// ordered list that the sites reader fills.
#ifndef UPDATER_HELPER_SITES_INFO_H
#define UPDATER_HELPER_SITES_INFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "updater/helper/STRING.h"

class SiteRecord {
 public:
  SiteRecord() : m_weight(0) {}
  virtual ~SiteRecord() {}

  // "region <text>, url <url>, weight <n>", followed by ", parsed regions "
  // and the regions joined by "," when that join differs from the text.
  std::string ToString() const;

  STRING m_regionText;  // "*", one region, or several separated by "," or " "
  STRING m_url;
  int32_t m_weight;
  std::vector<STRING> m_regions;  // m_regionText split, empty pieces dropped
};

// Sites in the order in which they were appended.
class SiteList {
 public:
  void Append(const SiteRecord& record) { m_records.push_back(record); }
  size_t Size() const { return m_records.size(); }
  bool Empty() const { return m_records.empty(); }
  const SiteRecord& operator[](size_t index) const { return m_records[index]; }
  void Clear() { m_records.clear(); }

  std::vector<SiteRecord> m_records;
};

#endif  // UPDATER_HELPER_SITES_INFO_H
