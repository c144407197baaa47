// Private directories for the library's socket paths: a socket that carries
// scan requests must not be reachable by every local user.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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

int Comm_Private_Dir_Remove(const char* dir) {
  if (dir == nullptr || *dir == '\0') return COMM_NOT_FOUND;
  DIR* d = opendir(dir);
  if (d == nullptr) return COMM_SYSTEM;
  while (struct dirent* entry = readdir(d)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string path = std::string(dir) + "/" + entry->d_name;
    struct stat st;
    // Only the sockets the library left; anything else keeps the directory.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  }
  closedir(d);
  return rmdir(dir) == 0 ? COMM_OK : COMM_SYSTEM;
}
