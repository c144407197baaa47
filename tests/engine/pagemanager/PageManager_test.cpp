/*
 * Checks a manager that hands out memory from page-rounded blocks, kept separately for each
 * protection class. Reserve and Allocate map blocks and advance through the current one,
 * GetStatistic exposes the resulting counters, and ApplyProtection then sets the permissions that
 * the tests read back from the system. Replacement block factories drive the failure paths that
 * real mappings seldom reach. The last test covers the size calculator, which adds up sections per
 * class with similar alignment rules but maps nothing.
 */
#include "engine/pagemanager/PageManager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/moxstd/moxmem.h"
#include "engine/pagemanager/TMemSize.h"

using PageManager::EProtection;
using PageManager::TPageManager;
using PageManager::TPageSection;
using PageManager::TPageStat;

namespace {

const size_t kPage = PageManager::SystemPageSize();

// Both sections must lie in the same block with base the earlier one. The difference is cast to an
// unsigned type, so a section below base would come out as a huge offset.
size_t Offset(const TPageSection& section, const TPageSection& base) {
  return static_cast<size_t>(static_cast<uint8_t*>(section.address) - static_cast<uint8_t*>(base.address));
}

// The struct is filled with 0xEE first, so a counter that GetStatistic leaves unwritten shows up
// as garbage instead of passing as a lucky zero.
TPageStat Stat(const TPageManager& pages, EProtection protection) {
  TPageStat stat;
  std::memset(&stat, 0xEE, sizeof(stat));
  EXPECT_TRUE(pages.GetStatistic(protection, &stat));
  return stat;
}

// The permissions the system shows for the mapping that holds `address`
// ("r-xp" and the like), from /proc/self/maps.
std::string Permissions(const void* address) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return "";
  uintptr_t value = reinterpret_cast<uintptr_t>(address);
  char line[512];
  std::string found;
  while (std::fgets(line, sizeof(line), maps) != nullptr) {
    unsigned long long start = 0, end = 0;
    char perms[8] = {0};
    // The end address of a mapping is exclusive, so an address equal to it belongs to the next
    // line.
    if (std::sscanf(line, "%llx-%llx %7s", &start, &end, perms) == 3 && value >= start && value < end) {
      found = perms;
      break;
    }
  }
  std::fclose(maps);
  // Drops the fourth character, which marks a private or shared mapping, leaving text such as
  // "r-x". An address found in no mapping gives an empty string, which matches none of the
  // expected permissions.
  return found.substr(0, 3);
}

}  // namespace

TEST(PageManager, AllocationsBumpThroughOneBlockWithAlignmentGaps) {
  TPageManager pages;
  ASSERT_TRUE(pages.IsValid());
  ASSERT_TRUE(pages.Reserve(PageManager::eProtectionRead, kPage));
  TPageSection first = pages.Allocate(10, 8, PageManager::eProtectionRead);
  TPageSection second = pages.Allocate(10, 8, PageManager::eProtectionRead);
  ASSERT_NE(first.address, nullptr);
  ASSERT_NE(second.address, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first.address) % kPage, 0u);
  // The first section ends at 10 and the next multiple of 8 is 16, so 6 bytes are skipped. They
  // are counted apart from the 20 allocated bytes.
  EXPECT_EQ(Offset(second, first), 16u);
  EXPECT_EQ(first.size, 10u);
  TPageStat stat = Stat(pages, PageManager::eProtectionRead);
  EXPECT_EQ(stat.allocated_bytes, 20u);
  EXPECT_EQ(stat.skipped_bytes, 6u);
  EXPECT_EQ(stat.allocations, 2u);
  EXPECT_EQ(stat.blocks, 1u);
  EXPECT_EQ(stat.block_bytes, kPage);

  // Alignment 0 and below counts as 1: the next byte after the last one.
  TPageSection packed = pages.Allocate(3, 0, PageManager::eProtectionRead);
  // The second section ends at 16 + 10 = 26, so the three packed bytes take 26 to 28 and this one
  // lands on 29.
  TPageSection negative = pages.Allocate(1, -5, PageManager::eProtectionRead);
  EXPECT_EQ(Offset(packed, first), 26u);
  EXPECT_EQ(Offset(negative, first), 29u);
}

TEST(PageManager, RequestAboveTheRemainderMapsANewBlockThatServesWhatFollows) {
  TPageManager pages;
  TPageSection small = pages.Allocate(100, 4, PageManager::eProtectionReadWrite);
  ASSERT_NE(small.address, nullptr);
  // One byte over three pages rounds up to a block of four, so together with the first one-page
  // block the class holds five pages.
  TPageSection big = pages.Allocate(3 * kPage + 1, 4, PageManager::eProtectionReadWrite);
  ASSERT_NE(big.address, nullptr);
  TPageStat stat = Stat(pages, PageManager::eProtectionReadWrite);
  EXPECT_EQ(stat.blocks, 2u);
  EXPECT_EQ(stat.block_bytes, kPage + 4 * kPage);
  // The old block still had room, but the new block is current.
  TPageSection next = pages.Allocate(8, 4, PageManager::eProtectionReadWrite);
  ASSERT_NE(next.address, nullptr);
  // The big section ends at 3 * kPage + 1, and alignment 4 moves the next one to 3 * kPage + 4.
  EXPECT_EQ(Offset(next, big), 3 * kPage + 4);
  EXPECT_EQ(Stat(pages, PageManager::eProtectionReadWrite).blocks, 2u);
  // The whole block is usable memory.
  std::memset(big.address, 0xA5, big.size);
}

TEST(PageManager, ReserveKeepsFollowingAllocationsInOneBlock) {
  TPageManager pages;
  const EProtection code = PageManager::eProtectionCode;
  ASSERT_TRUE(pages.Reserve(code, 100000));
  // With 4096-byte pages this is 25 pages, or 102400 bytes. After the 60000-byte allocation 42400
  // remain, so reserving 30000 maps nothing, while reserving 50000 needs a second block of 13
  // pages.
  size_t rounded = (100000 + kPage - 1) / kPage * kPage;
  EXPECT_EQ(Stat(pages, code).block_bytes, rounded);
  ASSERT_NE(pages.Allocate(60000, 16, code).address, nullptr);
  ASSERT_TRUE(pages.Reserve(code, 30000));
  EXPECT_EQ(Stat(pages, code).blocks, 1u);
  ASSERT_TRUE(pages.Reserve(code, 50000));
  EXPECT_EQ(Stat(pages, code).blocks, 2u);
  EXPECT_EQ(Stat(pages, code).block_bytes, rounded + (50000 + kPage - 1) / kPage * kPage);
}

TEST(PageManager, ProtectionFollowsTheClassAndAddressesBelongToTheirClass) {
  TPageManager pages;
  void* address[4];
  for (int c = 0; c < 4; ++c) {
    TPageSection section = pages.Allocate(64, 4, static_cast<EProtection>(c));
    ASSERT_NE(section.address, nullptr);
    address[c] = section.address;
  }
  ASSERT_TRUE(pages.ApplyProtection());
  // Indexed by the numeric value of the class, as is the address array, so the order of these
  // strings must follow the enum.
  const char* expected[4] = {"r--", "rw-", "r-x", "rwx"};
  for (int c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(Permissions(address[c]), expected[c]);
    for (int other = 0; other < 4; ++other) {
      EXPECT_EQ(pages.IsMyAddress(static_cast<EProtection>(other), address[c]), other == c);
    }
  }
  // The 64-byte section opens a block of one page, and the whole page counts as the class's own,
  // including bytes never handed out. The first byte past it does not.
  EXPECT_TRUE(pages.IsMyAddress(PageManager::eProtectionCode, static_cast<uint8_t*>(address[2]) + kPage - 1));
  EXPECT_FALSE(pages.IsMyAddress(PageManager::eProtectionCode, static_cast<uint8_t*>(address[2]) + kPage));
}

TEST(PageManager, FreeAllResetsEveryClassAndBadClassesAreRefused) {
  TPageManager pages;
  for (int c = 0; c < 4; ++c) ASSERT_NE(pages.Allocate(5000, 8, static_cast<EProtection>(c)).address, nullptr);
  pages.FreeAll();
  for (int c = 0; c < 4; ++c) {
    TPageStat stat = Stat(pages, static_cast<EProtection>(c));
    EXPECT_EQ(stat.block_bytes + stat.allocated_bytes + stat.skipped_bytes + stat.blocks + stat.allocations, 0u);
  }
  // After FreeAll the class starts a fresh block.
  TPageSection again = pages.Allocate(10, 8, PageManager::eProtectionRead);
  EXPECT_NE(again.address, nullptr);
  EXPECT_EQ(Stat(pages, PageManager::eProtectionRead).blocks, 1u);

  // The classes are numbered 0 to 3, so 4 is the first value out of range.
  const EProtection bad = static_cast<EProtection>(4);
  TPageStat stat;
  EXPECT_FALSE(pages.GetStatistic(bad, &stat));
  EXPECT_EQ(pages.Allocate(10, 1, bad).address, nullptr);
  EXPECT_FALSE(pages.Reserve(bad, 10));
  EXPECT_FALSE(pages.IsMyAddress(bad, again.address));
}

TEST(PageManager, AlignmentAbovePageSizeAndOverflowingSizes) {
  TPageManager pages;
  const size_t alignment = 4 * kPage;
  ASSERT_NE(pages.Allocate(1, 1, PageManager::eProtectionRead).address, nullptr);
  // Starting at a page boundary is not enough here: with 4096-byte pages the address must be a
  // multiple of 16384.
  TPageSection aligned = pages.Allocate(100, static_cast<long>(alignment), PageManager::eProtectionRead);
  ASSERT_NE(aligned.address, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.address) % alignment, 0u);

  // A mapping that cannot be made tells the allocator's notifier (pages).
  struct Notifier : INotification_libmoxmem {
    // Recording each call lets the comparison below check both the kind of resource and that it
    // was reported exactly once.
    std::vector<EResource> told;
    void OutOfResource(EResource resource) override { told.push_back(resource); }
  } notifier;
  // The notifier is stored in a record that exists only after initialization, so this must come
  // before setting it. It is a local object, so it is detached again before the test goes on.
  ASSERT_EQ(libmoxmem_Initialize(), 1);
  moxmem_set_notifier(&notifier);
  // Rounding this size up to whole pages would wrap: with 4096-byte pages, adding 4095 gives 4092,
  // which is zero pages. The request must fail rather than succeed with a tiny block.
  TPageSection huge = pages.Allocate(SIZE_MAX - 2, 8, PageManager::eProtectionRead);
  moxmem_set_notifier(nullptr);
  libmoxmem_Finalize();
  EXPECT_EQ(huge.address, nullptr);
  EXPECT_EQ(huge.size, 0u);
  EXPECT_EQ(notifier.told, std::vector<INotification_libmoxmem::EResource>{INotification_libmoxmem::eResourcePages});
  TPageSection huge_aligned = pages.Allocate(SIZE_MAX - 2, static_cast<long>(alignment), PageManager::eProtectionRead);
  EXPECT_EQ(huge_aligned.address, nullptr);
}

namespace {

// Adds nothing to the base class, so the manager sees the default state of a block that has no
// memory behind it.
class FailedMapping : public PageManager::IPageBlock {};

PageManager::IPageBlock* NoBlock(size_t, EProtection) { return nullptr; }
PageManager::IPageBlock* FailedBlock(size_t, EProtection) { return new FailedMapping; }

}  // namespace

TEST(PageManager, FactoriesThatMakeNoUsableBlock) {
  TPageManager none(NoBlock);
  EXPECT_FALSE(none.Reserve(PageManager::eProtectionRead, 10));
  EXPECT_EQ(none.Allocate(10, 1, PageManager::eProtectionRead).address, nullptr);
  EXPECT_EQ(Stat(none, PageManager::eProtectionRead).blocks, 0u);

  // A block whose mapping failed is kept with size 0: the reservation stands,
  // the allocation that needed it fails, and protecting it is refused.
  TPageManager failed(FailedBlock);
  EXPECT_TRUE(failed.Reserve(PageManager::eProtectionRead, 10));
  EXPECT_EQ(failed.Allocate(10, 1, PageManager::eProtectionRead).address, nullptr);
  TPageStat stat = Stat(failed, PageManager::eProtectionRead);
  // Reserve adds the first empty block. Ten bytes do not fit in size 0, so Allocate adds another,
  // which is just as empty.
  EXPECT_EQ(stat.blocks, 2u);
  EXPECT_EQ(stat.block_bytes, 0u);
  EXPECT_FALSE(failed.ApplyProtection());
}

TEST(PageManager, SectionClassFromWriteAndExecute) {
  // The first two arguments are opposites in each case here, and the third turns a data class into
  // its executable counterpart.
  EXPECT_EQ(TPageManager::GetProtection(true, false, false), PageManager::eProtectionRead);
  EXPECT_EQ(TPageManager::GetProtection(false, true, false), PageManager::eProtectionReadWrite);
  EXPECT_EQ(TPageManager::GetProtection(true, false, true), PageManager::eProtectionCode);
  EXPECT_EQ(TPageManager::GetProtection(false, true, true), PageManager::eProtectionWritableCode);
}

TEST(TMemSize, PadsEachClassToTheAlignmentAndKeepsTheLargest) {
  TMemSize sizes;
  ASSERT_TRUE(sizes.Reserve(10, 8, PageManager::eProtectionCode));
  ASSERT_TRUE(sizes.Reserve(10, 8, PageManager::eProtectionCode));
  ASSERT_TRUE(sizes.Reserve(3, 0, PageManager::eProtectionCode));
  ASSERT_TRUE(sizes.Reserve(1, 4, PageManager::eProtectionCode));
  // Padding goes in front of a section: 0 to 10, then 16 to 26, then three unaligned bytes to 29,
  // then one byte at 32, which makes 33.
  EXPECT_EQ(sizes.size[PageManager::eProtectionCode], 33u);
  EXPECT_EQ(sizes.alignment[PageManager::eProtectionCode], 8u);
  EXPECT_EQ(sizes.size[PageManager::eProtectionRead], 0u);
  // Adding this to 33 does not fit in 32 bits. The refusal must leave the sum as it was, which the
  // last check confirms.
  EXPECT_FALSE(sizes.Reserve(UINT32_MAX, 1, PageManager::eProtectionCode));
  EXPECT_FALSE(sizes.Reserve(1, 1, static_cast<EProtection>(4)));
  EXPECT_EQ(sizes.size[PageManager::eProtectionCode], 33u);
}
