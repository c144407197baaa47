// Updater: the update core as one object, and the interfaces through which
// it reaches its host.
//
// The host derives its own class from Updater and supplies the factories:
// a journal, a callbacks object, the product configuration, the updater
// settings and the file lists of both modes. What the factories return or
// store belongs to the Updater, except the callbacks object and the Log,
// which the host keeps and which must outlive it.
#ifndef UPDATER_CORE_UPDATER_H
#define UPDATER_CORE_UPDATER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "updater/core/CallbackInterface.h"
#include "updater/core/JournalInterface.h"
#include "updater/core/Log.h"
#include "updater/helper/FileInfo.h"
#include "updater/helper/STRING.h"
#include "updater/helper/update_transaction.h"
#include "updater/helper/XmlDataFile.h"
#include "updater/helper/sourceDescription.h"
#include "updater/include/cfg_updater.h"
#include "updater/net/NetCore.h"
#include "updater/net/NetFacilitySet.h"

// The host's store of the file lists of one mode (update or retranslation).
class UpdaterLists {
 public:
  // One changed file: its description and its change status (FileChangeStatus).
  typedef ::ChangedFile ChangedFile;

  virtual ~UpdaterLists() {}

  // The local files of the mode after a replacement; true when stored.
  virtual bool ProcessLocalUpdateInformation(const std::vector<FileInfo>& files) = 0;
  // The rollback folder of the mode after a replacement; true when the host
  // processed the changed-file list.
  virtual bool ProcessChangedFiles(const STRING& rollbackFolder, bool localBasesConsistent) = 0;
  // Forgets the stored changed-file list.
  virtual bool ClearChangedFiles() = 0;
  // Appends the stored changed files, each with its status name in
  // m_changeStatus.
  virtual bool GetChangedFiles(std::vector<FileInfo>& out) = 0;

  // Filled by the file transaction, read by the host's implementation.
  std::vector<ChangedFile> m_changedFiles;
};

// The identity of the updater as servers see it.
struct UpdaterIdentity {
  UpdaterIdentity();

  // m_identityText from the three identifiers: each written in the
  // URL-safe number code, the installation identifier reduced to 18 bits and
  // the session identifier to 6, followed by a 12-bit field that is 0.
  void BuildText();

  STRING m_component;
  STRING m_componentVersion;
  STRING m_product;
  STRING m_version;
  int32_t m_applicationId;
  int32_t m_installationId;
  int32_t m_sessionId;
  STRING m_identityText;
};

// Byte-wise order of STRING keys.
struct StringLess {
  bool operator()(const STRING& a, const STRING& b) const { return a.GetString() < b.GetString(); }
};

// A user name written "user@domain" becomes "domain\user"; a trailing "@"
// is dropped; a name without "@", or starting with it, stays.
void ConvertAccountName(STRING& name);

// Bytes a transfer may write for a file whose index gives no size (index
// files): the same bound as every XML data file the updater reads.
const uint64_t kUnsizedTransferLimit = static_cast<uint64_t>(kMaxXmlDataFileSize);

// Steps a chain of difference files may take before the whole file is
// fetched instead.
const int kMaxDifferenceSteps = 16;

class UpdateInfo;

class Updater {
 public:
  // `identity` is "<product>:<version>"; `log` may be NULL, is never deleted
  // here and must outlive the object.
  Updater(const STRING& identity, Log* log);
  // Deletes, in this order, the journal, the product configuration, the
  // update-mode lists, the retranslation-mode lists and the settings. The
  // callbacks object is not deleted.
  virtual ~Updater();

  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // A new journal, or NULL.
  virtual JournalInterface* CreateJournal() = 0;
  // A new callbacks object, or NULL; the host keeps ownership.
  virtual CallbackInterface* CreateCallbacks() = 0;
  // Create the object, store it in its member and return a result code:
  // 0, 10, 20 and 35 count as success, any other value ends the operation.
  virtual int GetProductConfiguration() = 0;
  virtual int GetUpdaterSettings() = 0;
  // Creates the lists of both modes (m_updateLists, m_retranslationLists).
  virtual int GetUpdaterLists() = 0;

  // The rollback operation: puts back the files that the last update
  // replaced, added or removed, from the update mode's rollback list and the
  // backup copies in its rollback folder, in one transaction journalled in
  // that folder. Nothing changes on disk unless every entry of the list is
  // whole, names a file inside the product folder and finds its backup copy
  // intact. A result code: 0, 21 (no list, a damaged entry or a missing
  // copy), a check's result, 18 (the transaction failed and was undone), 15.
  int Rollback();
  // The rollback without the journal and progress framing.
  int PerformRollback();
  // Fills the transaction from the list: a file the update added is removed,
  // one it removed is added back and one it replaced gets its backup copy
  // back; what the rollback displaces is kept in `tempFolder`. A result
  // code; the transaction holds no atom unless it is 0.
  int RestoreFilesFromRollbackFolder(const std::vector<FileInfo>& files, UpdaterTransaction& transaction,
                                     const STRING& tempFolder);

  // Folders of the two modes (false: update, true: retranslation), each
  // normalised by ExpandPath and ending with "/". They need the settings
  // (and for the update's product folder the product configuration);
  // without them the texts those would give count as empty.
  STRING GetProductFolder(bool mode);
  STRING GetTempFolder(bool mode);
  STRING GetTempFileFolder(const FileInfo& file, bool mode);
  STRING GetLocalFileFolder(const FileInfo& file, bool mode);
  // The retranslation's product folder is the mirror folder as the settings
  // name it with its links resolved, once per run: every spelling of one
  // folder ("/./" in it, a link to it) gives the same path.
  // The retranslation's rollback folder is "<rollback folder>.mirror-<name>/",
  // named for that resolved path (FolderNameOf in Updater.cpp).
  STRING GetRollbackFolder(bool mode);
  // The folders of the retranslation's transaction as a version that named
  // its journal folder for the mirror folder as spelled, not resolved, kept
  // them; false when that journal folder is GetRollbackFolder(true).
  bool GetSpelledMirrorFolders(TransactionFolders& folders);
  STRING GetRollbackTempFolder(bool mode);

  // Identity record from the product and its session identifiers.
  void FillIdentity();
  const UpdaterIdentity& GetIdentity() const { return m_identity; }
  const STRING& GetProductName() const { return m_product; }
  const STRING& GetProductVersion() const { return m_version; }

  // Sets `ignoreProxy` when no proxy address is known.
  void ResolveProxySettings(bool& ignoreProxy);
  // No source of proxy settings exists on this platform: always false.
  bool ObtainProxyFromOs(STRING& address, uint16_t& port);
  // The account name, passive FTP for proxied FTP sources, the region.
  void AdjustSettings(UpdaterSettingsData& data, SourceList& configuredSources);
  void SetNetworkTimeout(int seconds);
  void ReportNoWritePermission(const STRING& folder, const STRING& description);
  void LogBuildInfo();
  std::string GetConfigurationText(const char* prefix) const;
  int GetRetranslationResult() const { return m_retranslationResult; }

  // File checks: a result code (0 when the file is the one described).
  int CheckFile(const STRING& path, const FileInfo& file, int& dateMode, bool silent);
  int CheckIndexDate(const STRING& path, const STRING& expectedDate, int& dateMode);
  // True when the file at `path` may stay before a download of `file`;
  // `complete` when it already is that file.
  bool CheckPartialFile(bool& complete, const STRING& path, const FileInfo& file);

  // Remote transfer of one file of an index from the current source into
  // `folder`, trying the source's other layouts for a missing file: a
  // result code.
  int DownloadFromSource(const FileInfo& entry, const STRING& folder);
  // DownloadFromSource continuing a partial file, then CheckFile; a
  // continued file that fails its check is fetched once more from byte 0.
  int DownloadWithRegetting(const FileInfo& file, const STRING& folder);
  // One transfer through the facility set (HTTP) or the network core (FTP,
  // folders). The file may grow to `expectedSize` bytes, or to
  // kUnsizedTransferLimit (a difference file: its own bound) when it is 0.
  int DownloadThroughFacility(const STRING& name, const STRING& remoteFolder, const STRING& localFolder,
                              const SourceDescription& source, uint64_t expectedSize = 0);
  int DownloadThroughNetCore(const STRING& name, const STRING& remoteFolder, const STRING& localFolder,
                             const SourceDescription& source, uint64_t expectedSize = 0);
  // The working source list of a run from the configured one: the maker's
  // download servers become one source per site URL; the proxy flag of
  // every source is dropped with `noProxy`. The cursor ends on the first
  // source.
  bool BuildSourceList(SourceList& configured, SourceList& working, bool noProxy);
  // The URLs of the maker's download servers: the user's sites from
  // "sites.xml" of the product folder, then the sites of "updcfg.xml" of the
  // update's product folder (or the built-in table), each chosen by the
  // settings' region; one random built-in URL last.
  bool GetSiteUrls(std::vector<STRING>& urls);

  // Appends the index entries (type 4) of the info's selected files that are
  // not yet among its attached indexes.
  void CollectPendingIndexes(UpdateInfo& info, std::vector<FileInfo>& pending);
  // A described file is missing (`result` tells why). The host's answer to
  // request 176 decides: false when the file is mandatory; otherwise the
  // entry, its application and its components leave the info and true.
  // An index obsolete by date (43) counts as optional without asking.
  bool HandleMissingFile(UpdateInfo& info, FileInfo entry, int& result);
  // Removes the entries of `application` (nothing for an empty one).
  void RemoveOptionalByApplication(std::vector<FileInfo>& files, const STRING& application);
  // Takes the given components from every entry; an entry left without
  // components leaves the list, one that never had any stays.
  void RemoveOptionalByComponents(std::vector<FileInfo>& files, const std::vector<STRING>& components);

  // The description of the primary index of a mode, built once from the
  // updater settings and kept.
  FileInfo& GetPrimaryIndexInfo(bool mode);
  // Announces the current source in the log and the journal.
  void LogCurrentSource();

  // The download chain of one entry into its temporary folder of `mode`: a
  // checked local copy, differences applied to the installed copy (not for
  // a primary index), the packed form (index files only), the whole file.
  // A result code; a failed whole download is reported to the journal.
  int DownloadFile(const FileInfo& file, bool mode);
  // The source folder ("diffs/" and the relative URL) and name of the
  // difference file that applies to `baseFolder` + `name`; false when the
  // relative URL or the name is empty or the base cannot be read.
  bool GetDifferenceFileName(const STRING& relativeUrl, const STRING& name, const STRING& baseFolder,
                             STRING& differenceFolder, STRING& differenceName);
  void GetPackedFileName(const STRING& relativeUrl, const STRING& name, STRING& packedFolder, STRING& packedName);
  // Rebuilds `file` from the installed copy by a chain of difference files
  // kept in `folder` + "ForDiff/"; true when the checked file now stands in
  // `folder`.
  bool DownloadByDifference(const STRING& installedCopy, const FileInfo& file, const STRING& folder);
  // Fetches and unpacks the ".qvz" form of `file` into `folder`: a result
  // code, the check's when the unpacked file is not the described one.
  int DownloadPacked(const FileInfo& file, const STRING& folder);
  // The whole update operation: the update, the retranslation or both,
  // over the working source list. The result code of the update when it is
  // requested, else of the retranslation (35 for its success), else 36.
  int Update();
  // Steps of the update operation, in the order Update runs them.
  int Prepare();
  int CreateJournalAndCallbacks();
  int LoadConfiguration();
  // True when the host cancelled at request 160.
  bool AskContinue();
  // The source loop; leaves its outcome in the two results and done flags.
  void ProcessSources();
  // One try of the current source; `indexObtained` is set when its primary
  // index could be used.
  void ProcessSource(bool& indexObtained);

  // Follows the secondary indexes of the info: read from the installed
  // copies (`local`) or downloaded from the current source. A result code.
  int BuildDownloadList(UpdateInfo& info, bool local, bool retranslation);
  // The installed files of a mode from its local indexes; true when they
  // could be read and every listed file passed its check. Sets
  // m_localBasesDate.
  bool EnumerateLocalFiles(std::vector<FileInfo>& out, int& dateMode, bool mode);
  // Appends the installed files of the mode that `sourceFiles` no longer
  // lists (same name and local path).
  void CollectUnusedLocalFiles(std::vector<FileInfo>& out, const std::vector<FileInfo>& sourceFiles,
                               bool mode);
  // The download list of a mode from the source's indexes; 10 when empty.
  int CollectFilesToDownload(UpdateInfo& info, bool mode);
  // Reads the downloaded primary index of the mode, compares its version
  // with the installed one and adds it to the transaction.
  int ParsePrimaryIndex(UpdateInfo& info, bool mode);
  // The host's substitutes for a primary index the source lacks.
  int ParseSubstitutedIndex(UpdateInfo& info, bool mode);
  // 20 when the installed version is newer, 10 when equal, else 0.
  int CompareIndexVersion(UpdateInfo& info);

  // Downloads the listed files of a mode and installs them with the removal
  // of the installed files the info no longer lists, in one transaction
  // (the host may refuse the new bases first, request 174). A result code.
  int DownloadAndReplaceFiles(UpdateInfo& info, bool mode);
  // Downloads the info's files (index files skipped on request) and adds an
  // atom for each one that differs from its installed copy; a missing file
  // goes to HandleMissingFile. A result code.
  int DownloadFiles(UpdateInfo& info, bool skipIndexFiles, bool mode);
  // Hands the mode's enumerated local files to its lists; false when they
  // cannot be enumerated.
  bool SaveResultList(bool mode);
  // Hands the mode's changed files and the folder of their backups (where
  // the lists keep what goes with them) to its lists.
  void InformChangedFiles(bool mode, const STRING& rollbackFolder);
  // Removes a folder with its whole content (CleanFolder) and logs, with
  // the writing unit's `source`, "Updater <what> folder removed with all
  // its content" or that it failed. True when removed.
  bool RemoveFolderLogged(const STRING& folder, const char* source, const char* what);
  // Where an update keeps its backups and its rollback list until its
  // files are installed: beside the rollback folder, which holds the
  // previous copies and list until then.
  STRING GetRollbackStagingFolder(bool mode);
  // The steps that make the rollback folder hold what `staging` holds and
  // nothing else (its transaction journal aside), and remove `staging`; with
  // an empty `staging` they empty the rollback folder.
  std::vector<FinishStep> SwapRollbackFolder(const STRING& rollbackFolder, const STRING& staging);
  // The folders of the mode's transactions: the rollback folder holds the
  // journal, the product folder the files; the copies lie in the rollback
  // folder and (for an update) in its staging folder.
  TransactionFolders GetTransactionFolders(bool mode);
  // Completes or undoes a transaction a killed run left in the mode's
  // rollback folder, and removes what such a run left beside it. False
  // (after the log line and journal event 18) when that fails or the journal
  // is refused.
  bool RecoverModeTransaction(bool mode);
  // Warns about the journal folder that an older version's retranslation
  // kept inside the mirror folder: it is neither carried out nor removed.
  void WarnOfMirrorJournal();

  // True when a checked copy of the entry now lies in its temporary folder.
  bool FindLocalCopy(const FileInfo& entry, bool retranslation);
  bool UseLocalCopy(const STRING& sourceFolder, const STRING& targetFolder, const FileInfo& entry);

  // Filled by the download: component identifier to the temporary folder
  // of its last base file.
  std::map<STRING, STRING, StringLess> m_componentFolders;
  // What the host places before it answers the requests 175, 176 and 177.
  std::vector<FileInfo> m_substitutedIndexes;
  FileInfo m_missingFile;
  STRING m_proxyUser;
  STRING m_proxyPassword;

 protected:
  // The settings record, or an empty one while there are no settings.
  UpdaterSettingsData& SettingsData();

  STRING m_product;
  STRING m_version;
  UpdaterIdentity m_identity;
  UpdaterSettings* m_settings;
  UpdaterLists* m_updateLists;
  UpdaterLists* m_retranslationLists;
  ProductConfiguration* m_productConfiguration;
  Log* m_log;
  // The bound of a transfer whose description gives no size.
  uint64_t m_unsizedTransferLimit;
  JournalInterface* m_journal;
  CallbackInterface* m_callbacks;
  STRING m_basesVersion;
  NetCore m_netCore;
  NetFacilitySet m_facilities;
  SourceList m_sources;
  FileInfo m_retranslationPrimaryIndex;
  FileInfo m_updatePrimaryIndex;
  bool m_proxyUsable;
  int32_t m_retranslationResult;
  int32_t m_updateResult;
  bool m_retranslationDone;
  bool m_updateDone;
  STRING m_previousBasesVersion;
  int32_t m_localBasesDate;
  bool m_localBasesConsistent;

 private:
  int CreateModeFolders(bool mode);
  bool HoldModeFolder(bool mode);
  void NoSourceLeft();
  void SetOpenResults(int result);
  bool ParseRetranslationIndex(UpdateInfo& info, const FileInfo& primary);
  bool CollectModeFiles(UpdateInfo& info, bool mode);
  bool ReplaceModeFiles(UpdateInfo& info, bool mode);
  void PrepareSubstitutedIndex(FileInfo& index);
  int CompareWithInstalledVersion(UpdateInfo& info, bool mode);
  void AddIndexAtom(UpdateInfo& info, const FileInfo& index, bool mode);

  UpdaterSettingsData m_noSettings;
  // The mirror folder as the settings spell it and as it was resolved then.
  std::string m_mirrorSpelling;
  STRING m_mirrorFolder;
  // The configured folders this object holds (HoldFolder), released when it
  // is destroyed.
  std::vector<std::string> m_heldFolders;
};

#endif  // UPDATER_CORE_UPDATER_H
