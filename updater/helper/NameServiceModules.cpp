#include "updater/helper/NameServiceModules.h"

#include <dlfcn.h>

#include <string>

bool NameServiceSourceLoads(const std::string& source) {
  if (source == "files") return true;
  // A name that is no plain module name is taken as one that loads.
  if (source.empty() || source.find('/') != std::string::npos) return true;
  // Kept loaded as the name service keeps its modules (the list read next
  // loads it again): some are not made to be unloaded.
  void* module = dlopen(("libnss_" + source + ".so.2").c_str(), RTLD_LAZY | RTLD_NODELETE);
  if (!module) return false;
  dlclose(module);
  return true;
}
