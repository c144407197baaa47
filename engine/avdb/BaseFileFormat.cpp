/*
 * Copies header and block records between file bytes and packed structures, and supplies the
 * checksum and scrambling for those bytes. No lengths are passed to the copies, so the caller must
 * provide a whole record. Checksums cover bytes as they stand in the file: a packed block is
 * summed after scrambling, and checked before unscrambling.
 */
#include "engine/avdb/BaseFileFormat.h"

#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "base-file structures are copied as little-endian images");

uint32_t BaseRecordSize(uint16_t subtype) {
  static const uint32_t kSizes[kRecordTypeCount] = {0, 24, 25, 34, 34, 23, 23, 23};
  return subtype < kRecordTypeCount ? kSizes[subtype] : 0;
}

uint32_t BaseRecordNameField(uint16_t subtype) {
  // These offsets must agree with those the converters in BaseRecords.cpp read names from.
  static const uint32_t kFields[kRecordTypeCount] = {0, 0, 13, 18, 19, 19, 19, 19};
  return subtype < kRecordTypeCount ? kFields[subtype] : 0;
}

bool HasBaseMagic(const uint8_t* data) { return std::memcmp(data, kBaseMagic, kBaseMagicSize) == 0; }

BaseFileHeader LoadBaseHeader(const uint8_t* data) {
  BaseFileHeader header;
  std::memcpy(&header, data, sizeof header);
  return header;
}

void StoreBaseHeader(uint8_t* data, const BaseFileHeader& header) { std::memcpy(data, &header, sizeof header); }

BaseBlockRecord LoadBlockRecord(const uint8_t* data) {
  BaseBlockRecord record;
  std::memcpy(&record, data, sizeof record);
  return record;
}

void StoreBlockRecord(uint8_t* data, const BaseBlockRecord& record) { std::memcpy(data, &record, sizeof record); }

uint32_t CalcSum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  size_t head = length < 4 ? length : 4;
  size_t i = 0;
  // For "ab" the sum goes from 0x61 to 0x61 ^ 0x6100 ^ 0x62 = 0x6103.
  for (; i < head; ++i) sum = sum ^ (sum << 8) ^ data[i];
  for (; i < length; ++i) sum = sum ^ (sum << 1) ^ data[i];
  return sum;
}

void UpdateBaseHeaderSums(uint8_t* file, uint32_t header_at) {
  BaseFileHeader header = LoadBaseHeader(file + header_at);
  header.prefix_sum = CalcSum(file + header_at - kBasePrefixSumLength, kBasePrefixSumLength);
  // prefix_sum must be stored first, because it lies within the 66 bytes header_sum covers.
  StoreBaseHeader(file + header_at, header);
  header.header_sum = CalcSum(file + header_at, kBaseHeaderSumLength);
  StoreBaseHeader(file + header_at, header);
}

void ScrambleBlock(uint8_t* data, size_t length, uint32_t position) {
  for (size_t i = 0; i < length; ++i, ++position) {
    // Position 1 gives 0x9E ^ 0x01 ^ 0x5A = 0xC5.
    uint32_t mixed = (position * 0x9E3779B1u) >> 24;
    data[i] ^= static_cast<uint8_t>(mixed ^ (position & 0xFF) ^ 0x5A);
  }
}
