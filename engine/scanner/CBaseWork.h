// CBaseWork: a scanner instance. It scans one object at a time (a file, a
// boot record or the memory image) against the database it is bound to,
// runs the code modules' entries over it, matches the database's records by
// type, cures or deletes on request and reports every step through its
// callback triple; result bits gather in the object descriptor.
//
// Only one instance per process can be bound to a database (the database
// records it as Global_Linkapi, which the functions exported to the modules
// use). Single-threaded; nothing throws.
//
// The class is defined by concern: CBaseWork.cpp (set-up, options, masks,
// guards, the walk's dispatch by object type and the end of an object's
// walk), ObjectFile.cpp (the walked object's file), FileWalk.cpp (the walk
// of a file), SectorWalk.cpp (the walk of a boot record), RecordMatch.cpp
// (record matching) and Archives.cpp (archives and packed programs).
//
// Public header: the procedural scanner interface and the facade use it.
#ifndef ENGINE_SCANNER_CBASEWORK_H
#define ENGINE_SCANNER_CBASEWORK_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/avdb/T_AVDB.h"
#include "engine/moxio/MoxCache.h"
#include "engine/moxio/MoxScanIO.h"
#include "engine/scanner/OrvCallback.h"
#include "engine/scanner/OrvScanObject.h"
#include "engine/scanner/TBombDetector.h"
#include "engine/scanner/TLinkApi.h"

// Wildcard match ("*", "?", "[set]", "[!set]"), bytes compared unsigned.
bool OrvWildcardMatch(const char* pattern, const char* name);

// The name of an archive member: its container's name, "/" and its own
// name; an own name over 488 characters keeps its first 482 and " ... ",
// and a container name that would take the whole over 495 characters is cut
// the same way.
void OrvMemberName(char (&out)[512], const char* container, const char* member);

class CBaseWork {
 public:
  CBaseWork(const TOrvCallbackEx& callbacks, TMoxFileIO* io, bool& success);
  ~CBaseWork();
  CBaseWork(const CBaseWork&) = delete;
  CBaseWork& operator=(const CBaseWork&) = delete;

  // Options.
  uint32_t SetCallbackMask(uint32_t mask) { return callback_mask_ = mask; }
  uint32_t GetCallbackMask() const { return callback_mask_; }
  int32_t GetScanStackLimit() const { return stack_limit_; }
  uint16_t GetScanType() const { return scan_type_; }
  int SetScanType(uint16_t type);
  uint32_t GetMaxScanMemory() const { return allocator_.limit; }
  int SetMaxScanMemory(uint32_t bytes) {
    allocator_.limit = bytes;
    return 1;
  }
  int SetScanStackLimit(int32_t bytes) {
    stack_limit_ = bytes;
    return 1;
  }
  int GetInterscanData(void* buffer, uint32_t* size);
  int SetInterscanData(const void* buffer, uint32_t size);
  OrvCallbackEx_Context_s* SetOrvCallbackEx(const TOrvCallbackEx& callbacks);
  TMoxFileIO* GetFileIO() const { return world_.io; }
  void SetFileIO(TMoxFileIO* io);
  void* GetUserData() const { return user_data_; }
  void SetUserData(void* data) { user_data_ = data; }

  int UseBase(T_AVDB* database);
  int UseScanSet(int index);
  int Activate();
  int Deactivate();
  int ProcessObject(ORVScanObject* object);
  int CancelProcessObject(int code) {
    if (code != 0) cancel_ = code;
    return 1;
  }
  int Dispatch(ORVScanObject* object, uint8_t sub_type_mask);
  int ErrorFlush();
  int AddMask(const char* text) { return AddTo(include_, text); }
  int AddExcludeMask(const char* text) { return AddTo(exclude_, text); }
  // The stored form of a mask text (".*" before "/", "\\" or the end
  // becomes "**"; lower case).
  static std::string StoredMask(const char* text);

  // Record matching (types are ERecordTypeIndex).
  const void* DoRecords(int type);
  int Analyze();
  int CheckFalseAlarm();
  int DoJump(const uint8_t* code);

  // What the module functions use.
  CWorkArea* WorkArea() const { return area_; }
  ORVScanObject* Object() const { return area_ != nullptr ? area_->Descriptor : nullptr; }
  const TOrvCallbackEx& Callbacks() const { return world_.callbacks; }
  TLinkApi& LinkApi() { return link_api_; }
  TSolidDataStack_Memory& ScanStack() { return stack_; }
  TScanAllocator& Allocator() { return allocator_; }
  TMoxScanIO* Disk() const { return disk_; }
  bool ShouldCancelProcess();
  // The walk was asked only to report (action ORV_MF_ACTION_REPORT of the
  // host's object): it writes, cuts, deletes and asks nothing of anything,
  // whatever the modules mark, and reports no cure or delete.
  bool ReportOnly() const { return report_only_; }
  void SetCancel(int code) { cancel_ = code; }
  // The free-space guard before a module write of `bytes`; false refuses it.
  bool WriteAllowed(uint32_t bytes);
  bool PassesMasks(const std::vector<std::string>& masks, const char* name) const;
  const std::vector<std::string>& IncludeMasks() const { return include_; }
  const std::vector<std::string>& ExcludeMasks() const { return exclude_; }
  int NextDumpCounter() { return dump_counter_--; }
  // Free space query of the temporary folder, replaceable by tests; false
  // when it cannot be had.
  typedef bool (*TFreeSpaceQuery)(TMoxFileIO* io, const char* path, uint64_t* bytes);
  void SetFreeSpaceQuery(TFreeSpaceQuery query) { free_space_ = query; }
  // The most restarts of one object after successful cures; the 14th
  // successful cure of an object that still matches counts as not cured.
  static constexpr int kMaxRestarts = 13;
  // The largest object whose every byte a code module can name (their
  // positions are 32-bit) and whose length it is told: a length of
  // 0xFFFFFFFF reads as the invalid position.
  static constexpr int64_t kModuleReach = 0xFFFFFFFE;
  // The length modules are shown of a larger object (scanned, never cured).
  static constexpr uint32_t kUnknownLength = 1048576;
  // The length modules are shown of an object of `size` bytes, the same for
  // its walk, its extractor and its cures.
  static uint32_t ModuleLength(int64_t size) {
    return size < 0 ? 0 : size > kModuleReach ? kUnknownLength : static_cast<uint32_t>(size);
  }
  // The deepest nesting of archives and of unpacked programs that is walked.
  static constexpr uint16_t kMaxNesting = 128;
  // The byte budget of the bomb detector for a top-level object: 100 times
  // its size, at least 100 MiB.
  static int64_t BombBudget(uint32_t object_length);

  // Archives and packed programs (Archives.cpp).
  TBombDetector& BombDetector() { return bomb_detector_; }
  // The next volume of a multi-volume archive, named by _Full_Name; 1 when
  // it became the P handle. A volume is reached only as the host's object
  // (the first volume) was (see OpenVolume); any other counts as missing.
  int NextVolume();
  // Walks a nested object (an archive member or an unpacked image) with the
  // instance's current state; its cancel code.
  int WalkNested(ORVScanObject* object) { return Walk(object); }
  // The identity of the disk file that the host's object (not a member or
  // an unpacked image) was opened as at its first open, while its walk
  // runs; false before that open, after the walk and for an object that is
  // no disk file. What the host does to that object by name during the walk
  // (a backup before a cure) reaches this file only.
  bool ScannedFileId(TOrvFileId* id) const;

 private:
  int AddTo(std::vector<std::string>& list, const char* text);
  int Walk(ORVScanObject* object);
  int WalkMemory(ORVScanObject* object);

  // The walk of a file (FileWalk.cpp).
  int WalkFile(ORVScanObject* object);
  int CureFile(const RuntimeBase::R_File_Full* record);
  // What follows the record passes of a file: bomb check, unpacking, the
  // archive step, the redundancy scan and the warnings. `false_alarm`: a
  // false-alarm record matched this object (not one of its members).
  int AfterEntries(ORVScanObject* object, int before_answer, bool entries_ran, int entries,
                   const void* unpack_first, uint32_t arc_offset, bool false_alarm);

  // The walk of a boot record or master boot record (SectorWalk.cpp).
  int WalkSector(ORVScanObject* object);
  int CureSector(const RuntimeBase::R_Sector_Full* record);

  // The walked object's file (ObjectFile.cpp).
  // The descriptor's handle, or the object opened by its name. The first
  // open by name records which file was opened; every later open of the
  // same walk (for a cure, after a cure, for the write-back of a packed
  // program) reaches only that file, whether the name leads to it directly
  // or through links: anything else the name leads to by then (another
  // file, a FIFO, a device) is never opened, and the open fails. The first
  // open of an object at the top (neither a member nor an unpacked image)
  // also holds the folder that its name leads into, for the delete at the
  // end of its walk and for the later volumes of a multi-volume archive.
  bool OpenObject(ORVScanObject* object, bool writing);
  // Records the identity of the object that the walk opened first (known
  // true) and, for an object at the top, holds the folder of its name.
  void RecordObject(ORVScanObject* object, bool known);
  // Opens the later volume `name` for reading: only a regular file of the
  // owner of the host's object, at its own name in the folder held since
  // that object's first open (`name` must lead into that folder, and a link
  // at the name is not followed), looked at before it is opened (nothing
  // waits on a FIFO or a device) and opened from that folder, with or
  // without /proc. Null for anything else, and while no folder and owner of
  // a disk file are known for the host's object.
  S_Handle* OpenVolume(const char* name);
  // Removes the walked file's name from the folder held at the first open,
  // when that name there is still the walked file itself (not a link to it
  // nor another file). False when nothing was removed.
  bool DeleteWalkedFile(const char* name);
  void CloseObject(ORVScanObject* object);
  // Writes a cure back: closes the walk's own handle of the object, or
  // commits the host's handle of a file it named. False (the file given back
  // what it held, the result not cured, the failed write reported) when any
  // of it failed; a give-back that failed too is reported as such
  // (ReportLeftChanged).
  bool CommitCure(ORVScanObject* object);
  // Gives the file of `handle` back what was written through it since its
  // open or last commit (Cache_OrvRevert); when that fails, reports it.
  void GiveBack(S_Handle* handle);
  // A rewrite that failed and whose give-back failed as well: the object is
  // not cured, its failed write is a disk error, and callback 578 says that
  // the file keeps some of what was written (ORV_LIMIT_LEFT_CHANGED). The
  // result bits go to `rflags` when given.
  void ReportLeftChanged(uint32_t* rflags);
  // Whether the code modules can name every byte of the open object, and of
  // the packed program whose image is walked: its size is at most
  // kModuleReach. When it is not, a cure of it is refused before any module
  // runs for it and anything is written: callback 578 says why
  // (ORV_LIMIT_OBJECT_SIZE).
  bool CureWithinModuleReach();
  // Closes handle_ when the walk opened it itself (not a borrowed one),
  // noting whether the file whose read-only attribute is held keeps bytes or
  // a size written through it; the close's result (true for nothing to
  // close). `restore_failed`, when given, tells whether a failed write-back
  // at the close could not be given back whole.
  bool CloseOwnHandle(bool* restore_failed = nullptr);
  // Closes the object opened by its name and opens it again for reading and
  // writing, for a cure: a read-only attribute is cleared first, on the
  // file that was walked only, and the work area remembers it, so that the
  // end of the object's walk gives it back to that file. False when the attribute
  // cannot be cleared or the open fails; the object is then closed.
  bool ReopenForCure(ORVScanObject* object);
  // Gives a cleared read-only attribute back to the file it was cleared on:
  // a file that was written since (a cure rewrote it) becomes read-only for
  // everyone; any other gets back the mode it had before the attribute was
  // cleared, whatever result bits the walk gathered.
  void RestoreReadOnly();

  // The result bits that may stand: in a report-only walk nothing is cured
  // or deleted, whatever a module marks.
  uint32_t Reportable(uint32_t bits) const {
    return report_only_ ? bits & ~(ORV_RF_CURED | ORV_RF_DELETED) : bits;
  }
  int AskAction(ORVScanObject* object, bool sector);
  // Runs a record's own cure in the code modules (its link): the answer, 3
  // cured (the work area marked so), 4 the standard cure to follow, 5
  // incurable, 12 not cured, anything else a failure.
  int CallCureLink(uint32_t link);
  // Warnings and suspicions of an undetected object, at the end of its walk.
  void ReportWarnings(ORVScanObject* object);
  // A record whose first check passed and whose second failed.
  void NearMatch(uint8_t first_length, const char* name);
  void Fold();
  void PrefixTables(bool sector);
  bool FirstSum(uint16_t offset, uint8_t length, uint32_t sum) const;
  bool ValueCheck(uint16_t offset, uint16_t value, uint32_t mask) const;
  uint32_t SumAt(uint16_t offset, uint32_t length) const;
  void Matched(const void* record, const char* name, uint32_t trace);
  const void* WalkSlice(int type, const TRecordsSlice* slice);
  const void* MatchFile(const uint8_t* shorts, const uint8_t* fulls, uint32_t count);
  const void* MatchSector(const uint8_t* shorts, const uint8_t* fulls, uint32_t count);
  const void* MatchHeur(const uint8_t* fulls, uint32_t count);
  const void* MatchFalse(const uint8_t* shorts, const uint8_t* fulls, uint32_t count);
  const void* MatchUnpack(const uint8_t* shorts, const uint8_t* fulls, uint32_t count, bool extract);
  int MatchJump(const uint8_t* shorts, const uint8_t* fulls, uint32_t count, const uint8_t* code);
  void FinishObject(ORVScanObject* object, bool container);
  // The archive step of an object; *member_warnings gathers the warning and
  // suspicion bits that its members brought into its result.
  int ArchiveStep(ORVScanObject* object, uint32_t arc_offset, bool* container, uint32_t* member_warnings);
  // A fired detector or a nesting deeper than kMaxNesting: cancels the walk
  // and marks the top-level object; true when it did.
  bool IsDetected(ORVScanObject* object);
  int ProcessArchive(uint32_t offset, uint32_t* member_warnings);
  // Unpacks and walks the object's unpacked image; *member_warnings gathers
  // the warning and suspicion bits that the image's members brought in.
  int ProcessPacked(ORVScanObject* object, uint32_t* member_warnings);
  int ProcessRedundant(ORVScanObject* object);
  bool BuildHashTable();
  void FreeHashTable();
  // Copies `source` over `target` from their starts; the bytes copied or -1.
  int64_t Copy_File(S_Handle* target, S_Handle* source);

  TOrvWorld world_;
  void* tracer_ = nullptr;
  TLinkApi link_api_;
  T_AVDB* database_ = nullptr;
  CWorkArea* area_ = nullptr;
  const TScanSet* scan_set_ = nullptr;
  const TAllRecords* records_ = nullptr;
  int32_t stack_limit_ = 0;
  uintptr_t stack_marker_ = 0;
  uint16_t scan_type_ = 0xFFFF;
  TMoxScanIO* disk_ = nullptr;
  void* user_data_ = nullptr;
  uint32_t callback_mask_ = 0;
  std::vector<std::string> exclude_;
  std::vector<std::string> include_;
  uint32_t prefix_[3][257];
  uint32_t best_warning_ = 0;
  int cancel_ = 0;
  S_Handle* handle_ = nullptr;  // the object opened by the walk
  S_Handle* caller_handle_ = nullptr;
  uint32_t archive_sum_ = 0;
  uint32_t written_ = 0;
  bool disk_full_ = false;
  char temp_path_[512];
  int dump_counter_ = -1;
  TSolidDataStack_Memory stack_;
  TScanAllocator allocator_;
  TFreeSpaceQuery free_space_;
  bool handle_borrowed_ = false;  // handle_ came from the descriptor's Handle
  // The file that the walk first opened by name (see OpenObject); known
  // once that open succeeded.
  TOrvFileId object_id_ = {0, 0};
  bool object_id_known_ = false;
  // The folder that held the object's name at that first open (O_PATH), -1
  // when none is held; see OpenObject.
  int object_folder_ = -1;
  // The identity of the host's object (see ScannedFileId).
  TOrvFileId top_id_ = {0, 0};
  bool top_id_known_ = false;
  // The folder held for the host's object (its walk's object_folder_, not
  // owned here), -1 when none, and the owner of the file its name led to
  // there at its first open, while that walk runs (see OpenVolume).
  int top_folder_ = -1;
  uint32_t top_owner_ = 0;
  bool top_owner_known_ = false;
  // A cure of an unpacked image made in memory and not reported yet: the
  // program is reported cured once the image is written over it.
  bool image_cured_ = false;
  // The walk is inside the image of a packed program that modules cannot
  // reach whole: nothing there is cured for it (CureWithinModuleReach),
  // and 578 says so once for the program (1: not said yet, 2: said).
  int packed_beyond_reach_ = 0;
  // A descriptor of the file whose read-only attribute was cleared for a
  // cure (OrvClearReadOnlyOf_Ctx), -1 when none, and whether that file was
  // written through a handle of the walk since.
  int read_only_hold_ = -1;
  bool held_file_written_ = false;
  // See ReportOnly(); set for each walk of a host's object.
  bool report_only_ = false;
  TBombDetector bomb_detector_;
  bool bomb_ = false;             // the detector stopped the current object
  // Where the walk of the unpacked image being walked gathers what its
  // members brought in (set by ProcessPacked around that walk).
  uint32_t* image_member_warnings_ = nullptr;
  std::vector<S_Handle*> volumes_;  // opened by NextVolume
  // Redundancy records: {short, full} file records by their value & 0xFFF.
  struct THashEntry {
    const RuntimeBase::R_File_Short* short_record;
    const RuntimeBase::R_File_Full* full_record;
  };
  struct THashTable {
    std::vector<std::vector<THashEntry>> buckets;
    std::vector<uint8_t> words;  // 1 for each 16-bit word some record accepts
  };
  THashTable* hash_table_ = nullptr;
};

#endif  // ENGINE_SCANNER_CBASEWORK_H
