/*
 * Carries a child's statistics records out of the process, appended to a local file or sent over
 * TCP to a collector. Each sink is a strategy owned by a StatHandler: fd_create and fd_error lead
 * to Schedule, which remembers the handler and books a timed event, and that event's Fn opens the
 * file or starts a connect. Success hands the descriptor to the handler's StartFd. A failed open
 * repeats through Fn's return value, a failed connect through ConnectError and a fresh event.
 * Sinks refer back to the handler weakly, so a timed event ends quietly once the handler is gone.
 */
#include "icapserver/scan/StatFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/pointer_cast.hpp>
#include <cerrno>
#include <cstring>

#include "icapserver/net/Connector.h"
#include "icapserver/net/Error.h"
#include "icapserver/net/Events.h"
#include "icapserver/net/File.h"
#include "icapserver/net/Manager.h"
#include "icapserver/net/NetAddr.h"
#include "icapserver/net/NetSocket.h"
#include "icapserver/server/EventCallback.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

int Pid() { return static_cast<int>(getpid()); }

void Trace(MoxLog::Mask level, const char* what) {
  if (LogOn(level)) Log->PutLog(true, level, "PROCESS pid = %d %s", Pid(), what);
}

// Runs the sink's event kRetrySeconds from now with the handler as its data.
// Without a reactor, or once the reactor's shutdown began, nothing is
// scheduled: the sink stays closed.
template <class Sink>
void ScheduleEvent(const boost::weak_ptr<Net::Manager>& reactor, const boost::shared_ptr<Sink>& sink,
                   const boost::weak_ptr<StatHandler>& handler) {
  boost::shared_ptr<Net::Manager> manager = reactor.lock();
  if (!manager) return;
  boost::shared_ptr<Net::Events> events = manager->GetEvents().lock();
  if (!events) return;
  boost::shared_ptr<Net::Events::Callback> callback(new EventCallback<Sink>(sink));
  try {
    // The raw pointer is only the event's data argument, which both Fn methods ignore; they lock
    // handler_ instead, so a handler destroyed during the delay is noticed rather than used.
    events->AddEvent(callback, StatFile::kRetrySeconds, handler.lock().get());
  } catch (const Net::Error&) {
    Trace(MoxLog::DEBUG1, "statistics sink: no retry during shutdown");
  }
}

// Returns a copy, because the local pointer may be the descriptor's last owner when the function
// ends; a descriptor already gone gives an empty text.
std::string ErrorText(const boost::weak_ptr<Net::Fd_IO>& fd) {
  boost::shared_ptr<Net::Fd_IO> io = fd.lock();
  return io ? io->LastErrStr() : "";
}

}  // namespace

const int StatFile::kRetrySeconds;

// The file sink.

StatFile::FileNotify::FileNotify(const boost::weak_ptr<Net::Manager>& reactor, const std::string& path)
    : reactor_(reactor), path_(path) {}

StatFile::FileNotify::~FileNotify() {}

std::string StatFile::FileNotify::target() const { return "file " + path_; }

void StatFile::FileNotify::Schedule(const boost::weak_ptr<StatHandler>& handler) {
  // Held weakly: the handler owns this sink through a shared pointer, and a shared one back would
  // keep both alive for good.
  handler_ = handler;
  ScheduleEvent(reactor_, shared_from_this(), handler);
}

void StatFile::FileNotify::fd_create(boost::weak_ptr<StatHandler> handler) {
  Trace(MoxLog::DEBUG1, "FileNotify::fd_create()");
  Schedule(handler);
}

bool StatFile::FileNotify::Fn(int, void*) {
  Trace(MoxLog::DEBUG1, "FileNotify::Fn()");
  boost::shared_ptr<StatHandler> handler = handler_.lock();
  if (!handler) return false;
  boost::shared_ptr<Net::File> file(new Net::File(handler, -1, false));
  int status = file->Open(path_.c_str(), Net::File::OPEN_READ | Net::File::OPEN_WRITE | Net::File::OPEN_CREATE, 0640);
  if (status == Net::IO_DONE) {
    // Appending keeps the records of children that write at the same moment
    // apart: the move to the end and the write are one step.
    const int flags = fcntl(file->get_fd(), F_GETFL);
    // The test for -1 comes first, so that a failed F_GETFL never has its result written back as
    // flags. Setting status to IO_ERROR sends a descriptor without append mode through the same
    // log line and retry as a failed open.
    if (flags == -1 || fcntl(file->get_fd(), F_SETFL, flags | O_APPEND) == -1) {
      file->record_error("fcntl(): ");
      file->Close();
      status = Net::IO_ERROR;
    }
  }
  if (status != Net::IO_DONE) {
    if (LogOn(MoxLog::ERROR))
      Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Cannot open %s file: %s", Pid(), path_.c_str(),
                  file->LastErrStr());
    return true;
  }
  handler->StartFd(file);
  return false;
}

void StatFile::FileNotify::Shutdown(int, void*) { Trace(MoxLog::DEBUG1, "FileNotify::Shutdown()"); }

void StatFile::FileNotify::fd_write_ready(boost::weak_ptr<StatHandler>, boost::weak_ptr<Net::Fd_IO> fd) {
  Trace(MoxLog::DEBUG1, "FileNotify::fd_write_ready()");
  boost::shared_ptr<Net::Fd_IO> io = fd.lock();
  // Another child may append between this seek and the write, so keeping records apart rests on
  // O_APPEND, set in Fn, and not on this offset.
  if (io) lseek(io->get_fd(), 0, SEEK_END);
}

void StatFile::FileNotify::fd_error(boost::weak_ptr<StatHandler> handler, boost::weak_ptr<Net::Fd_IO> fd) {
  if (LogOn(MoxLog::ERROR))
    Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Write error to %s :%s", Pid(), path_.c_str(),
                ErrorText(fd).c_str());
  Schedule(handler);
}

// The collector sink.

StatFile::SocketNotify::SocketNotify(const boost::weak_ptr<Net::Manager>& reactor, const sockaddr_in& address)
    : reactor_(reactor), address_(address) {
  // Set whatever the caller passed, since Host formats the address as IPv4 and Fn hands the
  // structure to the connector as it is.
  address_.sin_family = AF_INET;
}

StatFile::SocketNotify::~SocketNotify() {}

std::string StatFile::SocketNotify::Host() const {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address_.sin_addr, text, sizeof text);
  return text;
}

// The port is stored in network byte order: port 9 is the bytes 0 and 9, which a little-endian
// machine would read as 2304 without ntohs.
int StatFile::SocketNotify::Port() const { return ntohs(address_.sin_port); }

std::string StatFile::SocketNotify::target() const { return "collector " + Host() + ":" + std::to_string(Port()); }

void StatFile::SocketNotify::Schedule(const boost::weak_ptr<StatHandler>& handler) {
  handler_ = handler;
  ScheduleEvent(reactor_, shared_from_this(), handler);
}

void StatFile::SocketNotify::fd_create(boost::weak_ptr<StatHandler> handler) {
  Trace(MoxLog::DEBUG1, "SocketNotify::fd_create()");
  Schedule(handler);
}

bool StatFile::SocketNotify::Fn(int, void*) {
  Trace(MoxLog::DEBUG, "Schedule new connection to stat socket");
  boost::shared_ptr<StatHandler> handler = handler_.lock();
  if (!handler) return false;
  boost::shared_ptr<Net::NetSocket> socket(new Net::NetSocket(handler, -1, -1, -1, false));
  boost::shared_ptr<Net::Connector<Net::NetSocket, SocketNotify> > connector(
      new Net::Connector<Net::NetSocket, SocketNotify>(boost::weak_ptr<Net::IPoller>(reactor_)));
  connector->Connect(socket, reinterpret_cast<const sockaddr*>(&address_), static_cast<int>(sizeof address_),
                     shared_from_this());
  // False even though the connect may still fail: ConnectError books the next attempt, and a
  // repeating event would start a second one beside it.
  return false;
}

void StatFile::SocketNotify::Shutdown(int, void*) { Trace(MoxLog::DEBUG1, "SocketNotify::Shutdown()"); }

void StatFile::SocketNotify::ConnectDone(boost::shared_ptr<Net::NetSocket> socket) {
  if (LogOn(MoxLog::DEBUG)) {
    Net::Net_addr<AF_INET> peer;
    socket->PeerName(peer);
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Connection to statistic done : %s:%d", Pid(),
                peer.host().c_str(), peer.port());
  }
  boost::shared_ptr<StatHandler> handler = boost::dynamic_pointer_cast<StatHandler>(socket->get_handler());
  // Fn built the socket with the handler; handler_ stands in when the socket no longer yields one.
  // If both are gone, the socket is not passed on and nothing is retried.
  if (!handler) handler = handler_.lock();
  if (handler) handler->StartFd(socket);
}

void StatFile::SocketNotify::ConnectError(boost::shared_ptr<Net::NetSocket> socket) {
  if (LogOn(MoxLog::ERROR))
    Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Cannot connect to %s:%d : %s", Pid(), Host().c_str(), Port(),
                socket->LastErrStr());
  boost::shared_ptr<StatHandler> handler = boost::dynamic_pointer_cast<StatHandler>(socket->get_handler());
  Schedule(handler ? boost::weak_ptr<StatHandler>(handler) : handler_);
}

// A TCP stream has no position to move, unlike the file, so a write needs no preparation.
void StatFile::SocketNotify::fd_write_ready(boost::weak_ptr<StatHandler>, boost::weak_ptr<Net::Fd_IO>) {}

void StatFile::SocketNotify::fd_error(boost::weak_ptr<StatHandler> handler, boost::weak_ptr<Net::Fd_IO> fd) {
  if (LogOn(MoxLog::ERROR))
    Log->PutLog(true, MoxLog::ERROR, "Child mgr: (%d) Write error to %s:%d :%s", Pid(), Host().c_str(), Port(),
                ErrorText(fd).c_str());
  Schedule(handler);
}

// The pair.

StatFile::StatFile(const boost::weak_ptr<Net::Manager>& reactor, const std::string& path, const sockaddr_in& address)
    : file_(new StatHandler(boost::weak_ptr<Net::IPoller>(reactor),
                            boost::shared_ptr<StatHandler::Notify>(new FileNotify(reactor, path)))),
      socket_(new StatHandler(boost::weak_ptr<Net::IPoller>(reactor),
                              boost::shared_ptr<StatHandler::Notify>(new SocketNotify(reactor, address)))) {}

StatFile::~StatFile() {
  if (LogOn(MoxLog::DEBUG2)) Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d ~StatFile()", Pid());
}

}  // namespace IcapServer
