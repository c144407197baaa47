// Peak memory, time and CPU time of cures that rewrite large files: a 60 MiB test
// "store" archive whose one infected member comes first, a 100 MiB one with
// the member in the middle (both cured by their extractor, which removes the
// member and moves the ones after it up), and a 40 MiB packed program whose
// repaired image is written over it. Each cure runs in a process of its own
// (the base loaded there too), by name and through the host's handle, with
// the default budget of memory temporary files (member copies and unpacked
// images may then stay in memory) and with a budget of 1 MiB (they go to
// disk, and what the cure itself costs shows); the peak resident size of a
// process that loads the base and scans a small clean file is shown beside
// them. Not a test: run it by hand in the i386 tree (see the README).
//
//   build/i386/tests/benchmarks/engine/bench_engine_cure [archive MiB] [middle MiB] [program MiB]
//
// (through qemu-i386 where the host cannot run i386 programs).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "engine/avdb/BaseFileFormat.h"
#include "engine/avdb/T_AVDB.h"
#include "engine/scanner/CBaseWork.h"
#include "engine/sign/SignFile.h"
#include "tests/benchmarks/engine/BenchBase.h"
#include "tests/support/TestSupport.h"

struct OrvCallbackEx_Context_s {
  TMoxFileIO* io;
  int cured;
  int limits;
};

namespace {

int OnCallback(OrvCallbackEx_Context_s* host, uint32_t code, moxptr_t argument) {
  if (code == ORV_CB_CHECK_SIGNATURE)
    return sign_check_file(host->io, mox_ptr_cast<const char>(argument), 1, nullptr, 0, 0);
  if (code == ORV_CB_CURED) ++host->cured;
  if (code == ORV_CB_RESOURCE_LIMIT) ++host->limits;
  return 0;
}

int OnRotate(OrvCallbackEx_Context_s*, moxptr_t) { return 0; }

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%X", value);
  return text;
}

uint16_t Word(const std::string& bytes) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8));
}

std::string Le32(uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// Appends `size` bytes of filler to the open file, a block at a time.
bool Fill(int fd, uint64_t size) {
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  while (size > 0) {
    const size_t part = size < block.size() ? static_cast<size_t>(size) : block.size();
    if (write(fd, block.data(), part) != static_cast<ssize_t>(part)) return false;
    size -= part;
  }
  return true;
}

bool Put(int fd, const std::string& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// A "SMOV" store archive: a filler member of `before` bytes (none for 0),
// the test file, a filler member of `after` bytes.
bool WriteArchive(const std::string& path, uint64_t before, uint64_t after, const std::string& eicar) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = Put(fd, "SMOV");
  if (before > 0)
    ok = ok &&
         Put(fd, std::string("\x05"
                             "first",
                             6) +
                     Le32(static_cast<uint32_t>(before))) &&
         Fill(fd, before);
  ok = ok && Put(fd, std::string("\x06"
                                 "member",
                                 7) +
                         Le32(static_cast<uint32_t>(eicar.size())) + eicar);
  if (after > 0)
    ok = ok &&
         Put(fd, std::string("\x04"
                             "last",
                             5) +
                     Le32(static_cast<uint32_t>(after))) &&
         Fill(fd, after);
  ok = ok && Put(fd, std::string(1, '\0'));
  return close(fd) == 0 && ok;
}

// A packed program whose image a file record repairs: "UNPK", "FIXD" and the
// program.
bool WriteProgram(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = Put(fd, "UNPKFIXD") && Fill(fd, size);
  return close(fd) == 0 && ok;
}

struct TRun {
  bool ok;
  double seconds;
  double cpu_seconds;  // user and system: what the run itself costs on a busy host
  long peak_kib;
};

// Runs `body` in a child process: whether it succeeded, its time and its
// peak resident size.
TRun InChild(const std::function<bool()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) return {false, 0, 0, 0};
  if (child == 0) _exit(body() ? 0 : 1);
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof(usage));
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, seconds, cpu, usage.ru_maxrss};
}

// Loads the base and walks `path` once with `mflags`, through a handle of
// the host's when asked; true when the object came out as `expected` (of
// its cured, not-cured and detected bits) with `reports` reports of a cure
// and no resource limit reported.
bool Walk(const std::string& folder, const std::string& path, uint32_t mflags, bool through_handle,
          uint32_t expected, int reports, long memory_files) {
  OrvCallbackEx_Context_s host{moxfio_Create(), 0, 0};
  moxfio_set_max_memfiles_size(host.io, memory_files);
  TOrvCallbackEx callbacks(OnCallback, OnRotate, &host);
  bool ok = false;
  T_AVDB db(callbacks, host.io, ok);
  if (!ok || !db.Load(folder.c_str(), "big.set")) return false;
  std::unique_ptr<CBaseWork> scanner(new CBaseWork(callbacks, host.io, ok));
  if (!ok || scanner->UseBase(&db) != 1) return false;
  TOrvHandle held = nullptr;
  if (through_handle) {
    held = OrvCreateFile_Ctx(host.io, path.c_str(), MOX_GENERIC_READ | MOX_GENERIC_WRITE, 3, nullptr,
                             MOX_OPEN_EXISTING, 0, nullptr);
    if (held == OrvInvalidFileHandle()) return false;
  }
  ORVScanObject object;
  memset(&object, 0, sizeof(object));
  object.MFlags = mflags;
  object.Handle = mox_ptr_value(held);
  snprintf(object.Name, sizeof(object.Name), "%s", path.c_str());
  const int result = scanner->ProcessObject(&object);
  if (held != nullptr) OrvCloseHandle(held);
  const uint32_t bits = object.RFlags & (ORV_RF_DETECTED | ORV_RF_CURED | ORV_RF_NOT_CURED);
  const bool good = result == 0 && bits == expected && host.limits == 0 && host.cured == reports;
  if (!good)
    fprintf(stderr, "%s: RFlags 0x%X, %d cures, %d limits\n", path.c_str(), object.RFlags, host.cured,
            host.limits);
  scanner->UseBase(nullptr);
  scanner.reset();
  moxfio_Release(host.io);
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t archive_mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 60;
  const uint64_t middle_mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 100;
  const uint64_t program_mib = argc > 3 ? strtoull(argv[3], nullptr, 10) : 40;
  testsupport::TempDir dir;
  std::mt19937 random(12);
  std::string error;
  const std::string eicar = testsupport::EicarTestString();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(eicar.data());
  const std::string extra =
      "  name EICAR-Test-File\n  name Repaired.Sample\n  name Test.Packer\n  name Cure.Archive\n"
      "  module 4 file=" +
      testsupport::InBuildTree(BENCH_REPAIR_MODULE) + "\n" +
      "  module 6 file=" + testsupport::InBuildTree(BENCH_UNPACKER_MODULE) + "\n" +
      "  module 7 file=" + testsupport::InBuildTree(BENCH_CUREMOVE_MODULE) + "\n" +
      "  record file len1=32 off1=0 value=" + Hex(Word(eicar)) +
      " slices=0x01 sum1=" + Hex(CalcSum(bytes, 32)) +
      " len2=32 off2=32 sum2=" + Hex(CalcSum(bytes + 32, 32)) + " cure=1 name=EICAR-Test-File\n" +
      "  record file len1=2 off1=0 value=" + Hex(Word("FIXD")) +
      " slices=0x01 module=0 name=Repaired.Sample\n" +
      "  record unpack len1=2 off1=0 value=" + Hex(Word("UN")) + " slices=0x01 module=0 name=Test.Packer\n" +
      "  record extract len1=2 off1=0 value=" + Hex(Word("SM")) + " slices=0x01 module=0 name=Cure.Archive\n";
  if (!BuildBenchBase(dir.path(), random, 0, extra, error)) {
    fprintf(stderr, "cannot build the base: %s\n", error.c_str());
    return 1;
  }
  const std::string folder = dir.path();
  const std::string path = dir.file("object");
  const uint32_t cure = 0x20000 | 0x2000 | 2;
  const uint32_t cured = ORV_RF_DETECTED | ORV_RF_CURED;
  struct Case {
    std::string what;
    std::function<bool()> make;
    uint32_t mflags;
    uint32_t expected;
    int reports;  // of a cure: a repair made while an image was checked is reported by its bit alone
  } cases[] = {
      {"clean file of 1 KiB, scanned",
       [&]() {
         testsupport::WriteFile(path, std::string(1024, 'c'));
         return true;
       },
       0x1000 | 2, 0, 0},
      {std::to_string(archive_mib) + " MiB archive, its infected member first",
       [&]() { return WriteArchive(path, 0, (archive_mib << 20) - 64, eicar); }, cure, cured, 1},
      {std::to_string(middle_mib) + " MiB archive, its infected member in the middle",
       [&]() { return WriteArchive(path, middle_mib << 19, (middle_mib << 19) - 64, eicar); }, cure, cured,
       1},
      {std::to_string(program_mib) + " MiB packed program, its image repaired",
       [&]() { return WriteProgram(path, program_mib << 20); }, 0x10000 | 0x2000 | 2, ORV_RF_CURED, 0},
  };
  printf("%s\n", sizeof(void*) == 4 ? "i386" : "native");
  bool good = true;
  for (long memory_files : {-1L, 1L << 20}) {
    printf("memory temporary files: %s\n", memory_files < 0 ? "the default budget" : "a budget of 1 MiB");
    for (const Case& c : cases) {
      for (bool through_handle : {false, true}) {
        if (!c.make()) {
          fprintf(stderr, "cannot write %s\n", c.what.c_str());
          return 1;
        }
        const TRun run = InChild([&]() {
          return Walk(folder, path, c.mflags, through_handle, c.expected, c.reports, memory_files);
        });
        printf("  %-56s %-12s peak %7.1f MiB  %6.2f s  cpu %6.2f s%s\n", c.what.c_str(),
               through_handle ? "host handle" : "by name", run.peak_kib / 1024.0, run.seconds, run.cpu_seconds,
               run.ok ? "" : "  FAILED");
        good = good && run.ok;
      }
    }
  }
  unlink(path.c_str());
  return good ? 0 : 1;
}
