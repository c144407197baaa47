// Looking inside objects: archives and other containers whose members an
// extraction module produces one at a time, packed programs that an unpack
// module expands, multi-volume archives, the redundancy scan that looks for
// file records at every position of a file, and the bomb detector's checks.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/avdb/BaseFileFormat.h"
#include "engine/moxio/OrvFile.h"
#include "engine/scanner/CBaseWork.h"

using namespace RuntimeBase;

namespace {

const uint32_t kArchiveHeader = 64;
const uint32_t kCopyBlock = 4096;
const uint32_t kWindowHalf = 16384;
const uint32_t kWindow = 2 * kWindowHalf;
const uint32_t kHashBuckets = 4096;
const int64_t kMinBombBudget = 100ll << 20;
const uint32_t kModuleErrorBits = 0x2E020;
const uint32_t kWriteErrorBits = ORV_RF_DISK_ERROR | ORV_RF_WRITE_REFUSED;

const char kTempPrefix[] = "ORV";

// The length modules are shown of the handle's file (0 for none).
uint32_t SizeOf(S_Handle* handle) {
  int64_t size = 0;
  return handle != nullptr && Cache_OrvGetFileSizeEx(handle, &size) ? CBaseWork::ModuleLength(size) : 0;
}

bool Truncate(S_Handle* handle) {
  return Cache_OrvSetFilePointer(handle, 0, nullptr, 0) == 0 && Cache_OrvSetEndOfFile(handle);
}

S_Handle* NewTempFile(TMoxCache* cache, const char* folder, char* name) {
  S_Handle* handle = Cache_OrvCreateTempFile_Ctx(cache, folder, kTempPrefix, name, 512);
  return handle == CacheInvalidHandle() ? nullptr : handle;
}

uint32_t MaskOfBits(uint8_t bits) {
  const uint32_t n = bits % 32;
  return n == 0 ? 0 : (n >= 16 ? 0xFFFFu : ((1u << n) - 1));
}

// _Name and _Ext of the work area for the full name in it.
void SplitFullName(CWorkArea* area) {
  char* slash = strrchr(area->_Full_Name, '/');
  area->_Name = slash != nullptr ? slash + 1 : area->_Full_Name;
  char* dot = strrchr(area->_Name, '.');
  area->_Ext = dot != nullptr ? dot : area->_Name + strlen(area->_Name);
}

// The object-describing fields of the work area, which nested walks
// overwrite.
struct TObjectState {
  uint8_t header[sizeof(CWorkArea::_Header)];
  char full_name[sizeof(CWorkArea::_Full_Name)];
  uint32_t name_at = 0;
  uint32_t ext_at = 0;
  uint32_t length = 0;
  uint16_t type = 0;
  uint8_t disk = 0, drive = 0, sub_type = 0;

  void Save(const CWorkArea* area) {
    memcpy(header, area->_Header, sizeof(header));
    memcpy(full_name, area->_Full_Name, sizeof(full_name));
    name_at = Offset(area, area->_Name);
    ext_at = Offset(area, area->_Ext);
    length = area->_File_Length;
    type = area->_Object_Type;
    disk = area->_Disk;
    drive = area->_Drive;
    sub_type = area->_Sub_Type;
  }
  void Restore(CWorkArea* area) const {
    memcpy(area->_Header, header, sizeof(header));
    memcpy(area->_Full_Name, full_name, sizeof(full_name));
    area->_Name = area->_Full_Name + name_at;
    area->_Ext = area->_Full_Name + ext_at;
    area->_File_Length = length;
    area->_Object_Type = type;
    area->_Disk = disk;
    area->_Drive = drive;
    area->_Sub_Type = sub_type;
  }
  static uint32_t Offset(const CWorkArea* area, const char* at) {
    const char* begin = area->_Full_Name;
    if (at == nullptr || at < begin || at > begin + sizeof(area->_Full_Name) - 1) return 0;
    return static_cast<uint32_t>(at - begin);
  }
};

// What one archive step keeps off the stack, which nesting deepens.
struct TArchiveWork {
  ORVScanObject member;
  char temp_name[512];
  TObjectState state;
};

struct TPackedWork {
  char image_name[512];
  char work_name[512];
};

}  // namespace

void OrvMemberName(char (&out)[512], const char* container, const char* member) {
  std::string m(member, strnlen(member, 511));
  if (m.size() > 488) m = m.substr(0, 482) + " ... ";
  std::string c(container, strnlen(container, 511));
  if (c.size() + m.size() > 495) c = c.substr(0, 488 - m.size()) + " ... ";
  std::string name = c + "/" + m;
  const size_t length = name.size() < 511 ? name.size() : 511;
  memcpy(out, name.data(), length);
  out[length] = '\0';
}

constexpr uint16_t CBaseWork::kMaxNesting;

int64_t CBaseWork::BombBudget(uint32_t object_length) {
  const int64_t budget = static_cast<int64_t>(object_length) * 100;
  return budget > kMinBombBudget ? budget : kMinBombBudget;
}

bool CBaseWork::IsDetected(ORVScanObject* object) {
  // The nesting bound holds whether or not the detector is armed.
  const bool deep = object->InPack > kMaxNesting || object->InArc > kMaxNesting;
  if (!deep && !bomb_detector_.Fired()) return false;
  bomb_detector_.Reset();
  cancel_ = 1;
  bomb_ = true;
  if (object->InArc == 0) {
    object->SuspicionName = TBombDetector::kName;
    object->RFlags |= ORV_RF_SUSPICIOUS;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Archives.

int CBaseWork::ArchiveStep(ORVScanObject* object, uint32_t arc_offset, bool* container,
                           uint32_t* member_warnings) {
  if ((object->RFlags & ORV_RF_DETECTED) != 0 && (object->RFlags & ORV_RF_CURED) == 0) return 0;
  if (handle_ == nullptr) return 0;
  std::unique_ptr<TObjectState> saved(new (std::nothrow) TObjectState);
  if (saved == nullptr) return 0;
  saved->Save(area_);
  const uint8_t* h = area_->_Header;
  const uint32_t magic = h[0] | (h[1] << 8);
  const bool executable = magic == 0x5A4D || magic == 0x4D5A;
  const uint32_t length = area_->_File_Length;
  uint64_t overlay = 0;
  if (executable) {
    const uint32_t last = h[2] | (h[3] << 8);
    const uint32_t pages = h[4] | (h[5] << 8);
    overlay = static_cast<uint64_t>(pages) * 512 + last;
    if (last != 0) overlay = overlay >= 512 ? overlay - 512 : 0;
  }
  int result = ProcessArchive(0, member_warnings);
  const bool more = (object->MFlags & 0xC20400u) != 0;
  if (result == 0 && executable && more && overlay != 0 && overlay < length && overlay != arc_offset &&
      (object->RFlags & ORV_RF_DETECTED) == 0 && cancel_ == 0) {
    saved->Restore(area_);
    result = ProcessArchive(static_cast<uint32_t>(overlay), member_warnings);
  }
  if (result == 0 && arc_offset != 0xFFFFFFFFu && arc_offset != 0 && (object->RFlags & ORV_RF_DETECTED) == 0 &&
      cancel_ == 0) {
    saved->Restore(area_);
    result = ProcessArchive(arc_offset, member_warnings);
  }
  saved->Restore(area_);
  Fold();
  if (result == 1 && !executable) *container = true;
  return result;
}

int CBaseWork::ProcessArchive(uint32_t offset, uint32_t* member_warnings) {
  ORVScanObject* container = area_->Descriptor;
  area_->_P_N = offset;
  int answer = world_.callbacks.Call(ORV_CB_ARCHIVE_CHECK, area_);
  area_->_P_N = 0;
  if (answer != 0) return answer;

  // The header sum guards against opening the same archive again.
  memset(area_->_Header, 0, kArchiveHeader);
  uint32_t done = 0;
  int64_t at = -1;
  if (!Cache_OrvSetFilePointerEx(handle_, offset, &at, 0) || at != offset) return 0;
  if (!Cache_OrvReadFile(handle_, area_->_Header, kArchiveHeader, &done, nullptr)) done = 0;
  Cache_OrvSetFilePointerEx(handle_, offset, nullptr, 0);
  if (done == 0) return 0;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kArchiveHeader; ++i) sum += area_->_Header[i];
  sum ^= area_->_File_Length - offset;
  if (sum != 0 && (sum == archive_sum_ || sum == container->ArchiveSum)) {
    container->RFlags |= ORV_RF_CONTAINER;
    return 2;
  }
  const R_Extract_Full* extractor = static_cast<const R_Extract_Full*>(DoRecords(eRecExtract));
  if (extractor == nullptr) return 0;
  container->ArchiveSum = sum;
  container->RFlags = (container->RFlags & ~ORV_RF_CONTAINER) | ORV_RF_ARCHIVE_EXTRACTED;
  const char* extractor_name = extractor->name != nullptr ? extractor->name : "";

  std::unique_ptr<TArchiveWork> work(new (std::nothrow) TArchiveWork);
  if (work == nullptr) return 0;
  ORVScanObject& member = work->member;
  member = *container;
  const uint32_t saved_rflags = area_->_RFlags;
  const moxptr_t saved_object = area_->ObjectHandle;
  const moxptr_t saved_p = area_->PHandle;
  area_->Descriptor = &member;
  area_->_RFlags &= ~ORV_RF_CONTAINER;
  member.RFlags &= ~ORV_RF_CONTAINER;
  {
    const char* name = container->VirusName;
    const uint32_t at = container->ArcOffset;
    container->VirusName = extractor_name;
    container->ArcOffset = offset;
    answer = world_.callbacks.Call(ORV_CB_ARCHIVE, container);
    world_.callbacks.Call(ORV_CB_PROCESS_NAME, container->Name);
    container->VirusName = name;
    container->ArcOffset = at;
  }
  int result = 0;
  const bool extract = answer == 0;
  if (extract) {
    area_->PHandle = area_->ObjectHandle;
    S_Handle* temp = NewTempFile(world_.cache, temp_path_, work->temp_name);
    if (temp == nullptr) {
      container->RFlags |= ORV_RF_DISK_ERROR;
    } else {
      area_->ObjectHandle = mox_ptr_value(temp);
      world_.callbacks.Call(ORV_CB_EXTRACT_START, area_);
      const bool has_cure = link_api_.HasCure(extractor->link);
      const bool embedded = strncmp(extractor_name, "Embe", 4) == 0;
      for (;;) {
        bomb_detector_.ResetCount();
        member = *container;
        member.RFlags = 0;
        area_->_RFlags = 0;
        Truncate(temp);
        size_t name_length = strnlen(container->Name, sizeof(container->Name) - 1);
        memcpy(area_->_Full_Name, container->Name, name_length);
        area_->_Full_Name[name_length] = '\0';
        SplitFullName(area_);
        area_->_File_Length = SizeOf(mox_ptr_cast<S_Handle>(area_->PHandle));
        area_->_P_N = 1;
        answer = link_api_.Call_Link(extractor->link, 0) & 0xFFFF;
        uint32_t& flags = area_->_RFlags;
        if (answer == 3 || ((answer == 0 || answer == 1) && (flags & ORV_RF_WRITE_REFUSED) != 0)) {
          flags |= kWriteErrorBits;
        }
        if ((answer == 0 || answer == 1) && (flags & kModuleErrorBits) == 0) {
          if (answer == 1) {
            container->RFlags = Reportable(container->RFlags | flags);
            const char* name = container->VirusName;
            container->VirusName = extractor_name;
            world_.callbacks.Call(ORV_CB_DAMAGED, container);
            container->VirusName = name;
            result = 1;
          }
        } else {
          if ((flags & kModuleErrorBits) != 0) container->RFlags = Reportable(container->RFlags | flags);
          result = 1;
          break;
        }
        const uint32_t size = SizeOf(temp);
        if (size == 0 && (flags & ORV_RF_REPORT_UNWALKED) == 0) {
          if (answer == 0 && cancel_ == 0) continue;
          break;
        }
        world_.callbacks.Call(ORV_CB_MEMBER_EXTRACTED, area_);
        if ((container->MFlags & ORV_MF_DUMP_STATE) != 0) {
          Cache_OrvFlush(temp);
          Cache_OrvFlush(mox_ptr_cast<S_Handle>(area_->PHandle));
          if (area_->VHandle != 0) Cache_OrvFlush(mox_ptr_cast<S_Handle>(area_->VHandle));
          world_.callbacks.Call(ORV_CB_FLUSH_MEMBER, area_);
        }
        if (cancel_ != 0) {
          result = 1;
          break;
        }
        member = *container;
        member.Type = ORV_OBJECT_FILE;
        member.Disk = 0;
        member.Drive = 0;
        member.RealName = nullptr;
        member.RFlags = 0;
        member.InArc = static_cast<uint16_t>(container->InArc + 1);
        member.InPack = 0;
        member.Handle = mox_ptr_value(temp);
        member.Size = size;
        member.ArchiveSum = archive_sum_;
        area_->_Zip_Name[sizeof(area_->_Zip_Name) - 1] = '\0';
        OrvMemberName(member.Name, container->Name, area_->_Zip_Name);
        const uint16_t aflags = area_->_AFlags;
        if ((flags & ORV_RF_REPORT_UNWALKED) != 0) {
          // Reported without being walked.
          world_.callbacks.Call(ORV_CB_OBJECT_BEGIN, &member);
          member.RFlags = Reportable(member.RFlags | flags);
          world_.callbacks.Call(ORV_CB_OBJECT_DONE, &member);
          if (answer != 0) break;
          continue;
        }
        bool walk;
        if (has_cure && embedded) {
          member.RFlags |= ORV_RF_EMBEDDED;
          walk = true;
        } else {
          walk = world_.callbacks.Call(ORV_CB_BEFORE_WALK, area_) == 0;
        }
        if (walk) Walk(&member);
        archive_sum_ = member.ArchiveSum;
        area_->_AFlags = aflags;
        area_->Descriptor = &member;
        area_->ObjectHandle = mox_ptr_value(temp);
        // A member cured in its temporary copy leaves the archive as it was:
        // for the archive it is a member not cured, which the archive's own
        // cure (its extractor's, when it has one) may still cure on disk.
        uint32_t brought = member.RFlags & ~(ORV_RF_CONTAINER | ORV_RF_EMBEDDED | ORV_RF_MODULE_BIT);
        if ((brought & ORV_RF_CURED) != 0) brought = (brought & ~ORV_RF_CURED) | ORV_RF_NOT_CURED;
        container->RFlags = Reportable(container->RFlags | brought);
        *member_warnings |= member.RFlags & (ORV_RF_SUSPICIOUS | ORV_RF_WARNING);
        if ((member.RFlags & ORV_RF_DETECTED) != 0) {
          container->VirusName = member.VirusName;
        } else if ((member.RFlags & ORV_RF_WARNING) != 0) {
          container->WarningName = member.WarningName;
          container->VirusName = member.WarningName;
        } else if ((member.RFlags & ORV_RF_SUSPICIOUS) != 0) {
          container->SuspicionName = member.SuspicionName;
          container->VirusName = member.SuspicionName;
        }
        if ((member.RFlags & (ORV_RF_DETECTED | ORV_RF_NOT_CURED)) == (ORV_RF_DETECTED | ORV_RF_NOT_CURED) &&
            container->InArc == 0) {
          break;
        }
        if (cancel_ != 0) {
          result = 1;
          break;
        }
        if (answer != 0) break;
      }
      Cache_OrvCloseHandle(temp);
    }
  }
  for (S_Handle* volume : volumes_) Cache_OrvCloseHandle(volume);
  volumes_.clear();
  area_->Descriptor = container;
  area_->_RFlags = saved_rflags;
  area_->ObjectHandle = saved_object;
  area_->PHandle = saved_p;

  // A member that could not be cured: the extractor cures the archive,
  // unless the walk was asked only to report (the member's mark stays a
  // report, and nothing is asked of the host).
  if (extract && !report_only_) {
    if ((container->RFlags & ORV_RF_NOT_CURED) != 0 && link_api_.HasCure(extractor->link)) {
      if (container->Handle == 0 && !ReopenForCure(container)) {
        area_->_RFlags |= ORV_RF_CANNOT_OPEN;
        OpenObject(container, false);
      }
      int cured = kCureNotDone;
      if (container->InArc == 0 && handle_ != nullptr && CureWithinModuleReach()) {
        area_->_File_Length = SizeOf(handle_);
        cured = link_api_.Call_Link(extractor->link, 1) & 0xFFFF;
      }
      // Cured once what the extractor wrote reached the archive; otherwise
      // the archive is given back what it held.
      if (cured == kCureDone && container->InPack == 0 && !CommitCure(container)) {
        cured = kCureNotDone;
      } else if (cured != kCureDone) {
        GiveBack(handle_);
      }
      if (handle_ == nullptr && container->Handle == 0) OpenObject(container, false);
      if (cured == kCureDone) {
        container->RFlags = (container->RFlags | ORV_RF_CURED) & ~ORV_RF_NOT_CURED;
        // An unpacked image is cured in memory only: its program is
        // reported cured once the image is written over it (ProcessPacked).
        if (container->InPack > 0) {
          image_cured_ = true;
        } else {
          world_.callbacks.Call(ORV_CB_CURED, container);
        }
      } else {
        if (cured == kCureImpossible) {
          area_->_RFlags |= ORV_RF_INCURABLE;
        } else {
          area_->_RFlags |= ORV_RF_NOT_CURED;
          world_.callbacks.Call(ORV_CB_NOT_CURED, container);
        }
        if (world_.callbacks.Call(ORV_CB_ASK_DELETE, container) == ORV_ANSWER_DELETE) {
          area_->_RFlags |= ORV_RF_DELETE_REQUESTED;
        }
      }
      result = 0;
    }
  }
  const char* name = container->VirusName;
  const uint32_t entry = container->Entry;
  container->VirusName = extractor_name;
  container->Entry = offset;
  world_.callbacks.Call(ORV_CB_ARCHIVE_DONE, container);
  container->VirusName = name;
  container->Entry = entry;
  return result;
}

int CBaseWork::NextVolume() {
  ORVScanObject* object = Object();
  if (object == nullptr || object->InArc > 0 || world_.cache == nullptr) return 0;
  area_->_Full_Name[sizeof(area_->_Full_Name) - 1] = '\0';
  S_Handle* next = OpenVolume(area_->_Full_Name);
  if (next == nullptr) return 0;
  try {
    volumes_.push_back(next);
  } catch (const std::bad_alloc&) {
    Cache_OrvCloseHandle(next);
    return 0;
  }
  S_Handle* previous = mox_ptr_cast<S_Handle>(area_->PHandle);
  if (world_.callbacks.Call(ORV_CB_NEXT_VOLUME, static_cast<moxptr_t>(0)) == 0) {
    // Only volumes opened here are closed; the first is the walk's object.
    for (size_t i = 0; i < volumes_.size(); ++i) {
      if (volumes_[i] == previous) {
        Cache_OrvCloseHandle(previous);
        volumes_.erase(volumes_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  area_->PHandle = mox_ptr_value(next);
  area_->_File_Length = SizeOf(next);
  size_t length = strnlen(area_->_Full_Name, sizeof(object->Name) - 1);
  memcpy(object->Name, area_->_Full_Name, length);
  object->Name[length] = '\0';
  return 1;
}

// ---------------------------------------------------------------------------
// Packed programs.

int64_t CBaseWork::Copy_File(S_Handle* target, S_Handle* source) {
  uint8_t buffer[kCopyBlock];
  if (target == nullptr || source == nullptr) return -1;
  if (Cache_OrvSetFilePointer(source, 0, nullptr, 0) != 0 || !Truncate(target)) return -1;
  int64_t copied = 0;
  for (;;) {
    uint32_t done = 0;
    if (!Cache_OrvReadFile(source, buffer, sizeof(buffer), &done, nullptr)) return -1;
    if (done == 0) break;
    uint32_t written = 0;
    if (!Cache_OrvWriteFile(target, buffer, done, &written, nullptr) || written != done) return -1;
    copied += done;
    world_.callbacks.Rotate(static_cast<moxptr_t>(0));
    if (cancel_ != 0) return -1;
  }
  return copied;
}

namespace {

// Writes the source over the named file, which must still be the file
// `expected` identifies (Cache_OrvReopenFile_Ctx): nothing is ever created,
// and another file at the name is left as it is.
bool X_OrvMoveFile(TMoxCache* cache, const char* name, const TOrvFileId& expected, S_Handle* source,
                   bool* restore_failed) {
  *restore_failed = false;
  S_Handle* target = Cache_OrvReopenFile_Ctx(cache, name, MOX_GENERIC_WRITE, expected);
  if (target == CacheInvalidHandle()) return false;
  uint8_t buffer[kCopyBlock];
  bool ok = Cache_OrvSetFilePointer(target, 0, nullptr, 0) == 0 && Cache_OrvSetEndOfFile(target) &&
            Cache_OrvSetFilePointer(source, 0, nullptr, 0) == 0;
  while (ok) {
    uint32_t done = 0;
    ok = Cache_OrvReadFile(source, buffer, sizeof(buffer), &done, nullptr);
    if (!ok || done == 0) break;
    uint32_t written = 0;
    ok = Cache_OrvWriteFile(target, buffer, done, &written, nullptr) && written == done;
  }
  // A copy that stopped is not written back: the file keeps what it had.
  if (!ok && !Cache_OrvRevert(target)) *restore_failed = Cache_OrvRestoreFailed(target);
  bool failed_at_close = false;
  const bool closed = Cache_OrvCloseHandle(target, nullptr, &failed_at_close);
  if (failed_at_close) *restore_failed = true;
  return closed && ok;
}

}  // namespace

int CBaseWork::ProcessPacked(ORVScanObject* object, uint32_t* member_warnings) {
  if (cancel_ != 0) return 0;
  const R_Unpack_Full* packer = static_cast<const R_Unpack_Full*>(DoRecords(eRecUnpack));
  if (packer == nullptr) return 0;
  const char* packer_name = packer->name != nullptr ? packer->name : "";
  Cache_OrvSetFilePointer(handle_, 0, nullptr, 0);
  {
    const char* name = object->VirusName;
    object->VirusName = packer_name;
    area_->_RFlags &= ~ORV_RF_SUSPICIOUS;
    Fold();
    world_.callbacks.Call(ORV_CB_PACKED, object);
    object->VirusName = name;
    object->RFlags &= ~0x400u;
  }
  std::unique_ptr<TPackedWork> work(new (std::nothrow) TPackedWork);
  if (work == nullptr) return 0;
  std::unique_ptr<TObjectState> saved(new (std::nothrow) TObjectState);
  if (saved == nullptr) return 0;
  saved->Save(area_);
  const moxptr_t saved_object = area_->ObjectHandle;
  const moxptr_t saved_p = area_->PHandle;
  area_->PHandle = area_->ObjectHandle;
  S_Handle* work_file = nullptr;  // made here
  S_Handle* image = nullptr;
  int result = 0;
  bool ready = true;
  if (area_->VHandle != 0) {
    S_Handle* v = mox_ptr_cast<S_Handle>(area_->VHandle);
    Truncate(v);
  } else {
    work_file = NewTempFile(world_.cache, temp_path_, work->work_name);
    if (work_file == nullptr) ready = false;
    else area_->VHandle = mox_ptr_value(work_file);
  }
  if (ready) image = NewTempFile(world_.cache, temp_path_, work->image_name);
  if (image != nullptr) {
    area_->ObjectHandle = mox_ptr_value(image);
    bomb_detector_.ResetCount();
    world_.callbacks.Call(ORV_CB_UNPACK_START, area_);
    Truncate(image);
    area_->_P_N = 1;
    int answer = link_api_.Call_Link(packer->link, 0) & 0xFFFF;
    if (answer == 1 && (area_->_RFlags & ORV_RF_DISK_ERROR) != 0) answer = 3;
    if (answer == 0 || answer == 1 || answer == 3) {
      if (answer == 3 || (area_->_RFlags & ORV_RF_WRITE_REFUSED) != 0) area_->_RFlags |= kWriteErrorBits;
      const uint32_t size = SizeOf(image);
      bool go = size != 0;
      if (answer == 1 && (area_->_RFlags & ORV_RF_WRITE_REFUSED) == 0) {
        const char* name = object->VirusName;
        object->VirusName = packer_name;
        world_.callbacks.Call(ORV_CB_DAMAGED, object);
        object->VirusName = name;
        if (size == saved->length) go = false;
      }
      if (go) {
        const size_t name_length = strnlen(packer_name, sizeof(area_->_Zip_Name) - 1);
        memcpy(area_->_Zip_Name, packer_name, name_length);
        area_->_Zip_Name[name_length] = '\0';
        world_.callbacks.Call(ORV_CB_UNPACKED, area_);
        if ((object->MFlags & ORV_MF_DUMP_STATE) != 0) {
          Cache_OrvFlush(image);
          Cache_OrvFlush(mox_ptr_cast<S_Handle>(area_->VHandle));
          Cache_OrvFlush(mox_ptr_cast<S_Handle>(area_->PHandle));
          world_.callbacks.Call(ORV_CB_FLUSH_UNPACKED, area_);
        }
        const uint32_t former = object->RFlags;
        // The image's walk leaves its own result bits in _RFlags; they
        // reach the program only through `inner`, as the walk's end turned
        // them (a delete request there is not one for the program).
        const uint32_t work_rflags = area_->_RFlags;
        uint32_t inner = 0;
        bool cure_owed = false;  // the image's walk cured it and did not report it
        const int outer_beyond = packed_beyond_reach_;
        if (world_.callbacks.Call(ORV_CB_BEFORE_WALK, area_) == 0) {
          const moxptr_t handle = object->Handle;
          const uint16_t in_pack = object->InPack;
          const uint16_t type = object->Type;
          const uint8_t disk = object->Disk, drive = object->Drive;
          object->Handle = mox_ptr_value(image);
          object->RFlags = 0;
          object->InPack = static_cast<uint16_t>(in_pack + 1);
          object->Type = ORV_OBJECT_FILE;
          object->Disk = 0;
          object->Drive = 0;
          uint32_t* outer_warnings = image_member_warnings_;
          image_member_warnings_ = member_warnings;
          const bool outer_cured = image_cured_;
          image_cured_ = false;
          // A program that modules cannot reach whole is not cured: no cure
          // runs in its image (nor in the images inside it), and the image
          // is not written over it (below).
          int64_t program_size = 0;
          if (outer_beyond == 0 && handle_ != nullptr && Cache_OrvGetFileSizeEx(handle_, &program_size) &&
              program_size > kModuleReach) {
            packed_beyond_reach_ = 1;
          }
          Walk(object);
          cure_owed = image_cured_;
          image_cured_ = outer_cured;
          image_member_warnings_ = outer_warnings;
          inner = object->RFlags;
          object->Handle = handle;
          object->InPack = in_pack;
          object->Type = type;
          object->Disk = disk;
          object->Drive = drive;
          object->RFlags = former;
          area_->_RFlags = work_rflags;
        }
        saved->Restore(area_);
        area_->ObjectHandle = mox_ptr_value(image);
        if (report_only_) {
          // A scan asked only to report writes nothing: an image that a
          // module repaired stays in its temporary file, and the program,
          // as it is on disk, is no cure.
          inner &= ~ORV_RF_CURED;
          cure_owed = false;
        }
        if ((inner & ORV_RF_CURED) == 0) {
          object->RFlags = former | inner;
        } else {
          // Cured inside: the cured image replaces the packed program. Only
          // an image written over the program is a cure; otherwise the
          // program is not cured, as a file whose cure cannot be written.
          bool written = false;
          // An image repaired while it was checked is not written over a
          // program that modules cannot reach whole.
          const bool reachable = CureWithinModuleReach();
          if (!reachable) {
            // Refused (578 with 5): the program stays as it is.
          } else if (object->Handle != 0) {
            // The copy is checked against what was to be copied, the
            // image's length, which the program then has, and counts once
            // it reached the file; a copy that failed is undone.
            const uint32_t image_length = SizeOf(image);
            written = Copy_File(handle_, image) == static_cast<int64_t>(image_length);
            if (written) {
              written = Cache_OrvCommit(handle_);
              if (!written && Cache_OrvRestoreFailed(handle_)) ReportLeftChanged(&area_->_RFlags);
            } else {
              GiveBack(handle_);
            }
            if (written) saved->length = image_length;
          } else {
            const char* name = object->RealName != nullptr ? object->RealName : object->Name;
            // The attribute is cleared and given back, and the image
            // written, on the program that was walked only.
            CloseObject(object);
            const uint32_t attributes = OrvGetFileAttributes_Ctx(world_.io, name);
            const int hold = (attributes & MOX_ATTRIBUTE_READONLY) != 0 && object_id_known_
                                 ? OrvClearReadOnlyOf_Ctx(world_.io, name, object_id_)
                                 : -1;
            bool restore_failed = false;
            written =
                object_id_known_ && X_OrvMoveFile(world_.cache, name, object_id_, image, &restore_failed);
            if (restore_failed) ReportLeftChanged(&area_->_RFlags);
            // A program the image was written over is read-only again; one
            // left as it was keeps its mode.
            if (written) {
              OrvRestoreReadOnly(hold);
            } else {
              OrvGiveBackMode(hold);
            }
            if (OpenObject(object, false)) {
              area_->_File_Length = SizeOf(handle_);
              saved->length = area_->_File_Length;
            } else {
              area_->_RFlags |= ORV_RF_CANNOT_OPEN | ORV_RF_NOT_CURED;
            }
          }
          if (!written) {
            area_->_RFlags |= reachable ? ORV_RF_CANNOT_OPEN | ORV_RF_NOT_CURED : ORV_RF_NOT_CURED;
            inner &= ~ORV_RF_CURED;
          }
          object->RFlags |= former | inner;
          if (written && cure_owed) {
            // Written into an outer image only: still owed to the program.
            if (object->InPack > 0) {
              image_cured_ = true;
            } else {
              world_.callbacks.Call(ORV_CB_CURED, object);
            }
          }
        }
        // The walk leaves this program's image; within an outer program's,
        // what 578 said there stays said.
        if (outer_beyond == 0) packed_beyond_reach_ = 0;
        result = 1;
      }
    }
    Cache_OrvCloseHandle(image);
  }
  if (work_file != nullptr) {
    Cache_OrvCloseHandle(work_file);
    area_->VHandle = 0;
  }
  saved->Restore(area_);
  area_->ObjectHandle = handle_ != nullptr ? mox_ptr_value(handle_) : saved_object;
  area_->PHandle = saved_p;
  const char* name = object->VirusName;
  object->VirusName = packer_name;
  world_.callbacks.Call(ORV_CB_UNPACK_DONE, object);
  object->VirusName = name;
  object->RFlags &= ~0x400u;
  return result;
}

// ---------------------------------------------------------------------------
// The redundancy scan.

void CBaseWork::FreeHashTable() {
  delete hash_table_;
  hash_table_ = nullptr;
}

bool CBaseWork::BuildHashTable() {
  if (hash_table_ != nullptr) return true;
  if (records_ == nullptr) return false;
  try {
    std::unique_ptr<THashTable> table(new THashTable);
    table->buckets.resize(kHashBuckets);
    table->words.assign(0x10000, 0);
    const TRecordType& type = kRecordTypes[eRecFile];
    auto add = [&](const uint8_t* shorts, const uint8_t* fulls, uint32_t count) {
      for (uint32_t i = 0; i < count; ++i) {
        const R_File_Short* s = reinterpret_cast<const R_File_Short*>(shorts + static_cast<size_t>(i) * type.short_size);
        const R_File_Full* f = reinterpret_cast<const R_File_Full*>(fulls + static_cast<size_t>(i) * type.full_size);
        if (s->length < 8 || f->link != 0 || f->offset2 >= 5120) continue;
        table->buckets[s->value & 0xFFF].push_back(THashEntry{s, f});
        const uint32_t mask = MaskOfBits(s->mask_bits);
        for (uint32_t word = s->value & mask; word < 0x10000; ++word) {
          if ((word & mask) == (s->value & mask)) table->words[word] = 1;
          if (mask == 0xFFFF) break;
        }
      }
    };
    for (uint32_t bit = 1; bit <= 128; bit <<= 1) {
      const TRecordsSlice* slice = records_->GetSlice(eRecFile, bit);
      if (slice == nullptr) continue;
      if (slice->merged) {
        if (slice->shorts != nullptr && slice->fulls != nullptr) add(slice->shorts, slice->fulls, slice->total);
      } else {
        for (const TBaseRecords_S& r : slice->files) {
          if (r.shorts != nullptr && r.fulls != nullptr) add(r.shorts, r.fulls, r.count);
        }
      }
    }
    hash_table_ = table.release();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int CBaseWork::ProcessRedundant(ORVScanObject* object) {
  if (!BuildHashTable() || handle_ == nullptr) return 0;
  const uint32_t length = SizeOf(handle_);
  area_->_File_Length = length;
  uint8_t* page = area_->_Page_C;
  memset(page, 0, kWindow);
  uint32_t done = 0;
  if (Cache_OrvSetFilePointer(handle_, 0, nullptr, 0) != 0) return 0;
  Cache_OrvReadFile(handle_, page, kWindow, &done, nullptr);
  const std::vector<std::vector<THashEntry>>& table = hash_table_->buckets;
  const uint8_t* accepted = hash_table_->words.data();
  uint32_t window = 0;
  for (uint32_t position = 0; position < length; ++position, ++window) {
    if (window >= kWindowHalf) {
      memmove(page, page + kWindowHalf, kWindowHalf);
      memset(page + kWindowHalf, 0, kWindowHalf);
      Cache_OrvReadFile(handle_, page + kWindowHalf, kWindowHalf, &done, nullptr);
      window -= kWindowHalf;
      world_.callbacks.Rotate(object);
      if (cancel_ != 0) return 0;
    }
    const uint32_t word = page[window] | (page[window + 1] << 8);
    if (accepted[word] == 0) continue;
    const std::vector<THashEntry>& bucket = table[word & 0xFFF];
    for (size_t i = bucket.size(); i-- > 0;) {
      const R_File_Short* s = bucket[i].short_record;
      const R_File_Full* f = bucket[i].full_record;
      const uint32_t mask = MaskOfBits(s->mask_bits);
      if ((word & mask) != (s->value & mask)) continue;
      if (CalcSum(page + window, s->length) != f->sum1) continue;
      // The second range is read only inside the window.
      const int64_t second = static_cast<int64_t>(window) + f->offset2 - s->offset;
      if (second < 0 || second + f->length2 > kWindow) continue;
      if (CalcSum(page + second, f->length2) != f->sum2) continue;
      object->VirusName = f->name;
      area_->_RFlags |= ORV_RF_DETECTED;
      Fold();
      world_.callbacks.Call(ORV_CB_DETECTED, object);
      // Asked as for any detection: the scan's action answers first, and a
      // scan asked only to report asks nothing.
      const int action = AskAction(object, false);
      if (action == ORV_ANSWER_CURE) area_->_RFlags |= ORV_RF_NOT_CURED;
      if (action == ORV_ANSWER_DELETE) area_->_RFlags |= ORV_RF_DELETE_REQUESTED;
      Fold();
      return 1;
    }
    if (cancel_ != 0) return 0;
  }
  return 0;
}
