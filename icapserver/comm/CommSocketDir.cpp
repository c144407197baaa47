// Private directories for the library's socket paths: a socket that carries
// scan requests must not be reachable by every local user.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "icapserver/comm/CommPrivate.h"

namespace {

const char* TempBase() {
  for (const char* name : {"TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value && *value && access(value, R_OK | W_OK) == 0) return value;
  }
  return "/tmp";
}

}  // namespace

int Comm_Private_Dir_Create(char* out, size_t out_size) {
  std::string pattern = std::string(TempBase()) + "/vantor-comm-XXXXXX";
  if (pattern.size() + 1 > out_size) return COMM_SYSTEM;
  std::strcpy(out, pattern.c_str());
  // mkdtemp makes the directory with mode 0700.
  if (mkdtemp(out) == nullptr) {
    out[0] = '\0';
    return COMM_SYSTEM;
  }
  return COMM_OK;
}

int Comm_Private_Dir_Open(const char* dir) {
  if (dir == nullptr || *dir == '\0') {
    errno = ENOENT;
    return -1;
  }
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A folder that this user may not read is someone else's, or open to
    // others, only when its status says so; else the refusal comes from a
    // folder above it and tells nothing of this one.
    struct stat st;
    if (errno == EACCES && fstatat(AT_FDCWD, dir, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_uid != geteuid() || (st.st_mode & 077) != 0))
      errno = EPERM;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Nothing was learnt of the folder: the status call's own error.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

int Comm_Private_Dir_Is_Foreign(int error) { return error == ELOOP || error == ENOTDIR || error == EPERM ? 1 : 0; }

void Comm_Private_Dir_Clear(int dir_fd, const char* keep) {
  // A descriptor of its own for the listing, so that dir_fd keeps its place.
  const int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* d = fdopendir(list_fd);
  if (d == nullptr) {
    close(list_fd);
    return;
  }
  while (struct dirent* entry = readdir(d)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (keep != nullptr && std::strcmp(entry->d_name, keep) == 0) continue;
    struct stat st;
    // Only the sockets the library left; anything else keeps the directory.
    if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
      unlinkat(dir_fd, entry->d_name, 0);
  }
  closedir(d);
}

int Comm_Private_Socket_Remove(const char* path) {
  if (path == nullptr) return COMM_NOT_FOUND;
  // No allocation: the folder's part is copied to the stack.
  const char* slash = std::strrchr(path, '/');
  char dir[PATH_MAX];
  if (slash == nullptr || slash == path || slash[1] == '\0') return COMM_NOT_FOUND;
  const size_t length = static_cast<size_t>(slash - path);
  if (length >= sizeof(dir)) return COMM_SYSTEM;
  std::memcpy(dir, path, length);
  dir[length] = '\0';
  const int fd = Comm_Private_Dir_Open(dir);
  if (fd < 0) return errno == ENOENT ? COMM_NOT_FOUND : COMM_SYSTEM;
  struct stat st;
  int rc = COMM_NOT_FOUND;
  if (fstatat(fd, slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
    rc = unlinkat(fd, slash + 1, 0) == 0 ? COMM_OK : COMM_SYSTEM;
  close(fd);
  return rc;
}

int Comm_Private_Dir_Remove(const char* dir) {
  const int fd = Comm_Private_Dir_Open(dir);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return COMM_NOT_FOUND;
    if (Comm_Private_Dir_Is_Foreign(error)) return COMM_SYSTEM;
    // Not opened for a passing reason (a full descriptor table): an empty
    // folder still goes when its status shows it to be this user's private
    // one, as rmdir removes no link and no folder with anything inside.
    struct stat st;
    if (fstatat(AT_FDCWD, dir, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      errno = error;
      return COMM_SYSTEM;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      errno = S_ISDIR(st.st_mode) ? EPERM : S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return COMM_SYSTEM;
    }
    if (rmdir(dir) == 0) return COMM_OK;
    errno = error;
    return COMM_SYSTEM;
  }
  Comm_Private_Dir_Clear(fd, nullptr);
  // The directory itself goes only while its name still leads to the one
  // that was emptied.
  struct stat opened;
  struct stat named;
  const bool same = fstat(fd, &opened) == 0 && lstat(dir, &named) == 0 && opened.st_dev == named.st_dev &&
                    opened.st_ino == named.st_ino;
  close(fd);
  return same && rmdir(dir) == 0 ? COMM_OK : COMM_SYSTEM;
}
