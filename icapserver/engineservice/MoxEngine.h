// MoxEngine: the scan engine behind the engine client, either the client of
// the local scan server or the client of remote scanning daemons. Scans are
// asynchronous: their replies arrive on descriptors that the caller's poll
// loop watches, offered through ExportPoll (to a MoxPoll sink) or
// ExportFdSet, and are delivered by CheckCallbacks. Every failure is raised
// as MoxEngineError.
//
// MoxPoll is the sink of ExportPoll: it receives one pollfd record per
// descriptor to watch for the next poll.
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_MOXENGINE_H
#define ICAPSERVER_ENGINESERVICE_MOXENGINE_H

#include <poll.h>
#include <sys/select.h>

class MoxPoll {
 public:
  virtual void PollFd(const pollfd* fd) = 0;
  virtual ~MoxPoll() {}
};

class MoxEngine {
 public:
  virtual ~MoxEngine() {}
  // Opens the engine's clients.
  virtual void Init() = 0;
  // Adds the descriptors of the asynchronous connections to the read and
  // write sets and raises *max_fd to the largest of them.
  virtual void ExportFdSet(int* max_fd, fd_set* read, fd_set* write) = 0;
  // Offers each descriptor of the asynchronous connections to the sink.
  virtual void ExportPoll(MoxPoll* sink) = 0;
  // Cancels a pending scan of this engine; false when it has none.
  virtual bool CancelScan(int id) = 0;
  // Delivers the replies that are ready, without waiting; answers the
  // number of requests still pending.
  virtual int CheckCallbacks() = 0;
};

#endif  // ICAPSERVER_ENGINESERVICE_MOXENGINE_H
