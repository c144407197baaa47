// Folders and files of one updater run: the base folder of temporary files,
// the removal of a folder tree and the test that a log file can be written.
// The per-run temporary folder itself belongs to UpdaterConfigFile
// (CreateTempFolder, RemoveTempFolder).
//
// Public header of the front end.
#ifndef UPDATER_FRONTEND_TEMPFOLDERS_H
#define UPDATER_FRONTEND_TEMPFOLDERS_H

#include <string>
#include <vector>

// The folder for temporary files: $TMP when it can be read and written, else
// $TEMP under the same test, else "/tmp". The environment is read at the first
// call; later calls return the same text.
std::string GetTempBaseFolder();
// The same choice made now from the environment, without the cache.
std::string ChooseTempBaseFolder();

// Opens and holds (HoldUnchangeableFolder) the base folder of temporary
// files `base`, with `resolved` its text, unless another account can
// change it or what lies there: a link on the way that HoldFolder refuses,
// or the base or a folder on the way to it (one above it, or one that
// holds a link on the way) that an account other than root and this
// process's user can change (WhyAnotherAccountCanChange: owned by such an
// account, or writable, without the sticky bit, by others, by a group with
// such a member or by such a user of its access list, or where who may
// write it cannot be told; a sticky "/tmp" of root's is fine). False with
// `cause` saying which folder and why; the base is then not held.
bool CheckTempBase(const std::string& base, std::string& resolved, std::string& cause);

// `folder` and `base` below are configured folders: each is resolved first
// (ResolveAnchor), so a spelling with "." or ".." pieces, relative or
// absolute, works as the plain one.

// Removes everything inside `folder` but not the folder itself. Symbolic links
// are removed, never followed. A folder below it on another file system than
// `folder` (a mount point) is left whole, with what it holds. Every folder
// below is entered by descriptor (FolderHandle); what cannot be removed
// stays while the rest goes, and a folder that cannot be listed is left in
// place.
void RemoveTree(const std::string& folder);

// Removes the per-run temporary folders that earlier runs left in `base`:
// folders named as UpdaterConfigFile::CreateTempFolder names them, with the
// marker that it writes beside each, naming the creating process; folder and
// marker owned by this process's user and on the file system of `base`; the
// creating process gone. Never `own`, never through a link, and never into
// another file system below them: a folder's content is removed only
// through the descriptor of the folder that was checked, so a folder
// swapped for a link meanwhile leads nowhere. A folder without its marker
// is not the updater's and stays, whatever its name. A marker whose folder
// is gone (a run killed between the two) is removed too, and so is an empty
// one (a run killed before it wrote its id) once no process that the
// folder's name can stand for runs. The caller holds the pid file lock, so
// no other updater of this installation is running. The number of folders
// removed.
int RemoveStaleTempFolders(const std::string& base, const std::string& own);
// True when `name` has the form of a per-run temporary folder's name;
// `pids` receives every process id the name can stand for.
bool IsTempFolderName(const std::string& name, std::vector<long>* pids);

// Tests that the log file at `path` can be opened for writing, creating it for
// the test (and removing it again) when it is missing. Logs "Can't open log
// file: PATH" when it cannot; the caller goes on either way.
void CheckLogFile(const std::string& path);

#endif  // UPDATER_FRONTEND_TEMPFOLDERS_H
