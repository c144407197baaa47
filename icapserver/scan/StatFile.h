// IcapServer::StatFile: the two statistics sinks of a child, each a
// StatHandler with its strategy:
//
//  - FileNotify opens the statistics file (read-write, created with mode
//    0640 when missing, never truncated, close-on-exec, non-blocking and in
//    append mode, since every child of the server appends its own records to
//    the same file) and moves to its end before each write. An open that
//    fails is logged ("Cannot open %s file") and tried again every 10
//    seconds.
//  - SocketNotify connects to the TCP statistics collector without blocking
//    (IPv4); a failed connect is logged ("Cannot connect to") and tried again
//    10 seconds later. Nothing is ever read from the collector.
//
// A write error is logged with the sink's target and the sink opens or
// connects anew 10 seconds later. Once the reactor shuts down no retry is
// scheduled.
//
// Both handlers exist in every child; the owner (IcapClientStat) starts only
// the configured ones. Single-threaded. Public header of the scan component.
#ifndef ICAPSERVER_SCAN_STATFILE_H
#define ICAPSERVER_SCAN_STATFILE_H

#include <netinet/in.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <string>

#include "icapserver/scan/StatHandler.h"

namespace Net {
class Manager;
class NetSocket;
}  // namespace Net

namespace IcapServer {

class StatFile {
 public:
  // Delay of every open, connect, reopen and retry.
  static const int kRetrySeconds = 10;

  class FileNotify : public StatHandler::Notify, public boost::enable_shared_from_this<FileNotify> {
   public:
    FileNotify(const boost::weak_ptr<Net::Manager>& reactor, const std::string& path);
    ~FileNotify() override;

    void fd_create(boost::weak_ptr<StatHandler> handler) override;
    void fd_error(boost::weak_ptr<StatHandler> handler, boost::weak_ptr<Net::Fd_IO> fd) override;
    void fd_write_ready(boost::weak_ptr<StatHandler> handler, boost::weak_ptr<Net::Fd_IO> fd) override;
    std::string target() const override;

    // The timed event: opens the file; true (try again) when that failed.
    bool Fn(int id, void* data);
    void Shutdown(int id, void* data);

   private:
    void Schedule(const boost::weak_ptr<StatHandler>& handler);

    boost::weak_ptr<Net::Manager> reactor_;
    std::string path_;
    boost::weak_ptr<StatHandler> handler_;
  };

  class SocketNotify : public StatHandler::Notify, public boost::enable_shared_from_this<SocketNotify> {
   public:
    SocketNotify(const boost::weak_ptr<Net::Manager>& reactor, const sockaddr_in& address);
    ~SocketNotify() override;

    void fd_create(boost::weak_ptr<StatHandler> handler) override;
    void fd_error(boost::weak_ptr<StatHandler> handler, boost::weak_ptr<Net::Fd_IO> fd) override;
    void fd_write_ready(boost::weak_ptr<StatHandler> handler, boost::weak_ptr<Net::Fd_IO> fd) override;
    std::string target() const override;

    // The timed event: starts a connect; never repeats by itself.
    bool Fn(int id, void* data);
    void Shutdown(int id, void* data);
    // The connector's outcome.
    void ConnectDone(boost::shared_ptr<Net::NetSocket> socket);
    void ConnectError(boost::shared_ptr<Net::NetSocket> socket);

   private:
    void Schedule(const boost::weak_ptr<StatHandler>& handler);
    std::string Host() const;
    int Port() const;

    boost::weak_ptr<Net::Manager> reactor_;
    sockaddr_in address_;
    boost::weak_ptr<StatHandler> handler_;
  };

  // path: the statistics file (may be empty); address: the collector (may
  // be 0.0.0.0, no collector). Neither sink is started here.
  StatFile(const boost::weak_ptr<Net::Manager>& reactor, const std::string& path, const sockaddr_in& address);
  virtual ~StatFile();
  StatFile(const StatFile&) = delete;
  StatFile& operator=(const StatFile&) = delete;

  const boost::shared_ptr<StatHandler>& file() const { return file_; }
  const boost::shared_ptr<StatHandler>& socket() const { return socket_; }

 private:
  boost::shared_ptr<StatHandler> file_;
  boost::shared_ptr<StatHandler> socket_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_STATFILE_H
