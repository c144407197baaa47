/*
 * Turns the text of an id map and of its overflow id into ranges, then judges single ids against
 * them. The constructor sets all the state, and both queries answer false while known_ is unset.
 * The two maps of the running process are read together on the first request and kept.
 */
#include "updater/helper/UserNamespaceMaps.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "updater/helper/local_file_common.h"

namespace {

const uint32_t kNoId = 0xffffffffu;

}  // namespace

UserNamespaceMap::UserNamespaceMap(const std::string& map, const std::string& overflow) {
  char* end = nullptr;
  const unsigned long long id = std::strtoull(overflow.c_str(), &end, 10);
  if (end == overflow.c_str() || id > kNoId) return;
  overflow_ = static_cast<uint32_t>(id);
  known_ = true;
  std::istringstream lines(map);
  unsigned long long inside = 0, outside = 0, count = 0, covered = 0;
  while (lines >> inside >> outside >> count) {
    if (inside > kNoId || count > 0x100000000ull - inside) continue;
    ranges_.emplace_back(static_cast<uint32_t>(inside), static_cast<uint32_t>(count));
    // The kernel lets no two ranges of a map overlap, and -1 is no id.
    covered += count;
  }
  // Ids run from 0 to 4294967294, so 4294967295 covered ids leave none out; "0 0 1" with "1 200001
  // 65535" covers only 65536.
  whole_ = covered >= kNoId;
}

const UserNamespaceMap& UserNamespaceMap::OfThisProcess(bool groups) {
  auto read = [](const char* mapFile, const char* overflowFile) {
    std::string map, overflow;
    if (!ReadWhole(mapFile, map) || !ReadWhole(overflowFile, overflow)) return new UserNamespaceMap;
    return new UserNamespaceMap(map, overflow);
  };
  static const UserNamespaceMap* users = read("/proc/self/uid_map", "/proc/sys/kernel/overflowuid");
  static const UserNamespaceMap* groupsMap = read("/proc/self/gid_map", "/proc/sys/kernel/overflowgid");
  return groups ? *groupsMap : *users;
}

bool UserNamespaceMap::StatusIdUnknown(uint32_t id) const {
  return known_ && !whole_ && (id == overflow_ || id == kNoId);
}

bool UserNamespaceMap::ListIdUnmapped(uint32_t id) const {
  // With that second map, 65534 lies in a range and so counts as mapped here, while
  // StatusIdUnknown reports it as unknown.
  return known_ && (id == kNoId || (id == overflow_ && !InRanges(id)));
}

bool UserNamespaceMap::InRanges(uint32_t id) const {
  for (const auto& range : ranges_) {
    // Subtracting after the first test cannot wrap, as first + count could in 32 bits.
    if (id >= range.first && id - range.first < range.second) return true;
  }
  return false;
}
