// Feeds arbitrary control-connection bytes to the FTP reply reader and the
// same bytes, as text, to the URL splitter. The bytes arrive over a real
// loopback connection whose writer closes after them, so every read ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "updater/net/NetCore.h"
#include "updater/net/NetUrl.h"
#include "updater/net/StdSocket.h"
#include "updater/net/netFTP.h"

namespace {

struct Loopback {
  Loopback() : core(nullptr, nullptr, nullptr), listener(&core) {
    core.SetTimeout(1);
    listener.Create();
    listener.BindAddress("127.0.0.1");
    listener.Listen(4);
    char text[64];
    int length = sizeof(text);
    listener.GetOwnAddress(text, length, port);
  }
  NetCore core;
  StdSocket listener;
  uint16_t port = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small enough to sit in the loopback buffers before anything is read.
  if (size > 32768) return 0;
  static Loopback loop;

  std::string user, password, host, path;
  uint16_t port = 0;
  SplitUrl(std::string(reinterpret_cast<const char*>(data), size).c_str(), user, password, host, port, path);

  int writer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(loop.port);
  // A machine short of loopback ports skips the input rather than report a
  // fault of the code under test.
  if (connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(writer);
    return 0;
  }
  StdSocket* reader = nullptr;
  for (int i = 0; i < 1000 && !reader; ++i) {
    reader = loop.listener.Accept();
    if (!reader) usleep(100);
  }
  if (!reader) {
    close(writer);
    return 0;
  }

  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(writer, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(writer, SHUT_WR);
  loop.core.m_server.control = reader;
  loop.core.m_server.replyBuffer.clear();
  netFTP ftp(&loop.core);
  std::string reply;
  // Every reply read consumes at least its CR LF; a failed read ends the
  // data or repeats itself, so size / 2 + 2 calls reach the end.
  for (size_t calls = 0; calls < size / 2 + 2; ++calls) {
    int r = ftp.ReadReply(reply);
    if (r != 0 && r != 10 && r != 11 && r != 13) break;
  }
  // Reset instead of an orderly close, before the reader closes: no
  // TIME_WAIT, so the runs never use up the loopback ports.
  linger reset{1, 0};
  setsockopt(writer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(writer);
  loop.core.m_server.control = nullptr;
  delete reader;
  return 0;
}
