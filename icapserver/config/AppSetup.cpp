/*
 * Fetches one product's default configuration path from the install-information file. Load opens
 * the storage, registers the schema, validates, reads the key and closes the storage, publishing
 * the value as its last step.
 */
#include "icapserver/config/AppSetup.h"

namespace MoxConfig {

const char* const AppSetup::kDefaultPath = "/var/opt/velmora/applications.setup";
const char* const AppSetup::kProductId = "3827";

AppSetup::AppSetup(ConfigTypes type, const char* path, bool validate) : ConfigLoader(type, path, validate) {}

AppSetup::AppSetup(ConfigTypes type, const std::vector<std::string>& paths, bool validate)
    : ConfigLoader(type, paths, validate) {}

AppSetup::AppSetup(ConfigTypes type, const char* text1, const char* text2, const char* text3,
                   const char* text4, bool validate)
    : ConfigLoader(type, text1, text2, text3, text4, validate) {}

AppSetup::~AppSetup() = default;

void AppSetup::Load() {
  // Cleared first and assigned only after CloseStorage, so a failed reload leaves the field empty
  // instead of holding the earlier path.
  defaultconfig.clear();
  std::string found;
  try {
    OpenStorage();
    schema[kProductId] = {{"defaultconfig", true}};
    ValidateTree();
    ParamsIter section = GetSection(kProductId);
    found = section.GetString("defaultconfig", "", 0);
  } catch (...) {
    CloseStorage();
    throw;
  }
  CloseStorage();
  defaultconfig = found;
}

}  // namespace MoxConfig
