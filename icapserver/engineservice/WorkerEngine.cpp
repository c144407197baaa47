// NewMoxAvEngine: the engine facade as the engine-manager daemon owns it and
// the local scan workers scan with it. Its callbacks hand the scan's events
// to the worker (cancel and stop at each beat, the parts' result flags, an
// archive met, the cure question).
#include <exception>

#include "engine/scanner/CBaseWork.h"
#include "icapserver/engineservice/MoxAVerror.h"
#include "icapserver/engineservice/MoxAvEngine.h"
#include "icapserver/engineservice/ScanWorker.h"
#include "icapserver/engineservice/ServiceInternal.h"

namespace {

void CopyNames(const std::vector<moxstd::string>& from, std::vector<std::string>* to) {
  for (const moxstd::string& name : from) to->push_back(name.c_str() ? name.c_str() : "");
}

class NewMoxAvEngine : public MoxAvEngine, public WorkerEngine {
 public:
  explicit NewMoxAvEngine(const std::string& backup_path) : backup_path_(backup_path) {}

  bool LoadBases(const char* folder, bool extended) override {
    return LoadAVbases(folder, extended ? AVBASES_EXTENDED : AVBASES_STANDARD);
  }

  MoxBasesInfo BaseInfo() override {
    MoxBasesInfo info;
    const base_info_t* base = GetBaseInfo();
    if (base == nullptr) return info;
    info.name = base->name.c_str() ? base->name.c_str() : "";
    info.virus_count = base->names;
    info.record_count = base->records;
    info.year = base->year;
    info.day = base->day;
    info.month = base->month;
    return info;
  }

  bool LoadScanSet(const char* folder, const char* set_file, int* id) override {
    return LoadAVscanset(folder, set_file, id);
  }

  bool UseScanSet(int id) override { return UseAVscanset(id); }

  bool Scan(const ScanParams& params, uint32_t engine_flags, WorkerScanResult* result) override {
    scan_flags_ = engine_flags;
    moxio::TShmScanParams shm = {params.shm_key, params.size, params.name};
    TFileDescription* object = params.kind == 0 ? OpenFile(params.name) : OpenShm(shm);
    if (object == nullptr) return false;
    scan_result_t found;
    const bool ok = ScanAsFile(object, engine_flags, nullptr, &found);
    result->flags = found.flags;
    CopyNames(found.warnings, &result->warning_names);
    CopyNames(found.detected, &result->detected_names);
    CopyNames(found.suspicions, &result->suspicious_names);
    CopyNames(found.cured, &result->cured_names);
    if (params.kind == 1) result->shm_size = shm.size;
    return ok;
  }

  void CancelScan() override { MoxAvEngine::CancelScan(); }

  bool ScannedFileId(moxio::TFileId* id) override { return Scanner() != nullptr && Scanner()->ScannedFileId(id); }

  std::string ErrorText() override { return MoxAVerror::AsText(LastError()); }

  // Each step of a load (a base file begun, a block of modules or records,
  // the file done) in the daemon.
  void cb_base_load_progress(unsigned) override { EngineService_LoadStep(); }
  void cb_heartbeat() override { ScanWorker_Heartbeat(); }
  void cb_scan_begin() override { ScanWorker_Heartbeat(); }
  void cb_scan_done(const char*, unsigned result_flags) override { ScanWorker_ScanDone(result_flags); }
  void cb_scan_inform(libavdefs::scan_inform_t event, const char*) override {
    ScanWorker_Inform(static_cast<int>(event));
  }
  int cb_scan_ask_cure(const char* object_name, const char* virus_name) override {
    return ScanWorker_AskCure(object_name, virus_name);
  }

 private:
  std::string backup_path_;
  uint32_t scan_flags_ = 0;
};

WorkerEngine* MakeFacadeEngine(const std::string& backup_path) {
  try {
    return new NewMoxAvEngine(backup_path);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

WorkerEngineMaker ScanWorker_DefaultMaker() { return MakeFacadeEngine; }
