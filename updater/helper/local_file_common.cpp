#include "updater/helper/local_file_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "updater/core/Log.h"
#include "updater/helper/FolderHandle.h"
#include "updater/helper/LocalFile.h"

namespace {

const char kSource[] = "helper/local_file_common";
const char kListingSource[] = "helper/linux/local_file";
const char kUpdateRootVariable[] = "%UpdateRoot%";

bool IsVariablePiece(const std::string& piece) {
  return piece.size() >= 2 && piece.front() == '%' && piece.back() == '%';
}

// Removes the first of each pair of "/" unless a ":" precedes the pair, so
// the "://" of a URL stays. One pass: a "/" is dropped when another follows
// it and the text kept so far does not end with ":".
void CollapseSeparators(std::string& path) {
  std::string kept;
  kept.reserve(path.size());
  for (std::string::size_type i = 0; i < path.size(); ++i) {
    const bool doubled = path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/';
    if (doubled && (kept.empty() || kept.back() != ':')) continue;
    kept.push_back(path[i]);
  }
  path.swap(kept);
}

// Removes each whole ".." piece with the named piece before it, in one pass
// over a text that ends with "/". A "." piece names no folder: it is dropped
// and never counted, so "./../x" is "../x" and "a/./../../x" is "../x". The
// empty piece of a URL's "//" (the only one left once separators are
// collapsed) stays, and nothing before it may be removed: it roots the text
// as the leading "/" of an absolute path does. In a rooted text a ".." with
// nothing left to remove stops the walk: "/.." and all after it stay (but for
// "." pieces). In a relative path such a ".." stays and the walk goes on
// ("../../x" keeps both), and a path that cancels out entirely is the current
// folder "./", never the empty text.
void CollapseParents(std::string& path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::string kept = rooted ? "/" : "";
  std::vector<std::string::size_type> removable;  // where each named piece starts in `kept`
  bool stopped = false;
  std::string::size_type start = kept.size();
  while (start < path.size()) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size() - 1;  // not reached: the text ends with "/"
    const std::string::size_type length = end - start;
    const bool dot = length == 1 && path[start] == '.';
    const bool parent = length == 2 && path.compare(start, 2, "..") == 0;
    if (dot) {
      // names no folder
    } else if (parent && !stopped) {
      if (!removable.empty()) {
        kept.resize(removable.back());
        removable.pop_back();
      } else {
        stopped = rooted;  // a relative path keeps its leading ".." and goes on
        kept += "../";
      }
    } else {
      if (!stopped && length == 0) {
        removable.clear();
        rooted = true;
      } else if (!stopped) {
        removable.push_back(kept.size());
      }
      kept.append(path, start, end + 1 - start);
    }
    start = end + 1;
  }
  if (kept.empty()) kept = "./";
  path.swap(kept);
}

// mkdir of `path` (mode 0777 before the umask); below a held folder made in
// the folder reached from its descriptor.
bool MakeFolder(const std::string& path) {
  const PathPlace place(path);
  return place.Reached() && mkdirat(place.at(), place.name(), 0777) == 0;
}

// Where a folder walk stands: one open descriptor on the current folder, and
// for it and every folder above it the identity (device and inode) and the
// length of its text. Going down opens one name below the current folder and
// never follows a link; going up opens ".." and checks that it is the folder
// the walk came from, so a folder that is moved or swapped for a link while
// the walk is inside it never leads the walk out of the tree. Only one
// descriptor is open at any time, whatever the depth.
class FolderWalk {
 public:
  FolderWalk() = default;
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;
  ~FolderWalk() {
    if (fd_ >= 0) close(fd_);
  }

  // Opens the top folder, named by `text` (ending with "/"). A link in its
  // last element is refused (errno ELOOP or ENOTDIR).
  bool Open(const std::string& text) {
    std::string::size_type length = text.size();
    while (length > 1 && text[length - 1] == '/') --length;
    const PathPlace place(text.substr(0, length));
    if (!place.Reached()) return false;
    fd_ = openat(place.at(), place.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat info;
    if (fstat(fd_, &info) != 0) return false;
    text_ = text;
    levels_.push_back(Level{info.st_dev, info.st_ino, text_.size()});
    return true;
  }

  // Enters the folder `name` of the current folder; it must still be the
  // folder with the identity listed (errno ESTALE otherwise).
  bool Down(const std::string& name, dev_t device, ino_t inode) {
    const int child = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return false;
    struct stat info;
    if (fstat(child, &info) != 0 || info.st_dev != device || info.st_ino != inode) {
      close(child);
      errno = ESTALE;
      return false;
    }
    close(fd_);
    fd_ = child;
    text_ += name + "/";
    levels_.push_back(Level{device, inode, text_.size()});
    return true;
  }

  // Returns to the folder above (errno ESTALE when ".." is another folder,
  // which means the current one was moved).
  bool Up() {
    const Level& parent = levels_[levels_.size() - 2];
    const int above = openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (above < 0) return false;
    struct stat info;
    if (fstat(above, &info) != 0 || info.st_dev != parent.device || info.st_ino != parent.inode) {
      close(above);
      errno = ESTALE;
      return false;
    }
    close(fd_);
    fd_ = above;
    levels_.pop_back();
    text_.resize(levels_.back().text_length);
    return true;
  }

  int fd() const { return fd_; }
  // 0 at the top folder.
  size_t depth() const { return levels_.size() - 1; }
  // The text of the current folder: the top's text and the names below it,
  // each followed by "/".
  const std::string& text() const { return text_; }
  // The name of the current folder in the folder above (not for the top).
  std::string name() const {
    const std::string::size_type start = levels_[levels_.size() - 2].text_length;
    return text_.substr(start, text_.size() - 1 - start);
  }
  bool IsSameFolder(const struct stat& info) const {
    return info.st_dev == levels_.back().device && info.st_ino == levels_.back().inode;
  }

 private:
  struct Level {
    dev_t device;
    ino_t inode;
    std::string::size_type text_length;
  };

  int fd_ = -1;
  std::string text_;
  std::vector<Level> levels_;
};

// One entry of a tree listed for cleaning.
struct TreeEntry {
  std::string name;
  size_t depth;  // 1 for an entry of the top folder
  bool is_folder;
  dev_t device;
  ino_t inode;
};

// Appends the entries of the walk's current folder, in the order the system
// lists them; an entry that cannot be examined is skipped with a line.
bool ReadFolder(const FolderWalk& walk, std::vector<TreeEntry>& entries, Log* log) {
  const int fd = dup(walk.fd());
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    if (fd >= 0) close(fd);
    return false;
  }
  rewinddir(dir);
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (fstatat(walk.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      TraceWrite(log, kListingSource, "%s", ("Failed to stat (" + walk.text() + name + ")\n").c_str());
      continue;
    }
    entries.push_back(TreeEntry{name, walk.depth() + 1, S_ISDIR(info.st_mode), info.st_dev, info.st_ino});
  }
  const int read_errno = errno;
  closedir(dir);
  errno = read_errno;
  return read_errno == 0;
}

// Lists the whole tree below the walk's top folder in pre-order (a folder
// before its content), each folder read once. The walk ends at the top
// folder. False, with the listing's line, when a folder cannot be read.
bool ListTree(FolderWalk& walk, std::vector<TreeEntry>& tree, Log* log) {
  // The entries of each folder on the way down that are still to be visited.
  struct Pending {
    std::vector<TreeEntry> entries;
    size_t next;
  };
  std::vector<Pending> pending(1, Pending{{}, 0});
  if (!ReadFolder(walk, pending.back().entries, log)) {
    TraceWrite(log, kListingSource, "%s", ("Failed to open dir (" + walk.text() + ")\n").c_str());
    return false;
  }
  while (!pending.empty()) {
    Pending& level = pending.back();
    if (level.next == level.entries.size()) {
      pending.pop_back();
      if (!pending.empty() && !walk.Up()) {
        TraceWrite(log, kListingSource, "%s", ("Failed to open dir (" + walk.text() + "..)\n").c_str());
        return false;
      }
      continue;
    }
    const TreeEntry entry = level.entries[level.next++];
    tree.push_back(entry);
    if (!entry.is_folder) continue;
    const std::string folder = walk.text() + entry.name + "/";
    pending.push_back(Pending{{}, 0});
    if (!walk.Down(entry.name, entry.device, entry.inode) || !ReadFolder(walk, pending.back().entries, log)) {
      TraceWrite(log, kListingSource, "%s", ("Failed to open dir (" + folder + ")\n").c_str());
      return false;
    }
  }
  return true;
}

// Leaves the walk's current folder and removes it from the folder above.
bool RemoveCurrentFolder(FolderWalk& walk, Log* log) {
  const std::string name = walk.name();
  const std::string folder = walk.text();
  if (!walk.Up()) {
    const std::string parent = folder.substr(0, folder.size() - name.size() - 1);
    TraceWrite(log, kSource, "Error removing path '%s', element '%s', last error %d", parent.c_str(),
               folder.c_str(), errno);
    return false;
  }
  return UnlinkAt(walk.fd(), name, folder, log);
}

// Removes a listed tree bottom-up, by the names listed and relative to the
// open folder that holds each one. Stops at the first entry that cannot be
// removed; the walk then stands where it stopped.
bool RemoveTree(FolderWalk& walk, const std::vector<TreeEntry>& tree, Log* log) {
  for (const TreeEntry& entry : tree) {
    while (walk.depth() >= entry.depth) {
      if (!RemoveCurrentFolder(walk, log)) return false;
    }
    const std::string path = walk.text() + entry.name;
    const bool removed = entry.is_folder ? walk.Down(entry.name, entry.device, entry.inode)
                                         : UnlinkAt(walk.fd(), entry.name, path, log);
    if (!removed) {
      TraceWrite(log, kSource, "Error removing path '%s', element '%s', last error %d", walk.text().c_str(),
                 path.c_str(), errno);
      return false;
    }
  }
  while (walk.depth() > 0) {
    if (!RemoveCurrentFolder(walk, log)) return false;
  }
  return true;
}

}  // namespace

int IsFolder(const char* path) {
  const PathPlace place(path);
  const int fd = place.Reached() ? openat(place.at(), place.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                                                          (place.held() ? O_NOFOLLOW : 0))
                                 : -1;
  if (fd >= 0) {
    close(fd);
    return 1;
  }
  return errno == ENOTDIR ? 0 : 2;
}

bool IsFolderPath(const std::string& path) {
  if (path.empty() || path.back() == '/' || path.back() == '\\') return true;
  const PathPlace place(path);
  struct stat info;
  return place.Reached() &&
         fstatat(place.at(), place.name(), &info, place.held() ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
         S_ISDIR(info.st_mode);
}

std::string GetBaseName(const std::string& path) {
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  // The POSIX form (libgen.h) may change its argument, hence the copy.
  return std::string(::basename(&copy[0]));
}

bool CopyFileContent(const std::string& source, const std::string& target, Log* log) {
  std::vector<unsigned char> content;
  if (!LocalFile(STRING(source), log).Read(content)) {
    TraceWrite(log, kSource, "Failed to copy file, because can not read source file '%s', last error %d",
               source.c_str(), errno);
    return false;
  }
  // Below a held folder the target is reached from its descriptor and is
  // never a link, FIFO or device.
  FILE* file = OpenStream(target, O_WRONLY | O_CREAT | O_TRUNC, "wb");
  if (!file) {
    TraceWrite(log, kSource, "Failed to copy file, because can not open destination file '%s', last error %d",
               target.c_str(), errno);
    return false;
  }
  // A short write (a full disk) must not pass as a complete copy.
  bool written = content.empty() || fwrite(&content[0], 1, content.size(), file) == content.size();
  int saved_errno = errno;
  if (fclose(file) != 0 && written) {
    written = false;
    saved_errno = errno;
  }
  if (!written) {
    TraceWrite(log, kSource,
               "Failed to copy file, because can not write destination file '%s', last error %d",
               target.c_str(), saved_errno);
    errno = saved_errno;
    return false;
  }
  return true;
}

bool CleanFolder(const STRING& folder, Log* log) {
  std::string text = folder.GetString();
  // The empty text names no folder (with its closing "/" it would name the
  // root): like a folder that cannot be read, there is nothing to clean.
  if (text.empty() || !LocalFile(folder, log).IsReadable()) return true;
  // Entry paths are the folder text followed by the name: without the
  // closing "/" they would name the folder's siblings.
  if (text.back() != '/') text += "/";

  // The whole tree is listed before anything is removed, so a folder that
  // cannot be read leaves the tree as it was.
  FolderWalk walk;
  std::vector<TreeEntry> tree;
  bool listed = walk.Open(text);
  if (!listed) {
    TraceWrite(log, kListingSource, "%s", ("Failed to open dir (" + text + ")\n").c_str());
  } else {
    // Whatever text names it ("/", "/tmp/..", "./" at the root), the root
    // folder is never removed.
    struct stat root;
    if (stat("/", &root) == 0 && walk.IsSameFolder(root)) {
      TraceWrite(log, kSource, "Cleaning folder: refusing to remove the root folder '%s'", text.c_str());
      return false;
    }
    listed = ListTree(walk, tree, log);
  }
  if (!listed) {
    TraceWrite(log, kSource, "Cleaning folder: error reading content of folder '%s'", text.c_str());
    return false;
  }
  return RemoveTree(walk, tree, log) && LocalFile(STRING(text), log).Unlink();
}

bool CreatePath(const STRING& path, Log* log) {
  const std::string text = path.GetString();
  if (text.size() >= PATH_MAX) {
    TraceWrite(log, kSource, "Failed to create folder '%s', last error '%d'", text.c_str(), ENAMETOOLONG);
    errno = ENAMETOOLONG;
    return false;
  }
  // Back from the whole path to the first folder that exists or can be
  // made, then forward again making each missing one.
  std::vector<std::string::size_type> missing;  // lengths of the missing folders, longest first
  std::string::size_type length = text.size();
  for (;;) {
    const std::string folder = text.substr(0, length);
    if (LocalFile(STRING(folder), log).IsReadable() || MakeFolder(folder)) break;
    std::string::size_type separator = folder.rfind('/');
    if (separator == std::string::npos) separator = folder.rfind('\\');
    if (separator == std::string::npos) {
      TraceWrite(log, kSource, "Failed to create path recursively '%s', last error '%d'", folder.c_str(), errno);
      return false;
    }
    missing.push_back(length);
    length = separator;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string folder = text.substr(0, *it);
    if (!LocalFile(STRING(folder), log).IsReadable() && !MakeFolder(folder)) {
      TraceWrite(log, kSource, "Failed to create folder '%s', last error '%d'", folder.c_str(), errno);
      return false;
    }
  }
  return true;
}

void ExpandPath(STRING& path, const MapStringStringWrapper& variables) {
  std::string text = path.GetString();
  if (text.empty()) {
    path = STRING("/");
    return;
  }
  // Two leading backslashes (a network share) stay; every other one is a
  // separator.
  std::string::size_type first = (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') ? 2 : 0;
  for (std::string::size_type i = first; i < text.size(); ++i) {
    if (text[i] == '\\') text[i] = '/';
  }

  std::string result = text[0] == '/' ? "/" : "";
  std::vector<STRING> pieces;
  STRING(text).Split(pieces, '/');
  for (const STRING& piece_text : pieces) {
    const std::string piece = piece_text.GetString();
    if (piece.empty()) {
      result += "/";
    } else if (IsVariablePiece(piece)) {
      STRING value;
      if (variables.Find(piece_text, value) && value != "") {
        result += value.GetString();
      } else if (variables.Find(STRING(kUpdateRootVariable), value)) {
        result += value.GetString();
      }
      result += "/";
    } else {
      result += piece + "/";
    }
  }

  CollapseSeparators(result);
  if (result.empty() || result.back() != '/') result += "/";
  CollapseParents(result);
  path = STRING(result);
}

void ExpandPathText(std::string& path, const MapStringStringWrapper& variables) {
  STRING text(path);
  ExpandPath(text, variables);
  path = text.GetString();
}

bool EnumerateFolder(const STRING& folder, std::vector<STRING>& entries, Log* log, bool with_folders) {
  const std::string folder_text = folder.GetString();
  // Below a held folder the folder is reached from its descriptor, with no
  // link on the way, and its entries are examined relative to it.
  const PathPlace place(folder_text);
  const int fd = place.Reached() ? openat(place.at(), place.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                                                          (place.held() ? O_NOFOLLOW : 0))
                                 : -1;
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    if (fd >= 0) close(fd);
    TraceWrite(log, kListingSource, "%s", ("Failed to open dir (" + folder_text + ")\n").c_str());
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder_text + name;
    struct stat info;
    // A link is listed as itself and never followed into a folder.
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      TraceWrite(log, kListingSource, "%s", ("Failed to stat (" + folder_text + name + ")\n").c_str());
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      entries.push_back(STRING(path));
      continue;
    }
    if (with_folders) entries.push_back(STRING(path));
    if (!EnumerateFolder(STRING(path + "/"), entries, log, with_folders)) {
      ok = false;
      break;
    }
  }
  closedir(dir);
  return ok;
}

namespace {

// The largest file ReadWhole reads: a database file of 20,000 accounts
// takes about 1 MiB.
const size_t kMaxFile = 256u << 20;

}  // namespace

bool ReadWhole(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  struct stat info;
  if (fstat(fd, &info) == 0 && info.st_size > 0 && static_cast<uint64_t>(info.st_size) < kMaxFile)
    text.reserve(static_cast<size_t>(info.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text.size() + static_cast<size_t>(got) > kMaxFile) {
      const int error = got < 0 ? errno : EFBIG;
      close(fd);
      errno = error;
      return false;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}
