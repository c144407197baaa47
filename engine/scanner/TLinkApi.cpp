/*
 * Joins the scanner and the modules of a base in both directions. TLinkApi calls into the modules
 * through the addresses in imports_ and the entries of a link, so UseBase has to come before those
 * calls. The Export_ functions are the way back: modules call them through the table built at the
 * end, and they read, write, seek and allocate on behalf of the current scanner. Trouble is
 * reported through the work area's _RFlags and the callbacks, and a fired bomb detector through
 * the cancel flag.
 */
#include "engine/scanner/TLinkApi.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/moxio/MoxCache.h"
#include "engine/moxio/MoxScanIO.h"
#include "engine/moxio/OrvFile.h"
#include "engine/scanner/CBaseWork.h"

// ---------------------------------------------------------------------------
// Scan memory.

bool TSolidDataStack_Memory::Push(const void* data, uint32_t length) {
  // The data is copied, so the caller may reuse its buffer. Running out of memory becomes false
  // instead of an exception that would pass through module code.
  try {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    entries_.emplace_back(bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The buffer's size is not known here: it must hold the whole top entry. A null buffer drops the
// entry. 0 means an empty stack or an empty entry.
uint32_t TSolidDataStack_Memory::Pop(void* buffer) {
  if (entries_.empty()) return 0;
  std::vector<uint8_t>& top = entries_.back();
  uint32_t length = static_cast<uint32_t>(top.size());
  if (buffer != nullptr && length != 0) memcpy(buffer, top.data(), length);
  entries_.pop_back();
  return length;
}

// position is the index of the entry that stays on top: with five entries, 1 leaves two and -1
// leaves none.
void TSolidDataStack_Memory::FreeTo(int position) {
  while (static_cast<int>(entries_.size()) - 1 > position) entries_.pop_back();
}

// Puts the total size in four bytes before the block and returns the address behind them: 10 bytes
// asked make a total of 14. The list of blocks is what lets FreeAll release what a module did not.
void* TSubAlloc_Std::New(uint32_t size, uint32_t* whole) {
  // With the four bytes added the total is at most 2147483646, which still fits in a signed 32-bit
  // number.
  if (size > 2147483642u) return nullptr;
  const uint32_t total = size + 4;
  uint8_t* block = static_cast<uint8_t*>(malloc(total));
  if (block == nullptr) return nullptr;
  try {
    blocks_.push_back(block);
  } catch (const std::bad_alloc&) {
    // A block missing from the list could not be found by Delete or FreeAll, so it is given up at
    // once.
    free(block);
    return nullptr;
  }
  memcpy(block, &total, 4);
  if (whole != nullptr) *whole = total;
  return block + 4;
}

// Looks the pointer up, newest first, before touching the memory before it. A pointer that is not
// in the list, such as one already deleted, is left alone and gives 0.
uint32_t TSubAlloc_Std::Delete(void* pointer) {
  for (size_t i = blocks_.size(); i-- > 0;) {
    if (blocks_[i] + 4 == pointer) {
      uint32_t total;
      memcpy(&total, blocks_[i], 4);
      free(blocks_[i]);
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
      return total;
    }
  }
  return 0;
}

void TSubAlloc_Std::FreeAll() {
  for (uint8_t* block : blocks_) free(block);
  blocks_.clear();
}

// ---------------------------------------------------------------------------
// TLinkApi.

namespace {

typedef int (*TNoArgs)();
typedef int (*TIsProgram)(void* area, const char* extension);
typedef int (*TCureStdFile)(int method, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5);
typedef int (*TCureStdSector)(int method, uint32_t p1, uint32_t p2, uint32_t p3);
typedef int (*TDoStdJump)(const uint8_t* code, int flag, uint32_t p1, uint32_t p2, uint32_t p3);
typedef int (*TSaveInterscan)(void* buffer, uint32_t size, uint32_t* out_size);
typedef int (*TRestoreInterscan)(const void* buffer, uint32_t size);

// Nothing checks the signature: F must agree with the module's function in parameters and calling
// convention.
template <class F>
F As(moxptr_t address) {
  return reinterpret_cast<F>(address);
}

// The modules are i386 code: a process of another architecture would run
// them as its own instructions (in x86_64 their absolute addresses become
// relative to the instruction), reading and writing at random and perhaps
// faulting. There a base's modules count as absent: no entry, no import.
#if defined(__i386__)
const bool kModulesRun = true;
#else
const bool kModulesRun = false;
#endif

}  // namespace

void TLinkApi::Reset() {
  memset(&imports_, 0, sizeof(imports_));
  links_ = nullptr;
  work_area_ = nullptr;
  first_entry_ = 0;
  next_entry_ = 0;
  report_entries_ = false;
}

// imports_ has to be filled first, since both calls at the end read its slots. Null links change
// nothing and give false. Otherwise the result tells whether the base has both ordinary entry
// functions.
bool TLinkApi::UseBase(TLinkLibrary* links, CWorkArea* work_area) {
  if (links == nullptr) return false;
  imports_ = kModulesRun ? links->GetImports() : TBaseImports();
  links_ = links;
  work_area_ = work_area;
  Export_OrvExecSpecial();
  return SetScanType(0);
}

// Type 1 takes the script pair, other types the ordinary one. A base that offers just one function
// of a pair counts as having none.
bool TLinkApi::SetScanType(int type) {
  if (type == 1) {
    first_entry_ = imports_.slot[eImport_GetFirstScriptEntry];
    next_entry_ = imports_.slot[eImport_GetNextScriptEntry];
  } else {
    first_entry_ = imports_.slot[eImport_GetFirstEntry];
    next_entry_ = imports_.slot[eImport_GetNextEntry];
  }
  return first_entry_ != 0 && next_entry_ != 0;
}

// The answer is the low byte alone, so 0x100 counts as false.
bool TLinkApi::GetFirstEntry() { return first_entry_ != 0 && (As<TNoArgs>(first_entry_)() & 0xFF) != 0; }
bool TLinkApi::GetNextEntry() { return next_entry_ != 0 && (As<TNoArgs>(next_entry_)() & 0xFF) != 0; }

const char* TLinkApi::LinkName(uint32_t link) const {
  CLink* entry = links_ != nullptr ? links_->GetLink(link) : nullptr;
  return entry != nullptr && entry->GetName() != nullptr ? entry->GetName() : "";
}

bool TLinkApi::HasCure(uint32_t link) const {
  CLink* entry = kModulesRun && links_ != nullptr ? links_->GetLink(link) : nullptr;
  return entry != nullptr && entry->Entries().Cure() != nullptr;
}

// Runs a module's decode entry (types 0 and 2) or cure entry (type 1). A missing entry has its own
// answer: 2 for type 0, so that MatchFile goes on to the second sum, 0 for type 2, so that
// MatchJump drops the record, and 4 for a cure.
int TLinkApi::Call_Link(uint32_t link, int entry_type) {
  world_.Rotate(static_cast<moxptr_t>(0));
  ORVScanObject* object = work_area_ != nullptr ? work_area_->Descriptor : nullptr;
  if (object != nullptr && object->Type == ORV_OBJECT_FILE_NO_CODE) {
    // No module runs for such an object, so the first four bytes of _Page_C are zeroed instead of
    // keeping what an earlier module left; 10 is neither of the answers 1 and 2 on which the
    // matchers go on.
    memset(work_area_->_Page_C, 0, 4);
    return 10;
  }
  CLink* entry = kModulesRun && links_ != nullptr ? links_->GetLink(link) : nullptr;
  int answer;
  if (entry_type == 0 || entry_type == 2) {
    TLinkEntry decode = entry != nullptr ? entry->Entries().Decode() : nullptr;
    if (decode == nullptr) return entry_type == 0 ? 2 : 0;
    if (report_entries_) {
      // The host hears the link's number and name before the module runs, so that it knows which
      // one was at work should the call not return.
      world_.Call(ORV_CB_DECODE_ENTRY, static_cast<moxptr_t>(link));
      world_.Call(ORV_CB_MODULE_ENTRY, LinkName(link));
    }
    answer = decode();
    if (report_entries_) world_.Call(ORV_CB_DECODE_RETURN, static_cast<moxptr_t>(link));
  } else if (entry_type == 1) {
    TLinkEntry cure = entry != nullptr ? entry->Entries().Cure() : nullptr;
    if (cure == nullptr) return 4;
    if (report_entries_) world_.Call(ORV_CB_MODULE_ENTRY, LinkName(link));
    answer = cure();
  } else {
    answer = 2;
  }
  // Looked at after the call, because the module itself can set the bit in the work area.
  if (work_area_ != nullptr && (work_area_->_RFlags & ORV_RF_MODULE_BIT) != 0) {
    world_.Call(ORV_CB_RFLAGS_20, work_area_);
  }
  return answer;
}

// A missing import gives 0, the same as a module's no.
int TLinkApi::IsProgram(CWorkArea* area, const char* extension) {
  moxptr_t f = imports_.slot[eImport_IsProgram];
  return f == 0 ? 0 : (As<TIsProgram>(f)(area, extension) & 0xFFFF);
}

int TLinkApi::CureStdFile(int method, const uint16_t cure[5]) {
  moxptr_t f = imports_.slot[eImport_CureStdFile];
  return f == 0 ? 0 : As<TCureStdFile>(f)(method, cure[0], cure[1], cure[2], cure[3], cure[4]);
}

int TLinkApi::CureStdSector(int method, uint16_t p1, uint16_t p2, uint8_t p3) {
  moxptr_t f = imports_.slot[eImport_CureStdSector];
  return f == 0 ? 0 : As<TCureStdSector>(f)(method, p1, p2, p3);
}

uint32_t TLinkApi::GetArchOffs() {
  moxptr_t f = imports_.slot[eImport_GetArchOffs];
  return f == 0 ? 0 : static_cast<uint32_t>(As<TNoArgs>(f)());
}

int TLinkApi::DoStdJump(const uint8_t* code, int flag, uint16_t p1, uint16_t p2, uint16_t p3) {
  moxptr_t f = imports_.slot[eImport_DoStdJump];
  return f == 0 ? 0 : As<TDoStdJump>(f)(code, flag, p1, p2, p3);
}

int TLinkApi::SaveInterscanData(void* buffer, uint32_t size, uint32_t* out_size) {
  moxptr_t f = imports_.slot[eImport_SaveInterscanData];
  return f == 0 ? 0 : As<TSaveInterscan>(f)(buffer, size, out_size);
}

int TLinkApi::RestoreInterscanData(const void* buffer, uint32_t size) {
  moxptr_t f = imports_.slot[eImport_RestoreInterscanData];
  return f == 0 ? 0 : As<TRestoreInterscan>(f)(buffer, size);
}

// This slot holds the address of a text, not of a function. An empty text counts as no password
// and gives null.
const char* TLinkApi::GetPassword() const {
  const char* text = mox_ptr_cast<const char>(imports_.slot[eImport_Psw]);
  return text != nullptr && text[0] != '\0' ? text : nullptr;
}

// Writes into the module's own buffer, so GetPassword gives null until a module fills it again.
void TLinkApi::ClearPassword() {
  char* text = mox_ptr_cast<char>(imports_.slot[eImport_Psw]);
  if (text != nullptr) text[0] = '\0';
}

// Zeroes the 32-bit word behind this slot, if the base has one. UseBase does it before any entry
// of the new base is called.
void TLinkApi::Export_OrvExecSpecial() {
  uint32_t* word = mox_ptr_cast<uint32_t>(imports_.slot[eImport_gr01]);
  if (word != nullptr) *word = 0;
}

// ---------------------------------------------------------------------------
// Engine functions for the modules. Each reaches the scanner through its
// first argument (the work area's _Area_Owner) or through Global_Linkapi.

namespace {

CWorkArea* AreaOf(CBaseWork* scanner) { return scanner != nullptr ? scanner->WorkArea() : nullptr; }

// Folds the null and the invalid handle into null, so that the helpers below have one case to
// test.
S_Handle* HandleOf(moxptr_t value) {
  S_Handle* handle = mox_ptr_cast<S_Handle>(value);
  return handle == nullptr || handle == CacheInvalidHandle() ? nullptr : handle;
}

// A write that a walk asked only to report refuses (the object is read
// only for it) is that promise kept, not a failure of the disk.
bool RefusedByReport(CBaseWork* scanner, S_Handle* handle) {
  return scanner->ReportOnly() && (handle == nullptr || !Cache_OrvWritable(handle));
}

void WriteFailed(CBaseWork* scanner) {
  scanner->WorkArea()->_RFlags |= ORV_RF_DISK_ERROR;
  scanner->Callbacks().Call(ORV_CB_RESOURCE_LIMIT, static_cast<moxptr_t>(ORV_LIMIT_WRITE));
}

// A failed read and the end of the file both give 0.
uint32_t ReadFrom(S_Handle* handle, void* buffer, uint32_t length) {
  uint32_t done = 0;
  if (handle == nullptr || !Cache_OrvReadFile(handle, buffer, length, &done, nullptr)) return 0;
  return done;
}

// A module names positions in 32 bits: from the start (origin 0) `offset`
// is unsigned, so that the whole 4 GiB a module can name is reached; from
// the position or the end it is signed, and a result that does not fit in
// 32 bits fails, the position unchanged. The new position, 0 on failure.
uint32_t SeekIn(S_Handle* handle, int32_t offset, int origin) {
  if (handle == nullptr) return 0;
  // The cast undoes the sign: a module's 3000000000 arrives as -1294967296 and is 3000000000 again
  // here. The 64-bit call then takes it as a plain positive position.
  if (origin == 0) {
    int64_t position = 0;
    return Cache_OrvSetFilePointerEx(handle, static_cast<uint32_t>(offset), &position, 0)
               ? static_cast<uint32_t>(position)
               : 0;
  }
  uint32_t position = Cache_OrvSetFilePointer(handle, offset, nullptr, static_cast<uint32_t>(origin));
  // 0 is also the true position at the start, so a module cannot tell the two apart.
  return position == MOX_INVALID_POSITION ? 0 : position;
}

// The order matters: a write refused by a report-only walk returns before WriteFailed and so sets
// no disk error. After a short write the result is the count really written, with the error flag
// set.
uint32_t WriteTo(CBaseWork* scanner, S_Handle* handle, const void* buffer, uint32_t length) {
  if (RefusedByReport(scanner, handle)) return 0;
  if (!scanner->WriteAllowed(length)) {
    WriteFailed(scanner);
    return 0;
  }
  uint32_t done = 0;
  if (handle == nullptr || !Cache_OrvWriteFile(handle, buffer, length, &done, nullptr) || done != length) {
    WriteFailed(scanner);
  }
  return done;
}

int MOX_MODULE_CALLABLE Export_Printf(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(text, sizeof(text), format != nullptr ? format : "", args);
  va_end(args);
  if (length < 0) length = 0;
  // vsnprintf returns the length the text would have had: 600 characters are cut to 511 plus the
  // closing zero, and 511 is reported.
  if (length > 511) length = 511;
  if (Global_Linkapi != nullptr) Global_Linkapi->Callbacks().Call(ORV_CB_TEXT, text);
  return length;
}

int MOX_MODULE_CALLABLE Export_DoJump(CBaseWork* scanner, const uint8_t* code) {
  return scanner != nullptr ? scanner->DoJump(code) : 0;
}

// A fired bomb detector cancels the walk at the module's next read or write.
bool BombFired(CBaseWork* scanner) {
  if (!scanner->BombDetector().Fired()) return false;
  scanner->SetCancel(1);
  return true;
}

uint32_t MOX_MODULE_CALLABLE Export_Read(CBaseWork* scanner, void* buffer, uint32_t length) {
  CWorkArea* area = AreaOf(scanner);
  if (area == nullptr) return 0;
  BombFired(scanner);  // the read is still done
  return ReadFrom(HandleOf(area->ObjectHandle), buffer, length);
}

uint32_t MOX_MODULE_CALLABLE Export_Write(CBaseWork* scanner, const void* buffer, uint32_t length) {
  CWorkArea* area = AreaOf(scanner);
  if (area == nullptr) return 0;
  // The budget is charged before the write is tried, so a write that then fails has still been
  // counted.
  if (!scanner->BombDetector().CheckWriteData(buffer, length)) {
    scanner->SetCancel(1);
    return 0;
  }
  return WriteTo(scanner, HandleOf(area->ObjectHandle), buffer, length);
}

uint32_t MOX_MODULE_CALLABLE Export_Seek(CBaseWork* scanner, uint32_t position) {
  CWorkArea* area = AreaOf(scanner);
  if (area == nullptr) return 0;
  return SeekIn(HandleOf(area->ObjectHandle), static_cast<int32_t>(position), 0);
}

// Moves the position to size and sets the end of the file there, so on success the position is the
// new end. A report-only refusal gives 0 without the disk error flag.
int MOX_MODULE_CALLABLE Export_Ch_Size(CBaseWork* scanner, uint32_t size) {
  CWorkArea* area = AreaOf(scanner);
  if (area == nullptr) return 0;
  S_Handle* handle = HandleOf(area->ObjectHandle);
  if (handle != nullptr && Cache_OrvSetFilePointerEx(handle, size, nullptr, 0) && Cache_OrvSetEndOfFile(handle)) {
    return 1;
  }
  if (!RefusedByReport(scanner, handle)) area->_RFlags |= ORV_RF_DISK_ERROR;
  return 0;
}

// A failed read leaves zeros instead of old bytes in the module's buffer. Trouble with the first
// sector alone marks the object with a disk error.
int SectorRead(CBaseWork* scanner, bool ok, void* buffer, uint32_t count, bool first) {
  if (ok) return 1;
  if (buffer != nullptr) memset(buffer, 0, static_cast<size_t>(count) * 512);
  if (first) scanner->WorkArea()->_RFlags |= ORV_RF_DISK_ERROR;
  return 0;
}

int MOX_MODULE_CALLABLE Export_Read_13(CBaseWork* scanner, uint8_t disk, uint16_t cx, uint8_t head, uint8_t count,
                                       void* buffer) {
  if (AreaOf(scanner) == nullptr) return 0;
  scanner->Callbacks().Rotate(scanner->Object());
  bool ok = OrvRead13_Ctx(scanner->Disk(), disk, cx, head, count, buffer);
  // cx 1 with head 0 is cylinder 0, sector 1: the first sector of the disk.
  return SectorRead(scanner, ok, buffer, count, cx == 1 && head == 0);
}

int MOX_MODULE_CALLABLE Export_Write_13(CBaseWork* scanner, uint8_t disk, uint16_t cx, uint8_t head, uint8_t count,
                                        const void* buffer) {
  if (AreaOf(scanner) == nullptr) return 0;
  scanner->Callbacks().Rotate(scanner->Object());
  // A walk asked only to report writes no sector either.
  if (scanner->ReportOnly()) return 0;
  if (OrvWrite13_Ctx(scanner->Disk(), disk, cx, head, count, buffer)) return 1;
  WriteFailed(scanner);
  return 0;
}

int MOX_MODULE_CALLABLE Export_Read_25(CBaseWork* scanner, uint8_t disk, uint32_t sector, uint16_t count,
                                       void* buffer) {
  if (AreaOf(scanner) == nullptr) return 0;
  scanner->Callbacks().Rotate(scanner->Object());
  bool ok = OrvRead25_Ctx(scanner->Disk(), disk, sector, count, buffer);
  return SectorRead(scanner, ok, buffer, count, sector == 0);
}

int MOX_MODULE_CALLABLE Export_Write_26(CBaseWork* scanner, uint8_t disk, uint32_t sector, uint16_t count,
                                        const void* buffer) {
  if (AreaOf(scanner) == nullptr) return 0;
  scanner->Callbacks().Rotate(scanner->Object());
  if (scanner->ReportOnly()) return 0;
  if (OrvWrite26_Ctx(scanner->Disk(), disk, sector, count, buffer)) return 1;
  WriteFailed(scanner);
  return 0;
}

uint32_t MOX_MODULE_CALLABLE Export_LSeek(CBaseWork* scanner, int32_t offset, int origin) {
  CWorkArea* area = AreaOf(scanner);
  return area == nullptr ? 0 : SeekIn(HandleOf(area->ObjectHandle), offset, origin);
}

// The answer is reversed here: 0 for success, 1 for failure. The object is overwritten from its
// start with the whole of PHandle.
int MOX_MODULE_CALLABLE Export_Copy_P_File(CBaseWork* scanner) {
  CWorkArea* area = AreaOf(scanner);
  if (area == nullptr) return 1;
  S_Handle* from = HandleOf(area->PHandle);
  S_Handle* to = HandleOf(area->ObjectHandle);
  if (RefusedByReport(scanner, to)) return 1;
  bool ok = from != nullptr && to != nullptr && SeekIn(from, 0, 0) == 0 &&
            Cache_OrvSetFilePointer(to, 0, nullptr, 0) == 0;
  // One buffer serves all calls, which keeps 16 KiB off the stack but means that two copies must
  // not run at the same time.
  static uint8_t buffer[16384];
  while (ok) {
    uint32_t done = ReadFrom(from, buffer, sizeof(buffer));
    if (done == 0) break;
    uint32_t written = 0;
    ok = scanner->WriteAllowed(done) && Cache_OrvWriteFile(to, buffer, done, &written, nullptr) && written == done;
  }
  // Cuts off the old tail: a 10000-byte object that receives 6000 bytes ends at 6000.
  ok = ok && Cache_OrvSetEndOfFile(to);
  if (ok) return 0;
  WriteFailed(scanner);
  return 1;
}

uint16_t MOX_MODULE_CALLABLE Export_P_Read(CBaseWork* scanner, void* buffer, uint16_t length) {
  CWorkArea* area = AreaOf(scanner);
  if (area == nullptr || BombFired(scanner)) return 0;
  // The count cannot exceed length, so 16 bits are enough for it.
  return static_cast<uint16_t>(ReadFrom(HandleOf(area->PHandle), buffer, length));
}

uint32_t MOX_MODULE_CALLABLE Export_P_Seek(CBaseWork* scanner, int32_t offset, int origin) {
  CWorkArea* area = AreaOf(scanner);
  return area == nullptr ? 0 : SeekIn(HandleOf(area->PHandle), offset, origin);
}

uint16_t MOX_MODULE_CALLABLE Export_V_Read(CBaseWork* scanner, void* buffer, uint16_t length) {
  CWorkArea* area = AreaOf(scanner);
  if (area == nullptr || BombFired(scanner)) return 0;
  uint16_t done = static_cast<uint16_t>(ReadFrom(HandleOf(area->VHandle), buffer, length));
  // Data written to the work file and read back costs nothing in the end: 100 bytes written take
  // 100 from the budget, and reading them returns 100.
  scanner->BombDetector().AddBytes(done);
  return done;
}

uint16_t MOX_MODULE_CALLABLE Export_V_Write(CBaseWork* scanner, const void* buffer, uint16_t length) {
  CWorkArea* area = AreaOf(scanner);
  if (area == nullptr) return 0;
  if (!scanner->BombDetector().CountBytes(length)) {
    scanner->SetCancel(1);
    return 0;
  }
  return static_cast<uint16_t>(WriteTo(scanner, HandleOf(area->VHandle), buffer, length));
}

uint32_t MOX_MODULE_CALLABLE Export_V_Seek(CBaseWork* scanner, int32_t offset, int origin) {
  CWorkArea* area = AreaOf(scanner);
  return area == nullptr ? 0 : SeekIn(HandleOf(area->VHandle), offset, origin);
}

// An empty save also gives 0 but does push an entry, which takes a Export_S_Load of its own to
// remove.
uint32_t MOX_MODULE_CALLABLE Export_S_Save(CBaseWork* scanner, const void* data, uint32_t length) {
  if (scanner == nullptr || (data == nullptr && length != 0)) return 0;
  return scanner->ScanStack().Push(data, length) ? length : 0;
}

uint32_t MOX_MODULE_CALLABLE Export_S_Load(CBaseWork* scanner, void* buffer) {
  return scanner == nullptr ? 0 : scanner->ScanStack().Pop(buffer);
}

// Decides whether a member is to be processed: 1 for yes, 0 for skip. Two callbacks come first,
// then the masks, then the callback for the full name; the first refusal ends it.
int MOX_MODULE_CALLABLE Export_CheckExt(CBaseWork* scanner) {
  CWorkArea* area = AreaOf(scanner);
  ORVScanObject* object = scanner != nullptr ? scanner->Object() : nullptr;
  if (area == nullptr || object == nullptr) return 0;
  // The module filled this buffer; the loops and strrchr below need the closing zero to stop
  // inside it.
  area->_Zip_Name[sizeof(area->_Zip_Name) - 1] = '\0';
  for (char* p = area->_Zip_Name; *p != '\0'; ++p) *p = static_cast<char>(OrvConvertChar(static_cast<uint8_t>(*p)));
  if (scanner->Callbacks().Call(ORV_CB_MEMBER_EXTRACTED, area) != 0) return 0;
  const char* saved = object->VirusName;
  // VirusName is lent to carry the member's name during the callback and is restored before the
  // answer is used, so that no return leaves it changed.
  object->VirusName = area->_Zip_Name;
  int skip = scanner->Callbacks().Call(ORV_CB_EXTRACT_MEMBER, object);
  object->VirusName = saved;
  if (skip != 0) return 0;
  // Done after the two callbacks, which still see the module's own separators. The masks then get
  // the last part alone: docs\a\b.exe is tested as b.exe.
  for (char* p = area->_Zip_Name; *p != '\0'; ++p) {
    if (*p == '\\') *p = '/';
  }
  const char* slash = strrchr(area->_Zip_Name, '/');
  const char* member = slash != nullptr ? slash + 1 : area->_Zip_Name;
  if ((object->MFlags & ORV_MF_EXCLUDE_MASKS) != 0 && scanner->PassesMasks(scanner->ExcludeMasks(), member)) return 0;
  if ((object->MFlags & ORV_MF_SELECT_MASK) == ORV_MF_SELECT_INCLUDE &&
      !scanner->PassesMasks(scanner->IncludeMasks(), member)) {
    return 0;
  }
  std::string name;
  try {
    name = std::string(object->Name) + "/" + area->_Zip_Name;
  } catch (const std::bad_alloc&) {
    // Without memory for the full name the host is not asked, and the member is processed.
    return 1;
  }
  return scanner->Callbacks().Call(ORV_CB_PROCESS_NAME, name.c_str()) == ORV_ANSWER_SKIP ? 0 : 1;
}

int MOX_MODULE_CALLABLE Export_Rotate(CBaseWork* scanner, int /*flag*/) {
  if (scanner == nullptr) return 0;
  scanner->Callbacks().Rotate(static_cast<moxptr_t>(0));
  return scanner->ShouldCancelProcess() ? 1 : 0;
}

int MOX_MODULE_CALLABLE Export_NextVolume(CBaseWork* scanner) {
  return scanner != nullptr && scanner->WorkArea() != nullptr ? scanner->NextVolume() : 0;
}

void* MOX_MODULE_CALLABLE Export_New(int32_t size) {
  CBaseWork* scanner = Global_Linkapi;
  if (scanner == nullptr) return nullptr;
  TScanAllocator& allocator = scanner->Allocator();
  // A negative size becomes 0 and still yields a valid block, of four bytes in all.
  uint32_t wanted = size < 0 ? 0 : static_cast<uint32_t>(size);
  void* block = nullptr;
  uint32_t whole = 0;
  // Limit 0 means no limit. The sum is taken in 64 bits so that it cannot wrap. The request is
  // tested without its four extra bytes: with limit 100 and 90 in use, 10 are granted and in_use
  // becomes 104.
  if (allocator.limit == 0 ||
      (wanted <= allocator.limit && static_cast<uint64_t>(allocator.in_use) + wanted <= allocator.limit)) {
    block = allocator.blocks.New(wanted, &whole);
  }
  if (block == nullptr) {
    if (scanner->WorkArea() != nullptr) scanner->WorkArea()->_RFlags |= ORV_RF_MEMORY_REFUSED;
    scanner->Callbacks().Call(ORV_CB_RESOURCE_LIMIT, static_cast<moxptr_t>(ORV_LIMIT_SCAN_MEMORY));
    return nullptr;
  }
  uint64_t in_use = static_cast<uint64_t>(allocator.in_use) + whole;
  allocator.in_use = in_use > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(in_use);
  return block;
}

void MOX_MODULE_CALLABLE Export_Delete(void* pointer) {
  CBaseWork* scanner = Global_Linkapi;
  if (scanner == nullptr || pointer == nullptr) return;
  TScanAllocator& allocator = scanner->Allocator();
  uint32_t whole = allocator.blocks.Delete(pointer);
  // A pointer that was not found takes off 0. Stopping at zero keeps the counter from wrapping to
  // a huge value, with which a set limit would refuse further requests.
  allocator.in_use = whole > allocator.in_use ? 0 : allocator.in_use - whole;
}

// The built-in standard images: an empty partition table and a boot sector
// that only loops, each with the boot signature.
struct TSectorImages {
  uint8_t mbr[512];
  uint8_t boot[512];
  TSectorImages() : mbr(), boot() {
    const uint8_t loop[] = {0xFA, 0xEB, 0xFE};  // cli; jmp $
    memcpy(mbr, loop, sizeof(loop));
    boot[0] = 0xEB;  // jmp short over the parameter block
    // The distance counts from the end of the two-byte jump: 2 + 0x3C = 0x3E, where the loop is
    // copied below.
    boot[1] = 0x3C;
    boot[2] = 0x90;
    memcpy(boot + 0x3E, loop, sizeof(loop));
    mbr[510] = boot[510] = 0x55;
    mbr[511] = boot[511] = 0xAA;
  }
};

// An image from the host comes first; otherwise kind 16 gives the partition table and other kinds
// the boot sector. The built-in images are static, so the pointer stays valid after the call.
const uint8_t* MOX_MODULE_CALLABLE Export_Get_Sector_Image(int kind) {
  static const TSectorImages images;
  if (Global_Linkapi != nullptr) {
    // Going through uint32_t keeps a host address above 0x7FFFFFFF from being sign-extended where
    // moxptr_t is wider than 32 bits.
    moxptr_t host = static_cast<moxptr_t>(
        static_cast<uint32_t>(Global_Linkapi->Callbacks().Call(ORV_CB_SECTOR_IMAGE, static_cast<moxptr_t>(kind))));
    if (host != 0) return mox_ptr_cast<const uint8_t>(host);
  }
  return kind == 16 ? images.mbr : images.boot;
}

const uint32_t kMemoryImageSize = 1114112;

uint32_t MOX_MODULE_CALLABLE Export_Peek(uint16_t segment, uint16_t offset) {
  uint32_t address = static_cast<uint32_t>(segment) * 16 + offset;
  uint32_t value = 0;
  if (Global_Linkapi == nullptr) return 0;
  if (address > kMemoryImageSize) OrvMemoryRead(address, &value, 4);
  return value;
}

// The address is formed as in real mode: FFFF:0010 gives 0xFFFF0 + 0x10 = 0x100000. length is held
// to 0 to 4, the bytes that value has.
int MOX_MODULE_CALLABLE Export_Poke(uint16_t segment, uint16_t offset, uint32_t value, int length) {
  if (Global_Linkapi == nullptr) return 0;
  uint32_t address = static_cast<uint32_t>(segment) * 16 + offset;
  if (length < 0) length = 0;
  if (length > 4) length = 4;
  return static_cast<int>(OrvMemoryWrite(address, &value, static_cast<uint32_t>(length)));
}

int MOX_MODULE_CALLABLE Export_SavePages(CBaseWork* scanner) {
  ORVScanObject* object = scanner != nullptr ? scanner->Object() : nullptr;
  if (object == nullptr) return 0;
  uint32_t entry = object->Entry;
  // Entry is lent to the callback as a running dump number and restored, because the walk still
  // needs the entry's own number.
  object->Entry = static_cast<uint32_t>(scanner->NextDumpCounter());
  int answer = scanner->Callbacks().Call(ORV_CB_DUMP_POINT, scanner->WorkArea());
  object->Entry = entry;
  return answer;
}

// These two do nothing, but their slots hold a callable address, so a module that calls them
// simply gets control back.
void MOX_MODULE_CALLABLE Export_LinkTrace_DumpString(CBaseWork* /*scanner*/, const char* /*text*/) {}
void MOX_MODULE_CALLABLE Export_Link_ProfileSection(CBaseWork* /*scanner*/, ...) {}

int MOX_MODULE_CALLABLE Export_PasswordReport(const char* text) {
  if (Global_Linkapi == nullptr) return 0;
  return Global_Linkapi->Callbacks().Call(ORV_CB_PASSWORD, text);
}

template <class F>
moxptr_t Address(F function) {
  return reinterpret_cast<moxptr_t>(function);
}

TEngineFunctions MakeFunctions() {
  TEngineFunctions t;
  // A slot that is not assigned below stays 0 instead of holding a random address.
  memset(&t, 0, sizeof(t));
  t.function[eExport_Printf] = Address(&Export_Printf);
  t.function[eExport_Check_Sum] = Address(&ModuleCheckSum);
  t.function[eExport_DoJump] = Address(&Export_DoJump);
  t.function[eExport_Read] = Address(&Export_Read);
  t.function[eExport_Write] = Address(&Export_Write);
  t.function[eExport_Seek] = Address(&Export_Seek);
  t.function[eExport_Ch_Size] = Address(&Export_Ch_Size);
  t.function[eExport_Read_13] = Address(&Export_Read_13);
  t.function[eExport_Write_13] = Address(&Export_Write_13);
  t.function[eExport_Read_25] = Address(&Export_Read_25);
  t.function[eExport_Write_26] = Address(&Export_Write_26);
  t.function[eExport_LSeek] = Address(&Export_LSeek);
  t.function[eExport_Copy_P_File] = Address(&Export_Copy_P_File);
  t.function[eExport_P_Read] = Address(&Export_P_Read);
  t.function[eExport_P_Seek] = Address(&Export_P_Seek);
  t.function[eExport_V_Read] = Address(&Export_V_Read);
  t.function[eExport_V_Write] = Address(&Export_V_Write);
  t.function[eExport_V_Seek] = Address(&Export_V_Seek);
  t.function[eExport_S_Save] = Address(&Export_S_Save);
  t.function[eExport_S_Load] = Address(&Export_S_Load);
  t.function[eExport_CheckExt] = Address(&Export_CheckExt);
  t.function[eExport_Rotate] = Address(&Export_Rotate);
  t.function[eExport_NextVolume] = Address(&Export_NextVolume);
  t.function[eExport_New] = Address(&Export_New);
  t.function[eExport_Delete] = Address(&Export_Delete);
  t.function[eExport_Get_Sector_Image] = Address(&Export_Get_Sector_Image);
  t.function[eExport_Peek] = Address(&Export_Peek);
  t.function[eExport_Poke] = Address(&Export_Poke);
  t.function[eExport_SavePages] = Address(&Export_SavePages);
  t.function[eExport_LinkTrace_DumpString] = Address(&Export_LinkTrace_DumpString);
  t.function[eExport_Link_ProfileSection] = Address(&Export_Link_ProfileSection);
  return t;
}

}  // namespace

// The table is built at the first call and lives until the process ends, so the pointer may be
// kept.
const TEngineFunctions* LinkApiEngineFunctions() {
  static const TEngineFunctions functions = MakeFunctions();
  return &functions;
}

// This function has no slot in the table; its address is handed out separately.
moxptr_t LinkApiPasswordReport() { return Address(&Export_PasswordReport); }
