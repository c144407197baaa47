// MoxConfig::AppSetup: reads the install-information file, which names the
// default configuration file of each installed product (one section per
// product id, key "defaultconfig" in any letter case).
//
//   MoxConfig::AppSetup setup(MoxConfig::CONFIG_INI, AppSetup::kDefaultPath, false);
//   setup.Load();                 // ConfigError 7 when the file cannot be opened
//   setup.defaultconfig;          // empty when the product has no record
//
// With validate set, the product's section may hold "defaultconfig" only and
// must hold it (codes 1 and 0). Nothing in the system writes this file.
#ifndef ICAPSERVER_CONFIG_APPSETUP_H
#define ICAPSERVER_CONFIG_APPSETUP_H

#include <string>
#include <vector>

#include "icapserver/config/ConfigLoader.h"

namespace MoxConfig {

class AppSetup : public ConfigLoader {
 public:
  static const char* const kDefaultPath;  // "/var/opt/velmora/applications.setup"
  static const char* const kProductId;    // "3827", the scanning server's section

  AppSetup(ConfigTypes type, const char* path, bool validate);
  AppSetup(ConfigTypes type, const std::vector<std::string>& paths, bool validate);
  AppSetup(ConfigTypes type, const char* text1, const char* text2, const char* text3, const char* text4,
           bool validate);
  ~AppSetup() override;

  void Load();

  // The product's default configuration path; empty until Load succeeds and
  // after any error.
  std::string defaultconfig;
};

}  // namespace MoxConfig

#endif  // ICAPSERVER_CONFIG_APPSETUP_H
