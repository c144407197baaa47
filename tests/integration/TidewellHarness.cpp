/*
 * Runs the real program in a child process against a scratch folder and hands back its exit code,
 * signal and captured output. Settings gather in memory, and each start writes them to the
 * configuration file, forks, prepares the child's mounts, account and environment, and replaces it
 * with the launcher's command line. The process id and the run counter link a start to the wait
 * after it, which reads the output files of the latest run. A second start therefore has to follow
 * the wait for the first. Separate helpers digest a folder's files and copy /etc.
 */
#include "tests/integration/TidewellHarness.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/updater/frontend/FrontEndTestSupport.h"
#include "updater/helper/Md5.h"
#include "updater/helper/STRING.h"
#include "updater/helper/local_file_common.h"

namespace tidewelltest {

std::string TidewellPath() { return testsupport::BinaryDir() + "/updater/frontend/tidewell"; }

std::map<std::string, std::string> Digests(const std::string& folder) {
  std::vector<STRING> entries;
  EnumerateFolder(STRING(folder), entries, nullptr, false);
  std::map<std::string, std::string> digests;
  for (const STRING& entry : entries) {
    std::vector<uint8_t> digest;
    Md5File(entry.GetString().c_str(), digest);
    std::string hex;
    // Two hex digits and the terminating null: a byte of 10 gives "0a", so the leading zero is
    // kept.
    char byte[3];
    for (uint8_t b : digest) {
      std::snprintf(byte, sizeof byte, "%02x", b);
      hex += byte;
    }
    // Cuts off as many characters as `folder` has: with "/r/bases/", the entry "/r/bases/a/b" gets
    // the key "a/b". Without the trailing slash the key would start with one.
    digests[entry.GetString().substr(folder.size())] = hex;
  }
  return digests;
}

bool CopyEtc(const std::string& folder) {
  // A file that another test's groupadd or useradd removes meanwhile (a
  // lock, a new database before its rename) fails the copy of that file
  // only: what the programs read is there.
  testsupport::RunCommand("cp -a /etc '" + folder + "' 2>/dev/null");
  // The outcome is judged by these files, not by the exit status of cp. If `folder` already
  // existed, cp would put the copy in an "etc" folder inside it.
  for (const char* file : {"/passwd", "/group", "/gshadow", "/nsswitch.conf"}) {
    if (!testsupport::FileExists(folder + file)) return false;
  }
  return true;
}

Tidewell::Tidewell() {
  char resolved[PATH_MAX];
  // Every other path is built from root_, so it is set first, with symbolic links resolved where
  // realpath succeeds.
  root_ = realpath(dir_.path().c_str(), resolved) ? resolved : dir_.path();
  for (const std::string& folder : {bases(), backup(), temp(), run()}) CreatePath(STRING(folder), nullptr);
  Set("path", "BasesPath", root_ + "/bases");
  Set("updater.path", "BackUpPath", root_ + "/backup");
  Set("updater.path", "PidFile", pid_path());
  Set("updater.report", "ReportFileName", report_path());
  Set("updater.report", "ReportLevel", "9");
  SetInstallInfo("[Test Bases]\nID=3827\nVERSION=5.5\nDEFAULTCONFIG=" + config_path() + "\nNAME=Test Bases\n");
}

Tidewell::~Tidewell() {
  if (testsupport::SignalProcess(pid_, SIGKILL)) {
    waitpid(pid_, nullptr, 0);
  }
}

void Tidewell::Set(const std::string& section, const std::string& key, const std::string& value) {
  // Removing the last key leaves the section itself, so its header is still written.
  if (value.empty())
    config_[section].erase(key);
  else
    config_[section][key] = value;
}

void Tidewell::SetInstallInfo(const std::string& text, bool present) {
  installInfo_ = text;
  installInfoPresent_ = present;
}

void Tidewell::WriteConfig() const {
  std::string text;
  for (const auto& section : config_) {
    text += "[" + section.first + "]\n";
    for (const auto& key : section.second) text += key.first + "=" + key.second + "\n";
  }
  testsupport::WriteFile(config_path(), text);
}

pid_t Tidewell::Start(const std::vector<std::string>& args) {
  WriteConfig();
  ++runs_;
  const std::string out = root_ + "/out" + std::to_string(runs_);
  const std::string err = root_ + "/err" + std::to_string(runs_);
  const std::string program = TidewellPath();
  // The final order is prefix, launcher words, then arguments; execv searches no PATH, so the
  // first word must be a usable path.
  std::vector<std::string> argv = prefix_;
  for (const std::string& word : testsupport::LaunchWords(program)) argv.push_back(word);
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string failure = frontendtest::PrepareInstallInfo(installInfoPresent_ ? installInfo_.c_str() : nullptr);
    // Exit code 99 marks this failure; Wait reports a skip only if the text also starts with
    // "SKIP: ". Code 98 stands for other setup failures and 97 for a failed execv.
    if (!failure.empty()) {
      if (write(err_fd, failure.data(), failure.size()) < 0) _exit(98);
      _exit(99);
    }
    // A copy of /etc in place of the system's: the account databases of
    // the copy are read, and a change of the system's files (another
    // test's groupadd renames a new /etc/group into place) leaves it bound.
    if (!etc_.empty() && mount(etc_.c_str(), "/etc", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      const std::string error = "bind " + etc_ + " over /etc: " + std::strerror(errno);
      if (write(err_fd, error.data(), error.size()) < 0) _exit(98);
      _exit(98);
    }
    // A process group of its own lets Wait kill the program's descendants along with it.
    setpgid(0, 0);
    dup2(out_fd, STDOUT_FILENO);
    if (user_ != 0) {
      umask(mask_);
      // The user id goes last: once root is given up, the groups could no longer be changed. The
      // mounts above come earlier for the same reason.
      if (setgroups(0, nullptr) != 0 || setgid(group_) != 0 || setuid(user_) != 0) {
        const std::string error = std::string("cannot take the account's ids: ") + std::strerror(errno);
        if (write(err_fd, error.data(), error.size()) < 0) _exit(98);
        _exit(98);
      }
    }
    dup2(err_fd, STDERR_FILENO);
    setenv("TMP", temp().c_str(), 1);
    for (const auto& variable : env_) setenv(variable.first.c_str(), variable.second.c_str(), 1);
    if (chdir(run().c_str()) != 0) _exit(98);
    std::vector<char*> vector;
    for (std::string& arg : argv) vector.push_back(&arg[0]);
    vector.push_back(nullptr);
    execv(vector[0], vector.data());
    _exit(97);
  }
  return pid_;
}

Result Tidewell::Wait(double seconds) {
  Result result;
  int status = 0;
  // A run that did not start: nothing to wait for or signal.
  if (pid_ <= 0) {
    result.err = "the run did not start\n";
    return result;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      // The child may not have reached setpgid yet, so it is also signalled directly. A run killed
      // here keeps exitCode -1 and reports SIGKILL as its signal.
      testsupport::SignalGroup(pid_, SIGKILL);
      testsupport::SignalProcess(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child has been reaped and its id may be reused, so the destructor must not find it here.
  pid_ = -1;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = testsupport::ReadFile(root_ + "/out" + std::to_string(runs_));
  result.err = testsupport::ReadFile(root_ + "/err" + std::to_string(runs_));
  result.skipped = result.exitCode == 99 && result.err.compare(0, 6, "SKIP: ") == 0;
  return result;
}

Result Tidewell::Run(const std::vector<std::string>& args, double seconds) {
  Start(args);
  return Wait(seconds);
}

}  // namespace tidewelltest
