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
#include "updater/frontend/UpdaterConfigFile.h"
#include "updater/helper/FolderHandle.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/OtherAccounts.h"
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

// The configured folder `path` (which may be the operator's link, or
// spelled with "." or "..") opened where it resolves to; false when it is
// no folder.
bool OpenConfigured(const std::string& path, FolderHandle& folder) {
  std::string text;
  return ResolveAnchor(path, text) && folder.Open(text, text);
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

// The maker's process id from the marker `name` in `folder`: a plain file
// (not a link) of this process's user on file system `device`, holding
// digits and a line end. -1 when there is no such marker.
long ReadRunMarker(const FolderHandle& folder, const std::string& name, dev_t device) {
  const int fd = folder.OpenFile(name, O_RDONLY);
  if (fd < 0) return -1;
  struct stat info;
  char text[kRunMarkerMax];
  ssize_t got = -1;
  if (fstat(fd, &info) == 0 && info.st_uid == geteuid() && info.st_dev == device && info.st_size > 1 &&
      info.st_size <= kRunMarkerMax)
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

// Removes the run folder `name` of `base` through the descriptor of the
// folder that was checked: a folder of this process's user on file system
// `device`, with the identity `checked` when one is given. A link or any
// other folder swapped into its place meanwhile is never entered. True when
// the name is gone.
bool RemoveRunFolderAt(const FolderHandle& base, const std::string& name, dev_t device,
                       const struct stat* checked) {
  FolderHandle folder;
  struct stat info;
  if (!folder.OpenChild(base, name)) return errno == ENOENT;
  if (fstat(folder.fd(), &info) != 0 || info.st_uid != geteuid() || info.st_dev != device ||
      (checked && (info.st_dev != checked->st_dev || info.st_ino != checked->st_ino)))
    return false;
  folder.RemoveContents();
  return base.RemoveEmptyFolder(name) || errno == ENOENT;
}

// Removes a per-run folder with what it holds, then its marker once the
// folder is gone.
void RemoveRunFolder(const std::string& folder) {
  const std::string path = WithoutTrailingSlashes(folder);
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return;
  FolderHandle base;
  struct stat baseInfo;
  if (!OpenConfigured(path.substr(0, slash + 1), base) || fstat(base.fd(), &baseInfo) != 0) return;
  const std::string name = path.substr(slash + 1);
  if (RemoveRunFolderAt(base, name, baseInfo.st_dev, nullptr)) base.Unlink(name + kRunMarkerSuffix);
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

bool CheckTempBase(const std::string& base, std::string& resolved, std::string& cause) {
  // The base and every folder on the way to it, those that hold a link
  // included: one that another account can change could swap what the run
  // writes there, or what it runs.
  std::string failed;
  if (HoldUnchangeableFolder(base, resolved, failed, cause)) return true;
  if (!failed.empty() && failed != base && failed != WithoutTrailingSlashes(base))
    cause = "'" + failed + "': " + cause;
  return false;
}

void RemoveTree(const std::string& folder) {
  FolderHandle handle;
  if (OpenConfigured(folder, handle)) handle.RemoveContents();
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
  FolderHandle top;
  struct stat baseInfo;
  if (!OpenConfigured(base, top) || fstat(top.fd(), &baseInfo) != 0) return 0;
  const int listing = dup(top.fd());
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (!dir) {
    if (listing >= 0) close(listing);
    return 0;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  const std::string ownPath = WithoutTrailingSlashes(own);
  const std::string ownName = ownPath.substr(ownPath.rfind('/') + 1);
  const size_t suffixSize = sizeof kRunMarkerSuffix - 1;
  int removed = 0;
  for (const std::string& name : names) {
    // A run folder, or the marker of one that is gone already (a run killed
    // between the marker and the folder).
    const bool isMarker = name.size() > suffixSize &&
                          name.compare(name.size() - suffixSize, suffixSize, kRunMarkerSuffix) == 0;
    const std::string folderName = isMarker ? name.substr(0, name.size() - suffixSize) : name;
    std::vector<long> pids;
    if (folderName == ownName || !IsTempFolderName(folderName, &pids)) continue;
    const std::string marker = folderName + kRunMarkerSuffix;
    struct stat info;
    const bool folderFound = top.Stat(folderName, info);
    if (isMarker ? folderFound || errno != ENOENT
                 : !folderFound || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
                       info.st_dev != baseInfo.st_dev)
      continue;
    const long maker = ReadRunMarker(top, marker, baseInfo.st_dev);
    // An empty marker without its folder: a run killed before it wrote its
    // id, and so before it made the folder. No process that its name can
    // stand for may still be writing it.
    struct stat markerInfo;
    const bool unwritten = isMarker && top.Stat(marker, markerInfo) && S_ISREG(markerInfo.st_mode) &&
                           markerInfo.st_size == 0 && markerInfo.st_uid == geteuid() &&
                           markerInfo.st_dev == baseInfo.st_dev && std::none_of(pids.begin(), pids.end(), ProcessAlive);
    if (!unwritten && (std::find(pids.begin(), pids.end(), maker) == pids.end() || ProcessAlive(maker)))
      continue;
    if (!isMarker) {
      if (!RemoveRunFolderAt(top, folderName, baseInfo.st_dev, &info)) continue;
      ++removed;
    }
    top.Unlink(marker);
  }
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
  RemoveTempFolder();
  // Opened once and held, and so resolved once: the run's folder, and
  // every path the run spells below it, then hold no "." or ".." piece and
  // do not depend on the working folder. A base that another account can
  // change is refused before anything is written there.
  std::string folder;
  std::string cause;
  if (!CheckTempBase(base, folder, cause)) {
    error = "Access failed to temp dir, " + base + ": " + cause;
    return false;
  }
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = folder + ICAP_Parser::get_unic_name();
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
      // The marker first: it also takes the name from any other run.
      if (WriteRunMarker(path)) break;
      if (errno != EEXIST) {
        error = "Can't create temp path " + path;
        ReleaseHeldFolder(folder);
        return false;
      }
    }
    if (attempt == kTempNameAttempts) {
      error = "Can't create temp path " + path;
      ReleaseHeldFolder(folder);
      return false;
    }
  }
  // Private to the updater's user: downloads wait here before they are checked.
  std::string held, failed;
  const bool made = mkdir(path.c_str(), 0700) == 0;
  if (!made || !HoldFolder(path, held, failed, cause)) {
    error = "Can't create temp path " + path;
    if (made) rmdir(path.c_str());
    unlink((path + kRunMarkerSuffix).c_str());
    ReleaseHeldFolder(folder);
    return false;
  }
  m_tempFolder = held;
  m_tempBase = folder;
  return true;
}

void UpdaterConfigFile::RemoveTempFolder() {
  if (m_tempFolder.empty()) return;
  RemoveRunFolder(m_tempFolder);
  ReleaseHeldFolder(m_tempFolder);
  ReleaseHeldFolder(m_tempBase);
  m_tempFolder.clear();
  m_tempBase.clear();
}
