// The real tidewell program for the tests: a scratch folder with the bases,
// backup, temporary and run folders, the configuration file, and the program
// started through scripts/run-program in a private mount namespace whose
// install-information file (at its fixed path) names that configuration.
#ifndef TESTS_INTEGRATION_TIDEWELLHARNESS_H
#define TESTS_INTEGRATION_TIDEWELLHARNESS_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tidewelltest {

// The tidewell program of this build tree.
std::string TidewellPath();

struct Result {
  bool skipped = false;  // the mount namespace could not be made; `err` says why
  int exitCode = -1;     // -1 when the program did not exit by itself
  int signal = 0;
  std::string out;
  std::string err;
};

// Ends the test as skipped when its run could not make the mount namespace.
#define SKIP_IF_NO_NAMESPACE(result) \
  if ((result).skipped) GTEST_SKIP() << (result).err

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every file below `folder` with the MD5 digest of its content (hex), by
// relative path.
std::map<std::string, std::string> Digests(const std::string& folder);

// Copies the system's /etc, as it is now, to the new folder `folder`, for
// Tidewell::SetEtc; false when it cannot.
bool CopyEtc(const std::string& folder);

class Tidewell {
 public:
  Tidewell();
  ~Tidewell();  // kills a run that still goes on
  Tidewell(const Tidewell&) = delete;
  Tidewell& operator=(const Tidewell&) = delete;

  std::string bases() const { return root_ + "/bases/"; }
  std::string backup() const { return root_ + "/backup/data/"; }  // the backup folder the program uses
  std::string temp() const { return root_ + "/tmp/"; }             // $TMP of the program
  std::string run() const { return root_ + "/run/"; }              // current folder of the program
  std::string config_path() const { return root_ + "/tidewell.conf"; }
  std::string pid_path() const { return root_ + "/run/tidewell.pid"; }
  std::string report_path() const { return root_ + "/run/report.log"; }
  const std::string& root() const { return root_; }

  // Sets a key of the configuration file ("" removes it); written at each start.
  void Set(const std::string& section, const std::string& key, const std::string& value);
  // The install-information text; the default names product 3827 with
  // config_path() and the name "Test Bases". `present` false: no file at all.
  void SetInstallInfo(const std::string& text, bool present = true);

  // Sets the environment variable `name` of the program at each start (after
  // TMP, which it may replace).
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  // A folder that the program sees as /etc, bound over it in its mount
  // namespace: a copy of the system's (CopyEtc) whose account databases a
  // test changes for its own runs, while the system's stay as they are.
  // "" (the default): the system's /etc.
  void SetEtc(const std::string& folder) { etc_ = folder; }

  // Starts the program as an account that runs it itself, as from its own
  // shell or crontab: the started process takes the user id `user`, the
  // group id `group` alone (no supplementary group) and the file mode
  // mask `mask` before it runs the launcher (the tracer of SetPrefix
  // too). `user` 0 (the default): as the test runs.
  void SetAccount(uid_t user, gid_t group, mode_t mask) {
    user_ = user;
    group_ = group;
    mask_ = mask;
  }

  // Words put before the program's command line at each start (a tracer);
  // none by default.
  void SetPrefix(const std::vector<std::string>& prefix) { prefix_ = prefix; }

  // Starts the program with `args`; its output goes to files until Wait.
  pid_t Start(const std::vector<std::string>& args);
  // Waits up to `seconds` (then kills the run) and collects the outcome.
  Result Wait(double seconds = 120);
  Result Run(const std::vector<std::string>& args, double seconds = 120);

 private:
  void WriteConfig() const;

  testsupport::TempDir dir_;
  std::string root_;
  std::map<std::string, std::map<std::string, std::string> > config_;
  std::string installInfo_;
  bool installInfoPresent_ = true;
  std::vector<std::string> prefix_;
  std::map<std::string, std::string> env_;
  std::string etc_;
  uid_t user_ = 0;
  gid_t group_ = 0;
  mode_t mask_ = 022;
  pid_t pid_ = -1;
  int runs_ = 0;
};

}  // namespace tidewelltest

#endif  // TESTS_INTEGRATION_TIDEWELLHARNESS_H
