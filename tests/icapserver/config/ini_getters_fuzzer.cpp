// Reads arbitrary bytes as INI text from memory, fills the groups and checks
// the install-information schema as the loaders do, then reads every key of
// every section and group through the typed getters. Configuration errors
// are expected; crashes and sanitizer reports are not. (The address getters
// are left out: they may ask the resolver about the host names.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "icapserver/config/ConfigError.h"
#include "icapserver/config/ConfigIni.h"
#include "icapserver/config/ConfigLoader.h"
#include "icapserver/config/ParamsIter.h"

namespace {

// Runs one getter; the configuration errors it may raise are expected.
template <class Call>
void Try(Call call) {
  try {
    call();
  } catch (const MoxConfig::ConfigError&) {
  }
}

void ReadKeys(MoxConfig::ParamsIter& it, QVPARAM::Params* section) {
  static const MoxConfig::EnumTable modes = {{"complete", 0}, {"partial", 1}};
  std::vector<std::string> keys;
  section->GetParamsNames(keys);
  keys.push_back("absent");
  for (const std::string& key : keys) {
    for (int index = 0; index < 2; ++index) {
      Try([&] { it.GetString(key, "a, b", index); });
      Try([&] { it.GetNumber(key, "1", index); });
      Try([&] { it.GetInteger(key, "-1", index); });
      Try([&] { it.GetReportLevel(key, "3", index); });
      Try([&] { it.GetSize(key, "10k", index); });
      Try([&] { it.GetHexNumber(key, "ff", index); });
      Try([&] { it.GetOctalNumber(key, "17", index); });
      Try([&] { it.GetDouble(key, "1.5", index); });
      Try([&] { it.GetBool(key, "yes", index); });
      Try([&] { it.GetEnum(key, modes, "partial", index); });
      Try([&] { it.GetStringArray(key, "a:b", index); });
      Try([&] { it.GetNumberArray(key, "", index); });
      Try([&] { it.GetBoolArray(key, "on:off", index); });
      Try([&] { it.GetFileAction(key, "", index); });
    }
  }
}

void ReadEverything(QVPARAM::Params* root) {
  std::vector<std::string> sections;
  root->GetParamsNames(sections);
  for (const std::string& name : sections) {
    QVPARAM::Value* value = root->GetParam(name, false);
    if (value == nullptr || value->GetType() != QVPARAM::TYPE_PARAMS) continue;
    QVPARAM::Params* section = &static_cast<QVPARAM::ParamsValue*>(value)->GetValue();
    MoxConfig::ParamsIter it(section);
    it.SetSectionName(name);
    // The section itself, then each of its groups (which hold the section's
    // keys once filled).
    for (it.Begin(); !it.End(); it++) ReadKeys(it, section);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MoxConfig::ConfigIni reader("unused");
  QVPARAM::Params tree;
  try {
    reader.ReadText(std::string(reinterpret_cast<const char*>(data), size), &tree);
  } catch (const MoxConfig::ConfigError&) {
    return 0;
  } catch (const QVPARAM::Error&) {
    return 0;
  }
  MoxConfig::ConfigLoader loader(MoxConfig::CONFIG_INI, "unused", true);
  loader.params = &tree;
  try {
    loader.fill_groups();
    loader.schema["3827"] = {{"defaultconfig", true}};
    loader.params_validate();
  } catch (const MoxConfig::ConfigError&) {
  }
  loader.params = nullptr;
  ReadEverything(&tree);
  return 0;
}
