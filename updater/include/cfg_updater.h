// What the update core asks its host for: the product configuration (what is
// being updated) and the updater settings (how to update), their data
// records and texts, and the reader of the updater configuration file
// "updcfg.xml", from which the settings take the description of the primary
// index of the update sources.
#ifndef UPDATER_INCLUDE_CFG_UPDATER_H
#define UPDATER_INCLUDE_CFG_UPDATER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "updater/helper/FileInfo.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/MapStringVStringWrapper.h"
#include "updater/helper/STRING.h"
#include "updater/helper/XmlElementWalk.h"
#include "updater/helper/indexFileXMLParser.h"
#include "updater/helper/sourceDescription.h"
#include "updater/net/AuthorizationList.h"

class Log;
class Updater;

// The name of the updater configuration file in the product folder.
extern const char kUpdaterConfigFileName[];  // "updcfg.xml"

// What an operation fetches.
struct UpdateObjects {
  UpdateObjects() : bases(false), urgentPatches(false), patches(false) {}
  bool bases;
  bool urgentPatches;  // only the mandatory code and patch entries
  bool patches;        // all patches
};

struct ProductConfigurationData {
  STRING m_productFolder;
  STRING m_rootFolder;  // root folder of the installed files
  STRING m_language;
  std::vector<std::pair<STRING, STRING> > m_componentFilter;  // (component, installed version)
  MapStringStringWrapper m_variables;                         // "%UpdateRoot%" -> folder, ...
  STRING m_osName;
  STRING m_osVersion;
};

struct UpdaterSettingsData {
  UpdaterSettingsData();

  STRING m_tempFolder;
  STRING m_rollbackFolder;
  STRING m_region;
  STRING m_proxyHost;
  uint16_t m_proxyPort;
  bool m_proxyAutoDetect;
  STRING m_proxyUser;
  STRING m_proxyPassword;
  UpdateObjects m_updateObjects;  // set by the filler
  bool m_retranslationRequested;
  STRING m_retranslationFolder;
  UpdateObjects m_retranslationObjects;  // set by the filler
  bool m_componentsWhiteList;            // set by the filler
  MapStringVStringWrapper m_retranslationComponents;
  bool m_applicationsWhiteList;  // set by the filler
  MapStringVStringWrapper m_retranslationApplications;
  bool m_useRetranslationLists;
  bool m_passiveFtp;
  int m_timeout;  // seconds
};

class ProductConfiguration {
 public:
  // `owner` and `log` (may be NULL) are not owned.
  ProductConfiguration(Updater* owner, Log* log);
  virtual ~ProductConfiguration() {}

  virtual ProductConfigurationData* GetConfiguration() = 0;
  virtual void LoadSessionIdentifiers(int* installation, int* session) = 0;
  virtual void SaveSessionIdentifiers(int installation, int session) = 0;
  // Reports the stored identifiers and stores the next session identifier.
  virtual void NextSessionIdentifiers(int& installation, int& session);
  // The base refuses every setting (false, with a log line).
  virtual bool WriteUpdateSettings(const UpdateSetting& setting, bool retranslation);
  virtual int GetApplicationId() { return m_applicationId; }

  Updater* m_owner;
  int m_applicationId;
  int m_installationId;
  int m_sessionId;
  Log* m_log;
};

class UpdaterSettings {
 public:
  // `log` may be NULL and must outlive the object.
  explicit UpdaterSettings(Log* log);
  virtual ~UpdaterSettings() {}

  virtual UpdaterSettingsData* GetSettings() = 0;
  // The primary index: read from `folder` + "updcfg.xml", or the built-in
  // description ("master.xml" under "index") when that file is missing,
  // empty, too large, not signed, unparsable, or names a local path outside
  // the folder of "%UpdateRoot%". Never fails.
  virtual FileInfo GetPrimaryIndex(const MapStringStringWrapper& variables, const STRING& folder);
  // Reads the description from one configuration file; false (logged) on
  // any failure.
  bool ReadPrimaryIndex(FileInfo& description, const STRING& path);

  SourceList m_configuredSources;
  AuthorizationList m_authorizationList;
  Log* m_log;
};

// The reader of "updcfg.xml": "UpdaterSettingsSection" at any level and
// "UpdateFileDescription" directly inside it; everything else is ignored.
class UpdaterConfigXMLParser : public XmlElementWalk {
 public:
  UpdaterConfigXMLParser(FileInfo* description, Log* log) : m_description(description), m_log(log) {}

  void ParseUpdateFileDescription(const STRING& name, const LAX::Attributes& attributes);

 protected:
  void OnStartElement(const STRING& name, const LAX::Attributes& attributes) override;
  void OnTooDeep() override;
  void OnXmlException(const std::string& text) override;
  void OnException(const std::string& text) override;

 private:
  FileInfo* m_description;
  Log* m_log;
};

bool IsUpdateRequested(const UpdaterSettingsData& settings);
bool IsRetranslationRequested(const UpdaterSettingsData& settings);

// Texts of the configuration trace.
std::string ProductIdentifiersText(const ProductConfiguration& configuration, const char* prefix);
std::string UpdateObjectsText(const UpdateObjects& objects);
std::string RetranslationListsText(const UpdaterSettingsData& settings, const char* prefix);

#endif  // UPDATER_INCLUDE_CFG_UPDATER_H
