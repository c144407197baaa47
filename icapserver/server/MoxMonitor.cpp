/*
 * Registers the calling process with a kernel device by one ioctl on a briefly opened descriptor,
 * and can note that in a caller's record to skip repeats.
 */
#include "icapserver/server/MoxMonitor.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace IcapServer {

namespace {

const char kMonitorDevice[] = "/dev/moxmonitor";
const unsigned long kMonitorRegister = 16;

}  // namespace

moxmonitor_reginfo* moxmonitor_init_reginfo(moxmonitor_reginfo* info) {
  if (info) {
    info->registered = 0;
    info->pid = 0;
  }
  return info;
}

void moxmonitor_free_reginfo(moxmonitor_reginfo*) {}

int moxmonitor_register(moxmonitor_reginfo* info) {
  if (info) {
    const int pid = static_cast<int>(getpid());
    // The pid is compared too: a forked child that inherited the record does not match and
    // registers itself.
    if (info->registered == 1 && info->pid == pid) return 0;
    info->registered = 1;
    info->pid = pid;
  }
  const int fd = open(kMonitorDevice, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? 1 : 2;
  const int result = ioctl(fd, kMonitorRegister);
  close(fd);
  return result == 0 ? 0 : 1;
}

}  // namespace IcapServer
