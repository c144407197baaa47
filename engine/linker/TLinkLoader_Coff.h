// TLinkLoader_Coff: links the code modules of the bases, i386 COFF objects,
// into the pages of a database.
//
// Each module is checked whole against its length before anything is
// placed, then its sections are copied into pages by class and alignment,
// its symbols are resolved against the global table (the engine's exports
// and the global names of the modules loaded before it), its relocations
// (types 6, 7 and 20) are applied and its entries ("_decode", "_jmp",
// "_cure") are recorded in its link. Every name that begins with "_" and is
// not an entry becomes global, statics included. A module's sections
// without raw data and its common blocks together may ask for 16 MiB; a
// module that asks for more is refused.
//
// A module that fails is never called: its entries are cleared and the
// global names it defined are withdrawn; pages it took stay with the
// database. Failures are reported through the world's callbacks:
// ORV_CB_UNDEFINED_NAME (nothing defines a name the module needs),
// ORV_CB_BAD_RELOCATION (a relocation that cannot be applied) and
// ORV_CB_DUPLICATE_GLOBAL (a name defined again; the later one wins).
//
// The global table lives as long as the linker: one load. The page manager
// is borrowed and must outlive it. Nothing throws.
//
// Public header: the bases loader uses it.
#ifndef ENGINE_LINKER_TLINKLOADER_COFF_H
#define ENGINE_LINKER_TLINKLOADER_COFF_H

#include <cstddef>

#include "engine/linker/CGlobalNames.h"
#include "engine/moxstd/MoxTypes.h"
#include "engine/pagemanager/PageManager.h"
#include "engine/pagemanager/TMemSize.h"
#include "engine/scanner/OrvCallback.h"

class CLink;

class TLinkLoader_Coff {
 public:
  TLinkLoader_Coff(const TOrvCallbackEx& world, PageManager::TPageManager* pages);
  TLinkLoader_Coff(const TLinkLoader_Coff&) = delete;
  TLinkLoader_Coff& operator=(const TLinkLoader_Coff&) = delete;

  // Adds a global name without owner (an engine export).
  moxptr_t ExportSymbol(const char* name, moxptr_t address) { return names_.SetName(name, address, nullptr); }
  // The value of a global name, or 0.
  moxptr_t ImportSymbol(const char* name) { return names_.GetName(name, false); }

  // Links one object of `length` bytes and fills `link`; true on success,
  // and true without doing anything for a null link.
  bool LoadModule(const void* object, size_t length, CLink* link);
  // Adds the page needs of one object to `sizes` without loading it; false
  // when the object is not a sound i386 COFF object.
  bool CalcSize(const void* object, size_t length, TMemSize* sizes);

  CGlobalNames& Names() { return names_; }

 private:
  TOrvCallbackEx world_;
  CGlobalNames names_;
  PageManager::TPageManager* pages_;
};

#endif  // ENGINE_LINKER_TLINKLOADER_COFF_H
