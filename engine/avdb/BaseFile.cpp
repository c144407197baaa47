// Reading base files, names blocks, code-module items and set files.
#include "engine/avdb/BaseFile.h"

#include <cstring>
#include <new>

#include "engine/avdb/Squeeze.h"

namespace {

uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Picks the blocks whose stored range ReadBaseFileInfo must check. A block of another type, or a
// records or modules block with subtype 8 or above, stays in the table with its range unchecked,
// so ReadBaseBlock tests the range again.
bool IsReadBlock(const BaseBlockRecord& block) {
  if (block.type == kBlockNames) return true;
  return (block.type == kBlockRecords || block.type == kBlockModules) && block.subtype < kRecordTypeCount;
}

const size_t kNameLimit = 500;
const size_t kLineLimit = 502;
const size_t kComponentLimit = 128;
const int kMaxDots = 16;

}  // namespace

bool TBaseMemoryReader::ReadAt(uint64_t offset, void* buffer, uint32_t size) {
  // Subtracting after the first test avoids a wrapped offset + size. With 100 bytes held, offset
  // 90 and size 20, 10 bytes are left and the read fails.
  if (offset > size_ || size_ - offset < size) return false;
  if (size > 0) memcpy(buffer, data_ + offset, size);
  return true;
}

uint32_t PackBaseReleaseTime(uint8_t hour, uint8_t minute, uint8_t second, uint16_t milliseconds) {
  // A 16-bit count can give up to 6553 hundredths, which would spill into the seconds byte, hence
  // the cap at 255. 12:30:05.250 packs to 0x0C1E0519.
  uint32_t hundredths = milliseconds / 10;
  if (hundredths > 255) hundredths = 255;
  return (static_cast<uint32_t>(hour) << 24) | (static_cast<uint32_t>(minute) << 16) |
         (static_cast<uint32_t>(second) << 8) | hundredths;
}

TBaseReleaseDate BaseReleaseDate(const BaseFileHeader& header) {
  TBaseReleaseDate date;
  date.year = header.year;
  date.month = static_cast<uint8_t>(header.month);
  date.day = static_cast<uint8_t>(header.day);
  date.time = PackBaseReleaseTime(static_cast<uint8_t>(header.hour), static_cast<uint8_t>(header.minute),
                                  static_cast<uint8_t>(header.second), header.milliseconds);
  return date;
}

int CompareBaseReleaseDates(const TBaseReleaseDate& a, const TBaseReleaseDate& b) {
  if (a.year != b.year) return a.year < b.year ? -1 : 1;
  if (a.month != b.month) return a.month < b.month ? -1 : 1;
  if (a.day != b.day) return a.day < b.day ? -1 : 1;
  if (a.time != b.time) return a.time < b.time ? -1 : 1;
  return 0;
}

TBaseStatus ReadBaseFileInfo(TBaseReader& reader, TBaseFileInfo& info) {
  const uint64_t size = reader.Size();
  uint8_t lead[kBaseHeaderAt144 + kBaseHeaderSize];
  const uint32_t candidates[3] = {kBaseHeaderAt64, kBaseHeaderAt128, kBaseHeaderAt144};
  // A file shorter than the 214-byte lead is read as far as it goes, and the loop skips positions
  // whose header would not fit. A 134-byte file can hold a header only at 64.
  uint64_t have = size < sizeof(lead) ? size : sizeof(lead);
  if (!reader.ReadAt(0, lead, static_cast<uint32_t>(have))) return kBaseReadError;
  // 0 stands for "not found", as no candidate offset is 0.
  info.header_at = 0;
  for (uint32_t at : candidates) {
    if (at + kBaseHeaderSize <= have && HasBaseMagic(lead + at)) {
      info.header_at = at;
      break;
    }
  }
  if (info.header_at == 0) return kBaseDamaged;
  info.header = LoadBaseHeader(lead + info.header_at);
  info.blocks.clear();
  const uint64_t count = info.header.block_count;
  const uint64_t table = info.header.table_offset;
  // Without blocks the table offset is not checked at all.
  if (count == 0) return kBaseOk;
  // The 32-bit count is held in 64 bits, so the product cannot wrap. This test also bounds the
  // allocations below by the file size.
  if (table > size || count * kBaseBlockRecordSize > size - table) return kBaseDamaged;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(count * kBaseBlockRecordSize));
    info.blocks.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return kBaseNoMemory;
  }
  if (!reader.ReadAt(table, bytes.data(), static_cast<uint32_t>(bytes.size()))) return kBaseReadError;
  for (uint64_t i = 0; i < count; ++i) {
    BaseBlockRecord block = LoadBlockRecord(&bytes[i * kBaseBlockRecordSize]);
    if (IsReadBlock(block) && (block.offset > size || block.stored_size > size - block.offset)) {
      // One bad range drops the whole table, but header and header_at stay filled in.
      info.blocks.clear();
      return kBaseDamaged;
    }
    info.blocks.push_back(block);
  }
  return kBaseOk;
}

uint32_t BaseBlockDataSize(const BaseBlockRecord& block) {
  return block.packed != 0 ? block.unpacked_size : block.stored_size;
}

int64_t unsqu_y(const uint8_t* input, size_t input_size, uint8_t* output, size_t output_size,
                void (*callback)(void*), void* argument) {
  return unsqu(input, input_size, output, output_size, callback, argument);
}

TBaseStatus ReadBaseBlock(TBaseReader& reader, const BaseBlockRecord& block, std::vector<uint8_t>& data,
                          TBaseProgress progress, void* argument) {
  data.clear();
  const uint64_t size = reader.Size();
  if (block.offset > size || block.stored_size > size - block.offset) return kBaseDamaged;
  // Both limits come before any memory is taken: the fixed cap, and the bound UnsqueezeBound gives
  // for this stored size.
  if (block.packed != 0 &&
      (block.unpacked_size > kBaseMaxBlockSize || block.unpacked_size > UnsqueezeBound(block.stored_size))) {
    return kBaseDamaged;
  }
  std::vector<uint8_t> stored;
  try {
    stored.resize(block.stored_size);
    if (block.packed != 0) data.resize(block.unpacked_size);
  } catch (const std::bad_alloc&) {
    return kBaseNoMemory;
  }
  if (!reader.ReadAt(block.offset, stored.data(), block.stored_size)) return kBaseReadError;
  // The checksum covers the bytes as stored, so it must be tested before ScrambleBlock changes
  // them.
  if (CalcSum(stored.data(), stored.size()) != block.check_sum) return kBaseDamaged;
  if (block.packed == 0) {
    data.swap(stored);
    return kBaseOk;
  }
  ScrambleBlock(stored.data(), stored.size());
  int64_t produced = unsqu_y(stored.data(), stored.size(), data.data(), data.size(), progress, argument);
  // The sizes must match exactly, so a short result fails as well as the -1 of a damaged stream.
  if (produced != static_cast<int64_t>(block.unpacked_size)) {
    data.clear();
    return kBaseDamaged;
  }
  return kBaseOk;
}

TBaseStatus LoadNamesArea(const uint8_t* data, uint32_t size, uint32_t item_count, std::vector<char>& area) {
  area.clear();
  try {
    // One byte in front of the first line, and a NUL after the data so a
    // last line without its LF still ends inside the area.
    area.resize(static_cast<size_t>(size) + 2);
  } catch (const std::bad_alloc&) {
    return kBaseNoMemory;
  }
  // Data offset n lands at area[n + 1]. The data "A\nB\n" becomes NUL, A, NUL, B, NUL, NUL.
  area[0] = '\0';
  if (size > 0) memcpy(&area[1], data, size);
  area[static_cast<size_t>(size) + 1] = '\0';
  uint32_t ends = 0;
  for (size_t i = 1; i <= size; ++i) {
    if (area[i] == '\n') {
      area[i] = '\0';
      ++ends;
    }
  }
  // More line ends than item_count are accepted; only a shortage is damage.
  if (ends < item_count) {
    area.clear();
    return kBaseDamaged;
  }
  return kBaseOk;
}

// Walks from NUL to NUL and stops early if the area ends first. An empty line counts as a name.
// For "A", "#x", "B" and item_count 3 the result is 2.
uint32_t CountNames(const std::vector<char>& area, uint32_t item_count) {
  uint32_t names = 0;
  size_t at = 1;
  for (uint32_t line = 0; line < item_count && at < area.size(); ++line) {
    if (area[at] != '#') ++names;
    at += strnlen(&area[at], area.size() - at) + 1;
  }
  return names;
}

// Only the range is checked: an offset into the middle of a line returns the rest of that line.
const char* NameLineAt(const char* area, uint32_t data_size, uint32_t offset) {
  if (area == nullptr || offset >= data_size) return nullptr;
  return area + 1 + offset;
}

const char* FindPrevString(const char* line, const char* area) {
  if (line == nullptr || area == nullptr || line <= area + 1) return nullptr;
  // For a line start, this is the NUL that ends the line above. Stepping over it and scanning back
  // to the next NUL finds where that line begins. From the middle of a line the scan returns the
  // start of the same line.
  const char* p = line - 1;
  if (*p == '\0') {
    if (p == area) return nullptr;
    --p;
  }
  while (p > area && *p != '\0') --p;
  return p + 1;
}

// Builds the name from right to left, one component for each leading dot. Below
// "Virus.Win32.Alpha.a", the line "..Beta.b" starts as "Beta.b", gains "Win32." and then "Virus.",
// giving "Virus.Win32.Beta.b".
bool BaseMakeFullName(char* destination, size_t size, const char* line, const char* area) {
  if (destination == nullptr) return false;
  if (size > 0) destination[0] = '\0';
  if (line == nullptr) return false;
  // A "#" line takes the name of the nearest line above that is not one; if there is none, the
  // call fails.
  while (*line == '#') {
    line = FindPrevString(line, area);
    if (line == nullptr) return false;
  }
  if (strnlen(line, kLineLimit + 1) > kLineLimit) return false;
  int count = 0;
  while (count < kMaxDots && line[count] == '.') ++count;
  // Dots beyond the sixteenth are not counted and stay in the text.
  std::string built(line + count);
  if (built.size() > kNameLimit) built.resize(kNameLimit);
  const char* current = line;
  bool step = true;
  while (count > 0) {
    if (step) {
      current = FindPrevString(current, area);
      // Running out of lines is no failure: the name keeps the components found so far.
      if (current == nullptr) break;
      // step is still true here, so the search moves up another line.
      if (*current == '#') continue;
    }
    step = false;
    const char* p = current;
    // Skips count - 1 components to reach the one still missing. A line with too few leaves p at
    // its end, so the component is empty and only a "." is put in front.
    for (int i = 0; i < count - 1; ++i) {
      const char* dot = strchr(p, '.');
      if (dot == nullptr) {
        p += strlen(p);
        break;
      }
      p = dot + 1;
    }
    if (*p == '.') {
      step = true;  // that line inherits this component too
      continue;
    }
    size_t length = strcspn(p, ".");
    if (length > kComponentLimit) length = kComponentLimit;
    std::string prefix(p, length);
    prefix += '.';
    if (built.size() + prefix.size() > kNameLimit) {
      size_t room = kNameLimit - built.size();
      // Only the tail of the prefix that still fits is kept, so the name never passes 500
      // characters.
      prefix = prefix.substr(prefix.size() - room);
    }
    built.insert(0, prefix);
    --count;
  }
  // An equal size fails too, as the closing NUL needs a byte. The destination is still the empty
  // text set at the start.
  if (built.size() >= size) return false;
  memcpy(destination, built.c_str(), built.size() + 1);
  return true;
}

// Each item is a 32-bit total length, which counts its own 8-byte head, a 32-bit extra length, the
// extra bytes and the code. Length 20 with extra 4 puts the extra bytes at +8 and 8 bytes of code
// at +12. The items point into `data`, which must outlive them.
TBaseStatus SplitModuleItems(const uint8_t* data, uint32_t size, uint32_t item_count,
                             std::vector<TBaseModuleItem>& items) {
  items.clear();
  uint64_t at = 0;
  for (uint32_t i = 0; i < item_count; ++i) {
    if (size - at < 8) return kBaseDamaged;
    uint64_t length = Read32(data + at);
    uint64_t extra = Read32(data + at + 4);
    // length < 8 is tested first so that length - 8 cannot wrap. The last test keeps `at` within
    // size for the next round.
    if (length < 8 || extra > length - 8 || length > size - at) {
      items.clear();
      return kBaseDamaged;
    }
    TBaseModuleItem item;
    item.extra = data + at + 8;
    item.extra_size = static_cast<uint32_t>(extra);
    item.code = data + at + 8 + extra;
    item.code_size = static_cast<uint32_t>(length - 8 - extra);
    try {
      items.push_back(item);
    } catch (const std::bad_alloc&) {
      items.clear();
      return kBaseNoMemory;
    }
    at += length;
  }
  return kBaseOk;
}

bool ParseSetFile(const char* text, size_t size, const std::string& directory, const std::string& set_name,
                  std::vector<TSetFileEntry>& entries) {
  // This length test is the only use of set_name.
  if (directory.size() + 1 + set_name.size() > 511) return false;
  std::string prefix = directory;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  size_t at = 0;
  while (at < size) {
    size_t end = at;
    while (end < size && text[end] != '\r' && text[end] != '\n' && text[end] != '\0') ++end;
    std::string line(text + at, end - at);
    at = end;
    if (at < size) {
      ++at;  // the line end
      // Takes CR LF as one line end. Two LFs are swallowed together as well, which loses nothing
      // because empty lines are skipped.
      if (at < size && (text[at] == '\r' || text[at] == '\n')) ++at;
    }
    // Only the first character decides, so a ";" later in a line is part of the name.
    if (line.empty() || line[0] == ' ' || line[0] == ';') continue;
    if (prefix.size() + line.size() > 510) return false;
    TSetFileEntry entry;
    entry.path = prefix + line;
    size_t dot = line.rfind('.');
    // "ab.c.dat" gives the base "ab.c"; a line without a dot is used whole.
    entry.base = dot == std::string::npos ? line : line.substr(0, dot);
    // Entries are appended; whatever the caller's vector already held stays.
    entries.push_back(entry);
  }
  return true;
}
