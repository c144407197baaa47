// MoxNetworkScan: the engine client's link to remote scanning daemons. It
// keeps the list of daemons, a pool of connections (Qvd sessions) to them
// and the asynchronous requests in progress, whose sockets the caller's
// poll loop watches (ExportPoll, ExportFdSet) and whose replies
// CheckCallbacks delivers through the scan callback.
//
// A request whose daemon answers an error code, breaks off or cannot be
// read is delivered as ERROR (10), never as clean; its connection is
// closed. A daemon that refuses a connection is marked and not chosen
// again until the next Init.
//
// One per process, owned by MoxEngine_Network. Single-threaded: only the
// synchronous ScanFile and the connect block, on their own socket.
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_MOXNETWORKSCAN_H
#define ICAPSERVER_ENGINESERVICE_MOXNETWORKSCAN_H

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "icapserver/engineservice/MoxCheckResult.h"
#include "icapserver/engineservice/MoxEngine.h"
#include "icapserver/engineservice/Qvd.h"

// One remote daemon: "/path" of a UNIX socket or "host[:port]", and its
// number: the sessions it may hold at once (0: no limit), which also
// decides between daemons with equal free places.
struct MoxServer {
  std::string address;
  int32_t number = 0;
};
typedef std::vector<MoxServer> MoxServers;

// Time-outs in seconds (a wait lasts the longer of the two I/O time-outs)
// and the sessions' buffer size in bytes.
struct MoxIoParams {
  int32_t io_timeout1 = 30;
  int32_t io_timeout2 = 30;
  int32_t connect_timeout = 30;
  int32_t buffer_size = 8192;
};

class MoxNetworkScan {
 public:
  typedef void (*ScanCallback)(const char* path, long id, MoxCheckResult& result, short cancelled);

  struct RemoteServer {
    std::string address;
    int32_t number = 0;
    int32_t sessions = 0;
    int32_t capacity = 0;
    uint8_t busy = 1;
    uint8_t failed = 1;
  };
  struct Session {
    qvd_session_s* session = nullptr;
    bool in_use = false;
    RemoteServer* server = nullptr;
  };
  struct CheckRequest {
    std::string path;
    int32_t id = 0;
    unsigned long flags = 0;
    Session* session = nullptr;
    QvdResult result;
  };

  // MoxEngineError 13 for an empty list; null parameters: the defaults.
  MoxNetworkScan(const MoxServers& servers, const MoxIoParams* params);
  ~MoxNetworkScan();
  MoxNetworkScan(const MoxNetworkScan&) = delete;
  MoxNetworkScan& operator=(const MoxNetworkScan&) = delete;

  // Makes every daemon eligible: clears its marks and takes its number as
  // its capacity.
  void Init();
  // Starts an asynchronous scan; MoxEngineError 11 when it does not start,
  // 15 "there are no free servers", 16 "get_session".
  void ScanFile(const char* path, int32_t id, unsigned long flags);
  // Scans and waits for the reply; MoxEngineError as above.
  void ScanFile(const char* path, MoxCheckResult* result, unsigned long flags, unsigned long unused);
  // Delivers the requests whose reply is complete; answers the number still
  // in progress. MoxEngineError 12 without a scan callback.
  int CheckCallbacks();
  // Delivers the request as cancelled (an empty result) and drops its
  // connection; false when no request has this id.
  bool CancelScan(int32_t id);
  void ExportFdSet(int* max_fd, fd_set* read, fd_set* write) const;
  void ExportPoll(MoxPoll* sink) const;
  bool data_ready(const fd_set* read, const fd_set* write) const;
  void SetScanCallback(ScanCallback callback) { callback_ = callback; }

  // The engine client's scan flags as Qvd flags.
  static uint32_t QvdFlags(unsigned long flags);
  // A finished session's record as a check result: the daemon's result
  // code other than 0 gives ERROR with no names.
  static void Convert(const QvdResult& record, uint32_t code, MoxCheckResult& result);

  const std::list<RemoteServer>& servers() const { return servers_; }
  size_t pooled() const { return sessions_.size(); }

 private:
  Session* get_session();
  void put_session(Session* session);
  void kill_session(Session* session);
  RemoteServer* choose_server();
  void finish(std::list<CheckRequest>::iterator request);

  std::list<Session> sessions_;
  std::list<RemoteServer> servers_;
  std::list<CheckRequest> requests_;
  MoxIoParams params_;
  ScanCallback callback_;
};

#endif  // ICAPSERVER_ENGINESERVICE_MOXNETWORKSCAN_H
