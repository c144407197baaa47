// The install-information file: one INI section per installed product, with
// the keys "ID" (0 to 100000), "VERSION", "DEFAULTCONFIG" (the product's
// configuration file) and "NAME". The updater takes the record whose ID is its
// product's from it. Nothing in the system writes this file.
//
// Public header of the front end.
#ifndef UPDATER_FRONTEND_INSTALLINFO_H
#define UPDATER_FRONTEND_INSTALLINFO_H

#include <string>
#include <vector>

#include "updater/frontend/IniReader.h"

// The fixed path of the install-information file; no option changes it.
extern const char* const kInstallInfoPath;  // "/var/opt/velmora/applications.setup"

// One product of the install-information file.
struct InstallRecord {
  // The ID of a section without an "ID" key; it matches no product, since
  // every ID read from the file lies in 0..100000.
  static constexpr int kNoId = -1;

  int ID = kNoId;
  std::string VERSION;
  std::string DEFAULTCONFIG;
  std::string NAME;
};

struct InstallInfoReader : IniReaderState {
  std::vector<InstallRecord> records;  // in file order
};

// Reads the file at `path` into `reader`: each section header with a non-empty
// name appends a record (two headers with one name give two records); the keys
// fill the last record and unknown keys are ignored. False with the error text
// left in the reader when the file cannot be read, an ID fails its check, a
// line is malformed, or the file holds no record at all.
bool ReadInstallInfo(InstallInfoReader& reader, const std::string& path);

#endif  // UPDATER_FRONTEND_INSTALLINFO_H
