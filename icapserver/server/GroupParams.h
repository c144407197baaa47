// The one lookup of every per-group configuration section: the entry of a
// client group in a section's list of entries.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_GROUPPARAMS_H
#define ICAPSERVER_SERVER_GROUPPARAMS_H

#include <algorithm>
#include <string>
#include <vector>

namespace IcapServer {

// True for the entry of the named group (names compared byte by byte).
template <class Entry>
struct select_group {
  explicit select_group(const std::string& name) : name(name) {}
  bool operator()(const Entry& entry) const { return entry.group == name; }
  const std::string& name;
};

// The first entry of the named group, else the first entry of the list,
// which is the default group's. A loaded configuration never has an empty
// list; for one, the entry with every key at its default is returned.
template <class Entry>
const Entry& get_group_params(const std::vector<Entry>& entries, const std::string& name) {
  typename std::vector<Entry>::const_iterator found =
      std::find_if(entries.begin(), entries.end(), select_group<Entry>(name));
  if (found != entries.end()) return *found;
  if (!entries.empty()) return entries.front();
  static const Entry defaults;
  return defaults;
}

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_GROUPPARAMS_H
