// Fuzz target: the readers of the bases folder's text files ("verdicts.ini"
// with its links between sections, and the base sets of "scansets.cfg")
// over any bytes, read from a memory file of the engine's file layer.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/moxio/TMemFile.h"
#include "engine/moxio/TMoxFileIO.h"
#include "icapserver/engineservice/BaseSets.h"
#include "icapserver/engineservice/verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  moxio::TMemList block = {static_cast<uint32_t>(size), nullptr, bytes.data()};
  moxio::TMemListScanParams params = {size > 0 ? &block : nullptr, static_cast<uint32_t>(size), "input", nullptr,
                                      nullptr};
  char name[64];
  snprintf(name, sizeof(name), "meml://0x%" PRIXPTR, reinterpret_cast<uintptr_t>(&params));
  TMoxFileIO* io = moxfio_Create();

  TMoxVerdicts verdicts;
  if (verdicts.Load(io, name) != TMoxVerdicts::LOAD_OK) verdicts.UseDefaults();
  static const char* const kNames[] = {"", "w", "worm.X", "not-a-virus:AdWare", "trojan"};
  for (const char* virus : kNames) verdicts.Resolve(virus);

  // The reader over the two built-in sets, as a load starts.
  libav::TBasesetList sets = libav::TBaseSets().Sets();
  libav::TBasesetReader reader(&sets);
  reader.Read(io, name);

  moxfio_Release(io);
  return 0;
}
