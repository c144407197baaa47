// NameServiceModules: whether the name service of this process can load
// the module of one of its sources. A source whose module does not load
// (one built for another architecture only, as a 64-bit module beside
// this 32-bit program) answers nothing, whatever the configuration says.
//
// Public header of the updater's helper library.
#ifndef UPDATER_HELPER_NAMESERVICEMODULES_H
#define UPDATER_HELPER_NAMESERVICEMODULES_H

#include <string>

// Whether the name service can load the module of its source `source`:
// "files" is built in; any other is a library of the system's, which the
// name service loads as this does when first asked.
bool NameServiceSourceLoads(const std::string& source);

#endif  // UPDATER_HELPER_NAMESERVICEMODULES_H
