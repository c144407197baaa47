/*
 * Unpacks anti-virus base files and squeezed containers, and packs them again. NormaliseBase ties
 * the steps together: it tries ConvertBaseFile and codes the entry fields of its output with
 * DeltaCodeBaseRecords, otherwise tries UnsqueezeContainer, and as a last resort copies the input.
 * The way back restores the entry fields first and packs afterwards, because DeltaCodeBaseRecords
 * refuses a file with a packed block. The converters build their output in a local vector and swap
 * it in at the end, so a failure leaves the caller's output untouched.
 */
#include "updater/helper/BaseConvert.h"

#include <cstring>
#include <new>

#include "engine/avdb/BaseFileFormat.h"
#include "engine/avdb/Squeeze.h"
#include "updater/helper/ByteOrder.h"
#include "updater/helper/Crc32.h"
#include "updater/helper/PackedFile.h"

namespace {

// The fixed fields end at offset 24, so 25 bytes guarantee that LoadContainerHeader reads inside
// the buffer and that at least one byte follows them.
const size_t kContainerMinSize = 25;
const uint32_t kContainerFieldsSize = 24;
const uint32_t kTrailerRoom = 64;

struct ContainerHeader {
  uint32_t header_size;
  uint32_t unpacked_size;
  uint32_t packed_size;
  uint32_t crc;
};

bool IsContainer(const uint8_t* data, size_t length, const char* magic) {
  return data != nullptr && length >= kContainerMinSize && std::memcmp(data, magic, 4) == 0 &&
         LoadLe32(data + 4) == 1;
}

ContainerHeader LoadContainerHeader(const uint8_t* data) {
  return ContainerHeader{LoadLe32(data + 8), LoadLe32(data + 12), LoadLe32(data + 16), LoadLe32(data + 20)};
}

// Offset of the header record of a base file, 0 when there is none.
uint32_t LocateBaseHeader(const uint8_t* data, size_t length) {
  if (length >= kBaseHeaderAt64 + kBaseHeaderSize && HasBaseMagic(data + kBaseHeaderAt64)) return kBaseHeaderAt64;
  if (length >= kBaseLeadSize && HasBaseMagic(data + kBaseHeaderAt128)) return kBaseHeaderAt128;
  return 0;
}

// Widened before multiplying: a large block_count would wrap in 32 bits and let a short file pass.
bool TableWithin(const BaseFileHeader& header, size_t length) {
  return static_cast<uint64_t>(header.table_offset) + static_cast<uint64_t>(header.block_count) * kBaseBlockRecordSize <=
         length;
}

// The stored bytes of one block in the output form, and its record updated.
bool ConvertBlock(const uint8_t* data, size_t length, BaseBlockRecord& record, bool pack, uint64_t room,
                  std::vector<uint8_t>& stored) {
  if (static_cast<uint64_t>(record.offset) + record.stored_size > length) return false;
  const uint8_t* bytes = data + record.offset;
  // The sum covers the bytes as stored, still packed and scrambled, so it is checked before
  // anything is undone.
  if (CalcSum(bytes, record.stored_size) != record.check_sum) return false;

  std::vector<uint8_t> plain;
  size_t plain_size = record.stored_size;
  if (record.packed != 0) {
    // Checked before the resize below, so a stated size cannot claim more memory than the output
    // has room for or the stored bytes can produce.
    if (record.unpacked_size > room || record.unpacked_size > UnsqueezeBound(record.stored_size)) return false;
    std::vector<uint8_t> squeezed(bytes, bytes + record.stored_size);
    ScrambleBlock(squeezed.data(), squeezed.size());
    plain.resize(record.unpacked_size);
    if (unsqu(squeezed.data(), squeezed.size(), plain.data(), plain.size()) != record.unpacked_size) return false;
    bytes = plain.data();
    plain_size = plain.size();
    record.packed = 0;
    record.stored_size = record.unpacked_size;
  }
  if (pack) {
    // The caller reuses this vector for its blocks and squ appends, so leftovers of the block
    // before must go first.
    stored.clear();
    size_t count = squ(bytes, plain_size, stored);
    if (count != stored.size() || count > 0xFFFFFFFFu) return false;
    ScrambleBlock(stored.data(), stored.size());
    record.stored_size = static_cast<uint32_t>(count);
    record.unpacked_size = static_cast<uint32_t>(plain_size);
    record.packed = 1;
  } else if (bytes == plain.data()) {
    stored.swap(plain);
  } else {
    stored.assign(bytes, bytes + plain_size);
  }
  if (stored.size() > room) return false;
  record.check_sum = CalcSum(stored.data(), stored.size());
  return true;
}

}  // namespace

bool IsSqueezedContainer(const uint8_t* data, size_t length) { return IsContainer(data, length, "SQZE"); }

bool IsUnsqueezedContainer(const uint8_t* data, size_t length) { return IsContainer(data, length, "SQZU"); }

ConvertResult UnsqueezeContainer(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  if (!IsSqueezedContainer(data, length)) return ConvertResult::kNotApplicable;
  const ContainerHeader header = LoadContainerHeader(data);
  if (header.header_size < kContainerFieldsSize ||
      static_cast<uint64_t>(header.header_size) + header.packed_size > length)
    return ConvertResult::kFailed;
  const uint8_t* packed = data + header.header_size;
  if (Crc32Standard(packed, header.packed_size) != header.crc) return ConvertResult::kFailed;
  if (header.unpacked_size > UnsqueezeBound(header.packed_size) ||
      static_cast<uint64_t>(header.header_size) + header.unpacked_size > kUnpackSizeCap)
    return ConvertResult::kFailed;
  try {
    std::vector<uint8_t> result(static_cast<size_t>(header.header_size) + header.unpacked_size);
    // The packed size and CRC stay in the header although the data is now unpacked;
    // SqueezeContainer compares its own output with them.
    std::memcpy(result.data(), data, header.header_size);
    std::memcpy(result.data(), "SQZU", 4);
    if (unsqu(packed, header.packed_size, result.data() + header.header_size, header.unpacked_size) !=
        header.unpacked_size)
      return ConvertResult::kFailed;
    out.swap(result);
  } catch (const std::bad_alloc&) {
    return ConvertResult::kFailed;
  }
  return ConvertResult::kDone;
}

bool SqueezeContainer(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  if (!IsUnsqueezedContainer(data, length)) return false;
  const ContainerHeader header = LoadContainerHeader(data);
  if (header.header_size < kContainerFieldsSize ||
      static_cast<uint64_t>(header.header_size) + header.unpacked_size > length)
    return false;
  try {
    std::vector<uint8_t> result(data, data + header.header_size);
    std::memcpy(result.data(), "SQZE", 4);
    size_t count = squ(data + header.header_size, header.unpacked_size, result);
    // The squeezed bytes follow the header already in the vector. A count or CRC that differs from
    // the header means the stated packed data was not reproduced, which is a failure.
    if (count != header.packed_size || result.size() != header.header_size + count) return false;
    if (Crc32Standard(result.data() + header.header_size, count) != header.crc) return false;
    out.swap(result);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

ConvertResult ConvertBaseFile(const uint8_t* data, size_t length, std::vector<uint8_t>& out, bool pack) {
  if (data == nullptr || length < kBaseLeadSize) return ConvertResult::kNotApplicable;
  uint8_t lead[kBaseLeadSize];
  if (HasBaseMagic(data + kBaseHeaderAt64)) {
    std::memcpy(lead, data, kBaseHeaderAt64);
    // For the short form, 64 + 134 gives the 198 bytes of the long one, and the header found at 64
    // lands at 64 + 64 = 128, where the rest of the method expects it.
    std::memcpy(lead + kBaseHeaderAt64, data, kBaseShortLeadSize);
  } else if (HasBaseMagic(data + kBaseHeaderAt128)) {
    std::memcpy(lead, data, kBaseLeadSize);
  } else {
    return ConvertResult::kNotApplicable;
  }
  BaseFileHeader header = LoadBaseHeader(lead + kBaseHeaderAt128);
  if (!TableWithin(header, length)) return ConvertResult::kFailed;
  const uint8_t* table = data + header.table_offset;

  if (!pack) {
    bool any_packed = false;
    for (uint32_t i = 0; i < header.block_count && !any_packed; ++i)
      any_packed = LoadBlockRecord(table + static_cast<size_t>(i) * kBaseBlockRecordSize).packed != 0;
    if (!any_packed) return ConvertResult::kNotApplicable;
  }

  try {
    const size_t table_size = static_cast<size_t>(header.block_count) * kBaseBlockRecordSize;
    std::vector<uint8_t> result(kBaseLeadSize + table_size);
    std::vector<uint8_t> stored;
    // The smaller of the unpack cap and 4294967295 - 64, so offsets and the file size, trailer
    // room included, fit their 32-bit fields.
    const uint64_t limit = kUnpackSizeCap < 0xFFFFFFFFu - kTrailerRoom ? kUnpackSizeCap : 0xFFFFFFFFu - kTrailerRoom;
    for (uint32_t i = 0; i < header.block_count; ++i) {
      const size_t at = static_cast<size_t>(i) * kBaseBlockRecordSize;
      BaseBlockRecord record = LoadBlockRecord(table + at);
      // An empty block keeps its record as it is, old offset included, since it has no bytes to
      // place.
      if (record.stored_size == 0) {
        if (record.unpacked_size != 0) return ConvertResult::kFailed;
        StoreBlockRecord(result.data() + kBaseLeadSize + at, record);
        continue;
      }
      if (record.unpacked_size == 0) return ConvertResult::kFailed;
      // The table alone may already pass the limit; without this test the subtraction below would
      // wrap to a huge room.
      if (result.size() > limit) return ConvertResult::kFailed;
      if (!ConvertBlock(data, length, record, pack, limit - result.size(), stored)) return ConvertResult::kFailed;
      // The block goes to the current end of the output, so the offset is taken before the insert.
      record.offset = static_cast<uint32_t>(result.size());
      StoreBlockRecord(result.data() + kBaseLeadSize + at, record);
      result.insert(result.end(), stored.begin(), stored.end());
    }
    header.file_size = static_cast<uint32_t>(result.size() + (pack ? kTrailerRoom : 0));
    header.table_offset = kBaseLeadSize;
    StoreBaseHeader(lead + kBaseHeaderAt128, header);
    std::memcpy(result.data(), lead, kBaseLeadSize);
    UpdateBaseHeaderSums(result.data(), kBaseHeaderAt128);
    out.swap(result);
  } catch (const std::bad_alloc&) {
    return ConvertResult::kFailed;
  }
  return ConvertResult::kDone;
}

// The first pass checks and collects, the second rewrites. A result of false comes either before a
// field is changed or when there were no entries to change.
bool DeltaCodeBaseRecords(std::vector<uint8_t>& file, bool restore) {
  const uint32_t header_at = LocateBaseHeader(file.data(), file.size());
  if (header_at == 0) return false;
  const BaseFileHeader header = LoadBaseHeader(file.data() + header_at);
  if (!TableWithin(header, file.size())) return false;
  const uint8_t* table = file.data() + header.table_offset;

  // Check every block before changing any, so a failure leaves the file as
  // it was; the coding then works from this list, not from the table, which
  // the entries of a malformed file may overlap.
  struct CodedBlock {
    uint32_t offset;
    uint32_t count;
    uint16_t subtype;
  };
  std::vector<CodedBlock> coded;
  bool any_entries = false;
  for (uint32_t i = 0; i < header.block_count; ++i) {
    const BaseBlockRecord record = LoadBlockRecord(table + static_cast<size_t>(i) * kBaseBlockRecordSize);
    if (record.packed != 0) return false;
    if (record.type != kBlockRecords) continue;
    if (record.item_count != 0) any_entries = true;
    if (BaseRecordNameField(record.subtype) == 0) continue;
    const uint64_t end = record.offset + static_cast<uint64_t>(record.item_count) * BaseRecordSize(record.subtype);
    if (end > file.size()) return false;
    coded.push_back(CodedBlock{record.offset, record.item_count, record.subtype});
  }

  for (const CodedBlock& block : coded) {
    const uint32_t field = BaseRecordNameField(block.subtype);
    const uint32_t entry_size = BaseRecordSize(block.subtype);
    // Starts at 0 for each block, so the first entry keeps its value. The entries 10, 13, 20 are
    // coded as 10, 3, 7 and restored as 0 + 10, 10 + 3, 13 + 7. A falling value wraps in unsigned
    // arithmetic: 5 after 9 is coded as 0xFFFFFFFC, and adding 9 gives 5 again.
    uint32_t running = 0;
    uint8_t* entry = file.data() + block.offset;
    for (uint32_t k = 0; k < block.count; ++k, entry += entry_size) {
      const uint32_t value = LoadLe32(entry + field);
      const uint32_t changed = restore ? value + running : value - running;
      StoreLe32(entry + field, changed);
      // The next step needs the plain value of this entry: the result when restoring, the input
      // when coding.
      running = restore ? changed : value;
    }
  }
  return any_entries;
}

bool NormaliseBase(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  std::vector<uint8_t> unpacked;
  if (ConvertBaseFile(data, length, unpacked, false) == ConvertResult::kDone && !unpacked.empty()) {
    if (!DeltaCodeBaseRecords(unpacked, false)) return false;
    out.swap(unpacked);
    return true;
  }
  switch (UnsqueezeContainer(data, length, out)) {
    case ConvertResult::kDone:
      return true;
    case ConvertResult::kFailed:
      return false;
    case ConvertResult::kNotApplicable:
      break;
  }
  try {
    // Null data with length 0 ends up here as well, since both converters answer kNotApplicable
    // for it, and gives an empty result.
    out.assign(data, data + length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}
