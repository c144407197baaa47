// Feeds arbitrary bytes to the INI reader as a configuration file, lays a
// second file over it, walks every section and group with the typed getters
// and runs the install-information loader with validation on the same file.
// Configuration errors are expected; crashes and sanitizer reports are not.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "icapserver/config/AppSetup.h"
#include "icapserver/config/ConfigError.h"
#include "icapserver/config/ConfigIni.h"
#include "icapserver/config/ParamsIter.h"

namespace {

// Two scratch files, made once per process and rewritten for each input.
struct Scratch {
  Scratch() {
    const char* tmp = getenv("TMPDIR");
    const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    for (std::string* path : {&first, &second}) {
      std::string name = dir + "/vantor-fuzz-ini-XXXXXX";
      const int fd = mkstemp(&name[0]);
      if (fd < 0) abort();
      close(fd);
      *path = name;
    }
  }
  ~Scratch() {
    unlink(first.c_str());
    unlink(second.c_str());
  }
  std::string first;
  std::string second;
};

void Write(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW);
  if (fd < 0) abort();
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

// Runs one getter; the configuration errors it may raise are expected.
template <class Call>
void Try(Call call) {
  try {
    call();
  } catch (const MoxConfig::ConfigError&) {
  }
}

void ReadEverything(QVPARAM::Params* root) {
  std::vector<std::string> sections;
  root->GetParamsNames(sections);
  const MoxConfig::EnumTable modes = {{"complete", 0}, {"partial", 1}};
  for (const std::string& name : sections) {
    QVPARAM::Value* value = root->GetParam(name, false);
    if (value == nullptr || value->GetType() != QVPARAM::TYPE_PARAMS) continue;
    MoxConfig::ParamsIter it(&static_cast<QVPARAM::ParamsValue*>(value)->GetValue());
    it.SetSectionName(name);
    for (it.Begin(); !it.End(); it++) {
      std::vector<std::string> keys;
      static_cast<QVPARAM::ParamsValue*>(value)->GetValue().GetParamsNames(keys);
      keys.push_back("absent");
      for (const std::string& key : keys) {
        for (int index = 0; index < 2; ++index) {
          Try([&] { it.GetString(key, "a, b", index); });
          Try([&] { it.GetNumber(key, "1", index); });
          Try([&] { it.GetBool(key, "yes", index); });
          Try([&] { it.GetEnum(key, modes, "partial", index); });
          Try([&] { it.GetNumberArray(key, "", index); });
          Try([&] { it.GetFileAction(key, "", index); });
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  Write(scratch.first, data, size);
  Write(scratch.second, data + size / 2, size - size / 2);
  try {
    MoxConfig::ConfigIni ini(std::vector<std::string>{scratch.first, scratch.second});
    ini.Load();
    ReadEverything(ini.GetParams());
  } catch (const MoxConfig::ConfigError&) {
  } catch (const QVPARAM::Error&) {
  }
  try {
    MoxConfig::AppSetup setup(MoxConfig::CONFIG_INI, scratch.first.c_str(), true);
    setup.Load();
  } catch (const MoxConfig::ConfigError&) {
  }
  return 0;
}
