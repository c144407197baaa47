// Reading a signed file, finding its trailing record run and checking the
// records against the keys.
#include <climits>
#include <cstring>

#include "engine/sign/Sign.h"

namespace {

// Streams the data through, hashing every byte that is data for certain and
// holding back the bytes that may belong to the trailing record run: the
// complete records of the current run and the record begun after them. The
// outcome does not depend on how the data is cut into pieces.
struct RunScanner {
  CTN_SHA_STATE sha;
  uint64_t hashed;
  uint8_t pending[(kSignMaxRecords + 1) * kSignRecordSize];
  uint32_t pending_length;
  uint32_t complete;  // complete records at the start of pending
  bool overflow;      // the run grew beyond kSignMaxRecords

  void Init() {
    CTN_SHAInit(&sha);
    hashed = 0;
    pending_length = 0;
    complete = 0;
    overflow = false;
  }

  void Hash(const uint8_t* data, uint32_t count) {
    if (count == 0) return;
    CTN_SHABuffer(&sha, data, count);
    hashed += count;
  }

  void Reset() {
    pending_length = 0;
    complete = 0;
    overflow = false;
  }

  // The record being collected failed at its byte `position` (1 or more):
  // everything up to one byte after its start is data, the rest is looked
  // at again.
  void AbandonCandidate(uint32_t position) {
    uint32_t start = complete * kSignRecordSize;
    uint8_t rest[kSignRecordSize];
    uint32_t rest_length = position - 1;
    memcpy(rest, pending + start + 1, rest_length);
    Hash(pending, start + 1);
    Reset();
    Feed(rest, rest_length);
  }

  void Feed(const uint8_t* data, uint32_t count) {
    uint32_t i = 0;
    while (i < count) {
      uint32_t position = pending_length - complete * kSignRecordSize;
      if (pending_length == 0) {
        const void* found = memchr(data + i, kSignRecordHeader[0], count - i);
        if (found == nullptr) {
          Hash(data + i, count - i);
          return;
        }
        uint32_t at = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - data);
        Hash(data + i, at - i);
        pending[pending_length++] = data[at];
        i = at + 1;
        continue;
      }
      if (position >= kSignRecordHeaderSize && position < kSignRecordSize - 2) {
        uint32_t take = kSignRecordSize - 2 - position;
        if (take > count - i) take = count - i;
        memcpy(pending + pending_length, data + i, take);
        pending_length += take;
        i += take;
        continue;
      }
      uint8_t b = data[i];
      bool fits = position < kSignRecordHeaderSize ? b == kSignRecordHeader[position] : b == 0xAD;
      if (!fits) {
        if (position == 0) {
          // Data follows the run: its records are data.
          Hash(pending, pending_length);
          Reset();
        } else {
          AbandonCandidate(position);
        }
        continue;  // look at b again
      }
      pending[pending_length++] = b;
      ++i;
      if (position + 1 == kSignRecordSize) {
        ++complete;
        if (complete > kSignMaxRecords) {
          // Too long a run to be a signature block; keep the table bounded
          // and remember that this run cannot count.
          Hash(pending, kSignRecordSize);
          memmove(pending, pending + kSignRecordSize, pending_length - kSignRecordSize);
          pending_length -= kSignRecordSize;
          --complete;
          overflow = true;
        }
      }
    }
  }
};

bool SignerMatches(const uint8_t* record, const char* signer) {
  // The record's 22-character field against the first 22 characters of the
  // key's name (which is at least 23 long).
  return memcmp(record + kSignRecordHeaderSize, signer, kSignSignerSize) == 0;
}

// 0 verified, SIGN_ERR_NO_RECORD, SIGN_ERR_BAD_SIGNATURE, or a key error.
// `matched` receives the record that was checked.
int CheckOneKey(CTN_NotContext* context, const SignScanResult& scan, const void* key, const uint8_t** matched) {
  *matched = nullptr;
  if (key == nullptr) return SIGN_ERR_NO_KEY;
  CTN_NotInitVariables(context);
  context->data = scan.data;
  int error = sign_load_open_key(context, key, nullptr);
  if (error != SIGN_OK) return error;
  for (uint32_t r = 0; r < scan.record_count; ++r) {
    const uint8_t* record = scan.records[r];
    if (!SignerMatches(record, context->signer)) continue;
    *matched = record;
    uint8_t signature[kSignSignatureSize + 3];
    int got = TextToBin(reinterpret_cast<const char*>(record) + kSignRecordHeaderSize + kSignSignerSize,
                        static_cast<int>(kSignTextSize), signature, sizeof(signature));
    if (got != static_cast<int>(kSignSignatureSize)) return SIGN_ERR_BAD_SIGNATURE;
    memcpy(context->part_a, signature, kSignPartASize);
    memcpy(context->part_b, signature + kSignPartASize, kSignPartBSize);
    return CTN_VerifyNot(context) == 0 ? SIGN_OK : SIGN_ERR_BAD_SIGNATURE;
  }
  return SIGN_ERR_NO_RECORD;
}

}  // namespace

int sign_scan_data(TSignReadCallback read, void* handle, void* buffer, int size, SignScanResult* result) {
  if (size <= static_cast<int>(kSignRecordSize) || buffer == nullptr || result == nullptr) return SIGN_ERR_BUFFER;
  RunScanner* scanner = static_cast<RunScanner*>(__CTS_func_MA(sizeof(RunScanner)));
  if (scanner == nullptr) return SIGN_ERR_NO_MEMORY;
  scanner->Init();
  int status = SIGN_OK;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  if (read == nullptr) {
    scanner->Feed(bytes, static_cast<uint32_t>(size));
  } else {
    for (;;) {
      int got = read(handle, buffer, size);
      if (got < 0 || got > size) {
        status = SIGN_ERR_READ;
        break;
      }
      scanner->Feed(bytes, static_cast<uint32_t>(got));
      if (got < size) break;
    }
  }
  if (status == SIGN_OK) {
    memset(result, 0, sizeof(*result));
    uint32_t partial = scanner->pending_length - scanner->complete * kSignRecordSize;
    if (partial == 0 && scanner->complete > 0 && !scanner->overflow) {
      result->record_count = scanner->complete;
      memcpy(result->records, scanner->pending, scanner->pending_length);
    } else {
      scanner->Hash(scanner->pending, scanner->pending_length);
    }
    result->signed_length = scanner->hashed;
    CTN_SHAEnd(&scanner->sha);
    result->data = scanner->sha;
  }
  __CTS_func_MF(scanner);
  return status;
}

int sign_check_buffer_callback(TSignReadCallback read, void* handle, void* buffer, int size,
                               int* signed_length, int use_builtin, const void* const* keys, int key_count,
                               int all_keys) {
  return sign_check_buffer_record(read, handle, buffer, size, signed_length, use_builtin, keys, key_count, all_keys,
                                  nullptr);
}

int sign_check_buffer_record(TSignReadCallback read, void* handle, void* buffer, int size, int* signed_length,
                             int use_builtin, const void* const* keys, int key_count, int all_keys,
                             uint8_t* verified_record) {
  if (size <= static_cast<int>(kSignRecordSize)) return SIGN_ERR_BUFFER;
  if (keys != nullptr ? key_count <= 0 : use_builtin == 0) return SIGN_ERR_NO_KEY;
  if (signed_length != nullptr) *signed_length = 0;
  SignScanResult* scan = static_cast<SignScanResult*>(__CTS_func_MA(sizeof(SignScanResult)));
  CTN_NotContext* context = CTN_NotConstructor();
  if (scan == nullptr || context == nullptr) {
    __CTS_func_MF(scan);
    CTN_NotDestructor(context);
    return SIGN_ERR_NO_MEMORY;
  }
  int result = sign_scan_data(read, handle, buffer, size, scan);
  const uint8_t* first_verified = nullptr;
  if (result == SIGN_OK) {
    if (signed_length != nullptr) {
      *signed_length = scan->signed_length > static_cast<uint64_t>(INT_MAX) ? INT_MAX
                                                                             : static_cast<int>(scan->signed_length);
    }
    int total = (use_builtin != 0 ? 1 : 0) + (keys != nullptr ? key_count : 0);
    bool any_record = false;
    result = SIGN_ERR_NO_RECORD;
    for (int k = 0; k < total; ++k) {
      const void* key = use_builtin != 0 ? (k == 0 ? static_cast<const void*>(qv_ok) : keys[k - 1]) : keys[k];
      const uint8_t* matched = nullptr;
      int outcome = CheckOneKey(context, *scan, key, &matched);
      if (outcome == SIGN_OK && first_verified == nullptr) first_verified = matched;
      if (outcome != SIGN_OK && outcome != SIGN_ERR_NO_RECORD && outcome != SIGN_ERR_BAD_SIGNATURE) {
        result = outcome;  // a key error ends the check
        break;
      }
      if (all_keys == 0) {
        if (outcome == SIGN_OK) {
          result = SIGN_OK;
          break;
        }
        if (outcome == SIGN_ERR_BAD_SIGNATURE) any_record = true;
        result = any_record ? SIGN_ERR_BAD_SIGNATURE : SIGN_ERR_NO_RECORD;
      } else {
        result = outcome;
        if (outcome != SIGN_OK) break;
      }
    }
  }
  if (result == SIGN_OK && verified_record != nullptr && first_verified != nullptr) {
    memcpy(verified_record, first_verified, kSignRecordSize);
  }
  __CTS_func_MF(scan);
  CTN_NotDestructor(context);
  return result;
}

int sign_get_qv_key(void* buffer, int size, int* needed) {
  if (needed != nullptr) *needed = kSignBuiltInKeySize;
  if (buffer != nullptr) {
    if (size < kSignBuiltInKeySize) return SIGN_ERR_BUFFER;
    memcpy(buffer, qv_ok, kSignBuiltInKeySize);
  }
  return SIGN_OK;
}
