// Builds small i386 COFF objects for linker tests: sections with raw data
// and relocations, symbols with auxiliary records, a string table for long
// names. Offsets are laid out the way a compiler writes them: file header,
// section headers, raw data, relocations, symbol table, string table.
#ifndef TESTS_ENGINE_LINKER_COFFBUILDER_H
#define TESTS_ENGINE_LINKER_COFFBUILDER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace coff_test {

// Puts a COFF object together in memory from two public lists, sections and symbols, which a test
// fills directly or through AddSymbol and AddFile. Build first works out where each part goes,
// then writes the fields at those offsets, low byte first. It leaves the lists unchanged, so it
// can be called again after more has been added. Section numbers and relocation targets go in as
// given.
const uint32_t kCode = 0x60000020;     // code, execute, read
const uint32_t kData = 0xC0000040;     // initialised data, read, write
const uint32_t kRoData = 0x40000040;   // initialised data, read
const uint32_t kAlign4 = 0x00300000;   // field 3: the linker aligns to 1 << 3

struct Relocation {
  uint32_t offset;
  uint32_t symbol;
  uint16_t type;
};

struct Section {
  std::string name;
  uint32_t characteristics;
  std::vector<uint8_t> data;  // empty with `size`: uninitialised (no raw data)
  // Counts only while data is empty; otherwise the header gets the length of data.
  uint32_t size = 0;
  std::vector<Relocation> relocations;
};

struct Symbol {
  std::string name;
  uint32_t value;
  // Sections count from 1 in COFF; 0 marks an undefined symbol and negative numbers have special
  // meanings.
  int16_t section;
  uint16_t type;
  uint8_t storage_class;
  // The length must be a multiple of 18, as the record count is found by dividing by 18.
  std::vector<uint8_t> aux;  // whole 18-byte records
};

inline void Put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = uint8_t(v);
  out[at + 1] = uint8_t(v >> 8);
}
inline void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

class CoffBuilder {
 public:
  uint16_t machine = 0x14C;
  std::vector<Section> sections;
  std::vector<Symbol> symbols;

  // Index of the next symbol record (auxiliary records count).
  uint32_t NextSymbolIndex() const {
    // Relocations refer to record indexes, not to places in the symbols list: after one .file
    // symbol with two auxiliary records the next index is 3.
    uint32_t n = 0;
    for (const Symbol& s : symbols) n += 1 + uint32_t(s.aux.size() / 18);
    return n;
  }
  uint32_t AddSymbol(const std::string& name, uint32_t value, int16_t section, uint8_t storage_class = 2,
                     uint16_t type = 0) {
    // Taken before the push, so it is the index of the new symbol itself and can be used in a
    // Relocation.
    uint32_t index = NextSymbolIndex();
    symbols.push_back(Symbol{name, value, section, type, storage_class, {}});
    return index;
  }
  void AddFile(const std::string& source) {
    Symbol s{".file", 0, -2, 0, 0x67, {}};
    // The extra record leaves at least one zero after the name: 17 characters take one record, 18
    // take two.
    size_t records = source.size() / 18 + 1;
    s.aux.assign(records * 18, 0);
    std::memcpy(s.aux.data(), source.data(), source.size());
    symbols.push_back(s);
  }

  std::vector<uint8_t> Build() const {
    // The first four bytes are kept for the table's own length, so the first long name gets offset
    // 4.
    std::string strings(4, '\0');
    auto name_field = [&strings](std::vector<uint8_t>& out, size_t at, const std::string& name, bool section) {
      // A name of exactly 8 characters fills the field without a terminator; shorter ones end in
      // the zeros already there.
      if (name.size() <= 8) {
        std::memcpy(&out[at], name.data(), name.size());
        return;
      }
      uint32_t offset = uint32_t(strings.size());
      strings += name;
      strings += '\0';
      if (section) {
        // Sections give the offset as decimal text, such as "/4", while symbols keep four zero
        // bytes followed by the binary offset.
        std::string field = "/" + std::to_string(offset);
        std::memcpy(&out[at], field.data(), field.size());
      } else {
        Put32(out, at + 4, offset);
      }
    };
    size_t at = 20 + sections.size() * 40;
    std::vector<size_t> raw(sections.size()), rel(sections.size());
    for (size_t i = 0; i < sections.size(); ++i) {
      // A section without raw data gets file offset 0 and takes no room.
      raw[i] = sections[i].data.empty() ? 0 : at;
      at += sections[i].data.size();
    }
    for (size_t i = 0; i < sections.size(); ++i) {
      rel[i] = sections[i].relocations.empty() ? 0 : at;
      at += sections[i].relocations.size() * 10;
    }
    size_t symbol_table = at;
    uint32_t symbol_count = NextSymbolIndex();
    std::vector<uint8_t> out(symbol_table + symbol_count * 18, 0);
    Put16(out, 0, machine);
    Put16(out, 2, uint16_t(sections.size()));
    Put32(out, 8, uint32_t(symbol_table));
    Put32(out, 12, symbol_count);
    for (size_t i = 0; i < sections.size(); ++i) {
      const Section& s = sections[i];
      size_t h = 20 + i * 40;
      name_field(out, h, s.name, true);
      Put32(out, h + 16, s.data.empty() ? s.size : uint32_t(s.data.size()));
      Put32(out, h + 20, uint32_t(raw[i]));
      Put32(out, h + 24, uint32_t(rel[i]));
      Put16(out, h + 32, uint16_t(s.relocations.size()));
      Put32(out, h + 36, s.characteristics);
      if (!s.data.empty()) std::memcpy(&out[raw[i]], s.data.data(), s.data.size());
      for (size_t r = 0; r < s.relocations.size(); ++r) {
        Put32(out, rel[i] + r * 10, s.relocations[r].offset);
        Put32(out, rel[i] + r * 10 + 4, s.relocations[r].symbol);
        Put16(out, rel[i] + r * 10 + 8, s.relocations[r].type);
      }
    }
    size_t p = symbol_table;
    for (const Symbol& s : symbols) {
      name_field(out, p, s.name, false);
      Put32(out, p + 8, s.value);
      Put16(out, p + 12, uint16_t(s.section));
      Put16(out, p + 14, s.type);
      out[p + 16] = s.storage_class;
      out[p + 17] = uint8_t(s.aux.size() / 18);
      if (!s.aux.empty()) std::memcpy(&out[p + 18], s.aux.data(), s.aux.size());
      p += 18 + s.aux.size();
    }
    size_t string_table = out.size();
    out.insert(out.end(), strings.begin(), strings.end());
    // Written last because long names keep extending the table until then. The length includes
    // these four bytes, so a table without names says 4.
    Put32(out, string_table, uint32_t(strings.size()));
    return out;
  }
};

}  // namespace coff_test

#endif  // TESTS_ENGINE_LINKER_COFFBUILDER_H
