#include "updater/frontend/PidFile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "updater/frontend/FrontEndOutput.h"
#include "updater/frontend/UpdaterConfigFile.h"

int PidFileDescriptor = -1;

namespace {

struct flock WholeFile(short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// Opens the pid file when it is not open yet; false after the failure line.
// Readable by all, writable by the owner only, and never through a link.
bool OpenPidFile(const std::string& path) {
  if (PidFileDescriptor != -1) return true;
  PidFileDescriptor = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (PidFileDescriptor == -1) {
    FrontLog(kPrintForFailures, 0, "Could not open pid file %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

void ClosePidFile() {
  close(PidFileDescriptor);
  PidFileDescriptor = -1;
}

const char kOtherInstance[] = "Other tidewell instance is running.";

}  // namespace

bool LockPidFile(int descriptor) {
  struct flock lock = WholeFile(F_WRLCK);
  return fcntl(descriptor, F_SETLK, &lock) == 0;
}

bool UnlockPidFile(int descriptor) {
  struct flock lock = WholeFile(F_UNLCK);
  return fcntl(descriptor, F_SETLK, &lock) == 0;
}

bool IsPidFileLockedElsewhere(int descriptor) {
  struct flock lock = WholeFile(F_WRLCK);
  return fcntl(descriptor, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool CheckPidFile() {
  const std::string& path = UpdaterConfig.m_pidFile;
  if (path.empty()) return true;
  FrontLog(kLogOnly, 9, "Check tidewell pid file %s", path.c_str());
  bool opened_here = PidFileDescriptor == -1;
  if (!OpenPidFile(path)) return false;
  bool result = true;
  if (IsPidFileLockedElsewhere(PidFileDescriptor)) {
    FrontLog(kPrintForFailures, 0, "%s", kOtherInstance);
    result = false;
  }
  if (opened_here) ClosePidFile();
  return result;
}

bool WritePidFile() {
  const std::string& path = UpdaterConfig.m_pidFile;
  if (path.empty()) return true;
  FrontLog(kLogOnly, 9, "Writing tidewell pid to file %s", path.c_str());
  if (!OpenPidFile(path)) return false;
  if (IsPidFileLockedElsewhere(PidFileDescriptor)) {
    ClosePidFile();
    FrontLog(kPrintForFailures, 0, "%s", kOtherInstance);
    return false;
  }
  if (!LockPidFile(PidFileDescriptor)) {
    int saved = errno;
    ClosePidFile();
    FrontLog(kPrintForFailures, 0, "Could not lock pid file %s: %s", path.c_str(), std::strerror(saved));
    return false;
  }
  char text[32];
  int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  // The lock is held, so only this process writes; the file is cut through
  // its descriptor, never by a path that could have been swapped meanwhile.
  if (pwrite(PidFileDescriptor, text, static_cast<size_t>(length), 0) != length ||
      ftruncate(PidFileDescriptor, length) != 0) {
    int saved = errno;
    UnlockPidFile(PidFileDescriptor);
    ClosePidFile();
    FrontLog(kPrintForFailures, 0, "Could not write pid file %s: %s", path.c_str(), std::strerror(saved));
    return false;
  }
  return true;
}

bool RemovePidFile() {
  if (PidFileDescriptor == -1) return true;
  const std::string& path = UpdaterConfig.m_pidFile;
  FrontLog(kLogOnly, 9, "Removing tidewell pid file %s", path.c_str());
  // Removed while still locked: a second updater that opens the file in the
  // meantime finds it locked instead of locking a file about to vanish.
  bool removed = unlink(path.c_str()) == 0;
  int saved = errno;
  UnlockPidFile(PidFileDescriptor);
  ClosePidFile();
  if (!removed) {
    FrontLog(kPrintForFailures, 0, "Could not remove pid file %s: %s", path.c_str(), std::strerror(saved));
    return false;
  }
  return true;
}
