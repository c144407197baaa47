// Host doubles for tests of the update core: an Updater whose factories
// hand out plain records that the test fills, a journal and callbacks that
// record what they see, and the text and date of a small index file.
#ifndef TESTS_UPDATER_CORE_CORETESTSUPPORT_H
#define TESTS_UPDATER_CORE_CORETESTSUPPORT_H

#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "updater/core/Updater.h"
#include "updater/helper/local_file_common.h"

class RecordingCallbacks : public CallbackInterface {
 public:
  int ProcessMessage(const Message&) override { return 0; }
  int ProcessRequest(const int& request) override {
    requests.push_back(request);
    auto found = answers.find(request);
    return found == answers.end() ? 0 : found->second;
  }
  std::vector<int> requests;
  std::map<int, int> answers;
};

class PlainProductConfiguration : public ProductConfiguration {
 public:
  explicit PlainProductConfiguration(Updater* owner) : ProductConfiguration(owner, nullptr) {}
  ProductConfigurationData* GetConfiguration() override { return &data; }
  void LoadSessionIdentifiers(int* installation, int* session) override {
    *installation = storedInstallation;
    *session = storedSession;
  }
  void SaveSessionIdentifiers(int installation, int session) override {
    storedInstallation = installation;
    storedSession = session;
  }
  ProductConfigurationData data;
  int storedInstallation = 0;
  int storedSession = 0;
};

class PlainSettings : public UpdaterSettings {
 public:
  PlainSettings() : UpdaterSettings(nullptr) {}
  UpdaterSettingsData* GetSettings() override { return &data; }
  UpdaterSettingsData data;
};

// The Updater with its host objects created at once and reachable by the
// test; protected members are opened up for inspection.
class CoreTestUpdater : public Updater {
 public:
  explicit CoreTestUpdater(const STRING& identity = STRING("Vantor:5.5"), Log* log = nullptr)
      : Updater(identity, log) {
    m_productConfiguration = product = new PlainProductConfiguration(this);
    m_settings = settings = new PlainSettings;
    m_journal = journal = new RecordingJournal;
    m_callbacks = &callbacks;
    m_netCore.SetCallbacks(&callbacks);
    m_netCore.SetJournal(journal);
  }
  ~CoreTestUpdater() override {
    // The network core asks the callbacks until it is gone.
    m_netCore.SetCallbacks(nullptr);
  }
  JournalInterface* CreateJournal() override { return nullptr; }
  CallbackInterface* CreateCallbacks() override { return &callbacks; }
  int GetProductConfiguration() override { return 0; }
  int GetUpdaterSettings() override { return 0; }
  int GetUpdaterLists() override { return 0; }

  using Updater::m_identity;
  using Updater::m_netCore;
  using Updater::m_proxyUsable;
  using Updater::m_sources;

  PlainProductConfiguration* product;
  PlainSettings* settings;
  RecordingJournal* journal;
  RecordingCallbacks callbacks;
};

// `size` bytes of a file, different for each seed, that a difference
// between two versions of it compresses well.
inline std::string FileBytes(size_t size, int seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed) % 251 ^ (i >> 9));
  return data;
}

typedef std::map<std::string, std::string> FileSet;

// Every file below `folder` with its content, by relative path.
inline FileSet Files(const std::string& folder) {
  std::vector<STRING> entries;
  EnumerateFolder(STRING(folder), entries, nullptr, false);
  FileSet set;
  for (const STRING& entry : entries) {
    set[entry.GetString().substr(folder.size())] = testsupport::ReadFile(entry.GetString());
  }
  return set;
}

// The date of the index files that the tests write.
const char kIndexDate[] = "14122026 0800";

// An index text dated `date` with the given "FileDescription" elements.
inline std::string IndexText(const std::string& date, const std::string& entries) {
  return "<?xml version=\"1.0\"?>\n<UpdateFiles UpdateDate=\"" + date + "\">\n" + entries +
         "\n</UpdateFiles>\n";
}

// The names of `files`, in order.
inline std::vector<std::string> Names(const std::vector<FileInfo>& files) {
  std::vector<std::string> names;
  for (const FileInfo& file : files) names.push_back(file.m_name.GetString());
  return names;
}

#endif  // TESTS_UPDATER_CORE_CORETESTSUPPORT_H
