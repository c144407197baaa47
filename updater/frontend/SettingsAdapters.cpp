/*
 * Copies the process-wide configuration, command-line options and chosen install record into the
 * two records that the core reads. Both classes work alike: the first Get call runs Fill and sets
 * m_filled, and each later call returns the same member. UpdaterConfig and CommandLineOptions must
 * therefore be complete before the first Get call. The application ID is the exception, being read
 * afresh at each request.
 */
#include "updater/frontend/SettingsAdapters.h"

#include "updater/frontend/FrontEndOutput.h"
#include "updater/frontend/UpdaterConfigFile.h"

namespace {

// "%NAME%", the form in which folder variables stand in paths.
STRING VariableKey(const char* name) { return STRING(std::string("%") + name + "%"); }

}  // namespace

Unix_ProductConfiguration::Unix_ProductConfiguration(Updater* owner, Log* log)
    : ProductConfiguration(owner, log), m_filled(false) {}

// The pointer leads into this object, so it is valid only while the object lives, and what a
// caller changes through it stays for later calls.
ProductConfigurationData* Unix_ProductConfiguration::GetConfiguration() {
  if (!m_filled) {
    Fill();
    m_filled = true;
  }
  return &m_data;
}

void Unix_ProductConfiguration::Fill() {
  const STRING bases(UpdaterConfig.m_basesFolder);
  m_data.m_productFolder = bases;
  m_data.m_rootFolder = bases;
  m_data.m_language = STRING("English");
  m_data.m_componentFilter = UpdaterConfig.m_components;
  // The keys carry their percent signs, as in "%UpdateRoot%", and all four variables resolve to
  // the bases folder.
  m_data.m_variables.Add(VariableKey("UpdateRoot"), bases);
  m_data.m_variables.Add(VariableKey("BaseFolder"), bases);
  m_data.m_variables.Add(VariableKey("Folder"), m_data.m_productFolder);
  m_data.m_variables.Add(VariableKey("ZELTBaseFolder"), bases);
  m_data.m_osName = STRING(UpdaterConfig.m_osName);
}

void Unix_ProductConfiguration::LoadSessionIdentifiers(int* /*installation*/, int* /*session*/) {}

void Unix_ProductConfiguration::SaveSessionIdentifiers(int /*installation*/, int /*session*/) {}

int Unix_ProductConfiguration::GetApplicationId() {
  m_applicationId = CurrentProductRecord.ID;
  return m_applicationId;
}

Unix_UpdaterSettings::Unix_UpdaterSettings(Log* log) : UpdaterSettings(log), m_filled(false) {}

UpdaterSettingsData* Unix_UpdaterSettings::GetSettings() {
  if (!m_filled) {
    Fill();
    m_filled = true;
  }
  return &m_data;
}

void Unix_UpdaterSettings::Fill() {
  const UpdaterConfigFile& config = UpdaterConfig;
  const CommandLineOptionValues& options = CommandLineOptions;
  m_data.m_tempFolder = STRING(config.m_tempFolder);
  m_data.m_rollbackFolder = STRING(config.m_backupFolder);
  m_data.m_region = STRING(config.m_regionSettings);
  m_data.m_proxyHost = STRING(config.m_proxyHost);
  // The cast keeps the low 16 bits, so only a port from 0 to 65535 arrives unchanged.
  m_data.m_proxyPort = static_cast<uint16_t>(config.m_proxyPort);
  m_data.m_proxyAutoDetect = false;
  m_data.m_proxyUser = STRING(config.m_proxyUser);
  m_data.m_proxyPassword = STRING(config.m_proxyPassword);
  // A retranslation run does not update the bases: with `retranslate` set, this is false and
  // m_retranslationRequested is true.
  const bool updateBases = !options.retranslate;
  m_data.m_updateObjects.bases = updateBases;
  m_data.m_updateObjects.urgentPatches = false;
  m_data.m_updateObjects.patches = false;
  m_data.m_retranslationRequested = options.retranslate;
  m_data.m_retranslationFolder = options.retranslate ? STRING(options.retranslationFolder) : STRING();
  m_data.m_retranslationObjects.bases = true;
  m_data.m_retranslationObjects.urgentPatches = true;
  m_data.m_retranslationObjects.patches = true;
  m_data.m_componentsWhiteList = config.m_componentFilterFlag;
  m_data.m_retranslationComponents = config.m_componentFilter;
  m_data.m_applicationsWhiteList = config.m_applicationFilterFlag;
  m_data.m_retranslationApplications = config.m_applicationFilter;
  // The component and application lists are copied above even with `retranslateAll`; this flag
  // alone tells that they are not to be used.
  m_data.m_useRetranslationLists = !options.retranslateAll;
  m_data.m_passiveFtp = config.m_passiveFtp;
  m_data.m_timeout = config.m_connectTimeout;

  // Basic authorization needs both a user name and the proxy switched on; a password without a
  // name adds nothing.
  if (!config.m_proxyUser.empty() && config.m_useProxy) m_authorizationList.Add(kAuthBasic, true);

  // Own URLs go in first, in their configured order, then the vendor servers unless the "only"
  // flag is set. Two URLs give three sources without that flag and two with it.
  if (config.m_useUpdateServerUrl) {
    for (const std::string& url : config.m_updateServerUrls)
      m_configuredSources.AddSources(kSourceUserUrl, STRING(url), config.m_useProxy);
    if (!config.m_useUpdateServerUrlOnly)
      m_configuredSources.AddSources(kSourceVendorServers, STRING(), config.m_useProxy);
  } else {
    m_configuredSources.AddSources(kSourceVendorServers, STRING(), config.m_useProxy);
  }
}
