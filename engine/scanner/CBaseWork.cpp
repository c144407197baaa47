#include "engine/scanner/CBaseWork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <new>

#include "engine/moxio/OrvFile.h"
#include "engine/moxio/TFilesystem_Posix.h"

namespace {

bool DefaultFreeSpace(TMoxFileIO* io, const char* path, uint64_t* bytes) {
  unsigned long value = 0;
  int result = moxfio_get_disk_free_space_dir(io, path, &value);
  if (result == moxio::eFreeSpaceFailed) return false;
  *bytes = result == moxio::eFreeSpaceHuge ? UINT64_MAX : value;
  return true;
}

const uint32_t kUnknownLength = 1048576;
// The largest object whose every byte a code module can name.
const int64_t kModuleReach = 0xFFFFFFFF;
const uint32_t kGuardStep = 10485760;
const uint64_t kMinFreeBytes = 20480ull * 1024;

std::string Lower(const char* text) {
  std::string out(text != nullptr ? text : "");
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// The path of a disk file's name: a "file://" name without its scheme,
// as the file layer opens it.
const char* DiskPath(const char* name) { return strncmp(name, "file://", 7) == 0 ? name + 7 : name; }

// The folder part of a disk file's path ("." without one) and its last
// component.
std::string FolderOf(const char* path, const char** last) {
  const char* slash = strrchr(path, '/');
  *last = slash != nullptr ? slash + 1 : path;
  return slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
}

// Copies at most 511 characters of a descriptor name into _Full_Name.
void CopyName(char (&destination)[512], const char (&name)[512]) {
  size_t length = strnlen(name, 511);
  memcpy(destination, name, length);
  destination[length] = '\0';
}

}  // namespace

bool OrvWildcardMatch(const char* pattern, const char* name) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* n = reinterpret_cast<const unsigned char*>(name);
  for (;;) {
    if (*p == '\0') return *n == '\0';
    if (*p == '*') {
      if (p[1] == '\0') return true;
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
      if (*q == ']' || *q == '\0') return false;
      bool found = false;
      while (*q != ']') {
        if (*q == '\0') return false;
        if (q[1] == '-' && q[2] != ']' && q[2] != '\0') {
          if (*n >= q[0] && *n <= q[2]) found = true;
          q += 3;
        } else {
          if (*n == *q) found = true;
          ++q;
        }
      }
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
  RestoreReadOnly();
  if (object_folder_ >= 0) close(object_folder_);
  UseBase(nullptr);
  FreeHashTable();
  Deactivate();
  exclude_.clear();
  include_.clear();
  if (world_.io != nullptr) moxfio_Release(world_.io);
  allocator_.blocks.FreeAll();
  stack_.Free();
}

int CBaseWork::SetScanType(uint16_t type) {
  if ((type == 32 || type == 0xFFFF) && link_api_.SetScanType(type == 32 ? 1 : 0)) {
    scan_type_ = type;
    return 1;
  }
  scan_type_ = 0xFFFF;
  link_api_.SetScanType(0);
  return 0;
}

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
  moxfio_AddRef(io);
  if (world_.io != nullptr) moxfio_Release(world_.io);
  world_.io = io;
}

int CBaseWork::UseBase(T_AVDB* database) {
  if (database == database_) return 1;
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
  SetScanType(scan_type_);
  bool ok = UseScanSet(0) == 1;
  return ok && records_ != nullptr ? 1 : 0;
}

int CBaseWork::UseScanSet(int index) {
  if (database_ == nullptr) return 0;
  const TScanSet* set = database_->GetScanSet(index);
  if (set == nullptr) return 0;
  scan_set_ = set;
  return 1;
}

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
  if (text == nullptr || text[0] == '\0') {
    list.clear();
    return 0;
  }
  try {
    list.push_back(StoredMask(text));
  } catch (const std::bad_alloc&) {
  }
  return static_cast<int>(list.size());
}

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
    uintptr_t used = stack_marker_ > now ? stack_marker_ - now : now - stack_marker_;
    if (used >= static_cast<uintptr_t>(stack_limit_)) {
      world_.callbacks.Call(ORV_CB_RESOURCE_LIMIT, static_cast<moxptr_t>(ORV_LIMIT_STACK));
      if (cancel_ == 0) cancel_ = 1;
      return true;
    }
  }
  return cancel_ != 0 || disk_full_;
}

bool CBaseWork::WriteAllowed(uint32_t bytes) {
  const uint32_t before = written_;
  uint64_t after = static_cast<uint64_t>(written_) + bytes;
  if (before == 0 || after > kGuardStep) {
    uint64_t free_bytes = 0;
    if (free_space_(world_.io, temp_path_, &free_bytes) && free_bytes < kMinFreeBytes) {
      disk_full_ = true;
      if (area_ != nullptr) area_->_RFlags |= ORV_RF_WRITE_REFUSED;
      return false;
    }
    after %= kGuardStep;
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
  stack_marker_ = reinterpret_cast<uintptr_t>(&marker);
  top_id_known_ = false;
  top_owner_known_ = false;
  image_cured_ = false;
  int result = Walk(object);
  top_id_known_ = false;
  top_owner_known_ = false;
  image_cured_ = false;
  stack_.Free();
  object->Handle = given;
  // What the walk wrote through the host's handle reaches its file here at
  // the latest; a write-back that fails there leaves the file as it was,
  // and the object is not cured.
  bool restore_failed = false;
  if (caller_handle_ != nullptr && !Cache_OrvCloseHandle(caller_handle_, nullptr, &restore_failed)) {
    if (restore_failed) {
      ReportLeftChanged(&object->RFlags);
    } else if (!report_only_ && (object->RFlags & ORV_RF_CURED) != 0) {
      object->RFlags = (object->RFlags & ~ORV_RF_CURED) | ORV_RF_NOT_CURED | ORV_RF_DISK_ERROR;
    }
  }
  caller_handle_ = nullptr;
  stack_marker_ = 0;
  report_only_ = false;
  return result;
}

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

void CBaseWork::RestoreReadOnly() {
  if (read_only_hold_ >= 0) {
    if (held_file_written_) {
      OrvRestoreReadOnly(read_only_hold_);
    } else {
      OrvGiveBackMode(read_only_hold_);
    }
  }
  read_only_hold_ = -1;
  held_file_written_ = false;
  if (area_ != nullptr) area_->AttributeCleared = 0;
}

void CBaseWork::Fold() {
  ORVScanObject* object = area_->Descriptor;
  if (report_only_) area_->_RFlags = Reportable(area_->_RFlags);
  if (object != nullptr) object->RFlags = Reportable(object->RFlags | area_->_RFlags);
}

bool CBaseWork::OpenObject(ORVScanObject* object, bool writing) {
  handle_borrowed_ = object->Handle != 0;
  if (handle_borrowed_) {
    // The caller's handle, or the temporary file of a member or unpacked
    // image; the walk never closes it. The caller's file at the top is the
    // one a delete may remove.
    handle_ = mox_ptr_cast<S_Handle>(object->Handle);
    if (!object_id_known_ && handle_ != nullptr && object->InArc == 0 && object->InPack == 0) {
      RecordObject(object, Cache_OrvGetFileId(handle_, &object_id_));
    }
  } else {
    const char* name = object->RealName != nullptr ? object->RealName : object->Name;
    uint32_t access = writing ? (MOX_GENERIC_READ | MOX_GENERIC_WRITE) : MOX_GENERIC_READ;
    if (object_id_known_) {
      handle_ = Cache_OrvReopenFile_Ctx(world_.cache, name, access, object_id_);
    } else {
      handle_ = Cache_OrvCreateFile_Ctx(world_.cache, name, access, writing ? 1 : 3, nullptr, MOX_OPEN_EXISTING, 0,
                                        nullptr);
      // A file whose identity cannot be read is not opened: every later
      // open of this walk checks it.
      if (handle_ != CacheInvalidHandle() && !Cache_OrvGetFileId(handle_, &object_id_)) {
        Cache_OrvCloseHandle(handle_);
        handle_ = CacheInvalidHandle();
      }
      if (handle_ != CacheInvalidHandle()) RecordObject(object, true);
    }
    if (handle_ == CacheInvalidHandle()) handle_ = nullptr;
  }
  area_->ObjectHandle = mox_ptr_value(handle_);
  return handle_ != nullptr;
}

void CBaseWork::RecordObject(ORVScanObject* object, bool known) {
  object_id_known_ = known;
  if (!known || !moxio::IsOnDisk(object_id_) || object->InArc != 0 || object->InPack != 0) return;
  top_id_ = object_id_;
  top_id_known_ = true;
  if (object_folder_ >= 0) return;
  // The folder is reached as the name reaches it, at the moment the file
  // was reached; a later swap of a folder on the way does not move it.
  const char* name = object->RealName != nullptr ? object->RealName : object->Name;
  const char* last = nullptr;
  const std::string folder = FolderOf(DiskPath(name), &last);
  object_folder_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  top_folder_ = object_folder_;
  // The owner of the file the name leads to in that folder, when that is
  // still the file that was opened: its later volumes must be its too.
  top_owner_known_ = false;
  struct stat info;
  if (object_folder_ >= 0 && last[0] != '\0' && fstatat(object_folder_, last, &info, 0) == 0 &&
      S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_dev) == object_id_.device &&
      static_cast<uint64_t>(info.st_ino) == object_id_.inode) {
    top_owner_ = static_cast<uint32_t>(info.st_uid);
    top_owner_known_ = true;
  }
}

S_Handle* CBaseWork::OpenVolume(const char* name) {
  if (top_folder_ < 0 || !top_owner_known_ || name == nullptr) return nullptr;
  const char* last = nullptr;
  const std::string folder = FolderOf(DiskPath(name), &last);
  if (last[0] == '\0') return nullptr;
  // The name must lead into the very folder that held the first volume;
  // its own name there is then looked at, never what a link there leads to.
  struct stat held, named, info;
  const int place = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const bool same = place >= 0 && fstat(place, &named) == 0 && fstat(top_folder_, &held) == 0 &&
                    named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  if (place >= 0) close(place);
  if (!same || fstatat(top_folder_, last, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint32_t>(info.st_uid) != top_owner_) {
    return nullptr;
  }
  // Only that file is opened, as that entry of the held folder (a link put
  // there by then is not followed), with or without /proc.
  const TOrvFileId id = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  S_Handle* volume = Cache_OrvOpenInFolder_Ctx(world_.cache, top_folder_, last, name, MOX_GENERIC_READ, id);
  return volume != CacheInvalidHandle() ? volume : nullptr;
}

bool CBaseWork::DeleteWalkedFile(const char* name) {
  if (object_folder_ < 0 || !object_id_known_) return false;
  const char* last = nullptr;
  FolderOf(DiskPath(name), &last);
  if (last[0] == '\0') return false;
  // The name itself, not what a link there leads to: a link named as the
  // object is not the walked file, and the file a link leads to lives in a
  // folder the name does not hold. Either is left alone.
  struct stat info;
  if (fstatat(object_folder_, last, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_dev) != object_id_.device ||
      static_cast<uint64_t>(info.st_ino) != object_id_.inode) {
    return false;
  }
  // Whoever could swap the name between the look and the removal may
  // change that folder, and could remove its entries as well.
  return unlinkat(object_folder_, last, 0) == 0;
}

bool CBaseWork::ScannedFileId(TOrvFileId* id) const {
  if (!top_id_known_ || id == nullptr) return false;
  *id = top_id_;
  return true;
}

bool CBaseWork::CloseOwnHandle(bool* restore_failed) {
  if (restore_failed != nullptr) *restore_failed = false;
  if (handle_ == nullptr || handle_borrowed_) return true;
  // Only a file that keeps bytes or a size the walk gave it was written: a
  // write-back that failed and was undone leaves its mode as it was too.
  bool changed = false;
  const bool ok = Cache_OrvCloseHandle(handle_, &changed, restore_failed);
  if (read_only_hold_ >= 0 && changed) held_file_written_ = true;
  return ok;
}

bool CBaseWork::CommitCure(ORVScanObject* object) {
  bool reached = true;
  bool restore_failed = false;
  if (object->Handle == 0) {
    reached = CloseOwnHandle(&restore_failed);
    handle_ = nullptr;
    area_->ObjectHandle = 0;
  } else if (object->InArc == 0 && object->InPack == 0) {
    reached = Cache_OrvCommit(handle_);
    restore_failed = !reached && Cache_OrvRestoreFailed(handle_);
  }
  if (!reached) {
    object->RFlags &= ~ORV_RF_CURED;
    if (restore_failed) {
      ReportLeftChanged(&area_->_RFlags);
    } else {
      // The file keeps what it had (the write-back is undone): the cure is
      // not one, and the failed write is what the host is told.
      area_->_RFlags = (area_->_RFlags & ~ORV_RF_CURED) | ORV_RF_NOT_CURED | ORV_RF_DISK_ERROR;
      world_.callbacks.Call(ORV_CB_RESOURCE_LIMIT, static_cast<moxptr_t>(ORV_LIMIT_WRITE));
    }
  }
  return reached;
}

void CBaseWork::GiveBack(S_Handle* handle) {
  if (handle != nullptr && !Cache_OrvRevert(handle) && Cache_OrvRestoreFailed(handle)) {
    ReportLeftChanged(area_ != nullptr ? &area_->_RFlags : nullptr);
  }
}

bool CBaseWork::CureWithinModuleReach() {
  int64_t size = 0;
  if (handle_ == nullptr || !Cache_OrvGetFileSizeEx(handle_, &size) || size <= kModuleReach) return true;
  world_.callbacks.Call(ORV_CB_RESOURCE_LIMIT, static_cast<moxptr_t>(ORV_LIMIT_OBJECT_SIZE));
  return false;
}

void CBaseWork::ReportLeftChanged(uint32_t* rflags) {
  if (rflags != nullptr) *rflags = (*rflags & ~ORV_RF_CURED) | ORV_RF_NOT_CURED | ORV_RF_DISK_ERROR;
  world_.callbacks.Call(ORV_CB_RESOURCE_LIMIT, static_cast<moxptr_t>(ORV_LIMIT_LEFT_CHANGED));
}

void CBaseWork::CloseObject(ORVScanObject* /*object*/) {
  CloseOwnHandle();
  handle_ = nullptr;
  handle_borrowed_ = false;
  area_->ObjectHandle = 0;
}

bool CBaseWork::ReopenForCure(ORVScanObject* object) {
  CloseObject(object);
  const char* name = object->RealName != nullptr ? object->RealName : object->Name;
  const uint32_t attributes = OrvGetFileAttributes_Ctx(world_.io, name);
  if ((attributes & MOX_ATTRIBUTE_READONLY) != 0 && read_only_hold_ < 0) {
    // Cleared on the file that was walked, held open to give it back.
    const int hold = object_id_known_ ? OrvClearReadOnlyOf_Ctx(world_.io, name, object_id_) : -1;
    if (hold < 0) return false;
    read_only_hold_ = hold;
    held_file_written_ = false;
    area_->AttributeCleared = 1;
  }
  return OpenObject(object, true);
}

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
    allocator_.blocks.FreeAll();
    allocator_.in_use = 0;
  }
}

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

int CBaseWork::CureFile(const RuntimeBase::R_File_Full* record) {
  ORVScanObject* object = area_->Descriptor;
  bool standard = record->link == 0;
  if (!CureWithinModuleReach()) {
    area_->_RFlags |= ORV_RF_NOT_CURED;
    standard = false;
  } else if (!standard) {
    int answer = link_api_.Call_Link(record->link, 1) & 0xFFFF;
    if (answer == 3) {
      area_->_RFlags |= ORV_RF_CURED;
      return 1;
    }
    if (answer == 4) {
      standard = true;
    } else if (answer == 5) {
      area_->_RFlags |= ORV_RF_INCURABLE;
    } else if (answer == 12) {
      area_->_RFlags |= ORV_RF_NOT_CURED;
    } else {
      area_->_RFlags |= ORV_RF_PROCESSING_ERROR;
    }
  }
  if (standard) {
    int answer = link_api_.CureStdFile(record->cure_method, record->cure);
    if (answer == 3) {
      area_->_RFlags |= ORV_RF_CURED;
      return 1;
    }
    area_->_RFlags |= answer == 5 ? ORV_RF_INCURABLE : ORV_RF_NOT_CURED;
  }
  if (world_.callbacks.Call(ORV_CB_ASK_DELETE, object) == ORV_ANSWER_DELETE) {
    area_->_RFlags |= ORV_RF_DELETE_REQUESTED;
    return 2;
  }
  return 0;
}

int CBaseWork::WalkFile(ORVScanObject* object) {
  uint32_t arc_offset = 0xFFFFFFFFu;
  if (object->Type == ORV_OBJECT_FILE_NO_CODE) {
    object->MFlags &= ~0x70000u;
    arc_offset = 0;
  }
  const bool top = object->InPack == 0 && object->InArc == 0;
  if (object->RealName != nullptr || object->Handle != 0) {
    char* slash = strrchr(area_->_Full_Name, '/');
    if (slash == nullptr) slash = strrchr(area_->_Full_Name, '\\');
    area_->_Name = slash != nullptr ? slash + 1 : area_->_Full_Name;
  } else {
    char* file_part = nullptr;
    OrvGetFullPathName_Ctx(world_.io, object->Name, sizeof(area_->_Full_Name), area_->_Full_Name, &file_part);
    area_->_Name = file_part != nullptr ? file_part : area_->_Full_Name;
    object->Attrib = OrvGetFileAttributes_Ctx(world_.io, area_->_Full_Name);
    if ((object->Attrib & MOX_ATTRIBUTE_DIRECTORY) != 0) {
      object->RFlags |= ORV_RF_CANNOT_OPEN | ORV_RF_NOT_PROCESSED;
      FinishObject(object, false);
      return cancel_;
    }
  }
  char* dot = strrchr(area_->_Name, '.');
  area_->_Ext = dot != nullptr ? dot : area_->_Name + strlen(area_->_Name);

  // Walk state of this object alone: the walks of its members and unpacked
  // images keep their own.
  int restarts = 0;
  bool false_alarm = false;
  int passes = 0;
  bool skip_records = false;
  const uint32_t select = object->MFlags & ORV_MF_SELECT_MASK;

restart:
  area_->_Sub_Type = 255;
  if (object->InPack == 0 && (object->MFlags & ORV_MF_EXCLUDE_MASKS) != 0 &&
      PassesMasks(exclude_, area_->_Name)) {
    object->RFlags |= ORV_RF_NOT_PROCESSED;
    FinishObject(object, false);
    return cancel_;
  }
  if (!OpenObject(object, false)) {
    object->RFlags |= ORV_RF_CANNOT_OPEN;
    FinishObject(object, false);
    return cancel_;
  }
  if ((object->MFlags & ORV_MF_DO_NOT_OPEN) != 0) {
    object->RFlags |= ORV_RF_NOT_OPENED;
    FinishObject(object, false);
    return cancel_;
  }
  {
    int64_t size = 0;
    Cache_OrvGetFileSizeEx(handle_, &size);
    if (size == 0) {
      FinishObject(object, false);
      return cancel_;
    }
    // A module names 32-bit positions: a larger object is shown as one of
    // kUnknownLength bytes (it is scanned, never cured).
    const uint32_t length = size > kModuleReach ? kUnknownLength : static_cast<uint32_t>(size);
    area_->_File_Length = length;
    if (top) bomb_detector_.Arm(BombBudget(length));
    memset(area_->_Header, 0, sizeof(area_->_Header));
    uint32_t done = 0;
    if (Cache_OrvSetFilePointer(handle_, 0, nullptr, 0) != 0 ||
        !Cache_OrvReadFile(handle_, area_->_Header, 64, &done, nullptr)) {
      object->RFlags |= ORV_RF_CANNOT_OPEN;
      FinishObject(object, false);
      return cancel_;
    }
  }
  world_.callbacks.Rotate(object);
  if (cancel_ != 0) {
    FinishObject(object, false);
    return cancel_;
  }
  if (object->InPack == 0 && select == ORV_MF_SELECT_INCLUDE && !PassesMasks(include_, area_->_Name)) {
    // Not matched against records, but its members are walked.
    object->RFlags |= ORV_RF_NOT_PROCESSED;
    return AfterEntries(object, 0, false, 0, nullptr, arc_offset, false);
  }
  Cache_OrvSetFilePointer(handle_, 0, nullptr, 0);
  if (object->InPack == 0) area_->_RFlags = 0;
  if (passes == 0 && (select == ORV_MF_SELECT_PROGRAMS || select == ORV_MF_SELECT_PROGRAM_BIT)) {
    int program = link_api_.IsProgram(area_, area_->_Ext);
    bool refused = select == ORV_MF_SELECT_PROGRAMS ? program == 0 : (program & 1) == 0;
    if (refused) {
      object->RFlags |= ORV_RF_NOT_PROCESSED;
      return AfterEntries(object, 0, false, 0, nullptr, arc_offset, false);
    }
  }
  int before = 0;
  {
    before = world_.callbacks.Call(ORV_CB_BEFORE_MATCH, object);
    if (cancel_ != 0) {
      FinishObject(object, false);
      return cancel_;
    }
    if ((before & ORV_SKIP_RECORDS) != 0) skip_records = true;
    if (skip_records) {
      object->RFlags |= ORV_RF_NOT_PROCESSED;
      return AfterEntries(object, before | ORV_SKIP_RECORDS, false, 0, nullptr, arc_offset, false);
    }
    if (world_.callbacks.Call(ORV_CB_PROCESS_NAME, object->Name) == ORV_ANSWER_SKIP) {
      object->RFlags |= ORV_RF_NOT_PROCESSED;
      FinishObject(object, false);
      return cancel_;
    }
  }
  ++passes;
  if (!link_api_.GetFirstEntry()) {
    FinishObject(object, false);
    return cancel_;
  }
  link_api_.Export_OrvExecSpecial();

  int entry = -1;
  const void* unpack_first = nullptr;
  {
    bool sectors_done = false;
    for (;;) {
      Fold();
      area_->_RFlags = 0;
      ++entry;
      world_.callbacks.Rotate(object);
      if (cancel_ != 0) break;
      if ((object->MFlags & ORV_MF_EVERY_ENTRY) != 0) object->Entry = static_cast<uint32_t>(entry);
      PrefixTables(false);
      const RuntimeBase::R_File_Full* record = static_cast<const RuntimeBase::R_File_Full*>(DoRecords(eRecFile));
      world_.callbacks.Rotate(object);
      if (cancel_ != 0) break;
      bool entry_unpack = false;
      if (record != nullptr) {
        area_->_RFlags = (area_->_RFlags | ORV_RF_DETECTED) & ~ORV_RF_CURED;
        object->RFlags &= ~ORV_RF_CURED;
        if (record->cure_method == 1 || record->cure_method == 2 || (record->cure_method == 0 && record->link == 0)) {
          area_->_RFlags |= ORV_RF_INCURABLE;
        }
        Fold();
        world_.callbacks.Call(ORV_CB_DETECTED, object);
        if (cancel_ != 0) break;
        int action = AskAction(object, false);
        if (object->InPack > 0 && (action == ORV_ANSWER_CURE || action == ORV_ANSWER_DELETE)) {
          // Inside an unpacked image nothing is cured; a delete answer
          // still asks for the packed program to go.
          area_->_RFlags |= ORV_RF_NOT_CURED;
          if (action == ORV_ANSWER_DELETE) area_->_RFlags |= ORV_RF_DELETE_REQUESTED;
          Fold();
          FinishObject(object, false);
          return cancel_;
        }
        if (action == ORV_ANSWER_CURE) {
          if (object->Handle == 0 && !ReopenForCure(object)) {
            area_->_RFlags |= ORV_RF_CANNOT_OPEN | ORV_RF_NOT_CURED;
            if (!OpenObject(object, false)) {
              Fold();
              FinishObject(object, false);
              return cancel_;
            }
          } else {
            int cured = CureFile(record);
            if (cured == 1) {
              // Cured only once all it wrote reached the file.
              if (!CommitCure(object)) {
                Fold();
                FinishObject(object, false);
                return cancel_;
              }
              if (restarts < kMaxRestarts) {
                area_->_RFlags &= ~(ORV_RF_SUSPICIOUS | ORV_RF_WARNING);
                Fold();
                world_.callbacks.Call(ORV_CB_CURED, object);
                ++restarts;
                CloseObject(object);
                goto restart;
              }
              // Cured again and again while the record still matches:
              // treated as a cure that did not help.
              area_->_RFlags = (area_->_RFlags & ~ORV_RF_CURED) | ORV_RF_NOT_CURED;
              object->RFlags &= ~ORV_RF_CURED;
              if (world_.callbacks.Call(ORV_CB_ASK_DELETE, object) == ORV_ANSWER_DELETE) {
                area_->_RFlags |= ORV_RF_DELETE_REQUESTED;
              }
              Fold();
              FinishObject(object, false);
              return cancel_;
            }
            // A cure that did not succeed leaves the file as it was, whatever
            // it wrote before it stopped.
            GiveBack(handle_);
            if (cured == 0) area_->_RFlags |= ORV_RF_NOT_CURED;
            Fold();
            FinishObject(object, false);
            return cancel_;
          }
        } else if (action == ORV_ANSWER_DELETE) {
          area_->_RFlags |= ORV_RF_DELETE_REQUESTED;
          Fold();
          FinishObject(object, false);
          return cancel_;
        }
      } else {
        if (!sectors_done && (area_->_Sub_Type & 0x30) == 0) {
          sectors_done = true;
          const RuntimeBase::R_Sector_Full* sector =
              static_cast<const RuntimeBase::R_Sector_Full*>(DoRecords(eRecSector));
          if (sector != nullptr) {
            area_->_RFlags = (area_->_RFlags | ORV_RF_DETECTED | ORV_RF_INCURABLE) & ~ORV_RF_CURED;
            Fold();
            world_.callbacks.Call(ORV_CB_DETECTED, object);
            int action = AskAction(object, false);
            if (action == ORV_ANSWER_CURE) {
              action = world_.callbacks.Call(ORV_CB_ASK_DELETE, object) == ORV_ANSWER_DELETE ? ORV_ANSWER_DELETE : -1;
              if (action == -1) area_->_RFlags |= ORV_RF_NOT_CURED;
            }
            if (action == ORV_ANSWER_DELETE) {
              area_->_RFlags |= ORV_RF_DELETE_REQUESTED;
              Fold();
              FinishObject(object, false);
              return cancel_;
            }
          }
        }
        if (entry == 0 && (object->MFlags & ORV_MF_UNPACK) != 0) {
          unpack_first = DoRecords(eRecUnpack);
          entry_unpack = unpack_first != nullptr;
        }
        if (!false_alarm) {
          if (CheckFalseAlarm()) {
            false_alarm = true;
            object->RFlags &= ~(ORV_RF_SUSPICIOUS | ORV_RF_WARNING);
          } else if ((object->MFlags & ORV_MF_HEURISTIC) != 0 && !entry_unpack &&
                     ((object->MFlags & ORV_MF_EVERY_ENTRY) != 0 ||
                      (area_->_RFlags & (ORV_RF_SUSPICIOUS | ORV_RF_WARNING)) == 0)) {
            Analyze();
          }
        }
        if (link_api_.Have_GetArchOffs() && arc_offset == 0xFFFFFFFFu) arc_offset = link_api_.GetArchOffs();
      }
      // Entry end.
      if ((object->MFlags & ORV_MF_DUMP_STATE) != 0 && top) world_.callbacks.Call(ORV_CB_DUMP_POINT, area_);
      Fold();
      if (entry_unpack) object->RFlags &= ~0x2Cu;
      if ((object->RFlags & ORV_RF_MODULE_BIT) != 0) {
        if ((object->RFlags & 0x0Du) != 0) {
          object->RFlags &= ~ORV_RF_MODULE_BIT;
        } else {
          world_.callbacks.Call(ORV_CB_RFLAGS_20, area_);
        }
      }
      area_->_RFlags = 0;
      if ((object->RFlags & ORV_RF_DETECTED) != 0 && (object->RFlags & 0x202u) == 0 &&
          (object->MFlags & ORV_MF_EVERY_ENTRY) == 0) {
        break;
      }
      const char* password = link_api_.GetPassword();
      if (password != nullptr) {
        world_.callbacks.Call(ORV_CB_PASSWORD, password);
        link_api_.ClearPassword();
      }
      if (!link_api_.GetNextEntry()) break;
    }
  }
  if (cancel_ != 0) {
    FinishObject(object, false);
    return cancel_;
  }
  return AfterEntries(object, before, true, entry, unpack_first, arc_offset, false_alarm);
}

int CBaseWork::AfterEntries(ORVScanObject* object, int before_answer, bool entries_ran, int entries,
                            const void* unpack_first, uint32_t arc_offset, bool false_alarm) {
  // Also for objects whose records were skipped: their members are walked
  // all the same, so the nesting bound must hold for them.
  if (IsDetected(object)) {
    FinishObject(object, false);
    return cancel_;
  }
  // The warning and suspicion bits that members brought in: those of its own
  // archive step and those of its unpacked image's.
  uint32_t member_warnings = 0;
  if (entries_ran) {
    if ((object->RFlags & ORV_RF_DETECTED) == 0 && (object->MFlags & ORV_MF_UNPACK) != 0) {
      if (entries > 0) {
        const void* again = DoRecords(eRecUnpack);
        if (again != nullptr && again != unpack_first) ProcessPacked(object, &member_warnings);
      }
      if ((object->RFlags & ORV_RF_DETECTED) == 0 && unpack_first != nullptr && cancel_ == 0) {
        if (entries > 0) link_api_.GetFirstEntry();
        ProcessPacked(object, &member_warnings);
      }
    }
    if (cancel_ != 0) {
      FinishObject(object, false);
      return cancel_;
    }
  }
  bool container = false;
  int archive = 0;
  const bool archive_step = (before_answer & ORV_SKIP_ARCHIVE) == 0;
  if (archive_step) {
    // An object whose records were skipped is classified by the modules'
    // first entry, which the extraction records need.
    if (!entries_ran) link_api_.GetFirstEntry();
    archive = ArchiveStep(object, arc_offset, &container, &member_warnings);
  }
  // An unpacked image is its program: what its members brought in goes to
  // the program's walk, which keeps it past the program's false alarm.
  if (object->InPack > 0 && image_member_warnings_ != nullptr) *image_member_warnings_ |= member_warnings;
  if (archive_step && (cancel_ != 0 || (object->RFlags & ORV_RF_DETECTED) != 0)) {
    FinishObject(object, container);
    return cancel_;
  }
  if (!entries_ran) {
    FinishObject(object, container);
    return cancel_;
  }
  if (archive == 0) {
    if (object->InPack > 0) {
      FinishObject(object, container);
      return cancel_;
    }
    if ((object->MFlags & ORV_MF_REDUNDANT) != 0) ProcessRedundant(object);
  }
  // The false alarm speaks of this object: it clears what its own entries
  // and its unpacked image (the same object) raised, not what its members
  // and its image's members, objects of their own, brought into its result.
  if (false_alarm) {
    object->RFlags = (object->RFlags & ~(ORV_RF_SUSPICIOUS | ORV_RF_WARNING)) | member_warnings;
  }
  if (object->InPack == 0) ReportWarnings(object);
  FinishObject(object, container);
  return cancel_;
}

int CBaseWork::CureSector(const RuntimeBase::R_Sector_Full* record) {
  int method = 2;
  uint16_t p1 = 0, p2 = 0;
  uint8_t p3 = 0;
  if ((area_->_RFlags & ORV_RF_DELETE_REQUESTED) == 0) {
    bool standard = record->link == 0;
    if (!standard) {
      int answer = link_api_.Call_Link(record->link, 1) & 0xFFFF;
      if (answer == 3) {
        area_->_RFlags |= ORV_RF_CURED;
        return 1;
      }
      if (answer == 12) {
        area_->_RFlags |= ORV_RF_NOT_CURED;
        return 0;
      }
      if (answer != 4 && answer != 5) {
        area_->_RFlags |= ORV_RF_PROCESSING_ERROR;
        return 0;
      }
      standard = answer == 4;
    }
    if (standard) {
      if ((record->class_a & area_->_Sub_Type) != 0) {
        method = record->class_a & 0x0F;
        p1 = record->cure_a1;
        p2 = record->cure_a2;
        p3 = record->cure_a3;
      } else if ((record->class_b & area_->_Sub_Type) != 0) {
        method = record->class_b & 0x0F;
        p1 = record->cure_b1;
        p2 = record->cure_b2;
        p3 = record->cure_b3;
      }
      if (method == 2) return 0;
    }
  }
  if (link_api_.CureStdSector(method, p1, p2, p3) == 3) {
    area_->_RFlags |= ORV_RF_CURED;
    return 1;
  }
  area_->_RFlags |= ORV_RF_NOT_CURED;
  return 0;
}

int CBaseWork::WalkSector(ORVScanObject* object) {
  uint16_t cx = 0;
  uint8_t dh = 0;
  if (!OrvGetDiskParam_Ctx(disk_, object->Drive, 0, &cx, &dh)) {
    object->RFlags |= ORV_RF_CANNOT_OPEN | ORV_RF_NOT_PROCESSED;
    FinishObject(object, false);
    return cancel_;
  }
  area_->_Disk_Max_CX = cx;
  area_->_Disk_Max_DH = dh;
  int before = world_.callbacks.Call(ORV_CB_BEFORE_MATCH, object);
  if ((before & ORV_SKIP_RECORDS) != 0 ||
      world_.callbacks.Call(ORV_CB_PROCESS_NAME, object->Name) == ORV_ANSWER_SKIP) {
    object->RFlags |= ORV_RF_NOT_PROCESSED;
    FinishObject(object, false);
    return cancel_;
  }
  area_->_Name = area_->_Full_Name;
  area_->_Ext = area_->_Full_Name + strlen(area_->_Full_Name);
  area_->_File_Length = 512;
  int restarts = 0;
  bool false_alarm = false;
  const bool every = (object->MFlags & ORV_MF_EVERY_ENTRY) != 0;
  bool restart = true;
  while (restart && cancel_ == 0) {
    restart = false;
    area_->_Sub_Type = 255;
    if (!link_api_.GetFirstEntry()) break;
    int entry = -1;
    for (;;) {
      area_->_RFlags = 0;
      ++entry;
      world_.callbacks.Rotate(object);
      if (cancel_ != 0) break;
      PrefixTables(true);
      const RuntimeBase::R_Sector_Full* record = static_cast<const RuntimeBase::R_Sector_Full*>(DoRecords(eRecSector));
      if (record != nullptr) {
        int method = 2;
        if ((record->class_a & area_->_Sub_Type) != 0) {
          method = record->class_a & 0x0F;
        } else if ((record->class_b & area_->_Sub_Type) != 0) {
          method = record->class_b & 0x0F;
        }
        area_->_RFlags = (area_->_RFlags | ORV_RF_DETECTED) & ~ORV_RF_CURED;
        if (method == 1 || method == 2 || (method == 0 && record->link == 0)) area_->_RFlags |= ORV_RF_INCURABLE;
        Fold();
        world_.callbacks.Call(ORV_CB_DETECTED, object);
        int action = AskAction(object, true);
        const bool may_restart = restarts < kMaxRestarts;
        if (action == ORV_ANSWER_CURE) {
          bool ask_delete = true;
          if (CureSector(record) == 1) {
            if (may_restart) {
              area_->_RFlags &= ~(ORV_RF_SUSPICIOUS | ORV_RF_WARNING);
              Fold();
              world_.callbacks.Call(ORV_CB_CURED, object);
              ++restarts;
              restart = true;
              ask_delete = false;
            } else {
              // Cured again and again while the record still matches: a
              // cure that did not help.
              area_->_RFlags = (area_->_RFlags & ~ORV_RF_CURED) | ORV_RF_NOT_CURED;
              object->RFlags &= ~ORV_RF_CURED;
            }
          }
          if (ask_delete && world_.callbacks.Call(ORV_CB_ASK_DELETE, object) == ORV_ANSWER_DELETE) {
            action = ORV_ANSWER_DELETE;
          }
        }
        if (action == ORV_ANSWER_DELETE) {
          area_->_RFlags |= ORV_RF_DELETE_REQUESTED;
          if (CureSector(record) == 1) {
            area_->_RFlags &= ~0x11Cu;
            object->RFlags &= ~0x11Cu;
            world_.callbacks.Call(ORV_CB_CURED, object);
            if (may_restart) {
              ++restarts;
              restart = true;
            }
          } else {
            area_->_RFlags |= ORV_RF_NOT_CURED;
          }
        } else if (action == ORV_ANSWER_SECTOR_HANDLED) {
          area_->_RFlags &= ~0x11Cu;
          Fold();
          object->RFlags &= ~ORV_RF_NOT_CURED;
          if (may_restart) {
            ++restarts;
            restart = true;
          }
        }
        if (restart) break;
      } else {
        if (!false_alarm && CheckFalseAlarm()) false_alarm = true;
        if (!false_alarm && (object->MFlags & ORV_MF_HEURISTIC) != 0 &&
            (every || (object->RFlags & (ORV_RF_SUSPICIOUS | ORV_RF_WARNING)) == 0)) {
          uint8_t sub_type = area_->_Sub_Type;
          area_->_Sub_Type = 1;
          Analyze();
          area_->_Sub_Type = sub_type;
        }
        Fold();
        if (!every) ReportWarnings(object);
      }
      if ((object->MFlags & ORV_MF_DUMP_STATE) != 0) world_.callbacks.Call(ORV_CB_DUMP_POINT, area_);
      if (!every) {
        Fold();
        break;
      }
      object->Entry = static_cast<uint32_t>(entry);
      object->RFlags |= (area_->_RFlags & ~ORV_RF_CONTAINER) | ORV_RF_CONTAINER;
      if ((object->RFlags & ORV_RF_NOT_CURED) != 0) world_.callbacks.Call(ORV_CB_NOT_CURED, object);
      world_.callbacks.Call(ORV_CB_OBJECT_DONE, object);
      if (!link_api_.GetNextEntry()) break;
    }
  }
  FinishObject(object, false);
  return cancel_;
}

int CBaseWork::WalkMemory(ORVScanObject* object) {
  int before = world_.callbacks.Call(ORV_CB_BEFORE_MATCH, object);
  if ((before & ORV_SKIP_RECORDS) != 0 ||
      world_.callbacks.Call(ORV_CB_PROCESS_NAME, object->Name) == ORV_ANSWER_SKIP) {
    object->RFlags |= ORV_RF_NOT_PROCESSED;
  }
  area_->_Name = area_->_Full_Name;
  area_->_Ext = area_->_Full_Name + strlen(area_->_Full_Name);
  area_->_File_Length = 0;
  // This platform's memory reader returns nothing, so the image holds no
  // memory control blocks and no memory record is ever walked.
  FinishObject(object, false);
  return cancel_;
}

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
  uint32_t length = Cache_OrvGetFileSize(handle_, nullptr);
  area_->_File_Length = length == 0xFFFFFFFFu ? 0 : length;
  uint32_t done = 0;
  Cache_OrvReadFile(handle_, area_->_Header, 64, &done, nullptr);
  Cache_OrvSetFilePointer(handle_, 0, nullptr, 0);
  if (link_api_.GetFirstEntry()) {
    while (sub_type_mask != 0 && (area_->_Sub_Type & sub_type_mask) == 0 && link_api_.GetNextEntry()) {
    }
  }
  CloseObject(object);
  restore();
  area_->Descriptor = nullptr;
  return 0;
}
constexpr int CBaseWork::kMaxRestarts;
