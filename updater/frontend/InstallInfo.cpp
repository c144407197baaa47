/*
 * Collects the sections of an INI file as records, through two callbacks that share the caller's
 * reader.
 */
#include "updater/frontend/InstallInfo.h"

const char* const kInstallInfoPath = "/var/opt/velmora/applications.setup";

bool ReadInstallInfo(InstallInfoReader& reader, const std::string& path) {
  reader.records.clear();
  reader.line = 0;
  reader.error.clear();
  auto on_section = [&reader](const std::string& section) {
    if (!section.empty()) reader.records.push_back(InstallRecord());
  };
  auto on_key = [&reader](const std::string&) {
    // back() needs a record: ReadIniFile refuses keys outside a named section, and each named
    // section has appended one by then.
    InstallRecord& record = reader.records.back();
    if (reader.key == "ID")
      record.ID = ParseInteger(reader, 0, 100000);
    else if (reader.key == "DEFAULTCONFIG")
      record.DEFAULTCONFIG = reader.value;
    else if (reader.key == "VERSION")
      record.VERSION = reader.value;
    else if (reader.key == "NAME")
      record.NAME = reader.value;
  };
  if (!ReadIniFile(path, reader, on_section, on_key)) return false;
  return !reader.records.empty();
}
