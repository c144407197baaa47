/*
 * Links i386 COFF objects, one at a time, into memory from a page manager. CoffImage views the raw
 * bytes, and its Parse must succeed before CalcSize or LoadModule walks sections and symbols.
 * CalcSize adds up the space an object needs. LoadModule places the sections, turns symbol values
 * into addresses and patches the relocations, in that order, since the later passes use the
 * addresses found earlier. The table names_ outlives each call, so a reference resolves only to a
 * name that was defined before it is met.
 */
#include "engine/linker/TLinkLoader_Coff.h"

#include <cstdint>
#include <cstring>

#include "engine/linker/TLinkLibrary.h"
#include "engine/moxstd/moxmem.h"

namespace {

// COFF layout: a 20-byte file header, optional-header bytes, 40-byte section
// headers, raw data and 10-byte relocation records, the symbol table of
// 18-byte records and the string table right after it (a u32 size that
// counts itself, then NUL-ended texts).
const uint16_t kMachineI386 = 0x14C;
const size_t kFileHeaderSize = 20;
const size_t kSectionHeaderSize = 40;
const size_t kSymbolSize = 18;
const size_t kRelocationSize = 10;

// 0x67 has both bits of kClassPassedOver set (0x67 & 0x60 is 0x60), so a test of that mask passes
// over file records too.
const uint8_t kClassFile = 0x67;
const uint8_t kClassPassedOver = 0x20 | 0x40;  // classes from 100 up, and 255
// Tells apart two kinds of symbol without a section: with this bit it is a reference to look up by
// name, without it a nonzero value is the size of a common block.
const uint8_t kTypeFunction = 0x20;
const uint32_t kSectionExecute = 0x20000000;
const uint32_t kSectionWrite = 0x80000000;

const uint16_t kRelocationDir32 = 6;
const uint16_t kRelocationDir32NB = 7;
const uint16_t kRelocationRel32 = 20;

const size_t kMaxModuleName = 511;
// Bytes that a module's sections without raw data and common blocks may ask
// for together: they come from the object, not from its length, so they are
// bounded here.
const uint64_t kMaxZeroFilledBytes = 16u << 20;

// Builds the number byte by byte, low byte first, so fields may lie at any address, as they do in
// 18-byte symbol records.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A checked view of one object. Parse() proves every range that the linker
// later reads: section headers, raw data, relocation records, the symbol
// table with its auxiliary records, the string table and every name.
class CoffImage {
 public:
  CoffImage(const void* object, size_t length)
      : data_(static_cast<const uint8_t*>(object)), length_(length) {}

  bool IsI386() const { return data_ != nullptr && length_ >= 2 && U16(data_) == kMachineI386; }
  bool Parse();

  uint16_t Sections() const { return sections_; }
  uint32_t Symbols() const { return symbols_; }
  // Makes no check of its own: the index must be below Sections(), and Parse must have succeeded.
  // The same goes for Symbol and Symbols().
  const uint8_t* Section(size_t index) const { return data_ + section_headers_ + index * kSectionHeaderSize; }
  const uint8_t* Symbol(size_t index) const { return data_ + symbol_table_ + index * kSymbolSize; }
  const uint8_t* At(size_t offset) const { return data_ + offset; }

  // Sections whose name begins with ".drect" or ".debug" are not loaded.
  bool SectionSkipped(size_t index) const;
  // The symbol's name; null when it lies outside the string table.
  const char* SymbolName(size_t index, char (&short_name)[9]) const;
  // The number of auxiliary records after a symbol, kept inside the table.
  uint32_t AuxCount(size_t index) const;

 private:
  // Compares with the space left instead of adding, so nothing can wrap. With a length of 100,
  // offset 90 and size 20 fail because 20 exceeds the 10 bytes left.
  bool InRange(uint64_t offset, uint64_t size) const { return offset <= length_ && size <= length_ - offset; }
  const char* StringAt(uint32_t offset) const;

  const uint8_t* data_;
  size_t length_;
  uint16_t sections_ = 0;
  size_t section_headers_ = 0;
  size_t symbol_table_ = 0;
  uint32_t symbols_ = 0;
  const char* strings_ = nullptr;
  uint32_t string_size_ = 0;
};

bool CoffImage::Parse() {
  if (!IsI386() || length_ < kFileHeaderSize) return false;
  sections_ = U16(data_ + 2);
  uint32_t symbol_offset = U32(data_ + 8);
  symbols_ = U32(data_ + 12);
  section_headers_ = kFileHeaderSize + U16(data_ + 16);
  if (!InRange(section_headers_, static_cast<uint64_t>(sections_) * kSectionHeaderSize)) return false;
  uint64_t zero_filled = 0;
  if (symbols_ != 0 || symbol_offset != 0) {
    // The product needs 64 bits: 0x10000000 symbols take 0x120000000 bytes, which 32 bits would
    // cut to 0x20000000. The string table is found here, before the sections, because
    // SectionSkipped may need it for long names.
    if (!InRange(symbol_offset, static_cast<uint64_t>(symbols_) * kSymbolSize)) return false;
    symbol_table_ = symbol_offset;
    size_t strings = symbol_table_ + static_cast<size_t>(symbols_) * kSymbolSize;
    // The string table may be missing; names that need it then fail below.
    if (InRange(strings, 4)) {
      uint32_t size = U32(data_ + strings);
      if (size < 4 || !InRange(strings, size)) return false;
      strings_ = reinterpret_cast<const char*>(data_ + strings);
      string_size_ = size;
    }
  }
  for (size_t i = 0; i < sections_; ++i) {
    const uint8_t* header = Section(i);
    uint32_t raw_size = U32(header + 16);
    uint32_t raw_pointer = U32(header + 20);
    // Sections passed over here are not checked further, so the later passes must pass over the
    // same ones.
    if (SectionSkipped(i) || raw_size == 0) continue;
    if (raw_pointer != 0 && !InRange(raw_pointer, raw_size)) return false;
    // Sections without raw data and common blocks share one sum: 9 MiB here and 8 MiB in a common
    // block make 17 MiB, and the object is refused.
    if (raw_pointer == 0 && (zero_filled += raw_size) > kMaxZeroFilledBytes) return false;
    if (!InRange(U32(header + 24), static_cast<uint64_t>(U16(header + 32)) * kRelocationSize)) return false;
  }
  char short_name[9];
  // Auxiliary records follow their symbol in the same table and have no name or class of their
  // own, so each step jumps over them.
  for (uint32_t i = 0; i < symbols_; i += 1 + AuxCount(i)) {
    const uint8_t* symbol = Symbol(i);
    if (symbol[16] == kClassFile) continue;
    // After this check, the same walk in LoadModule can use names without a null test.
    if (SymbolName(i, short_name) == nullptr) return false;
    bool common = (symbol[16] & kClassPassedOver) == 0 && U16(symbol + 12) == 0 && (symbol[14] & kTypeFunction) == 0;
    if (common && (zero_filled += U32(symbol + 8)) > kMaxZeroFilledBytes) return false;
  }
  return true;
}

const char* CoffImage::StringAt(uint32_t offset) const {
  // Offsets 0 to 3 would point into the size field, not at a text.
  if (strings_ == nullptr || offset < 4 || offset >= string_size_) return nullptr;
  // The NUL must lie inside the table, so that string functions on the result stay within the
  // object.
  if (std::memchr(strings_ + offset, 0, string_size_ - offset) == nullptr) return nullptr;
  return strings_ + offset;
}

bool CoffImage::SectionSkipped(size_t index) const {
  const char* name = reinterpret_cast<const char*>(Section(index));
  // A long name is "/" and the decimal offset of its text in the string table.
  if (name[0] == '/') {
    uint32_t offset = 0;
    // "/12" gives offset 12. At most seven digits are read, so the number cannot overflow. If the
    // offset leads nowhere, the raw name stays, matches neither prefix, and the section is loaded.
    for (int i = 1; i < 8 && name[i] >= '0' && name[i] <= '9'; ++i) offset = offset * 10 + (name[i] - '0');
    const char* text = StringAt(offset);
    if (text != nullptr) name = text;
  }
  return std::strncmp(name, ".drect", 6) == 0 || std::strncmp(name, ".debug", 6) == 0;
}

const char* CoffImage::SymbolName(size_t index, char (&short_name)[9]) const {
  const uint8_t* symbol = Symbol(index);
  // Four zero bytes mark a long name whose string-table offset is in the next four.
  if (U32(symbol) == 0) return StringAt(U32(symbol + 4));
  // A name of exactly eight characters has no NUL in the record, hence the copy. The result lives
  // in the caller's buffer and is overwritten by the next short name.
  std::memcpy(short_name, symbol, 8);
  short_name[8] = '\0';
  return short_name;
}

uint32_t CoffImage::AuxCount(size_t index) const {
  uint32_t aux = Symbol(index)[17];
  // With 10 records, a symbol at index 8 that claims 5 auxiliary records gets 1, and the walk ends
  // exactly at 10. The index must be below symbols_, or the subtraction wraps.
  uint32_t left = symbols_ - static_cast<uint32_t>(index) - 1;
  return aux < left ? aux : left;
}

PageManager::EProtection SectionClass(uint32_t characteristics) {
  return PageManager::TPageManager::GetProtection(true, (characteristics & kSectionWrite) != 0,
                                                  (characteristics & kSectionExecute) != 0);
}

long SectionAlignment(uint32_t characteristics) { return 1L << ((characteristics >> 20) & 0xF); }

// Owned scratch arrays of one load, freed on every path.
template <class T>
class ScratchArray {
 public:
  // A count of 0 still allocates one element, so a null get() can only mean that memory ran out.
  explicit ScratchArray(size_t count)
      : data_(static_cast<T*>(mox_allocate_memory((count != 0 ? count : 1) * sizeof(T)))) {
    if (data_ != nullptr) std::memset(static_cast<void*>(data_), 0, (count != 0 ? count : 1) * sizeof(T));
  }
  ~ScratchArray() { mox_free_memory(data_); }
  // A copy would free the same memory a second time.
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  T* get() const { return data_; }
  T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_;
};

}  // namespace

TLinkLoader_Coff::TLinkLoader_Coff(const TOrvCallbackEx& world, PageManager::TPageManager* pages)
    : world_(world), names_(world), pages_(pages) {}

// Must count what LoadModule allocates, with the same sizes, alignments and protections, so a
// change to one needs the same change in the other. When it returns false, sizes may already hold
// part of the object.
bool TLinkLoader_Coff::CalcSize(const void* object, size_t length, TMemSize* sizes) {
  CoffImage image(object, length);
  if (!image.Parse() || sizes == nullptr) return false;
  world_.Rotate(moxptr_t(0));
  for (size_t i = 0; i < image.Sections(); ++i) {
    const uint8_t* header = image.Section(i);
    uint32_t raw_size = U32(header + 16);
    if (image.SectionSkipped(i) || raw_size == 0) continue;
    uint32_t characteristics = U32(header + 36);
    if (!sizes->Reserve(raw_size, SectionAlignment(characteristics), SectionClass(characteristics))) return false;
  }
  for (uint32_t i = 0; i < image.Symbols(); i += 1 + image.AuxCount(i)) {
    const uint8_t* symbol = image.Symbol(i);
    uint32_t value = U32(symbol + 8);
    // What remains after this test is a common block, whose value is its size in bytes.
    if ((symbol[16] & kClassPassedOver) != 0 || U16(symbol + 12) != 0 || (symbol[14] & kTypeFunction) != 0 ||
        value == 0) {
      continue;
    }
    if (!sizes->Reserve(value, 4, PageManager::eProtectionReadWrite)) return false;
  }
  return true;
}

// A null link is answered with true and nothing is loaded. Otherwise the link receives the
// module's name and entry points and stays the caller's property.
bool TLinkLoader_Coff::LoadModule(const void* object, size_t length, CLink* link) {
  if (link == nullptr) return true;
  CoffImage image(object, length);
  if (!image.IsI386()) {
    world_.Rotate(moxptr_t(0));
    return false;
  }
  if (!image.Parse() || pages_ == nullptr) return false;

  // Zeroed at the start; an address that is still null later means that the section was not
  // placed, and both following passes rely on that.
  ScratchArray<uint8_t*> section_address(image.Sections());
  // Indexed by position in the symbol table, auxiliary records included, because relocations name
  // their symbols that way.
  ScratchArray<moxptr_t> value(image.Symbols());
  if (section_address.get() == nullptr || value.get() == nullptr) return false;

  bool ok = true;
  // Sections into pages.
  for (size_t i = 0; ok && i < image.Sections(); ++i) {
    if (image.SectionSkipped(i)) continue;
    world_.Rotate(moxptr_t(0));
    const uint8_t* header = image.Section(i);
    uint32_t raw_size = U32(header + 16);
    if (raw_size == 0) continue;
    uint32_t characteristics = U32(header + 36);
    PageManager::TPageSection place =
        pages_->Allocate(raw_size, SectionAlignment(characteristics), SectionClass(characteristics));
    if (place.address == nullptr) {
      ok = false;
      break;
    }
    uint32_t raw_pointer = U32(header + 20);
    if (raw_pointer != 0) {
      std::memcpy(place.address, image.At(raw_pointer), raw_size);
    } else {
      std::memset(place.address, 0, raw_size);
    }
    section_address[i] = static_cast<uint8_t*>(place.address);
  }

  // Symbols: their values become addresses for the relocations.
  char short_name[9];
  for (uint32_t i = 0; ok && i < image.Symbols(); i += 1 + image.AuxCount(i)) {
    const uint8_t* symbol = image.Symbol(i);
    value[i] = U32(symbol + 8);
    uint8_t storage_class = symbol[16];
    if (storage_class == kClassFile) {
      // The auxiliary records hold the source-file name: the module's name,
      // reported with the link's address right after its NUL.
      char report[kMaxModuleName + 1 + sizeof(moxptr_t)];
      size_t aux_bytes = static_cast<size_t>(image.AuxCount(i)) * kSymbolSize;
      // Two auxiliary records offer 36 bytes, all of which are the name if no NUL is among them.
      // Longer runs are cut to 511, which leaves room in report for the NUL and the address.
      size_t name_length = aux_bytes < kMaxModuleName ? aux_bytes : kMaxModuleName;
      const char* aux = reinterpret_cast<const char*>(image.Symbol(i + 1));
      const void* end = std::memchr(aux, 0, name_length);
      if (end != nullptr) name_length = static_cast<size_t>(static_cast<const char*>(end) - aux);
      std::memcpy(report, aux, name_length);
      report[name_length] = '\0';
      link->SetName(report);
      moxptr_t link_address = mox_ptr_value(link);
      // The address lands at whatever offset the name's length gives, so it is copied bytewise.
      std::memcpy(report + name_length + 1, &link_address, sizeof(link_address));
      world_.Call(ORV_CB_MODULE_ENTRY, report);
      continue;
    }
    uint16_t section = U16(symbol + 12);
    // COFF gives absolute symbols section number -1, which reads as 0xFFFF here and normally
    // exceeds the section count. Such a symbol keeps the raw value stored above.
    if ((storage_class & kClassPassedOver) != 0 || section > image.Sections()) continue;
    const char* name = image.SymbolName(i, short_name);
    if (section > 0) {
      if (section_address[section - 1] == nullptr) continue;
      // Section numbers start at 1 and 0 means no section, hence the - 1.
      value[i] = mox_ptr_value(section_address[section - 1]) + U32(symbol + 8);
      if (name[0] != '_') continue;
      // These three names go into the link and not into names_, so every module can define its own
      // without replacing another's.
      if (std::strcmp(name, "_cure") == 0) {
        link->Entries().SetEntry_cure(value[i]);
      } else if (std::strcmp(name, "_decode") == 0) {
        link->Entries().SetEntry_decode(value[i]);
      } else if (std::strcmp(name, "_jmp") == 0) {
        link->Entries().SetEntry_jmp(value[i]);
      } else {
        names_.SetName(name, value[i], link);
      }
      continue;
    }
    if ((symbol[14] & kTypeFunction) != 0 || value[i] == 0) {
      // Only names already in the table are found, so load order matters. An unknown name gives 0,
      // which is reported below and ends the load.
      value[i] = names_.GetName(name, false);
    } else {
      // A common block of `value` bytes, zeroed, in writable data.
      uint32_t bytes = U32(symbol + 8);
      PageManager::TPageSection place = pages_->Allocate(bytes, 4, PageManager::eProtectionReadWrite);
      if (place.address == nullptr) {
        ok = false;
        break;
      }
      std::memset(place.address, 0, bytes);
      value[i] = mox_ptr_value(place.address);
      // With link as owner, the block's name is removed again if the load fails.
      names_.SetName(name, value[i], link);
    }
    if (value[i] == 0) {
      world_.Call(ORV_CB_UNDEFINED_NAME, name);
      ok = false;
    }
  }

  // Relocations of every placed section.
  for (size_t i = 0; ok && i < image.Sections(); ++i) {
    if (section_address[i] == nullptr) continue;
    world_.Rotate(moxptr_t(0));
    const uint8_t* header = image.Section(i);
    uint32_t raw_size = U32(header + 16);
    const uint8_t* records = image.At(U32(header + 24));
    uint16_t count = U16(header + 32);
    for (uint16_t r = 0; ok && r < count; ++r) {
      const uint8_t* record = records + static_cast<size_t>(r) * kRelocationSize;
      uint32_t offset = U32(record);
      uint32_t symbol = U32(record + 4);
      uint16_t type = U16(record + 8);
      bool known = type == kRelocationDir32 || type == kRelocationDir32NB || type == kRelocationRel32;
      // Four bytes get patched, so a section of 16 bytes allows offsets up to 12. The test for
      // less than 4 comes first because raw_size - 4 would wrap.
      if (!known || symbol >= image.Symbols() || raw_size < 4 || offset > raw_size - 4) {
        // The index may hit an auxiliary record, which Parse never checked for a name, so null is
        // possible here.
        const char* name = symbol < image.Symbols() ? image.SymbolName(symbol, short_name) : nullptr;
        world_.Call(ORV_CB_BAD_RELOCATION, name != nullptr ? name : "");
        ok = false;
        break;
      }
      uint8_t* place = section_address[i] + offset;
      uint32_t stored;
      // The field may be unaligned, and it already holds an addend, which is kept by adding the
      // target to it.
      std::memcpy(&stored, place, 4);
      uint32_t target = static_cast<uint32_t>(value[symbol]);
      // The processor counts from the end of the 4-byte field: for a field at 0x1000 and a target
      // at 0x2000, 0x2000 - 0x1004 = 0xFFC is added.
      if (type == kRelocationRel32) target -= static_cast<uint32_t>(mox_ptr_value(place) + 4);
      stored += target;
      std::memcpy(place, &stored, 4);
    }
  }

  if (!ok) {
    // A module that did not link is never called and lends nobody its names.
    link->Entries().Clear();
    // Removal goes by owner, so names from other modules and the engine stay.
    names_.RemoveOwner(link);
    return false;
  }
  world_.Rotate(moxptr_t(0));
  return true;
}
