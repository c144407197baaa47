#include "updater/helper/sites_info.h"

std::string SiteRecord::ToString() const {
  std::string text = "region " + m_regionText.GetString() + ", url " + m_url.GetString() + ", weight " +
                     std::to_string(m_weight);
  std::string joined;
  for (size_t i = 0; i < m_regions.size(); ++i) {
    if (i > 0) joined += ",";
    joined += m_regions[i].GetString();
  }
  if (joined != m_regionText.GetString()) text += ", parsed regions " + joined;
  return text;
}
