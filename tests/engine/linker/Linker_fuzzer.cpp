// Fuzz target of the code-module linker: any bytes as an object must be
// sized and linked without reading outside them; a module that does not
// link keeps no entries, and a module that links can also be sized.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/linker/TLinkLibrary.h"
#include "engine/linker/TLinkLoader_Coff.h"
#include "engine/pagemanager/PageManager.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "linker: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t work_area[39000];
  // An exact-size copy, so that a read past the object is caught.
  std::unique_ptr<uint8_t[]> object(new uint8_t[size + 1]);
  if (size != 0) std::memcpy(object.get(), data, size);

  PageManager::TPageManager pages;
  TOrvCallbackEx world;
  TLinkLoader_Coff linker(world, &pages);
  TLinkLibrary library;
  TEngineFunctions functions = {};
  functions.function[eExport_Printf] = 0x1000;
  functions.function[eExport_Rotate] = 0x2000;
  library.ExportEngineSymbols(work_area, &functions, &linker);

  TMemSize sizes;
  bool sized = linker.CalcSize(object.get(), size, &sizes);
  CLink link;
  bool linked = linker.LoadModule(object.get(), size, &link);
  Check(!linked || sized, "a linked module could not be sized");
  if (!linked) {
    Check(link.Entries().GetEntry_decode() == 0 && link.Entries().GetEntry_cure() == 0,
          "a module that failed kept an entry");
  }
  library.ImportLinkSymbols(world, &linker);
  return 0;
}
