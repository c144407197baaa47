// Load time of a signed base of N file records (10,000 by default) in one
// and in two passes, and scans per second of a clean 1 MiB file against it.
//
//   build/i386/tests/benchmarks/engine/bench_engine_bases [records]
//
// (through qemu-i386 where the host cannot run i386 programs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "engine/avdb/BaseFileFormat.h"
#include "engine/avdb/T_AVDB.h"
#include "engine/scanner/CBaseWork.h"
#include "engine/sign/SignFile.h"
#include "engine/sign/SignTools.h"
#include "engine/tools/BaseBuilder.h"
#include "tests/benchmarks/engine/BenchBase.h"
#include "tests/support/TestSupport.h"

// The context handed to TOrvCallbackEx and received again by both callbacks; OnCallback needs its
// io to check signatures.
struct OrvCallbackEx_Context_s {
  TMoxFileIO* io;
};

namespace {

int OnCallback(OrvCallbackEx_Context_s* host, uint32_t code, moxptr_t argument) {
  // The result of the signature check goes back to the engine as the callback's answer; other
  // codes are answered with 0.
  if (code == ORV_CB_CHECK_SIGNATURE) return sign_check_file(host->io, mox_ptr_cast<const char>(argument), 1, nullptr, 0, 0);
  return 0;
}

int OnRotate(OrvCallbackEx_Context_s*, moxptr_t) { return 0; }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? atoi(argv[1]) : 10000;
  testsupport::TempDir dir;
  // The fixed seed gives the same records and the same file content on each run with the same
  // record count, so timings can be compared.
  std::mt19937 random(7);
  std::string error;
  if (!BuildBenchBase(dir.path(), random, records, "", error)) {
    fprintf(stderr, "cannot build the base: %s\n", error.c_str());
    return 1;
  }
  std::string clean(1 << 20, '\0');
  for (char& c : clean) c = static_cast<char>(random());
  testsupport::WriteFile(dir.file("clean.bin"), clean);

  OrvCallbackEx_Context_s host{moxfio_Create()};
  TOrvCallbackEx callbacks(OnCallback, OnRotate, &host);
  printf("records: %d\n", records);
  std::unique_ptr<T_AVDB> db;
  for (T_AVDB::ELoadMode mode : {T_AVDB::eLoadOnePass, T_AVDB::eLoadTwoPass}) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      bool ok = false;
      // A fresh database each round keeps a load from reusing the last one. The old one is
      // destroyed here, before the clock starts, so the time covers Load alone. The last two-pass
      // database stays in db for the scans below.
      db.reset(new T_AVDB(callbacks, host.io, ok));
      db->SetLoadMode(mode);
      auto start = std::chrono::steady_clock::now();
      if (!ok || !db->Load(dir.path().c_str(), "big.set")) {
        fprintf(stderr, "load failed\n");
        return 1;
      }
      double seconds = Seconds(start);
      if (seconds < best) best = seconds;
    }
    printf("load, %s: %.1f ms (best of 3)\n", mode == T_AVDB::eLoadOnePass ? "one pass" : "two passes",
           best * 1000);
  }
  bool ok = false;
  CBaseWork scanner(callbacks, host.io, ok);
  if (!ok || scanner.UseBase(db.get()) != 1) {
    fprintf(stderr, "no scanner\n");
    return 1;
  }
  ORVScanObject object;
  int scans = 0;
  auto start = std::chrono::steady_clock::now();
  // The clock is read only between scans, so the last one may end after 3 seconds; the rate
  // therefore divides by the time really elapsed: 150 scans in 3.01 s print as 50/s.
  while (Seconds(start) < 3.0) {
    // Cleared for each scan, so that no result flags of the scan before are left in RFlags.
    memset(&object, 0, sizeof(object));
    object.MFlags = 0x1000 | 2;
    snprintf(object.Name, sizeof(object.Name), "%s", dir.file("clean.bin").c_str());
    // A detection also ends the run, since the printed rate is for a file in which nothing is
    // found.
    if (scanner.ProcessObject(&object) != 0 || (object.RFlags & ORV_RF_DETECTED) != 0) {
      fprintf(stderr, "scan failed\n");
      return 1;
    }
    ++scans;
  }
  printf("scans of a clean 1 MiB file: %.0f/s\n", scans / Seconds(start));
  // The scanner lives until main returns, so it must let go of the base before db is destroyed.
  scanner.UseBase(nullptr);
  db.reset();
  moxfio_Release(host.io);
  return 0;
}
