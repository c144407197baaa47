/*
 * Keeps keyed texts in a vector that Add only appends to, so lookup and text output both run in
 * insertion order.
 */
#include "updater/helper/MapStringStringWrapper.h"

void MapStringStringWrapper::Add(const STRING& key, const STRING& value) {
  pairs_.push_back(std::make_pair(key, value));
}

bool MapStringStringWrapper::Find(const STRING& key, STRING& value) const {
  for (const auto& pair : pairs_) {
    if (pair.first == key) {
      value = pair.second;
      return true;
    }
  }
  return false;
}

std::string MapStringStringWrapper::ToString(const char* separator) const {
  std::string result;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    // A NULL separator is accepted and joins the pairs with nothing between them.
    if (i > 0 && separator) result += separator;
    result += pairs_[i].first.GetString();
    result += " = ";
    result += pairs_[i].second.GetString();
  }
  return result;
}
