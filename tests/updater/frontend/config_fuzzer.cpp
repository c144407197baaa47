// Reads arbitrary bytes both as an install-information file and as the
// updater's configuration file; only crashes and sanitizer reports count.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "updater/frontend/FrontEndOutput.h"
#include "updater/frontend/InstallInfo.h"
#include "updater/frontend/UpdaterConfigFile.h"

namespace {

std::string g_folder;
std::string g_path;

void RemoveScratch() {
  unlink(g_path.c_str());
  rmdir(g_folder.c_str());
}

// One scratch file for the whole run, removed at exit.
const std::string& ScratchPath() {
  if (g_path.empty()) {
    const char* base = getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/fuzz-config-XXXXXX";
    if (mkdtemp(&folder[0])) {
      g_folder = folder;
      g_path = folder + "/input.conf";
      atexit(RemoveScratch);
    }
  }
  return g_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ScratchPath();
  if (path.empty()) return 0;
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  OutputMode = kOutputQuiet;
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  InstallInfoReader reader;
  ReadInstallInfo(reader, path);
  UpdaterConfigFile config;
  config.Load(path);
  return 0;
}
