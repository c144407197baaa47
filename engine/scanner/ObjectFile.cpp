// The walked object's file: its open by name and the identity that every
// later open of the same walk holds to, the folder its name led into (for
// the delete at the end of its walk and the later volumes of a multi-volume
// archive), the write-back of a cure and the give-back of a cure that
// failed, and the read-only attribute cleared for a cure and given back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/moxio/OrvFile.h"
#include "engine/scanner/CBaseWork.h"

namespace {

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

}  // namespace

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
  if (packed_beyond_reach_ == 2) return false;
  if (packed_beyond_reach_ == 0 &&
      (handle_ == nullptr || !Cache_OrvGetFileSizeEx(handle_, &size) || size <= kModuleReach)) {
    return true;
  }
  if (packed_beyond_reach_ == 1) packed_beyond_reach_ = 2;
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
