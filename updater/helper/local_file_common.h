// Folder operations and path expansion of the updater.
//
// Folder texts end with "/" once they have passed ExpandPath, and the other
// operations rely on that: listing a folder forms entry paths by appending
// names to the folder text. Operations that take a Log report through it at
// level 9; a NULL Log writes nothing and changes nothing else.
//
// Folder removal and listing never follow symbolic links: a link is an entry
// like a file, removed or listed itself, so cleaning a folder cannot empty a
// folder a link points to and a link loop cannot recurse.
#ifndef UPDATER_HELPER_LOCAL_FILE_COMMON_H
#define UPDATER_HELPER_LOCAL_FILE_COMMON_H

#include <string>
#include <vector>

#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/STRING.h"

class Log;

// 1 when the path opens as a folder, 0 when it is not a folder (ENOTDIR),
// 2 for any other failure (missing path, no permission).
int IsFolder(const char* path);

// True for the empty text, a text ending in "/" or "\", and an existing path
// that stat reports as a folder.
bool IsFolderPath(const std::string& path);

// The POSIX base name: last element, trailing "/" ignored; "/" for the root,
// "." for the empty text.
std::string GetBaseName(const std::string& path);

// Copies a file whole: reads `source` (LocalFile::Read), creates or truncates
// `target` and writes the bytes. False, with a log line, when any step fails.
bool CopyFileContent(const std::string& source, const std::string& target, Log* log);

// Removes a folder tree including the folder itself; a missing folder, and
// the empty text, are success with nothing to clean; the root folder, under
// any name, is refused. The tree is listed whole before anything goes (a
// folder that cannot be read fails the call and removes nothing), then
// removed through open folder handles, each name relative to the folder
// that holds it: a folder above swapped for a link meanwhile never sends a
// removal outside the tree. Stops at the first entry that cannot be removed.
// Any depth, with one descriptor open at a time.
bool CleanFolder(const STRING& folder, Log* log);

// Creates a folder and its missing parents (mode 0777 before the umask). A
// path of PATH_MAX bytes or more fails at once.
bool CreatePath(const STRING& path, Log* log);

// Normalises a folder text in place: "\" becomes "/" (except two leading
// backslashes), %NAME% pieces are replaced by their variable (falling back to
// "%UpdateRoot%", then to nothing), doubled "/" collapse except after ":",
// "." pieces are dropped, whole ".." pieces remove the named piece before
// them (a leading "/.." stays, and so do the leading ".." of a relative path;
// a URL's scheme is never removed), and the result ends with "/". The
// empty text becomes "/"; a relative path that cancels out ("a/..") becomes
// "./". A second pass changes nothing when the variables' values are
// themselves normal.
void ExpandPath(STRING& path, const MapStringStringWrapper& variables);
void ExpandPathText(std::string& path, const MapStringStringWrapper& variables);

// Reads the file `path` whole into `text`, to its end whatever size its
// status gives (a file of /proc shows none); errno set when it cannot be
// opened or read, EFBIG when it holds more than 256 MiB.
bool ReadWhole(const std::string& path, std::string& text);

// Appends the paths below `folder` (a text ending with "/") to `entries` in
// pre-order; sub-folders themselves only when `with_folders`. Entries that
// cannot be examined are skipped; a folder that cannot be opened fails the
// whole call (entries appended before stay).
bool EnumerateFolder(const STRING& folder, std::vector<STRING>& entries, Log* log, bool with_folders);

#endif  // UPDATER_HELPER_LOCAL_FILE_COMMON_H
