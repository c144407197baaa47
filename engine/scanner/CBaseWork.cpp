/*
 * Runs the walk of one host object (boot sector, memory or file) against an attached base and
 * reports the outcome through callbacks and the descriptor's RFlags. UseBase must succeed before
 * ProcessObject, which resets the per-request state, wraps the host's handle and calls Walk; Walk
 * picks the routine for the type and can be nested for members of a container. All levels share
 * one work area: code reached through the link API leaves result bits there, Fold merges them into
 * the current descriptor, and FinishObject then acts on them. Cancel, disk-full and flood state is
 * also shared, so a stop at any depth reaches the top object.
 */
#include "engine/scanner/CBaseWork.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <new>

#include "engine/moxio/OrvFile.h"
#include "engine/moxio/TFilesystem_Posix.h"

namespace {

// Adapts the file layer's free-space call to a yes/no answer. A volume too large for the unsigned
// long comes back as UINT64_MAX, so it can never fall below the minimum that WriteAllowed compares
// with.
bool DefaultFreeSpace(TMoxFileIO* io, const char* path, uint64_t* bytes) {
  unsigned long value = 0;
  int result = moxfio_get_disk_free_space_dir(io, path, &value);
  if (result == moxio::eFreeSpaceFailed) return false;
  *bytes = result == moxio::eFreeSpaceHuge ? UINT64_MAX : value;
  return true;
}

// Bytes written between two free-space checks in WriteAllowed, 10 MiB.
const uint32_t kGuardStep = 10485760;
// Writes are refused once less than this is free: 20480 * 1024 = 20971520 bytes, or 20 MiB.
const uint64_t kMinFreeBytes = 20480ull * 1024;

// A null text gives an empty string. The cast to unsigned char is required because tolower is
// undefined for negative values other than EOF.
std::string Lower(const char* text) {
  std::string out(text != nullptr ? text : "");
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// Copies at most 511 characters of a descriptor name into _Full_Name.
void CopyName(char (&destination)[512], const char (&name)[512]) {
  // strnlen bounds the read even if the source has no terminator, and 511 leaves room for the one
  // written below.
  size_t length = strnlen(name, 511);
  memcpy(destination, name, length);
  destination[length] = '\0';
}

}  // namespace

// Matches the whole name, not a part of it, and compares case exactly, so callers lower both sides
// first. The slash is an ordinary character here, so a star or question mark also matches it.
// Bytes are compared as unsigned, which keeps ranges above 127 in order.
bool OrvWildcardMatch(const char* pattern, const char* name) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* n = reinterpret_cast<const unsigned char*>(name);
  for (;;) {
    if (*p == '\0') return *n == '\0';
    if (*p == '*') {
      if (p[1] == '\0') return true;
      // A star that is not last tries the rest of the pattern at each remaining character by
      // recursion. The end of the name is not tried, so at least one character must be left: "a*b"
      // matches "ab" and "axxb", while "a**" needs something after the "a".
      for (const unsigned char* at = n; *at != '\0'; ++at) {
        if (OrvWildcardMatch(reinterpret_cast<const char*>(p + 1), reinterpret_cast<const char*>(at))) return true;
      }
      return false;
    }
    if (*n == '\0') return false;
    if (*p == '?') {
      ++p;
      ++n;
      continue;
    }
    if (*p == '[') {
      const unsigned char* q = p + 1;
      bool negate = *q == '!';
      if (negate) ++q;
      // An empty or unterminated class matches nothing, so the whole match fails.
      if (*q == ']' || *q == '\0') return false;
      bool found = false;
      while (*q != ']') {
        if (*q == '\0') return false;
        // A dash forms a range only between two characters. In "[a-]" it stands before the closing
        // bracket and is taken literally.
        if (q[1] == '-' && q[2] != ']' && q[2] != '\0') {
          if (*n >= q[0] && *n <= q[2]) found = true;
          q += 3;
        } else {
          if (*n == *q) found = true;
          ++q;
        }
      }
      // Fails when a plain class did not hit or a negated one did. For "[!a-c]" and "d", found is
      // false and negate true, so they differ and matching goes on after the bracket.
      if (found == negate) return false;
      p = q + 1;
      ++n;
      continue;
    }
    if (*p != *n) return false;
    ++p;
    ++n;
  }
}

// The caller must check success: it is false when there is no file layer to work with. The
// reference taken here is released in the destructor.
CBaseWork::CBaseWork(const TOrvCallbackEx& callbacks, TMoxFileIO* io, bool& success)
    : link_api_(this), free_space_(DefaultFreeSpace) {
  world_.callbacks = callbacks;
  link_api_.SetWorld(callbacks);
  world_.io = moxfio_CreateOrUse(io);
  temp_path_[0] = '\0';
  memset(prefix_, 0, sizeof(prefix_));
  success = world_.io != nullptr;
}

CBaseWork::~CBaseWork() {
  // The order matters: the read-only attribute is put back while the file layer is still held, and
  // the cache, which was created on that layer, is destroyed before the layer is released.
  RestoreReadOnly();
  if (object_folder_ >= 0) close(object_folder_);
  UseBase(nullptr);
  // UseBase returns early when no base is attached, so the table is freed here as well.
  FreeHashTable();
  Deactivate();
  exclude_.clear();
  include_.clear();
  if (world_.io != nullptr) moxfio_Release(world_.io);
  allocator_.blocks.FreeAll();
  stack_.Free();
}

// Only 32 and 0xFFFF are accepted, passed to the link API as 1 and 0. Any other type, or a refusal
// by the link API, falls back to 0xFFFF and returns 0.
int CBaseWork::SetScanType(uint16_t type) {
  if ((type == 32 || type == 0xFFFF) && link_api_.SetScanType(type == 32 ? 1 : 0)) {
    scan_type_ = type;
    return 1;
  }
  scan_type_ = 0xFFFF;
  link_api_.SetScanType(0);
  return 0;
}

// The size is the buffer's capacity on entry and the link API's reported size on return. A null
// buffer is passed on with capacity 0, whatever size held.
int CBaseWork::GetInterscanData(void* buffer, uint32_t* size) {
  if (size == nullptr) return 0;
  uint32_t out = 0;
  link_api_.SaveInterscanData(buffer, buffer != nullptr ? *size : 0, &out);
  *size = out;
  return 1;
}

int CBaseWork::SetInterscanData(const void* buffer, uint32_t size) {
  if (buffer == nullptr) return 0;
  return link_api_.RestoreInterscanData(buffer, size);
}

OrvCallbackEx_Context_s* CBaseWork::SetOrvCallbackEx(const TOrvCallbackEx& callbacks) {
  world_.callbacks = callbacks;
  link_api_.SetWorld(callbacks);
  return callbacks.GetCallbackContext();
}

void CBaseWork::SetFileIO(TMoxFileIO* io) {
  if (io == nullptr || io == world_.io) return;
  // The new layer is referenced before the old one is released. A null or unchanged layer leaves
  // the current one in place.
  moxfio_AddRef(io);
  if (world_.io != nullptr) moxfio_Release(world_.io);
  world_.io = io;
}

int CBaseWork::UseBase(T_AVDB* database) {
  if (database == database_) return 1;
  // The engine is detached completely before the new base is tried, because the work area, records
  // and scan set all belong to the old one. If registration then fails, no base is left attached.
  if (database_ != nullptr) database_->UnregisterEngine();
  FreeHashTable();
  link_api_.Reset();
  database_ = nullptr;
  area_ = nullptr;
  records_ = nullptr;
  scan_set_ = nullptr;
  if (database == nullptr) return 1;
  if (!database->RegisterEngine(this)) return 0;
  database_ = database;
  area_ = database->GetWorkArea();
  records_ = database->GetRecords();
  link_api_.UseBase(&database->GetLinkLibrary(), area_);
  // The link API was reset above, so the chosen scan type has to be handed to it again.
  SetScanType(scan_type_);
  bool ok = UseScanSet(0) == 1;
  return ok && records_ != nullptr ? 1 : 0;
}

int CBaseWork::UseScanSet(int index) {
  if (database_ == nullptr) return 0;
  const TScanSet* set = database_->GetScanSet(index);
  if (set == nullptr) return 0;
  // Reached only for an existing set; a bad index keeps the set already in use.
  scan_set_ = set;
  return 1;
}

// Creates the cache and disk object on first use and keeps them for later calls. If either is
// missing, both are dropped, so a failed call never leaves half of the pair.
int CBaseWork::Activate() {
  if (world_.cache == nullptr) world_.cache = Cache_Init(world_.io);
  if (disk_ == nullptr) disk_ = moxsio_Create();
  if (world_.cache == nullptr || disk_ == nullptr) {
    Deactivate();
    return 0;
  }
  return 1;
}

int CBaseWork::Deactivate() {
  if (disk_ != nullptr) moxsio_Release(disk_);
  disk_ = nullptr;
  bool ok = Cache_Destroy(world_.cache);
  world_.cache = nullptr;
  return ok ? 1 : 0;
}

std::string CBaseWork::StoredMask(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '.' && p[1] == '*' && (p[2] == '/' || p[2] == '\\' || p[2] == '\0')) {
      out += "**";
      ++p;
      continue;
    }
    out += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  }
  return out;
}

int CBaseWork::AddTo(std::vector<std::string>& list, const char* text) {
  // Empty text is the request to clear the list. It must not be stored: as a prefix in
  // PassesMasks, an empty mask would match every name.
  if (text == nullptr || text[0] == '\0') {
    list.clear();
    return 0;
  }
  try {
    list.push_back(StoredMask(text));
  } catch (const std::bad_alloc&) {
  }
  // When memory runs out the mask is dropped, and the caller can tell only by the count not having
  // grown.
  return static_cast<int>(list.size());
}

// A mask passes in two ways: as a plain prefix of the current object's full name, or as a wildcard
// over the given name. So "/data/x" passes everything below that folder without needing a star.
// Both names are lowered because stored masks are.
bool CBaseWork::PassesMasks(const std::vector<std::string>& masks, const char* name) const {
  ORVScanObject* object = Object();
  std::string full = Lower(object != nullptr ? object->Name : "");
  std::string given = Lower(name);
  for (const std::string& mask : masks) {
    if (full.compare(0, mask.size(), mask) == 0) return true;
    if (OrvWildcardMatch(mask.c_str(), given.c_str())) return true;
  }
  return false;
}

bool CBaseWork::ShouldCancelProcess() {
  if (stack_marker_ != 0 && stack_limit_ > 0) {
    char here;
    uintptr_t now = reinterpret_cast<uintptr_t>(&here);
    // Stack use is estimated as the distance from the marker that ProcessObject took in its own
    // frame, in whichever direction the stack grows. Outside a request the marker is 0 and the
    // check is skipped.
    uintptr_t used = stack_marker_ > now ? stack_marker_ - now : now - stack_marker_;
    if (used >= static_cast<uintptr_t>(stack_limit_)) {
      world_.callbacks.Call(ORV_CB_RESOURCE_LIMIT, static_cast<moxptr_t>(ORV_LIMIT_STACK));
      // Makes the stop last for the rest of the request, even after the stack unwinds, without
      // replacing a cancel value already set.
      if (cancel_ == 0) cancel_ = 1;
      return true;
    }
  }
  return cancel_ != 0 || disk_full_;
}

// Free space is checked on the first write and whenever the running count passes kGuardStep. With
// 10485000 counted, a write of 1000 gives 10486000, which triggers a check and leaves 240 as the
// new count. A failed query does not block the write. A refusal sets disk_full_, which also makes
// ShouldCancelProcess stop the walk.
bool CBaseWork::WriteAllowed(uint32_t bytes) {
  const uint32_t before = written_;
  // The sum is taken in 64 bits, since two 32-bit values could wrap and slip under the step.
  uint64_t after = static_cast<uint64_t>(written_) + bytes;
  if (before == 0 || after > kGuardStep) {
    uint64_t free_bytes = 0;
    if (free_space_(world_.io, temp_path_, &free_bytes) && free_bytes < kMinFreeBytes) {
      disk_full_ = true;
      if (area_ != nullptr) area_->_RFlags |= ORV_RF_WRITE_REFUSED;
      return false;
    }
    after %= kGuardStep;
    // Zero means that nothing has been written yet, so a remainder of 0 is stored as 1 to avoid
    // forcing a check on the next write.
    if (after == 0) after = 1;
  }
  written_ = static_cast<uint32_t>(after);
  return true;
}

// ---------------------------------------------------------------------------
// The walk.

int CBaseWork::ProcessObject(ORVScanObject* object) {
  if (database_ == nullptr || records_ == nullptr || area_ == nullptr || object == nullptr) return 1;
  if (!Activate()) return 1;
  // State left by the previous request must go before the walk starts, or an old cancel, full disk
  // or result bit would show up in this object's result.
  cancel_ = 0;
  archive_sum_ = 0;
  disk_full_ = false;
  bomb_ = false;
  bomb_detector_.Reset();
  memset(area_, 0, sizeof(CWorkArea));
  link_api_.SetCallbacks((callback_mask_ & 0x4) != 0);
  report_only_ = (object->MFlags & ORV_MF_ACTION_MASK) == ORV_MF_ACTION_REPORT;
  // The walk reads a caller's handle through a cache handle of its own,
  // which stands in the descriptor's Handle while the walk runs. A walk
  // asked only to report reads it only, whatever the host opened it for.
  const moxptr_t given = object->Handle;
  caller_handle_ = nullptr;
  if (given != 0) {
    const uint32_t access = report_only_ ? MOX_GENERIC_READ : MOX_GENERIC_READ | MOX_GENERIC_WRITE;
    caller_handle_ = Cache_OrvCreateFile_Ctx(world_.cache, nullptr, access, 3, nullptr, MOX_OPEN_EXISTING, 0,
                                             mox_ptr_cast<moxio::TFile>(given));
    if (caller_handle_ == CacheInvalidHandle()) caller_handle_ = nullptr;
    object->Handle = mox_ptr_value(caller_handle_);
  }
  char marker;
  // The address of a local in this frame is the base for the stack check in ShouldCancelProcess.
  stack_marker_ = reinterpret_cast<uintptr_t>(&marker);
  top_id_known_ = false;
  top_owner_known_ = false;
  image_cured_ = false;
  int result = Walk(object);
  top_id_known_ = false;
  top_owner_known_ = false;
  image_cured_ = false;
  stack_.Free();
  // The host gets its own handle value back before the cache handle that stood in for it is
  // closed.
  object->Handle = given;
  // What the walk wrote through the host's handle reaches its file here at
  // the latest; a write-back that fails there leaves the file as it was,
  // and the object is not cured.
  bool restore_failed = false;
  if (caller_handle_ != nullptr && !Cache_OrvCloseHandle(caller_handle_, nullptr, &restore_failed)) {
    if (restore_failed) {
      ReportLeftChanged(&object->RFlags);
    } else if (!report_only_ && (object->RFlags & ORV_RF_CURED) != 0) {
      // Only a claimed cure is withdrawn. Walk has already returned by now, so the final result is
      // what RFlags hold when this method returns.
      object->RFlags = (object->RFlags & ~ORV_RF_CURED) | ORV_RF_NOT_CURED | ORV_RF_DISK_ERROR;
    }
  }
  caller_handle_ = nullptr;
  stack_marker_ = 0;
  report_only_ = false;
  return result;
}

// Cleans up after a walk that did not reach its normal end. A borrowed handle is not given back
// here, and the restoring must come before the handle is closed.
int CBaseWork::ErrorFlush() {
  // A walk broken off may have left a cure half written: the file is given
  // back what it held before it.
  if (handle_ != nullptr && !handle_borrowed_) GiveBack(handle_);
  CloseOwnHandle();
  handle_ = nullptr;
  handle_borrowed_ = false;
  RestoreReadOnly();
  return 1;
}


// Merges the work area's result bits into the current descriptor. In a report-only walk the area's
// own bits are filtered as well, so later readers of the area see the same limits.
void CBaseWork::Fold() {
  ORVScanObject* object = area_->Descriptor;
  if (report_only_) area_->_RFlags = Reportable(area_->_RFlags);
  if (object != nullptr) object->RFlags = Reportable(object->RFlags | area_->_RFlags);
}


// Can be entered again while an outer walk is active. Handle, identity and folder are kept in
// locals and start empty for the inner object, so it cannot act on the outer file; they are put
// back on each way out. In the shared area only Descriptor and ObjectHandle are put back, not the
// name, type or drive fields.
int CBaseWork::Walk(ORVScanObject* object) {
  const int stack_position = stack_.GetPosition();
  ORVScanObject* outer = area_->Descriptor;
  S_Handle* outer_handle = handle_;
  const bool outer_borrowed = handle_borrowed_;
  const TOrvFileId outer_id = object_id_;
  const bool outer_id_known = object_id_known_;
  const int outer_folder = object_folder_;
  handle_ = nullptr;
  handle_borrowed_ = false;
  object_id_known_ = false;
  object_folder_ = -1;
  area_->Descriptor = object;
  world_.callbacks.Call(ORV_CB_OBJECT_BEGIN, object);
  CopyName(area_->_Full_Name, object->Name);
  area_->_Object_Type = object->Type;
  area_->_Disk = object->Disk;
  area_->_Drive = object->Drive;
  area_->_Area_Owner = this;
  area_->_Sub_Type = 255;
  // WriteAllowed measures free space at this path.
  OrvGetTempPath_Ctx(world_.io, sizeof(temp_path_), temp_path_);
  int result;
  switch (object->Type) {
    case ORV_OBJECT_MBR:
      object->Drive = object->Disk;
      area_->_Drive = object->Disk;
      result = WalkSector(object);
      break;
    case ORV_OBJECT_BOOT:
      result = WalkSector(object);
      break;
    case ORV_OBJECT_MEMORY:
      result = WalkMemory(object);
      break;
    case ORV_OBJECT_FILE:
    case ORV_OBJECT_FILE_NO_CODE:
      result = WalkFile(object);
      break;
    default:
      object->RFlags |= area_->_RFlags | ORV_RF_BAD_TYPE;
      // No folder was opened on this path, so the outer state is put back without closing
      // anything.
      area_->Descriptor = outer;
      handle_ = outer_handle;
      handle_borrowed_ = outer_borrowed;
      object_id_ = outer_id;
      object_id_known_ = outer_id_known;
      object_folder_ = outer_folder;
      return 1;
  }
  stack_.FreeTo(stack_position);
  area_->Descriptor = outer;
  handle_ = outer_handle;
  handle_borrowed_ = outer_borrowed;
  object_id_ = outer_id;
  object_id_known_ = outer_id_known;
  if (object_folder_ >= 0) {
    // The top object's folder may be this same descriptor. It is forgotten before the close,
    // because the system can reuse the number for an unrelated file.
    if (object_folder_ == top_folder_) {
      top_folder_ = -1;
      top_owner_known_ = false;
    }
    close(object_folder_);
  }
  object_folder_ = outer_folder;
  area_->ObjectHandle = mox_ptr_value(handle_);
  return result;
}

// Ends the walk of one object. The handle is closed and the bits folded first, since a delete
// request may exist only in the work area until then. The done callback comes last, when the flags
// are settled.
void CBaseWork::FinishObject(ORVScanObject* object, bool container) {
  const bool top = object->InPack == 0 && object->InArc == 0;
  CloseObject(object);
  Fold();
  // Only a walk that opened its object by name clears the read-only
  // attribute for a cure (the walks of members and unpacked images read
  // handles): the attribute goes back on that object, at the end of its own
  // walk, whatever the walks nested in it did. A file that was not written
  // (nor is deleted: a delete never touches the mode) keeps its mode,
  // whatever its members' result bits say of a cure.
  if (area_->AttributeCleared != 0 && object->Handle == 0) RestoreReadOnly();
  if ((object->RFlags & ORV_RF_DELETE_REQUESTED) != 0 && object->Type != ORV_OBJECT_MBR &&
      object->Type != ORV_OBJECT_BOOT) {
    if (object->InPack > 0) {
      // An image unpacked from a file has no name on disk to delete, so the request becomes a
      // container mark.
      object->RFlags = (object->RFlags & ~ORV_RF_DELETE_REQUESTED) | ORV_RF_CONTAINER;
    } else if (object->InArc > 0) {
      if ((object->MFlags & ORV_MF_KEEP_MEMBER_DELETE) == 0) object->RFlags &= ~ORV_RF_DELETE_REQUESTED;
    } else if (!report_only_) {  // else the request stands in the result as a report
      const char* name = object->RealName != nullptr ? object->RealName : object->Name;
      // A file on disk, whether the walk opened it or the host gave its
      // own handle of it, goes only as its own entry in the folder held
      // since its first open. Another kind of object is a name registered
      // with the file layer. Removing a name asks nothing of the file's
      // mode, so the file's attributes are never touched for a delete: a
      // delete that fails leaves the file as it was.
      bool deleted = false;
      if (object_id_known_) {
        deleted = moxio::IsOnDisk(object_id_) ? DeleteWalkedFile(name) : OrvDeleteFile_Ctx(world_.io, name);
      }
      if (deleted) {
        // A deleted file no longer counts as not cured, which also keeps the not-cured callback
        // below from being sent.
        object->RFlags = (object->RFlags | ORV_RF_DELETED) & ~ORV_RF_NOT_CURED;
        world_.callbacks.Call(ORV_CB_DELETED, object);
      }
    }
  }
  if (container) object->RFlags |= ORV_RF_CONTAINER;
  if (disk_full_) object->RFlags |= ORV_RF_WRITE_REFUSED;
  if (top && (bomb_ || bomb_detector_.Fired())) {
    // A flood stopped at any depth names the object the host asked for.
    bomb_ = false;
    bomb_detector_.Reset();
    object->SuspicionName = TBombDetector::kName;
    object->RFlags |= ORV_RF_SUSPICIOUS | ORV_RF_INCURABLE;
    world_.callbacks.Call(ORV_CB_SUSPICIOUS, object);
  }
  if (top && (object->RFlags & ORV_RF_NOT_CURED) != 0) world_.callbacks.Call(ORV_CB_NOT_CURED, object);
  world_.callbacks.Call(ORV_CB_OBJECT_DONE, object);
  if (top) {
    // Blocks are kept while members are walked and freed once the top object is done; the usage
    // count is zeroed with them.
    allocator_.blocks.FreeAll();
    allocator_.in_use = 0;
  }
}

// An action fixed in MFlags answers without asking the host; report counts as doing nothing. Any
// other value leaves the decision to the callback.
int CBaseWork::AskAction(ORVScanObject* object, bool sector) {
  switch (object->MFlags & ORV_MF_ACTION_MASK) {
    case ORV_MF_ACTION_CURE:
      return ORV_ANSWER_CURE;
    case ORV_MF_ACTION_DELETE:
      return ORV_ANSWER_DELETE;
    case ORV_MF_ACTION_REPORT:
      return ORV_ANSWER_NOTHING;
    default:
      break;
  }
  // Sector objects ask with their action bits, files with the descriptor.
  if (sector) return world_.callbacks.Call(ORV_CB_ASK_ACTION, static_cast<moxptr_t>(object->MFlags & ORV_MF_ACTION_MASK));
  return world_.callbacks.Call(ORV_CB_ASK_ACTION, object);
}

// Only the low 16 bits of the link's result are the answer. The cured bit goes into the work area
// and reaches the descriptor through Fold.
int CBaseWork::CallCureLink(uint32_t link) {
  int answer = link_api_.Call_Link(link, 1) & 0xFFFF;
  if (answer == kCureDone) area_->_RFlags |= ORV_RF_CURED;
  return answer;
}

// A detection silences both weaker findings, and a warning takes precedence over a suspicion. With
// ORV_MF_WARNINGS_AT_ONCE set, the incurable bit is still added but the callback is not made here.
void CBaseWork::ReportWarnings(ORVScanObject* object) {
  if ((object->RFlags & ORV_RF_DETECTED) != 0) return;
  if ((object->RFlags & ORV_RF_WARNING) != 0) {
    object->RFlags |= ORV_RF_INCURABLE;
    if ((object->MFlags & ORV_MF_WARNINGS_AT_ONCE) == 0) world_.callbacks.Call(ORV_CB_WARNING, object);
  } else if ((object->RFlags & ORV_RF_SUSPICIOUS) != 0) {
    object->RFlags |= ORV_RF_INCURABLE;
    world_.callbacks.Call(ORV_CB_SUSPICIOUS, object);
  }
}


int CBaseWork::WalkMemory(ORVScanObject* object) {
  // If the first callback already asks to skip, the name callback is not made.
  int before = world_.callbacks.Call(ORV_CB_BEFORE_MATCH, object);
  if ((before & ORV_SKIP_RECORDS) != 0 ||
      world_.callbacks.Call(ORV_CB_PROCESS_NAME, object->Name) == ORV_ANSWER_SKIP) {
    object->RFlags |= ORV_RF_NOT_PROCESSED;
  }
  area_->_Name = area_->_Full_Name;
  // Points at the terminator, so the extension is an empty string and not null.
  area_->_Ext = area_->_Full_Name + strlen(area_->_Full_Name);
  area_->_File_Length = 0;
  // This platform's memory reader returns nothing, so the image holds no
  // memory control blocks and no memory record is ever walked.
  FinishObject(object, false);
  return cancel_;
}

// Runs link entries on a file outside the normal walk and returns 0 if it could be opened,
// otherwise 1. The shared work area is wiped, so a walk in progress cannot count on its contents
// afterwards.
int CBaseWork::Dispatch(ORVScanObject* object, uint8_t sub_type_mask) {
  if (area_ == nullptr || object == nullptr || !Activate()) return 1;
  memset(area_, 0, sizeof(CWorkArea));
  area_->Descriptor = object;
  area_->_Area_Owner = this;
  area_->_Object_Type = object->Type;
  area_->_Disk = object->Disk;
  area_->_Drive = object->Drive;
  area_->_Sub_Type = 255;
  CopyName(area_->_Full_Name, object->Name);
  char* slash = strrchr(area_->_Full_Name, '/');
  // The extension keeps its dot and starts at the last one: "/tmp/a.tar.gz" gives the name
  // "a.tar.gz" and the extension ".gz". Without a dot it is the empty end of the name.
  area_->_Name = slash != nullptr ? slash + 1 : area_->_Full_Name;
  char* dot = strrchr(area_->_Name, '.');
  area_->_Ext = dot != nullptr ? dot : area_->_Name + strlen(area_->_Name);
  // A file of its own: the identity and folder of a walk's object are not
  // its, and stay as they are.
  const TOrvFileId walk_id = object_id_;
  const bool walk_id_known = object_id_known_;
  const int walk_folder = object_folder_;
  const TOrvFileId walk_top_id = top_id_;
  const bool walk_top_id_known = top_id_known_;
  const int walk_top_folder = top_folder_;
  const uint32_t walk_top_owner = top_owner_;
  const bool walk_top_owner_known = top_owner_known_;
  auto restore = [&]() {
    // Closes only a folder opened for this file, never the one the walk still holds.
    if (object_folder_ >= 0 && object_folder_ != walk_folder) close(object_folder_);
    object_folder_ = walk_folder;
    object_id_ = walk_id;
    object_id_known_ = walk_id_known;
    top_id_ = walk_top_id;
    top_id_known_ = walk_top_id_known;
    top_folder_ = walk_top_folder;
    top_owner_ = walk_top_owner;
    top_owner_known_ = walk_top_owner_known;
  };
  object_id_known_ = false;
  object_folder_ = -1;
  if (!OpenObject(object, false)) {
    restore();
    object->RFlags |= ORV_RF_CANNOT_OPEN;
    area_->Descriptor = nullptr;
    return 1;
  }
  int64_t size = 0;
  area_->_File_Length = Cache_OrvGetFileSizeEx(handle_, &size) ? ModuleLength(size) : 0;
  uint32_t done = 0;
  Cache_OrvReadFile(handle_, area_->_Header, 64, &done, nullptr);
  // Goes back to the start after the header read, so the entries find the file at position 0.
  Cache_OrvSetFilePointer(handle_, 0, nullptr, 0);
  if (link_api_.GetFirstEntry()) {
    // Moves on until an entry leaves a subtype that shares a bit with the mask. With mask 2, a
    // subtype of 1 goes on to the next entry, while the initial 255 stops at once. A mask of 0
    // stops after the first entry.
    while (sub_type_mask != 0 && (area_->_Sub_Type & sub_type_mask) == 0 && link_api_.GetNextEntry()) {
    }
  }
  CloseObject(object);
  restore();
  area_->Descriptor = nullptr;
  return 0;
}
// Before C++17, a static constexpr member that is odr-used, for example bound to a reference,
// needs a definition outside the class. The values stay in the class.
constexpr int CBaseWork::kMaxRestarts;
constexpr int64_t CBaseWork::kModuleReach;
constexpr uint32_t CBaseWork::kUnknownLength;
