// vantord whose engine-manager daemon holds a load of the bases as the
// control file "<bases folder>.hold" says (LoadHold.h): it stops itself
// once it has taken the load request, or the load takes longer. The daemon
// removes the file as it reads it, so only the next load obeys it.
// Everything else is the real program.
#include <string>

#include "icapserver/engineservice/ScanWorker.h"
#include "icapserver/engineservice/ServiceInternal.h"
#include "icapserver/server/Entry.h"
#include "tests/icapserver/engineservice/LoadHold.h"

namespace {

// The service's engine, whose loads obey the control file first.
class HeldEngine : public WorkerEngine {
 public:
  explicit HeldEngine(WorkerEngine* engine) : engine_(engine) {}
  ~HeldEngine() override { delete engine_; }
  HeldEngine(const HeldEngine&) = delete;
  HeldEngine& operator=(const HeldEngine&) = delete;

  bool LoadBases(const char* folder, bool extended) override {
    enginetest::HoldLoad(std::string(folder) + ".hold");
    return engine_->LoadBases(folder, extended);
  }
  MoxBasesInfo BaseInfo() override { return engine_->BaseInfo(); }
  bool LoadScanSet(const char* folder, const char* set_file, int* id) override {
    return engine_->LoadScanSet(folder, set_file, id);
  }
  bool UseScanSet(int id) override { return engine_->UseScanSet(id); }
  bool Scan(const ScanParams& params, uint32_t engine_flags, WorkerScanResult* result) override {
    return engine_->Scan(params, engine_flags, result);
  }
  void CancelScan() override { engine_->CancelScan(); }
  bool ScannedFileId(moxio::TFileId* id) override { return engine_->ScannedFileId(id); }
  std::string ErrorText() override { return engine_->ErrorText(); }

 private:
  WorkerEngine* engine_;
};

WorkerEngine* MakeHeldEngine(const std::string& backup_path) {
  WorkerEngine* engine = ScanWorker_DefaultMaker()(backup_path);
  return engine != nullptr ? new HeldEngine(engine) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  EngineService_SetEngineMaker(&MakeHeldEngine);
  return IcapServer::vantord_main(argc, argv);
}
