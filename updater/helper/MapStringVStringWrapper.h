// MapStringVStringWrapper: an insertion-ordered list of (key, list of texts).
//
// Like MapStringStringWrapper: insertion order is kept, keys may repeat and
// Find returns the first match. Only Erase removes by key (every entry with
// that key). A plain value type.
#ifndef UPDATER_HELPER_MAPSTRINGVSTRINGWRAPPER_H
#define UPDATER_HELPER_MAPSTRINGVSTRINGWRAPPER_H

#include <string>
#include <utility>
#include <vector>

#include "updater/helper/STRING.h"

class MapStringVStringWrapper {
 public:
  MapStringVStringWrapper() {}
  MapStringVStringWrapper(const MapStringVStringWrapper&) = default;
  MapStringVStringWrapper& operator=(const MapStringVStringWrapper&) = default;
  virtual ~MapStringVStringWrapper() {}

  void Add(const STRING& key, const std::vector<STRING>& values);
  // Replaces `values` by the values of the first entry with `key`; false and
  // `values` untouched when there is none.
  bool Find(const STRING& key, std::vector<STRING>& values) const;
  // Removes every entry with `key`; a missing key is no error.
  void Erase(const STRING& key);
  // Entries joined by ", ", each "key(v1, v2)" or "key" alone when it has no
  // values: "a(1, 2), b, c(3)". "" when empty.
  std::string ToString() const;
  void Clear() { entries_.clear(); }
  int Count() const { return static_cast<int>(entries_.size()); }

 private:
  std::vector<std::pair<STRING, std::vector<STRING> > > entries_;
};

#endif  // UPDATER_HELPER_MAPSTRINGVSTRINGWRAPPER_H
