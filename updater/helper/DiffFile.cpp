/*
 * Rebuilds a new file from an old one plus a difference, and builds such differences.
 * ApplyDifference normalises the base, parses the record or bundle and picks the record by the
 * base's size and digest; ApplyDifferenceRecord then has ApplyDifferencePayload produce the
 * normalised result and turns it back into its stored form. In the other direction
 * MakeDifferenceRecord normalises both sides, BuildRecord wraps the payload from
 * MakeDifferencePayload, and the record is accepted only after ApplyDifferenceRecord has rebuilt
 * the target from it. Both directions must agree on the layout and the order of steps.
 */
#include "updater/helper/DiffFile.h"

#include <cstring>
#include <new>

#include "updater/helper/Base64.h"
#include "updater/helper/BaseConvert.h"
#include "updater/helper/ByteOrder.h"
#include "updater/helper/Crc32.h"
#include "updater/helper/Md5.h"
#include "updater/helper/PackedFile.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "difference headers are copied as little-endian images");

namespace {

const uint32_t kRecordHeaderSize = sizeof(DifferenceRecordHeader);
const uint32_t kBundleHeaderSize = sizeof(DifferenceBundleHeader);
// Four big-endian numbers: control length, new size, difference length and extra length. The three
// streams follow in the order control, difference, extra.
const uint32_t kPayloadHeaderSize = 16;
const uint32_t kTripleSize = 12;
const uint16_t kRecordVersion = 2;
const uint16_t kBundleVersion = 1;

DifferenceRecordHeader LoadRecordHeader(const uint8_t* data) {
  DifferenceRecordHeader header;
  std::memcpy(&header, data, sizeof header);
  return header;
}

uint32_t PayloadOffset(const DifferenceRecordHeader& header) {
  return kRecordHeaderSize + ((header.flags & kDifferenceTrailer) ? kDifferenceTrailerSize : 0);
}

bool FoldedMd5(const std::vector<uint8_t>& data, uint8_t digest[8]) {
  if (data.size() > 0x7FFFFFFFu) return false;
  return Md5Folded(data.data(), static_cast<int>(data.size()), digest);
}

}  // namespace

bool ApplyDifferenceFile(const char* base_path, const char* difference_path, const char* output_path,
                         uint64_t size_limit) {
  if (base_path == nullptr || difference_path == nullptr || output_path == nullptr) return false;
  std::vector<uint8_t> base;
  std::vector<uint8_t> difference;
  if (!ReadWholeFile(base_path, kUnpackSizeCap, base) || !ReadWholeFile(difference_path, kUnpackSizeCap, difference))
    return false;
  std::vector<uint8_t> result;
  if (!ApplyDifference(base.data(), base.size(), difference.data(), difference.size(), result)) return false;
  // A limit of 0 means kUnpackSizeCap. The test is on the finished result in memory, so a refused
  // one never reaches the output path.
  if (result.size() > (size_limit != 0 ? size_limit : kUnpackSizeCap)) return false;
  return WriteFileReplacing(output_path, result.data(), result.size());
}

std::string DifferenceNameCode(const uint8_t md5[16]) {
  char code[4] = {0, 0, 0, 0};
  int written = 0;
  // Three bytes would give four characters, but room for 3 keeps only the first 18 bits. A digest
  // that starts with the bytes "abc" encodes to "hJ2Y", is cut to "hJ2" and lowered to "hj2".
  // Lowering merges characters, so different digests can share a code.
  EncodeUrlSafe64(md5, 3, code, 3, &written, false);
  std::string text(code, static_cast<size_t>(written));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool ApplyDifference(const uint8_t* base, size_t base_length, const uint8_t* difference, size_t difference_length,
                     std::vector<uint8_t>& out) {
  if ((base == nullptr && base_length != 0) || difference == nullptr) return false;
  std::vector<uint8_t> normalised;
  if (!NormaliseBase(base, base_length, normalised)) return false;
  uint8_t digest[8];
  if (!FoldedMd5(normalised, digest)) return false;
  std::vector<DifferenceRecordView> records;
  if (!ParseDifferenceFile(difference, difference_length, records)) return false;
  const int index = FindDifferenceRecord(records, normalised.size(), digest);
  if (index < 0) return false;
  return ApplyDifferenceRecord(records[index], normalised, out);
}

bool ParseDifferenceFile(const uint8_t* data, size_t length, std::vector<DifferenceRecordView>& records) {
  records.clear();
  if (data == nullptr || length <= kRecordHeaderSize) return false;
  if (std::memcmp(data, "DIFF", 4) == 0) {
    if (!CheckDifferenceRecord(data, length)) return false;
    // The views point into the caller's buffer, which must outlive them.
    records.push_back(DifferenceRecordView{data, length});
    return true;
  }
  if (std::memcmp(data, "BDIF", 4) != 0) return false;

  DifferenceBundleHeader header;
  std::memcpy(&header, data, sizeof header);
  // The CRC leaves out the first 8 bytes, the magic and the CRC itself, so a total below 8 would
  // make its length wrap.
  if (header.version != kBundleVersion || header.total_length > length || header.total_length < 8) return false;
  if (Crc32Standard(data + 8, header.total_length - 8) != header.crc) return false;

  // The sizes, up to the end value, then the records one after another.
  std::vector<uint32_t> sizes;
  uint64_t at = kBundleHeaderSize;
  for (;; at += 4) {
    // The list has no count, so each read is checked against the buffer until the end mark
    // appears. With sizes 100 and 80 after a header of H bytes, the mark is at H + 8 and the
    // records start at H + 12 and H + 112.
    if (at + 4 > length) return false;
    const uint32_t size = LoadLe32(data + at);
    if (size == kDifferenceBundleEnd) break;
    sizes.push_back(size);
  }
  if (sizes.empty()) return false;
  uint64_t start = at + 4;
  std::vector<DifferenceRecordView> found;
  for (uint32_t size : sizes) {
    if (start + size > length) return false;
    // One damaged record refuses the whole bundle. The views are collected apart, so `records`
    // stays empty then.
    if (!CheckDifferenceRecord(data + start, size)) return false;
    found.push_back(DifferenceRecordView{data + start, size});
    start += size;
  }
  records.swap(found);
  return true;
}

bool CheckDifferenceRecord(const uint8_t* record, size_t available) {
  if (record == nullptr || available <= kRecordHeaderSize) return false;
  const DifferenceRecordHeader header = LoadRecordHeader(record);
  if (std::memcmp(header.magic, "DIFF", 4) != 0 || header.version != kRecordVersion) return false;
  // The CRC needs both bounds: the lower one keeps record_size - 8 from wrapping, the upper one
  // keeps the read inside the buffer.
  if (header.record_size < kRecordHeaderSize || header.record_size > available) return false;
  return Crc32Standard(record + 8, header.record_size - 8) == header.crc;
}

// The headers are read without a check, so the records must have passed CheckDifferenceRecord
// before. When two records fit the same base, the first wins.
int FindDifferenceRecord(const std::vector<DifferenceRecordView>& records, uint64_t base_length,
                         const uint8_t base_digest[8]) {
  for (size_t i = 0; i < records.size(); ++i) {
    const DifferenceRecordHeader header = LoadRecordHeader(records[i].data);
    if (header.base_size == base_length && std::memcmp(header.base_digest, base_digest, 8) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

// Leaves the record's own CRC and the match with the base to the caller. The steps after the
// payload undo the normalisation, and their order is fixed. The result is appended to `out`, not
// swapped in, and only when the steps before have succeeded.
bool ApplyDifferenceRecord(const DifferenceRecordView& record, const std::vector<uint8_t>& base,
                           std::vector<uint8_t>& out) {
  if (record.data == nullptr || record.available < kRecordHeaderSize) return false;
  const DifferenceRecordHeader header = LoadRecordHeader(record.data);
  const uint64_t record_size = header.record_size;
  const uint64_t payload_at = PayloadOffset(header);
  if (record_size > record.available || payload_at > record_size) return false;

  try {
    std::vector<uint8_t> unpacked;
    const uint8_t* payload = record.data + payload_at;
    if (header.flags & kDifferenceLzmaPayload) {
      // payload_size is the size after unpacking, and payload_crc covers those bytes, so the check
      // below is the same for both storage forms.
      if (!LzmaUnpack(payload, record_size - payload_at, header.payload_size, unpacked)) return false;
      payload = unpacked.data();
    } else if (payload_at + header.payload_size > record_size) {
      return false;
    }
    if (Crc32Standard(payload, header.payload_size) != header.payload_crc) return false;

    std::vector<uint8_t> result;
    if (!ApplyDifferencePayload(base.data(), base.size(), payload, header.payload_size, result)) return false;
    uint8_t digest[8];
    // The digest describes the normalised result, so it has to be compared before the steps below
    // change the bytes.
    if (result.size() != header.result_size || !FoldedMd5(result, digest) ||
        std::memcmp(digest, header.result_digest, 8) != 0)
      return false;

    // Entries are restored while the blocks are still plain, because DeltaCodeBaseRecords refuses
    // a packed block.
    if ((header.flags & kDifferenceRestoreEntries) && !DeltaCodeBaseRecords(result, true)) return false;
    if (IsUnsqueezedContainer(result.data(), result.size())) {
      std::vector<uint8_t> squeezed;
      if (!SqueezeContainer(result.data(), result.size(), squeezed)) return false;
      result.swap(squeezed);
    }
    if (header.flags & kDifferencePackResult) {
      std::vector<uint8_t> packed;
      if (ConvertBaseFile(result.data(), result.size(), packed, true) != ConvertResult::kDone) return false;
      result.swap(packed);
    }
    // Appended after packing; ConvertBaseFile has already counted its room in the file size field.
    if (header.flags & kDifferenceTrailer) {
      const uint8_t* trailer = record.data + kRecordHeaderSize;
      result.insert(result.end(), trailer, trailer + kDifferenceTrailerSize);
    }
    out.insert(out.end(), result.begin(), result.end());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Each triple takes `add` bytes from the difference stream, summed with base bytes, then `copy`
// bytes from the extra stream as they are, then moves the base position by `seek`. Control data
// left over once the new size is reached is ignored.
bool ApplyDifferencePayload(const uint8_t* base, size_t base_length, const uint8_t* payload, size_t payload_length,
                            std::vector<uint8_t>& out) {
  if (payload == nullptr || payload_length < kPayloadHeaderSize) return false;
  const uint64_t control_length = LoadBe32(payload);
  const uint64_t new_size = LoadBe32(payload + 4);
  const uint64_t difference_length = LoadBe32(payload + 8);
  const uint64_t extra_length = LoadBe32(payload + 12);
  if (kPayloadHeaderSize + control_length + difference_length + extra_length > payload_length) return false;
  // Every new byte comes from the difference or the extra stream, so a larger
  // N can never be filled; refusing it here keeps a stated size from costing
  // memory.
  if (new_size > difference_length + extra_length || new_size > kUnpackSizeCap) return false;

  const uint8_t* control = payload + kPayloadHeaderSize;
  const uint8_t* difference = control + control_length;
  const uint8_t* extra = difference + difference_length;
  uint64_t control_at = 0;
  uint64_t difference_at = 0;
  uint64_t extra_at = 0;
  uint64_t new_at = 0;
  int64_t old_at = 0;
  const int64_t base_size = static_cast<int64_t>(base_length);

  try {
    std::vector<uint8_t> result(static_cast<size_t>(new_size));
    while (new_at < new_size) {
      if (control_at + kTripleSize > control_length) return false;
      const uint64_t add = LoadBe32(control + control_at);
      const uint64_t copy = LoadBe32(control + control_at + 4);
      // The number is signed: 0xFFFFFFFC moves the base position 4 bytes back.
      const int32_t seek = static_cast<int32_t>(LoadBe32(control + control_at + 8));
      control_at += kTripleSize;

      if (new_at + add > new_size || difference_at + add > difference_length) return false;
      uint8_t* to = result.data() + new_at;
      std::memcpy(to, difference + difference_at, static_cast<size_t>(add));
      // Base bytes exist only for old positions 0 .. B-1.
      int64_t from = old_at < 0 ? 0 : old_at;
      // With old_at = -2 and add = 5, from is 0 and until is 3: the first two bytes stay as the
      // difference gives them, and base[0] to base[2] are added to to[2] to to[4], modulo 256.
      int64_t until = old_at + static_cast<int64_t>(add);
      if (until > base_size) until = base_size;
      for (int64_t p = from; p < until; ++p) to[p - old_at] = static_cast<uint8_t>(to[p - old_at] + base[p]);
      new_at += add;
      old_at += static_cast<int64_t>(add);
      difference_at += add;

      if (new_at + copy > new_size || extra_at + copy > extra_length) return false;
      std::memcpy(result.data() + new_at, extra + extra_at, static_cast<size_t>(copy));
      new_at += copy;
      extra_at += copy;
      old_at += seek;
    }
    out.swap(result);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

namespace {

// The payload encoder finds target blocks in the base through a table of the
// base's aligned 16-byte blocks; any common run of 31 bytes or more holds
// one of them.
const size_t kMatchBlock = 16;

// The slot is cut from the low bits, and the low bits of a product depend only on the low bits of
// its factors, so the shifted `a` brings higher ones in. Equal hashes are only a hint; Find
// compares the bytes.
uint64_t HashBlock(const uint8_t* p) {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ (a >> 29);
}

// Keeps a pointer to the base and no copy, so the base must outlive the index. A block whose slot
// is taken is left out, so Find can miss a match that exists; that makes the difference larger,
// not wrong.
class BlockIndex {
 public:
  BlockIndex(const uint8_t* base, size_t length) : base_(base) {
    size_t blocks = length / kMatchBlock;
    size_t size = 1024;
    while (size < blocks * 2) size *= 2;
    // A power of two, so a mask can pick the slot, and at least twice the count of blocks: 100000
    // bytes hold 6250 blocks and get 16384 slots.
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (size_t at = 0; at + kMatchBlock <= length; at += kMatchBlock) {
      // The first block of a hash keeps its slot.
      const size_t slot = static_cast<size_t>(HashBlock(base + at)) & mask_;
      if (slots_[slot] == 0) slots_[slot] = static_cast<uint64_t>(at) + 1;
    }
  }

  // A base position whose 16 bytes equal those at `p`, or -1.
  int64_t Find(const uint8_t* p) const {
    const uint64_t entry = slots_[static_cast<size_t>(HashBlock(p)) & mask_];
    if (entry == 0) return -1;
    const size_t at = static_cast<size_t>(entry - 1);
    return std::memcmp(base_ + at, p, kMatchBlock) == 0 ? static_cast<int64_t>(at) : -1;
  }

 private:
  const uint8_t* base_;
  std::vector<uint64_t> slots_;
  size_t mask_;
};

struct Triple {
  uint32_t add;
  uint32_t copy;
  uint32_t seek;
};

}  // namespace

bool MakeDifferencePayload(const uint8_t* base, size_t base_length, const uint8_t* target, size_t target_length,
                           std::vector<uint8_t>& payload) {
  if ((base == nullptr && base_length != 0) || (target == nullptr && target_length != 0)) return false;
  // With both lengths below 2^31, each seek fits a signed 32-bit number and each count its 32-bit
  // field.
  if (base_length > 0x7FFFFFFFu || target_length > 0x7FFFFFFFu) return false;
  const BlockIndex index(base, base_length);
  std::vector<Triple> triples;
  std::vector<uint8_t> difference;
  std::vector<uint8_t> extra;

  // The current match: target bytes from match_new equal (exactly for
  // match_length bytes) the base bytes from match_old.
  size_t match_new = 0;
  size_t match_old = 0;
  size_t match_length = 0;

  // Closes the current match where the next one begins (`next_new`, with the
  // base at `next_old`): the match is stretched over bytes that mostly equal
  // the base, the rest up to next_new goes to the extra stream.
  auto close_match = [&](size_t next_new, size_t next_old) {
    size_t end_new = match_new + match_length;
    size_t end_old = match_old + match_length;
    size_t stretch = 0;
    long score = 0;
    long best = 0;
    // Equal bytes count 1, others -1, and the length with the highest score wins. For equal,
    // different, equal, equal, different, different the score runs 1, 0, 1, 2, 1, 0, so the
    // stretch is 4 and one of its difference bytes is not zero.
    for (size_t i = 0; end_new + i < next_new && end_old + i < base_length; ++i) {
      score += target[end_new + i] == base[end_old + i] ? 1 : -1;
      if (score > best) {
        best = score;
        stretch = i + 1;
      }
    }
    const size_t add = match_length + stretch;
    // The subtraction is modulo 256 and undone by the addition in ApplyDifferencePayload; exactly
    // matching bytes give 0.
    for (size_t i = 0; i < add; ++i) difference.push_back(static_cast<uint8_t>(target[match_new + i] - base[match_old + i]));
    extra.insert(extra.end(), target + match_new + add, target + next_new);
    const int64_t seek = static_cast<int64_t>(next_old) - static_cast<int64_t>(match_old + add);
    triples.push_back(Triple{static_cast<uint32_t>(add), static_cast<uint32_t>(next_new - match_new - add),
                             static_cast<uint32_t>(seek)});
  };

  size_t at = 0;
  while (at + kMatchBlock <= target_length) {
    const int64_t found = index.Find(target + at);
    if (found < 0) {
      ++at;
      continue;
    }
    size_t new_start = at;
    size_t old_start = static_cast<size_t>(found);
    // The backward search must not enter the target bytes of the current match, or the copy count
    // in close_match would go below zero and wrap.
    const size_t floor = match_new + match_length;
    while (new_start > floor && old_start > 0 && target[new_start - 1] == base[old_start - 1]) {
      --new_start;
      --old_start;
    }
    size_t length = 0;
    while (new_start + length < target_length && old_start + length < base_length &&
           target[new_start + length] == base[old_start + length])
      ++length;
    close_match(new_start, old_start);
    match_new = new_start;
    match_old = old_start;
    match_length = length;
    // The match covers at least the 16 bytes that Find compared, so the search always moves
    // forward.
    at = new_start + length;
  }
  // Writes out the last match and the rest of the target. The seek of this triple has no effect,
  // since the new size is reached with it.
  close_match(target_length, match_old + match_length);

  payload.assign(kPayloadHeaderSize, 0);
  StoreBe32(payload.data(), static_cast<uint32_t>(triples.size() * kTripleSize));
  StoreBe32(payload.data() + 4, static_cast<uint32_t>(target_length));
  StoreBe32(payload.data() + 8, static_cast<uint32_t>(difference.size()));
  StoreBe32(payload.data() + 12, static_cast<uint32_t>(extra.size()));
  for (const Triple& triple : triples) {
    uint8_t bytes[kTripleSize];
    StoreBe32(bytes, triple.add);
    StoreBe32(bytes + 4, triple.copy);
    StoreBe32(bytes + 8, triple.seek);
    payload.insert(payload.end(), bytes, bytes + kTripleSize);
  }
  payload.insert(payload.end(), difference.begin(), difference.end());
  payload.insert(payload.end(), extra.begin(), extra.end());
  return true;
}

namespace {

// One way of writing the target: its normalised form, the flags that turn it
// back and the trailer.
struct TargetForm {
  std::vector<uint8_t> normalised;
  uint16_t flags;
  const uint8_t* trailer;
};

bool BuildRecord(const std::vector<uint8_t>& base, const TargetForm& form, std::vector<uint8_t>& record) {
  if (base.size() > 0xFFFFFFFFu || form.normalised.size() > 0xFFFFFFFFu) return false;
  std::vector<uint8_t> payload;
  if (!MakeDifferencePayload(base.data(), base.size(), form.normalised.data(), form.normalised.size(), payload))
    return false;
  uint16_t flags = form.flags;
  std::vector<uint8_t> packed;
  // LZMA is used only if it makes the payload smaller. A failure of LzmaPack is no error; the
  // payload is then stored plain.
  if (LzmaPack(payload.data(), payload.size(), packed) && packed.size() < payload.size()) {
    flags |= kDifferenceLzmaPayload;
  } else {
    packed = payload;
  }

  DifferenceRecordHeader header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.magic, "DIFF", 4);
  header.version = kRecordVersion;
  header.flags = flags;
  if (!FoldedMd5(base, header.base_digest) || !FoldedMd5(form.normalised, header.result_digest)) return false;
  header.base_size = static_cast<uint32_t>(base.size());
  header.result_size = static_cast<uint32_t>(form.normalised.size());
  header.payload_size = static_cast<uint32_t>(payload.size());
  header.payload_crc = Crc32Standard(payload.data(), payload.size());
  const uint64_t size = PayloadOffset(header) + static_cast<uint64_t>(packed.size());
  if (size > 0xFFFFFFFFu) return false;
  header.record_size = static_cast<uint32_t>(size);

  record.assign(reinterpret_cast<const uint8_t*>(&header), reinterpret_cast<const uint8_t*>(&header) + sizeof header);
  if (flags & kDifferenceTrailer) record.insert(record.end(), form.trailer, form.trailer + kDifferenceTrailerSize);
  record.insert(record.end(), packed.begin(), packed.end());
  // The CRC covers everything from offset 8, header fields included, so it is computed once the
  // record is complete and put at offset 4.
  StoreLe32(record.data() + 4, Crc32Standard(record.data() + 8, record.size() - 8));
  return true;
}

}  // namespace

bool MakeDifferenceRecord(const uint8_t* base, size_t base_length, const uint8_t* target, size_t target_length,
                          std::vector<uint8_t>& record) {
  if (target == nullptr && target_length != 0) return false;
  std::vector<uint8_t> normalised_base;
  if (!NormaliseBase(base, base_length, normalised_base)) return false;

  // Candidate forms, most specific first; the first that rebuilds the target
  // byte for byte is taken.
  std::vector<TargetForm> forms;
  std::vector<uint8_t> unpacked;
  if (ConvertBaseFile(target, target_length, unpacked, false) == ConvertResult::kDone) {
    uint16_t flags = kDifferencePackResult;
    if (DeltaCodeBaseRecords(unpacked, false)) flags |= kDifferenceRestoreEntries;
    // The last bytes of the target are only assumed to be a trailer; the rebuild below shows
    // whether that holds.
    if (target_length >= kDifferenceTrailerSize)
      forms.push_back(TargetForm{unpacked, static_cast<uint16_t>(flags | kDifferenceTrailer),
                                 target + target_length - kDifferenceTrailerSize});
    forms.push_back(TargetForm{unpacked, flags, nullptr});
  }
  std::vector<uint8_t> unsqueezed;
  if (UnsqueezeContainer(target, target_length, unsqueezed) == ConvertResult::kDone)
    forms.push_back(TargetForm{unsqueezed, 0, nullptr});
  forms.push_back(TargetForm{std::vector<uint8_t>(target, target + target_length), 0, nullptr});

  for (const TargetForm& form : forms) {
    std::vector<uint8_t> candidate;
    if (!BuildRecord(normalised_base, form, candidate)) continue;
    std::vector<uint8_t> rebuilt;
    // Packing need not reproduce the blocks as the target holds them, so each form is proven by
    // applying it to the same normalised base that ApplyDifference computes.
    if (ApplyDifferenceRecord(DifferenceRecordView{candidate.data(), candidate.size()}, normalised_base, rebuilt) &&
        rebuilt.size() == target_length && std::memcmp(rebuilt.data(), target, target_length) == 0) {
      record.swap(candidate);
      return true;
    }
  }
  return false;
}

bool MakeDifferenceBundle(const std::vector<std::vector<uint8_t>>& records, std::vector<uint8_t>& bundle) {
  if (records.empty()) return false;
  std::vector<uint8_t> result(kBundleHeaderSize);
  for (const std::vector<uint8_t>& record : records) {
    // A size equal to the end mark would cut the list short for the reader.
    if (record.size() >= kDifferenceBundleEnd) return false;
    uint8_t size[4];
    StoreLe32(size, static_cast<uint32_t>(record.size()));
    result.insert(result.end(), size, size + 4);
  }
  uint8_t end[4];
  StoreLe32(end, kDifferenceBundleEnd);
  result.insert(result.end(), end, end + 4);
  for (const std::vector<uint8_t>& record : records) result.insert(result.end(), record.begin(), record.end());
  if (result.size() > 0xFFFFFFFFu) return false;

  DifferenceBundleHeader header;
  std::memcpy(header.magic, "BDIF", 4);
  header.version = kBundleVersion;
  header.reserved = 0;
  // The total must be in place before the CRC is taken, since the CRC covers it. The header's own
  // crc field is filled last, at offset 4.
  header.total_length = static_cast<uint32_t>(result.size());
  std::memcpy(result.data(), &header, sizeof header);
  StoreLe32(result.data() + 4, Crc32Standard(result.data() + 8, result.size() - 8));
  bundle.swap(result);
  return true;
}
