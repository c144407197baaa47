/*
 * Reads and writes whole files as C strings, with small helpers for text and paths. Both file
 * functions open through OpenPlaced, loop over partial transfers and close through CloseQuietly on
 * a failed transfer, so errno still tells the first cause. Buffers handed out come from malloc and
 * belong to the caller.
 */
#include "updater/frontend/TextFileUtils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "updater/helper/FolderHandle.h"

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Closes `fd` keeping the errno of an earlier failure.
void CloseQuietly(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// open of `path` (mode 0644 when created); below a held folder reached from
// its descriptor, and never through a link.
int OpenPlaced(const char* path, int open_flags) {
  const PathPlace place(path);
  if (!place.Reached()) return -1;
  // Outside a held folder the caller's flags stand as given, so a link there is followed unless
  // they forbid it.
  if (place.held()) open_flags |= O_NOFOLLOW;
  return (open_flags & O_CREAT) ? openat(place.at(), place.name(), open_flags, 0644)
                                : openat(place.at(), place.name(), open_flags);
}

}  // namespace

bool IsEmptyText(const char* text) { return text == nullptr || text[0] == '\0'; }

// Returns the byte count, or -1 with `*text` untouched. An empty file is a success: 0 and an
// allocated "".
int ReadWholeFile(const char* path, int open_flags, char** text) {
  if (IsEmptyText(path) || !text) return -1;
  // O_NONBLOCK keeps a read-only open of a FIFO from waiting for a writer; the lseek below then
  // rejects it.
  int fd = OpenPlaced(path, open_flags | O_NONBLOCK);
  if (fd < 0) return -1;
  off_t end = lseek(fd, 0, SEEK_END);
  // The result is an int, so the size must stay below INT_MAX with its NUL.
  if (end < 0 || end >= static_cast<off_t>(INT_MAX) || lseek(fd, 0, SEEK_SET) != 0) {
    CloseQuietly(fd);
    return -1;
  }
  size_t size = static_cast<size_t>(end);
  char* buffer = static_cast<char*>(std::malloc(size + 1));
  if (!buffer) {
    CloseQuietly(fd);
    return -1;
  }
  size_t done = 0;
  // Reads no more than the size measured above, so bytes appended meanwhile are left out.
  while (done < size) {
    ssize_t got = read(fd, buffer + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::free(buffer);
      CloseQuietly(fd);
      return -1;
    }
    if (got == 0) break;  // the file became shorter
    done += static_cast<size_t>(got);
  }
  buffer[done] = '\0';
  if (close(fd) != 0) {
    std::free(buffer);
    return -1;
  }
  *text = buffer;
  return static_cast<int>(done);
}

// Returns 0, -2 when the open fails with ENOENT, or -1 otherwise. Truncation is up to
// `open_flags`: without O_TRUNC, writing "ab" over "wxyz" leaves "abyz". A null `text` writes
// nothing, but the open still takes effect.
int WriteWholeFile(const char* path, int open_flags, const char* text) {
  if (IsEmptyText(path)) return -1;
  int fd = OpenPlaced(path, open_flags);
  if (fd < 0) return errno == ENOENT ? -2 : -1;
  size_t size = text ? std::strlen(text) : 0;
  size_t done = 0;
  while (done < size) {
    ssize_t put = write(fd, text + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    // Zero progress counts as failure, since retrying could loop forever; what was already written
    // stays in the file.
    if (put <= 0) {
      CloseQuietly(fd);
      return -1;
    }
    done += static_cast<size_t>(put);
  }
  return close(fd) == 0 ? 0 : -1;
}

// Null for null or all-blank text as well as for failed allocation; " a b\r\n" gives "a b".
char* TrimmedCopy(const char* text) {
  if (!text) return nullptr;
  while (*text && IsTrimmed(*text)) ++text;
  if (!*text) return nullptr;
  size_t length = std::strlen(text);
  while (length > 0 && IsTrimmed(text[length - 1])) --length;
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Zero means a match, as with strncmp, so the result must not be used as a boolean. "abc" with
// "ab" gives 0; an empty argument or a text shorter than the prefix gives -1.
int HasPrefix(const char* text, const char* prefix) {
  if (IsEmptyText(text) || IsEmptyText(prefix)) return -1;
  size_t length = std::strlen(prefix);
  if (std::strlen(text) < length) return -1;
  return std::strncmp(text, prefix, length);
}

// 1 is a folder that can be opened, 0 a path that fails with ENOTDIR, such as a plain file. 2
// covers the rest, including a missing path and a folder without read permission.
int GetPathKind(const char* path) {
  if (!path) return 2;
  DIR* dir = opendir(path);
  if (dir) {
    closedir(dir);
    return 1;
  }
  return errno == ENOTDIR ? 0 : 2;
}
