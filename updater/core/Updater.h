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
#include <vector>

#include "updater/core/CallbackInterface.h"
#include "updater/core/JournalInterface.h"
#include "updater/core/Log.h"
#include "updater/helper/FileInfo.h"
#include "updater/helper/STRING.h"
#include "updater/helper/update_transaction.h"
#include "updater/include/cfg_updater.h"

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

class Updater {
 public:
  // `log` may be NULL; it is never deleted here and must outlive the object.
  explicit Updater(Log* log);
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

 protected:
  UpdaterSettings* m_settings;
  UpdaterLists* m_updateLists;
  UpdaterLists* m_retranslationLists;
  ProductConfiguration* m_productConfiguration;
  Log* m_log;
  JournalInterface* m_journal;
  CallbackInterface* m_callbacks;
};

#endif  // UPDATER_CORE_UPDATER_H
