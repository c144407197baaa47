/*
 * Ties the engine to its code modules by name and keeps the modules' link records under numeric
 * ids. ExportEngineSymbols gives the linker the addresses of work-area fields and engine
 * functions, so it has to run before modules that refer to them are loaded. ImportLinkSymbols asks
 * the same linker for the modules' own entry points, which exist only after loading. Links take
 * another path: ReserveLinkIds makes room, RegisterLink fills it and hands out ids, and Clear
 * deletes them.
 */
#include "engine/linker/TLinkLibrary.h"

#include <cstring>

#include "engine/avdb/BaseFileFormat.h"
#include "engine/linker/TLinkLoader_Coff.h"
#include "engine/moxstd/moxmem.h"

namespace {

struct ImportName {
  const char* name;
  bool required;
};

// The order must match EBaseImport, because ImportLinkSymbols stores each address under the
// position of its name. A missing row would leave a null name at the end.
const ImportName kImports[kBaseImportCount] = {
    {"_DoStdJump", true},          {"_IsProgram", true},
    {"_GetFirstEntry", true},      {"_GetNextEntry", true},
    {"_GetFirstScriptEntry", false}, {"_GetNextScriptEntry", false},
    {"_CureStdFile", true},        {"_CureStdSector", true},
    {"_GetArchOffs", true},        {"_SaveInterscanData", false},
    {"_RestoreInterscanData", false}, {"_Psw", false},
    {"_PswRegister", false},       {"_gr01", false},
    {"_Em_Registers", false},
};

// The number is a byte offset into the work area here, but an index into TEngineFunctions in
// Function below; is_function tells them apart.
TEngineExport Field(const char* name, uint32_t offset) { return TEngineExport{name, false, offset}; }
TEngineExport Function(const char* name, EEngineFunction index) { return TEngineExport{name, true, uint32_t(index)}; }

}  // namespace

const TEngineExport kEngineExports[kEngineExportCount] = {
    Field("_Header", 0),
    Field("_Page_C", 5120),
    Field("_Page_A", 1024),
    Field("_Page_B", 2048),
    Field("_Page_E", 3072),
    Field("_Full_Name", 37893),
    Field("_Name", 38408),
    Field("_Ext", 38412),
    Field("_Zip_Name", 38454),
    Field("_Object_Type", 37888),
    Field("_Disk", 37890),
    Field("_Drive", 37891),
    Field("_Sub_Type", 37892),
    Field("_RFlags", 38424),
    Field("_File_Length", 38420),
    Field("_Area_Owner", 38432),
    Function("_Printf", eExport_Printf),
    Function("_Check_Sum", eExport_Check_Sum),
    Function("__DoJump", eExport_DoJump),
    Function("__Read", eExport_Read),
    Function("__Write", eExport_Write),
    Function("__Seek", eExport_Seek),
    Function("__Ch_Size", eExport_Ch_Size),
    Function("__Read_13", eExport_Read_13),
    Function("__Write_13", eExport_Write_13),
    Function("__Read_25", eExport_Read_25),
    Function("__Write_26", eExport_Write_26),
    Function("__LSeek", eExport_LSeek),
    Function("__Copy_P_File", eExport_Copy_P_File),
    Function("__P_Read", eExport_P_Read),
    Function("__P_Seek", eExport_P_Seek),
    Function("__V_Read", eExport_V_Read),
    Function("__V_Write", eExport_V_Write),
    Function("__V_Seek", eExport_V_Seek),
    Function("__S_Save", eExport_S_Save),
    Function("__S_Load", eExport_S_Load),
    Function("__CheckExt", eExport_CheckExt),
    Function("__Rotate", eExport_Rotate),
    Function("__NextVolume", eExport_NextVolume),
    Function("_New", eExport_New),
    Function("_Delete", eExport_Delete),
    Field("_P_N", 38436),
    Field("_AFlags", 38970),
    Field("_Disk_Max_CX", 38966),
    Field("_Disk_Max_DH", 38968),
    Function("_Get_Sector_Image", eExport_Get_Sector_Image),
    Function("_Peek", eExport_Peek),
    Function("_Poke", eExport_Poke),
    Function("_SavePages", eExport_SavePages),
    Function("_LinkTrace_DumpString", eExport_LinkTrace_DumpString),
    Function("_Link_ProfileSection", eExport_Link_ProfileSection),
};

const char* BaseImportName(int slot) { return slot >= 0 && slot < kBaseImportCount ? kImports[slot].name : nullptr; }
bool BaseImportRequired(int slot) { return slot >= 0 && slot < kBaseImportCount && kImports[slot].required; }

uint32_t MOX_MODULE_CALLABLE ModuleCheckSum(const void* bytes, uint32_t length) {
  if (bytes == nullptr) return 0;
  return CalcSum(static_cast<const uint8_t*>(bytes), length);
}

// ---------------------------------------------------------------------------

CLink::~CLink() { mox_free_memory(name_); }

bool CLink::SetName(const char* name) {
  // The copy is made before the old name is freed, so a failure keeps the old name and the
  // argument may even be the current name.
  char* copy = mox_strdup(name);
  if (copy == nullptr) return false;
  mox_free_memory(name_);
  name_ = copy;
  return true;
}

// ---------------------------------------------------------------------------

TLinkLibrary::TLinkLibrary() : imports_(), links_(nullptr), capacity_(1), count_(1) {}

TLinkLibrary::~TLinkLibrary() { Clear(); }

bool TLinkLibrary::ExportEngineSymbols(void* work_area, const TEngineFunctions* functions, TLinkLoader_Coff* linker) {
  if (work_area == nullptr || linker == nullptr) return false;
  for (const TEngineExport& entry : kEngineExports) {
    moxptr_t value = 0;
    if (!entry.is_function) {
      value = mox_ptr_value(static_cast<uint8_t*>(work_area) + entry.offset_or_index);
    } else if (functions != nullptr) {
      value = functions->function[entry.offset_or_index];
    }
    // Without an address from the caller, the checksum falls back to ModuleCheckSum. The
    // is_function test matters because a field's offset could equal the index.
    if (value == 0 && entry.is_function && entry.offset_or_index == eExport_Check_Sum) {
      value = mox_ptr_value(reinterpret_cast<const void*>(&ModuleCheckSum));
    }
    if (value != 0) linker->ExportSymbol(entry.name, value);
  }
  return true;
}

bool TLinkLibrary::ImportLinkSymbols(const TOrvCallbackEx& world, TLinkLoader_Coff* linker, moxptr_t password_report) {
  // Old addresses are cleared even if the call then fails, so none from an earlier load survive.
  imports_ = TBaseImports();
  if (linker == nullptr) return false;
  bool all = true;
  for (int slot = 0; slot < kBaseImportCount; ++slot) {
    imports_.slot[slot] = linker->ImportSymbol(kImports[slot].name);
    if (imports_.slot[slot] == 0 && kImports[slot].required) {
      world.Call(ORV_CB_MISSING_SYMBOL, kImports[slot].name);
      all = false;
    }
  }
  if (imports_.slot[eImport_PswRegister] != 0 && password_report != 0) {
    // Writes the whole address into the module's own variable. memcpy makes no demand on that
    // variable's alignment.
    std::memcpy(mox_ptr_cast<void>(imports_.slot[eImport_PswRegister]), &password_report, sizeof(password_report));
  }
  return all;
}

// Adds n to the total capacity, whatever room is still free: a new library with n = 3 gets
// capacity 4 and ids 1 to 3, and a further 2 make it 6. Failure leaves the old table in place.
bool TLinkLibrary::ReserveLinkIds(long n) {
  if (n <= 0) return true;
  if (static_cast<unsigned long>(n) > UINT32_MAX - capacity_ ||
      static_cast<uint64_t>(capacity_) + static_cast<uint64_t>(n) > SIZE_MAX / sizeof(CLink*)) {
    return false;
  }
  uint32_t capacity = capacity_ + static_cast<uint32_t>(n);
  CLink** links = static_cast<CLink**>(mox_allocate_memory(capacity * sizeof(CLink*)));
  if (links == nullptr) return false;
  std::memset(static_cast<void*>(links), 0, capacity * sizeof(CLink*));
  // Slot 0 stays null from the memset. With no links yet, count_ is 1 and the null links_ is not
  // read.
  for (uint32_t i = 1; i < count_; ++i) links[i] = links_[i];
  mox_free_memory(links_);
  links_ = links;
  capacity_ = capacity;
  return true;
}

uint32_t TLinkLibrary::RegisterLink(CLink* link) {
  // Never grows the table itself. On a 0 the caller still owns the link.
  if (link == nullptr || links_ == nullptr || count_ >= capacity_) return 0;
  links_[count_] = link;
  return count_++;
}

void TLinkLibrary::Clear() {
  imports_ = TBaseImports();
  // Pointers handed out by GetLink become invalid here. The reset below leaves the library as
  // newly built, so ids start at 1 again after the next reservation.
  for (uint32_t i = 1; i < count_; ++i) delete links_[i];
  mox_free_memory(links_);
  links_ = nullptr;
  capacity_ = 1;
  count_ = 1;
}

CLink* TLinkLibrary::GetLink(uint32_t id) const {
  // An empty library has count_ 1, so each id is turned away before the null table is touched.
  if (id == 0 || id >= count_) return nullptr;
  return links_[id];
}
