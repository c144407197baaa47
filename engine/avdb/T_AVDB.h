// T_AVDB: one loaded anti-virus database: the record tables of every base
// file of a set file, the code modules of those files linked into pages, the
// work area that the modules share with the scanner instance, and the scan
// sets a scan may select. T_AVDB_Loader performs one load.
//
// Everything the load has to say goes through the callback triple: progress
// (ORV_CB_BASE_LOADED, ORV_CB_BASE_PROCESSED with a TBaseLoadInfo), the
// questions about missing, unsigned and damaged files, and link failures.
// The damaged-base question (ORV_CB_BASE_DAMAGED) carries the address of two
// moxptr_t: the base file's path and its set-file line.
// The signature question (ORV_CB_CHECK_SIGNATURE) names the file by a path
// of the form "/proc/self/fd/N" over a descriptor the loader holds open
// until it has read the file, so the file that was checked is the file that
// is loaded even when the name is replaced in between.
//
// Single-threaded; nothing throws. One scanner instance per process may be
// registered with a database at a time (Global_Linkapi).
//
// Public header: the scanner instance and the procedural interfaces use it.
#ifndef ENGINE_AVDB_T_AVDB_H
#define ENGINE_AVDB_T_AVDB_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/avdb/BaseRecords.h"
#include "engine/linker/TLinkLibrary.h"
#include "engine/moxio/MoxCache.h"
#include "engine/moxio/TMoxFileIO.h"
#include "engine/pagemanager/PageManager.h"
#include "engine/pagemanager/TMemSize.h"
#include "engine/scanner/OrvCallback.h"
#include "engine/scanner/OrvScanObject.h"

class CBaseWork;

// The process-wide scanner instance registered with a database, or null.
extern CBaseWork* Global_Linkapi;

// The context a database and a scanner instance share.
struct TOrvWorld {
  TMoxCache* cache = nullptr;  // only while a load or a scan walk runs
  TMoxFileIO* io = nullptr;    // one reference held by the owner
  TOrvCallbackEx callbacks;
  // Formats at most 511 characters and passes them with ORV_CB_TEXT.
  void Printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

// Progress record of a load (ORV_CB_BASE_LOADED, ORV_CB_BASE_PROCESSED,
// ORV_CB_LINK_FAILED).
#pragma pack(push, 1)
struct TBaseLoadDate {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint32_t time;
};
struct TBaseLoadInfo {
  uint32_t file_size;
  uint32_t file_read;
  uint32_t total_size;
  uint32_t done_size;
  uint32_t names;
  uint32_t records;
  const char* base_name;
  const char* set_file;
  uint32_t records_by_type[8];
  uint32_t base_files;
  TBaseLoadDate newest;
  TBaseLoadDate current;
};
#pragma pack(pop)
static_assert(offsetof(TBaseLoadInfo, base_name) == 24, "base name after six counts");
static_assert(!kOrvNarrowAddresses || sizeof(TBaseLoadInfo) == 84, "progress record is 84 bytes");

// Records of one slice for one base file: `count` short forms (none for
// types without a short form) and the parallel full forms.
struct TBaseRecords_S {
  const uint8_t* shorts = nullptr;
  const uint8_t* fulls = nullptr;
  uint32_t count = 0;
};

// One slice. One-pass loads keep a run per base file (`files`); two-pass
// loads keep one area of all files (`shorts`, `fulls`, `total`) with the
// index of each file's first record in `starts` (one entry per file plus
// one past the last). `merged` tells the forms apart.
struct TRecordsSlice {
  bool merged = false;
  std::vector<TBaseRecords_S> files;
  std::vector<uint32_t> starts;
  const uint8_t* shorts = nullptr;
  const uint8_t* fulls = nullptr;
  uint32_t total = 0;
};

struct CBase {
  std::string base_name;  // the set-file line up to its last "."
  std::string path;
};

// A base file's names area in the pages: a NUL, the name lines, a NUL.
struct TNamesArea {
  const char* start;
  size_t size;
};

struct TAllRecords {
  TRecordsSlice slices[kRecordSliceCount];
  std::vector<CBase> bases;  // one per set-file line
  std::vector<TNamesArea> names;
  // The slice of a record type for a class bit; null for a bit that is not
  // one of 1, 2, 4 ... 128 on a sliced type. `type` indexes kRecordTypes.
  const TRecordsSlice* GetSlice(int type, uint32_t slice_bit) const;
};

// Indexes of kRecordTypes.
enum ERecordTypeIndex {
  eRecJump = 0,
  eRecMemory,
  eRecSector,
  eRecFile,
  eRecCaHeur,
  eRecCaFalse,
  eRecUnpack,
  eRecExtract,
};

struct TScanSet {
  std::vector<uint32_t> indexes;  // base-file indexes in order
};

// A set file read: full paths of its base files in order and the length of
// the directory prefix (path + prefix is the line itself).
struct TSetFileInfo {
  std::vector<std::string> paths;
  size_t prefix_length = 0;
  bool Read(const TOrvWorld& world, const char* directory, const char* name);
};

class T_AVDB {
 public:
  enum ELoadMode { eLoadHinted = 0, eLoadOnePass = 1, eLoadTwoPass = 3 };

  T_AVDB(const TOrvCallbackEx& callbacks, TMoxFileIO* io, bool& success);
  ~T_AVDB();
  T_AVDB(const T_AVDB&) = delete;
  T_AVDB& operator=(const T_AVDB&) = delete;

  bool Load(const char* directory, const char* set_name);
  bool LoadScanSet(const char* directory, const char* set_name, int* index);
  bool Unload();

  const TScanSet* GetScanSet(int index) const;
  int GetScanSetCount() const { return static_cast<int>(scan_sets_.size()); }

  bool RegisterEngine(CBaseWork* scanner);
  void UnregisterEngine();
  bool IsInUse() const { return Global_Linkapi != nullptr && registered_; }

  bool Is_CodeInLinks(const void* address) const;

  void SetLoadMode(ELoadMode mode) { mode_ = mode; }
  ELoadMode GetLoadMode() const { return mode_; }
  bool SetAllocHints(const TMemSize* hints);
  bool GetAllocHints(TMemSize* hints) const;
  void SetOrvCallbackEx(const TOrvCallbackEx& callbacks) { world_.callbacks = callbacks; }
  void SetFileIO(TMoxFileIO* io);
  TMoxFileIO* GetFileIO() const { return world_.io; }
  void SetUserData(void* data) { user_data_ = data; }
  void* GetUserData() const { return user_data_; }
  // The engine functions handed to the modules (null: only the built-in
  // checksum). The scanner library supplies its table.
  void SetEngineFunctions(const TEngineFunctions* functions) { functions_ = functions; }

  // The full name of a record's name line (leading dots take components
  // from the lines above it in its base file); false for a line that is
  // not in the loaded names or a name that does not fit.
  bool MakeFullName(char* destination, size_t size, const char* line) const;

  // What the scanner instance reads.
  CWorkArea* GetWorkArea() const { return work_area_; }
  const TAllRecords* GetRecords() const { return records_; }
  TLinkLibrary& GetLinkLibrary() { return links_; }
  const TOrvWorld& GetWorld() const { return world_; }

 private:
  bool Do_Load(const char* directory, const char* set_name);
  bool Do_LoadScanSet(const char* directory, const char* set_name, int* index);

  TOrvWorld world_;
  PageManager::TPageManager* pages_;
  TLinkLibrary links_;
  TAllRecords* records_;
  CWorkArea* work_area_;
  std::vector<TScanSet*> scan_sets_;
  void* user_data_;
  ELoadMode mode_;
  TMemSize hints_;
  uint32_t hint_link_ids_;
  bool registered_;
  const TEngineFunctions* functions_;
};

#endif  // ENGINE_AVDB_T_AVDB_H
