// IcapServer::ProtocolBase: what the ICAP parser glue of one connection
// (ICAPParser) asks of its connection: read, write, close, the one-shot
// send-delay timer, and a hold that keeps the connection while it waits for
// neither a read nor a write. Implemented by IcapServer::Protocol;
// completions come back through the glue's ReadDone, WriteDone and
// ActionTimeoutDone.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_PROTOCOLBASE_H
#define ICAPSERVER_SERVER_PROTOCOLBASE_H

#include <boost/shared_ptr.hpp>

namespace Net {
class MemBuff;
}

namespace IcapServer {

// What a connection's read time-out counts (the glue's read_phase): it
// runs only while the client owes input toward a request and this side
// reads it.
enum ReadPhase {
  // No read time-out: answers are owed and no request is arriving (the
  // connection is not idle), this side has stopped reading (too many
  // answers queued), or the input is over.
  READ_NONE,
  // Nothing is owed and no request has begun: the time-out counts from the
  // moment the connection became so; empty lines, however their bytes are
  // split, neither begin a request nor restart it.
  READ_IDLE,
  // A request's headers are arriving: they come whole within the time-out
  // of their first byte.
  READ_HEADER,
  // A request's body (or the rest of a previewed one) is arriving: the
  // time-out counts from the last bytes received toward it (empty lines
  // before the rest of a previewed body are none).
  READ_BODY,
  // A body's last chunk came and its trailer fields are arriving: they come
  // whole within the time-out of the last chunk, as a header does.
  READ_TRAILER,
};

class ProtocolBase {
 public:
  virtual ~ProtocolBase() {}
  // One asynchronous read of up to `size` bytes into the buffer.
  virtual void AsyncRead(boost::shared_ptr<Net::MemBuff> buffer, unsigned size) = 0;
  // Queues the buffer for writing.
  virtual void AsyncWrite(boost::shared_ptr<Net::MemBuff> buffer) = 0;
  // Closes the connection's socket.
  virtual void Close() = 0;
  // Closes the connection right after the answer that said it closes has
  // been handed to the socket in whole. The connection's end may have to
  // wait for the client to take that answer (see Protocol); by default it
  // is Close.
  virtual void CloseAfterAnswer() { Close(); }
  // Arms the send-delay timer (`maxsenddelaytime` seconds).
  virtual void SetActionTimeout() = 0;
  virtual void CancelActionTimeout() = 0;
  // Keeps the connection (true) while no read or write is pending and
  // answers are still owed: without a hold, a connection that waits for
  // nothing is dropped and closed. False lets it go again once it has
  // nothing pending; an error or a time-out also does.
  virtual void Hold(bool on) = 0;
  // Bytes the client sent wait unread on the connection.
  virtual bool UnreadInput() const { return false; }
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_PROTOCOLBASE_H
