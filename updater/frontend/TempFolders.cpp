#include "updater/frontend/TempFolders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "icapserver/icap/UniqueName.h"
#include "updater/frontend/FrontEndOutput.h"
#include "updater/frontend/TextFileUtils.h"
#include "updater/frontend/UpdaterConfigFile.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/local_file_common.h"

namespace {

bool CanReadAndWrite(const char* path) { return path && access(path, R_OK | W_OK) == 0; }

// Names tried for a fresh temporary folder before giving up.
const int kTempNameAttempts = 100000;

void RemoveFolderAndContent(const std::string& folder) {
  RemoveTree(folder);
  rmdir(folder.c_str());
}

}  // namespace

std::string ChooseTempBaseFolder() {
  const char* tmp = std::getenv("TMP");
  if (CanReadAndWrite(tmp)) return tmp;
  const char* temp = std::getenv("TEMP");
  if (CanReadAndWrite(temp)) return temp;
  return "/tmp";
}

std::string GetTempBaseFolder() {
  static std::string base;
  if (base.empty()) base = ChooseTempBaseFolder();
  return base;
}

void RemoveTree(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
      std::printf("Error. Can't get stat for file %s, errno: %d", path.c_str(), errno);
      std::fflush(stdout);
      break;
    }
    if (S_ISLNK(info.st_mode) || GetPathKind(path.c_str()) == 0)
      unlink(path.c_str());
    else
      RemoveFolderAndContent(path);
  }
  closedir(dir);
}

bool IsTempFolderName(const std::string& name, std::vector<long>* pids) {
  // Seven symbols of the time and of the process id modulo 60, a counter of
  // at least three digits, the process id in at least five.
  static const char kSymbols[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
  const size_t kSymbolCount = 7;
  if (name.size() < kSymbolCount + 8 || name.size() > kSymbolCount + 30) return false;
  for (size_t i = 0; i < kSymbolCount; ++i) {
    if (!std::strchr(kSymbols, name[i]) || name[i] == '\0') return false;
  }
  for (size_t i = kSymbolCount; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  const long pidModulo = static_cast<long>(std::strchr(kSymbols, name[kSymbolCount - 1]) - kSymbols);
  const std::string digits = name.substr(kSymbolCount);
  if (pids) pids->clear();
  bool any = false;
  for (size_t counter = 3; digits.size() - counter >= 5; ++counter) {
    const std::string pidText = digits.substr(counter);
    if (pidText.size() > 5 && pidText[0] == '0') continue;  // "%.5d" pads to five only
    if (pidText.size() > 10) continue;
    const long pid = std::strtol(pidText.c_str(), nullptr, 10);
    if (pid % 60 != pidModulo) continue;
    any = true;
    if (pids) pids->push_back(pid);
  }
  return any;
}

int RemoveStaleTempFolders(const std::string& base, const std::string& own) {
  DIR* dir = opendir(base.c_str());
  if (!dir) return 0;
  std::string ownName = own;
  while (!ownName.empty() && ownName.back() == '/') ownName.pop_back();
  ownName = ownName.substr(ownName.rfind('/') + 1);
  int removed = 0;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    std::vector<long> pids;
    if (name == ownName || !IsTempFolderName(name, &pids)) continue;
    const std::string path = base + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) continue;
    bool alive = false;
    for (long pid : pids) alive = alive || (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM));
    if (alive) continue;
    RemoveFolderAndContent(path);
    if (access(path.c_str(), F_OK) != 0) ++removed;
  }
  closedir(dir);
  return removed;
}

void CheckLogFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return;
  }
  if (errno == ENOENT) {
    // Created only for the test, and removed only when this call created it.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
      return;
    }
  }
  FrontLog(kPrintInNormalMode, 2, "Can't open log file: %s", path.c_str());
}

UpdaterConfigFile::~UpdaterConfigFile() { RemoveTempFolder(); }

bool UpdaterConfigFile::CreateTempFolder(const std::string& base) {
  if (!CanReadAndWrite(base.c_str())) {
    error = "Access failed to temp dir, " + base;
    return false;
  }
  if (!m_tempFolder.empty() && access(m_tempFolder.c_str(), F_OK) == 0) RemoveFolderAndContent(m_tempFolder);
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = base + "/" + ICAP_Parser::get_unic_name();
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) break;
    if (attempt == kTempNameAttempts) {
      error = "Can't create temp path " + path;
      return false;
    }
  }
  // Private to the updater's user: downloads wait here before they are checked.
  if (mkdir(path.c_str(), 0700) != 0) {
    error = "Can't create temp path " + path;
    return false;
  }
  ExpandPathText(path, MapStringStringWrapper());
  m_tempFolder = path;
  return true;
}

void UpdaterConfigFile::RemoveTempFolder() {
  if (!m_tempFolder.empty() && access(m_tempFolder.c_str(), F_OK) == 0) RemoveFolderAndContent(m_tempFolder);
}
