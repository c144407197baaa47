// IcapServer::ProtocolBase: what the ICAP parser glue of one connection
// (ICAPParser) asks of its connection: read, write, close, and the one-shot
// send-delay timer. Implemented by IcapServer::Protocol; completions come
// back through the glue's ReadDone, WriteDone and ActionTimeoutDone.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_PROTOCOLBASE_H
#define ICAPSERVER_SERVER_PROTOCOLBASE_H

#include <boost/shared_ptr.hpp>

namespace Net {
class MemBuff;
}

namespace IcapServer {

class ProtocolBase {
 public:
  virtual ~ProtocolBase() {}
  // One asynchronous read of up to `size` bytes into the buffer.
  virtual void AsyncRead(boost::shared_ptr<Net::MemBuff> buffer, unsigned size) = 0;
  // Queues the buffer for writing.
  virtual void AsyncWrite(boost::shared_ptr<Net::MemBuff> buffer) = 0;
  // Closes the connection's socket.
  virtual void Close() = 0;
  // Arms the send-delay timer (`maxsenddelaytime` seconds).
  virtual void SetActionTimeout() = 0;
  virtual void CancelActionTimeout() = 0;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_PROTOCOLBASE_H
