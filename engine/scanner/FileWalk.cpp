// The walk of a file object: its record passes entry by entry, the cure
// or delete of a file record's match and the restarts after a cure, and
// what follows the passes (unpacking, the archive step, the redundancy scan
// and the warnings).
#include <cstring>

#include "engine/moxio/OrvFile.h"
#include "engine/scanner/CBaseWork.h"

int CBaseWork::CureFile(const RuntimeBase::R_File_Full* record) {
  ORVScanObject* object = area_->Descriptor;
  bool standard = record->link == 0;
  if (!CureWithinModuleReach()) {
    area_->_RFlags |= ORV_RF_NOT_CURED;
    standard = false;
  } else if (!standard) {
    int answer = CallCureLink(record->link);
    if (answer == kCureDone) return 1;
    if (answer == kCureStandard) {
      standard = true;
    } else if (answer == kCureImpossible) {
      area_->_RFlags |= ORV_RF_INCURABLE;
    } else if (answer == kCureNotDone) {
      area_->_RFlags |= ORV_RF_NOT_CURED;
    } else {
      area_->_RFlags |= ORV_RF_PROCESSING_ERROR;
    }
  }
  if (standard) {
    int answer = link_api_.CureStdFile(record->cure_method, record->cure);
    if (answer == kCureDone) {
      area_->_RFlags |= ORV_RF_CURED;
      return 1;
    }
    area_->_RFlags |= answer == kCureImpossible ? ORV_RF_INCURABLE : ORV_RF_NOT_CURED;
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
    const uint32_t length = ModuleLength(size);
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
