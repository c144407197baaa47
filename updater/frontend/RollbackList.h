// The rollback list: which files the last update changed and how, kept in the
// INI file "rollback.conf" beside the backup copies, and the small INI layer
// it is written through.
//
// File format (lines end with "\r\n" when the file already holds "\r\n",
// otherwise with "\n"):
//
//   [AvailableForRollback]
//   entry0=0(a.avc)
//   entry1=1(b.avc)
//   [AvailableForRollback:0(a.avc)]
//   FileName=a.avc
//   LocalPath=<the file's local folder>
//   ChangeStatus=Modified            (or Added, Deleted)
//   MD5=<base64 of the backup copy's digest; not for Added>
//   [AvailableForRollback:1(b.avc)]
//   ...
//
// The INI layer keeps one file image per process (ProfileCache). Reads and
// writes of a run go to the image; it reaches the disk when another file is
// used through the cache or when the process ends normally (Flush, which
// never creates the file), and at once, written whole under a temporary name,
// synced and renamed into place, when the list is saved or cleared (Commit).
//
// Public header of the front end: the core adapters create the lists.
#ifndef UPDATER_FRONTEND_ROLLBACKLIST_H
#define UPDATER_FRONTEND_ROLLBACKLIST_H

#include <cstddef>
#include <string>
#include <vector>

#include "updater/core/Updater.h"

// The name of the list in the backup folder.
extern const char kRollbackListName[];  // "rollback.conf"

class IniFileCache {
 public:
  IniFileCache() : m_held(false), m_changed(false) {}
  // Flushes the image.
  ~IniFileCache();
  IniFileCache(const IniFileCache&) = delete;
  IniFileCache& operator=(const IniFileCache&) = delete;

  // True when the image of `path` must be loaded: the image of another file
  // is flushed first; for the same file only when no image is held.
  bool Select(const std::string& path);
  // Writes a changed image to its file (opened write-only with truncation,
  // never created) and drops it. A failure other than a missing file prints
  // "Can't save file '<name>' content." on standard output.
  void Flush();
  // Writes a changed image of `path` whole under a temporary name in the
  // same folder, syncs it, renames it over the file and syncs the folder.
  // True when nothing was to be written or all of it reached the disk; the
  // image stays held either way.
  bool Commit(const std::string& path);
  // Forgets the held image without writing it.
  void Drop() {
    m_held = false;
    m_changed = false;
    m_image.clear();
  }

  // 0 with the value; 2 when the image cannot be loaded or no section is
  // named; 3 when the section or the key is missing or the key's line holds
  // no "=". A key counts only at the start of a line and when a blank, a
  // tab, "=" or the end of the text follows it.
  int GetValue(const std::string& path, const std::string& section, const std::string& key, std::string& value);
  // Rewrites a key in place, adds a new key at the end of its section or a
  // new section at the end of the image; with a NULL key removes the whole
  // section. 0, or 2 when the image cannot be loaded (a missing file is
  // created, mode 0644).
  int SetValue(const std::string& path, const std::string& section, const char* key, const std::string& value);

 private:
  bool Load(const std::string& path, bool forWriting);

  std::string m_path;
  bool m_held;
  std::string m_image;
  bool m_changed;
};

// The image cache of the process.
extern IniFileCache ProfileCache;

// The classic profile calls over ProfileCache. A NULL key deletes the section.
bool WriteProfileString(const char* section, const char* key, const char* value, const char* path);
// The value, or the default when it cannot be read, cut to size - 1
// characters; the length of the text left in `buffer`.
int ReadProfileString(const char* section, const char* key, const char* defaultValue, char* buffer, size_t size,
                      const char* path);
int ReadProfileInt(const char* section, const char* key, int defaultValue, const char* path);

// The host's file lists of one mode. Only the update mode keeps a rollback
// list; the retranslation mode's object never writes one.
class Unix_UpdaterLists : public UpdaterLists {
 public:
  // `log` may be NULL and must outlive the object.
  Unix_UpdaterLists(bool retranslation, Log* log);

  bool ProcessLocalUpdateInformation(const std::vector<FileInfo>& files) override;
  // Writes the list from m_changedFiles into `rollbackFolder` +
  // "rollback.conf" with the digest of each backup copy found in
  // `rollbackFolder`, and makes it durable before reporting success. False when the bases were inconsistent before the update (the
  // list is cleared), a digest cannot be computed (the old list stays) or the
  // list cannot be written.
  bool ProcessChangedFiles(const STRING& rollbackFolder, bool localBasesConsistent) override;
  // Deletes the list and makes that durable; a missing list stays missing.
  bool ClearChangedFiles() override;
  // Appends the listed files in list order. False when an entry is damaged
  // (a key missing, an unknown change status, a digest that is no 16-byte
  // digest or is missing where a backup copy exists); the other entries are
  // still appended.
  bool GetChangedFiles(std::vector<FileInfo>& files) override;

  // The backup folder of the configuration, ending with "/".
  static std::string GetRollbackDataFolder();
  // The list file: GetRollbackDataFolder() + "rollback.conf".
  static std::string GetRollbackListPath();

 private:
  bool SaveRollbackList(const std::string& path, const std::vector<FileInfo>& files);
  // Deletes the list at `path` and makes that durable; a missing file is an
  // empty list and is not created.
  bool ClearList(const std::string& path);
  bool SaveRollbackEntry(const std::string& path, const std::string& section, long index,
                         const std::string& entryName, const FileInfo& file);
  bool ReadRollbackEntry(const std::string& path, const std::string& section, FileInfo& file);
  // Deletes every entry and the list section from the image.
  void ClearEntries(const std::string& path);

  bool m_retranslation;
  Log* m_log;
};

#endif  // UPDATER_FRONTEND_ROLLBACKLIST_H
