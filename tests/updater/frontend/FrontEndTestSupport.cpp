/*
 * Lets front-end tests change process-wide state without disturbing the test process. A forked
 * child runs the test body and sends its text back through a pipe, and it can first enter a
 * private mount namespace with its own install-information file. Two scope objects do the same for
 * the report log and for environment variables by undoing their changes on destruction.
 */
#include "tests/updater/frontend/FrontEndTestSupport.h"

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "icapserver/log/MoxLog.h"
#include "updater/frontend/FrontEndOutput.h"
#include "updater/frontend/InstallInfo.h"

namespace frontendtest {

namespace {

// Continues after short writes and interrupted calls; on another error it stops silently, so the
// reader gets just the part already sent.
void WriteAllTo(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<size_t>(put);
  }
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string PrepareInstallInfo(const char* content) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("SKIP: unshare: ") + std::strerror(errno);
  // Private propagation keeps the tmpfs mounted below from spreading to the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("SKIP: private mounts: ") + std::strerror(errno);
  std::string path = kInstallInfoPath;
  std::string top = Parent(path);
  while (!IsFolder(top)) top = Parent(top);
  if (top == "/") return "SKIP: no folder to cover";
  if (mount("none", top.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return std::string("SKIP: tmpfs: ") + std::strerror(errno);
  std::string folder = Parent(path);
  // Creates the missing folders from the top down. With top "/a" and folder "/a/b/c" it makes
  // "/a/b", then "/a/b/c"; when both are equal the loop does not run.
  for (size_t at = top.size() + 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/') mkdir(folder.substr(0, at).c_str(), 0755);
  }
  if (content) testsupport::WriteFile(path, content);
  return "";
}

std::string RunInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "child failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The "+" tells an empty answer from a child that died before answering.
    WriteAllTo(fds[1], "+" + body());
    _exit(0);
  }
  // Unless the parent closes its own write end, the read loop never sees the end of the data.
  // Reading also comes before waitpid, as a child with an answer larger than the pipe would
  // otherwise block forever.
  close(fds[1]);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (answer.empty() || answer[0] != '+') return "child failed";
  return answer.substr(1);
}

std::string WithInstallInfo(const char* content, const std::function<std::string()>& body) {
  return RunInChild([&]() -> std::string {
    std::string failure = PrepareInstallInfo(content);
    return failure.empty() ? body() : failure;
  });
}

ScopedReportLog::ScopedReportLog() : path_(dir_.file("report.log")) {
  ReportLog.SetLogFile("Tidewell", path_, 8);
  ReportLog.reopen = true;
  ReportLog.SetReportLevel(13);
  OutputMode = kOutputNormal;
}

ScopedReportLog::~ScopedReportLog() {
  // Detaches the log before the members, and with them the scratch folder, are destroyed.
  ReportLog.SetLogFile("Tidewell", "", 8);
  ReportLog.reopen = true;
  ReportLog.SetReportLevel(0);
  OutputMode = kOutputNormal;
}

std::string ScopedReportLog::Text() const {
  return testsupport::FileExists(path_) ? testsupport::ReadFile(path_) : std::string();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Kept apart from the value, so a variable that was set but empty is not unset at the end.
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace frontendtest
