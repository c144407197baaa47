#include "updater/helper/local_file_common.h"

#include <dirent.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "updater/core/Log.h"
#include "updater/helper/LocalFile.h"

namespace {

const char kSource[] = "helper/local_file_common";
const char kListingSource[] = "helper/linux/local_file";
const char kUpdateRootVariable[] = "%UpdateRoot%";

// True when the path itself (not what a link points to) is a folder.
bool IsRealFolder(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

bool IsVariablePiece(const std::string& piece) {
  return piece.size() >= 2 && piece.front() == '%' && piece.back() == '%';
}

// Removes the first of each pair of "/" unless a ":" precedes the pair, so
// the "://" of a URL stays.
void CollapseSeparators(std::string& path) {
  std::string::size_type i = 0;
  while (i + 1 < path.size()) {
    if (path[i] == '/' && path[i + 1] == '/' && (i == 0 || path[i - 1] != ':')) {
      path.erase(i, 1);
    } else {
      ++i;
    }
  }
}

// Removes each whole ".." piece with the piece before it. A leading "/.."
// stops the walk; a relative path loses a first piece that ".." follows.
void CollapseParents(std::string& path) {
  for (;;) {
    std::string::size_type dots = path.find("/../");
    if (dots == std::string::npos || dots == 0) return;
    std::string::size_type parent = path.rfind('/', dots - 1);
    if (parent == std::string::npos) {
      path.erase(0, dots + 4);
    } else {
      path.erase(parent, dots + 3 - parent);
    }
  }
}

bool CleanFolderTree(const std::string& folder, Log* log);

}  // namespace

int IsFolder(const char* path) {
  DIR* dir = opendir(path);
  if (dir) {
    closedir(dir);
    return 1;
  }
  return errno == ENOTDIR ? 0 : 2;
}

bool IsFolderPath(const std::string& path) {
  if (path.empty() || path.back() == '/' || path.back() == '\\') return true;
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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
  FILE* file = fopen(target.c_str(), "wb");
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
  // Entry paths are the folder text followed by the name: without the
  // closing "/" they would name the folder's siblings.
  std::string text = folder.GetString();
  if (text.empty() || text.back() != '/') text += "/";
  return CleanFolderTree(text, log);
}

namespace {

bool CleanFolderTree(const std::string& folder, Log* log) {
  // Each removed sub-folder makes the listing stale, so the walk starts again
  // on a fresh one; a loop rather than a call keeps one listing alive at a
  // time however many sub-folders there are.
  bool relisted;
  do {
    relisted = false;
    if (!LocalFile(STRING(folder), log).IsReadable()) return true;
    std::vector<STRING> entries;
    if (!EnumerateFolder(STRING(folder), entries, log, true)) {
      TraceWrite(log, kSource, "Cleaning folder: error reading content of folder '%s'", folder.c_str());
      return false;
    }
    for (const STRING& entry : entries) {
      const std::string path = entry.GetString();
      // lstat, not IsFolderPath: a link to a folder is removed as a link.
      if (IsRealFolder(path)) {
        // The entry path is already the folder text and one name: only the
        // closing "/" is missing. Normalising it would read a name such as
        // "%x%" or "..\\x" as a variable or a parent and clean another folder.
        if (!CleanFolderTree(path + "/", log)) return false;
        // A sub-folder that is still there (one that cannot be read is
        // skipped as missing) would be listed again for ever.
        if (PathExists(path)) {
          TraceWrite(log, kSource, "Error removing path '%s', element '%s', last error %d", folder.c_str(),
                     path.c_str(), errno);
          return false;
        }
        relisted = true;
        break;
      }
      if (!LocalFile(entry, log).Unlink()) {
        TraceWrite(log, kSource, "Error removing path '%s', element '%s', last error %d", folder.c_str(),
                   path.c_str(), errno);
        return false;
      }
    }
  } while (relisted);
  return LocalFile(STRING(folder), log).Unlink();
}

}  // namespace

bool CreatePath(const STRING& path, Log* log) {
  const std::string text = path.GetString();
  if (LocalFile(path, log).IsReadable()) return true;
  if (mkdir(text.c_str(), 0777) == 0) return true;
  std::string::size_type separator = text.rfind('/');
  if (separator == std::string::npos) separator = text.rfind('\\');
  if (separator == std::string::npos) {
    TraceWrite(log, kSource, "Failed to create path recursively '%s', last error '%d'", text.c_str(), errno);
    return false;
  }
  if (!CreatePath(STRING(text.substr(0, separator)), log)) return false;
  if (!LocalFile(path, log).IsReadable() && mkdir(text.c_str(), 0777) != 0) {
    TraceWrite(log, kSource, "Failed to create folder '%s', last error '%d'", text.c_str(), errno);
    return false;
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
  DIR* dir = opendir(folder_text.c_str());
  if (!dir) {
    TraceWrite(log, kListingSource, "%s", ("Failed to open dir (" + folder_text + ")\n").c_str());
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder_text + name;
    struct stat info;
    // lstat: a link is listed as itself and never followed into a folder.
    if (lstat(path.c_str(), &info) != 0) {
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
