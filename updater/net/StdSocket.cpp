/*
 * Wraps one IPv4 TCP descriptor, switched to non-blocking, and gives it timeouts and cancellation.
 * Create must come before Connect, Listen or the binds; a descriptor of -1 means closed. Connect,
 * Send and Receive wait through WaitForTime, which asks the NetCore between select calls of at
 * most one second whether to go on. These waits use the core directly, so a socket that transfers
 * data needs one.
 */
#include "updater/net/StdSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "updater/core/Log.h"
#include "updater/net/NetCore.h"

namespace {

const char kSource[] = "net/StdSocket";

// Holds 0 before any constructor runs, so a socket made by another file's static object may also
// be refused if that object is built first.
int g_socketLayerUsers = 0;

// Raised while the program's static objects exist, so that a socket made
// during their destruction is refused instead of using a torn-down layer.
struct SocketLayerUser {
  SocketLayerUser() { ++g_socketLayerUsers; }
  ~SocketLayerUser() { --g_socketLayerUsers; }
} g_socketLayerUser;

// Indexed by the negated code, so the order must follow the socket codes, with kSockRemoteClosed
// as the lowest one and the last entry.
const char* const kSocketTexts[] = {
    "socket error: no error",
    "socket error: unknown error",
    "socket error: try again",
    "socket error: timeout expired",
    "socket error: socket cancelled",
    "socket error: name is not resolved",
    "socket error: socket IO error",
    "socket error: socket cancelling",
    "socket error: buffer is not enough",
    "socket error: socket is already closed",
    "socket error: remote host closed connection",
};

bool AddressText(const sockaddr_in& address, char* text, int& length, uint16_t& port) {
  char dotted[INET_ADDRSTRLEN] = {0};
  if (!inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof(dotted))) return false;
  port = ntohs(address.sin_port);
  int copy = static_cast<int>(strlen(dotted));
  if (copy > length - 1) copy = length - 1;
  memcpy(text, dotted, static_cast<size_t>(copy));
  text[copy] = '\0';
  length = copy;
  return true;
}

}  // namespace

std::string SocketErrorText(const int& code) {
  if (code > 0 || code < kSockRemoteClosed) return "socket error: unknown error";
  return kSocketTexts[-code];
}

int SocketLayerUsers() { return g_socketLayerUsers; }

// Takes the address in network byte order, the form that Connect also expects.
std::string DottedIPv4(uint32_t address) {
  in_addr value;
  value.s_addr = address;
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &value, text, sizeof(text));
  return text;
}

// Throws when the layer is not up, so code that creates sockets during static construction or
// destruction has to expect an exception.
StdSocket::StdSocket(NetCore* core) : m_core(core), m_descriptor(-1), m_log(core ? core->GetLog() : nullptr) {
  if (g_socketLayerUsers <= 0) {
    TraceWrite(m_log, kSource, "Socket is not initialized");
    throw std::runtime_error("Socket is not initialized");
  }
}

StdSocket::~StdSocket() { Close(); }

bool StdSocket::Create() {
  // Releases a descriptor from an earlier use, which would leak when overwritten below.
  Close();
  m_descriptor = socket(AF_INET, SOCK_STREAM, 0);
  if (m_descriptor < 0) {
    TraceWrite(m_log, kSource, "failed to create socket");
    return false;
  }
  if (!SetOptions()) {
    TraceWrite(m_log, kSource, "Can't set socket options.");
    return false;
  }
  return true;
}

bool StdSocket::SetOptions() {
  if (m_descriptor < 0) return false;
  int on = 1;
  if (setsockopt(m_descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    TraceWrite(m_log, kSource, "Error while setting SO_REUSEADDR option on socket, last error %s",
               strerror(errno));
    return false;
  }
  int flags = fcntl(m_descriptor, F_GETFL, 0);
  // Non-blocking mode is what makes connect and recv return at once, so that the waiting happens
  // in WaitForTime, where it can be cancelled.
  if (flags < 0 || fcntl(m_descriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
    TraceWrite(m_log, kSource, "Could not set non-blocking flag, last error %s", strerror(errno));
    return false;
  }
  // Descriptors of the updater must not leak into the commands it runs.
  fcntl(m_descriptor, F_SETFD, FD_CLOEXEC);
  return true;
}

void StdSocket::Close() {
  if (m_descriptor >= 0) {
    close(m_descriptor);
    m_descriptor = -1;
  }
}

void StdSocket::Shutdown() {
  // Ends traffic in both directions but keeps the descriptor, which Close still has to release.
  if (m_descriptor >= 0) shutdown(m_descriptor, SHUT_RDWR);
}

// Returns 1 when connected, 0 on failure and a socket code when the wait fails or is cancelled.
// Callers must compare with 1, because a nonzero result alone does not mean success.
int StdSocket::Connect(const uint32_t& address, uint16_t port, bool dataConnection) {
  if (m_descriptor < 0) {
    TraceWrite(m_log, kSource, "Could not connect to %s:%i : wrong input parameter",
               DottedIPv4(address).c_str(), port);
    return 0;
  }
  sockaddr_in peer;
  memset(&peer, 0, sizeof(peer));
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = address;
  peer.sin_port = htons(port);
  // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on in the
  // background.
  if (connect(m_descriptor, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0 && errno != EINPROGRESS) {
    TraceWrite(m_log, kSource, "Could not connect to %s:%i", DottedIPv4(address).c_str(), port);
    return 0;
  }
  int r = WaitForTime(true, static_cast<unsigned>(m_core->GetTimeout()), dataConnection);
  if (r != 0) {
    TraceWrite(m_log, kSource, "Failed to connect to '%s' error '%s'", DottedIPv4(address).c_str(),
               SocketErrorText(r).c_str());
    return r;
  }
  int error = 0;
  socklen_t length = sizeof(error);
  // Becoming writable only shows that the attempt has ended; SO_ERROR tells whether it succeeded.
  if (getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    TraceWrite(m_log, kSource, "Error while getting SO_ERROR option from socket");
    return 0;
  }
  if (error == 0) return 1;
  TraceWrite(m_log, kSource, "Could not connect to %s:%i, error: %i", DottedIPv4(address).c_str(), port,
             error);
  return 0;
}

int StdSocket::Send(const void* data, int length, int flags) {
  if (m_descriptor < 0) {
    TraceWrite(m_log, kSource, "Unable to send, socket already closed");
    return kSockClosed;
  }
  int r = WaitForTime(true, static_cast<unsigned>(m_core->GetTimeout()), false);
  if (r != 0) {
    TraceWrite(m_log, kSource, "WaitForTime() error in connect() '%s'", SocketErrorText(r).c_str());
    return r;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
  // would by default end the process. The count returned may be smaller than `length`.
  ssize_t sent = send(m_descriptor, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EAGAIN) {
    TraceWrite(m_log, kSource, "There is no data in socket right now, consider timeout error");
    return kSockTimeout;
  }
  TraceWrite(m_log, kSource, "error occured while sending data, last error %s", strerror(errno));
  return kSockUnknown;
}

// Makes a single Send, so false can also mean that part of the data has gone out.
bool StdSocket::SendAll(const void* data, int length) { return Send(data, length, 0) == length; }

int StdSocket::Receive(void* buffer, int size, int flags, bool dataConnection) {
  if (m_descriptor < 0) {
    TraceWrite(m_log, kSource, "Recv(): socket already closed");
    return kSockClosed;
  }
  flags |= MSG_NOSIGNAL;
  // Reads before waiting, so data that has already arrived costs no select. A result of 0 is the
  // peer's orderly close and gets its own code, which leaves positive results to mean byte counts.
  ssize_t got = recv(m_descriptor, buffer, static_cast<size_t>(size), flags);
  if (got == 0) return kSockRemoteClosed;
  if (got > 0) return static_cast<int>(got);
  if (errno == EAGAIN) {
    int r = WaitForTime(false, static_cast<unsigned>(m_core->GetTimeout()), dataConnection);
    if (r != 0) {
      TraceWrite(m_log, kSource, "Connection timeout expired '%s'", SocketErrorText(r).c_str());
      return r;
    }
    got = recv(m_descriptor, buffer, static_cast<size_t>(size), flags);
    if (got == 0) return kSockRemoteClosed;
    if (got > 0) return static_cast<int>(got);
    if (errno == EAGAIN) {
      TraceWrite(m_log, kSource, "recv(): retrying socket read one more time...");
      got = recv(m_descriptor, buffer, static_cast<size_t>(size), flags);
      // The trace below may change errno, and the checks after this block still depend on the
      // value from recv.
      int saved = errno;
      if (got == 0) return kSockRemoteClosed;
      TraceWrite(m_log, kSource, "third read returned %i", static_cast<int>(got));
      if (got > 0) return static_cast<int>(got);
      errno = saved;
    }
  }
  if (errno == EAGAIN) {
    TraceWrite(m_log, kSource, "There is no data in socket right now, retry");
    return kSockTryAgain;
  }
  TraceWrite(m_log, kSource, "error occured while reading data, read = %d, last error = %s",
             static_cast<int>(got), strerror(errno));
  return static_cast<int>(got);
}

int StdSocket::WaitForTime(bool forWrite, unsigned seconds, bool dataConnection) {
  // The code tells the caller whether the data connection or another one was being waited on when
  // the cancel came.
  const int cancelCode = dataConnection ? kSockCancelling : kSockCancelled;
  unsigned steps = 0;
  for (;;) {
    if (m_core->AskContinue() != 0) return cancelCode;
    int r = RealWait(forWrite);
    if (r != 0) {
      // Asked again after the wait, so a cancel that arrived meanwhile wins even over a ready
      // socket.
      if (m_core->AskContinue() != 0) return cancelCode;
      if (r > 0) return 0;
      int saved = errno;
      TraceWrite(m_log, kSource, "WaitForTime(): RealWait() return with error");
      TraceWrite(m_log, kSource, "Socket error occured, last error %d:%s", saved, strerror(saved));
      return kSockIoError;
    }
    // An idle step lasts about one second, so the count stands for seconds: a timeout of 30 allows
    // 30 idle steps. A timeout of 0 still waits one step.
    ++steps;
    if (steps >= seconds) {
      TraceWrite(m_log, kSource, "WaitForTime(): timed out, waited %lu seconds",
                 static_cast<unsigned long>(seconds));
      return kSockTimeout;
    }
  }
}

int StdSocket::RealWait(bool forWrite) {
  // An fd_set has room only for descriptors below FD_SETSIZE; FD_SET on a higher one would write
  // outside it. errno is set because WaitForTime logs it.
  if (m_descriptor < 0 || m_descriptor >= FD_SETSIZE) {
    errno = EBADF;
    return -1;
  }
  int r;
  fd_set ready;
  fd_set exceptions;
  // select overwrites the sets and may change the time limit, so all are rebuilt for each retry.
  // An interrupted wait starts its second afresh.
  do {
    FD_ZERO(&ready);
    FD_ZERO(&exceptions);
    FD_SET(m_descriptor, &ready);
    FD_SET(m_descriptor, &exceptions);
    timeval limit;
    limit.tv_sec = 1;
    limit.tv_usec = 0;
    r = select(m_descriptor + 1, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &exceptions,
               &limit);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return r;
  // An exceptional condition counts as ready too; the socket call that follows then shows the
  // actual error.
  if (!FD_ISSET(m_descriptor, &ready) && !FD_ISSET(m_descriptor, &exceptions)) {
    TraceWrite(m_log, kSource, "select failed");
    return -1;
  }
  return r;
}

bool StdSocket::BindAddress(const char* address) {
  if (m_descriptor < 0 || !address) return false;
  sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, address, &local.sin_addr) != 1) return false;
  // Port 0 lets the system pick a free one; GetOwnAddress can read it afterwards.
  local.sin_port = 0;
  return bind(m_descriptor, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
}

bool StdSocket::BindPort(uint16_t port) {
  if (m_descriptor < 0) return false;
  sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  return bind(m_descriptor, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
}

bool StdSocket::GetOwnAddress(char* text, int& length, uint16_t& port) {
  port = 0;
  if (!text || length < 1) return false;
  // Cleared before the descriptor is checked, so a later failure leaves an empty string instead of
  // old text.
  memset(text, 0, static_cast<size_t>(length));
  if (m_descriptor < 0) return false;
  sockaddr_in local;
  socklen_t size = sizeof(local);
  if (getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&local), &size) != 0) return false;
  return AddressText(local, text, length, port);
}

bool StdSocket::GetPeerAddress(char* text, int& length, uint16_t& port) {
  port = 0;
  if (!text || length < 1) return false;
  memset(text, 0, static_cast<size_t>(length));
  if (m_descriptor < 0) return false;
  sockaddr_in peer;
  socklen_t size = sizeof(peer);
  // Fails on a socket that has no connected peer, leaving the text empty and the port 0.
  if (getpeername(m_descriptor, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  return AddressText(peer, text, length, port);
}

bool StdSocket::Listen(int backlog) { return m_descriptor >= 0 && listen(m_descriptor, backlog) == 0; }

StdSocket* StdSocket::Accept() {
  if (m_descriptor < 0) return nullptr;
  // Does not wait: on a non-blocking listening socket this fails at once when no connection is
  // pending, and the caller gets null.
  int descriptor = accept(m_descriptor, nullptr, nullptr);
  if (descriptor < 0) return nullptr;
  StdSocket* accepted = new StdSocket(m_core);
  accepted->m_descriptor = descriptor;
  // The accepted descriptor does not reliably inherit non-blocking mode and never the
  // close-on-exec flag, so both are set again. On failure, deleting the object also closes the
  // descriptor.
  if (!accepted->SetOptions()) {
    TraceWrite(m_log, kSource, "Can not set socket options");
    delete accepted;
    return nullptr;
  }
  // The caller owns the new socket and must delete it.
  return accepted;
}
