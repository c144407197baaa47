// Comm transports: the generic transport (reads, writes and select sets for
// the others), the pipe transport and the UNIX stream-socket transport.
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "icapserver/comm/CommPrivate.h"

int comm_fd_fits(int fd) { return fd >= 0 && fd < COMM_FDSET_SIZE; }

namespace {

// ---- Select sets ------------------------------------------------------------

int SetWait(Comm_FdSet* rs, Comm_FdSet* ws, struct timeval* timeout) {
  int highest = -1;
  if (rs && rs->highest > highest) highest = rs->highest;
  if (ws && ws->highest > highest) highest = ws->highest;
  struct timespec ts;
  struct timespec* tsp = nullptr;
  if (timeout) {
    ts.tv_sec = timeout->tv_sec;
    ts.tv_nsec = timeout->tv_usec * 1000;
    tsp = &ts;
  }
  // The stop flag is checked with the Comm signals blocked and the wait
  // unblocks them atomically, so a stop that arrives just before the wait
  // still ends it.
  sigset_t comm;
  sigset_t old;
  comm_signals(&comm);
  sigprocmask(SIG_BLOCK, &comm, &old);
  sigset_t during = old;
  sigdelset(&during, SIGRTMIN + 3);
  sigdelset(&during, SIGRTMIN + 4);
  int rc;
  for (;;) {
    if (comm_stopped) {
      rc = -1;
      break;
    }
    rc = pselect(highest + 1, rs ? reinterpret_cast<fd_set*>(rs->bits) : nullptr,
                 ws ? reinterpret_cast<fd_set*>(ws->bits) : nullptr, nullptr, tsp, &during);
    if (rc >= 0) break;
    if (errno != EINTR && errno != EAGAIN) break;
    if (comm_stopped) break;
    // A limited wait ends at a signal: its caller measures its own time.
    if (tsp) {
      rc = 0;
      break;
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

Comm_FdSet* SetNew(int kind) {
  Comm_FdSet* set = static_cast<Comm_FdSet*>(comm_malloc(sizeof(Comm_FdSet)));
  if (set == nullptr) return nullptr;
  std::memset(set, 0, sizeof(*set));
  set->kind = kind;
  set->highest = -1;
  return set;
}

void SetFree(Comm_FdSet* set) { comm_free(set); }

void SetClear(Comm_FdSet* set) {
  std::memset(set->bits, 0, sizeof(set->bits));
  set->highest = -1;
}

int SetFd(const Comm_Connection* conn, const Comm_FdSet* set) {
  return set->kind == 0 ? conn->rfd : conn->wfd;
}

int SetAdd(const Comm_Connection* conn, Comm_FdSet* set) {
  const int fd = SetFd(conn, set);
  if (!comm_fd_fits(fd)) return COMM_SYSTEM;
  set->bits[fd / 32] |= uint32_t(1) << (fd % 32);
  if (fd > set->highest) set->highest = fd;
  return COMM_OK;
}

int SetTest(const Comm_Connection* conn, const Comm_FdSet* set) {
  const int fd = SetFd(conn, set);
  if (!comm_fd_fits(fd)) return 0;
  return (set->bits[fd / 32] >> (fd % 32)) & 1;
}

int SetEmpty(const Comm_FdSet* set) { return set->highest < 0; }

const Comm_FdSet_Ops kFdSetOps = {SetWait, SetNew, SetFree, SetClear, SetAdd, SetTest, SetEmpty, nullptr};

// ---- Generic transport ----------------------------------------------------

void* GenericInit(const char*) {
  // Bindings of transports without an address still get a record.
  return comm_malloc(1);
}

void GenericFinit(void* address) { comm_free(address); }

int GenericCreate(Comm_Connection**, void*) { return COMM_NOT_SUPPORTED; }
int GenericConn(Comm_Connection*) { return COMM_NOT_SUPPORTED; }

int GenericRead(Comm_Connection* conn, void* buffer, uint32_t size) {
  for (;;) {
    if (comm_stopped) return -1;
    const ssize_t n = read(conn->rfd, buffer, size);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// Writes what fits now and never blocks: a blocking send of more than the
// socket takes would wait for the peer without limit. 0 when nothing fits.
int GenericWrite(Comm_Connection* conn, const void* bytes, uint32_t size) {
  if (comm_stopped) return -1;
  // A peer that went away must not kill the writer with SIGPIPE.
  const int n = comm_try_write(conn, bytes, size);
  return n == COMM_WOULD_BLOCK ? 0 : n;
}

int GenericSetBlocking(Comm_Connection* conn, int flag) {
  int flags = fcntl(conn->rfd, F_GETFL);
  if (flags == -1) return COMM_SYSTEM;
  flags = flag == 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(conn->rfd, F_SETFL, flags) == -1) return COMM_SYSTEM;
  if (conn->wfd != conn->rfd && fcntl(conn->wfd, F_SETFL, flags) == -1) return COMM_SYSTEM;
  return COMM_OK;
}

const Comm_Transport kGeneric = {GenericInit, GenericFinit, GenericCreate,      GenericConn,
                                 GenericConn, nullptr,      GenericConn,        GenericConn,
                                 GenericRead, GenericWrite, GenericSetBlocking, &kFdSetOps};

// ---- Pipe transport ---------------------------------------------------------

struct PipeData {
  int a_read, a_write, b_read, b_write;
};

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int PipeCreate(Comm_Connection** out, void*) {
  int a[2];
  int b[2];
  if (pipe2(a, O_CLOEXEC) == -1) return COMM_SYSTEM;
  if (pipe2(b, O_CLOEXEC) == -1) {
    close(a[0]);
    close(a[1]);
    return COMM_SYSTEM;
  }
  Comm_Connection* conn = static_cast<Comm_Connection*>(comm_malloc(sizeof(Comm_Connection)));
  PipeData* data = static_cast<PipeData*>(comm_malloc(sizeof(PipeData)));
  if (!conn || !data) {
    comm_free(conn);
    comm_free(data);
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
    return COMM_SYSTEM;
  }
  *data = PipeData{a[0], a[1], b[0], b[1]};
  *conn = Comm_Connection{COMM_TRANSPORT_PIPE, COMM_STATE_NEW, -1, -1, data};
  *out = conn;
  return COMM_OK;
}

int PipeConnect(Comm_Connection* conn) {
  if (conn->state != COMM_STATE_NEW) return COMM_NO_CONNECTION;
  PipeData* d = static_cast<PipeData*>(conn->data);
  conn->state = COMM_STATE_CONNECTED;
  conn->rfd = d->a_read;
  conn->wfd = d->b_write;
  CloseFd(d->a_write);
  CloseFd(d->b_read);
  return COMM_OK;
}

int PipeListen(Comm_Connection* conn) {
  if (conn->state != COMM_STATE_NEW) return COMM_NO_CONNECTION;
  PipeData* d = static_cast<PipeData*>(conn->data);
  conn->state = COMM_STATE_LISTENING;
  conn->rfd = d->b_read;
  conn->wfd = d->a_write;
  CloseFd(d->b_write);
  CloseFd(d->a_read);
  return COMM_OK;
}

int PipeClose(Comm_Connection* conn) {
  if (conn->rfd != -1) {
    PipeData* d = static_cast<PipeData*>(conn->data);
    CloseFd(d->a_read);
    CloseFd(d->a_write);
    CloseFd(d->b_read);
    CloseFd(d->b_write);
    conn->rfd = -1;
    conn->wfd = -1;
  }
  return COMM_OK;
}

int PipeDestroy(Comm_Connection* conn) {
  PipeClose(conn);
  // A connection never connected or listened still holds all four ends.
  PipeData* d = static_cast<PipeData*>(conn->data);
  CloseFd(d->a_read);
  CloseFd(d->a_write);
  CloseFd(d->b_read);
  CloseFd(d->b_write);
  comm_free(d);
  comm_free(conn);
  return COMM_OK;
}

const Comm_Transport kPipe = {nullptr,   nullptr,     PipeCreate, PipeConnect, PipeListen, nullptr,
                              PipeClose, PipeDestroy, nullptr,    nullptr,     nullptr,    nullptr};

// ---- UNIX stream-socket transport -----------------------------------------

struct UnixData {
  int sock;
  int listening;
  char* path;  // the binding's address record, shared
  pid_t owner;
  // The socket file a listening connection made at its path: only that
  // file is removed at its close.
  dev_t file_dev;
  ino_t file_ino;
};

void* UnixInit(const char* address) {
  if (address == nullptr) return nullptr;
  const size_t n = std::strlen(address) + 1;
  char* copy = static_cast<char*>(comm_malloc(n));
  if (copy) std::memcpy(copy, address, n);
  return copy;
}

void UnixFinit(void* address) { comm_free(address); }

Comm_Connection* UnixConnection(int sock, int32_t state, char* path) {
  Comm_Connection* conn = static_cast<Comm_Connection*>(comm_malloc(sizeof(Comm_Connection)));
  UnixData* data = static_cast<UnixData*>(comm_malloc(sizeof(UnixData)));
  if (!conn || !data) {
    comm_free(conn);
    comm_free(data);
    return nullptr;
  }
  *data = UnixData{sock, 0, path, 0, 0, 0};
  const int fd = state == COMM_STATE_ACCEPTED ? sock : -1;
  *conn = Comm_Connection{COMM_TRANSPORT_UNIX, state, fd, fd, data};
  return conn;
}

int UnixCreate(Comm_Connection** out, void* address) {
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock == -1) return COMM_SYSTEM;
  Comm_Connection* conn = UnixConnection(sock, COMM_STATE_NEW, static_cast<char*>(address));
  if (conn == nullptr) {
    close(sock);
    return COMM_SYSTEM;
  }
  *out = conn;
  return COMM_OK;
}

// The socket address of the path: a path of 108 or more characters is cut to
// the 108 bytes of sun_path, without a terminating NUL.
struct sockaddr_un UnixAddress(const char* path) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path) std::memcpy(addr.sun_path, path, std::min(std::strlen(path), sizeof(addr.sun_path)));
  return addr;
}

// The path of a socket address as a C string.
struct SocketFile {
  char path[sizeof(sockaddr_un{}.sun_path) + 1];
};

SocketFile SocketFilePath(const struct sockaddr_un& addr) {
  SocketFile file;
  std::memcpy(file.path, addr.sun_path, sizeof(addr.sun_path));
  file.path[sizeof(addr.sun_path)] = '\0';
  return file;
}

// Removes the socket file that the listening connection made, reached
// through its folder opened without following a link at the folder's
// name: whatever now stands at the path (the folder replaced, the file
// replaced) is not touched.
void RemoveSocketFile(const UnixData& d) {
  if (d.file_ino == 0) return;
  SocketFile file = SocketFilePath(UnixAddress(d.path));
  char* slash = std::strrchr(file.path, '/');
  const char* name = slash != nullptr ? slash + 1 : file.path;
  int dir_fd;
  if (slash == nullptr) {
    dir_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    *slash = '\0';
    dir_fd = open(slash == file.path ? "/" : file.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (dir_fd < 0) return;
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == d.file_dev &&
      st.st_ino == d.file_ino)
    unlinkat(dir_fd, name, 0);
  close(dir_fd);
}

// Only processes of our own user id, or root, may be talked to.
bool PeerAllowed(int sock) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == -1 || len != sizeof(cred)) return false;
  return cred.uid == geteuid() || cred.uid == 0;
}

int UnixConnect(Comm_Connection* conn) {
  if (conn->state != COMM_STATE_NEW) return COMM_NO_CONNECTION;
  UnixData* d = static_cast<UnixData*>(conn->data);
  struct sockaddr_un addr = UnixAddress(d->path);
  // A local stream socket connects at once or not at all: without blocking,
  // a server that has stopped accepting (a full backlog) fails the connect
  // instead of holding the caller.
  const int flags = fcntl(d->sock, F_GETFL);
  if (flags != -1) fcntl(d->sock, F_SETFL, flags | O_NONBLOCK);
  int rc;
  do {
    rc = connect(d->sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  } while (rc == -1 && errno == EINTR);
  if (flags != -1) fcntl(d->sock, F_SETFL, flags);
  if (rc == -1 || !PeerAllowed(d->sock)) return COMM_SYSTEM;
  conn->state = COMM_STATE_CONNECTED;
  conn->rfd = d->sock;
  conn->wfd = d->sock;
  return COMM_OK;
}

int UnixListen(Comm_Connection* conn) {
  if (conn->state != COMM_STATE_NEW) return COMM_NO_CONNECTION;
  UnixData* d = static_cast<UnixData*>(conn->data);
  struct sockaddr_un addr = UnixAddress(d->path);
  const int one = 1;
  if (setsockopt(d->sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == -1) return COMM_SYSTEM;
  if (bind(d->sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == -1) return COMM_SYSTEM;
  struct stat file;
  if (lstat(SocketFilePath(addr).path, &file) == 0 && S_ISSOCK(file.st_mode)) {
    d->file_dev = file.st_dev;
    d->file_ino = file.st_ino;
  }
  if (listen(d->sock, 127) == -1) return COMM_SYSTEM;
  d->listening = 1;
  conn->state = COMM_STATE_LISTENING;
  conn->rfd = d->sock;
  conn->wfd = d->sock;
  return COMM_OK;
}

int UnixAccept(Comm_Connection* listening, Comm_Connection** out) {
  if (listening->state != COMM_STATE_LISTENING) return COMM_NOT_LISTENING;
  UnixData* d = static_cast<UnixData*>(listening->data);
  int sock;
  do {
    sock = accept4(d->sock, nullptr, nullptr, SOCK_CLOEXEC);
  } while (sock == -1 && errno == EINTR);
  if (sock == -1) return COMM_SYSTEM;
  if (d->owner == 0) d->owner = getpid();
  if (!PeerAllowed(sock)) {
    close(sock);
    return COMM_ACCEPT_REFUSED;
  }
  Comm_Connection* conn = UnixConnection(sock, COMM_STATE_ACCEPTED, d->path);
  if (conn == nullptr) {
    close(sock);
    return COMM_SYSTEM;
  }
  *out = conn;
  return COMM_OK;
}

int UnixClose(Comm_Connection* conn) {
  UnixData* d = static_cast<UnixData*>(conn->data);
  if (d->sock >= 0) close(d->sock);
  if (d->listening && d->owner == getpid() && d->path) RemoveSocketFile(*d);
  d->listening = 0;
  d->sock = -1;
  conn->rfd = -1;
  conn->wfd = -1;
  return COMM_OK;
}

int UnixDestroy(Comm_Connection* conn) {
  UnixData* d = static_cast<UnixData*>(conn->data);
  // A connection that never connected still holds its socket.
  if (conn->rfd != -1 || d->sock != -1) UnixClose(conn);
  comm_free(d);
  comm_free(conn);
  return COMM_OK;
}

const Comm_Transport kUnix = {UnixInit,  UnixFinit,   UnixCreate, UnixConnect, UnixListen, UnixAccept,
                              UnixClose, UnixDestroy, nullptr,    nullptr,     nullptr,    nullptr};

}  // namespace

const Comm_Transport* comm_generic_transport() { return &kGeneric; }
const Comm_Transport* comm_pipe_transport() { return &kPipe; }
const Comm_Transport* comm_unix_transport() { return &kUnix; }
