// A host for tests of the whole update operation: an Updater whose
// factories create the journal, configuration, settings and lists from
// records that the test fills before Update, and that keep pointers to what
// they created so the test can look at it afterwards.
#ifndef TESTS_UPDATER_CORE_UPDATEHOST_H
#define TESTS_UPDATER_CORE_UPDATEHOST_H

#include <string>
#include <vector>

#include "tests/updater/core/CoreTestSupport.h"
#include "updater/core/Updater.h"

class ResultJournal : public RecordingJournal {
 public:
  void ReportUpdateResult(const int& code) override { updateResults.push_back(code); }
  void ReportRetranslationResult(const int& code) override { retranslationResults.push_back(code); }
  std::vector<int> updateResults;
  std::vector<int> retranslationResults;
};

class RecordingLists : public UpdaterLists {
 public:
  bool ProcessLocalUpdateInformation(const std::vector<FileInfo>& files) override {
    localFiles = files;
    return true;
  }
  bool ProcessChangedFiles(const STRING&, bool consistent) override {
    ++changedCalls;
    localConsistent = consistent;
    return true;
  }
  bool ClearChangedFiles() override {
    m_changedFiles.clear();
    return true;
  }
  bool GetChangedFiles(std::vector<FileInfo>& out) override {
    for (const ChangedFile& changed : m_changedFiles) out.push_back(changed.file);
    return true;
  }
  std::vector<FileInfo> localFiles;
  int changedCalls = 0;
  bool localConsistent = false;
};

class UpdateHost : public Updater {
 public:
  explicit UpdateHost(Log* log = nullptr) : Updater(STRING("Vantor:5.5"), log) {
    callbacks.answers[kRequestContinueUpdate] = 3;
  }
  ~UpdateHost() override { m_netCore.SetCallbacks(nullptr); }

  JournalInterface* CreateJournal() override { return journal = new ResultJournal; }
  CallbackInterface* CreateCallbacks() override { return &callbacks; }
  int GetProductConfiguration() override {
    product = new PlainProductConfiguration(this);
    product->data = productData;
    m_productConfiguration = product;
    return 0;
  }
  int GetUpdaterSettings() override {
    settings = new PlainSettings;
    settings->data = settingsData;
    for (const std::string& url : sourceUrls)
      settings->m_configuredSources.AddSources(kSourceUserUrl, url, false);
    m_settings = settings;
    return 0;
  }
  int GetUpdaterLists() override {
    m_updateLists = updateLists = new RecordingLists;
    m_retranslationLists = retranslationLists = new RecordingLists;
    return 0;
  }

  // Installs into `installed` (the product's root folder and %UpdateRoot%),
  // temporary and rollback folders under `work`, from the given sources.
  void Configure(const std::string& installed, const std::string& work,
                 const std::vector<std::string>& urls) {
    productData.m_rootFolder = installed;
    productData.m_variables.Add("%UpdateRoot%", installed);
    settingsData.m_tempFolder = work + "/tmp/";
    settingsData.m_rollbackFolder = work + "/rollback/";
    settingsData.m_updateObjects.bases = true;
    settingsData.m_timeout = 10;
    sourceUrls = urls;
  }

  using Updater::m_basesVersion;
  using Updater::m_localBasesConsistent;
  using Updater::m_localBasesDate;
  using Updater::m_retranslationResult;
  using Updater::m_sources;
  using Updater::m_updateResult;

  ProductConfigurationData productData;
  UpdaterSettingsData settingsData;
  std::vector<std::string> sourceUrls;
  RecordingCallbacks callbacks;
  // Owned by the Updater once created.
  ResultJournal* journal = nullptr;
  PlainProductConfiguration* product = nullptr;
  PlainSettings* settings = nullptr;
  RecordingLists* updateLists = nullptr;
  RecordingLists* retranslationLists = nullptr;
};

#endif  // TESTS_UPDATER_CORE_UPDATEHOST_H
