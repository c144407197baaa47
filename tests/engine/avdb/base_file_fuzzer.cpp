// Fuzz target: a base file read whole as the loader reads it: header,
// block table, every block's data, names, module items, record conversion
// and the expansion of every record's name.
#include <cstdint>
#include <vector>

#include "engine/avdb/BaseFile.h"
#include "engine/avdb/BaseRecords.h"

// Carries forward what later steps need while the blocks are read: the names area, link numbers
// for each record type, and the record blocks themselves. Conversion starts only after the block
// loop has ended, so a record block may stand before the names or modules it depends on. An error
// while reading blocks ends the run, but a record block that fails to convert is just passed over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TBaseMemoryReader reader(data, size);
  TBaseFileInfo info;
  if (ReadBaseFileInfo(reader, info) != kBaseOk) return 0;
  std::vector<char> names;
  uint32_t names_size = 0;
  std::vector<uint32_t> links[kRecordTypeCount];
  bool has_modules[kRecordTypeCount] = {false};
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> record_blocks;
  std::vector<uint32_t> record_items;
  for (const BaseBlockRecord& block : info.blocks) {
    std::vector<uint8_t> bytes;
    if (ReadBaseBlock(reader, block, bytes) != kBaseOk) return 0;
    if (block.type == kBlockNames) {
      names_size = static_cast<uint32_t>(bytes.size());
      if (LoadNamesArea(bytes.data(), names_size, block.item_count, names) != kBaseOk) return 0;
      CountNames(names, block.item_count);
    } else if (block.type == kBlockModules && block.subtype < kRecordTypeCount) {
      std::vector<TBaseModuleItem> items;
      if (SplitModuleItems(bytes.data(), static_cast<uint32_t>(bytes.size()), block.item_count, items) != kBaseOk) {
        return 0;
      }
      for (const TBaseModuleItem& item : items) {
        // An item may end exactly where the block ends, but not one byte later.
        if (item.code + item.code_size > bytes.data() + bytes.size()) __builtin_trap();
        // Links count from 1 within each subtype: the first item gets 0 + 1 = 1, and a further
        // module block of that subtype carries the numbering on.
        links[block.subtype].push_back(static_cast<uint32_t>(links[block.subtype].size() + 1));
      }
      has_modules[block.subtype] = true;
    } else if (block.type == kBlockRecords && block.subtype < kRecordTypeCount) {
      // The bytes are copied because the local vector is gone at the end of this pass.
      record_blocks.emplace_back(block.subtype, bytes);
      record_items.push_back(block.item_count);
    }
  }
  for (size_t b = 0; b < record_blocks.size(); ++b) {
    uint16_t subtype = record_blocks[b].first;
    const std::vector<uint8_t>& bytes = record_blocks[b].second;
    TConvertContext context = {names.empty() ? nullptr : names.data(), names_size, links[subtype].data(),
                               static_cast<uint32_t>(links[subtype].size()), has_modules[subtype]};
    std::vector<TRecordSlice> slices;
    if (ConvertRecordBlock(subtype, bytes.data(), static_cast<uint32_t>(bytes.size()), record_items[b], context,
                           slices) != kBaseOk) {
      continue;
    }
    if (subtype != 4) continue;
    // Indexing here relies on a successful conversion of subtype 4 leaving at least eight slices.
    for (int s = 0; s < 8; ++s) {
      const auto* full = reinterpret_cast<const RuntimeBase::R_File_Full*>(slices[s].fulls.data());
      for (uint32_t i = 0; i < slices[s].count; ++i) {
        char name[512];
        BaseMakeFullName(name, sizeof(name), full[i].name, names.data());
      }
    }
  }
  return 0;
}
