// Helpers of the front-end tests: running a piece of the test in a forked
// child (for process-wide state that a test must not change in the test
// process: the cached temporary base folder, the user id, mount points, file
// locks held by "another process"), and pointing the process's report log at
// a scratch file.
#ifndef TESTS_UPDATER_FRONTEND_FRONTENDTESTSUPPORT_H
#define TESTS_UPDATER_FRONTEND_FRONTENDTESTSUPPORT_H

#include <string>
#include <functional>

#include "tests/support/TestSupport.h"

namespace frontendtest {

// Runs `body` in a forked child and returns the text it returned; the child
// ends with _exit, so no static object of the test process is destroyed in
// it. A child that dies without answering gives "child failed".
std::string RunInChild(const std::function<std::string()>& body);

// Runs `body` in a child whose private mount namespace holds `content` at the
// fixed install-information path (no file there when `content` is null). The
// real path is never written. The answer starts with "SKIP: " when the
// namespace cannot be made.
std::string WithInstallInfo(const char* content, const std::function<std::string()>& body);

// For a child process that is about to run the updater: moves it into a
// private mount namespace whose tmpfs over the folder of the fixed
// install-information path (or over its deepest existing ancestor) holds
// `content` there (no file when `content` is null). "" when done, else a text
// starting with "SKIP: ".
std::string PrepareInstallInfo(const char* content);

// Points ReportLog at a fresh file with every level on, and the output mode at
// normal; restores a log without target, level 0 and normal mode at the end.
class ScopedReportLog {
 public:
  ScopedReportLog();
  ~ScopedReportLog();
  ScopedReportLog(const ScopedReportLog&) = delete;
  ScopedReportLog& operator=(const ScopedReportLog&) = delete;

  // Everything written to the log so far.
  std::string Text() const;

 private:
  testsupport::TempDir dir_;
  std::string path_;
};

// Sets or removes an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // null value: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

}  // namespace frontendtest

#endif  // TESTS_UPDATER_FRONTEND_FRONTENDTESTSUPPORT_H
