/*
 * Forwards scan requests to whichever engine client AvEngine_ holds at the moment of the call, and
 * keeps the reply callback itself so that it outlasts a change of client.
 */
#include "icapserver/scan/ScanClient.h"

#include "icapserver/engineservice/EngineService.h"
#include "icapserver/engineservice/MoxEngine_Manager.h"
#include "icapserver/server/Globals.h"

namespace IcapServer {

namespace {

// The process-wide engine client, looked up at every call: the start-up
// may replace it.
class ProcessClient : public ScanClient {
 public:
  void SetScanCallback(Callback callback) override {
    // Kept even when no client exists yet, so that ScanFile can hand it over later.
    callback_ = callback;
    if (AvEngine_) AvEngine_->SetScanCallback(callback);
  }
  void ScanFile(const char* name, int id, unsigned long flags, MoxBasesSet set) override {
    if (!AvEngine_) throw MoxEngineError(MOX_ERR_NO_ENGINE, "No scan engine created");
    // Set before each scan, because a client created since the last call has not been given the
    // callback by this object yet.
    AvEngine_->SetScanCallback(callback_);
    AvEngine_->ScanFile(name, id, flags, set);
  }
  bool CancelScan(int id) override { return AvEngine_ && AvEngine_->CancelScan(id); }
  void ExportPoll(MoxPoll* sink) override {
    if (AvEngine_) AvEngine_->ExportPoll(sink);
  }
  int CheckCallbacks() override { return AvEngine_ ? AvEngine_->CheckCallbacks(nullptr, 0) : 0; }
  bool ScansToResend() override { return AvEngine_ && AvEngine_->ScansToResend(); }
  void Refresh() override {
    if (AvEngine_) AvEngine_->Refresh();
  }
  bool ScansPaused() override { return MoxEngine_ScansPaused(); }

 private:
  Callback callback_ = nullptr;
};

}  // namespace

boost::shared_ptr<ScanClient> ProcessScanClient() { return boost::shared_ptr<ScanClient>(new ProcessClient()); }

}  // namespace IcapServer
