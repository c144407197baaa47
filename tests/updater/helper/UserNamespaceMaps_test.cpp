#include "updater/helper/UserNamespaceMaps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const uint32_t kNoId = 0xffffffffu;

// An owner or group that a file's status shows as the overflow id cannot
// be told from an unmapped one wherever the map leaves any id out, also
// where it maps the overflow id itself (beside root, a range of
// subordinate ids over it, or the overflow id alone); only a map of every
// id (the first namespace's, or ranges that add up to it) leaves no doubt.
// An access list shows an unmapped id as -1, so its overflow id is one the
// map gives, where it gives it. A map that cannot be read (no overflow id)
// leaves every id mapped.
TEST(UserNamespaceMapsTest, AnIdShownAsTheOverflowIdIsKnownOnlyWhereEveryIdIsMapped) {
  const struct {
    const char* name;
    std::string map, overflow;
    uint32_t id;
    bool statusUnknown, listUnmapped;
  } cases[] = {
      {"the first namespace", "         0          0 4294967295\n", "65534\n", 65534, false, false},
      {"the first namespace, -1", "0 0 4294967295\n", "65534\n", kNoId, false, true},
      {"every id in two ranges", "0 0 65534\n65534 65534 4294901761\n", "65534\n", 65534, false, false},
      {"root alone", "0 0 1\n", "65534\n", 65534, true, true},
      {"root alone, root", "0 0 1\n", "65534\n", 0, false, false},
      {"root alone, -1", "0 0 1\n", "65534\n", kNoId, true, true},
      {"root and subordinate ids over the overflow id", "0 0 1\n1 200001 65535\n", "65534\n", 65534, true,
       false},
      {"root and subordinate ids, another id of the range", "0 0 1\n1 200001 65535\n", "65534\n", 1600, false,
       false},
      {"root and the overflow id", "         0          0          1\n     65534      65534          1\n",
       "65534\n", 65534, true, false},
      {"no map written yet", "", "65534\n", 65534, true, true},
      {"another overflow id", "0 0 1\n", "1000\n", 1000, true, true},
      {"another overflow id, 65534", "0 0 1\n", "1000\n", 65534, false, false},
      {"an overflow id that cannot be read", "0 0 1\n", "", 65534, false, false},
      {"an overflow id out of range", "0 0 1\n", "4294967296\n", 65534, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UserNamespaceMap map(c.map, c.overflow);
    EXPECT_EQ(c.statusUnknown, map.StatusIdUnknown(c.id));
    EXPECT_EQ(c.listUnmapped, map.ListIdUnmapped(c.id));
  }
  const UserNamespaceMap unread;
  EXPECT_FALSE(unread.StatusIdUnknown(65534));
  EXPECT_FALSE(unread.ListIdUnmapped(kNoId));
}

}  // namespace
