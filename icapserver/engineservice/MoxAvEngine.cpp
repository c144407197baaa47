/*
 * Drives the engine through its life: construction brings the process-wide modules up in numbered
 * stages, a load builds the database and then a scanner on it, and a scan hands the scanner a
 * descriptor and converts the bits it returns. A scan runs PrepareScan, BeginScan, the scanner and
 * EndScan in that order; in between, current_result_ and current_flags_ are set for the nested
 * callbacks. state_ decides which operations are admitted, and last_error_ holds the first
 * problem. The allocator and io_ point to the notifier inside impl_, so teardown reverses the
 * start-up.
 */
#include "icapserver/engineservice/MoxAvEngine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/avdb/T_AVDB.h"
#include "engine/datatree/DataTree.h"
#include "engine/moxio/MoxScanIO.h"
#include "engine/moxio/TMoxFileIO.h"
#include "engine/moxstd/moxmem.h"
#include "engine/scanner/CBaseWork.h"
#include "engine/sign/SignFile.h"
#include "icapserver/engineservice/BaseSets.h"
#include "icapserver/engineservice/MoxAvEngineImp.h"

namespace {

// Objects of this size and more are refused: the scanner's sizes and
// positions are 32-bit and signed.
const int64_t kMaxObjectSize = INT64_C(0x80000000);

// The vendor key file: its root and the node of the keys.
const uint32_t kVndRootId = 0x1080004u;
const uint32_t kVndKeysId = 0x6A080009u;

void* EngineAlloc(size_t size, void* /*context*/) { return mox_allocate_memory(size); }
void EngineFree(void* block, void* /*context*/) { mox_free_memory(block); }

// Callback trampolines of the facade's triple.
int FacadeCallback(OrvCallbackEx_Context_s* context, uint32_t code, moxptr_t argument) {
  // The context is the facade pointer that LoadAVbases put into the callback triple. The call is
  // virtual, so a subclass override receives the code.
  if (context == nullptr) return 0;
  return reinterpret_cast<MoxAvEngine*>(context)->orv_engine_callback(code, argument);
}

int FacadeRotate(OrvCallbackEx_Context_s* context, moxptr_t argument) {
  if (context == nullptr) return 0;
  return reinterpret_cast<MoxAvEngine*>(context)->orv_engine_callback_rotate(argument);
}

MoxAVerror::moxerror_t StatError(int error) {
  switch (error) {
    case EACCES:
      return MoxAVerror::ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return MoxAVerror::FILE_NOT_FOUND;
    default:
      return MoxAVerror::UNEXPECTED;
  }
}

}  // namespace

// ---- construction and modules ----

MoxAvEngine::MoxAvEngine() : name_buffer_(8192, '\0') {
  if (InitializeModules()) IcapServer::moxmonitor_init_reginfo(&monitor_);
}

// The scanner and database go before the modules they run on. The vendor keys are mox allocator
// blocks, so they must be freed while impl_ still lists them and the allocator is up.
MoxAvEngine::~MoxAvEngine() {
  DestroyEngine();
  if (impl_ != nullptr) impl_->VndDestroy();
  state_ = STATE_NONE;
  FinalizeModules();
  IcapServer::moxmonitor_free_reginfo(&monitor_);
}

// stage_ counts the steps done. A continue goes on to the next step, while a break leaves the
// switch for the failure path below it. If moxfio_Create fails at stage 4, for example,
// FinalizeModules undoes 4, 3, 2 and 1: the globals, the notifier, impl_ and the allocator.
bool MoxAvEngine::InitializeModules() {
  for (;;) {
    switch (stage_) {
      case 0:
        if (libmoxmem_Initialize() == 0) break;
        stage_ = 1;
        continue;
      case 1:
        impl_ = new (std::nothrow) TPrivateImpl();
        if (impl_ == nullptr) break;
        stage_ = 2;
        continue;
      case 2:
        moxmem_set_notifier(&impl_->notifier);
        impl_->notifier.BindTo(this);
        stage_ = 3;
        continue;
      case 3:
        if (Moxdb_InitGlobals() == 0) break;
        stage_ = 4;
        continue;
      case 4:
        io_ = moxfio_Create();
        if (io_ == nullptr) break;
        stage_ = 5;
        continue;
      case 5:
        moxfio_set_notifier(io_, &impl_->notifier);
        stage_ = 6;
        return true;
      default:
        FinalizeModules();
        SetLastError(MoxAVerror::UNEXPECTED);
        return false;
    }
    FinalizeModules();
    SetLastError(MoxAVerror::NO_MEMORY);
    return false;
  }
}

// Case n undoes the step that raised stage_ to n, so a partial start and a full one share this
// loop. The notifier has to be detached at 6 and 3 before stage 2 deletes impl_, which contains
// it.
void MoxAvEngine::FinalizeModules() {
  for (; stage_ > 0; --stage_) {
    switch (stage_) {
      case 6:
        moxfio_set_notifier(io_, nullptr);
        break;
      case 5:
        moxfio_Release(io_);
        io_ = nullptr;
        break;
      case 4:
        Moxdb_FinitGlobals();
        break;
      case 3:
        // The allocator's notifier is process-wide: another facade may have put its own there
        // since, and that one must stay.
        if (moxmem_get_notifier() == &impl_->notifier) moxmem_set_notifier(nullptr);
        impl_->notifier.BindTo(nullptr);
        break;
      case 2:
        delete impl_;
        impl_ = nullptr;
        break;
      case 1:
        libmoxmem_Finalize();
        break;
      default:
        stage_ = 1;  // outside 0 to 6: nothing known to undo
        break;
    }
  }
  stage_ = 0;
}

void MoxAvEngine::DestroyEngine() {
  // The scanner was created on the database, so it goes first.
  Moxei_Destroy(ei_);
  ei_ = nullptr;
  Moxdb_Destroy(db_);
  db_ = nullptr;
}

// ---- error state ----

void MoxAvEngine::SetLastError(MoxAVerror::moxerror_t code) const {
  // Later codes are dropped, so a general one does not hide the cause: if a callback records
  // CORRUPTED_BASE during a load, the UNEXPECTED that LoadAVbases sets afterwards has no effect.
  if (last_error_ == MoxAVerror::NO_ERROR) last_error_ = code;
}

void MoxAvEngine::ResetLastError() const {
  last_error_ = MoxAVerror::NO_ERROR;
  if (impl_ != nullptr) impl_->notifier.Reset();
}

bool MoxAvEngine::IsScanUnreliable() const { return impl_ != nullptr && impl_->notifier.IsScanUnreliable(); }

bool MoxAvEngine::CheckCall(bool ready, const void* argument) const {
  if (!ready) {
    SetLastError(MoxAVerror::NOT_READY);
    return false;
  }
  if (argument == nullptr) {
    SetLastError(MoxAVerror::INVALID_ARGUMENT);
    return false;
  }
  return true;
}

// ---- loading ----

bool MoxAvEngine::LoadAVbases(const char* folder, avbases_set_t set) {
  ResetLastError();
  libav::TBaseSets sets;
  sets.Load(io_, folder);  // missing, unsigned or faulty: the built-in sets stay
  if (!sets.Validate()) {
    SetLastError(MoxAVerror::CORRUPTED_BASE);
    return false;
  }
  const char* name = nullptr;
  switch (set) {
    case AVBASES_STANDARD:
      name = "standard";
      break;
    case AVBASES_EXTENDED:
    case AVBASES_EXTENDED2:
      name = "extended";
      break;
    default:
      SetLastError(MoxAVerror::UNEXPECTED);
      return false;
  }
  libav::TBasesetDescription* found = sets.Find(name);
  if (found == nullptr) {
    SetLastError(MoxAVerror::CORRUPTED_BASE);
    return false;
  }
  printf("Loading bases: %s\n", found->BaseList.c_str());
  fflush(stdout);
  return LoadAVbases(folder, found->BaseList.c_str(), libavdefs::AVDB_LOAD_TWOPASS);
}

bool MoxAvEngine::LoadAVbases(const char* folder, const char* setFile, libavdefs::avdb_load_mode_t mode) {
  ResetLastError();
  // Checked before anything is destroyed: callbacks run nested in a load or scan, and a load
  // started from one would free the scanner still in use further up the stack.
  if (IsEngineBusy()) {
    SetLastError(MoxAVerror::BUSY);
    return false;
  }
  DestroyEngine();
  state_ = STATE_NONE;
  const MoxCallbackTriple triple = {FacadeCallback, FacadeRotate, reinterpret_cast<OrvCallbackEx_Context_s*>(this)};
  if (Moxdb_Create(&db_, &triple, io_) == 0) {
    SetLastError(MoxAVerror::UNEXPECTED);
    return false;
  }
  if (Do_LoadAVbases(folder, setFile, mode) && Moxei_Create(&ei_, db_) != 0 && Moxei_Activate(ei_) != 0)
    return true;
  // A load that fails after the bases were read still leaves no half-built
  // engine behind, and says so.
  DestroyEngine();
  SetLastError(MoxAVerror::UNEXPECTED);
  return false;
}

bool MoxAvEngine::Do_LoadAVbases(const char* folder, const char* setFile, libavdefs::avdb_load_mode_t mode) {
  ResetLastError();
  if (db_ == nullptr) {
    SetLastError(MoxAVerror::NOT_READY);
    return false;
  }
  state_ = STATE_LOADING;
  // The vendor keys count as extra signers of base files, so they must be in place before
  // Moxdb_LoadBase runs.
  VndInit(folder, "orv.vnd");
  const MoxOptionWord load_mode[5] = {static_cast<MoxOptionWord>(mode == libavdefs::AVDB_LOAD_TWOPASS ? 3 : 1), 0, 0,
                                      0, 0};
  if (Moxdb_Setopt(db_, MOXDB_OPT_LOADMODE, load_mode) != MOX_OPT_OK) {
    state_ = STATE_NONE;
    SetLastError(MoxAVerror::UNEXPECTED);
    return false;
  }
  cb_base_load();
  if (Moxdb_LoadBase(db_, folder, setFile) == 0) {
    state_ = STATE_NONE;
    SetLastError(MoxAVerror::UNEXPECTED);
    return false;
  }
  // A successful return is not enough: callbacks during the load may have recorded an error. The
  // code was reset on entry, so one found here belongs to this load.
  if (last_error_ != MoxAVerror::NO_ERROR) {
    state_ = STATE_NONE;
    return false;
  }
  state_ = STATE_READY;
  const std::string verdicts = std::string(folder != nullptr ? folder : "") + "/verdicts.ini";
  if (impl_->verdicts.Load(io_, verdicts.c_str()) != TMoxVerdicts::LOAD_OK) impl_->verdicts.UseDefaults();
  return true;
}

bool MoxAvEngine::LoadAVscanset(const char* folder, const char* setFile, int* id) {
  ResetLastError();
  if (id == nullptr) {
    SetLastError(MoxAVerror::INVALID_ARGUMENT);
    return false;
  }
  // The < lets a scanning engine pass too, whereas UseAVscanset, which takes the id stored here
  // and switches the scanner, insists on the ready state.
  if (db_ == nullptr || state_ < STATE_READY) {
    SetLastError(MoxAVerror::NOT_READY);
    return false;
  }
  if (Moxdb_LoadScanSet(db_, folder, setFile, id) != 0) return true;
  SetLastError(MoxAVerror::UNEXPECTED);
  return false;
}

bool MoxAvEngine::UseAVscanset(int id) {
  ResetLastError();
  if (IsEngineBusy()) {
    SetLastError(MoxAVerror::BUSY);
    return false;
  }
  if (ei_ == nullptr || state_ != STATE_READY) {
    SetLastError(MoxAVerror::NOT_READY);
    return false;
  }
  return Moxei_UseScanSet(ei_, id) != 0;
}

const MoxAvEngine::base_info_t* MoxAvEngine::GetBaseInfo() const {
  ResetLastError();
  // The returned pointer is never null, so a caller learns from LastError that no database is
  // loaded. The reset above discards an earlier error, which must be read before this call.
  if (state_ == STATE_NONE) SetLastError(MoxAVerror::NOT_READY);
  return &base_info_;
}

const MoxVirusClass* MoxAvEngine::GetVirusClass(const char* virusName) const {
  if (impl_ == nullptr) return &TMoxVerdicts::kUnmatched;
  return &impl_->verdicts.Resolve(virusName);
}

// ---- vendor keys ----

void MoxAvEngine::VndInit(const char* folder, const char* fileName) {
  if (impl_ == nullptr || fileName == nullptr) return;
  // The key file belongs to the bases: it is looked for in their folder,
  // never in whatever folder the process happens to run in.
  std::string path = fileName;
  // An absolute name is taken as it is; with folder /srv/bases, orv.vnd becomes
  // /srv/bases/orv.vnd.
  if (folder != nullptr && *folder != '\0' && fileName[0] != '/') path = std::string(folder) + "/" + fileName;
  impl_->VndInit(io_, path.c_str());
}

void MoxAvEngine::VndDestroy() {
  if (impl_ != nullptr) impl_->VndDestroy();
}

uint32_t MoxAvEngine::VendorKeyCount() const { return impl_ != nullptr ? static_cast<uint32_t>(impl_->KeyCount()) : 0; }

void MoxAvEngine::TPrivateImpl::VndDestroy() {
  for (uint8_t* key : keys_) mox_free_memory(key);
  keys_.clear();
}

void MoxAvEngine::TPrivateImpl::VndInit(TMoxFileIO* io, const char* path) {
  QVDT_LibraryContext_s* reader = nullptr;
  DATA_LibraryContext_s* data = nullptr;
  if (QVDT_Init_Library(&reader, EngineAlloc, EngineFree, nullptr, io) == 0 || reader == nullptr) return;
  if (DATA_Init_Library(&data, EngineAlloc, EngineFree, nullptr) == 0 || data == nullptr) {
    QVDT_Deinit_Library(&reader);
    return;
  }
  // Up to here a failure keeps the keys of an earlier call. From here on they are gone, so a file
  // that is missing, badly signed or of another kind leaves the list empty.
  VndDestroy();
  DATA_Node* root = nullptr;
  // The order matters: the signature is checked (0 means it holds) before the content is parsed,
  // so a file that fails it is not deserialized. The mask drops the top bit of the root's id, so
  // 0x81080004 matches as well as 0x01080004.
  if (sign_check_file(io, path, 1, nullptr, 0, 0) == 0 && QVDT_Deserialize(reader, path, &root) != 0 &&
      root != nullptr && (DATA_Get_Id(root, nullptr) & 0x7FFFFFFFu) == kVndRootId) {
    const uint32_t key_path[] = {kVndKeysId, 0};
    DATA_Node* node = DATA_Find(root, key_path);
    DATA_Property* keys = node != nullptr ? DATA_Find_Prop(node, nullptr, 0) : nullptr;
    const uint32_t count = keys != nullptr ? PROP_Arr_Count(keys) : 0;
    for (uint32_t i = 0; i < count; ++i) {
      // The first call, without a buffer, yields the item's size and the second fills the block.
      // An empty item, a failed allocation or a differing size ends the loop, and the keys
      // gathered before it stay.
      const unsigned size = PROP_Arr_Get_Items(keys, i, nullptr, 0);
      uint8_t* blob = size > 0 ? static_cast<uint8_t*>(mox_allocate_memory(size)) : nullptr;
      if (blob == nullptr) break;
      if (PROP_Arr_Get_Items(keys, i, blob, size) != size) {
        mox_free_memory(blob);
        break;
      }
      keys_.push_back(blob);
    }
  }
  // Also reached with a tree whose root id did not match. It has to be released while both
  // libraries are still open.
  if (root != nullptr) DATA_Remove(reader->data != nullptr ? reader->data : data, root, nullptr);
  DATA_Deinit_Library(&data);
  QVDT_Deinit_Library(&reader);
}

// ---- objects ----

bool MoxAvEngine::OpenStat(const char* path, bool device) {
  struct stat st;
  if (stat(path, &st) != 0) {
    SetLastError(StatError(errno));
    return false;
  }
  if (device) {
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
      SetLastError(MoxAVerror::INVALID_ARGUMENT);
      return false;
    }
    return true;
  }
  // The scanner reads with 32-bit sizes and positions: a larger object
  // would be scanned through wrapped numbers, or not at all.
  if (!S_ISREG(st.st_mode) || static_cast<int64_t>(st.st_size) >= kMaxObjectSize) {
    // Directories, pipes and sockets land here too. By size, 2147483647 bytes still pass and
    // 2147483648 are refused.
    SetLastError(MoxAVerror::INVALID_ARGUMENT);
    return false;
  }
  return true;
}

MoxAvEngine::TFileDescription* MoxAvEngine::OpenFile(const char* path) {
  ResetLastError();
  if (!CheckCall(impl_ != nullptr, path)) return nullptr;
  if (!OpenStat(path, false)) return nullptr;
  // No file is opened and the path is not copied: the caller's string must live until the scan has
  // used it.
  impl_->description.name = path;
  return &impl_->description;
}

MoxAvEngine::TFileDescription* MoxAvEngine::OpenDevice(const char* path) {
  ResetLastError();
  if (!CheckCall(impl_ != nullptr, path)) return nullptr;
  MoxOptionWord sector[1] = {0};
  if (Moxei_Getopt(ei_, MOXEI_OPT_SECTORIO, sector) != MOX_OPT_OK || sector[0] == 0) {
    SetLastError(MoxAVerror::UNEXPECTED);
    return nullptr;
  }
  if (!OpenStat(path, true)) return nullptr;
  if (!moxsio_setup_disk_device(mox_ptr_cast<TMoxScanIO>(sector[0]), path)) {
    SetLastError(StatError(errno));
    return nullptr;
  }
  impl_->description.name = path;
  return &impl_->description;
}

MoxAvEngine::TFileDescription* MoxAvEngine::OpenShm(moxio::TShmScanParams& params) {
  if (impl_ == nullptr) {
    SetLastError(MoxAVerror::NOT_READY);
    return nullptr;
  }
  // The whole address, in the width the file layer parses back.
  snprintf(impl_->description.shm_name, sizeof(impl_->description.shm_name), "shm://0x%0*" PRIXPTR,
           static_cast<int>(sizeof(void*) * 2), static_cast<uintptr_t>(mox_ptr_value(&params)));
  // On a 64-bit build the name takes 8 characters of prefix, 16 digits and the terminator, 25 of
  // the 32 bytes. Unlike a path, it lies in the description itself.
  impl_->description.name = impl_->description.shm_name;
  return &impl_->description;
}

// ---- scanning ----

uint32_t MoxAvEngine::ScanModeOf(unsigned long flags) {
  uint32_t mode = ORV_MF_SELECT_ALL;
  // This assigns where the lines below add, so it has to stay ahead of them.
  // MOX_SCAN_STOP_AT_FIRST gets no mode bit; BeginScan keeps it in current_flags_.
  if (flags & MOX_SCAN_ARCHIVES) mode = ORV_MF_EXTRACT | ORV_MF_SELECT_ALL;
  if (flags & MOX_SCAN_PACKED) mode |= ORV_MF_UNPACK;
  if (flags & MOX_SCAN_ANY_ARCHIVE) mode |= ORV_MF_ANY_ARCHIVE_SUBTYPE;
  if (flags & MOX_SCAN_MAIL_BASES) mode |= ORV_MF_MAIL_BASES;
  if (flags & MOX_SCAN_PLAIN_MAIL) mode |= ORV_MF_MAIL_PLAIN;
  if (flags & MOX_SCAN_REPORT) mode |= 0x100000;
  if (flags & MOX_SCAN_HEURISTIC) mode |= ORV_MF_HEURISTIC;
  if (flags & MOX_SCAN_ASK) mode |= 0x4000;
  if (flags & MOX_SCAN_CURE) mode |= ORV_MF_ACTION_CURE;
  if (flags & MOX_SCAN_DELETE) mode |= ORV_MF_ACTION_DELETE;
  if (flags & MOX_SCAN_KEEP_MEMBERS) mode |= ORV_MF_KEEP_MEMBER_DELETE;
  return mode;
}

unsigned MoxAvEngine::ConvertRetFlags(unsigned rflags) const {
  unsigned flags = 0;
  if (rflags & ORV_RF_DETECTED) flags |= MOX_RESULT_DETECTED;
  // The cure is judged by counting names: two detected and one cured give MOX_RESULT_PARTLY_CURED.
  // Without a current result both counts are 0, which gives MOX_RESULT_CURED. The facade does not
  // clear the lists, so a result passed in again without clear() is judged by its old names too.
  if ((rflags & ORV_RF_DETECTED) && (rflags & ORV_RF_CURED)) {
    const size_t detected = current_result_ != nullptr ? current_result_->detected.size() : 0;
    const size_t cured = current_result_ != nullptr ? current_result_->cured.size() : 0;
    flags |= detected == cured ? MOX_RESULT_CURED : MOX_RESULT_PARTLY_CURED;
  }
  if (rflags & ORV_RF_NOT_CURED) flags |= MOX_RESULT_NOT_CURED;
  if (rflags & ORV_RF_WARNING) flags |= MOX_RESULT_WARNING;
  if (rflags & ORV_RF_SUSPICIOUS) flags |= MOX_RESULT_SUSPICIOUS;
  if (rflags & (0x400 | ORV_RF_REPORT_UNWALKED)) flags |= MOX_RESULT_NOT_WALKED;
  if (rflags & ORV_RF_MODULE_BIT) flags |= MOX_RESULT_MODULE;
  if (rflags & ORV_RF_DELETED) flags |= MOX_RESULT_DELETED;
  if (rflags & (ORV_RF_DISK_ERROR | ORV_RF_CANNOT_OPEN)) flags |= MOX_RESULT_READ_ERROR;
  if (rflags & (ORV_RF_PROCESSING_ERROR | 0x2000 | 0x100000 | ORV_RF_BAD_TYPE)) flags |= MOX_RESULT_PROCESSING_ERROR;
  // The notifier's marks count as well, so the flag can be set when the scanner's own bits show
  // nothing.
  if ((rflags & (ORV_RF_WRITE_REFUSED | ORV_RF_MEMORY_REFUSED)) || IsScanUnreliable()) flags |= MOX_RESULT_UNRELIABLE;
  return flags;
}

bool MoxAvEngine::ScanAsFile(TFileDescription* object, unsigned long flags, unsigned* flagsOut,
                             scan_result_t* result) {
  return ScanAs_Subtype(object, flags, flagsOut, result, -1);
}

bool MoxAvEngine::ScanAsScript(TFileDescription* object, unsigned long flags, unsigned* flagsOut,
                               scan_result_t* result) {
  return ScanAs_Subtype(object, flags, flagsOut, result, 32);
}

bool MoxAvEngine::PrepareScan(TFileDescription* object, int scanType) {
  ResetLastError();
  // A null object and an object without a name both become INVALID_ARGUMENT. Requiring STATE_READY
  // also refuses a scan started from a callback of a running one, with NOT_READY.
  if (!CheckCall(ei_ != nullptr && state_ == STATE_READY, object != nullptr ? object->name : nullptr)) return false;
  IcapServer::moxmonitor_register(&monitor_);
  // The mask keeps 16 bits: -1, which file and device scans pass, becomes 0xFFFF, and the 32 of
  // ScanAsScript stays 32. Setting it before each scan replaces the previous type.
  const MoxOptionWord type[1] = {static_cast<MoxOptionWord>(static_cast<uint32_t>(scanType) & 0xFFFF)};
  if (Moxei_Setopt(ei_, MOXEI_OPT_SCANTYPE, type) != MOX_OPT_OK) {
    SetLastError(MoxAVerror::UNEXPECTED);
    return false;
  }
  return true;
}

void MoxAvEngine::BeginScan(scan_result_t* result, unsigned long flags) {
  state_ = STATE_SCANNING;
  current_result_ = result;
  current_flags_ = static_cast<uint32_t>(flags);
}

bool MoxAvEngine::EndScan(uint32_t rflags, scan_result_t* result, unsigned* flagsOut) {
  moxfio_cleanup_memory_files(io_);
  // Converted while the current result is set: the cure test counts its names.
  const unsigned converted = ConvertRetFlags(rflags);
  state_ = STATE_READY;
  // The pointer may lead to a local of the calling scan method, so it must not stay set after the
  // scan.
  current_result_ = nullptr;
  current_flags_ = 0;
  result->flags = converted;
  if (flagsOut != nullptr) *flagsOut = converted;
  // A detection is not an error: an infected object can give true with MOX_RESULT_DETECTED in the
  // flags.
  return last_error_ == MoxAVerror::NO_ERROR;
}

bool MoxAvEngine::ScanAs_Subtype(TFileDescription* object, unsigned long flags, unsigned* flagsOut,
                                 scan_result_t* result, int scanType) {
  if (!PrepareScan(object, scanType)) return false;
  scan_result_t internal;
  if (result == nullptr) result = &internal;
  ORVScanObject descriptor;
  memset(&descriptor, 0, sizeof(descriptor));
  descriptor.Type = ORV_OBJECT_FILE;
  descriptor.MFlags = ScanModeOf(flags);
  snprintf(descriptor.Name, sizeof(descriptor.Name), "%s", object->name);
  BeginScan(result, flags);
  Moxei_ProcessObject(ei_, &descriptor);  // problems arrive through callbacks and RFlags
  const bool ok = EndScan(descriptor.RFlags, result, flagsOut);
  object_name_ = "";
  return ok;
}

bool MoxAvEngine::ScanAsDevice(TFileDescription* object, unsigned long flags, unsigned* flagsOut,
                               scan_result_t* result) {
  if (!PrepareScan(object, -1)) return false;
  scan_result_t internal;
  if (result == nullptr) result = &internal;
  // The archive, packed, mail and delete flags have no effect on a device scan.
  uint32_t mode = ORV_MF_SELECT_ALL;
  if (flags & MOX_SCAN_REPORT) mode = 0x100000 | ORV_MF_SELECT_ALL;
  if (flags & MOX_SCAN_HEURISTIC) mode |= ORV_MF_HEURISTIC;
  if (flags & MOX_SCAN_ASK) mode |= 0x4000;
  if (flags & MOX_SCAN_CURE) mode |= ORV_MF_ACTION_CURE;
  ORVScanObject descriptor;
  memset(&descriptor, 0, sizeof(descriptor));
  descriptor.MFlags = mode;
  BeginScan(result, flags);
  descriptor.Type = ORV_OBJECT_MBR;
  snprintf(descriptor.Name, sizeof(descriptor.Name), "Master boot record of %s", object->name);
  Moxei_ProcessObject(ei_, &descriptor);
  // RFlags is kept: the result describes both areas.
  descriptor.Type = ORV_OBJECT_BOOT;
  snprintf(descriptor.Name, sizeof(descriptor.Name), "Boot record of %s", object->name);
  Moxei_ProcessObject(ei_, &descriptor);
  return EndScan(descriptor.RFlags, result, flagsOut);
}

bool MoxAvEngine::CancelScan() {
  // With one thread, a scan is running here when a callback makes the call. The scanner is asked
  // to stop, and the scan method still goes through EndScan afterwards.
  if (state_ == STATE_SCANNING && ei_ != nullptr) {
    Moxei_CancelProcessObject(ei_, 1);
    return true;
  }
  SetLastError(MoxAVerror::NOT_READY);
  return false;
}

// ---- inter-scan context ----

bool TMoxInterscanData::Allocate(uint32_t bytes) {
  if (bytes == 0) {
    delete[] buffer;
    buffer = nullptr;
    capacity = 0;
  } else if (bytes >= capacity) {
    // Allocated before the old block is freed, so a failure leaves the record untouched. With a
    // capacity of 100, a request for 99 reuses the buffer and one for 100 replaces it.
    uint8_t* fresh = new (std::nothrow) uint8_t[bytes];
    if (fresh == nullptr) return false;
    delete[] buffer;
    buffer = fresh;
    capacity = bytes;
  }
  size = 0;
  return true;
}

bool MoxAvEngine::ExportInterscanContext(TMoxInterscanData* data) const {
  if (!CheckCall(ei_ != nullptr, data)) return false;
  if (data->buffer != nullptr) {
    // size goes in as the room available and comes back as the size of the data; the comparison
    // with the capacity rejects an answer that exceeds it.
    unsigned size = data->capacity;
    if (Moxei_Get_InterscanData(ei_, data->buffer, &size) != 0 && size <= data->capacity) {
      data->SetDataSize(size);
      return true;
    }
  }
  // No buffer, or too small: ask for the size, then fetch.
  unsigned needed = 0;
  if (Moxei_Get_InterscanData(ei_, nullptr, &needed) == 0 || !data->Allocate(needed)) return false;
  unsigned size = data->capacity;
  // With needed at 0 Allocate has freed the buffer, so the fetch is skipped and the export
  // succeeds with an empty record, which ImportInterscanContext accepts.
  if (needed > 0 && (Moxei_Get_InterscanData(ei_, data->buffer, &size) == 0 || size > data->capacity)) return false;
  data->SetDataSize(needed > 0 ? size : 0);
  return true;
}

bool MoxAvEngine::ImportInterscanContext(const TMoxInterscanData* data) {
  if (!CheckCall(ei_ != nullptr, data)) return false;
  if (data->buffer == nullptr) return true;  // nothing to restore
  return Moxei_Set_InterscanData(ei_, data->buffer, data->size) != 0;
}

// ---- limits and context ----

bool MoxAvEngine::SetRLimit_MaxMemfiles(long bytes) {
  moxfio_set_max_memfiles_size(io_, bytes);
  return true;
}

unsigned long MoxAvEngine::GetRLimit_MaxMemfiles() const { return moxfio_get_max_memfiles_size(io_); }

bool MoxAvEngine::SetRLimit_TempDisk_MinFree(unsigned long bytes) {
  moxfio_set_temp_disk_min_free(io_, bytes);
  return true;
}

unsigned long MoxAvEngine::GetRLimit_TempDisk_MinFree() const { return moxfio_get_temp_disk_min_free(io_); }

bool MoxAvEngine::SetRLimit_ScanMemory(unsigned long bytes) {
  if (ei_ == nullptr) return false;
  // The limit is read back as a signed int, so 0x80000000 and more are passed on as 0, while
  // 0x7FFFFFFF goes through unchanged.
  return Moxei_Set_MaxScanMemory(ei_, bytes >= 0x80000000ul ? 0u : static_cast<unsigned>(bytes)) != 0;
}

unsigned long MoxAvEngine::GetRLimit_ScanMemory() const {
  int bytes = 0;
  if (Moxei_Get_MaxScanMemory(ei_, &bytes) == 0) return 0;
  // The step through unsigned prevents sign extension: where long has 64 bits, -1 becomes
  // 0xFFFFFFFF and not 0xFFFFFFFFFFFFFFFF.
  return static_cast<unsigned long>(static_cast<unsigned>(bytes));
}

bool MoxAvEngine::SetFileIO(TMoxFileIO* io) {
  if (io == nullptr) return false;
  if (io == io_) return true;
  // The facade takes a reference of its own, which FinalizeModules or the next change of context
  // gives back; the caller's reference remains the caller's.
  moxfio_AddRef(io);
  if (io_ != nullptr) {
    // Others may still hold the old context, and it must not go on reporting to this facade's
    // notifier.
    moxfio_set_notifier(io_, nullptr);
    moxfio_Release(io_);
  }
  io_ = io;
  if (impl_ != nullptr) moxfio_set_notifier(io_, &impl_->notifier);
  const MoxOptionWord word[1] = {mox_ptr_value(io)};
  Moxei_Setopt(ei_, MOXEI_OPT_FILEIO, word);
  return true;
}
