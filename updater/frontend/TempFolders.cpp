#include "updater/frontend/TempFolders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
