// Differential fuzzer of the file layer: a temporary file (in memory while
// its small budget lasts, then on disk) and a disk file behind the block
// cache take the same writes, reads, seeks and end changes as a plain byte
// string, and must hold the same bytes after every step.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/moxio/MoxCache.h"
#include "engine/moxio/OrvFile.h"

namespace {

// Every input in one process shares this directory, so it is made on the first call and later
// calls return the same string.
const std::string& ScratchDir() {
  static std::string dir;
  if (dir.empty()) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/moxio-fuzz-XXXXXX";
    // mkdtemp rewrites the trailing X characters in place, so it needs the writable buffer of
    // pattern; made points into that buffer and is copied into dir before pattern goes away.
    char* made = mkdtemp(&pattern[0]);
    if (made == nullptr) abort();
    dir = made;
    // Registered after dir is constructed, so at exit it runs before the string is destroyed.
    // rmdir removes only an empty directory, which is why each run unlinks its file.
    atexit([] { rmdir(dir.c_str()); });
  }
  return dir;
}

// Aborts in every build, unlike assert, so the fuzzer sees a mismatch as a crash and keeps the
// input.
void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "file layer differs from the model: %s\n", what);
    abort();
  }
}

std::string ReadTemp(TOrvHandle h, uint32_t position, uint32_t count) {
  std::string out(count, '\0');
  uint32_t done = 0;
  Check(OrvSetFilePointer(h, static_cast<int32_t>(position), nullptr, 0) == position, "temp seek");
  Check(OrvReadFile(h, &out[0], count, &done, nullptr), "temp read");
  // Trimming to the bytes actually read makes a read across the end come back short, matching
  // Expected.
  out.resize(done);
  return out;
}

std::string ReadCached(S_Handle* h, uint32_t position, uint32_t count) {
  std::string out(count, '\0');
  uint32_t done = 0;
  Check(Cache_OrvSetFilePointer(h, static_cast<int32_t>(position), nullptr, 0) == position, "cache seek");
  Check(Cache_OrvReadFile(h, &out[0], count, &done, nullptr), "cache read");
  out.resize(done);
  return out;
}

std::string Expected(const std::string& model, uint32_t position, uint32_t count) {
  // substr throws when the position lies past the end, so such reads yield an empty string here;
  // substr itself cuts count at the end.
  if (position >= model.size()) return std::string();
  return model.substr(position, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& dir = ScratchDir();
  TMoxFileIO* io = moxfio_Create();
  // The first byte sets the budget, from 12289 to 44929 bytes, while steps can reach far beyond
  // that, so one input can cover both memory and disk.
  moxfio_set_max_memfiles_size(io, 12289 + data[0] * 128);
  char name[64];
  TOrvHandle temp = OrvCreateTempFile_Ctx(io, dir.c_str(), "fz", name, sizeof(name));
  Check(temp != OrvInvalidFileHandle(), "temp file");
  std::string path = dir + "/cached";
  TMoxCache* cache = Cache_Init(io);
  S_Handle* cached =
      Cache_OrvCreateFile_Ctx(cache, path.c_str(), MOX_GENERIC_WRITE, 0, nullptr, MOX_CREATE_ALWAYS, 0, nullptr);
  Check(cached != CacheInvalidHandle(), "cached file");

  std::string model;
  // Each step takes four bytes; one to three left over are ignored.
  for (size_t at = 1; at + 4 <= size; at += 4) {
    const uint8_t* op = data + at;
    // Bytes 81 10 00 02 (hex) give position 16, count 2 * 97 = 194 and, as 129 % 3 is 0, a write.
    uint32_t position = (op[1] | (op[2] << 8)) + (op[0] & 0x40 ? 0x10000u : 0);
    uint32_t count = op[3] * (op[0] & 0x80 ? 97u : 3u);
    switch (op[0] % 3) {
      case 0: {  // write
        std::string bytes(count, '\0');
        for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(op[3] + i * 7 + 1);
        uint32_t done = 0;
        Check(OrvSetFilePointer(temp, static_cast<int32_t>(position), nullptr, 0) == position, "temp seek");
        Check(OrvWriteFile(temp, bytes.data(), count, &done, nullptr) && done == count, "temp write");
        Check(Cache_OrvSetFilePointer(cached, static_cast<int32_t>(position), nullptr, 0) == position, "cache seek");
        Check(Cache_OrvWriteFile(cached, bytes.data(), count, &done, nullptr) && done == count, "cache write");
        // An empty write must not extend the file, even past the end. Otherwise the gap is
        // zero-filled: 6 bytes at 16 in a 10-byte model make 22, with bytes 10 to 15 zero.
        if (count > 0) {
          if (model.size() < position + count) model.resize(position + count, '\0');
          model.replace(position, count, bytes);
        }
        break;
      }
      case 1:  // read
        Check(ReadTemp(temp, position, count) == Expected(model, position, count), "temp content");
        Check(ReadCached(cached, position, count) == Expected(model, position, count), "cached content");
        break;
      default:  // move the end back (a memory file grows by writing only)
        // Clamping keeps this step from growing the file: position 300 in a 100-byte model becomes
        // 100.
        if (position > model.size()) position = static_cast<uint32_t>(model.size());
        Check(OrvSetFilePointer(temp, static_cast<int32_t>(position), nullptr, 0) == position, "temp seek");
        Check(OrvSetEndOfFile(temp), "temp end");
        Check(Cache_OrvSetFilePointer(cached, static_cast<int32_t>(position), nullptr, 0) == position, "cache seek");
        Check(Cache_OrvSetEndOfFile(cached), "cache end");
        model.resize(position, '\0');
        break;
    }
    Check(OrvGetFileSize(temp, nullptr) == model.size(), "temp size");
    Check(Cache_OrvGetFileSize(cached, nullptr) == model.size(), "cached size");
  }
  // Asking for one byte more than the model holds exposes any surplus byte at the end.
  Check(ReadTemp(temp, 0, static_cast<uint32_t>(model.size()) + 1) == model, "temp final content");
  Check(ReadCached(cached, 0, static_cast<uint32_t>(model.size()) + 1) == model, "cached final content");
  Check(OrvCloseHandle(temp), "temp close");
  Check(Cache_OrvCloseHandle(cached), "cache close");

  // Reads past the cache, so the handle must be closed first for its blocks to be on disk. A
  // failed open leaves on_disk empty and fails the check unless the model is empty too.
  int fd = open(path.c_str(), O_RDONLY);
  std::string on_disk;
  char piece[4096];
  ssize_t got;
  while (fd >= 0 && (got = read(fd, piece, sizeof(piece))) > 0) on_disk.append(piece, static_cast<size_t>(got));
  if (fd >= 0) close(fd);
  Check(on_disk == model, "file behind the cache");
  unlink(path.c_str());
  // The cache was set up on io, so it goes first.
  Cache_Destroy(cache);
  moxfio_Release(io);
  return 0;
}
