// The link API: how a scanner instance and the code modules of its database
// meet. TLinkApi holds the fifteen names the engine imports from the modules
// (with do-nothing defaults for those not defined) and calls them and the
// modules' decode and cure entries; LinkApiEngineFunctions() is the table of
// the 31 engine functions that the loader exports to the modules, in the
// order of EEngineFunction.
//
// Also here: the scan-time memory an instance lends to the modules (the scan
// stack and the scan allocator with its limit).
//
// Public header: the scanner instance and the bases loader use it.
#ifndef ENGINE_SCANNER_TLINKAPI_H
#define ENGINE_SCANNER_TLINKAPI_H

#include <cstdint>
#include <vector>

#include "engine/linker/TLinkLibrary.h"
#include "engine/scanner/OrvCallback.h"
#include "engine/scanner/OrvScanObject.h"

class CBaseWork;

// The engine functions handed to the modules.
const TEngineFunctions* LinkApiEngineFunctions();
// The password-report function stored in a module's "_PswRegister".
moxptr_t LinkApiPasswordReport();

// Copies pushed by __S_Save, popped by __S_Load.
class TSolidDataStack_Memory {
 public:
  ~TSolidDataStack_Memory() { Free(); }
  bool Push(const void* data, uint32_t length);
  // Pops the top into `buffer`; its length, 0 when empty.
  uint32_t Pop(void* buffer);
  int GetPosition() const { return static_cast<int>(entries_.size()) - 1; }
  void FreeTo(int position);
  void Free() { FreeTo(-1); }

 private:
  std::vector<std::vector<uint8_t>> entries_;
};

// Blocks with a 4-byte header holding their whole size.
class TSubAlloc_Std {
 public:
  ~TSubAlloc_Std() { FreeAll(); }
  void* New(uint32_t size, uint32_t* whole);
  // The whole size of the freed block; 0 for a pointer of no block.
  uint32_t Delete(void* pointer);
  void FreeAll();

 private:
  std::vector<uint8_t*> blocks_;
};

struct TScanAllocator {
  TSubAlloc_Std blocks;
  uint32_t limit = 0;  // 0: none
  uint32_t in_use = 0;
};

// Answers of a module's cure, from a link's cure entry or from its
// CureStdFile: the object was cured; the standard cure of the record is to
// follow (a link's entry only); the object cannot be cured; it was not
// cured. Any other answer is a failure of the cure.
enum CureAnswer : int {
  kCureDone = 3,
  kCureStandard = 4,
  kCureImpossible = 5,
  kCureNotDone = 12,
};

class TLinkApi {
 public:
  explicit TLinkApi(CBaseWork* owner) : owner_(owner) { Reset(); }

  // Binds the imports and links of a loaded library; whether the selected
  // entry iteration exists. Outside the i386 build no module code runs: the
  // library's modules count as absent.
  bool UseBase(TLinkLibrary* links, CWorkArea* work_area);
  void Reset();
  void SetWorld(const TOrvCallbackEx& world) { world_ = world; }

  // 0: file entries; 1: script entries (false when the modules lack them).
  bool SetScanType(int type);
  bool GetFirstEntry();
  bool GetNextEntry();

  // Runs entry type 0 (decode), 1 (cure) or 2 (decode or nothing) of a
  // link; its answer.
  int Call_Link(uint32_t link, int entry_type);

  int IsProgram(CWorkArea* area, const char* extension);
  int CureStdFile(int method, const uint16_t cure[5]);
  int CureStdSector(int method, uint16_t p1, uint16_t p2, uint8_t p3);
  uint32_t GetArchOffs();
  int DoStdJump(const uint8_t* code, int flag, uint16_t p1, uint16_t p2, uint16_t p3);
  int SaveInterscanData(void* buffer, uint32_t size, uint32_t* out_size);
  int RestoreInterscanData(const void* buffer, uint32_t size);
  bool Have_GetArchOffs() const { return imports_.slot[eImport_GetArchOffs] != 0; }
  const char* GetPassword() const;
  void ClearPassword();
  moxptr_t Get_Em_Registers() const { return imports_.slot[eImport_Em_Registers]; }
  void Export_OrvExecSpecial();
  void SetCallbacks(bool on) { report_entries_ = on; }
  const char* LinkName(uint32_t link) const;
  // Whether the link has a cure entry.
  bool HasCure(uint32_t link) const;
  CBaseWork* GetOwner() const { return owner_; }

 private:
  TOrvCallbackEx world_;
  TBaseImports imports_;
  TLinkLibrary* links_;
  CBaseWork* owner_;
  CWorkArea* work_area_;
  moxptr_t first_entry_;
  moxptr_t next_entry_;
  bool report_entries_;
};

#endif  // ENGINE_SCANNER_TLINKAPI_H
