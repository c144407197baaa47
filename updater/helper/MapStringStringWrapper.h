// MapStringStringWrapper: an insertion-ordered list of (key, value) texts.
//
// Not a search tree: pairs keep the order in which they were added, a key may
// appear several times, and Find returns the first match by a linear scan.
// Used for the folder variables of path expansion ("%UpdateRoot%" -> folder)
// and wherever the updater passes keyed texts. A plain value type.
#ifndef UPDATER_HELPER_MAPSTRINGSTRINGWRAPPER_H
#define UPDATER_HELPER_MAPSTRINGSTRINGWRAPPER_H

#include <string>
#include <utility>
#include <vector>

#include "updater/helper/STRING.h"

class MapStringStringWrapper {
 public:
  MapStringStringWrapper() {}
  MapStringStringWrapper(const MapStringStringWrapper&) = default;
  MapStringStringWrapper& operator=(const MapStringStringWrapper&) = default;
  virtual ~MapStringStringWrapper() {}

  // Appends the pair; an existing pair with the same key stays in front.
  void Add(const STRING& key, const STRING& value);
  // The value of the first pair whose key equals `key`; `value` is left
  // unchanged and false returned when there is none.
  bool Find(const STRING& key, STRING& value) const;
  // "key = value" for each pair, `separator` between pairs; "" when empty.
  std::string ToString(const char* separator) const;
  void Clear() { pairs_.clear(); }
  int Count() const { return static_cast<int>(pairs_.size()); }

 private:
  std::vector<std::pair<STRING, STRING> > pairs_;
};

#endif  // UPDATER_HELPER_MAPSTRINGSTRINGWRAPPER_H
