#include "updater/frontend/ExternalCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater/frontend/FrontEndOutput.h"
#include "updater/frontend/TempFolders.h"
#include "updater/helper/FolderHandle.h"

volatile pid_t ChildPid = -1;

namespace {

// Names tried for a script before giving up.
const int kScriptNameAttempts = 10000;

// The descriptor on which the shell finds its script, and what the script
// does first: close it, so that neither the command nor anything it starts
// holds the script. The shell reads on through the descriptor it opened
// itself from /dev/fd/9, which it keeps from the programs it runs.
const int kScriptDescriptor = 9;
const char kScriptOpening[] = "exec 9<&- ;";

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// The child's side: `script`, when not -1, as descriptor kScriptDescriptor
// (the only one the program gets beyond the standard ones), /dev/null for
// input (and for output unless the mode is normal), then the program. Never
// returns; runs no exit-time clean-up of the parent's objects. When the
// program cannot be started the child tells the parent through `failure`
// (closed on a successful exec) and exits with status 1.
[[noreturn]] void RunInChild(const char* program, char* const arguments[], int failure, int script) {
  if (script >= 0) {
    if (failure == kScriptDescriptor) failure = fcntl(failure, F_DUPFD_CLOEXEC, kScriptDescriptor + 1);
    if (script == kScriptDescriptor ? fcntl(script, F_SETFD, 0) != 0 : dup2(script, kScriptDescriptor) < 0) {
      const int error = errno;
      if (write(failure, &error, sizeof error) < 0) _exit(1);
      _exit(1);
    }
  }
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    if (OutputMode != kOutputNormal) {
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    if (null_fd > 2) close(null_fd);
  }
  execv(program, arguments);
  const int error = errno;
  if (write(failure, &error, sizeof error) < 0) _exit(1);
  _exit(1);
}

// Forks, runs the program in the child (handing it `script` as RunInChild
// says) and waits for it, with the default SIGCHLD action meanwhile. ChildPid
// names the child while it runs. False when the fork or the wait failed;
// `exec_failed` tells whether the program could not be started.
bool SpawnAndWait(const char* program, char* const arguments[], int script, int* wait_status,
                  bool* exec_failed) {
  *exec_failed = false;
  int failure[2];
  if (pipe2(failure, O_CLOEXEC) != 0) return false;
  struct sigaction default_action, previous;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGCHLD, &default_action, &previous);

  pid_t pid = fork();
  if (pid == 0) {
    close(failure[0]);
    RunInChild(program, arguments, failure[1], script);
  }
  ChildPid = pid;
  close(failure[1]);
  if (pid > 0) {
    int error = 0;
    ssize_t got;
    do {
      got = read(failure[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    *exec_failed = got == static_cast<ssize_t>(sizeof error);
  }
  close(failure[0]);
  pid_t waited = -1;
  if (pid > 0) {
    do {
      errno = 0;
      waited = waitpid(pid, wait_status, 0);
    } while (waited < 0 && errno == EINTR);
  }
  ChildPid = -1;
  sigaction(SIGCHLD, &previous, nullptr);
  return pid > 0 && waited == pid;
}

}  // namespace

int CreateTempScript(char* name, size_t size) {
  if (size > 0) name[0] = '\0';
  std::string base = GetTempBaseFolder();
  if (access(base.c_str(), R_OK | W_OK) != 0) return -1;
  // The shell runs what lies there: never in a folder that another account
  // can change. The script is made in the folder that was checked, through
  // its held descriptor, and named by the text it was reached by: neither
  // leads through a link that may lead elsewhere by now.
  std::string resolved, cause;
  if (!CheckTempBase(base, resolved, cause)) {
    FrontLog(kPrintInNormalMode, 9, "Access failed to temp dir, %s: %s", base.c_str(), cause.c_str());
    errno = EACCES;
    return -1;
  }
  int fd = -1;
  for (int attempt = 0; attempt < kScriptNameAttempts; ++attempt) {
    int length = std::snprintf(name, size, "%skd%x%04x.tmp", resolved.c_str(),
                               static_cast<unsigned>(getpid()), static_cast<unsigned>(std::rand()));
    if (length < 0 || static_cast<size_t>(length) >= size) break;
    // The shell reads the script, so owner read and write suffice.
    const PathPlace place(name);
    fd = place.Reached()
             ? openat(place.at(), place.name(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
             : -1;
    if (fd >= 0 || (errno != EEXIST && errno != EAGAIN && errno != ETXTBSY)) break;
  }
  const int error = errno;
  ReleaseHeldFolder(resolved);
  errno = error;
  return fd;
}

int ExecuteCommand(const std::string& command, int* status, bool verbose) {
  if (verbose) FrontLog(kPrintInNormalMode, 9, "Executing command %s", command.c_str());
  char script[4096];
  int fd = CreateTempScript(script, sizeof script);
  if (fd < 0) {
    if (script[0] == '\0') std::snprintf(script, sizeof script, "%s", GetTempBaseFolder().c_str());
    FrontLog(kPrintInNormalMode, 9, "Can't create temp file '%s' for exec command", script);
    return -1;
  }
  // The shell reads the script through the descriptor written here, which
  // it gets as descriptor 9 and opens by its /dev/fd name (/proc's where
  // /dev/fd is missing), not by its name in the folder. The script closes 9
  // first thing; here the descriptor is close-on-exec and stays open until
  // the shell has ended.
  if (!WriteAll(fd, std::string(kScriptOpening) + command)) {
    close(fd);
    unlink(script);
    FrontLog(kPrintInNormalMode, 9, "Can't create temp file '%s' for exec command", script);
    return -1;
  }

  // Without either the shell gets the name: the folder is one that no
  // other account can change (CreateTempScript).
  char shell[] = "/bin/sh";
  std::string given = script;
  for (const char* folder : {"/dev/fd/", "/proc/self/fd/"}) {
    if (access((folder + std::to_string(fd)).c_str(), R_OK) == 0) {
      given = folder + std::to_string(kScriptDescriptor);
      break;
    }
  }
  char* const arguments[] = {shell, &given[0], nullptr};
  int wait_status = 0;
  bool exec_failed = false;
  const bool waited = SpawnAndWait(shell, arguments, fd, &wait_status, &exec_failed);
  close(fd);
  unlink(script);

  if (!waited) return -1;  // fork or wait failed
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 127) return -1;
    if (status) *status = wait_status;
    return 0;
  }
  if (verbose) FrontLog(kPrintInNormalMode, 3, "Executing of command  %s was abnormal terminated", command.c_str());
  return -1;
}

void KillChild() {
  pid_t pid = ChildPid;
  if (pid != -1) kill(pid, SIGTERM);
}

int ExecuteProgram(const std::vector<std::string>& arguments, int* status) {
  if (arguments.empty()) return -1;
  std::vector<std::vector<char> > storage;
  std::vector<char*> vector;
  for (const std::string& argument : arguments) {
    storage.emplace_back(argument.begin(), argument.end());
    storage.back().push_back('\0');
  }
  for (std::vector<char>& argument : storage) vector.push_back(argument.data());
  vector.push_back(nullptr);
  int wait_status = 0;
  bool exec_failed = false;
  if (!SpawnAndWait(vector[0], vector.data(), -1, &wait_status, &exec_failed)) return -1;
  if (exec_failed) {
    if (status) *status = wait_status;
    return -1;
  }
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) == 127) return -1;
  if (status) *status = wait_status;
  return 0;
}
