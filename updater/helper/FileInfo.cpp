/*
 * Builds, compares and describes file descriptions, and turns update types and change statuses
 * into words for messages. The constructor normalises the relative URL once; both comparisons and
 * ToString then take the fields as they stand. The two name functions use no FileInfo, only the
 * number they are given.
 */
#include "updater/helper/FileInfo.h"

#include "updater/helper/Base64.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/local_file_common.h"

FileInfo::FileInfo(const STRING& name, const STRING& relativeUrl, const int& type, bool primaryIndex)
    : m_type(type),
      m_name(name),
      m_relativeUrl(relativeUrl),
      m_mandatory(true),
      m_size(-1),
      m_primaryIndex(primaryIndex) {
  // Rewrites the member in place, with an empty variable map. A URL assigned to the field later
  // skips this step, so the builder must normalise it or the comparisons may miss a match.
  ExpandPath(m_relativeUrl, MapStringStringWrapper());
}

bool FileInfo::IsSameFile(const FileInfo& other) const {
  return m_name == other.m_name && m_relativeUrl == other.m_relativeUrl && m_localPath == other.m_localPath;
}

// Covers the three fields of IsSameFile as well, so equal descriptions also name the same file
// there.
bool FileInfo::operator==(const FileInfo& other) const {
  return m_application == other.m_application && m_components == other.m_components &&
         m_type == other.m_type && m_name == other.m_name && m_relativeUrl == other.m_relativeUrl &&
         m_localPath == other.m_localPath && m_originalPath == other.m_originalPath &&
         m_signature == other.m_signature && m_md5 == other.m_md5 && m_size == other.m_size &&
         m_date == other.m_date && m_localizationSet == other.m_localizationSet &&
         m_localizationSetHD == other.m_localizationSetHD;
}

// Empty optional fields are left out, but an unknown size still appears as '-1'.
std::string FileInfo::ToString() const {
  std::string text = "file '" + m_name.GetString() + "', relative URL '" + m_relativeUrl.GetString() +
                     "', local path '" + m_localPath.GetString() + "', original path '" +
                     m_originalPath.GetString() + "', size '" + std::to_string(m_size) + "', date '" +
                     m_date.GetString() + "'";
  if (m_application != "") text += ", application '" + m_application.GetString() + "'";
  if (!m_components.empty()) {
    text += ", components ";
    for (size_t i = 0; i < m_components.size(); ++i) {
      if (i > 0) text += " ";
      text += "'" + m_components[i].GetString() + "'";
    }
  }
  text += ", signature " + m_signature.GetString();
  if (!m_mandatory) text += ", optional entry";
  if (!m_md5.empty()) {
    // The check above matters because element 0 of an empty vector must not be touched. The result
    // is read as a C string, so it has to end with a zero byte.
    std::vector<char> encoded = Base64Encode(&m_md5[0], static_cast<int>(m_md5.size()));
    text += ", MD5 '" + std::string(&encoded[0]) + "'";
  }
  if (m_localizationSet != "") text += ", localization set '" + m_localizationSet.GetString() + "'";
  if (m_localizationSetHD != "") {
    text += ", localization set Helmdesk '" + m_localizationSetHD.GetString() + "'";
  }
  return text;
}

std::string ChangeStatusName(const int& status) {
  switch (status) {
    case kFileUnchanged:
      return "Unchanged";
    case kFileModified:
      return "Modified";
    case kFileAdded:
      return "Added";
    case kFileDeleted:
      return "Deleted";
    default:
      return "Invalid status";
  }
}

std::string UpdateTypeName(const int& type) {
  switch (type) {
    case kUpdateTypeUnknown:
      return "unknown";
    case kUpdateTypeCode:
      return "code";
    case kUpdateTypeBase:
      return "base";
    case kUpdateTypePatch:
      return "patch";
    case kUpdateTypeIndex:
      return "index";
    default:
      // The type is a plain integer, so a value outside the enum can arrive: 7 gives "unexpected
      // value (7)".
      return "unexpected value (" + std::to_string(type) + ")";
  }
}
