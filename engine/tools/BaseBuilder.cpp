// The base builder.
#include "engine/tools/BaseBuilder.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "engine/avdb/BaseFileFormat.h"
#include "engine/avdb/Squeeze.h"

namespace basebuild {

namespace {

// Turns a line-based description into base files and set files. ParseDescription fills a
// Description, using the tables below to place record values at fixed byte offsets; BuildBaseFile
// lays out header, block table and blocks; WriteAll builds each output, signs it if a key is given
// and writes it. Directives act on the latest base, so their order matters: a names line must come
// before a record that refers to it by text.
struct Field {
  const char* key;
  uint32_t offset;
  uint32_t width;  // 1, 2, 4; 0: hex bytes (5)
};

// Shared by the file, ca, unpack and extract types. The entries cover bytes 0 to 22 without a gap.
const Field kCommonFields[] = {{"len1", 0, 1},  {"off1", 1, 2},  {"value", 3, 2},   {"slices", 5, 1},
                               {"sum1", 6, 4},  {"len2", 10, 1}, {"off2", 11, 2},   {"sum2", 13, 4},
                               {"module", 17, 2}, {"name", 19, 4}};
// Goes on at byte 23, right after the common fields, and is used by the file type alone.
const Field kFileFields[] = {{"cure", 23, 1},  {"cure1", 24, 2}, {"cure2", 26, 2},
                             {"cure3", 28, 2}, {"cure4", 30, 2}, {"cure5", 32, 2}};
const Field kSectorFields[] = {{"len1", 0, 1},    {"off1", 1, 2},   {"value", 3, 2},   {"sum1", 5, 4},
                               {"len2", 9, 1},    {"off2", 10, 2},  {"sum2", 12, 4},   {"module", 16, 2},
                               {"name", 18, 4},   {"class-a", 22, 1}, {"a1", 23, 2},   {"a2", 25, 2},
                               {"a3", 27, 1},     {"class-b", 28, 1}, {"b1", 29, 2},   {"b2", 31, 2},
                               {"b3", 33, 1}};
// The zero width of cure-bytes sends its value through ParseHex instead of ParseNumber.
const Field kMemoryFields[] = {{"method", 0, 1},  {"offset", 1, 2},       {"segment", 3, 2},
                               {"length", 5, 1},  {"sum", 6, 4},          {"first", 10, 1},
                               {"module", 11, 2}, {"name", 13, 4},        {"cure-offset", 17, 2},
                               {"cure-length", 19, 1}, {"cure-bytes", 20, 0}};
const Field kJumpFields[] = {{"length", 0, 1}, {"mask", 1, 4},   {"mask2", 5, 4}, {"value", 9, 2},
                             {"sum", 11, 4},   {"module", 15, 2}, {"standard", 17, 1}, {"p1", 18, 2},
                             {"p2", 20, 2},    {"p3", 22, 2}};

// `more` is a second field table searched after the first, or null. module_field is the offset of
// the record's module number, which ParseRecord presets before it reads any field.
struct TypeSpec {
  const char* word;
  uint16_t subtype;
  const Field* fields;
  size_t field_count;
  const Field* more;
  size_t more_count;
  uint32_t module_field;
};

// The last number of each row repeats the offset of that type's "module" entry, so the two must be
// changed together. The subtype chooses both the record size and the block the record goes into.
const TypeSpec kTypes[] = {
    {"jump", 1, kJumpFields, sizeof(kJumpFields) / sizeof(Field), nullptr, 0, 15},
    {"memory", 2, kMemoryFields, sizeof(kMemoryFields) / sizeof(Field), nullptr, 0, 11},
    {"sector", 3, kSectorFields, sizeof(kSectorFields) / sizeof(Field), nullptr, 0, 16},
    {"file", 4, kCommonFields, sizeof(kCommonFields) / sizeof(Field), kFileFields, sizeof(kFileFields) / sizeof(Field), 17},
    {"ca", 5, kCommonFields, sizeof(kCommonFields) / sizeof(Field), nullptr, 0, 17},
    {"unpack", 6, kCommonFields, sizeof(kCommonFields) / sizeof(Field), nullptr, 0, 17},
    {"extract", 7, kCommonFields, sizeof(kCommonFields) / sizeof(Field), nullptr, 0, 17},
};

// Base 0 accepts decimal, 0x-hex and, after a leading 0, octal. errno is cleared first because
// strtoull sets it on overflow but does not reset it. The minus sign needs its own test, as
// strtoull would take "-1" and wrap it to a huge value.
bool ParseNumber(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && text[0] != '-';
}

// Empty text succeeds and gives no bytes. On failure `out` may hold the bytes converted so far.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    long v = strtol(pair, &end, 16);
    // strtol skips blanks and takes a sign, so "+5" would pass as 5 without the test of the first
    // character; the end pointer catches a bad second one.
    if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Stores the low byte first, so 0x1234 with width 2 becomes 34 12. There is no bounds check: `out`
// must already hold at + width bytes.
void Put(std::vector<uint8_t>& out, size_t at, uint64_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>& out) {
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) return false;
  out.clear();
  uint8_t piece[65536];
  size_t got;
  while ((got = fread(piece, 1, sizeof(piece), file)) > 0) out.insert(out.end(), piece, piece + got);
  // fread returns 0 both at end of file and on an error; ferror tells them apart.
  bool ok = ferror(file) == 0;
  fclose(file);
  return ok;
}

bool WriteWhole(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* file = fopen(path.c_str(), "wbe");
  if (file == nullptr) return false;
  bool ok = data.empty() || fwrite(data.data(), 1, data.size(), file) == data.size();
  // Buffered bytes may reach the disk only in fclose, so its result counts too. It stands first so
  // that the file is closed even after a failed write.
  return fclose(file) == 0 && ok;
}

// Offset of the first names line equal to `text` in the names block.
bool NameOffset(const BaseSpec& base, const std::string& text, uint32_t& offset) {
  uint32_t at = 0;
  for (const std::string& line : base.names) {
    if (line == text) {
      offset = at;
      return true;
    }
    // The extra 1 is the newline that BuildBaseFile puts after each name: with "ab" and "cde" the
    // offsets are 0 and 3.
    at += static_cast<uint32_t>(line.size()) + 1;
  }
  return false;
}

bool SetField(const Field& field, const std::string& value, const BaseSpec& base, std::vector<uint8_t>& stored,
              std::string& error) {
  // Fewer than five bytes leave the rest at zero, because ParseRecord clears the record first.
  if (field.width == 0) {
    std::vector<uint8_t> bytes;
    if (!ParseHex(value, bytes) || bytes.size() > 5) {
      error = "cure-bytes takes up to five hex bytes";
      return false;
    }
    memcpy(&stored[field.offset], bytes.data(), bytes.size());
    return true;
  }
  // For widths 1 and 2 the number is shifted by the field's bits and nothing may remain: 256 in
  // one byte leaves 1 and is refused, 255 leaves 0. A width of 4 is checked by the comparison with
  // 0xFFFFFFFF instead.
  uint64_t number = 0;
  if (strcmp(field.key, "name") == 0) {
    uint32_t offset = 0;
    if (!NameOffset(base, value, offset)) {
      error = "no names line \"" + value + "\"";
      return false;
    }
    number = offset;
  } else if (strcmp(field.key, "module") == 0 && value == "none") {
    number = 0xFFFF;
  } else if (!ParseNumber(value, number) || (field.width < 4 && number >> (8 * field.width) != 0) ||
             number > 0xFFFFFFFFull) {
    error = std::string("bad value for ") + field.key + ": " + value;
    return false;
  }
  Put(stored, field.offset, number, field.width);
  return true;
}

const Field* FindField(const TypeSpec& type, const std::string& key) {
  for (size_t i = 0; i < type.field_count; ++i) {
    if (key == type.fields[i].key) return &type.fields[i];
  }
  for (size_t i = 0; i < type.more_count; ++i) {
    if (key == type.more[i].key) return &type.more[i];
  }
  return nullptr;
}

bool ParseRecord(std::istringstream& words, BaseSpec& base, std::string& error) {
  std::string word;
  words >> word;
  const TypeSpec* type = nullptr;
  for (const TypeSpec& t : kTypes) {
    if (word == t.word) type = &t;
  }
  if (type == nullptr) {
    error = "unknown record type \"" + word + "\"";
    return false;
  }
  Record record;
  record.subtype = type->subtype;
  // The size has to reach past the last field in the type's tables, because SetField writes at the
  // table offsets without checking the length.
  record.stored.assign(BaseRecordSize(type->subtype), 0);
  // 0xFFFF means no module. Setting it before the fields are read lets a given module= replace it,
  // while the other fields default to 0.
  Put(record.stored, type->module_field, 0xFFFF, 2);
  while (words >> word) {
    size_t equals = word.find('=');
    // Splits at the first "=", so the value itself may contain more of them.
    const Field* field = equals == std::string::npos ? nullptr : FindField(*type, word.substr(0, equals));
    if (field == nullptr) {
      error = "unknown field \"" + word + "\"";
      return false;
    }
    if (!SetField(*field, word.substr(equals + 1), base, record.stored, error)) return false;
  }
  // Reached only when each field was accepted, so a bad line adds no record.
  base.records.push_back(record);
  return true;
}

// Reads the subtype, then any number of key=value words in any order. file= and code= fill the
// same bytes, so the later one wins; with neither, the module has no code. Words end at blanks, so
// a path cannot contain one.
bool ParseModule(std::istringstream& words, const std::string& directory, BaseSpec& base, std::string& error) {
  Module module;
  uint64_t subtype = 0;
  std::string word;
  if (!(words >> word) || !ParseNumber(word, subtype) || subtype >= kRecordTypeCount) {
    error = "module needs a subtype 0 to 7";
    return false;
  }
  module.subtype = static_cast<uint16_t>(subtype);
  while (words >> word) {
    if (word.compare(0, 5, "file=") == 0) {
      std::string path = word.substr(5);
      // Relative paths start from the given directory, not from the process's working directory;
      // absolute ones are used unchanged.
      if (!path.empty() && path[0] != '/') path = directory + "/" + path;
      if (!ReadWhole(path, module.code)) {
        error = "cannot read " + path;
        return false;
      }
    } else if (word.compare(0, 5, "code=") == 0) {
      if (!ParseHex(word.substr(5), module.code)) {
        error = "bad hex in " + word;
        return false;
      }
    } else if (word.compare(0, 6, "extra=") == 0) {
      if (!ParseHex(word.substr(6), module.extra)) {
        error = "bad hex in " + word;
        return false;
      }
    } else {
      error = "unknown module field \"" + word + "\"";
      return false;
    }
  }
  base.modules.push_back(module);
  return true;
}

bool ParseDate(const std::string& text, BaseSpec& base) {
  unsigned y, mo, d, h, mi, s, ms = 0;
  int used = 0;
  // %n stores how many characters were read and is not counted in the result, hence 6 for seven
  // arguments. For "2026-01-01 00:00:00" it gives 19, the place where an optional ".mmm" starts.
  if (sscanf(text.c_str(), "%u-%u-%u %u:%u:%u%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return false;
  if (text[used] == '.' && sscanf(text.c_str() + used, ".%u", &ms) != 1) return false;
  if (y > 65535 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || ms > 999) return false;
  struct tm when = {};
  when.tm_year = static_cast<int>(y) - 1900;
  when.tm_mon = static_cast<int>(mo) - 1;
  when.tm_mday = static_cast<int>(d);
  when.tm_hour = 12;
  // Called for its side effect: it fills in tm_wday, and the returned time is not needed. It works
  // in UTC, so the local time zone cannot shift the day. 2026-01-01 gives 4, a Thursday, which
  // matches the default in BaseSpec.
  timegm(&when);
  base.year = static_cast<uint16_t>(y);
  base.month = static_cast<uint16_t>(mo);
  base.day = static_cast<uint16_t>(d);
  base.week_day = static_cast<uint16_t>(when.tm_wday);
  base.hour = static_cast<uint16_t>(h);
  base.minute = static_cast<uint16_t>(mi);
  base.second = static_cast<uint16_t>(s);
  base.milliseconds = static_cast<uint16_t>(ms);
  return true;
}

// Returns the bytes to store and sets the unpacked size and packed flag; the caller fills in the
// stored size, sum and offset. Empty data is stored unpacked even when packing is on.
std::vector<uint8_t> StoredBlock(const std::vector<uint8_t>& data, bool pack, BaseBlockRecord& block) {
  block.unpacked_size = static_cast<uint32_t>(data.size());
  block.packed = pack && !data.empty() ? 1 : 0;
  if (block.packed == 0) return data;
  std::vector<uint8_t> stored;
  squ(data.data(), data.size(), stored);
  // Scrambling works on the squeezed bytes, so a reader has to unscramble before it unpacks.
  ScrambleBlock(stored.data(), stored.size());
  return stored;
}

}  // namespace

bool ParseDescription(const std::string& text, const std::string& directory, Description& description,
                      std::string& error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Counted before blank lines and comments are skipped, so that messages give the line number
    // of the description itself.
    ++number;
    // getline removes only the newline; this drops the carriage return of CRLF text, which would
    // otherwise end up in names.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    std::istringstream words(line);
    std::string directive;
    words >> directive;
    // Fetched again for each line, because adding a base may move the vector's elements and leave
    // an older pointer dangling.
    BaseSpec* base = description.bases.empty() ? nullptr : &description.bases.back();
    bool ok = true;
    if (directive == "base") {
      BaseSpec fresh;
      ok = static_cast<bool>(words >> fresh.file);
      if (ok) description.bases.push_back(fresh);
      if (!ok) error = "base needs a file name";
    } else if (directive == "set") {
      // A set stands apart from the bases: it may come before the first one and does not change
      // which base later directives act on. Its entries are split at blanks.
      SetSpec set;
      ok = static_cast<bool>(words >> set.file);
      std::string entry;
      while (words >> entry) set.lines.push_back(entry);
      if (ok) description.sets.push_back(set);
      if (!ok) error = "set needs a file name";
    } else if (base == nullptr) {
      ok = false;
      error = "\"" + directive + "\" before the first base";
    } else if (directive == "name") {
      // The line was trimmed at its start, so the first "name" is the directive itself. Exactly
      // one separator is skipped and the rest kept as it is, including further blanks: "name", two
      // blanks and "x" give a blank and "x". A bare "name" adds an empty line.
      size_t at = line.find("name") + 4;
      base->names.push_back(at < line.size() ? line.substr(at + 1) : std::string());
    } else if (directive == "header") {
      uint64_t at = 0;
      std::string word;
      ok = (words >> word) && ParseNumber(word, at) && (at == 64 || at == 128 || at == 144);
      if (ok) base->header_at = static_cast<uint32_t>(at);
      if (!ok) error = "header takes 64, 128 or 144";
    } else if (directive == "pack") {
      std::string word;
      words >> word;
      ok = word == "on" || word == "off";
      base->pack = word == "on";
      if (!ok) error = "pack takes on or off";
    } else if (directive == "date") {
      ok = ParseDate(line.substr(4), *base) || ParseDate(line.substr(5), *base);
      if (!ok) error = "date takes YYYY-MM-DD HH:MM:SS[.mmm]";
    } else if (directive == "module") {
      ok = ParseModule(words, directory, *base, error);
    } else if (directive == "record") {
      ok = ParseRecord(words, *base, error);
    } else {
      ok = false;
      error = "unknown directive \"" + directive + "\"";
    }
    if (!ok) {
      // The helpers' messages carry no position, so the line number is added here. What earlier
      // lines put into the description stays there after a failure.
      error = "line " + std::to_string(number) + ": " + error;
      return false;
    }
  }
  return true;
}

// Builds the blocks first, because the table's size, and with it the offset of the first block,
// depends on how many there are. Then come the zeroed leading part and the block data, and last
// the header with its sums.
std::vector<uint8_t> BuildBaseFile(const BaseSpec& base, bool signed_file) {
  struct Block {
    BaseBlockRecord record;
    std::vector<uint8_t> stored;
  };
  std::vector<Block> blocks;
  auto add = [&](uint16_t type, uint16_t subtype, uint32_t items, const std::vector<uint8_t>& data) {
    Block block;
    memset(&block.record, 0, sizeof(block.record));
    block.record.type = type;
    block.record.subtype = subtype;
    block.record.item_count = items;
    block.stored = StoredBlock(data, base.pack, block.record);
    block.record.stored_size = static_cast<uint32_t>(block.stored.size());
    // The sum covers the bytes as stored, after squeezing and scrambling, so it can be checked
    // without unpacking.
    block.record.check_sum = CalcSum(block.stored.data(), block.stored.size());
    blocks.push_back(block);
  };
  if (!base.names.empty()) {
    std::vector<uint8_t> data;
    for (const std::string& name : base.names) {
      data.insert(data.end(), name.begin(), name.end());
      data.push_back('\n');
    }
    add(kBlockNames, 0, static_cast<uint32_t>(base.names.size()), data);
  }
  // Gathers modules into one block per subtype, keeping the description's order within each;
  // subtypes without modules get no block.
  for (uint16_t subtype = 0; subtype < kRecordTypeCount; ++subtype) {
    std::vector<uint8_t> data;
    uint32_t items = 0;
    for (const Module& module : base.modules) {
      if (module.subtype != subtype) continue;
      std::vector<uint8_t> item(8);
      // Each item starts with its full length, these 8 bytes included, and the length of the extra
      // part. With 2 extra bytes and 5 of code the two numbers are 15 and 2, and the code's length
      // follows as 15 - 8 - 2.
      Put(item, 0, 8 + module.extra.size() + module.code.size(), 4);
      Put(item, 4, module.extra.size(), 4);
      item.insert(item.end(), module.extra.begin(), module.extra.end());
      item.insert(item.end(), module.code.begin(), module.code.end());
      data.insert(data.end(), item.begin(), item.end());
      ++items;
    }
    if (items > 0) add(kBlockModules, subtype, items, data);
  }
  for (uint16_t subtype = 0; subtype < kRecordTypeCount; ++subtype) {
    std::vector<uint8_t> data;
    uint32_t items = 0;
    for (const Record& record : base.records) {
      if (record.subtype != subtype) continue;
      // Records are joined without separators; that works because records of one subtype have the
      // same size.
      data.insert(data.end(), record.stored.begin(), record.stored.end());
      ++items;
    }
    if (items > 0) add(kBlockRecords, subtype, items, data);
  }
  // The block table begins right after the header record: with the default position, at 128 + 70 =
  // 198.
  const uint32_t lead = base.header_at + kBaseHeaderSize;
  std::vector<uint8_t> file(lead + blocks.size() * kBaseBlockRecordSize, 0);
  static const char kBanner[] = "Vantor anti-virus base file\r\n";
  // The -1 leaves out the terminating zero. The 29 characters fit before the earliest header
  // position, 64.
  memcpy(file.data(), kBanner, sizeof(kBanner) - 1);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The offset is the file's size before the block is added. The table entry's address is taken
    // only after the insert, which may move the buffer.
    blocks[i].record.offset = static_cast<uint32_t>(file.size());
    file.insert(file.end(), blocks[i].stored.begin(), blocks[i].stored.end());
    StoreBlockRecord(&file[lead + i * kBaseBlockRecordSize], blocks[i].record);
  }
  BaseFileHeader header;
  memset(&header, 0, sizeof(header));
  memcpy(header.magic, kBaseMagic, sizeof(header.magic));
  // Counts the signature record before it exists, so that signing later need not change the
  // header. signed_file must therefore match whether the result really gets a signature; WriteAll
  // derives both from the same key.
  header.file_size = static_cast<uint32_t>(file.size() + (signed_file ? kSignRecordSize : 0));
  header.table_offset = lead;
  header.block_count = static_cast<uint32_t>(blocks.size());
  header.year = base.year;
  header.month = base.month;
  header.week_day = base.week_day;
  header.day = base.day;
  header.hour = base.hour;
  header.minute = base.minute;
  header.second = base.second;
  header.milliseconds = base.milliseconds;
  StoreBaseHeader(&file[base.header_at], header);
  // Has to come after the header is stored; a later change to the header would leave the sums out
  // of date.
  UpdateBaseHeaderSums(file.data(), base.header_at);
  return file;
}

std::vector<uint8_t> BuildSetFile(const SetSpec& set) {
  std::vector<uint8_t> data;
  for (const std::string& line : set.lines) {
    data.insert(data.end(), line.begin(), line.end());
    data.push_back('\n');
  }
  return data;
}

// Stops at the first failure; files written before it stay in the output folder.
bool WriteAll(const Description& description, const std::string& out_directory, const signtool::PrivateKey* key,
              std::string& error) {
  // Takes the data by value because signing adds a record to it.
  auto emit = [&](const std::string& name, std::vector<uint8_t> data) {
    // Only plain file names are accepted, so a description cannot direct output to another folder.
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
      error = "output names stay in the output folder: " + name;
      return false;
    }
    // Signing happens in memory before the output is opened, so a signing failure leaves an
    // existing file of that name unchanged.
    if (key != nullptr && !signtool::AppendSignature(*key, data, error)) {
      error = name + ": " + error;
      return false;
    }
    std::string path = out_directory + "/" + name;
    if (!WriteWhole(path, data)) {
      error = "cannot write " + path;
      return false;
    }
    return true;
  };
  for (const BaseSpec& base : description.bases) {
    if (!emit(base.file, BuildBaseFile(base, key != nullptr))) return false;
  }
  for (const SetSpec& set : description.sets) {
    if (!emit(set.file, BuildSetFile(set))) return false;
  }
  return true;
}

}  // namespace basebuild
