// The front end's answers to the core's two questions about what to update
// and how: Unix_ProductConfiguration and Unix_UpdaterSettings. Each fills its
// record once, at the first request, from the configuration object
// (UpdaterConfig, completed by the run sequence), the chosen install record
// and the command-line options; later changes to those are not seen.
//
// Public header of the front end: the core adapters create both objects.
#ifndef UPDATER_FRONTEND_SETTINGSADAPTERS_H
#define UPDATER_FRONTEND_SETTINGSADAPTERS_H

#include "updater/include/cfg_updater.h"

class Unix_ProductConfiguration : public ProductConfiguration {
 public:
  // `owner` and `log` (may be NULL) are not owned.
  Unix_ProductConfiguration(Updater* owner, Log* log);

  ProductConfigurationData* GetConfiguration() override;
  // Session identifiers are not kept between runs: both leave the caller's
  // values as they are and store nothing.
  void LoadSessionIdentifiers(int* installation, int* session) override;
  void SaveSessionIdentifiers(int installation, int session) override;
  // The ID of the chosen install record.
  int GetApplicationId() override;

 private:
  void Fill();

  ProductConfigurationData m_data;
  bool m_filled;
};

class Unix_UpdaterSettings : public UpdaterSettings {
 public:
  // `log` may be NULL and must outlive the object.
  explicit Unix_UpdaterSettings(Log* log);

  UpdaterSettingsData* GetSettings() override;

 private:
  void Fill();

  UpdaterSettingsData m_data;
  bool m_filled;
};

#endif  // UPDATER_FRONTEND_SETTINGSADAPTERS_H
