// Reads arbitrary bytes as INI text from memory, the whole input into one
// tree and its second half into another, and lays the second over the first
// as a later file is. Configuration and tree errors are expected; crashes and
// sanitizer reports are not. The typed getters have a target of their own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "icapserver/config/ConfigError.h"
#include "icapserver/config/ConfigIni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  MoxConfig::ConfigIni reader("unused");
  QVPARAM::Params first;
  QVPARAM::Params second;
  try {
    reader.ReadText(text, &first);
    reader.ReadText(text.substr(size / 2), &second);
    first.Split(second);
  } catch (const MoxConfig::ConfigError&) {
  } catch (const QVPARAM::Error&) {
  }
  return 0;
}
