// Feeds arbitrary bytes as a received frame: the receive checks, the payload
// bound and every unpack operation must hold for any input.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "icapserver/comm/Comm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    Comm_Init();
    ready = true;
  }
  if (size > 60000) return 0;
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
