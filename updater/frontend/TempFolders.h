// Folders and files of one updater run: the base folder of temporary files,
// the removal of a folder tree and the test that a log file can be written.
// The per-run temporary folder itself belongs to UpdaterConfigFile
// (CreateTempFolder, RemoveTempFolder).
//
// Public header of the front end.
#ifndef UPDATER_FRONTEND_TEMPFOLDERS_H
#define UPDATER_FRONTEND_TEMPFOLDERS_H

#include <string>

// The folder for temporary files: $TMP when it can be read and written, else
// $TEMP under the same test, else "/tmp". The environment is read at the first
// call; later calls return the same text.
std::string GetTempBaseFolder();
// The same choice made now from the environment, without the cache.
std::string ChooseTempBaseFolder();

// Removes everything inside `folder` but not the folder itself. Symbolic links
// are removed, never followed. An entry whose status cannot be read ends the
// removal after a message on standard output; failures to remove are ignored,
// and a folder that cannot be listed is left in place.
void RemoveTree(const std::string& folder);

// Tests that the log file at `path` can be opened for writing, creating it for
// the test (and removing it again) when it is missing. Logs "Can't open log
// file: PATH" when it cannot; the caller goes on either way.
void CheckLogFile(const std::string& path);

#endif  // UPDATER_FRONTEND_TEMPFOLDERS_H
