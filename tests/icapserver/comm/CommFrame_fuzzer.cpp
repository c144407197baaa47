// Two parts per input.
// 1. The bytes as one received frame: the receive checks, the payload bound
//    and every unpack operation must hold for any input.
// 2. The bytes as a script of up to four raw peers of a server served from
//    this process's loop (mode 2): random and partial frames, valid frames
//    cut anywhere, peers that read slowly or not at all, peers that leave.
//    Every pass must return, and once the peers have gone the loop must let
//    go of every connection.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "icapserver/comm/Comm.h"
#include "icapserver/comm/CommPrivate.h"

namespace {

const char kIface[] = "fuzz";
const uint32_t kBigReply = Comm_Str_Hash("big");

// Echoes the request; the "big" method answers 256 KiB, more than a socket
// buffer holds, so that slow peers leave replies queued.
int Dispatch(Comm_Connection* conn, uint32_t method, Comm_Buffer* request, void*) {
  Comm_Buffer reply = {};
  if (method == kBigReply) {
    std::vector<char> big(256 * 1024, 'b');
    Comm_Get_Pack(conn)->bytes(&reply, big.data(), static_cast<uint32_t>(big.size()));
  } else if (request->size) {
    Comm_Get_Pack(conn)->bytes(&reply, request->data, request->size);
  }
  const int rc = Comm_Send_Server(conn, Comm_Str_Hash(kIface), method, &reply);
  comm_free(reply.data);
  return rc;
}

struct LoopServer {
  Comm_Instance* instance = nullptr;
  std::string path;
};

LoopServer* StartServer() {
  static char dir[512];
  if (Comm_Private_Dir_Create(dir, sizeof(dir)) != COMM_OK) return nullptr;
  LoopServer* server = new LoopServer();
  server->path = std::string(dir) + "/loop";
  Comm_Server_Interface_Register(kIface, Dispatch);
  if (Comm_Instance_Create(&server->instance) != COMM_OK ||
      Comm_Instance_Bind(server->instance, COMM_TRANSPORT_UNIX, 0, server->path.c_str()) != COMM_OK ||
      Comm_Server_Start(server->instance, kIface, COMM_MODE_CALLER, nullptr) != COMM_OK) {
    abort();
  }
  return server;
}

int Connect(const std::string& path) {
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (sock >= 0 && connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) return sock;
  if (sock >= 0) close(sock);
  return -1;
}

// Runs the input as a script of peer actions; two bytes an action.
void DriveLoopServer(const uint8_t* data, size_t size) {
  static LoopServer* server = StartServer();
  if (server == nullptr) return;
  int peers[4] = {-1, -1, -1, -1};
  int arrived = 0;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t op = data[at] & 7;
    int& peer = peers[(data[at] >> 3) & 3];
    const size_t n = data[at + 1];
    at += 2;
    switch (op) {
      case 0:  // a peer arrives
        if (peer < 0 && (peer = Connect(server->path)) >= 0) ++arrived;
        break;
      case 1: {  // raw bytes from the input, as far as the socket takes them
        const size_t count = n < size - at ? n : size - at;
        if (peer >= 0 && count) (void)!send(peer, data + at, count, MSG_NOSIGNAL);
        at += count;
        break;
      }
      case 2: {  // a valid frame with a short payload, whole or cut anywhere
        const uint32_t method = (n & 0x80) ? kBigReply : Comm_Str_Hash("echo");
        const Comm_Header h = {1, static_cast<uint32_t>(n % 8), 0, Comm_Str_Hash(kIface), method};
        char frame[sizeof(h) + 8] = {};
        std::memcpy(frame, &h, sizeof(h));
        const size_t whole = sizeof(h) + h.length;
        const size_t count = (n & 0x40) ? whole : n % (whole + 1);
        if (peer >= 0 && count) (void)!send(peer, frame, count, MSG_NOSIGNAL);
        break;
      }
      case 3: {  // a slow reader takes a little
        char buf[256];
        if (peer >= 0) (void)!recv(peer, buf, 1 + n % sizeof(buf), MSG_DONTWAIT);
        break;
      }
      case 4:  // a peer leaves
        if (peer >= 0) close(peer);
        peer = -1;
        break;
      default:  // passes of the loop
        for (size_t i = 0; i <= n % 4; ++i) Comm_Server_Serve_Async(server->instance);
    }
  }
  for (int& peer : peers) {
    if (peer >= 0) close(peer);
  }
  // Every peer has gone. A pass accepts at most one connection still waiting
  // in the listen queue (up to 128 of them, some left by earlier inputs) and
  // the next pass sees its end, so the loop lets go of all of them within two
  // passes a peer.
  const int enough = 2 * arrived + 2;
  for (int pass = 0; pass < enough + 2 * 128 + 100; ++pass) {
    if (pass >= enough && comm_state().async == nullptr) break;
    Comm_Server_Serve_Async(server->instance);
  }
  if (comm_state().async) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    Comm_Init();
    ready = true;
  }
  if (size > 60000) return 0;
  DriveLoopServer(data, size);
  int fds[2];
  if (pipe(fds) != 0) return 0;
  fcntl(fds[1], F_SETPIPE_SZ, 65536);
  // The first byte steers the unpacking; the rest is the stream.
  const uint8_t steer = size ? data[0] : 0;
  const uint8_t* stream = size ? data + 1 : data;
  const size_t length = size ? size - 1 : 0;
  if (length && write(fds[1], stream, length) != static_cast<ssize_t>(length)) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  close(fds[1]);
  Comm_Connection conn = {steer & 1 ? 3 : COMM_TRANSPORT_UNIX, COMM_STATE_CONNECTED, fds[0], -1, nullptr};
  if (conn.type == 3 && Comm_Proto_Trans(3) == nullptr) {
    Comm_Transport network = *Comm_Proto_Trans(COMM_TRANSPORT_UNIX);
    Comm_Proto_Register(3, &network);
  }
  uint32_t iface = 0;
  if (length >= 16) std::memcpy(&iface, stream + 12, 4);
  if (conn.type == 3) iface = __builtin_bswap32(iface);
  uint32_t method = 0;
  Comm_Buffer buffer = {};
  if (Comm_Recv_Client(&conn, &iface, &method, &buffer) == COMM_OK) {
    const Comm_Unpack* unpack = Comm_Get_Unpack(&conn);
    for (int step = 0; step < 64 && buffer.used < buffer.size; ++step) {
      uint8_t op = static_cast<uint8_t>((steer >> 1) + step * 7) % 5;
      uint64_t words[8];
      char* text = nullptr;
      switch (op) {
        case 0:
          unpack->u32(&buffer, reinterpret_cast<uint32_t*>(words), 1 + step % 16);
          break;
        case 1:
          unpack->u16(&buffer, reinterpret_cast<uint16_t*>(words), 1 + step % 32);
          break;
        case 2:
          unpack->u64(&buffer, words, 1 + step % 8);
          break;
        case 3:
          unpack->bytes(&buffer, words, step % 64);
          break;
        default:
          unpack->text(&buffer, &text);
          if (text) comm_free(text);
      }
      if (op == 3 && step % 64 == 0) break;
    }
    comm_free(buffer.data);
  }
  close(fds[0]);
  return 0;
}
