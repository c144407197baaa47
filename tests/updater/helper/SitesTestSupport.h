// Sites files for tests: the document around site elements, written and
// signed with this build tree's key.
#ifndef TESTS_UPDATER_HELPER_SITESTESTSUPPORT_H
#define TESTS_UPDATER_HELPER_SITESTESTSUPPORT_H

#include <string>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/SignatureTestSupport.h"
#include "updater/helper/sites_info.h"

namespace sitestest {

inline std::string SitesDocument(const std::string& body) {
  return "<?xml version=\"1.0\"?>\r\n<UpdaterSettingsSection><sites_list>" + body +
         "</sites_list></UpdaterSettingsSection>";
}

inline void WriteSigned(const std::string& path, const std::string& text) {
  testsupport::WriteFile(path, text);
  signtest::Sign(signtest::ProjectKey(), path);
}

// True when `url` is the URL of a row of the built-in site table.
inline bool IsBuiltIn(const std::string& url) {
  for (int row = 0; row < kBuiltInSiteCount; ++row) {
    if (BuiltInSiteUrl(row).GetString() == url) return true;
  }
  return false;
}

}  // namespace sitestest

#endif  // TESTS_UPDATER_HELPER_SITESTESTSUPPORT_H
