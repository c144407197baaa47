/*
 * Loads INI files into a parameter tree, copies the keys of each section down into its groups, and
 * checks the result against a schema. OpenStorage must run first: it sets params, which the
 * lookups, the filling and the validation all use, and which CloseStorage takes away. Filling
 * comes before validation, so a mandatory key that a group takes from its section counts as
 * present in that group. Looking up a missing section adds it, so reading and validating can
 * change the tree.
 */
#include "icapserver/config/ConfigLoader.h"

#include <algorithm>

#include "icapserver/config/ConfigIni.h"

namespace MoxConfig {

namespace {

const char* const kWrongConstructor = "wrong number of params in constructor";

void RequireType(ConfigTypes given, ConfigTypes wanted) {
  if (given != wanted) throw ConfigError(ConfigError::BAD_STORAGE, "", "", kWrongConstructor);
}

// Null covers both a missing value and a plain one, so callers need a single test. The result
// points into the value itself, so keys added through it land in the tree.
QVPARAM::Params* SectionOf(QVPARAM::Value* value) {
  if (value == nullptr || value->GetType() != QVPARAM::TYPE_PARAMS) return nullptr;
  return &static_cast<QVPARAM::ParamsValue*>(value)->GetValue();
}

}  // namespace

ConfigLoader::ConfigLoader(ConfigTypes type, const char* path, bool validate)
    : params(nullptr), type(type), validate(validate) {
  RequireType(type, CONFIG_INI);
  paths.push_back(path ? path : "");
}

ConfigLoader::ConfigLoader(ConfigTypes type, const std::vector<std::string>& paths, bool validate)
    : params(nullptr), type(type), paths(paths), validate(validate) {
  RequireType(type, CONFIG_INI);
}

// An object built this way holds a type that OpenStorage refuses, so it cannot load through the
// INI frame.
ConfigLoader::ConfigLoader(ConfigTypes type, const char* text1, const char* text2, const char* text3,
                           const char* text4, bool validate)
    : params(nullptr), type(type), validate(validate) {
  RequireType(type, CONFIG_OTHER);
  paths.push_back(text1 ? text1 : "");
  texts.push_back(text2 ? text2 : "");
  texts.push_back(text3 ? text3 : "");
  texts.push_back(text4 ? text4 : "");
}

ConfigLoader::~ConfigLoader() = default;

void ConfigLoader::OpenStorage() {
  if (type != CONFIG_INI) {
    throw ConfigError(ConfigError::BAD_STORAGE, "", "", "This type of storage in unimplemented");
  }
  ConfigIni* ini = new ConfigIni(paths);
  // The storage owns the reader before Load runs, so an exception cannot leak it and ini stays
  // valid for the handler below.
  storage.reset(ini);
  try {
    storage->Load();
  } catch (const QVPARAM::Error&) {
    // A header that names an existing key ('[a]', 'b = 1', '[a:b]'). The
    // tree's own error would escape every caller that expects ConfigError.
    throw ConfigError(ConfigError::BAD_VALUE, ini->GetCurrentSection(), "", "bad value type in array");
  }
  params = storage->GetParams();
  fill_groups();
}

void ConfigLoader::ValidateTree() {
  if (validate && !schema.empty()) params_validate();
}

void ConfigLoader::CloseStorage() {
  // Cleared first because it points into the storage that the next line destroys.
  params = nullptr;
  storage.reset();
}

ParamsIter ConfigLoader::GetSection(const std::string& name) {
  ParamsIter iter;
  iter = get_section(name);
  iter.SetSectionName(name);
  return iter;
}

QVPARAM::Params* ConfigLoader::get_section(const std::string& name) {
  if (params == nullptr) throw ConfigError(ConfigError::NO_SECTION, "", "", "params are not set for iter");
  QVPARAM::Value* value = params->GetParam(name, false);
  if (value == nullptr) {
    params->AddParam(name, QVPARAM::ParamsValue(), true);
    // Fetched again because the temporary passed to AddParam is gone; callers need the section
    // that sits in the tree.
    value = params->GetParam(name, true);
  }
  QVPARAM::Params* section = SectionOf(value);
  // A plain key at the root names no section; a getter on it has no tree.
  if (section == nullptr) throw ConfigError(ConfigError::NO_SECTION, "", "", "params are not set for iter");
  return section;
}

void ConfigLoader::fill_groups() {
  std::vector<std::string> names;
  params->GetParamsNames(names);
  for (const std::string& name : names) {
    QVPARAM::Params* section = SectionOf(params->GetParam(name, false));
    if (section != nullptr) fill_groups(section);
  }
}

void ConfigLoader::fill_groups(QVPARAM::Params* section) {
  std::vector<std::string> names;
  section->GetParamsNames(names);
  for (const std::string& name : names) {
    QVPARAM::Params* group = SectionOf(section->GetParam(name, false));
    if (group != nullptr) fill_group(section, group);
  }
}

// Passes the same parent down at every depth. With a=1 and b=2 in [s] and b=3 in [s:g], g gains
// a=1 and keeps b=3, while an empty [s:g:h] receives a=1 and b=2, not 3.
void ConfigLoader::fill_group(QVPARAM::Params* parent, QVPARAM::Params* group) {
  std::vector<std::string> parent_names;
  std::vector<std::string> group_names;
  parent->GetParamsNames(parent_names);
  group->GetParamsNames(group_names);
  for (const std::string& name : group_names) {
    QVPARAM::Params* nested = SectionOf(group->GetParam(name, false));
    if (nested != nullptr) fill_group(parent, nested);
  }
  for (const std::string& name : parent_names) {
    const QVPARAM::Value* value = parent->GetParam(name, false);
    if (value == nullptr || value->GetType() == QVPARAM::TYPE_PARAMS) continue;
    // A name the group already had wins, whether key, list or nested group; lists are not merged.
    // The search is correct only while GetParamsNames returns names in ascending order.
    if (std::binary_search(group_names.begin(), group_names.end(), name)) continue;
    group->AddParam(name, *value, true);
  }
}

void ConfigLoader::params_validate() {
  for (const auto& section : schema) {
    param_values_validate(get_section(section.first), section.first, section.second);
  }
}

// Groups are checked by recursion against the same entries, mandatory ones included, and their
// errors carry just the group's own name, "g" rather than "s:g". The first problem found ends the
// check; among a section's own keys, bad or unknown ones are reported before missing ones.
void ConfigLoader::param_values_validate(QVPARAM::Params* section, const std::string& section_name,
                                         const std::vector<param_info>& entries) {
  std::vector<std::string> names;
  section->GetParamsNames(names);
  for (const std::string& name : names) {
    const QVPARAM::Value* value = section->GetParam(name, false);
    const int32_t tag = value ? value->GetType() : -1;
    if (tag == QVPARAM::TYPE_PARAMS) {
      param_values_validate(SectionOf(section->GetParam(name, false)), name, entries);
      continue;
    }
    if (tag == QVPARAM::TYPE_ARRAY) {
      const QVPARAM::ArrayValue* list = static_cast<const QVPARAM::ArrayValue*>(value);
      for (unsigned i = 0; i < list->GetSize(); ++i) {
        const QVPARAM::Value* item = list->GetAt(i);
        if (item == nullptr || item->GetType() != QVPARAM::TYPE_STRING) {
          throw ConfigError(ConfigError::BAD_VALUE, section_name, name, "unsupported value type in params");
        }
      }
    } else if (tag != QVPARAM::TYPE_STRING) {
      throw ConfigError(ConfigError::BAD_VALUE, section_name, name, "unsupported value type in params");
    }
    bool known = false;
    for (const param_info& entry : entries) known = known || entry.name == name;
    if (!known) throw ConfigError(ConfigError::UNKNOWN_KEY, section_name, name, "unknown parameter found");
  }
  for (const param_info& entry : entries) {
    if (!entry.mandatory) continue;
    const QVPARAM::Value* value = section->GetParam(entry.name, false);
    // An empty text counts as given; a group that bears the key's name does not.
    if (value == nullptr || value->GetType() == QVPARAM::TYPE_PARAMS) {
      throw ConfigError(ConfigError::MANDATORY, section_name, entry.name, "paramater is mandatory");
    }
  }
}

}  // namespace MoxConfig
