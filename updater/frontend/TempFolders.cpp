#include "updater/frontend/TempFolders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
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

// Beside each per-run folder lies its marker, named as the folder with this
// suffix: the maker's process id in decimal (at most nine digits, which every
// process id fits) and a line end. The stale-folder sweep removes no folder
// without it, so an operator's folder that only looks like a run folder by its
// name is never touched. The marker is written before the folder is made and
// removed after the folder is gone, so a run killed at any point leaves either
// nothing or a marker that the sweep finds (empty when the run was killed
// before it wrote its id).
const char kRunMarkerSuffix[] = ".tidewell-run";
const ssize_t kRunMarkerMax = 10;

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void RemoveTreeOn(const std::string& folder, dev_t device);

// Removes `folder` and what it holds when it lies on `device`.
void RemoveFolderOn(const std::string& folder, dev_t device) {
  RemoveTreeOn(folder, device);
  rmdir(folder.c_str());
}

// RemoveTree below a folder of file system `device`: a folder of another file
// system (a mount point) is left whole, and so is what it holds.
void RemoveTreeOn(const std::string& folder, dev_t device) {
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
    else if (info.st_dev == device)
      RemoveFolderOn(path, device);
  }
  closedir(dir);
}

void RemoveFolderAndContent(const std::string& folder) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  RemoveFolderOn(folder, info.st_dev);
}

// Writes the marker of the per-run folder `folder` (not made yet) for this
// process. False when it cannot, with errno EEXIST when the marker exists.
bool WriteRunMarker(const std::string& folder) {
  const std::string marker = folder + kRunMarkerSuffix;
  const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = std::to_string(static_cast<long>(getpid())) + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(fd) == 0 && written) return true;
  unlink(marker.c_str());
  errno = EIO;
  return false;
}

// The maker's process id from the marker at `path`: a plain file (not a link)
// of this process's user on file system `device`, holding digits and a line
// end. -1 when there is no such marker.
long ReadRunMarker(const std::string& path, dev_t device) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  char text[kRunMarkerMax];
  ssize_t got = -1;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_dev == device &&
      info.st_size > 1 && info.st_size <= kRunMarkerMax)
    got = read(fd, text, sizeof text);
  close(fd);
  if (got <= 1 || got != info.st_size || text[got - 1] != '\n' || text[0] == '0') return -1;
  long pid = 0;
  for (ssize_t i = 0; i + 1 < got; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    pid = pid * 10 + (text[i] - '0');
  }
  return pid;
}

// Removes a per-run folder with what it holds, then its marker once the
// folder is gone.
void RemoveRunFolder(const std::string& folder) {
  const std::string path = WithoutTrailingSlashes(folder);
  RemoveFolderAndContent(path);
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) unlink((path + kRunMarkerSuffix).c_str());
}

bool ProcessAlive(long pid) {
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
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
  struct stat info;
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  RemoveTreeOn(folder, info.st_dev);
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
  struct stat baseInfo;
  if (stat(base.c_str(), &baseInfo) != 0) return 0;
  DIR* dir = opendir(base.c_str());
  if (!dir) return 0;
  const std::string ownPath = WithoutTrailingSlashes(own);
  const std::string ownName = ownPath.substr(ownPath.rfind('/') + 1);
  const size_t suffixSize = sizeof kRunMarkerSuffix - 1;
  int removed = 0;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // A run folder, or the marker of one that is gone already (a run killed
    // between the marker and the folder).
    const bool isMarker = name.size() > suffixSize &&
                          name.compare(name.size() - suffixSize, suffixSize, kRunMarkerSuffix) == 0;
    const std::string folderName = isMarker ? name.substr(0, name.size() - suffixSize) : name;
    std::vector<long> pids;
    if (folderName == ownName || !IsTempFolderName(folderName, &pids)) continue;
    const std::string folder = base + "/" + folderName;
    const std::string marker = folder + kRunMarkerSuffix;
    struct stat info;
    const bool folderFound = lstat(folder.c_str(), &info) == 0;
    if (isMarker ? folderFound || errno != ENOENT
                 : !folderFound || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
                       info.st_dev != baseInfo.st_dev)
      continue;
    const long maker = ReadRunMarker(marker, baseInfo.st_dev);
    // An empty marker without its folder: a run killed before it wrote its
    // id, and so before it made the folder. No process that its name can
    // stand for may still be writing it.
    struct stat markerInfo;
    const bool unwritten = isMarker && lstat(marker.c_str(), &markerInfo) == 0 &&
                           S_ISREG(markerInfo.st_mode) && markerInfo.st_size == 0 &&
                           markerInfo.st_uid == geteuid() && markerInfo.st_dev == baseInfo.st_dev &&
                           std::none_of(pids.begin(), pids.end(), ProcessAlive);
    if (!unwritten && (std::find(pids.begin(), pids.end(), maker) == pids.end() || ProcessAlive(maker)))
      continue;
    if (!isMarker) {
      RemoveFolderOn(folder, info.st_dev);
      if (lstat(folder.c_str(), &info) == 0 || errno != ENOENT) continue;
      ++removed;
    }
    unlink(marker.c_str());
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
  if (!m_tempFolder.empty()) RemoveRunFolder(m_tempFolder);
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = base + "/" + ICAP_Parser::get_unic_name();
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
      // The marker first: it also takes the name from any other run.
      if (WriteRunMarker(path)) break;
      if (errno != EEXIST) {
        error = "Can't create temp path " + path;
        return false;
      }
    }
    if (attempt == kTempNameAttempts) {
      error = "Can't create temp path " + path;
      return false;
    }
  }
  // Private to the updater's user: downloads wait here before they are checked.
  if (mkdir(path.c_str(), 0700) != 0) {
    error = "Can't create temp path " + path;
    unlink((path + kRunMarkerSuffix).c_str());
    return false;
  }
  ExpandPathText(path, MapStringStringWrapper());
  m_tempFolder = path;
  return true;
}

void UpdaterConfigFile::RemoveTempFolder() {
  if (!m_tempFolder.empty()) RemoveRunFolder(m_tempFolder);
}
