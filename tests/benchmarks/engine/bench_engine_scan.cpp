// Scan throughput of the scanner instance against a signed base of 10,000
// file records and the test store extractor: a clean 100 MiB file matched by
// its header only and with the redundancy scan (every position), and a store
// archive of 1,000 members of 1 KiB each extracted and walked (best of three,
// MB/s of the scanned file).
//
//   build/i386/tests/benchmarks/engine/bench_engine_scan [MiB]
//
// (through qemu-i386 where the host cannot run i386 programs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "engine/avdb/T_AVDB.h"
#include "engine/scanner/CBaseWork.h"
#include "engine/sign/SignFile.h"
#include "engine/sign/SignTools.h"
#include "tests/benchmarks/engine/BenchBase.h"
#include "tests/support/TestSupport.h"

// Measures scan throughput of one scanner over two generated inputs, a file of random bytes and a
// store archive, both written to a temporary directory beside a freshly built base. The base has
// to load before the scanner can take it, and each later step runs only if the one before it
// succeeded. The callbacks and the timing loop share this context: the scanner's callbacks check
// signatures through io and count objects, while Measure clears the count before a scan and
// compares it afterwards.
struct OrvCallbackEx_Context_s {
  TMoxFileIO* io;
  int objects;
};

namespace {

int OnCallback(OrvCallbackEx_Context_s* host, uint32_t code, moxptr_t argument) {
  if (code == ORV_CB_CHECK_SIGNATURE) return sign_check_file(host->io, mox_ptr_cast<const char>(argument), 1, nullptr, 0, 0);
  if (code == ORV_CB_OBJECT_BEGIN) ++host->objects;
  return 0;
}

int OnRotate(OrvCallbackEx_Context_s*, moxptr_t) { return 0; }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string Random(std::mt19937& random, size_t size) {
  std::string out(size, '\0');
  // Each byte takes one draw and keeps its low 8 bits, so the size asked for here shifts all data
  // drawn later.
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Best of three scans of `path`; false when a scan fails or detects.
bool Measure(CBaseWork& scanner, OrvCallbackEx_Context_s& host, const std::string& path, uint32_t mflags,
             const char* what, uint64_t bytes, int objects) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    ORVScanObject object;
    memset(&object, 0, sizeof(object));
    object.MFlags = mflags;
    snprintf(object.Name, sizeof(object.Name), "%s", path.c_str());
    // Without this reset the second round of a one-object file would count 2 and fail.
    host.objects = 0;
    auto start = std::chrono::steady_clock::now();
    // The object count proves that the scan walked everything; one that stopped early would
    // otherwise pass as a fast result.
    if (scanner.ProcessObject(&object) != 0 || (object.RFlags & (ORV_RF_DETECTED | ORV_RF_SUSPICIOUS)) != 0 ||
        host.objects != objects) {
      fprintf(stderr, "%s: scan failed (RFlags 0x%X, %d objects)\n", what, object.RFlags, host.objects);
      return false;
    }
    double seconds = Seconds(start);
    if (seconds < best) best = seconds;
  }
  // Decimal megabytes: 104,857,600 bytes in 0.5 s print as 209.7 MB/s.
  printf("%-48s %10.1f MB/s  (%.4f s)\n", what, bytes / best / 1e6, best);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t mib = argc > 1 ? static_cast<uint32_t>(atoi(argv[1])) : 100;
  testsupport::TempDir dir;
  // The fixed seed makes runs with the same size argument comparable.
  std::mt19937 random(11);
  const int records = 10000;
  std::string error;
  // The record's value 0x5453 is "ST" (0x53, 0x54) read as a little-endian number, the start of
  // the archive's "STOR".
  const std::string store =
      "  name Store.Archive\n  module 7 file=" + testsupport::InBuildTree(BENCH_STORE_MODULE) +
      "\n  record extract len1=2 off1=0 value=0x5453 slices=0x01 module=0 name=Store.Archive\n";
  if (!BuildBenchBase(dir.path(), random, records, store, error)) {
    fprintf(stderr, "cannot build the base: %s\n", error.c_str());
    return 1;
  }
  // Widened before the shift, since 4096 << 20 would wrap to 0 in 32 bits.
  const uint64_t big_size = static_cast<uint64_t>(mib) << 20;
  testsupport::WriteFile(dir.file("clean.bin"), Random(random, big_size));
  // The store format of tests/engine/scanner/modules/store.c.
  const int members = 1000;
  std::string archive = "STOR";
  for (int i = 0; i < members; ++i) {
    const std::string name = "member" + std::to_string(i);
    archive += static_cast<char>(name.size());
    // The explicit length 4 keeps the zero bytes, which would otherwise end the string at once; 00
    // 04 00 00 is 1024, little-endian.
    archive += name + std::string("\x00\x04\x00\x00", 4) + Random(random, 1024);
  }
  archive += '\0';
  testsupport::WriteFile(dir.file("archive.stor"), archive);

  OrvCallbackEx_Context_s host{moxfio_Create(), 0};
  TOrvCallbackEx callbacks(OnCallback, OnRotate, &host);
  bool ok = false;
  T_AVDB db(callbacks, host.io, ok);
  if (!ok || !db.Load(dir.path().c_str(), "big.set")) {
    fprintf(stderr, "load failed\n");
    return 1;
  }
  std::unique_ptr<CBaseWork> scanner(new CBaseWork(callbacks, host.io, ok));
  if (!ok || scanner->UseBase(&db) != 1) {
    fprintf(stderr, "no scanner\n");
    return 1;
  }
  printf("records: %d; %s\n", records, sizeof(void*) == 4 ? "i386" : "native");
  const std::string big_name = "clean " + std::to_string(mib) + " MiB file";
  // A plain file counts as 1 object, the archive as 1,001: itself and its members.
  bool good = Measure(*scanner, host, dir.file("clean.bin"), 0x1000 | 2, (big_name + ", header and entries only").c_str(), big_size, 1) &&
              Measure(*scanner, host, dir.file("clean.bin"), 0x80000 | 0x1000 | 2,
                      (big_name + ", redundancy scan").c_str(), big_size, 1) &&
              Measure(*scanner, host, dir.file("archive.stor"), 0x20000 | 0x1000 | 2,
                      "store archive, 1,000 members of 1 KiB", archive.size(), members + 1);
  // The scanner lets go of the base and is destroyed while db, callbacks and host.io still exist.
  scanner->UseBase(nullptr);
  scanner.reset();
  moxfio_Release(host.io);
  return good ? 0 : 1;
}
