// Link records of code modules and the per-database link library.
//
// CLink: one per code module: its decode and cure entry points and its name.
// TLinkLibrary: the links of one database, indexed by link id (ids start at
// 1; 0 means no module), and the fifteen entry points that the engine imports
// from the modules. It also defines, in a fixed order, the 51 names that the
// engine exports to the modules: 20 fields of the work area and 31 engine
// functions.
//
// Module entries take no arguments and answer in their low 16 bits. Engine
// functions that modules call must be marked MOX_MODULE_CALLABLE: module code
// keeps only 4-byte stack alignment.
//
// Public header: the bases loader and the scanner use it.
#ifndef ENGINE_LINKER_TLINKLIBRARY_H
#define ENGINE_LINKER_TLINKLIBRARY_H

#include <cstdint>

#include "engine/moxstd/MoxTypes.h"
#include "engine/scanner/OrvCallback.h"

#if defined(__i386__)
#define MOX_MODULE_CALLABLE __attribute__((force_align_arg_pointer, cdecl))
#else
#define MOX_MODULE_CALLABLE
#endif

class TLinkLoader_Coff;

// A module entry ("_decode", "_jmp", "_cure").
typedef int (*TLinkEntry)();

class TLinkEntryPoints {
 public:
  TLinkEntryPoints() : decode_(0), cure_(0) {}
  void SetEntry_decode(moxptr_t address) { decode_ = address; }
  // Sets the decode entry only while it is unset, so "_decode" wins.
  void SetEntry_jmp(moxptr_t address) {
    if (decode_ == 0) decode_ = address;
  }
  void SetEntry_cure(moxptr_t address) { cure_ = address; }
  void Clear() { decode_ = cure_ = 0; }

  moxptr_t GetEntry_decode() const { return decode_; }
  moxptr_t GetEntry_cure() const { return cure_; }
  TLinkEntry Decode() const { return reinterpret_cast<TLinkEntry>(decode_); }
  TLinkEntry Cure() const { return reinterpret_cast<TLinkEntry>(cure_); }

 private:
  moxptr_t decode_;
  moxptr_t cure_;
};

// One code module. The name is the object's source-file name, copied with
// the engine allocator; none until the linker finds it.
class CLink {
 public:
  CLink() : name_(nullptr) {}
  ~CLink();
  CLink(const CLink&) = delete;
  CLink& operator=(const CLink&) = delete;

  TLinkEntryPoints& Entries() { return entries_; }
  const TLinkEntryPoints& Entries() const { return entries_; }
  const char* GetName() const { return name_; }
  // Replaces the name with a copy of `name`; false when it cannot be made.
  bool SetName(const char* name);

 private:
  TLinkEntryPoints entries_;
  char* name_;
};

// The fifteen names the engine imports from the modules, by slot.
enum EBaseImport {
  eImport_DoStdJump = 0,
  eImport_IsProgram,
  eImport_GetFirstEntry,
  eImport_GetNextEntry,
  eImport_GetFirstScriptEntry,
  eImport_GetNextScriptEntry,
  eImport_CureStdFile,
  eImport_CureStdSector,
  eImport_GetArchOffs,
  eImport_SaveInterscanData,
  eImport_RestoreInterscanData,
  eImport_Psw,
  eImport_PswRegister,
  eImport_gr01,
  eImport_Em_Registers,
  kBaseImportCount
};

struct TBaseImports {
  moxptr_t slot[kBaseImportCount];  // 0: the modules do not define it
};

// The symbol name of an import slot ("_DoStdJump", ...), and whether the
// load needs it.
const char* BaseImportName(int slot);
bool BaseImportRequired(int slot);

// The 31 engine functions exported to the modules, in the order in which
// they are defined.
enum EEngineFunction {
  eExport_Printf = 0,
  eExport_Check_Sum,
  eExport_DoJump,
  eExport_Read,
  eExport_Write,
  eExport_Seek,
  eExport_Ch_Size,
  eExport_Read_13,
  eExport_Write_13,
  eExport_Read_25,
  eExport_Write_26,
  eExport_LSeek,
  eExport_Copy_P_File,
  eExport_P_Read,
  eExport_P_Seek,
  eExport_V_Read,
  eExport_V_Write,
  eExport_V_Seek,
  eExport_S_Save,
  eExport_S_Load,
  eExport_CheckExt,
  eExport_Rotate,
  eExport_NextVolume,
  eExport_New,
  eExport_Delete,
  eExport_Get_Sector_Image,
  eExport_Peek,
  eExport_Poke,
  eExport_SavePages,
  eExport_LinkTrace_DumpString,
  eExport_Link_ProfileSection,
  kEngineFunctionCount
};

// Addresses of the engine functions (MOX_MODULE_CALLABLE). A slot left 0 is
// not exported, so a module that calls it fails to link; "_Check_Sum" left 0
// is the engine's own record checksum.
struct TEngineFunctions {
  moxptr_t function[kEngineFunctionCount];
};

// The exported names in their order: kEngineExportCount entries, each a
// work-area field (offset) or an engine function (index).
struct TEngineExport {
  const char* name;
  bool is_function;
  uint32_t offset_or_index;
};
const int kEngineExportCount = 51;
extern const TEngineExport kEngineExports[kEngineExportCount];

// The record checksum as modules call it.
uint32_t MOX_MODULE_CALLABLE ModuleCheckSum(const void* bytes, uint32_t length);

class TLinkLibrary {
 public:
  TLinkLibrary();
  ~TLinkLibrary();
  TLinkLibrary(const TLinkLibrary&) = delete;
  TLinkLibrary& operator=(const TLinkLibrary&) = delete;

  // Defines the 51 exported names in the linker's global table: fields of
  // `work_area` (39,000 bytes) and the functions of `functions` (null: only
  // the built-in ones). False without a work area.
  bool ExportEngineSymbols(void* work_area, const TEngineFunctions* functions, TLinkLoader_Coff* linker);

  // Empties the import slots and fills them from the linker's table; each
  // missing required name is reported (ORV_CB_MISSING_SYMBOL) and makes the
  // answer false, every name being looked up all the same. When the modules
  // define "_PswRegister" and `password_report` is not 0, it is stored there.
  bool ImportLinkSymbols(const TOrvCallbackEx& world, TLinkLoader_Coff* linker, moxptr_t password_report = 0);

  // Makes room for n more links; true for n of 0 or less.
  bool ReserveLinkIds(long n);
  // Stores `link` (owned from now on) at the next free slot and returns its
  // id, or 0 (the link not taken) when no room was reserved.
  uint32_t RegisterLink(CLink* link);
  // Empties the import slots, deletes every link and resets the ids.
  void Clear();

  const TBaseImports& GetImports() const { return imports_; }
  // The link of an id, or null for 0 and ids not registered.
  CLink* GetLink(uint32_t id) const;
  // Ids in use are 1 .. GetLinkCount() - 1.
  uint32_t GetLinkCount() const { return count_; }

 private:
  TBaseImports imports_;
  CLink** links_;
  uint32_t capacity_;
  uint32_t count_;
};

#endif  // ENGINE_LINKER_TLINKLIBRARY_H
