// Time and bytes transferred to bring an installed base set to its next
// version by difference files versus whole files, over HTTP from nginx on
// 127.0.0.1.
//
//   bench_update_differences [set size in MB, default 200] [files, default 20]
//
// The set is word-like data; the next version changes 40 scattered blocks of
// 256 bytes in every file and appends 1 KiB. A source of the new version
// with differences from the old one is generated (not measured), then each
// file is downloaded through the updater's download chain into its
// temporary folder, checked by size and MD5: once with the old version
// installed (the chain applies one difference per file) and once with
// nothing installed (the whole file comes). Bytes are those nginx served, as
// its access log records them. Each figure is the best of three runs.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/benchmarks/updater/SampleData.h"
#include "tests/support/TestSupport.h"
#include "tests/updater/core/CoreTestSupport.h"
#include "tests/updater/core/HttpPeers.h"
#include "updater/core/UpdateResult.h"
#include "updater/helper/LaxXmlReader.h"
#include "updater/helper/indexFileXMLParser.h"
#include "updater/tools/UpdateSourceMaker.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Sample(size_t size, uint32_t seed) {
  const std::vector<uint8_t> data = SampleData(size, seed);
  return std::string(data.begin(), data.end());
}

std::string NextVersion(std::string data, uint32_t seed) {
  for (int i = 0; i < 40; ++i) {
    const size_t at =
        (static_cast<size_t>(seed) * 7919 + static_cast<size_t>(i) * 104729 * 31) % (data.size() - 256);
    data.replace(at, 256, Sample(256, seed * 131 + i));
  }
  return data + Sample(1024, seed + 7);
}

struct Run {
  double seconds = 0;
  uint64_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int files = argc > 2 ? std::atoi(argv[2]) : 20;
  if (megabytes == 0 || files <= 0) {
    std::fprintf(stderr, "usage: bench_update_differences [set size in MB] [files]\n");
    return 2;
  }
  if (!HaveProgram("/usr/sbin/nginx")) {
    std::fprintf(stderr, "nginx is not installed\n");
    return 1;
  }
  testsupport::TempDir dir;
  const std::string root = dir.path();
  const size_t fileSize = megabytes * 1024 * 1024 / static_cast<size_t>(files);
  for (const char* folder : {"/old", "/new", "/nginx", "/installed"}) mkdir((root + folder).c_str(), 0700);
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/base%02d.avc", i);
    const std::string old = Sample(fileSize, 1000 + static_cast<uint32_t>(i));
    testsupport::WriteFile(root + "/old" + name, old);
    testsupport::WriteFile(root + "/new" + name, NextVersion(old, 1 + static_cast<uint32_t>(i)));
  }
  UpdateSourceOptions options;
  options.inputFolder = root + "/new";
  options.outputFolder = root + "/src";
  options.date = "14122026 0800";
  options.localPath = root + "/installed/";
  options.previousFolders = {root + "/old"};
  const Clock::time_point made = Clock::now();
  std::string error;
  if (!MakeUpdateSource(options, error)) {
    std::fprintf(stderr, "cannot make the source: %s\n", error.c_str());
    return 1;
  }
  std::printf("source of %zu MB in %d files with differences made in %.1f s\n", megabytes, files,
              std::chrono::duration<double>(Clock::now() - made).count());

  std::vector<FileInfo> entries;
  MapStringStringWrapper variables;
  variables.Add("%UpdateRoot%", root + "/installed/");
  IndexFileXMLParser parser(&entries, &variables, nullptr);
  const std::string index = testsupport::ReadFile(root + "/src/index/bases.xml");
  LAX::XmlReader reader(index.data(), index.size());
  if (!parser.Parse(reader, 0)) {
    std::fprintf(stderr, "cannot read the generated index\n");
    return 1;
  }

  PeerProcess nginx;
  const int port = testsupport::FreeLoopbackPort();
  if (!StartNginx(nginx, root + "/nginx", root + "/src/", port)) {
    std::fprintf(stderr, "cannot start nginx\n");
    return 1;
  }
  const std::string log = root + "/nginx/access.log";

  // One pass over every entry; `installOld` puts the old version in place.
  auto pass = [&](bool installOld, Run& run) {
    testsupport::RemoveTree(root + "/tmp");
    testsupport::RemoveTree(root + "/installed");
    mkdir((root + "/installed").c_str(), 0700);
    if (installOld) {
      testsupport::RunCommand("cp '" + root + "/old/'* '" + root + "/installed/'");
    }
    truncate(log.c_str(), 0);
    CoreTestUpdater updater;
    updater.settings->data.m_tempFolder = root + "/tmp/";
    updater.SetNetworkTimeout(30);
    updater.m_sources.AddSources(kSourceUserUrl, "http://127.0.0.1:" + std::to_string(port) + "/", false);
    updater.m_sources.Rewind(false);
    const Clock::time_point start = Clock::now();
    for (const FileInfo& entry : entries) {
      const int result = updater.DownloadFile(entry, false);
      if (result != kUpdSuccess) {
        std::fprintf(stderr, "download of %s failed: %s\n", entry.m_name.GetString().c_str(),
                     UpdateResultText(result).c_str());
        return false;
      }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The log line is written when nginx finishes a request; wait for all.
    run.bytes = 0;
    for (int i = 0; i < 500; ++i) {
      const std::vector<std::string> lines = testsupport::ReadLines(log);
      size_t served = 0;
      uint64_t bytes = 0;
      for (const std::string& line : lines) {
        const std::string::size_type get = line.find("\"GET ");
        if (get == std::string::npos || line.find("\" 200 ") == std::string::npos) continue;
        const std::string path = line.substr(get + 5, line.find(' ', get + 5) - get - 5);
        struct stat info;
        if (stat((root + "/src" + path).c_str(), &info) == 0) bytes += static_cast<uint64_t>(info.st_size);
        ++served;
      }
      run.bytes = bytes;
      if (served >= entries.size()) break;
      usleep(10000);
    }
    return true;
  };

  for (bool differences : {true, false}) {
    Run best;
    for (int attempt = 0; attempt < 3; ++attempt) {
      Run run;
      if (!pass(differences, run)) return 1;
      if (attempt == 0 || run.seconds < best.seconds) best = run;
    }
    std::printf("%-18s %8.2f s  %12llu bytes (%.2f%% of the set)\n",
                differences ? "by differences:" : "whole files:", best.seconds,
                static_cast<unsigned long long>(best.bytes),
                100.0 * static_cast<double>(best.bytes) / static_cast<double>(fileSize * files));
  }
  return 0;
}
