// StdSocket: the updater's one TCP socket class (IPv4, non-blocking).
//
// Every wait is a series of one-second select steps bounded by the NetCore's
// time-out; before each step the socket asks NetCore::AskContinue, so a
// cancel answer ends any wait within about a second. Results are small
// integers: a byte count, 1/0 for yes/no, or one of the SocketResult codes
// (texts from SocketErrorText). Every failure writes one trace line through
// the NetCore's log.
//
// The object owns its descriptor and closes it when deleted. The NetCore must
// outlive every socket made on it.
#ifndef UPDATER_NET_STDSOCKET_H
#define UPDATER_NET_STDSOCKET_H

#include <cstdint>
#include <string>

class Log;
class NetCore;

enum SocketResult {
  kSockNoError = 0,
  kSockUnknown = -1,
  kSockTryAgain = -2,
  kSockTimeout = -3,
  kSockCancelled = -4,
  kSockNotResolved = -5,
  kSockIoError = -6,
  kSockCancelling = -7,  // cancelled during a wait on a data connection
  kSockBufferTooSmall = -8,
  kSockClosed = -9,
  kSockRemoteClosed = -10,
};

// "socket error: ..." for the codes 0 to -10; "socket error: unknown error"
// for any other value.
std::string SocketErrorText(const int& code);

// Number of users of the socket layer: 1 while the program's static objects
// exist. A StdSocket can be made only while it is above 0.
int SocketLayerUsers();

// Dotted text of an IPv4 address in network byte order.
std::string DottedIPv4(uint32_t address);

class StdSocket {
 public:
  // Throws std::runtime_error("Socket is not initialized") when the socket
  // layer has no users (after the program's static objects were destroyed).
  explicit StdSocket(NetCore* core);
  ~StdSocket();
  StdSocket(const StdSocket&) = delete;
  StdSocket& operator=(const StdSocket&) = delete;

  // Opens a fresh IPv4 stream socket (closing an open one) and applies
  // SetOptions.
  bool Create();
  // SO_REUSEADDR and O_NONBLOCK.
  bool SetOptions();
  void Close();
  void Shutdown();
  bool IsOpen() const { return m_descriptor >= 0; }
  int Descriptor() const { return m_descriptor; }

  // 1 connected, 0 failed, or a negative code of WaitForTime.
  int Connect(const uint32_t& address, uint16_t port, bool dataConnection);
  // The count one send call took (possibly short of length), or a negative
  // code.
  int Send(const void* data, int length, int flags);
  bool SendAll(const void* data, int length);
  // A count above 0, kSockRemoteClosed when the peer closed the connection,
  // or a negative code. Bytes already buffered are taken without waiting.
  int Receive(void* buffer, int size, int flags, bool dataConnection);
  // 0 ready, kSockTimeout after `seconds` steps (at least one), kSockCancelled
  // (kSockCancelling with dataConnection) on a cancel answer, kSockIoError.
  int WaitForTime(bool forWrite, unsigned seconds, bool dataConnection);
  // One select step of one second: above 0 ready, 0 nothing, -1 failed.
  int RealWait(bool forWrite);

  // Binds to the dotted address and any free port.
  bool BindAddress(const char* address);
  bool BindPort(uint16_t port);
  // Local address as dotted text (at most length - 1 characters; length
  // becomes its length) and the local port in host order.
  bool GetOwnAddress(char* text, int& length, uint16_t& port);
  // The peer's address as dotted text, like GetOwnAddress.
  bool GetPeerAddress(char* text, int& length, uint16_t& port);
  bool Listen(int backlog);
  // A new socket for the next waiting connection, or NULL at once when none
  // waits (the caller polls). The caller owns the result.
  StdSocket* Accept();

 private:
  NetCore* m_core;
  int m_descriptor;
  Log* m_log;
};

#endif  // UPDATER_NET_STDSOCKET_H
