// IcapServer::ScanClient: what the object engine asks of the engine client:
// asynchronous scans by file name under a queue id, their cancel, the
// descriptors to poll, the delivery of ready replies through the scan
// callback, and the renewal after a bases reload. Every failure is raised
// as MoxEngineError.
//
// ProcessScanClient() serves the process-wide engine client (AvEngine_);
// without one, a scan raises code 7 "No scan engine created" and the other
// operations have nothing to do. Tests give the object engine their own.
//
// Public header of the scan component.
#ifndef ICAPSERVER_SCAN_SCANCLIENT_H
#define ICAPSERVER_SCAN_SCANCLIENT_H

#include <boost/shared_ptr.hpp>

#include "icapserver/engineservice/MoxCheckResult.h"
#include "icapserver/engineservice/MoxEngine.h"
#include "icapserver/engineservice/MoxEngineError.h"

namespace IcapServer {

class ScanClient {
 public:
  // Name, queue id, result, and whether the reply was lost (the result then
  // reads ERROR).
  typedef void (*Callback)(const char* name, int id, MoxCheckResult& result, bool error);

  virtual ~ScanClient() {}
  virtual void SetScanCallback(Callback callback) = 0;
  virtual void ScanFile(const char* name, int id, unsigned long flags, MoxBasesSet set) = 0;
  virtual bool CancelScan(int id) = 0;
  virtual void ExportPoll(MoxPoll* sink) = 0;
  // Delivers the ready replies; the number of scans still pending.
  virtual int CheckCallbacks() = 0;
  // Scans wait to be sent again to the local scan server that a load of
  // the bases started (MoxEngine_Manager::ScansToResend): CheckCallbacks
  // sends them, whether a descriptor was ready or not.
  virtual bool ScansToResend() { return false; }
  virtual void Refresh() = 0;
  // Scans are paused for a load of the bases (MoxEngine_ScansPaused): no
  // scan is sent and the client is not renewed until the load is over.
  virtual bool ScansPaused() { return false; }
};

boost::shared_ptr<ScanClient> ProcessScanClient();

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_SCANCLIENT_H
