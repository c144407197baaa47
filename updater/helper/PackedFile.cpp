/*
 * Packs bytes into, and unpacks them from, a small container: a header with magic, both sizes, a
 * CRC-32 and the header's own length, then a raw LZMA1 stream. UnpackPackedFile reads the input
 * whole, UnpackPackedBuffer checks the header and CRC before LzmaUnpack decodes, and
 * WriteFileReplacing puts the result in place only when all of that succeeded. PackPackedBuffer
 * goes the other way through LzmaPack. The LZMA and buffer calls append to `out`, while
 * ReadWholeFile replaces its content.
 */
#include "updater/helper/PackedFile.h"

#include <errno.h>
#include <fcntl.h>
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "updater/helper/ByteOrder.h"
#include "updater/helper/Crc32.h"
#include "updater/helper/FolderHandle.h"

namespace {

const char kPackedMagic[4] = {'Q', 'V', 'Z', 'F'};
const size_t kFirstChunk = 1 << 20;

// Shared by both directions because a raw stream does not record its settings: lc, lp and pb must
// be the same for packing and unpacking, and changing them makes files packed earlier unreadable.
lzma_options_lzma PackedLzmaOptions() {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  return options;
}

// Owns an lzma_stream for the length of one call.
class LzmaStream {
 public:
  // Starting from LZMA_STREAM_INIT lets lzma_end run in the destructor even when setting up the
  // coder failed.
  LzmaStream() : stream_(LZMA_STREAM_INIT) {}
  ~LzmaStream() { lzma_end(&stream_); }
  lzma_stream* get() { return &stream_; }

 private:
  lzma_stream stream_;
};

}  // namespace

// Appends exactly `expected` bytes to `out`, or cuts `out` back to its old length and returns
// false.
bool LzmaUnpack(const uint8_t* packed, size_t length, uint64_t expected, std::vector<uint8_t>& out) {
  if (expected > kUnpackSizeCap || expected > SIZE_MAX - out.size()) return false;
  // The size is known, so the decoder stops there and accepts an end marker
  // only right at it; a stream that ends sooner or goes on fails.
  lzma_options_lzma options = PackedLzmaOptions();
  // No match can reach back past the start of the output, so a window as large as the output
  // suffices whatever the encoder used.
  options.dict_size = expected < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : static_cast<uint32_t>(expected);
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = static_cast<uint32_t>(expected);
  options.ext_size_high = static_cast<uint32_t>(expected >> 32);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  LzmaStream holder;
  lzma_stream* stream = holder.get();
  if (lzma_raw_decoder(stream, filters) != LZMA_OK) return false;
  stream->next_in = packed;
  stream->avail_in = length;

  const size_t start = out.size();
  try {
    size_t room = 0;
    for (;;) {
      // The buffer is full, or this is the first pass. With 3 MiB expected, `room` goes 1, 2, 3
      // MiB; the next time `grown` equals `room` and only the end of the stream is left to check.
      if (stream->total_out == room) {
        // Grow as the data arrives: a stated size costs only what is delivered.
        size_t grown = room < kFirstChunk ? kFirstChunk : room * 2;
        if (grown > expected) grown = static_cast<size_t>(expected);
        if (grown == room) {
          // Exactly the expected bytes are out: the stream must end here.
          uint8_t spare;
          // One byte of room outside `out` lets the decoder go on to an end marker; a byte
          // actually written there raises total_out past `expected` and fails the test.
          stream->next_out = &spare;
          stream->avail_out = 1;
          lzma_ret ret = lzma_code(stream, LZMA_FINISH);
          if (ret == LZMA_STREAM_END && stream->total_out == expected) return true;
          break;
        }
        room = grown;
        out.resize(start + room);
      }
      // Worked out anew on each pass, since resize may have moved the buffer.
      stream->next_out = out.data() + start + stream->total_out;
      stream->avail_out = room - stream->total_out;
      lzma_ret ret = lzma_code(stream, LZMA_FINISH);
      if (ret == LZMA_STREAM_END) {
        if (stream->total_out == expected) {
          out.resize(start + expected);
          return true;
        }
        break;
      }
      if (ret != LZMA_OK) break;
    }
  } catch (const std::bad_alloc&) {
  }
  out.resize(start);
  return false;
}

bool LzmaPack(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  lzma_options_lzma options = PackedLzmaOptions();
  // Input shorter than the preset's dictionary gets one of its own length, but at least the
  // library's minimum: 100000 bytes give a dictionary of 100000, the same as LzmaUnpack sets.
  if (length < options.dict_size) {
    options.dict_size = length < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : static_cast<uint32_t>(length);
  }
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  LzmaStream holder;
  lzma_stream* stream = holder.get();
  if (lzma_raw_encoder(stream, filters) != LZMA_OK) return false;
  const size_t start = out.size();
  try {
    // A first guess, enlarged below when it fills: 8192 bytes of input start with 8192 of room,
    // then 16384.
    out.resize(start + length / 2 + 4096);
    stream->next_in = data;
    stream->avail_in = length;
    for (;;) {
      stream->next_out = out.data() + start + stream->total_out;
      stream->avail_out = out.size() - start - stream->total_out;
      lzma_ret ret = lzma_code(stream, LZMA_FINISH);
      if (ret == LZMA_STREAM_END) {
        out.resize(start + stream->total_out);
        return true;
      }
      if (ret != LZMA_OK) break;
      if (stream->avail_out == 0) out.resize(out.size() + (out.size() - start) / 2 + 4096);
    }
  } catch (const std::bad_alloc&) {
  }
  out.resize(start);
  return false;
}

// Appends the unpacked bytes to `out`. A `size_limit` of 0 means kUnpackSizeCap; a larger limit
// does not lift that cap, which LzmaUnpack applies again.
bool UnpackPackedBuffer(const uint8_t* file, size_t length, std::vector<uint8_t>& out, uint64_t size_limit) {
  if (file == nullptr || length < kPackedHeaderSize) return false;
  if (std::memcmp(file, kPackedMagic, 4) != 0) return false;
  const uint32_t unpacked_size = LoadLe32(file + 4);
  const uint32_t packed_size = LoadLe32(file + 8);
  const uint32_t stored_crc = LoadLe32(file + 12);
  const uint32_t header_size = file[16];
  if (unpacked_size == 0 || packed_size == 0 || header_size < kPackedHeaderSize) return false;
  if (unpacked_size > (size_limit ? size_limit : kUnpackSizeCap)) return false;
  // Added in 64 bits so that the sum cannot wrap. Bytes after the packed data are ignored.
  if (static_cast<uint64_t>(header_size) + packed_size > length) return false;
  // The data starts where the header says it ends, so a header longer than kPackedHeaderSize is
  // accepted and its extra bytes skipped.
  const uint8_t* packed = file + header_size;
  if (Crc32Update(packed, packed_size, 0) != stored_crc) return false;
  return LzmaUnpack(packed, packed_size, unpacked_size, out);
}

bool PackPackedBuffer(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  const uint64_t size = length;
  // The header holds sizes in 32 bits, and UnpackPackedBuffer refuses a size of 0.
  if (data == nullptr || size == 0 || size > 0xFFFFFFFFu) return false;
  std::vector<uint8_t> packed;
  if (!LzmaPack(data, length, packed) || packed.size() > 0xFFFFFFFFu) return false;
  uint8_t header[kPackedHeaderSize] = {};
  std::memcpy(header, kPackedMagic, 4);
  StoreLe32(header + 4, static_cast<uint32_t>(length));
  StoreLe32(header + 8, static_cast<uint32_t>(packed.size()));
  StoreLe32(header + 12, Crc32Update(packed.data(), packed.size(), 0));
  header[16] = kPackedHeaderSize;
  out.insert(out.end(), header, header + kPackedHeaderSize);
  out.insert(out.end(), packed.begin(), packed.end());
  return true;
}

bool UnpackPackedFile(const char* packed_path, const char* output_path, uint64_t size_limit) {
  if (packed_path == nullptr || output_path == nullptr) return false;
  std::vector<uint8_t> file;
  // A packed file is never larger than the cap on what it unpacks to by
  // more than LZMA's worst-case growth.
  if (!ReadWholeFile(packed_path, kUnpackSizeCap + kUnpackSizeCap / 8, file)) return false;
  std::vector<uint8_t> unpacked;
  if (!UnpackPackedBuffer(file.data(), file.size(), unpacked, size_limit)) return false;
  return WriteFileReplacing(output_path, unpacked.data(), unpacked.size());
}

// Leaves `out` untouched on failure; an empty file succeeds with an empty `out`.
bool ReadWholeFile(const char* path, uint64_t limit, std::vector<uint8_t>& out) {
  if (path == nullptr) return false;
  int fd = OpenRegularFile(path, O_RDONLY);
  if (fd < 0) return false;
  bool ok = false;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) <= limit &&
      static_cast<uint64_t>(info.st_size) <= SIZE_MAX) {
    try {
      std::vector<uint8_t> data(static_cast<size_t>(info.st_size));
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A file that became shorter after fstat ends here and fails; of one that grew, only the
        // first st_size bytes are taken.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (done == data.size()) {
        out.swap(data);
        ok = true;
      }
    } catch (const std::bad_alloc&) {
    }
  }
  close(fd);
  return ok;
}

bool WriteFileReplacing(const char* path, const uint8_t* data, size_t length) {
  if (path == nullptr || (data == nullptr && length != 0)) return false;
  // The temporary file lies in the same folder as `path`, so the rename stays within one file
  // system and swaps the file in one step.
  std::string temporary = std::string(path) + ".XXXXXX";
  int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, so the loop cannot spin.
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The finished file gets the mode a plain create would give it.
  mode_t mask = umask(0);
  // The mask can be read only by setting one, so the old value is put back at once.
  umask(mask);
  // mkostemp creates the file with mode 0600; a umask of 022 makes it 0644 here.
  if (ok && fchmod(fd, 0666 & ~mask) != 0) ok = false;
  // A write error may be reported only at close, so it is checked before the old file is replaced.
  if (close(fd) != 0) ok = false;
  if (ok && rename(temporary.c_str(), path) != 0) ok = false;
  if (!ok) unlink(temporary.c_str());
  return ok;
}
