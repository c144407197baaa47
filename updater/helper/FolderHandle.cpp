#include "updater/helper/FolderHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "updater/helper/OtherAccounts.h"
#include "updater/helper/SafePath.h"

namespace {

const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string WithSlash(std::string text) {
  if (text.empty() || text.back() != '/') text += "/";
  return text;
}

// Why `name` in the folder `fd` could not be opened as a folder: ELOOP for
// a link, ENOTDIR for anything else that is no folder, else `error`.
int FolderOpenError(int fd, const std::string& name, int error) {
  struct stat info;
  if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return error;
  if (S_ISLNK(info.st_mode)) return ELOOP;
  return S_ISDIR(info.st_mode) ? error : ENOTDIR;
}

// openat of the folder `name` of `fd`; -1 with errno as FolderOpenError.
int OpenFolderAt(int fd, const std::string& name) {
  const int child = openat(fd, name.c_str(), kFolderFlags);
  if (child < 0) errno = FolderOpenError(fd, name, errno);
  return child;
}

// Keeps `fd` when it is a regular file, with O_NONBLOCK cleared: -1 with
// errno (ENXIO, EISDIR) and `fd` closed otherwise.
int KeepRegular(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  if (!S_ISREG(info.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int saved = S_ISDIR(info.st_mode) ? EISDIR : S_ISREG(info.st_mode) ? errno : ENXIO;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

const int kFileFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The folders of the ReadAnchors objects that live, the oldest first.
std::vector<std::string>& ReadFolders() {
  static std::vector<std::string> folders;
  return folders;
}

// A configured folder held open for the run.
struct HeldFolder {
  std::string spelling;  // as it was asked for
  std::string text;      // as it was reached, ending with "/"
  int fd;
  int holds;             // HoldFolder calls not yet released
};

// Never destroyed: static objects (the front end's configuration) release
// their folders while the process exits.
std::vector<HeldFolder>& Held() {
  static std::vector<HeldFolder>* held = new std::vector<HeldFolder>;
  return *held;
}

// The held folder that holds `path` (the longest), or NULL.
const HeldFolder* HeldHolding(const std::string& path) {
  const HeldFolder* best = nullptr;
  for (const HeldFolder& folder : Held()) {
    if ((!best || folder.text.size() > best->text.size()) && IsInsideFolder(path, folder.text)) best = &folder;
  }
  return best;
}

// The pieces of `text` between "/" separators, empty ones left out.
std::deque<std::string> Pieces(const std::string& text) {
  std::deque<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The most links one configured path may pass, as the system's own limit.
const int kMaxLinks = 40;

// Opens the folder `path` piece by piece from the root (a relative path from
// the working folder), as the system would resolve it, but a link is
// followed only when root or this process's user owns it, or when no other
// account can change the folder that holds it. With `everyFolder`, every
// folder on the way must be one that no other account can change
// (WhyAnotherAccountCanChange, the sticky bit keeping others away from
// what root and this process's user have in it): each folder in which a
// name is looked up, those that hold a link included, and the folder
// reached; a refusal leaves `failed` empty and `cause` naming the folder
// and why. Only one descriptor is open at a time (and the entry looked at
// in it). The folder's descriptor, with its text in `reached`; -1 with
// errno, `failed` and `cause` otherwise.
int OpenOwnedWay(const std::string& path, std::string& reached, std::string& failed, std::string& cause,
                 bool everyFolder) {
  std::string whole = path;
  if (whole.empty()) {
    errno = ENOENT;
    failed = path;
    cause = std::strerror(errno);
    return -1;
  }
  if (whole[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      failed = path;
      cause = std::strerror(errno);
      return -1;
    }
    whole = std::string(cwd) + "/" + whole;
  }
  std::deque<std::string> pieces = Pieces(whole);
  std::vector<std::string> names;  // the pieces of the folder reached so far
  auto here = [&names] {
    std::string text = "/";
    for (const std::string& name : names) text += name + "/";
    return text;
  };
  auto fail = [&](int fd, const std::string& at, int error, const std::string& why) {
    if (fd >= 0) close(fd);
    failed = at;
    cause = why.empty() ? std::strerror(error) : why;
    errno = error;
    return -1;
  };
  // A folder that another account can change, when every folder counts:
  // what lies in it (the entry looked at, the folder reached) could be
  // another's by the time it is used.
  auto changeable = [&](int folder) {
    return everyFolder ? WhyAnotherAccountCanChange(folder, here(), true) : std::string();
  };
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(-1, "/", errno, "");
  int links = 0;
  while (!pieces.empty()) {
    const std::string name = pieces.front();
    pieces.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (names.empty()) continue;
      const int above = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (above < 0) return fail(fd, here() + "..", errno, "");
      close(fd);
      fd = above;
      names.pop_back();
      continue;
    }
    const std::string at = here() + name;
    const int next = openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(fd, at, errno, "");
    struct stat info;
    if (fstat(next, &info) != 0) {
      const int error = errno;
      close(next);
      return fail(fd, at, error, "");
    }
    if (S_ISLNK(info.st_mode)) {
      // The link itself is what was looked at: its owner and its target
      // are read through the one descriptor, so no swap comes between. A
      // link of another account is followed only where no other account
      // can change the folder that holds it (the sticky bit keeps no
      // entry's owner out): there its owner cannot replace it either.
      if (info.st_uid != 0 && info.st_uid != geteuid() &&
          !WhyAnotherAccountCanChange(fd, here(), false).empty()) {
        close(next);
        return fail(fd, at, EPERM,
                    "a link that another account (uid " + std::to_string(info.st_uid) +
                        ") owns is in its place, which is not followed");
      }
      const std::string why = changeable(fd);
      if (!why.empty()) {
        close(next);
        return fail(fd, "", EPERM, why);
      }
      char target[PATH_MAX];
      const ssize_t length = readlinkat(next, "", target, sizeof target);
      const int error = errno;
      close(next);
      if (length < 0) return fail(fd, at, error, "");
      if (length == static_cast<ssize_t>(sizeof target)) return fail(fd, at, ENAMETOOLONG, "");
      if (++links > kMaxLinks) return fail(fd, at, ELOOP, "too many levels of links");
      const std::string text(target, static_cast<size_t>(length));
      std::deque<std::string> more = Pieces(text);
      pieces.insert(pieces.begin(), more.begin(), more.end());
      if (!text.empty() && text[0] == '/') {
        const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return fail(fd, "/", errno, "");
        close(fd);
        fd = root;
        names.clear();
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      close(next);
      return fail(fd, at, ENOTDIR, "");
    }
    const std::string why = changeable(fd);
    if (!why.empty()) {
      close(next);
      return fail(fd, "", EPERM, why);
    }
    close(fd);
    fd = next;
    names.push_back(name);
  }
  const std::string why = changeable(fd);
  if (!why.empty()) return fail(fd, "", EPERM, why);
  const int folder = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int error = errno;
  close(fd);
  reached = here();
  if (folder < 0) {
    failed = reached;
    cause = std::strerror(error);
    errno = error;
  }
  return folder;
}

// Holds the folder open as `fd`, reached as `reached` under the spelling
// `path` (HoldFolder); `sameOnly`: a folder held already under that text
// must be this one (else false with ESTALE).
bool Hold(const std::string& path, int fd, const std::string& reached, bool sameOnly, std::string& resolved,
          std::string& failed, std::string& cause) {
  resolved = reached;
  if (reached == "/") {
    close(fd);
    return true;
  }
  for (HeldFolder& folder : Held()) {
    if (folder.text != reached) continue;
    struct stat held, opened;
    const bool same = fstat(folder.fd, &held) == 0 && fstat(fd, &opened) == 0 &&
                      held.st_dev == opened.st_dev && held.st_ino == opened.st_ino;
    close(fd);
    if (sameOnly && !same) {
      failed = reached;
      cause = "another folder than the one held under this name since the run started is in its place";
      errno = ESTALE;
      return false;
    }
    ++folder.holds;
    return true;
  }
  Held().push_back(HeldFolder{path, reached, fd, 1});
  return true;
}

}  // namespace

bool HoldFolder(const std::string& path, std::string& resolved, std::string& failed, std::string& cause) {
  for (HeldFolder& folder : Held()) {
    if (folder.spelling == path || folder.text == path) {
      resolved = folder.text;
      ++folder.holds;
      return true;
    }
  }
  std::string reached;
  const int fd = OpenOwnedWay(path, reached, failed, cause, false);
  if (fd < 0) return false;
  return Hold(path, fd, reached, false, resolved, failed, cause);
}

bool HoldUnchangeableFolder(const std::string& path, std::string& resolved, std::string& failed,
                            std::string& cause) {
  std::string reached;
  const int fd = OpenOwnedWay(path, reached, failed, cause, true);
  if (fd < 0) return false;
  return Hold(path, fd, reached, true, resolved, failed, cause);
}

void ReleaseHeldFolder(const std::string& resolved) {
  std::vector<HeldFolder>& held = Held();
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i].text != resolved) continue;
    if (--held[i].holds > 0) return;
    close(held[i].fd);
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

std::string HeldFolderSpelled(const std::string& path) {
  for (const HeldFolder& folder : Held()) {
    if (folder.spelling == path || folder.text == path) return folder.text;
  }
  return "";
}

std::string HeldFolderOf(const std::string& path) {
  const HeldFolder* folder = HeldHolding(path);
  return folder ? folder->text : std::string();
}

size_t HeldFolderCount() { return Held().size(); }

PathPlace::PathPlace(const std::string& path) {
  std::string whole = path;
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  const HeldFolder* holding = HeldHolding(whole + "/");
  if (!holding) {
    name_ = path;
    return;
  }
  held_ = true;
  if (whole + "/" == holding->text) {
    name_ = ".";
    if (!folder_.Open(holding->text, holding->text)) error_ = errno;
    return;
  }
  const std::string::size_type slash = whole.rfind('/');
  name_ = whole.substr(slash + 1);
  if (!folder_.Open(holding->text, whole.substr(0, slash + 1))) error_ = errno;
}

bool PathPlace::Reached() const {
  if (error_ == 0) return true;
  errno = error_;
  return false;
}

int PathPlace::at() const { return folder_.IsOpen() ? folder_.fd() : AT_FDCWD; }

ReadAnchors::ReadAnchors(const std::vector<std::string>& folders) : kept_(ReadFolders().size()) {
  for (const std::string& folder : folders) {
    if (folder != "/" && IsInsideFolder(folder, folder)) ReadFolders().push_back(folder);
  }
}

ReadAnchors::~ReadAnchors() { ReadFolders().resize(kept_); }

std::string ReadAnchors::AnchorOf(const std::string& path) {
  std::string best = HeldFolderOf(path);
  for (const std::string& folder : ReadFolders()) {
    if (folder.size() > best.size() && IsInsideFolder(path, folder)) best = folder;
  }
  return best;
}

int OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  const std::string anchor = ReadAnchors::AnchorOf(path);
  if (!anchor.empty()) {
    const std::string::size_type slash = path.rfind('/');
    FolderHandle folder;
    if (!folder.Open(anchor, path.substr(0, slash + 1))) return -1;
    return folder.OpenFile(path.substr(slash + 1), flags, mode);
  }
  const int fd = open(path.c_str(), flags | kFileFlags, mode);
  return fd < 0 ? -1 : KeepRegular(fd);
}

FILE* OpenStream(const std::string& path, int flags, const char* mode) {
  const int fd = HeldFolderOf(path).empty() ? open(path.c_str(), flags | O_CLOEXEC, 0666)
                                            : OpenRegularFile(path, flags, 0666);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, mode);
  if (!stream) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return stream;
}

FolderHandle::~FolderHandle() { Close(); }

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

bool FolderHandle::Fail(const std::string& path) const {
  const int saved = errno;
  failed_ = path;
  errno = saved;
  return false;
}

void FolderHandle::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool FolderHandle::Open(const std::string& anchor, const std::string& path, bool create) {
  Close();
  const std::string top = WithSlash(anchor);
  const std::string whole = WithSlash(path);
  if (!IsInsideFolder(whole, top)) {
    errno = EINVAL;
    return Fail(path);
  }
  std::string reached = top;
  size_t start = top.size();
  int fd;
  if (const HeldFolder* holding = HeldHolding(whole)) {
    // Held since the run started: reached through its descriptor, whatever
    // its name leads to now; every piece below without following a link.
    fd = openat(holding->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(holding->text);
    reached = holding->text;
    start = reached.size();
  } else {
    std::string topText = top;
    while (topText.size() > 1 && topText.back() == '/') topText.pop_back();
    // The anchor is the configured folder: a link there is the operator's.
    fd = open(topText.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(topText);
  }
  while (start < whole.size()) {
    const size_t end = whole.find('/', start);
    const std::string name = whole.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    int child = OpenFolderAt(fd, name);
    if (child < 0 && errno == ENOENT && create) {
      if (mkdirat(fd, name.c_str(), 0777) == 0) {
        // The new entry must not vanish with what is later written below it.
        if (fsync(fd) != 0) {
          const int saved = errno;
          close(fd);
          errno = saved;
          return Fail(reached + name);
        }
      } else if (errno != EEXIST) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return Fail(reached + name);
      }
      child = OpenFolderAt(fd, name);
    }
    const int saved = errno;
    close(fd);
    if (child < 0) {
      errno = saved;
      return Fail(reached + name);
    }
    fd = child;
    reached += name + "/";
  }
  fd_ = fd;
  path_ = reached;
  return true;
}

bool FolderHandle::OpenChild(const FolderHandle& parent, const std::string& name) {
  Close();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return Fail(parent.path_ + name);
  }
  const int child = OpenFolderAt(parent.fd_, name);
  if (child < 0) return Fail(parent.path_ + name);
  fd_ = child;
  path_ = parent.path_ + name + "/";
  return true;
}

bool FolderHandle::Stat(const std::string& name, struct stat& info) const {
  return fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

int FolderHandle::OpenFile(const std::string& name, int flags, mode_t mode) const {
  // What is there is looked at first, so that a FIFO or a device is never
  // opened at all (opening one can wait or act).
  struct stat info;
  if (Stat(name, info)) {
    if (S_ISLNK(info.st_mode)) {
      errno = ELOOP;
      Fail(path_ + name);
      return -1;
    }
    if (!S_ISREG(info.st_mode)) {
      errno = S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
      Fail(path_ + name);
      return -1;
    }
  } else if (errno != ENOENT) {
    Fail(path_ + name);
    return -1;
  }
  const int fd = openat(fd_, name.c_str(), flags | O_NOFOLLOW | kFileFlags, mode);
  // The name may have been swapped since it was looked at.
  if (fd < 0 || KeepRegular(fd) < 0) {
    Fail(path_ + name);
    return -1;
  }
  return fd;
}

bool FolderHandle::Rename(const std::string& name, const FolderHandle& to, const std::string& toName) const {
  return renameat(fd_, name.c_str(), to.fd_, toName.c_str()) == 0;
}

bool FolderHandle::Unlink(const std::string& name) const {
  struct stat info;
  if (!Stat(name, info)) return false;
  if (S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return unlinkat(fd_, name.c_str(), 0) == 0;
}

bool FolderHandle::RemoveTree(const std::string& name) const {
  struct stat info;
  if (!Stat(name, info)) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT;
  struct stat own;
  if (fstat(fd_, &own) != 0) return false;
  if (info.st_dev != own.st_dev) {
    errno = EXDEV;
    return false;
  }
  FolderHandle child;
  if (!child.OpenChild(*this, name)) return false;
  // The folder entered must be the one looked at: not swapped meanwhile.
  struct stat opened;
  if (fstat(child.fd_, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
    errno = ESTALE;
    return false;
  }
  if (!child.RemoveContents()) return false;
  return RemoveEmptyFolder(name) || errno == ENOENT;
}

bool FolderHandle::RemoveEmptyFolder(const std::string& name) const {
  return unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0;
}

bool FolderHandle::RemoveContents() const {
  const int listing = dup(fd_);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (!dir) {
    const int saved = errno;
    if (listing >= 0) close(listing);
    errno = saved;
    return false;
  }
  rewinddir(dir);
  std::vector<std::string> names;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // What can go goes; the first failure is the one reported.
  int failure = 0;
  for (const std::string& name : names) {
    if (!RemoveTree(name) && failure == 0) failure = errno;
  }
  errno = failure;
  return failure == 0;
}

bool FolderHandle::Sync() const { return fsync(fd_) == 0; }

bool ResolveAnchor(const std::string& path, std::string& resolved) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return false;
  resolved = WithSlash(buffer);
  return true;
}

std::string FileErrorText(int error) {
  switch (error) {
    case ELOOP:
      return "a link is in its place, which is not followed";
    case ENOTDIR:
      return "a file other than a folder is in the place of a folder";
    case ENXIO:
      return "a FIFO, socket or device is in its place, which is not opened";
    default:
      return std::strerror(error);
  }
}
