// FileInfo: the description of one file the updater knows about.
//
// One entry of an index file, the description of a primary index, a local
// file found by the enumeration, or an entry of the rollback list. A plain
// value type: every copy owns its texts and lists. The index parser, the
// settings and the rollback list fill the fields after construction;
// `m_localPath` is always set by the builder, never by FileInfo.
//
// Also here: the names of the update types (`m_type`) and of the change
// statuses that the transaction and the rollback list keep beside a
// description.
#ifndef UPDATER_HELPER_FILEINFO_H
#define UPDATER_HELPER_FILEINFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "updater/helper/STRING.h"

// Update types of `FileInfo::m_type`.
enum FileUpdateType {
  kUpdateTypeUnknown = 0,
  kUpdateTypeCode = 1,
  kUpdateTypeBase = 2,  // the default when an index names no type
  kUpdateTypePatch = 3,
  kUpdateTypeIndex = 4,
};

// Change statuses kept beside a description.
enum FileChangeStatus {
  kFileUnchanged = 0,
  kFileModified = 1,
  kFileAdded = 2,
  kFileDeleted = 3,
};

class FileInfo {
 public:
  // One "OS" element: a system name and its versions.
  struct OSEntry {
    STRING m_name;
    std::vector<STRING> m_versions;
  };

  // Stores the name, the relative URL (normalised by ExpandPath without
  // variables: "\" becomes "/", doubled "/" and ".." pieces go, a trailing
  // "/" is ensured), the type and the primary-index flag; every other field
  // gets its default (mandatory, size -1, the rest empty).
  FileInfo(const STRING& name = STRING(), const STRING& relativeUrl = STRING(), const int& type = 0,
           bool primaryIndex = false);
  FileInfo(const FileInfo&) = default;
  FileInfo& operator=(const FileInfo&) = default;
  virtual ~FileInfo() {}

  // Same name, relative URL and local path; nothing else is compared.
  virtual bool IsSameFile(const FileInfo& other) const;

  // Equal application, components (in order), type, name, relative URL, local
  // and original paths, signature, MD5, size, date and both localisation
  // sets. Versions, obligation, systems, languages, comment, change status
  // and the primary-index flag do not count.
  bool operator==(const FileInfo& other) const;
  bool operator!=(const FileInfo& other) const { return !(*this == other); }

  // The one-line description used by every log line about a file.
  std::string ToString() const;

  STRING m_application;
  std::vector<STRING> m_components;
  int32_t m_type;
  STRING m_name;
  STRING m_relativeUrl;
  STRING m_localPath;
  STRING m_originalPath;
  std::vector<STRING> m_fromAppVersions;
  STRING m_toAppVersion;
  std::vector<STRING> m_fromCompVersions;
  STRING m_toCompVersion;
  bool m_mandatory;
  STRING m_signature;
  std::vector<uint8_t> m_md5;  // raw digest bytes, 16 when given
  std::vector<OSEntry> m_os;
  std::vector<STRING> m_languages;
  int32_t m_size;  // -1 when unknown
  STRING m_date;
  STRING m_comment;
  STRING m_changeStatus;
  STRING m_localizationSet;
  STRING m_localizationSetHD;
  bool m_primaryIndex;
};

// "Unchanged", "Modified", "Added", "Deleted", or "Invalid status".
std::string ChangeStatusName(const int& status);

// "unknown", "code", "base", "patch", "index", or "unexpected value (<n>)".
std::string UpdateTypeName(const int& type);

#endif  // UPDATER_HELPER_FILEINFO_H
