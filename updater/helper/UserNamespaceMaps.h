// UserNamespaceMaps: which ids a process in a user namespace can tell
// apart. The kernel shows a process the owner and group of a file through
// the maps of the process's user namespace; an id outside them it shows
// as the namespace's overflow id (65534 as a rule, read from
// /proc/sys/kernel/overflowuid and overflowgid), and in an access list as
// -1. A map that covers the overflow id itself, as ranges of subordinate
// ids do ("0 0 1" and "1 200001 65535"), gives it to an id of its own, so
// an owner or group shown as the overflow id may be that id or any other
// that the map leaves out: who it stands for cannot be told. Only a map of
// every id (the first namespace's "0 0 4294967295") leaves none out.
//
// Public header of the updater's helper library.
#ifndef UPDATER_HELPER_USERNAMESPACEMAPS_H
#define UPDATER_HELPER_USERNAMESPACEMAPS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One map of a user namespace, of its users or of its groups, as a
// process inside it reads it.
class UserNamespaceMap {
 public:
  // A map that cannot be read: every id counts as mapped, as in the first
  // namespace (no /proc tells otherwise).
  UserNamespaceMap() = default;
  // From the text of the map file ("inside outside count" lines; none
  // where the namespace has no map yet) and of the overflow id file; a
  // text of the latter that holds no id makes the map one that cannot be
  // read.
  UserNamespaceMap(const std::string& map, const std::string& overflow);

  // The maps of this process's user namespace, of its users or of its
  // groups: read once per process (a process does not change its
  // namespace while it runs).
  static const UserNamespaceMap& OfThisProcess(bool groups);

  // Whether the owner or group `id`, as a file's status shows it, may
  // stand for an id that the namespace does not map: the overflow id (or
  // -1) where the map leaves any id out, whether or not it maps the
  // overflow id itself.
  bool StatusIdUnknown(uint32_t id) const;
  // Whether the id `id` of an access list stands for an id that the
  // namespace does not map: -1, as the kernel shows one there, or the
  // overflow id outside the map.
  bool ListIdUnmapped(uint32_t id) const;

 private:
  bool InRanges(uint32_t id) const;

  bool known_ = false;  // read, with its overflow id
  bool whole_ = false;  // it maps every id
  uint32_t overflow_ = 65534;
  std::vector<std::pair<uint32_t, uint32_t> > ranges_;  // first id inside, count
};

#endif  // UPDATER_HELPER_USERNAMESPACEMAPS_H
