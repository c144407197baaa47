/*
 * Turns index files into the list of files to fetch for one update or retranslation. ReadIndex
 * takes a file through a fixed order of checks (cancel request, bounded read, signature, parse,
 * date) and then passes its entries through the filters. Entries that remain collect in m_files
 * across calls, so a first index and those attached after it feed one list. AttachSecondaryIndex
 * wraps ReadIndex and records the entry once its index was accepted. The retranslation flag given
 * at construction decides which filters apply: the product's language, components, versions and
 * platform, or the white and black lists of the settings.
 */
#include "updater/core/UpdateInfo.h"

#include <cstdio>
#include <stdexcept>

#include "updater/core/CallbackInterface.h"
#include "updater/core/Log.h"
#include "updater/core/UpdateResult.h"
#include "updater/core/Updater.h"
#include "updater/helper/LaxXmlReader.h"
#include "updater/helper/LocalFile.h"
#include "updater/helper/XmlDataFile.h"
#include "updater/helper/data_signature.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/updaterStaff.h"

namespace {

const char kSource[] = "core/update_info";

bool Contains(const std::vector<STRING>& list, const STRING& value) {
  for (const STRING& item : list) {
    if (item == value) return true;
  }
  return false;
}

// Some listed version matches some of the entry's versions (the listed one
// as the version, the entry's as the limit).
bool AnyVersionMatches(const std::vector<STRING>& listed, const std::vector<STRING>& entryVersions) {
  for (const STRING& version : listed) {
    for (const STRING& limit : entryVersions) {
      if (UpdateInfo::VersionMatches(version, limit)) return true;
    }
  }
  return false;
}

}  // namespace

// The component filter is copied, so RemoveProductComponents shortens this object's list and
// leaves the configuration as it was. Without a configuration the list stays empty, and in an
// update an entry that names components then fails the component check.
UpdateInfo::UpdateInfo(ProductConfiguration* productConfiguration, UpdaterSettingsData* settings, Log* log,
                       JournalInterface* journal, CallbackInterface* callbacks, const int& dateMode,
                       bool retranslation)
    : m_transaction(log, journal),
      m_callbacks(callbacks),
      m_productConfiguration(productConfiguration),
      m_settingsData(settings),
      m_dateMode(dateMode),
      m_retranslation(retranslation),
      m_log(log) {
  ProductConfigurationData* data = ProductData();
  if (data) m_productComponents = data->m_componentFilter;
}

ProductConfigurationData* UpdateInfo::ProductData() const {
  return m_productConfiguration ? m_productConfiguration->GetConfiguration() : nullptr;
}

// The owner of the configuration decides the folder when there is one. Otherwise retranslation
// joins the mirror folder and the entry's relative URL without its root, an update takes the
// entry's local path, and the result is expanded without variables.
STRING UpdateInfo::LocalFolder(const FileInfo& entry) const {
  if (m_productConfiguration && m_productConfiguration->m_owner) {
    return m_productConfiguration->m_owner->GetLocalFileFolder(entry, m_retranslation);
  }
  STRING folder = m_retranslation && m_settingsData
                      ? m_settingsData->m_retranslationFolder + StripRootPath(entry.m_relativeUrl)
                      : entry.m_localPath;
  ExpandPath(folder, MapStringStringWrapper());
  return folder;
}

// Acts on later ReadIndex calls only: entries already in m_files are not filtered again.
void UpdateInfo::RemoveProductComponents(const std::vector<STRING>& ids) {
  std::vector<std::pair<STRING, STRING> > kept;
  for (const auto& component : m_productComponents) {
    if (!Contains(ids, component.first)) kept.push_back(component);
  }
  m_productComponents.swap(kept);
}

// Every failure returns before the entry loop, so m_files is then unchanged. An empty
// referringDate switches the date rule off. The quiet flag drops progress and most filter lines,
// but failures are still traced.
int UpdateInfo::ReadIndex(const STRING& path, const STRING& referringDate, bool quiet) {
  const std::string file = path.GetString();
  if (!quiet) TraceWrite(m_log, kSource, "Parsing XML index file '%s'", file.c_str());
  if (m_callbacks && m_callbacks->ProcessRequest(kRequestContinueDownload) == 1) return kUpdCanceled;

  // Bounded before anything is read whole.
  std::vector<unsigned char> content;
  if (!ReadXmlDataFile(path, content, m_log, kSource)) {
    TraceWrite(m_log, kSource, "Failed to read XML index file '%s'", file.c_str());
    return kUpdFileOperationFailure;
  }
  if (content.empty()) {
    TraceWrite(m_log, kSource, "Index XML file '%s' is corrupted, file size is %d", file.c_str(), 0);
    return kUpdIndexDamaged;
  }
  // The signature is tested before parsing, so an index that fails the test does not reach the
  // parser.
  if (GetFileSignature(file.c_str(), nullptr) != 0) {
    TraceWrite(m_log, kSource, "\tUnable to index XML file, because it does not have correct signature");
    return kUpdInvalidSignature;
  }

  std::vector<FileInfo> entries;
  ProductConfigurationData* product = ProductData();
  // The parser fills entries through the pointer, and it gets the product's variables, or null
  // when there is no configuration.
  IndexFileXMLParser parser(&entries, product ? &product->m_variables : nullptr, m_log);
  bool parsed;
  {
    LAX::XmlReader reader(reinterpret_cast<const char*>(content.data()), content.size());
    parsed = parser.Parse(reader, 0);
  }
  if (!parsed) {
    TraceWrite(m_log, kSource, "\tXML file parse error '%s'", file.c_str());
    return kUpdIndexDamaged;
  }

  const STRING indexDate = parser.GetUpdateDate();
  // The rule needs both dates, so an index without a date passes. With kDateNotEarlier an index
  // dated one day before the referring date is refused and one dated a day after is taken; with
  // kDateEqual both are refused. kDateLocalFiles matches neither test.
  if (indexDate != "" && referringDate != "") {
    const time_t own = ParseDate(indexDate);
    const time_t expected = ParseDate(referringDate);
    if (m_dateMode == kDateNotEarlier && own < expected) {
      TraceWrite(m_log, kSource,
                 "'%s' parse error: obsolete date '%s', expected date is at least '%s' as stated in corresponding "
                 "index file",
                 file.c_str(), indexDate.GetString().c_str(), referringDate.GetString().c_str());
      return kUpdInvalidFileDate;
    }
    if (m_dateMode == kDateEqual && own != expected) {
      TraceWrite(m_log, kSource,
                 "'%s' parse error: not equal date '%s', expected date '%s' as stated in corresponding index file",
                 file.c_str(), indexDate.GetString().c_str(), referringDate.GetString().c_str());
      return kUpdInvalidFileDate;
    }
  }
  // A date already set, by an earlier index or by SetIndexDate, is kept. The update settings, in
  // contrast, are replaced by those of each index that gets this far.
  if (m_indexDate == "") m_indexDate = indexDate;
  m_updateSettings = parser.GetUpdateSettings();
  // An index that parses but lists no entry counts as damaged, not as a source with nothing to
  // offer.
  if (entries.empty()) {
    TraceWrite(m_log, kSource, "\tError: empty or damaged index file: '%s'", file.c_str());
    return kUpdIndexDamaged;
  }

  for (const FileInfo& entry : entries) {
    const std::string text = entry.ToString();
    // In this mode a readable local file is the whole test: the product criteria, the requested
    // types and the duplicate check are all skipped.
    if (m_dateMode == kDateLocalFiles) {
      if (!LocalFile(LocalFolder(entry) + entry.m_name, m_log).IsReadable()) {
        TraceWrite(m_log, kSource, "\tInexistent file filtered: %s", text.c_str());
        continue;
      }
      m_files.push_back(entry);
      if (!quiet) TraceWrite(m_log, kSource, "\tFile matches download criteria: %s", text.c_str());
      continue;
    }
    STRING reason;
    if (!MatchesDownloadCriteria(reason, entry)) {
      if (!quiet) {
        TraceWrite(m_log, kSource, "\tFile filtered, download criteria does not matches: '%s', %s",
                   reason.GetString().c_str(), text.c_str());
      }
      continue;
    }
    reason = STRING();
    static const UpdateObjects kNothing;
    // The requested objects follow the mode. Without settings a default UpdateObjects takes their
    // place, and being static it outlives the reference.
    const UpdateObjects& objects = !m_settingsData    ? kNothing
                                   : m_retranslation ? m_settingsData->m_retranslationObjects
                                                     : m_settingsData->m_updateObjects;
    if (!IsRequestedType(reason, entry.m_mandatory, entry.m_type, objects)) {
      if (!quiet) {
        TraceWrite(m_log, kSource, "\tFile filtered, mandatory criteria does not matches: '%s', %s",
                   reason.GetString().c_str(), text.c_str());
      }
      continue;
    }
    bool duplicate = false;
    // m_files also holds entries from indexes read earlier, so a file listed in two indexes is
    // kept once, and the first one found stays.
    for (const FileInfo& taken : m_files) {
      if (taken == entry) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) {
      if (!quiet) TraceWrite(m_log, kSource, "\tDuplicate file filtered: %s", text.c_str());
      continue;
    }
    m_files.push_back(entry);
    if (!quiet) TraceWrite(m_log, kSource, "\tFile matches download criteria: %s", text.c_str());
  }
  return kUpdSuccess;
}

int UpdateInfo::AttachSecondaryIndex(const STRING& folder, const FileInfo& entry, bool quiet) {
  const STRING path = folder + entry.m_name;
  // The entry's date binds the index only when the entry carries no signature text. Otherwise an
  // empty date is passed on, and ReadIndex skips its date rule.
  const STRING referringDate = entry.m_signature == "" ? entry.m_date : STRING();
  const int result = ReadIndex(path, referringDate, quiet);
  if (IsSuccessResult(result)) {
    m_attachedIndexes.push_back(entry);
    return kUpdSuccess;
  }
  TraceWrite(m_log, kSource, "Failed to parse secondary update description file '%s', error '%s'",
             path.GetString().c_str(), UpdateResultText(result).c_str());
  return result;
}

// In retranslation only the lists count, and only when the settings turn them on. For an update
// the checks run in the order language, application, component, component version, product
// version, platform, and the first failure ends them. A field the entry leaves empty does not
// restrict it. The reason can be filled on success too, so callers must go by the return value.
bool UpdateInfo::MatchesDownloadCriteria(STRING& reason, const FileInfo& entry) {
  if (m_retranslation) {
    if (m_settingsData && m_settingsData->m_useRetranslationLists && !MatchesRetranslationLists(reason, entry)) {
      reason += ": does not match retranslation list";
      return false;
    }
    return true;
  }
  ProductConfigurationData* product = ProductData();
  const std::string language = product ? product->m_language.GetString() : std::string();
  if (!entry.m_languages.empty()) {
    bool matches = false;
    for (const STRING& item : entry.m_languages) {
      // The entry's language is tested as a prefix of the product's: "en" accepts a product set to
      // "en-US", but "en-US" does not accept "en". An empty item accepts any language.
      if (item == "" || language.compare(0, item.GetString().size(), item.GetString()) == 0) matches = true;
    }
    if (!matches) {
      reason += ": language check failed";
      return false;
    }
  }
  Updater* owner = m_productConfiguration ? m_productConfiguration->m_owner : nullptr;
  const STRING productName = owner ? owner->GetProductName() : STRING();
  const STRING productVersion = owner ? owner->GetProductVersion() : STRING();
  if (entry.m_application != "" && entry.m_application != productName) {
    reason = STRING(": Application identifier does not match (required: " + productName.GetString() + ")");
    return false;
  }
  if (!entry.m_components.empty()) {
    const std::pair<STRING, STRING>* found = nullptr;
    // The product's order decides: the first product component that the entry names is used, and
    // the version test below looks at that one alone. With A 5.0 and B 6.0 in the product and an
    // entry naming both, only 5.0 is compared.
    for (const auto& component : m_productComponents) {
      if (Contains(entry.m_components, component.first)) {
        found = &component;
        break;
      }
    }
    if (!found) {
      reason += ": component does not match";
      return false;
    }
    if (!entry.m_fromCompVersions.empty()) {
      bool matches = false;
      // One limit that the version does not exceed is enough: 5.0 with the limits 4.0 and 6.0
      // passes because of 6.0.
      for (const STRING& limit : entry.m_fromCompVersions) matches = matches || VersionMatches(found->second, limit);
      if (!matches) {
        reason += ": component version check failed";
        return false;
      }
    }
  }
  // The product version follows the same rule. Without an owner it is empty and compares as
  // 0.0.0.0.
  if (!entry.m_fromAppVersions.empty()) {
    bool matches = false;
    for (const STRING& limit : entry.m_fromAppVersions) matches = matches || VersionMatches(productVersion, limit);
    if (!matches) {
      reason += ": product version failed";
      return false;
    }
  }
  if (MatchesPlatform(entry.m_os)) {
    reason += ": product matches";
    return true;
  }
  reason += ": platform check failed";
  return false;
}

// An empty list means no platform limit. Otherwise the system name must be equal, and a system
// with no versions, or with an empty one among them, fits every version of that name.
bool UpdateInfo::MatchesPlatform(const std::vector<FileInfo::OSEntry>& systems) {
  if (systems.empty()) return true;
  ProductConfigurationData* product = ProductData();
  const STRING name = product ? product->m_osName : STRING();
  const STRING version = product ? product->m_osVersion : STRING();
  for (const FileInfo::OSEntry& system : systems) {
    if (system.m_name != name) continue;
    if (system.m_versions.empty() || Contains(system.m_versions, STRING()) || Contains(system.m_versions, version)) {
      return true;
    }
  }
  return false;
}

bool UpdateInfo::VersionMatches(const STRING& version, const STRING& limit) {
  if (version == limit) return true;
  int a[4] = {0, 0, 0, 0};
  int b[4] = {0, 0, 0, 0};
  int countA = sscanf(version.GetString().c_str(), "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]);
  int countB = sscanf(limit.GetString().c_str(), "%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3]);
  // For an empty text sscanf returns EOF, which is negative; such a text counts as having no
  // parts.
  if (countA < 0) countA = 0;
  if (countB < 0) countB = 0;
  const int parts = countA > countB ? countA : countB;
  for (int i = 0; i < parts; ++i) {
    if (a[i] < b[i]) return true;
    if (a[i] > b[i]) return false;
  }
  return true;
}

// The mandatory flag widens what a request covers: with only urgentPatches set, a mandatory patch
// passes and an optional one does not. Each case must set a failure text, because it is appended
// whenever the entry does not pass.
bool UpdateInfo::IsRequestedType(STRING& reason, bool mandatory, int type, const UpdateObjects& objects) {
  reason = mandatory ? "mandatory element" : "optional element: ";
  bool passes = false;
  const char* failure = nullptr;
  switch (type) {
    case kUpdateTypeCode:
      passes = mandatory ? (objects.urgentPatches || objects.patches) : objects.patches;
      failure = ", code type is not requested for update";
      break;
    case kUpdateTypeBase:
      // An optional base entry does not pass, even when bases are requested.
      passes = mandatory && objects.bases;
      failure = ", base type is not requested for update";
      break;
    case kUpdateTypePatch:
      passes = mandatory ? (objects.urgentPatches || objects.patches) : objects.patches;
      failure = ", patch is not requested for update";
      break;
    case kUpdateTypeIndex:
      // Any of the three requests is enough for a mandatory index, while an optional one needs
      // patches.
      passes = mandatory ? (objects.bases || objects.urgentPatches || objects.patches) : objects.patches;
      failure = ", index is not requested for update";
      break;
    default:
      failure = ", unknown update type";
      break;
  }
  if (!passes) reason += failure;
  return passes;
}

bool UpdateInfo::MatchesRetranslationLists(STRING& reason, const FileInfo& entry) {
  if (!m_settingsData) return true;
  // The application list is asked first, and after a refusal && skips the component list, so only
  // one reason is written.
  return MatchesApplicationList(reason, entry, m_settingsData->m_applicationsWhiteList,
                                m_settingsData->m_retranslationApplications) &&
         MatchesComponentList(reason, entry, m_settingsData->m_componentsWhiteList,
                              m_settingsData->m_retranslationComponents);
}

// An entry without an application passes in both modes. A black list refuses a listed application
// whatever its versions. A white list needs the application listed and, where both sides give
// versions, a listed version not above one of the entry's: listed 6.0 fits an entry with 6.0.4,
// listed 7.0 does not.
bool UpdateInfo::MatchesApplicationList(STRING& reason, const FileInfo& entry, bool whiteList,
                                        const MapStringVStringWrapper& list) {
  if (entry.m_application == "") return true;
  std::vector<STRING> versions;
  if (!list.Find(entry.m_application, versions)) {
    if (!whiteList) return true;
    reason += "Matches retranslation list applications failed: White List mode, entry is filtered out";
    return false;
  }
  if (!whiteList) {
    reason += "Matches retranslation list applications failed: Black List mode, entry is filtered out";
    return false;
  }
  if (versions.empty() || entry.m_fromAppVersions.empty() || AnyVersionMatches(versions, entry.m_fromAppVersions)) {
    return true;
  }
  reason +=
      "Matches retranslation list applications failed: No any matching version found, While List mode, entry is "
      "filtered out";
  return false;
}

// The first of the entry's components found in the list settles the result, and later ones are not
// looked at. When none is found, a black list lets the entry pass and a white list refuses it.
bool UpdateInfo::MatchesComponentList(STRING& reason, const FileInfo& entry, bool whiteList,
                                      const MapStringVStringWrapper& list) {
  if (entry.m_components.empty()) return true;
  for (const STRING& component : entry.m_components) {
    std::vector<STRING> versions;
    if (!list.Find(component, versions)) continue;
    if (!whiteList) {
      reason += "Matches retranslation list components failed: Black List mode, entry is filtered out";
      return false;
    }
    if (versions.empty() || entry.m_fromCompVersions.empty() ||
        AnyVersionMatches(versions, entry.m_fromCompVersions)) {
      return true;
    }
    reason +=
        "Matches retranslation list components failed: No any matching version found, While List mode, entry is "
        "filtered out";
    return false;
  }
  if (!whiteList) return true;
  reason +=
      "Matches retranslation list components failed: ComponentID not found in retranslation list, White List "
      "mode, entry is filtered out";
  return false;
}
