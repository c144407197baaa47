// MoxAvEngine: the one object through which the engine service uses the
// anti-virus engine. It owns one loaded database and one scanner instance
// bound to it (reached only through Moxdb_*/Moxei_*), and around them the
// start-up of the engine's process-wide modules, the file-I/O context, the
// vendor keys of "orv.vnd" (extra signers of base files), the verdict
// classes, the base sets of "scansets.cfg", the base information of the
// last load, the description of the object to scan and the conversion of
// the scanner's result bits into result flags.
//
// Errors are codes, never exceptions: each operation records the first
// error since its reset (MoxAVerror) and answers false or null; LastError
// gives it. Every engine callback arrives at the virtual
// orv_engine_callback, which turns it into one of the virtual cb_* calls; a
// subclass overrides those to watch, answer or cancel a scan.
//
// States: 0 no database, 1 loading, 2 ready, 3 scanning. A load from the
// ready state replaces database and scanner; a failed load leaves none.
//
// Single-threaded: one thread drives one facade; callbacks run nested in
// LoadAVbases and the scans. Forked children scan with their own copy.
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_MOXAVENGINE_H
#define ICAPSERVER_ENGINESERVICE_MOXAVENGINE_H

#include <cstdint>
#include <vector>

#include "engine/moxio/TShmFile.h"
#include "engine/moxstd/MoxString.h"
#include "engine/moxstd/MoxTypes.h"
#include "icapserver/engineservice/MoxAVerror.h"
#include "icapserver/engineservice/MoxProcedural.h"
#include "icapserver/engineservice/verdict.h"
#include "icapserver/server/MoxMonitor.h"

class T_AVDB;
class CBaseWork;
class TMoxFileIO;
class MoxAvEngine;

namespace libavdefs {
// 1 selects the database's two-pass load, every other value the one-pass.
enum avdb_load_mode_t : int32_t { AVDB_LOAD_ONEPASS = 0, AVDB_LOAD_TWOPASS = 1 };

// The event of cb_scan_inform.
enum scan_inform_t : int32_t {
  SCAN_INFORM_PROCESSING = 0,  // an object name is about to be processed
  SCAN_INFORM_DETECTED = 1,
  SCAN_INFORM_CURED = 2,
  SCAN_INFORM_NOT_CURED = 3,
  SCAN_INFORM_WARNING = 4,
  SCAN_INFORM_SUSPICIOUS = 5,
  SCAN_INFORM_PACKED = 6,
  SCAN_INFORM_ARCHIVE = 7,
  SCAN_INFORM_DELETED = 8,
  SCAN_INFORM_DAMAGED = 9,
};
}  // namespace libavdefs

// Result flags of a scan (ConvertRetFlags).
enum : uint32_t {
  MOX_RESULT_DETECTED = 0x0004,
  MOX_RESULT_CURED = 0x0008,          // detected and every detected name cured
  MOX_RESULT_PARTLY_CURED = 0x0010,   // detected, cured, names left uncured
  MOX_RESULT_NOT_CURED = 0x0020,
  MOX_RESULT_WARNING = 0x0040,
  MOX_RESULT_SUSPICIOUS = 0x0080,
  MOX_RESULT_NOT_WALKED = 0x0100,
  MOX_RESULT_MODULE = 0x0200,
  MOX_RESULT_DELETED = 0x0400,
  MOX_RESULT_READ_ERROR = 0x0800,
  MOX_RESULT_PROCESSING_ERROR = 0x1000,
  MOX_RESULT_UNRELIABLE = 0x2000,     // writing or memory refused, or a resource ran out
};

// Scan flags (the flags argument of the scans).
enum : uint32_t {
  MOX_SCAN_STOP_AT_FIRST = 0x0002,  // cancel after the first detection or warning
  MOX_SCAN_CURE = 0x0004,
  MOX_SCAN_ASK = 0x0008,
  MOX_SCAN_DELETE = 0x0010,
  MOX_SCAN_KEEP_MEMBERS = 0x0020,
  MOX_SCAN_ARCHIVES = 0x0040,
  MOX_SCAN_PACKED = 0x0080,
  MOX_SCAN_ANY_ARCHIVE = 0x0100,
  MOX_SCAN_MAIL_BASES = 0x0200,
  MOX_SCAN_PLAIN_MAIL = 0x0400,
  MOX_SCAN_HEURISTIC = 0x0800,
  MOX_SCAN_REPORT = 0x1000,
};

class INotification_libav;

// The inter-scan context of the code modules, owned by the caller: a
// buffer of `capacity` bytes of which `size` hold data.
struct TMoxInterscanData {
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  uint32_t size = 0;

  TMoxInterscanData() {}
  ~TMoxInterscanData() { delete[] buffer; }
  TMoxInterscanData(const TMoxInterscanData&) = delete;
  TMoxInterscanData& operator=(const TMoxInterscanData&) = delete;

  // 0 frees the buffer; a size below the capacity keeps it; otherwise a
  // buffer of exactly `bytes` replaces it (false, old buffer kept, when
  // memory runs out). The data size becomes 0.
  bool Allocate(uint32_t bytes);
  void SetDataSize(uint32_t bytes) { size = bytes; }
};

class MoxAvEngine {
 public:
  enum avbases_set_t : int32_t { AVBASES_STANDARD = 0, AVBASES_EXTENDED = 1, AVBASES_EXTENDED2 = 2 };

  enum EState : int32_t { STATE_NONE = 0, STATE_LOADING = 1, STATE_READY = 2, STATE_SCANNING = 3 };

  // The resources whose exhaustion is reported through cb_out_of_resource.
  enum ELimitedResource : int32_t {
    RESOURCE_MEMORY = 0,         // the engine allocator ran out
    RESOURCE_PAGES = 1,
    RESOURCE_SCAN_MEMORY = 2,    // the scanner's memory limit
    RESOURCE_MEMFILES = 3,       // memory budget of memory files
    RESOURCE_TEMP_MIN_FREE = 4,  // minimum free space of the temporary disk
    RESOURCE_FILE_2 = 5,
    RESOURCE_DISK_FULL = 6,      // a disk write failed for lack of space
    RESOURCE_WRITE = 7,          // a write refused or failed during a scan
    RESOURCE_STACK = 8,          // the scan stack limit
  };

  struct base_info_t {
    moxstd::string name;  // the set-file line of the base file loaded last
    uint32_t names = 0;
    uint32_t records = 0;
    uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  };

  // Owned by the caller of a scan. The callbacks append to the lists; the
  // facade never clears them.
  struct scan_result_t {
    uint32_t flags = 0;
    std::vector<moxstd::string> detected;    // code 514
    std::vector<moxstd::string> cured;       // code 515
    std::vector<moxstd::string> warnings;    // code 516
    std::vector<moxstd::string> suspicions;  // code 517
    void clear() {
      flags = 0;
      detected.clear();
      cured.clear();
      warnings.clear();
      suspicions.clear();
    }
  };

  // The facade's single object description: every open overwrites it, so
  // a description stays valid until the next open.
  struct TFileDescription {
    const char* name = nullptr;
    char shm_name[32] = {};
  };

  class TPrivateImpl;

  MoxAvEngine();
  virtual ~MoxAvEngine();
  MoxAvEngine(const MoxAvEngine&) = delete;
  MoxAvEngine& operator=(const MoxAvEngine&) = delete;

  bool IsEngineBusy() const { return state_ == STATE_LOADING || state_ == STATE_SCANNING; }
  EState GetState() const { return static_cast<EState>(state_); }

  // Loading.
  bool LoadAVbases(const char* folder, avbases_set_t set);
  bool LoadAVbases(const char* folder, const char* setFile, libavdefs::avdb_load_mode_t mode);
  bool LoadAVscanset(const char* folder, const char* setFile, int* id);
  bool UseAVscanset(int id);
  const base_info_t* GetBaseInfo() const;
  const MoxVirusClass* GetVirusClass(const char* virusName) const;
  void VndInit(const char* folder, const char* fileName);
  void VndDestroy();
  // The vendor keys held (raw public keys), for the signature check.
  uint32_t VendorKeyCount() const;

  // Objects: the single description or null, with the last error set.
  TFileDescription* OpenFile(const char* path);
  TFileDescription* OpenDevice(const char* path);
  // The record must live until the scan ends. Does not reset the error.
  TFileDescription* OpenShm(moxio::TShmScanParams& params);

  // Scans; true when no error was recorded during the call. flagsOut and
  // result may be null.
  bool ScanAsFile(TFileDescription* object, unsigned long flags, unsigned* flagsOut, scan_result_t* result);
  bool ScanAsScript(TFileDescription* object, unsigned long flags, unsigned* flagsOut, scan_result_t* result);
  bool ScanAsDevice(TFileDescription* object, unsigned long flags, unsigned* flagsOut, scan_result_t* result);
  bool CancelScan();
  unsigned ConvertRetFlags(unsigned rflags) const;
  // The mode word of the object descriptor for a file scan's flags.
  static uint32_t ScanModeOf(unsigned long flags);

  // The code modules' context between scans: exported into the caller's
  // record (grown to the size needed), or restored from it.
  bool ExportInterscanContext(TMoxInterscanData* data) const;
  bool ImportInterscanContext(const TMoxInterscanData* data);

  // Limits and context; none of them resets the last error.
  bool SetRLimit_MaxMemfiles(long bytes);
  unsigned long GetRLimit_MaxMemfiles() const;
  bool SetRLimit_TempDisk_MinFree(unsigned long bytes);
  unsigned long GetRLimit_TempDisk_MinFree() const;
  bool SetRLimit_ScanMemory(unsigned long bytes);
  unsigned long GetRLimit_ScanMemory() const;
  TMoxFileIO* GetFileIO() const { return io_; }
  bool SetFileIO(TMoxFileIO* io);

  // Error state.
  MoxAVerror::moxerror_t LastError() const { return last_error_; }
  void SetLastError(MoxAVerror::moxerror_t code) const;
  void ResetLastError() const;

  // Callbacks, with their base behaviour (nothing, or 0).
  virtual void cb_heartbeat() {}
  virtual void cb_base_load() {}
  virtual void cb_base_load_progress(unsigned /*percent*/) {}
  virtual int cb_base_file_notfound(const char* /*fileName*/) { return 0; }
  virtual void cb_scan_begin() {}
  virtual void cb_scan_done(const char* /*objectName*/, unsigned /*resultFlags*/) {}
  virtual void cb_scan_inform(libavdefs::scan_inform_t /*event*/, const char* /*text*/) {}
  virtual int cb_scan_ask_delete(const char* /*objectName*/, const char* /*virusName*/) { return 0; }
  virtual int cb_scan_ask_cure(const char* /*objectName*/, const char* /*virusName*/) { return 0; }
  virtual void cb_fatal_error(const char* /*text*/) {}
  virtual void cb_out_of_resource(ELimitedResource /*resource*/) {}
  // The engine's callback codes to the calls above.
  virtual int orv_engine_callback(unsigned code, moxptr_t argument);
  virtual int orv_engine_callback_rotate(moxptr_t argument);

  // Read access for subclasses and tests.
  T_AVDB* Database() const { return db_; }
  CBaseWork* Scanner() const { return ei_; }
  const moxstd::string& CurrentObjectName() const { return object_name_; }
  int StartupStage() const { return stage_; }
  // True while a resource mark that makes the scan unreliable is set.
  bool IsScanUnreliable() const;

 protected:
  bool Do_LoadAVbases(const char* folder, const char* setFile, libavdefs::avdb_load_mode_t mode);
  bool ScanAs_Subtype(TFileDescription* object, unsigned long flags, unsigned* flagsOut, scan_result_t* result,
                      int scanType);

 private:
  // "Engine not ready" unless `ready`, then "Invalid argument" for a null
  // argument; true when neither was recorded.
  bool CheckCall(bool ready, const void* argument) const;
  // Checks, monitor registration and scan type before a scan.
  bool PrepareScan(TFileDescription* object, int scanType);
  void BeginScan(scan_result_t* result, unsigned long flags);
  // Frees the scan's memory files and stores the converted flags.
  bool EndScan(uint32_t rflags, scan_result_t* result, unsigned* flagsOut);
  bool InitializeModules();
  void FinalizeModules();
  void DestroyEngine();
  // The name a descriptor field stands for, into name_buffer_.
  const char* ReportName(const char* source);
  void Fatal(const char* prefix, const char* text, MoxAVerror::moxerror_t code);
  void CancelCheck();
  bool OpenStat(const char* path, bool device);

  int32_t state_ = STATE_NONE;
  mutable MoxAVerror::moxerror_t last_error_ = MoxAVerror::NO_ERROR;
  IcapServer::moxmonitor_reginfo monitor_ = {0, 0};
  T_AVDB* db_ = nullptr;
  CBaseWork* ei_ = nullptr;
  TPrivateImpl* impl_ = nullptr;
  TMoxFileIO* io_ = nullptr;
  base_info_t base_info_;
  moxstd::string object_name_;
  scan_result_t* current_result_ = nullptr;
  uint32_t current_flags_ = 0;
  int32_t stage_ = 0;
  std::vector<char> name_buffer_;
};

#endif  // ICAPSERVER_ENGINESERVICE_MOXAVENGINE_H
