/*
 * Builds the inputs of the packing tests in memory and runs the external commands that check
 * results. Contents come from a seeded generator, so the same arguments give the same bytes on
 * each run. Blocks of such contents are laid out as a base file, which can then be converted to
 * its packed form and given a trailer. Commands go through the shell with paths in single quotes,
 * so a path must not contain that character.
 */
#include "tests/updater/packing/PackingFixtures.h"

#include <cstring>

#include "engine/avdb/BaseFileFormat.h"
#include "engine/avdb/Squeeze.h"
#include "updater/helper/ByteOrder.h"
#include "updater/helper/Crc32.h"
#include "updater/helper/BaseConvert.h"

namespace packingtest {

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string ToString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

namespace {
// One xorshift step; the caller keeps the 32-bit state in `x`. The state must not be 0, since 0
// maps to itself. From 1 the next value is 270369.
uint32_t Next(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}
}  // namespace

// Mixes new random runs with copies of earlier output, each 4 to 123 bytes long. The last run may
// pass `size` by up to 122 bytes, which the reserve covers and the resize cuts off.
Bytes TextLike(size_t size, uint32_t seed) {
  Bytes data;
  data.reserve(size + 300);
  // The product wraps as unsigned arithmetic does. Seed 0 gives the state 7, not 0, from which the
  // generator could not move.
  uint32_t x = seed * 2654435761u + 7;
  while (data.size() < size) {
    uint32_t r = Next(x);
    size_t length = 4 + r % 120;
    if (r % 3 == 0 || data.size() < 64) {
      for (size_t i = 0; i < length; ++i) data.push_back(static_cast<uint8_t>(Next(x) >> 24));
    } else {
      // The distance back is at least 1 and never more than what is written: with 100 bytes and r
      // >> 8 equal to 250 it is 1 + 250 % 100 = 51, so the copy starts at 49.
      size_t back = 1 + (r >> 8) % (data.size() < 20000 ? data.size() : 20000);
      size_t from = data.size() - back;
      // A copy longer than its distance reads bytes it has just added, so a short stretch repeats
      // itself.
      for (size_t i = 0; i < length; ++i) data.push_back(data[from + i]);
    }
  }
  data.resize(size);
  return data;
}

Bytes Edited(const Bytes& data, uint32_t seed) {
  Bytes out = data;
  uint32_t x = seed * 2246822519u + 3;
  // The XOR value is 1 to 255, never 0, so each step changes the byte it hits; two steps may hit
  // the same one.
  for (int i = 0; i < 20 && !out.empty(); ++i) out[Next(x) % out.size()] ^= static_cast<uint8_t>(1 + Next(x) % 255);
  // Longer data grows by 160 bytes, 200 inserted and 40 removed; data of 100 bytes or less keeps
  // its size.
  if (out.size() > 100) {
    size_t at = Next(x) % (out.size() - 50);
    Bytes run = TextLike(200, seed + 1);
    out.insert(out.begin() + at, run.begin(), run.end());
    size_t cut = Next(x) % (out.size() - 60);
    out.erase(out.begin() + cut, out.begin() + cut + 40);
  }
  return out;
}

std::vector<FixtureBlock> FixtureBlocks(uint32_t seed) {
  std::vector<FixtureBlock> blocks;
  // Record blocks whose name offsets rise, as they do in real bases.
  const uint16_t subtypes[] = {4, 2, 5};
  const uint32_t counts[] = {120, 40, 60};
  for (int b = 0; b < 3; ++b) {
    const uint16_t subtype = subtypes[b];
    const uint32_t size = BaseRecordSize(subtype);
    const uint32_t field = BaseRecordNameField(subtype);
    Bytes data = TextLike(size * counts[b], seed * 10 + b);
    uint32_t name = 100 + seed;
    for (uint32_t k = 0; k < counts[b]; ++k) {
      // Each step adds 7 to 46, so the offsets rise strictly. With seed 1 the name starts at 101
      // and the first two records get 109 and 130.
      name += 7 + (k * 13 + seed) % 40;
      std::memcpy(&data[k * size + field], &name, 4);
    }
    blocks.push_back(FixtureBlock{kBlockRecords, subtype, counts[b], data});
  }
  blocks.push_back(FixtureBlock{kBlockRecords, 1, 10, TextLike(24 * 10, seed + 50)});
  blocks.push_back(FixtureBlock{kBlockModules, 4, 1, TextLike(3000, seed + 60)});
  blocks.push_back(FixtureBlock{kBlockRecords, 3, 0, Bytes()});
  std::string names;
  for (uint32_t k = 0; k < 50; ++k) names += (k % 5 ? ".Variant" : "Family.Kind.Name") + std::to_string(k + seed) + "\n";
  blocks.push_back(FixtureBlock{kBlockNames, 0, 50, ToBytes(names)});
  return blocks;
}

Bytes BuildBaseFile(const std::vector<FixtureBlock>& blocks, bool header_at_64) {
  const uint32_t header_at = header_at_64 ? kBaseHeaderAt64 : kBaseHeaderAt128;
  const uint32_t lead = header_at_64 ? kBaseShortLeadSize : kBaseLeadSize;
  Bytes file(lead + blocks.size() * kBaseBlockRecordSize);
  for (uint32_t i = 0; i < header_at; ++i) file[i] = static_cast<uint8_t>(0x20 + i % 64);
  BaseFileHeader header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.magic, kBaseMagic, 4);
  header.table_offset = lead;
  header.block_count = static_cast<uint32_t>(blocks.size());
  header.year = 2026;
  header.month = 12;
  header.day = 14;
  for (size_t i = 0; i < blocks.size(); ++i) {
    BaseBlockRecord record;
    std::memset(&record, 0, sizeof record);
    record.type = blocks[i].type;
    record.subtype = blocks[i].subtype;
    // The table already has its full size, so the end of the file is where this block's data will
    // be appended.
    record.offset = static_cast<uint32_t>(file.size());
    record.stored_size = static_cast<uint32_t>(blocks[i].data.size());
    record.unpacked_size = record.stored_size;
    record.item_count = blocks[i].items;
    record.check_sum = CalcSum(blocks[i].data.data(), blocks[i].data.size());
    record.reserved18 = 0x1234;
    record.reserved28[0] = static_cast<uint8_t>(i);
    // An empty block occupies no place in the file, so its offset is 0.
    if (record.stored_size == 0) record.offset = 0;
    // The address is taken anew on each pass, because the insert below may move the buffer.
    StoreBlockRecord(&file[lead + i * kBaseBlockRecordSize], record);
    file.insert(file.end(), blocks[i].data.begin(), blocks[i].data.end());
  }
  // The size is known only after the last block, and the sums are updated last, once the header is
  // in place.
  header.file_size = static_cast<uint32_t>(file.size());
  StoreBaseHeader(&file[header_at], header);
  UpdateBaseHeaderSums(file.data(), header_at);
  return file;
}

// Returns an empty buffer when the conversion fails.
Bytes PublishedBaseFile(uint32_t seed) {
  Bytes plain = BuildBaseFile(FixtureBlocks(seed));
  Bytes packed;
  if (ConvertBaseFile(plain.data(), plain.size(), packed, true) != ConvertResult::kDone) return Bytes();
  std::string trailer = "\r\n; Test Signer          " + std::string(36, 'S') + "\xAD\xAD";
  // Fixes the length at 64, so that index 63 exists for the byte taken from the seed's low seven
  // bits.
  trailer.resize(64, '#');
  trailer[63] = seed & 0x7F;
  packed.insert(packed.end(), trailer.begin(), trailer.end());
  return packed;
}

// `header_size` must be at least 24, where the fields end. The stored CRC is the standard form
// over the squeezed bytes, not over `data`.
Bytes SqueezedContainer(const Bytes& data, uint32_t header_size) {
  Bytes file(header_size);
  std::memcpy(&file[0], "SQZE", 4);
  StoreLe32(&file[4], 1);
  StoreLe32(&file[8], header_size);
  StoreLe32(&file[12], static_cast<uint32_t>(data.size()));
  for (uint32_t i = 24; i < header_size; ++i) file[i] = static_cast<uint8_t>(i);
  Bytes packed;
  squ(data.data(), data.size(), packed);
  StoreLe32(&file[16], static_cast<uint32_t>(packed.size()));
  StoreLe32(&file[20], Crc32Standard(packed.data(), packed.size()));
  file.insert(file.end(), packed.begin(), packed.end());
  return file;
}

std::string PackingTool() { return testsupport::SourceDir() + "/tests/updater/packing/packing_tool.py"; }

// The arguments reach the shell as they stand, so a caller can add a redirection.
int RunTool(const std::string& arguments) {
  return testsupport::RunCommand("python3 '" + PackingTool() + "' " + arguments);
}

// Keeps the 32 hex digits and drops the file name that md5sum prints after them. Each call
// overwrites md5.out in `dir`.
std::string Md5Sum(const testsupport::TempDir& dir, const std::string& path) {
  std::string out = dir.file("md5.out");
  if (testsupport::RunCommand("md5sum '" + path + "' > '" + out + "'") != 0) return "";
  return testsupport::ReadFile(out).substr(0, 32);
}

}  // namespace packingtest
