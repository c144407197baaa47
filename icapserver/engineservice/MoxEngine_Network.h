// MoxEngine_Network: the engine client's engine of remote scanning daemons,
// over the process-wide MoxNetworkScan. Asynchronous scans share the engine
// client's table of pending scans: a second ScanFile for a pending id only
// counts one more caller, and the one reply is delivered to each (through
// network_checkfile_callback). The engine client makes it only in its
// constructors that take a server list.
//
// One per process (MoxEngineError 9 for a second). Single-threaded.
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_MOXENGINE_NETWORK_H
#define ICAPSERVER_ENGINESERVICE_MOXENGINE_NETWORK_H

#include "icapserver/engineservice/MoxEngine.h"
#include "icapserver/engineservice/MoxNetworkScan.h"

class MoxEngine_Network : public MoxEngine {
 public:
  // Null parameters: the defaults of MoxIoParams.
  MoxEngine_Network(MoxServers& servers, MoxIoParams* params);
  ~MoxEngine_Network() override;
  MoxEngine_Network(const MoxEngine_Network&) = delete;
  MoxEngine_Network& operator=(const MoxEngine_Network&) = delete;

  // Makes every configured daemon eligible.
  void Init() override;
  void ScanFile(const char* path, int id, unsigned long flags);
  void ScanFile(const char* path, MoxCheckResult* result, unsigned long flags, unsigned long unused);
  void ExportFdSet(int* max_fd, fd_set* read, fd_set* write) override;
  void ExportPoll(MoxPoll* sink) override;
  bool CancelScan(int id) override;
  int CheckCallbacks() override;
};

// The engine client's delivery of a remote reply (MoxEngine_Manager.cpp).
void network_checkfile_callback(const char* path, long id, MoxCheckResult& result, short cancelled);
// The engine client's table of pending scans (MoxEngine_Manager.cpp):
// enters a remote scan of `path` under `id` and answers true, or, when the
// id is pending already, counts one more caller and answers false.
bool MoxPendingScanEnter(int id, const char* path);
// Forgets a remote entry whose request could not be sent.
void MoxPendingScanDrop(int id);

#endif  // ICAPSERVER_ENGINESERVICE_MOXENGINE_NETWORK_H
