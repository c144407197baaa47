// Scans per second through the engine client: the engine service is
// started, a small signed base set is loaded, and clean 1 KiB files are
// scanned asynchronously with 1 and then 10 scans in flight, each for a few
// seconds, through the caller's poll loop as a server child drives it. Then
// the daemon's calls as they come after a reload of the bases, one at a
// time: the server manager's look at the service (CheckService: the
// daemon asked for its local scan server, which it checks first) and a
// child's refresh (a new "manager" client, the local scan server asked for
// and connected to); with IDLE_PROCESSES given, that many idle processes
// crowd the host meanwhile, as on a host that runs many other programs.
//
//   scripts/bench-engine-client.sh [seconds per run] [idle processes]
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "icapserver/engineservice/EngineService.h"
#include "icapserver/engineservice/MoxEngine_Manager.h"
#include "tests/benchmarks/engine/BenchBase.h"
#include "tests/support/TestSupport.h"

namespace {

int delivered = 0;
int failed = 0;

void OnScan(const char*, int, MoxCheckResult& result, bool error) {
  ++delivered;
  if (error || result.verdict != MOX_RES_OK) ++failed;
}

class Sink : public MoxPoll {
 public:
  void PollFd(const pollfd* entry) override { fds.push_back(*entry); }
  std::vector<pollfd> fds;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The benchmarks' signed base, named by both built-in base sets.
bool BuildBases(const std::string& folder, std::mt19937& random) {
  std::string error;
  if (!BuildBenchBase(folder, random, 100, "", error)) {
    fprintf(stderr, "cannot build the bases: %s\n", error.c_str());
    return false;
  }
  const std::string set = testsupport::ReadFile(folder + "/big.set");
  testsupport::WriteFile(folder + "/orv.set", set);
  testsupport::WriteFile(folder + "/orv_ext.set", set);
  return true;
}

// Keeps `in_flight` scans outstanding for `seconds`; scans per second.
double Run(MoxEngine_Manager& client, const std::vector<std::string>& files, int in_flight, double seconds) {
  delivered = 0;
  int sent = 0;
  int next_id = 1;
  const auto start = std::chrono::steady_clock::now();
  while (Seconds(start) < seconds || sent > delivered) {
    while (sent - delivered < in_flight && Seconds(start) < seconds) {
      client.ScanFile(files[static_cast<size_t>(sent) % files.size()].c_str(), next_id++, 0x40);
      ++sent;
    }
    Sink sink;
    client.ExportPoll(&sink);
    poll(sink.fds.data(), sink.fds.size(), 100);
    client.CheckCallbacks(sink.fds.data(), static_cast<int>(sink.fds.size()));
  }
  return delivered / Seconds(start);
}

// Milliseconds per call of `call`, over `count` calls.
template <class Call>
double MsPerCall(int count, Call call) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) call();
  return Seconds(start) * 1000 / count;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  const int idle = argc > 2 ? atoi(argv[2]) : 0;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  testsupport::TempDir dir;
  setenv("TMP", dir.path().c_str(), 1);
  const std::string bases = dir.file("bases");
  mkdir(bases.c_str(), 0755);
  std::mt19937 random(7);
  if (!BuildBases(bases, random)) return 1;
  std::vector<std::string> files;
  for (int i = 0; i < 10; ++i) {
    std::string body(1024, '\0');
    for (char& c : body) c = static_cast<char>('a' + random() % 26);
    files.push_back(dir.file("clean" + std::to_string(i)));
    testsupport::WriteFile(files.back(), body);
  }
  int status = 0;
  try {
    MoxEngine_Init();
    {
      MoxEngine_Manager client(MOX_POLICY_LOCAL, 0, bases.c_str());
      client.Init();
      client.LoadBases(MOX_BASES_EXTENDED);
      client.SetScanCallback(OnScan);
      Run(client, files, 1, 0.5);  // warms the workers up
      for (int in_flight : {1, 10}) {
        failed = 0;
        const double rate = Run(client, files, in_flight, seconds);
        printf("clean 1 KiB files, %2d in flight: %.0f scans/s%s\n", in_flight, rate,
               failed ? " (some scans failed)" : "");
        if (failed) status = 1;
      }
      testsupport::ProcessCrowd crowd(idle);
      const int processes = testsupport::ProcessCount();
      const double look = MsPerCall(50, [&] { client.CheckService(); });
      const double refresh = MsPerCall(50, [&] { client.Refresh(); });
      printf("%d processes on the host: %.1f ms per look at the service, %.1f ms per refresh\n", processes, look,
             refresh);
    }
  } catch (const MoxEngineError& e) {
    fprintf(stderr, "engine service: %d %s\n", e.code, e.text.c_str());
    status = 1;
  }
  MoxEngine_Finit();
  return status;
}
