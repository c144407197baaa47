/*
 * Keeps the list of files changed by an update as INI text, and reads it back for a rollback.
 * ProcessChangedFiles digests the backup copies and hands the records to SaveRollbackList, which
 * clears the old entries, writes the new ones through WriteProfileString and then commits.
 * GetChangedFiles walks the same numbered keys with ReadProfileString and rebuilds the records.
 * Both directions share the single image in ProfileCache, so using another path flushes and
 * replaces it. Edits stay in memory until Commit or Flush, which is why saving and clearing end
 * with a Commit.
 */
#include "updater/frontend/RollbackList.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater/frontend/TextFileUtils.h"
#include "updater/frontend/UpdaterConfigFile.h"
#include "updater/helper/Base64.h"
#include "updater/helper/FolderHandle.h"
#include "updater/helper/Md5.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/local_file_common.h"

const char kRollbackListName[] = "rollback.conf";

IniFileCache ProfileCache;

namespace {

const char kSource[] = "unix_updater_lists";
const char kListSection[] = "AvailableForRollback";
// Passed as the default when an entry is read, so that a missing key can be told from a key with
// an empty value; the length alone would be 0 for both.
const char kUnknownValue[] = "***UnknownString***";
// Buffers of the entry keys and of the entry values.
const size_t kEntryBufferSize = 4096;
const size_t kValueBufferSize = 1000;
const char kBlanks[] = " \t\r\n";

// A text of blanks only has no last character to keep and becomes empty.
void TrimRight(std::string& text) {
  const std::string::size_type last = text.find_last_not_of(kBlanks);
  text.erase(last == std::string::npos ? 0 : last + 1);
}

void Trim(std::string& text) {
  TrimRight(text);
  text.erase(0, text.find_first_not_of(kBlanks));
}

// Where the line after the header "[section]" starts (the index of its line
// feed), or npos when the header or its line end is missing.
std::string::size_type FindSection(const std::string& image, const std::string& section,
                                   std::string::size_type* header) {
  // The closing bracket is part of the search, so looking for "[AvailableForRollback]" does not
  // stop at "[AvailableForRollback:0(a.avc)]".
  const std::string::size_type at = image.find("[" + section + "]");
  if (at == std::string::npos) return std::string::npos;
  if (header) *header = at;
  // The line feed itself is returned, not the character after it, because FindKey and the searches
  // for "\n[" need it to match a line that directly follows the header. In "[A]\r\nk=1" the header
  // is at 0 and the result is 4, where "\nk" is found at once.
  return image.find('\n', at);
}

// The index of the line feed before the key's line in the section whose
// header line ends at `lineEnd`; npos when the section has no such key.
std::string::size_type FindKey(const std::string& image, std::string::size_type lineEnd, const std::string& key) {
  const std::string needle = "\n" + key;
  std::string::size_type from = lineEnd;
  // Start of the next section, if there is one; a key found beyond it belongs to another section
  // and counts as missing.
  const std::string::size_type next = image.find("\n[", lineEnd);
  while (true) {
    const std::string::size_type at = image.find(needle, from);
    if (at == std::string::npos || (next != std::string::npos && next < at)) return std::string::npos;
    const std::string::size_type after = at + needle.size();
    // The key must end here, or a longer key would match: looking for "entry1" also hits
    // "entry10=", where the next character is "0", and the search goes on.
    if (after == image.size() || image[after] == ' ' || image[after] == '\t' || image[after] == '=') return at;
    from = at + 1;
  }
}

std::string LineEndOf(const std::string& image) { return image.find("\r\n") != std::string::npos ? "\r\n" : "\n"; }

// A write may take only part of the text, so the loop continues from what was taken. An
// interrupted call is repeated, while a result of 0 counts as failure, since repeating it could
// loop forever.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// "/b/data/rollback.conf" gives "/b/data", "/x" gives "/", and a bare name gives "." so that
// Commit still has a folder to open and sync.
std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The text is taken up to its first NUL, so this relies on Base64Encode returning a
// zero-terminated buffer.
std::string Base64Text(const std::vector<uint8_t>& bytes) {
  const std::vector<char> text = Base64Encode(bytes.data(), static_cast<int>(bytes.size()));
  return std::string(text.data());
}

// Used both when saving and when reading, so a status added here must also be one that
// ChangeStatusName produces. The comparison is case-sensitive.
bool IsKnownStatus(const std::string& status) {
  return status == "Added" || status == "Modified" || status == "Deleted";
}

// A FileInfo as the rollback list holds it: name, local path, status, digest.
FileInfo RollbackFileInfo() { return FileInfo(STRING(), STRING("/"), 0, false); }

}  // namespace

// For the global ProfileCache this runs at normal process exit. A process that is killed never
// gets here, so anything that must survive has to go through Commit.
IniFileCache::~IniFileCache() { Flush(); }

// Paths are compared as plain text: two spellings of one file count as two files and cause a flush
// and a reload.
bool IniFileCache::Select(const std::string& path) {
  if (m_held && m_path != path) {
    Flush();
    return true;
  }
  return !m_held;
}

void IniFileCache::Flush() {
  if (m_held && m_changed) {
    const int result = WriteWholeFile(m_path.c_str(), O_WRONLY | O_TRUNC, m_image.c_str());
    // -2 stands for a missing file here and is passed over silently, because a flush does not
    // create files.
    if (result != 0 && result != -2) {
      std::printf("Can't save file '%s' content.", m_path.c_str());
      std::fflush(stdout);
    }
  }
  // The image is dropped even when the write failed, so the next access reads the file again.
  m_held = false;
  m_changed = false;
  m_image.clear();
}

bool IniFileCache::Commit(const std::string& path) {
  if (!m_held || m_path != path || !m_changed) return true;
  const std::string temp = path + ".tmp";
  // Below the held backup folder every step goes through its descriptor.
  const PathPlace tempPlace(temp);
  const PathPlace listPlace(path);
  if (!tempPlace.Reached() || !listPlace.Reached()) return false;
  // A leftover from a killed run would make the exclusive create below fail.
  unlinkat(tempPlace.at(), tempPlace.name(), 0);
  const int fd = openat(tempPlace.at(), tempPlace.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The content is synced before the rename; otherwise a crash could leave the list's name
  // pointing at incomplete data.
  bool ok = WriteAll(fd, m_image) && fsync(fd) == 0;
  // Closing can report a write error that came late, so it counts as a failure as well.
  if (close(fd) != 0) ok = false;
  // The rename replaces the list in one step: a reader finds either the old list or the complete
  // new one.
  if (ok) ok = renameat(tempPlace.at(), tempPlace.name(), listPlace.at(), listPlace.name()) == 0;
  if (!ok) {
    unlinkat(tempPlace.at(), tempPlace.name(), 0);
    return false;
  }
  // The rename is an entry in the folder, so the folder has to be synced too before the new list
  // is sure to survive a crash.
  const PathPlace folderPlace(FolderOf(path));
  const int folder = folderPlace.Reached() ? openat(folderPlace.at(), folderPlace.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (folder < 0) return false;
  ok = fsync(folder) == 0;
  close(folder);
  // After any failure the image stays marked as changed, so a later Commit or Flush tries to write
  // it again.
  if (ok) m_changed = false;
  return ok;
}

bool IniFileCache::Load(const std::string& path, bool forWriting) {
  if (!Select(path)) return true;
  char* text = nullptr;
  // Only a write may create the file; reading a missing one fails, and the callers fall back to
  // their defaults.
  const int flags = forWriting ? (O_RDWR | O_CREAT) : O_RDONLY;
  // On failure no image is held, since Select has already flushed that of any other file, and the
  // next call tries to load again.
  if (ReadWholeFile(path.c_str(), flags, &text) < 0) return false;
  // The image is a zero-terminated text: whatever follows a NUL is not seen.
  m_image = text;
  std::free(text);
  m_path = path;
  m_held = true;
  m_changed = false;
  return true;
}

int IniFileCache::GetValue(const std::string& path, const std::string& section, const std::string& key,
                           std::string& value) {
  if (!Load(path, false)) return 2;
  if (section.empty()) return 2;
  const std::string::size_type lineEnd = FindSection(m_image, section, nullptr);
  if (lineEnd == std::string::npos) return 3;
  const std::string::size_type at = FindKey(m_image, lineEnd, key);
  if (at == std::string::npos) return 3;
  // Skips the line feed and the key. For the line "MD5 = abc" the remainder is " = abc", trimmed
  // to "= abc"; what follows the "=" is trimmed again and gives "abc".
  const std::string::size_type start = at + 1 + key.size();
  std::string rest = m_image.substr(start, m_image.find_first_of("\r\n", start) - start);
  Trim(rest);
  if (rest.empty() || rest[0] != '=') return 3;
  value = rest.substr(1);
  Trim(value);
  return 0;
}

int IniFileCache::SetValue(const std::string& path, const std::string& section, const char* key,
                           const std::string& value) {
  if (!Load(path, true)) return 2;
  const std::string lineEnd = LineEndOf(m_image);
  std::string::size_type header = 0;
  std::string::size_type headerEnd = FindSection(m_image, section, &header);
  // FindSection also reports npos for a header that ends the text without a line feed. Completing
  // that line keeps a second header of the same name from being appended.
  if (headerEnd == std::string::npos && m_image.find("[" + section + "]") != std::string::npos) {
    // A header on the last line without its line end.
    m_image += lineEnd;
    headerEnd = FindSection(m_image, section, &header);
  }
  if (headerEnd == std::string::npos) {
    // Deleting a section that does not exist succeeds and leaves the image unmarked, so no write
    // follows from it.
    if (!key) return 0;
    TrimRight(m_image);
    m_image += lineEnd + "[" + section + "]" + lineEnd + key + "=" + value + lineEnd;
  } else if (!key) {
    const std::string::size_type next = m_image.find("\n[", headerEnd);
    // Erases from the header up to, but not including, the next "[". In "[A]\nx=1\n[B]\n" the next
    // "\n[" is at 7, so 8 characters go and "[B]\n" remains.
    m_image.erase(header, next == std::string::npos ? std::string::npos : next + 1 - header);
  } else {
    // The image is split into the text before the key's line and the text after it. For a new key
    // the split lies at the end of the section, just before the next header.
    const std::string::size_type at = FindKey(m_image, headerEnd, key);
    std::string first;
    std::string rest;
    if (at != std::string::npos) {
      first = m_image.substr(0, at);
      const std::string::size_type end = m_image.find('\n', at + 1);
      if (end != std::string::npos) rest = m_image.substr(end + 1);
    } else {
      const std::string::size_type next = m_image.find("\n[", headerEnd);
      first = m_image.substr(0, next);
      if (next != std::string::npos) rest = m_image.substr(next + 1);
    }
    // Removes blank lines and a leftover "\r" before the single line end is added back. Adding y=2
    // to section A of "[A]\nx=1\n\n[B]\n" gives "[A]\nx=1\ny=2\n[B]\n".
    TrimRight(first);
    m_image = first + lineEnd + key + "=" + value + lineEnd + rest;
  }
  m_changed = true;
  return 0;
}

// True means that the image in memory was updated, not that anything reached the disk. A null
// value is written as an empty one, while a null key is passed on because it means deletion.
bool WriteProfileString(const char* section, const char* key, const char* value, const char* path) {
  return ProfileCache.SetValue(path ? path : "", section ? section : "", key, value ? value : "") == 0;
}

int ReadProfileString(const char* section, const char* key, const char* defaultValue, char* buffer, size_t size,
                      const char* path) {
  if (!buffer || size == 0) return 0;
  std::string value;
  if (ProfileCache.GetValue(path ? path : "", section ? section : "", key ? key : "", value) != 0)
    value = defaultValue ? defaultValue : "";
  // The cut applies to the default as well, and leaves room for the terminating zero copied below.
  if (value.size() > size - 1) value.resize(size - 1);
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return static_cast<int>(value.size());
}

int ReadProfileInt(const char* section, const char* key, int defaultValue, const char* path) {
  std::string value;
  if (ProfileCache.GetValue(path ? path : "", section ? section : "", key ? key : "", value) != 0)
    return defaultValue;
  // The default covers only a value that cannot be read; text that does not start with a number
  // gives 0.
  return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

Unix_UpdaterLists::Unix_UpdaterLists(bool retranslation, Log* log) : m_retranslation(retranslation), m_log(log) {}

std::string Unix_UpdaterLists::GetRollbackDataFolder() {
  std::string folder = UpdaterConfig.m_backupFolder;
  // A trailing backslash is accepted as a separator too, and an empty setting becomes "/".
  if (folder.empty() || (folder.back() != '/' && folder.back() != '\\')) folder += "/";
  return folder;
}

std::string Unix_UpdaterLists::GetRollbackListPath() { return GetRollbackDataFolder() + kRollbackListName; }

bool Unix_UpdaterLists::ProcessLocalUpdateInformation(const std::vector<FileInfo>& /*files*/) {
  TraceWrite(m_log, kSource, "Process local update information is not implemented in this product");
  return true;
}

// Collects one record per changed file and writes the list only after every needed digest was
// computed, so a failed digest leaves an existing list untouched.
bool Unix_UpdaterLists::ProcessChangedFiles(const STRING& rollbackFolder, bool localBasesConsistent) {
  if (m_retranslation) return false;
  // The list goes beside the copies it describes: an update hands over the
  // folder where it stages both until they replace the previous ones.
  std::string listPath = rollbackFolder.GetString();
  if (listPath.empty() || listPath.back() != '/') listPath += "/";
  listPath += kRollbackListName;
  if (!localBasesConsistent) {
    TraceWrite(m_log, kSource,
               "Rollback is not created, because inconsistent bases set was locally before update operation "
               "started");
    ClearList(listPath);
    return false;
  }
  TraceWrite(m_log, kSource, "Saving rollback file list");
  STRING productFolder(UpdaterConfig.m_basesFolder);
  ExpandPath(productFolder, MapStringStringWrapper());
  std::vector<FileInfo> files;
  std::string text;
  for (size_t i = 0; i < m_changedFiles.size(); ++i) {
    const ChangedFile& changed = m_changedFiles[i];
    // The test relies on the numeric order of the statuses: a new one placed between these two
    // would pass here, and SaveRollbackList would then drop it unless IsKnownStatus accepts its
    // name.
    if (changed.status < kFileModified || changed.status > kFileDeleted) continue;
    FileInfo file = RollbackFileInfo();
    file.m_name = changed.file.m_name;
    file.m_localPath = changed.file.m_localPath;
    file.m_changeStatus = STRING(ChangeStatusName(changed.status));
    // An added file had no earlier version, so there is no backup copy to digest and its record
    // goes without one.
    if (changed.status != kFileAdded) {
      // The transaction keeps each backup under the path of its file.
      const STRING backup =
          UpdaterTransaction::BackupPath(rollbackFolder, productFolder, file.m_localPath, file.m_name);
      if (!Md5File(backup.GetString().c_str(), file.m_md5)) {
        TraceWrite(m_log, kSource, "Rollback is not created, failed to calculate md5 for '%s'",
                   backup.GetString().c_str());
        return false;
      }
    }
    if (i != 0) text += ", ";
    if (i % 15 == 0) text += "\n\t";
    text += file.m_name.GetString() + " " + file.m_changeStatus.GetString();
    files.push_back(file);
  }
  TraceWrite(m_log, kSource, "Saving rollback files: %s", text.c_str());
  if (!SaveRollbackList(listPath, files)) {
    TraceWrite(m_log, kSource, "Failed to save rollback file list");
    return false;
  }
  TraceWrite(m_log, kSource, "Rollback file list saved successfully");
  return true;
}

bool Unix_UpdaterLists::SaveRollbackList(const std::string& path, const std::vector<FileInfo>& files) {
  TraceWrite(m_log, kSource, "Saving rollback list to '%s'", path.c_str());
  // Without this, a shorter list would leave old entries behind: after five files, a new list of
  // two would still be followed by entry2 to entry4, which a reader would take as part of it.
  ClearEntries(path);
  std::string text;
  long saved = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileInfo& file = files[i];
    if (!IsKnownStatus(file.m_changeStatus.GetString())) continue;
    // Has the same size as the buffers that read the name back, so a very long name cut here is
    // read back equally cut and still matches its section.
    char entryName[kEntryBufferSize];
    // The number keeps section names unique when files in different folders share a name, as in
    // "0(a.avc)" and "1(a.avc)".
    std::snprintf(entryName, sizeof entryName, "%ld(%s)", saved, file.m_name.GetString().c_str());
    if (!SaveRollbackEntry(path, kListSection, saved, entryName, file)) {
      TraceWrite(m_log, kSource, "Unable to save rollback information for file entry '%s'",
                 (file.m_localPath.GetString() + file.m_name.GetString()).c_str());
      return false;
    }
    // Counts saved records only. Skipped files must not leave a gap in the numbers, because
    // readers stop at the first one missing.
    ++saved;
    if (saved > 1) text += ", ";
    if (saved > 1 && saved % 3 == 0 && i + 1 < files.size()) text += "\n\t";
    text += file.m_localPath.GetString() + file.m_name.GetString();
  }
  // The list is worth something only once it is on the disk: a run killed
  // after the files were replaced must still find it.
  if (!ProfileCache.Commit(path)) {
    TraceWrite(m_log, kSource, "Failed to write rollback list '%s', error %d", path.c_str(), errno);
    return false;
  }
  TraceWrite(m_log, kSource, "Rollback information saved successfully to %s, entries: %s", path.c_str(), text.c_str());
  return true;
}

bool Unix_UpdaterLists::SaveRollbackEntry(const std::string& path, const std::string& section, long index,
                                          const std::string& entryName, const FileInfo& file) {
  if (path.empty() || section.empty()) {
    TraceWrite(m_log, kSource, "Unable to save rollback entry information: invalid parameter");
    return false;
  }
  char key[64];
  std::snprintf(key, sizeof key, "entry%ld", index);
  WriteProfileString(section.c_str(), key, entryName.c_str(), path.c_str());
  // This name must be built exactly as ClearEntries and GetChangedFiles build it from the value of
  // the "entry" key; otherwise the record can be neither found nor deleted.
  const std::string entrySection = section + ":" + entryName;
  WriteProfileString(entrySection.c_str(), "FileName", file.m_name.GetString().c_str(), path.c_str());
  WriteProfileString(entrySection.c_str(), "LocalPath", file.m_localPath.GetString().c_str(), path.c_str());
  WriteProfileString(entrySection.c_str(), "ChangeStatus", file.m_changeStatus.GetString().c_str(), path.c_str());
  // With no digest the key is left out altogether, which ReadRollbackEntry accepts for "Added"
  // only.
  if (!file.m_md5.empty())
    WriteProfileString(entrySection.c_str(), "MD5", Base64Text(file.m_md5).c_str(), path.c_str());
  return true;
}

// Collects the entry names first, because the list section is the only place that names the other
// sections. Only the image changes; the caller has to commit it.
void Unix_UpdaterLists::ClearEntries(const std::string& path) {
  std::vector<std::string> entries;
  for (int n = 0;; ++n) {
    char key[64];
    std::snprintf(key, sizeof key, "entry%d", n);
    char value[kEntryBufferSize];
    if (ReadProfileString(kListSection, key, "", value, sizeof value, path.c_str()) == 0) break;
    entries.push_back(value);
  }
  for (const std::string& entry : entries) {
    const std::string section = std::string(kListSection) + ":" + entry;
    WriteProfileString(section.c_str(), nullptr, nullptr, path.c_str());
  }
  // Runs even when there were no entries, and as a write it creates a missing file. ClearList
  // therefore checks first that the list exists.
  WriteProfileString(kListSection, nullptr, nullptr, path.c_str());
}

bool Unix_UpdaterLists::ClearChangedFiles() { return ClearList(GetRollbackListPath()); }

bool Unix_UpdaterLists::ClearList(const std::string& path) {
  const PathPlace place(path);
  // Only ENOENT means that there is no list; any other failure to look at the file goes on to the
  // normal clearing.
  if ((!place.Reached() || faccessat(place.at(), place.name(), F_OK, 0) != 0) && errno == ENOENT) {
    // No list, nothing to clear; a held image of it is not written back.
    if (ProfileCache.Select(path)) return true;
    // The held image belongs to this very path while its file is gone; keeping it would let later
    // reads still find the old entries.
    ProfileCache.Drop();
    return true;
  }
  ClearEntries(path);
  if (!ProfileCache.Commit(path)) {
    TraceWrite(m_log, kSource, "Failed to write rollback list '%s', error %d", path.c_str(), errno);
    return false;
  }
  return true;
}

// Reads entry0, entry1 and so on until a number is missing or empty. A list that does not exist
// therefore gives no files and true, the same as an empty one.
bool Unix_UpdaterLists::GetChangedFiles(std::vector<FileInfo>& files) {
  const std::string path = GetRollbackListPath();
  bool whole = true;
  for (int n = 0;; ++n) {
    char key[64];
    std::snprintf(key, sizeof key, "entry%d", n);
    char value[kEntryBufferSize];
    if (ReadProfileString(kListSection, key, "", value, sizeof value, path.c_str()) == 0) break;
    const std::string section = std::string(kListSection) + ":" + value;
    FileInfo file = RollbackFileInfo();
    if (ReadRollbackEntry(path, section, file)) {
      files.push_back(file);
    } else {
      TraceWrite(m_log, kSource, "Invalid content of '%s' section, skipping", section.c_str());
      // One damaged entry does not end the walk; the caller gets the remaining files and learns
      // from the result that the list is incomplete.
      whole = false;
    }
  }
  return whole;
}

bool Unix_UpdaterLists::ReadRollbackEntry(const std::string& path, const std::string& section, FileInfo& file) {
  if (path.empty()) {
    TraceWrite(m_log, kSource, "Read rollback file information error: configuration file name is not specified");
    return false;
  }
  if (section.empty()) {
    TraceWrite(m_log, kSource, "Read rollback file information error: configuration section is not specified");
    return false;
  }
  const char* const keys[] = {"FileName", "LocalPath", "ChangeStatus"};
  // Runs parallel to the keys above: both arrays and the loop's count must change together.
  STRING* const targets[] = {&file.m_name, &file.m_localPath, &file.m_changeStatus};
  for (size_t i = 0; i < 3; ++i) {
    char value[kValueBufferSize];
    ReadProfileString(section.c_str(), keys[i], kUnknownValue, value, sizeof value, path.c_str());
    if (std::strcmp(value, kUnknownValue) == 0) {
      TraceWrite(m_log, kSource, "Read rollback file information error: no '%s' value found", keys[i]);
      return false;
    }
    *targets[i] = STRING(value);
  }
  char md5[kValueBufferSize];
  ReadProfileString(section.c_str(), "MD5", kUnknownValue, md5, sizeof md5, path.c_str());
  const bool hasMd5 = std::strcmp(md5, kUnknownValue) != 0;
  if (hasMd5) file.m_md5 = Base64Decode(md5);
  // By now the record may be partly filled, so on false the caller must discard it, as
  // GetChangedFiles does.
  const std::string status = file.m_changeStatus.GetString();
  if (!IsKnownStatus(status)) {
    TraceWrite(m_log, kSource, "Read rollback file information error: unknown change status '%s'", status.c_str());
    return false;
  }
  // A backup copy that is not checked could restore anything.
  if (status != "Added" && file.m_md5.size() != 16) {
    TraceWrite(m_log, kSource, "Read rollback file information error: no valid 'MD5' value found");
    return false;
  }
  TraceWrite(m_log, kSource, "Rollback information read: '%s'", file.ToString().c_str());
  return true;
}
