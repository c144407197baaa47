/*
 * Keeps keyed lists in one vector: Add appends, Find and ToString walk it from the front, and
 * Erase closes the gaps without reordering the rest.
 */
#include "updater/helper/MapStringVStringWrapper.h"

#include <algorithm>

void MapStringVStringWrapper::Add(const STRING& key, const std::vector<STRING>& values) {
  entries_.push_back(std::make_pair(key, values));
}

bool MapStringVStringWrapper::Find(const STRING& key, std::vector<STRING>& values) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) {
      values = entry.second;
      return true;
    }
  }
  return false;
}

void MapStringVStringWrapper::Erase(const STRING& key) {
  // remove_if only moves the kept entries forward; the outer erase then drops the leftover tail,
  // without which Count would not shrink.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&key](const std::pair<STRING, std::vector<STRING> >& entry) {
                                  return entry.first == key;
                                }),
                 entries_.end());
}

std::string MapStringVStringWrapper::ToString() const {
  std::string result;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) result += ", ";
    result += entries_[i].first.GetString();
    const std::vector<STRING>& values = entries_[i].second;
    // The comma is written before the key, so leaving early here cannot lose it.
    if (values.empty()) continue;
    result += "(";
    for (size_t j = 0; j < values.size(); ++j) {
      if (j > 0) result += ", ";
      result += values[j].GetString();
    }
    result += ")";
  }
  return result;
}
