// MoxConfig::ConfigLoader: the machinery shared by the configuration classes
// (`MoxConfig::Config` for the server, `MoxConfig::AppSetup` for the
// install-information file).
//
// A class built on it records its storage type, paths and validate flag at
// construction, and its Load runs the frame:
//   OpenStorage()      read the INI files into `params`, fill the groups;
//   (its own)          build its enumerations and its `schema`;
//   ValidateTree()     with `validate` set and a non-empty schema, check the
//                      schema's sections (unknown keys: code 1, missing
//                      mandatory keys: code 0, non-text values: code 2);
//   (its own)          read every value through GetSection and the getters;
//   CloseStorage()     release the storage; `params` is gone with it.
// Sections that the schema does not name are neither validated nor read.
// Every failure is a `MoxConfig::ConfigError`; a failed Load leaves the
// object partly filled and the caller discards it.
//
// Group filling: every group of a section (header [s:g], also [s:g:h])
// receives a copy of each plain key of the section that it does not set
// itself; a nested group takes them from the section, not from the group
// that encloses it.
#ifndef ICAPSERVER_CONFIG_CONFIGLOADER_H
#define ICAPSERVER_CONFIG_CONFIGLOADER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "icapserver/config/ConfigError.h"
#include "icapserver/config/Config_Base.h"
#include "icapserver/config/Params.h"
#include "icapserver/config/ParamsIter.h"

namespace MoxConfig {

// One key that the schema allows in a section.
struct param_info {
  std::string name;  // lower case
  bool mandatory;
};

// Section name to its allowed keys, in the order the class lists them.
typedef std::map<std::string, std::vector<param_info>> Schema;

class ConfigLoader {
 public:
  // CONFIG_INI only.
  ConfigLoader(ConfigTypes type, const char* path, bool validate);
  ConfigLoader(ConfigTypes type, const std::vector<std::string>& paths, bool validate);
  // CONFIG_OTHER only: the first text becomes the path, the others `texts`.
  ConfigLoader(ConfigTypes type, const char* text1, const char* text2, const char* text3, const char* text4,
               bool validate);
  virtual ~ConfigLoader();
  ConfigLoader(const ConfigLoader&) = delete;
  ConfigLoader& operator=(const ConfigLoader&) = delete;

  // An iterator on the section `name` (created empty when missing), whose
  // errors carry `name`. Valid only while Load runs.
  ParamsIter GetSection(const std::string& name);
  // The root's section `name`, added empty when missing.
  QVPARAM::Params* get_section(const std::string& name);

  void fill_groups();
  void fill_groups(QVPARAM::Params* section);
  void fill_group(QVPARAM::Params* parent, QVPARAM::Params* group);

  void params_validate();
  void param_values_validate(QVPARAM::Params* section, const std::string& section_name,
                             const std::vector<param_info>& entries);

  // Bookkeeping, public for the classes built on the frame and their tests.
  QVPARAM::Params* params;               // borrowed from storage while Load runs
  std::unique_ptr<Config_Base> storage;  // exists only while Load runs
  Schema schema;
  ConfigTypes type;
  std::vector<std::string> paths;
  std::vector<std::string> texts;  // the 2nd to 4th text of the four-text constructor
  bool validate;

 protected:
  // Frame steps: storage type check, reading, group filling.
  void OpenStorage();
  // Frame step: validation when asked for and a schema exists.
  void ValidateTree();
  // Frame step: releases the storage and forgets the tree.
  void CloseStorage();
};

}  // namespace MoxConfig

#endif  // ICAPSERVER_CONFIG_CONFIGLOADER_H
