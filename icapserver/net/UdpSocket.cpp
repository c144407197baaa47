/*
 * Gives Fd_IO's byte reads and writes datagram addresses. The three-argument Read and AsyncWrite
 * leave an address in sender_ or destination_ before calling the base method, and read_data and
 * write_data use it in the system call. Create comes first, as Bind and the transfers need its
 * descriptor.
 */
#include "icapserver/net/UdpSocket.h"

#include <sys/socket.h>

#include <string>

#include "icapserver/net/SockCommon.h"

namespace Net {

int UdpSocket::read_data(char* buffer, unsigned len) {
  if (sender_.empty) return static_cast<int>(::recvfrom(fd_, buffer, len, 0, nullptr, nullptr));
  socklen_t length = sizeof sender_.address;
  return static_cast<int>(
      ::recvfrom(fd_, buffer, len, 0, reinterpret_cast<sockaddr*>(&sender_.address), &length));
}

int UdpSocket::write_data(const char* data, unsigned len) {
  if (destination_.empty) return static_cast<int>(::sendto(fd_, data, len, 0, nullptr, 0));
  return static_cast<int>(::sendto(fd_, data, len, 0,
                                   reinterpret_cast<const sockaddr*>(&destination_.address),
                                   sizeof destination_.address));
}

int UdpSocket::Create() {
  reset_errno();
  // Closing first keeps a repeated Create from leaving the earlier descriptor behind.
  Close();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    record_error("Cannot create socket: ");
    return IO_ERROR;
  }
  fd_ = fd;
  // A fresh socket already blocks, so only the non-blocking mode needs a call.
  if (CloseExec(true) != IO_DONE || (!blocking_ && Block(false) != IO_DONE)) {
    Close();
    return IO_ERROR;
  }
  return IO_DONE;
}

int UdpSocket::Bind(const Net_addr<AF_INET>& address) {
  // An empty address goes with length 0, which the system reads as none.
  int result = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address.address),
                      address.empty ? 0 : sizeof address.address);
  if (result != 0) {
    record_error("Cannot bind to address " + address.host() + " : " + std::to_string(address.port()) + " : ");
    return IO_ERROR;
  }
  return IO_DONE;
}

int UdpSocket::Poll(short type, int timeout) { return PollDescriptor(*this, type, timeout); }

int UdpSocket::Read(boost::shared_ptr<MemBuff> buffer, int max, Net_addr<AF_INET>& from) {
  // read_data looks at this flag to decide whether to ask for the sender, so it is set before the
  // base read.
  sender_.empty = from.empty;
  // A negative max becomes 0; a bare cast would turn -1 into 4294967295.
  int status = Fd_IO::Read(buffer, max < 0 ? 0u : static_cast<unsigned>(max));
  if (!from.empty) from.address = sender_.address;
  return status;
}

int UdpSocket::AsyncWrite(boost::shared_ptr<MemBuff> buffer, const Net_addr<AF_INET>& to, bool& done) {
  // write_data takes no address argument; this one stays in force until the next call replaces it.
  destination_ = to;
  return Fd_IO::AsyncWrite(buffer, done);
}

}  // namespace Net
