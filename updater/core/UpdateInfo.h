// UpdateInfo: the parsed indexes of one operation on one source.
//
// Reads index files (size bound, signature, parse, date against the
// referring index) and selects their entries: whether each fits the product
// or the retranslation lists, whether its update type was requested, and
// whether it is a duplicate. Holds the transaction that will install the
// selected entries.
#ifndef UPDATER_CORE_UPDATEINFO_H
#define UPDATER_CORE_UPDATEINFO_H

#include <utility>
#include <vector>

#include "updater/helper/FileInfo.h"
#include "updater/helper/STRING.h"
#include "updater/helper/indexFileXMLParser.h"
#include "updater/helper/update_transaction.h"
#include "updater/include/cfg_updater.h"

class CallbackInterface;
class JournalInterface;
class Log;

// Date modes of an UpdateInfo.
enum IndexDateMode {
  kDateNotEarlier = 0,  // the index date must not be earlier than the referring date
  kDateEqual = 1,       // the dates must be equal
  kDateLocalFiles = 2,  // no date rule; only entries whose file is installed
};

class UpdateInfo {
 public:
  // Pointers may be NULL except where an operation needs them: the
  // configuration and settings for the filters, the journal for the
  // transaction. None is owned.
  UpdateInfo(ProductConfiguration* productConfiguration, UpdaterSettingsData* settings, Log* log,
             JournalInterface* journal, CallbackInterface* callbacks, const int& dateMode, bool retranslation);
  virtual ~UpdateInfo() {}

  // Reads one index file and appends its selected entries; a result code.
  int ReadIndex(const STRING& path, const STRING& referringDate, bool quiet);
  // Reads the index that `entry` describes from `folder` and records it.
  int AttachSecondaryIndex(const STRING& folder, const FileInfo& entry, bool quiet);

  STRING GetIndexDate() const { return m_indexDate; }
  void SetIndexDate(const STRING& date) { m_indexDate = date; }
  void RemoveProductComponents(const std::vector<STRING>& ids);

  // The filters; each appends its reason to `reason`.
  bool MatchesDownloadCriteria(STRING& reason, const FileInfo& entry);
  bool IsRequestedType(STRING& reason, bool mandatory, int type, const UpdateObjects& objects);
  bool MatchesRetranslationLists(STRING& reason, const FileInfo& entry);
  bool MatchesApplicationList(STRING& reason, const FileInfo& entry, bool whiteList,
                              const MapStringVStringWrapper& list);
  bool MatchesComponentList(STRING& reason, const FileInfo& entry, bool whiteList,
                            const MapStringVStringWrapper& list);
  bool MatchesPlatform(const std::vector<FileInfo::OSEntry>& systems);
  // True when `version` is not greater than `limit` (up to four numbers).
  static bool VersionMatches(const STRING& version, const STRING& limit);

  std::vector<FileInfo> m_files;
  UpdaterTransaction m_transaction;
  std::vector<FileInfo> m_attachedIndexes;
  std::vector<UpdateSetting> m_updateSettings;
  CallbackInterface* m_callbacks;
  ProductConfiguration* m_productConfiguration;
  UpdaterSettingsData* m_settingsData;
  STRING m_indexDate;
  int m_dateMode;
  bool m_retranslation;
  std::vector<std::pair<STRING, STRING> > m_productComponents;
  Log* m_log;

 private:
  ProductConfigurationData* ProductData() const;
  // The folder of the installed (update) or mirrored copy of an entry.
  STRING LocalFolder(const FileInfo& entry) const;
};

#endif  // UPDATER_CORE_UPDATEINFO_H
