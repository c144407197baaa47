// Helpers of the multipart tests: a scratch folder that serves as $TMP for
// the body objects made while it lives, and a look at what is left in it.
#ifndef TESTS_ICAPSERVER_ICAP_MIMETESTSUPPORT_H
#define TESTS_ICAPSERVER_ICAP_MIMETESTSUPPORT_H

#include <dirent.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace icaptest {

class ScopedTmpDir {
 public:
  ScopedTmpDir() {
    const char* old = getenv("TMP");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("TMP", dir_.path().c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (had_) {
      setenv("TMP", saved_.c_str(), 1);
    } else {
      unsetenv("TMP");
    }
  }
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;

  const std::string& path() const { return dir_.path(); }

  // Names in the folder that end with `suffix`.
  std::vector<std::string> Files(const std::string& suffix) const {
    std::vector<std::string> names;
    DIR* dir = opendir(dir_.path().c_str());
    if (dir == nullptr) return names;
    while (struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back(name);
      }
    }
    closedir(dir);
    return names;
  }

 private:
  testsupport::TempDir dir_;
  bool had_;
  std::string saved_;
};

}  // namespace icaptest

#endif  // TESTS_ICAPSERVER_ICAP_MIMETESTSUPPORT_H
