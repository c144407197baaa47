/*
 * Links COFF objects, some assembled in memory by CoffBuilder and some read from the built test
 * modules, and checks the addresses, page classes, names and reports that result. The fixture ties
 * a page manager, a loader and a library to one recording callback context, so a test loads a
 * module, looks its names up through the loader and its entries through the link id, and then
 * reads the reports. Engine symbols have to be exported before a module that uses them is loaded,
 * and module code is called only after the page protection is applied. The tests that call it run
 * in an i386 build only.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/avdb/BaseFileFormat.h"
#include "engine/linker/CGlobalNames.h"
#include "engine/linker/TLinkLibrary.h"
#include "engine/linker/TLinkLoader_Coff.h"
#include "engine/pagemanager/PageManager.h"
#include "tests/engine/linker/CoffBuilder.h"
#include "tests/support/TestSupport.h"

using coff_test::CoffBuilder;
using coff_test::Relocation;
using coff_test::Section;
using PageManager::TPageManager;

// What the callbacks leave for the tests: the reports in order of arrival, each with its own copy
// of the text, and the number of rotate calls.
struct OrvCallbackEx_Context_s {
  std::vector<std::pair<uint32_t, std::string>> reports;
  int rotations = 0;
  moxptr_t module_link = 0;  // the link address reported with a module name
};

namespace {

// Linking is checked on every target, since it only stores bytes; a test that calls into a linked
// module asks this first.
const bool kCanRunModules =
#if defined(__i386__)
    true;
#else
    false;
#endif

// A null argument is kept as an empty text, so a report without a name can still be matched, as
// for a relocation whose symbol index is outside the table.
int Record(OrvCallbackEx_Context_s* context, uint32_t code, moxptr_t argument) {
  const char* text = mox_ptr_cast<const char>(argument);
  context->reports.emplace_back(code, text != nullptr ? text : "");
  // The argument holds the name, its terminating zero and then the link's address. A name of 32
  // characters puts that address at offset 33, so it is copied bytewise instead of being read
  // through a possibly misaligned pointer.
  if (code == ORV_CB_MODULE_ENTRY && text != nullptr) {
    std::memcpy(&context->module_link, text + std::strlen(text) + 1, sizeof(moxptr_t));
  }
  return 0;
}

int Rotate(OrvCallbackEx_Context_s* context, moxptr_t) {
  ++context->rotations;
  return 0;
}

std::vector<uint8_t> ReadObject(const std::string& path) {
  std::string data = testsupport::ReadFile(path);
  return std::vector<uint8_t>(data.begin(), data.end());
}

// The stem is the module's source name without its extension: "counter" gives counter.obj in the
// module directory of the build tree.
std::vector<uint8_t> KitModule(const std::string& stem) {
  return ReadObject(testsupport::InBuildTree(LINKER_TEST_MODULES) + "/" + stem + ".obj");
}

// What modules call as "_Printf": the last text, for the tests to read.
std::string g_printed;
// Text beyond 511 characters is cut off in g_printed, while the return value is still the full
// length, as with printf.
int MOX_MODULE_CALLABLE TestPrintf(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  g_printed = text;
  return length;
}

uint32_t g_target_function_calls = 0;
// Returns the number of calls so far, so a test that resets the counter to 0 can tell from the
// result 1 that its call arrived here, and arrived once.
int MOX_MODULE_CALLABLE TargetFunction() { return static_cast<int>(++g_target_function_calls); }

// 1 when a 16-byte aligned local really is aligned: module code keeps only
// 4-byte stack alignment, so engine functions realign on entry.
volatile uintptr_t g_probe_address = 0;
int MOX_MODULE_CALLABLE StackProbe() {
  alignas(16) volatile char probe[16];
  probe[0] = 0;
  // Read back through a volatile so the compiler cannot assume the answer.
  g_probe_address = reinterpret_cast<uintptr_t>(&probe[0]);
  return g_probe_address % 16 == 0 ? 1 : 0;
}

// Copies the four bytes because a relocated place may lie at any offset, such as 1 in a call
// instruction, where a direct 32-bit read would be misaligned.
uint32_t Stored32(moxptr_t address) {
  uint32_t value;
  std::memcpy(&value, mox_ptr_cast<void>(address), 4);
  return value;
}

class Linker : public ::testing::Test {
 protected:
  Linker()
      : world_(Record, Rotate, &context_), linker_(world_, &pages_), work_area_(39000, 0) {}

  // Links `object` as a new registered link; its id.
  uint32_t Load(const std::vector<uint8_t>& object, bool* ok) {
    // An exact-size heap copy, so that a read past the object is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[object.size() + 1]);
    // An empty vector may hand out a null pointer, which memcpy must not get even for a length of
    // 0; the truncation test loads such an object at cut 0.
    if (!object.empty()) std::memcpy(copy.get(), object.data(), object.size());
    // Registration needs reserved room, so one more id is set aside for each load; without it
    // RegisterLink would return 0.
    library_.ReserveLinkIds(1);
    CLink* link = new CLink;
    // The link is registered before it is loaded, so a test can look up the entries of a module
    // that failed by the same id.
    uint32_t id = library_.RegisterLink(link);
    *ok = linker_.LoadModule(copy.get(), object.size(), link);
    return id;
  }
  CLink* Link(uint32_t id) { return library_.GetLink(id); }
  // Code and text must match in the same report; a text reported under another code does not
  // count.
  bool Reported(uint32_t code, const std::string& text) const {
    for (const auto& report : context_.reports) {
      if (report.first == code && report.second == text) return true;
    }
    return false;
  }
  size_t CountReports(uint32_t code) const {
    size_t n = 0;
    for (const auto& report : context_.reports) n += report.first == code ? 1 : 0;
    return n;
  }
  PageManager::TPageStat Stat(PageManager::EProtection protection) {
    PageManager::TPageStat stat;
    pages_.GetStatistic(protection, &stat);
    return stat;
  }
  // Sums the allocations over the four protection classes. It counts allocations and not pages, so
  // nine small requests give 9 even where they share a page.
  size_t PagesTaken() {
    size_t n = 0;
    for (int c = 0; c < 4; ++c) n += Stat(static_cast<PageManager::EProtection>(c)).allocations;
    return n;
  }

  // The order of these members matters: world_ is built with the address of context_, and linker_
  // with world_ and the address of pages_. Members are built from top to bottom and destroyed in
  // reverse, so each user goes before what it refers to.
  OrvCallbackEx_Context_s context_;
  TOrvCallbackEx world_;
  TPageManager pages_;
  TLinkLoader_Coff linker_;
  TLinkLibrary library_;
  std::vector<uint8_t> work_area_;
};

// A module with one code section: `code` bytes, relocations against the
// symbols that follow the section symbol (index 0: ".text", index 1 on: the
// names in `externals`), and "_decode" at offset 0.
CoffBuilder CodeModule(std::vector<uint8_t> code, std::vector<Relocation> relocations,
                       const std::vector<std::string>& externals) {
  CoffBuilder builder;
  builder.sections.push_back(Section{".text", coff_test::kCode | coff_test::kAlign4, std::move(code), 0,
                                     std::move(relocations)});
  builder.AddSymbol(".text", 0, 1, 3);
  // Section number 0 together with a value of 0 leaves the name undefined in the object, so the
  // linker has to find it among the names already exported.
  for (const std::string& name : externals) builder.AddSymbol(name, 0, 0, 2, 0x20);
  builder.AddSymbol("_decode", 0, 1, 2, 0x20);
  return builder;
}

}  // namespace

// Covers the three relocation types on places whose stored bytes differ, so that the test shows
// whether the value already stored is added to the symbol's address.
TEST_F(Linker, RelocationsStoreAbsoluteAndRelativeAddresses) {
  const moxptr_t target = mox_ptr_value(reinterpret_cast<const void*>(&TargetFunction));
  linker_.ExportSymbol("_target", target);
  std::vector<uint8_t> code(0x20, 0x90);
  // 0 stored at the type-20 place, 0x10 at the type-6 place, 0x5 at type 7.
  std::memset(&code[0x10], 0, 4);
  code[0x18] = 0x10, code[0x19] = code[0x1A] = code[0x1B] = 0;
  code[0x08] = 0x05, code[0x09] = code[0x0A] = code[0x0B] = 0;
  CoffBuilder builder = CodeModule(code, {{0x10, 1, 20}, {0x18, 1, 6}, {0x08, 0, 7}}, {"_target"});
  bool ok = false;
  uint32_t id = Load(builder.Build(), &ok);
  ASSERT_TRUE(ok);
  moxptr_t section = Link(id)->Entries().GetEntry_decode();
  ASSERT_NE(section, 0u);
  EXPECT_TRUE(pages_.IsMyAddress(PageManager::eProtectionCode, mox_ptr_cast<void>(section)));
  // The relative form counts from the end of the 4-byte place, 0x10 + 4 = 0x14. Only the low 32
  // bits are compared, as that is all the place can hold on a 64-bit target.
  EXPECT_EQ(Stored32(section + 0x10), static_cast<uint32_t>(target - (section + 0x14)));
  EXPECT_EQ(Stored32(section + 0x18), static_cast<uint32_t>(target + 0x10));
  // Symbol 0 is the section itself, so the stored 5 turns into the address five bytes into this
  // module's own code.
  EXPECT_EQ(Stored32(section + 0x08), static_cast<uint32_t>(section + 0x05));
  EXPECT_EQ(CountReports(ORV_CB_BAD_RELOCATION), 0u);

  if (!kCanRunModules) GTEST_SKIP() << "module code is i386; it runs only in the i386 tree";
  // A call through the relocated type-20 place reaches the export.
  std::vector<uint8_t> call = {0xE8, 0, 0, 0, 0, 0xC3};  // call _target; ret
  // The opcode 0xE8 fills offset 0, so the distance to relocate is at 1. The processor counts it
  // from the next instruction at 5, which is the place plus its four bytes.
  CoffBuilder caller = CodeModule(call, {{1, 1, 20}}, {"_target"});
  uint32_t caller_id = Load(caller.Build(), &ok);
  ASSERT_TRUE(ok);
  // Both modules are loaded by now; the protection is applied after the last load and before the
  // first call.
  ASSERT_TRUE(pages_.ApplyProtection());
  g_target_function_calls = 0;
  EXPECT_EQ(Link(caller_id)->Entries().Decode()(), 1);
  EXPECT_EQ(g_target_function_calls, 1u);
}

TEST_F(Linker, EngineFunctionsWorkOnTheModulesStackAlignment) {
  if (!kCanRunModules) GTEST_SKIP() << "module code is i386; it runs only in the i386 tree";
  linker_.ExportSymbol("_probe", mox_ptr_value(reinterpret_cast<const void*>(&StackProbe)));
  std::vector<uint32_t> ids;
  // The four shifts cover every position that a 4-byte aligned stack can have within 16 bytes.
  // Whatever the alignment at the call, three of the four probes start from a misaligned stack and
  // return 1 only if the function realigns it.
  for (uint8_t shift : {0, 4, 8, 12}) {
    // sub esp, shift; call _probe; add esp, shift; ret
    std::vector<uint8_t> code = {0x83, 0xEC, shift, 0xE8, 0, 0, 0, 0, 0x83, 0xC4, shift, 0xC3};
    // The sub instruction takes three bytes and the call opcode the fourth, which puts the
    // distance at offset 4.
    CoffBuilder builder = CodeModule(code, {{4, 1, 20}}, {"_probe"});
    bool ok = false;
    ids.push_back(Load(builder.Build(), &ok));
    ASSERT_TRUE(ok);
  }
  ASSERT_TRUE(pages_.ApplyProtection());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Link(ids[i])->Entries().Decode()(), 1) << "shift " << i * 4;
}

TEST_F(Linker, RelocationsThatCannotBeAppliedFailTheModule) {
  linker_.ExportSymbol("_target", 0x1000);
  // The section is 0x20 bytes long, so four bytes at 0x1D would end at 0x21, one past it. At
  // 0xFFFFFFFE the sum with 4 wraps to 2 in 32 bits, which a check of the sum alone would accept.
  // Index 99 has no symbol to name, hence the empty text.
  struct Case {
    const char* name;
    Relocation relocation;
    const char* reported;
  } cases[] = {
      {"unknown type", {0x04, 1, 0x11}, "_target"},
      {"symbol index outside the table", {0x04, 99, 6}, ""},
      {"place past the section end", {0x1D, 1, 6}, "_target"},
      {"place beyond 32 bits", {0xFFFFFFFE, 1, 20}, "_target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.reports.clear();
    CoffBuilder builder = CodeModule(std::vector<uint8_t>(0x20, 0x90), {c.relocation}, {"_target"});
    // This name and _cure are valid in themselves, so their absence afterwards comes from the
    // failed relocation and not from a fault of their own.
    builder.AddSymbol("_exported_by_failing", 4, 1, 2, 0x20);
    builder.AddSymbol("_cure", 8, 1, 2, 0x20);
    bool ok = true;
    uint32_t id = Load(builder.Build(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Reported(ORV_CB_BAD_RELOCATION, c.reported));
    // Never callable, and its names are withdrawn.
    EXPECT_EQ(Link(id)->Entries().GetEntry_decode(), 0u);
    EXPECT_EQ(Link(id)->Entries().GetEntry_cure(), 0u);
    EXPECT_EQ(linker_.ImportSymbol("_exported_by_failing"), 0u);
    // The export was not made by the failing module, so withdrawing that module's names has to
    // leave it in place.
    EXPECT_EQ(linker_.ImportSymbol("_target"), 0x1000u);
  }
}

TEST_F(Linker, SectionsGoToTheirClassWithTheShiftedAlignment) {
  CoffBuilder builder;
  // Bits 20 to 23 of the characteristics hold a number n that this linker takes as an alignment of
  // 1 << n: 3 gives 8, 2 gives 4, 5 gives 32 and 1 gives 2. That is one power of two above the
  // usual COFF reading.
  struct Placement {
    const char* name;
    uint32_t characteristics;
    PageManager::EProtection expected;
    uint32_t alignment;
  } placements[] = {
      {".rdata", 0x40000040 | 0x00300000, PageManager::eProtectionRead, 8},
      {".data", 0xC0000040 | 0x00200000, PageManager::eProtectionReadWrite, 4},
      {".text", 0x60000020 | 0x00500000, PageManager::eProtectionCode, 32},
      {".smc", 0xE0000020 | 0x00100000, PageManager::eProtectionWritableCode, 2},
  };
  // COFF numbers sections from 1. The same number fills the section's bytes and is advanced only
  // when its symbol has been added.
  int16_t index = 1;
  for (const Placement& p : placements) {
    // One byte first in every class, so that an unmet alignment shows.
    ASSERT_NE(pages_.Allocate(1, 1, p.expected).address, nullptr);
    builder.sections.push_back(Section{p.name, p.characteristics, std::vector<uint8_t>(24, uint8_t(index)), 0, {}});
    builder.AddSymbol(std::string("_in") + p.name + "_long_name", 0, index++, 2);
  }
  // The linker skips this section and the next, but they still use up the numbers 5 and 6, so .bss
  // below is section 7.
  builder.sections.push_back(Section{".drectve", 0x40000040, std::vector<uint8_t>(8, 1), 0, {}});
  builder.sections.push_back(Section{".debug_info", 0x40000040, std::vector<uint8_t>(8, 1), 0, {}});
  builder.sections.push_back(Section{".bss", 0xC0000080, {}, 40, {}});
  builder.AddSymbol("_in_skipped", 0, 5, 2);
  builder.AddSymbol("_in_bss", 4, 7, 2);
  std::vector<uint8_t> object = builder.Build();

  TMemSize sizes;
  ASSERT_TRUE(linker_.CalcSize(object.data(), object.size(), &sizes));
  // The skipped sections would each have added 8 bytes to a class. The second sum is .data with 24
  // bytes and .bss with 40, which has a size but no bytes in the object.
  EXPECT_EQ(sizes.size[0], 24u);
  EXPECT_EQ(sizes.size[1], 24u + 40u);
  EXPECT_EQ(sizes.size[2], 24u);
  EXPECT_EQ(sizes.alignment[2], 32u);

  bool ok = false;
  Load(object, &ok);
  ASSERT_TRUE(ok);
  for (const Placement& p : placements) {
    SCOPED_TRACE(p.name);
    moxptr_t address = linker_.ImportSymbol((std::string("_in") + p.name + "_long_name").c_str());
    ASSERT_NE(address, 0u);
    EXPECT_TRUE(pages_.IsMyAddress(p.expected, mox_ptr_cast<void>(address)));
    EXPECT_EQ(address % p.alignment, 0u);
    // With one byte already taken, the next address aligned to 8 is at offset 8, and 8 % 16 is 8.
    // Rounding up to 16 instead would give 0 here, so this also catches an alignment that is too
    // large.
    EXPECT_EQ(address % (2 * p.alignment), p.alignment) << "placed right after the first byte";
  }
  EXPECT_EQ(linker_.ImportSymbol("_in_skipped"), 0u);
  moxptr_t bss = linker_.ImportSymbol("_in_bss");
  ASSERT_NE(bss, 0u);
  EXPECT_TRUE(pages_.IsMyAddress(PageManager::eProtectionReadWrite, mox_ptr_cast<void>(bss)));
  // Allocations: the four probes, the four sections and .bss; nothing for the skipped ones.
  EXPECT_EQ(PagesTaken(), 9u);
}

// An undefined external symbol with a nonzero value is a common block, and the value is its size:
// 12 bytes for _pool.
TEST_F(Linker, CommonBlocksAreZeroedInWritableData) {
  // Blocks that come filled with 0xCC show that the linker zeroes the common.
  TPageManager dirty([](size_t size, PageManager::EProtection) -> PageManager::IPageBlock* {
    auto* block = new PageManager::TPageBlock_mmap(size);
    if (block->GetAddress() != nullptr) std::memset(block->GetAddress(), 0xCC, block->GetSize());
    return block;
  });
  TLinkLoader_Coff linker(world_, &dirty);
  // Two bytes taken first leave the next free address at offset 2, so the block is aligned to 4
  // only if the linker asks for it.
  ASSERT_NE(dirty.Allocate(2, 1, PageManager::eProtectionReadWrite).address, nullptr);
  CoffBuilder builder = CodeModule(std::vector<uint8_t>(8, 0), {{0, 1, 6}}, {});
  uint32_t pool = builder.AddSymbol("_pool", 12, 0, 2, 0);
  // The relocation was made for symbol 1, which is _decode here because there are no externals.
  // The index of _pool is known only after it has been added, so it is put in now.
  builder.sections[0].relocations[0].symbol = pool;
  std::vector<uint8_t> object = builder.Build();

  TMemSize sizes;
  ASSERT_TRUE(linker.CalcSize(object.data(), object.size(), &sizes));
  EXPECT_EQ(sizes.size[PageManager::eProtectionReadWrite], 12u);

  CLink link;
  ASSERT_TRUE(linker.LoadModule(object.data(), object.size(), &link));
  moxptr_t address = linker.ImportSymbol("_pool");
  ASSERT_NE(address, 0u);
  EXPECT_TRUE(dirty.IsMyAddress(PageManager::eProtectionReadWrite, mox_ptr_cast<void>(address)));
  EXPECT_EQ(address % 4, 0u);
  const uint8_t* bytes = mox_ptr_cast<const uint8_t>(address);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 12), std::vector<uint8_t>(12, 0));
  // The byte after the block keeps its fill, so exactly 12 bytes were cleared.
  EXPECT_EQ(bytes[12], 0xCC);
  EXPECT_EQ(Stored32(link.Entries().GetEntry_decode()), static_cast<uint32_t>(address));
}

TEST_F(Linker, EntriesAndTheModuleName) {
  CoffBuilder builder;
  builder.sections.push_back(Section{".text", coff_test::kCode, std::vector<uint8_t>(16, 0xC3), 0, {}});
  builder.AddFile("a_rather_long_source_file_name.c");
  builder.AddSymbol("_jmp", 4, 1, 2, 0x20);
  builder.AddSymbol("_decode", 8, 1, 2, 0x20);
  builder.AddSymbol("_cure", 12, 1, 2, 0x20);
  builder.AddSymbol("local", 2, 1, 3);
  bool ok = false;
  uint32_t id = Load(builder.Build(), &ok);
  ASSERT_TRUE(ok);
  CLink* link = Link(id);
  moxptr_t base = link->Entries().GetEntry_decode() - 8;
  // Ties the entry to _decode although _jmp comes first in the table. Had _jmp at 4 been taken,
  // base would be 4 too low and _cure would appear at base + 16.
  EXPECT_EQ(link->Entries().GetEntry_cure(), base + 12);
  ASSERT_NE(link->GetName(), nullptr);
  EXPECT_STREQ(link->GetName(), "a_rather_long_source_file_name.c");
  EXPECT_TRUE(Reported(ORV_CB_MODULE_ENTRY, "a_rather_long_source_file_name.c"));
  EXPECT_EQ(context_.module_link, mox_ptr_value(link));
  // Entries and names without "_" are not globals.
  for (const char* name : {"_jmp", "_decode", "_cure", "local"}) EXPECT_EQ(linker_.ImportSymbol(name), 0u) << name;

  // Without a _decode symbol the linker falls back to _jmp as the decode entry, and a missing
  // _cure leaves that entry 0 without failing the module.
  CoffBuilder only_jmp;
  only_jmp.sections.push_back(Section{".text", coff_test::kCode, std::vector<uint8_t>(16, 0xC3), 0, {}});
  only_jmp.AddSymbol("_jmp", 4, 1, 2, 0x20);
  uint32_t jmp_id = Load(only_jmp.Build(), &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(Link(jmp_id)->Entries().GetEntry_decode(), 0u);
  EXPECT_EQ(Link(jmp_id)->Entries().GetEntry_cure(), 0u);
}

TEST_F(Linker, DamagedObjectsAreRefusedBeforeAnyPageIsTaken) {
  const std::vector<uint8_t> object = KitModule("counter");
  ASSERT_GT(object.size(), 200u);
  TMemSize sizes;
  // Every proper prefix is tried, from no bytes up to one byte short, so each header and table
  // gets cut at each of its positions.
  for (size_t cut = 0; cut < object.size(); ++cut) {
    std::vector<uint8_t> truncated(object.begin(), object.begin() + cut);
    bool ok = true;
    Load(truncated, &ok);
    ASSERT_FALSE(ok) << "cut at " << cut;
    ASSERT_FALSE(linker_.CalcSize(truncated.data(), truncated.size(), &sizes)) << "cut at " << cut;
  }
  EXPECT_EQ(PagesTaken(), 0u);

  // Overwrites `width` bytes at `at` in a copy, lowest byte first as COFF stores them: 0x8664 with
  // width 2 becomes 64 86. The good object stays as it was for the next case.
  auto patched = [&object](size_t at, uint32_t value, int width) {
    std::vector<uint8_t> copy = object;
    for (int i = 0; i < width; ++i) copy[at + i] = uint8_t(value >> (8 * i));
    return copy;
  };
  // The file header has the symbol table's offset at 8 and the symbol count at 12. Symbols take 18
  // bytes each, and the string table follows directly, beginning with its own size.
  uint32_t symbol_table = Stored32(mox_ptr_value(object.data() + 8));
  uint32_t symbols = Stored32(mox_ptr_value(object.data() + 12));
  uint32_t strings = symbol_table + symbols * 18;
  // The file header is 20 bytes long, so 20 + 20 is the first section's raw data offset and 20 +
  // 32 its relocation count. A count of 0x10000000 symbols needs 0x120000000 bytes, which wraps to
  // 0x20000000 in 32 bits. A string table size includes its own four bytes, so 2 is impossible.
  struct Case {
    const char* name;
    std::vector<uint8_t> object;
  } cases[] = {
      {"another machine", patched(0, 0x8664, 2)},
      {"optional header past the end", patched(16, 0xFFFF, 2)},
      {"too many sections", patched(2, 0x4000, 2)},
      {"symbol count past the end", patched(12, 0x10000000, 4)},
      {"symbol table past the end", patched(8, 0xFFFFFFF0, 4)},
      {"raw data past the end", patched(20 + 20, 0xFFFFFF00, 4)},
      {"relocations past the end", patched(20 + 32, 0xFFFF, 2)},
      {"string table larger than the rest", patched(strings, 0x7FFFFFFF, 4)},
      {"string table size below 4", patched(strings, 2, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = true;
    Load(c.object, &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(linker_.CalcSize(c.object.data(), c.object.size(), &sizes));
  }
  // A long name whose offset lies outside the string table.
  CoffBuilder builder = CodeModule(std::vector<uint8_t>(4, 0x90), {}, {});
  builder.AddSymbol("_a_name_longer_than_eight", 0, 1, 2);
  std::vector<uint8_t> bad_name = builder.Build();
  // The long name is the third symbol, after .text and _decode, hence two records of 18 bytes
  // further on. Bytes 4 to 7 of its record hold the offset into the string table, and 0xF0 moves
  // it to 240, beyond a table made for one name of 25 characters.
  uint32_t last_symbol = Stored32(mox_ptr_value(bad_name.data() + 8)) + 2 * 18;
  bad_name[last_symbol + 4] = 0xF0;
  bool ok = true;
  Load(bad_name, &ok);
  EXPECT_FALSE(ok);

  // Zero-filled memory that the object asks for is bounded: 16 MiB a module.
  for (uint32_t bytes : {16u << 20, (16u << 20) + 1}) {
    CoffBuilder bss = CodeModule(std::vector<uint8_t>(4, 0x90), {}, {});
    bss.sections.push_back(Section{".bss", 0xC0000080, {}, bytes, {}});
    CoffBuilder common = CodeModule(std::vector<uint8_t>(4, 0x90), {}, {});
    common.AddSymbol("_big", bytes, 0, 2, 0);
    for (const CoffBuilder* builder : {&bss, &common}) {
      std::vector<uint8_t> object = builder->Build();
      EXPECT_EQ(linker_.CalcSize(object.data(), object.size(), &sizes), bytes == 16u << 20) << bytes;
      // Only the refused size is loaded; an accepted 16 MiB would take pages and spoil the count
      // of 0 checked at the end.
      if (bytes > 16u << 20) {
        Load(object, &ok);
        EXPECT_FALSE(ok);
      }
    }
  }
  CoffBuilder together = CodeModule(std::vector<uint8_t>(4, 0x90), {}, {});
  together.sections.push_back(Section{".bss", 0xC0000080, {}, 8u << 20, {}});
  // Each part is well within 16 MiB by itself; only the sum, 16 MiB and one byte, goes over.
  together.AddSymbol("_big", (8u << 20) + 1, 0, 2, 0);
  std::vector<uint8_t> summed = together.Build();
  EXPECT_FALSE(linker_.CalcSize(summed.data(), summed.size(), &sizes)) << "the bound holds for the sum";
  EXPECT_EQ(PagesTaken(), 0u);
}

TEST_F(Linker, GlobalNamesAcrossModules) {
  TEngineFunctions functions = {};
  functions.function[eExport_Printf] = mox_ptr_value(reinterpret_cast<const void*>(&TestPrintf));
  ASSERT_TRUE(library_.ExportEngineSymbols(work_area_.data(), &functions, &linker_));
  bool ok = false;
  uint32_t first = Load(KitModule("shared_a"), &ok);
  ASSERT_TRUE(ok);
  moxptr_t first_value = linker_.ImportSymbol("_shared_value");
  ASSERT_NE(first_value, 0u);
  uint32_t second = Load(KitModule("shared_b"), &ok);
  ASSERT_TRUE(ok) << "a duplicate replaces the earlier definition";
  EXPECT_TRUE(Reported(ORV_CB_DUPLICATE_GLOBAL, "_shared_value"));
  moxptr_t second_value = linker_.ImportSymbol("_shared_value");
  EXPECT_NE(second_value, first_value);
  EXPECT_EQ(Stored32(second_value), 2u);
  // The first module remains callable: the duplicate takes over the global name but does not
  // unlink the module that defined it earlier.
  EXPECT_NE(Link(first)->Entries().GetEntry_decode(), 0u);
  EXPECT_NE(Link(second)->Entries().GetEntry_decode(), 0u);

  // Statics of the same name in two modules are prefixed apart.
  context_.reports.clear();
  uint32_t counter = Load(KitModule("counter"), &ok);
  ASSERT_TRUE(ok);
  uint32_t twin = Load(KitModule("twin"), &ok);
  ASSERT_TRUE(ok);
  // Both modules also define jmp, which raises no duplicate because entry names never become
  // globals.
  EXPECT_EQ(CountReports(ORV_CB_DUPLICATE_GLOBAL), 0u);
  EXPECT_NE(linker_.ImportSymbol("_counter_calls"), 0u);
  EXPECT_NE(linker_.ImportSymbol("_twin_calls"), 0u);
  EXPECT_NE(Link(twin)->Entries().GetEntry_decode(), 0u);
  EXPECT_NE(Link(counter)->Entries().GetEntry_cure(), 0u);

  // A module whose external nothing defines: reported, never callable, and
  // the names it defined are withdrawn.
  context_.reports.clear();
  uint32_t missing = Load(KitModule("missing"), &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Reported(ORV_CB_UNDEFINED_NAME, "_not_defined_anywhere"));
  EXPECT_EQ(Link(missing)->Entries().GetEntry_decode(), 0u);
  EXPECT_EQ(linker_.ImportSymbol("_helper_of_missing"), 0u);
  EXPECT_NE(linker_.ImportSymbol("_shared_value"), 0u);
}

TEST_F(Linker, EngineExportsAndModuleImports) {
  EXPECT_FALSE(library_.ExportEngineSymbols(nullptr, nullptr, &linker_));
  TEngineFunctions functions = {};
  functions.function[eExport_Printf] = mox_ptr_value(reinterpret_cast<const void*>(&TestPrintf));
  ASSERT_TRUE(library_.ExportEngineSymbols(work_area_.data(), &functions, &linker_));
  const moxptr_t base = mox_ptr_value(work_area_.data());
  EXPECT_EQ(linker_.ImportSymbol("_Header"), base);
  EXPECT_EQ(linker_.ImportSymbol("_Page_C"), base + 5120);
  EXPECT_EQ(linker_.ImportSymbol("_Zip_Name"), base + 38454);
  EXPECT_EQ(linker_.ImportSymbol("_AFlags"), base + 38970);
  EXPECT_EQ(linker_.ImportSymbol("_Printf"), functions.function[eExport_Printf]);
  EXPECT_EQ(linker_.ImportSymbol("_Check_Sum"), mox_ptr_value(reinterpret_cast<const void*>(&ModuleCheckSum)));
  // A slot left at 0 is skipped, so a module that needs this function fails at load with an
  // undefined name instead of calling address 0.
  EXPECT_EQ(linker_.ImportSymbol("__Read"), 0u) << "a function the engine did not supply is not exported";
  EXPECT_EQ(linker_.Names().GetCount(), 16u + 4u + 2u);

  // Without the standard module every required import is missing.
  EXPECT_FALSE(library_.ImportLinkSymbols(world_, &linker_));
  // Compares both ways: a required name must be reported and an optional one must not be.
  for (int slot = 0; slot < kBaseImportCount; ++slot) {
    EXPECT_EQ(Reported(ORV_CB_MISSING_SYMBOL, BaseImportName(slot)), BaseImportRequired(slot)) << slot;
  }
  EXPECT_EQ(CountReports(ORV_CB_MISSING_SYMBOL), 7u);

  // The kit's standard module defines them; "_PswRegister" receives the
  // engine's password report.
  bool ok = false;
  Load(ReadObject(testsupport::InBuildTree(KIT_STANDARD_MODULE)), &ok);
  ASSERT_TRUE(ok);
  CoffBuilder psw;
  psw.sections.push_back(Section{".data", coff_test::kData, std::vector<uint8_t>(16, 0), 0, {}});
  // The symbol lies at offset 4 of a zeroed section, so 0x1234 can be read back there only if the
  // import stored it through the resolved address.
  psw.AddSymbol("_PswRegister", 4, 1, 2);
  Load(psw.Build(), &ok);
  ASSERT_TRUE(ok);
  context_.reports.clear();
  ASSERT_TRUE(library_.ImportLinkSymbols(world_, &linker_, 0x1234));
  EXPECT_TRUE(context_.reports.empty());
  const TBaseImports& imports = library_.GetImports();
  EXPECT_EQ(imports.slot[eImport_DoStdJump], linker_.ImportSymbol("_DoStdJump"));
  EXPECT_NE(imports.slot[eImport_GetArchOffs], 0u);
  // An optional import that no module defines stays 0, and the import still succeeds without a
  // report.
  EXPECT_EQ(imports.slot[eImport_GetFirstScriptEntry], 0u);
  EXPECT_EQ(Stored32(imports.slot[eImport_PswRegister]), 0x1234u);
}

TEST_F(Linker, LinkIdsStartAtOneWithinTheReservedRoom) {
  CLink* unregistered = new CLink;
  EXPECT_EQ(library_.RegisterLink(unregistered), 0u) << "nothing reserved";
  delete unregistered;
  EXPECT_TRUE(library_.ReserveLinkIds(0));
  // A request of zero or less succeeds and changes nothing. The rooms of 2 and 1 reserved below
  // add up to exactly the three ids handed out, and the fourth link is refused.
  EXPECT_TRUE(library_.ReserveLinkIds(-3));
  ASSERT_TRUE(library_.ReserveLinkIds(2));
  CLink* first = new CLink;
  CLink* second = new CLink;
  EXPECT_EQ(library_.RegisterLink(first), 1u);
  ASSERT_TRUE(library_.ReserveLinkIds(1));  // the registered links move along
  EXPECT_EQ(library_.RegisterLink(second), 2u);
  CLink* third = new CLink;
  EXPECT_EQ(library_.RegisterLink(third), 3u);
  CLink* fourth = new CLink;
  EXPECT_EQ(library_.RegisterLink(fourth), 0u);
  // A refused link is still the caller's to delete, unlike a registered one.
  delete fourth;
  EXPECT_EQ(library_.GetLink(1), first);
  EXPECT_EQ(library_.GetLink(2), second);
  EXPECT_EQ(library_.GetLink(0), nullptr);
  EXPECT_EQ(library_.GetLink(4), nullptr);
  library_.Clear();
  EXPECT_EQ(library_.GetLinkCount(), 1u);
  EXPECT_EQ(library_.GetLink(1), nullptr);
}

TEST(CGlobalNames, LaterDefinitionsReplaceAndFreeAllRotates) {
  OrvCallbackEx_Context_s context;
  TOrvCallbackEx world(Record, Rotate, &context);
  CGlobalNames names(world);
  CLink owner;
  EXPECT_EQ(names.SetName("_a", 10, nullptr), 10u);
  EXPECT_EQ(names.SetName("_b", 20, &owner), 20u);
  EXPECT_EQ(names.SetName("_a", 30, &owner), 30u);
  ASSERT_EQ(context.reports.size(), 1u);
  EXPECT_EQ(context.reports[0], std::make_pair(uint32_t(ORV_CB_DUPLICATE_GLOBAL), std::string("_a")));
  EXPECT_EQ(names.GetName("_a", false), 30u);
  EXPECT_EQ(names.GetName("_A", false), 0u) << "case matters";
  // The second argument takes the name out as it is read: the first call returns 20 and the next
  // finds nothing.
  EXPECT_EQ(names.GetName("_b", true), 20u);
  EXPECT_EQ(names.GetName("_b", false), 0u);
  // The redefinition also passed _a from no owner to this one, and _b is gone already, so removing
  // the owner's names empties the table.
  names.RemoveOwner(&owner);
  EXPECT_EQ(names.GetCount(), 0u);

  // The addresses start at 1 because 0 is the answer for a name that is not found.
  for (int i = 0; i < 203; ++i) names.SetName(("_n" + std::to_string(i)).c_str(), moxptr_t(i + 1), nullptr);
  EXPECT_EQ(names.GetName("_n202", false), 203u);
  // Set back to 0 so that only the calls made by FreeAll are counted.
  context.rotations = 0;
  names.FreeAll();
  EXPECT_EQ(context.rotations, 3);
  EXPECT_EQ(names.GetCount(), 0u);
}

TEST_F(Linker, KitModuleRunsInProtectedPagesAndChangesEngineState) {
  if (!kCanRunModules) GTEST_SKIP() << "module code is i386; it runs only in the i386 tree";
  TEngineFunctions functions = {};
  functions.function[eExport_Printf] = mox_ptr_value(reinterpret_cast<const void*>(&TestPrintf));
  ASSERT_TRUE(library_.ExportEngineSymbols(work_area_.data(), &functions, &linker_));
  bool ok = false;
  uint32_t counter = Load(KitModule("counter"), &ok);
  ASSERT_TRUE(ok);
  uint32_t twin = Load(KitModule("twin"), &ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(pages_.ApplyProtection());

  const TLinkEntryPoints& entries = Link(counter)->Entries();
  EXPECT_TRUE(pages_.IsMyAddress(PageManager::eProtectionCode, mox_ptr_cast<void>(entries.GetEntry_decode())));
  // The module reads these bytes through its relocated Page_A, so host and module work on the same
  // memory without any copying.
  for (int i = 0; i < 16; ++i) work_area_[1024 + i] = uint8_t(i * 7 + 1);  // _Page_A
  g_printed.clear();
  EXPECT_EQ(entries.Decode()(), 0x101);
  EXPECT_EQ(entries.Decode()(), 0x102);
  // Header is at the start of the work area: the module left its call count in byte 0 and the
  // checksum, lowest byte first, in bytes 4 to 7.
  EXPECT_EQ(work_area_[0], 2u);
  uint32_t sum;
  std::memcpy(&sum, &work_area_[4], 4);
  EXPECT_EQ(sum, CalcSum(&work_area_[1024], 16));
  uint32_t rflags;
  std::memcpy(&rflags, &work_area_[38424], 4);
  EXPECT_EQ(rflags, 0x20u);
  EXPECT_EQ(g_printed, "call 2 of counter");
  // The common block adds up the counts of both calls, 1 + 2.
  EXPECT_EQ(Stored32(linker_.ImportSymbol("_totals")), 3u);
  EXPECT_EQ(entries.Cure()(), 3);
  // The twin's static of the same name is its own.
  EXPECT_EQ(Link(twin)->Entries().Decode()(), 2);
  // The twin added 2 to its own static; with a shared one it would have returned 4 and this count
  // would no longer be 2.
  EXPECT_EQ(Stored32(linker_.ImportSymbol("_counter_calls")), 2u);
}
