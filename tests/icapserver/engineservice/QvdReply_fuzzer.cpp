// Replies of a remote scanning daemon: after a valid greeting the input is
// what the daemon answers to one SCAN command (codes, names, a cured copy
// of any announced size, broken lines), then the connection closes. The
// session must end with a result code, never hang, overrun or crash, and
// a cured copy may only replace the scanned file.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "icapserver/engineservice/MoxNetworkScan.h"
#include "icapserver/engineservice/Qvd.h"

namespace {

struct Daemon {
  std::string folder, socket_path, object;
  int listener = -1;
  Daemon() {
    const char* tmp = getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvd-fuzz-XXXXXX";
    if (!mkdtemp(&name[0])) abort();
    folder = name;
    socket_path = folder + "/daemon.sock";
    object = folder + "/object";
    setenv("TMP", folder.c_str(), 1);
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0)
      abort();
  }
  ~Daemon() {
    close(listener);
    unlink(socket_path.c_str());
    unlink(object.c_str());
    rmdir(folder.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Daemon daemon;
  FILE* object = fopen(daemon.object.c_str(), "wb");
  fputs("scanned bytes", object);
  fclose(object);

  qvd_session_s* session = QvdCreateSession(512, 2, 2, 0);
  // The daemon's side runs in a child: greeting, the command read, the
  // reply written, the connection closed.
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const pid_t writer = fork();
  if (writer == 0) {
    const int peer = accept(daemon.listener, nullptr, nullptr);
    if (peer >= 0) {
      static const char greeting[] = "201 0 4 1 14122026 7 fuzzd\r\n";
      ssize_t ignored = write(peer, greeting, sizeof(greeting) - 1);
      char command[2048];
      ignored = read(peer, command, sizeof(command));
      ignored = write(peer, reply.data(), reply.size());
      (void)ignored;
      shutdown(peer, SHUT_RDWR);
      close(peer);
    }
    _exit(0);
  }
  if (QvdConnect(daemon.socket_path.c_str(), 2, session) == QVD_OK) {
    QvdResult record;
    const uint32_t code = QvdScanFile(session, daemon.object.c_str(), &record, 0x1FC2 | 0x3FE000, nullptr);
    MoxCheckResult result;
    MoxNetworkScan::Convert(record, code, result);
    if (code != QVD_OK && result.verdict != MOX_RES_ERROR) abort();
  }
  QvdSessionDestroy(session);
  int status = 0;
  waitpid(writer, &status, 0);
  return 0;
}
