/*
 * Tells the guard about a process by sending its number and a pidfd for it over a socket set
 * beforehand. The socket's device and inode are checked before each send, and a failure is
 * reported only by a false result.
 */
#include "tests/support/ProcessGuard.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/ProcessGuardChannel.h"

namespace testsupport {

namespace {

// The binary's end of the socket to its guard, and which file that is: a
// fork that has put another file at that number (dup2 onto it) sends
// nothing there.
int channel_fd = -1;
dev_t channel_device = 0;
ino_t channel_inode = 0;

}  // namespace

void SetGuardChannel(int fd) {
  struct stat about;
  if (fd < 0 || fstat(fd, &about) != 0) return;
  channel_device = about.st_dev;
  channel_inode = about.st_ino;
  // Set last, once the identity is known: a failed call leaves the earlier channel as it was.
  channel_fd = fd;
}

bool TellGuard(GuardMessage::Kind kind, pid_t pid) {
  // Restored on every path, so a caller's errno survives the calls made here.
  const int saved_errno = errno;
  const int fd = channel_fd;
  struct stat about;
  bool sent = false;
  if (fd >= 0 && fstat(fd, &about) == 0 && about.st_dev == channel_device && about.st_ino == channel_inode) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      GuardMessage message{kind, pid};
      iovec data{&message, sizeof(message)};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      memset(control, 0, sizeof(control));
      msghdr header{};
      header.msg_iov = &data;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof(control);
      cmsghdr* rights = CMSG_FIRSTHDR(&header);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(rights), &pidfd, sizeof(int));
      ssize_t result;
      do {
        // With MSG_NOSIGNAL, a guard that has gone gives an error rather than a SIGPIPE that could
        // end the binary.
        result = sendmsg(fd, &header, MSG_NOSIGNAL);
      } while (result < 0 && errno == EINTR);
      sent = result == static_cast<ssize_t>(sizeof(message));
      // The message carries its own reference to the pidfd, so this copy can go whether or not the
      // send worked.
      close(pidfd);
    }
  }
  errno = saved_errno;
  return sent;
}

bool GuardGroup(pid_t leader) { return leader > 1 && TellGuard(GuardMessage::kGroup, leader); }

}  // namespace testsupport
