/*
 * Builds each listening socket as a chain of listen object, handler and Net::NetSocket, attaches a
 * child to the handler later, and closes the descriptor through that same chain, since the listen
 * object is given only its number.
 */
#include "icapserver/server/IcapListen.h"

#include <unistd.h>

#include <boost/pointer_cast.hpp>

#include "icapserver/net/NetAddr.h"
#include "icapserver/net/NetSocket.h"
#include "icapserver/server/Error.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

IcapListenHandler::~IcapListenHandler() {
  if (LogOn(MoxLog::DEBUG1))
    Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d ~IcapListenHandler()", static_cast<int>(getpid()));
  socket_.reset();
}

IcapListen::~IcapListen() {
  if (LogOn(MoxLog::DEBUG)) Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d ~IcapListen()", static_cast<int>(getpid()));
}

void IcapListen::Close() {
  if (closed_) return;
  // Set before the handler is looked up, so get_fd() gives -1 from here on and a second call
  // returns early.
  closed_ = true;
  boost::shared_ptr<IcapListenHandler> handler = boost::dynamic_pointer_cast<IcapListenHandler>(get_handler());
  if (handler && handler->socket()) handler->socket()->Close();
}

void ListenInserter::push_back(const sockaddr_in& address) {
  Net::Net_addr<AF_INET> where(address);
  where.address.sin_family = AF_INET;
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "Creating TCP socket at %s:%d", where.host().c_str(), where.port());
  boost::shared_ptr<Net::NetSocket> socket(new Net::NetSocket());
  // A throw here leaves the vector unchanged and drops the local socket, so Manager::open_listens
  // can retry the same address with a new one.
  if (socket->Listen(where, 512) != Net::IO_DONE) throw Error(Error::RUNTIME, socket->LastErrStr());
  boost::shared_ptr<Net::IHandler> handler(new IcapListenHandler(socket, nullptr));
  sockets_->push_back(boost::shared_ptr<Net::ListenSocket>(new IcapListen(handler, socket->get_fd())));
}

void listen_set_child::operator()(const boost::shared_ptr<Net::ListenSocket>& socket, Child* child) const {
  // The cast gives null for a handler of another type, which is then skipped.
  boost::shared_ptr<IcapListenHandler> handler =
      boost::dynamic_pointer_cast<IcapListenHandler>(socket->get_handler());
  if (handler) handler->set_child(child);
}

}  // namespace IcapServer
