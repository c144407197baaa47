// The walk of a boot record or master boot record: its record passes, the
// cure of a sector record's match and the restarts after a cure.
#include <cstring>

#include "engine/scanner/CBaseWork.h"

// Gives 1 when the sector was cured. With ORV_RF_DELETE_REQUESTED set, the link and the record's
// classes are passed over and CureStdSector gets method 2 with zero parameters. Otherwise the link
// is asked first, and a record without one goes straight to the standard cure.
int CBaseWork::CureSector(const RuntimeBase::R_Sector_Full* record) {
  int method = 2;
  uint16_t p1 = 0, p2 = 0;
  uint8_t p3 = 0;
  if ((area_->_RFlags & ORV_RF_DELETE_REQUESTED) == 0) {
    bool standard = record->link == 0;
    if (!standard) {
      int answer = CallCureLink(record->link);
      if (answer == kCureDone) return 1;
      if (answer == kCureNotDone) {
        area_->_RFlags |= ORV_RF_NOT_CURED;
        return 0;
      }
      if (answer != kCureStandard && answer != kCureImpossible) {
        area_->_RFlags |= ORV_RF_PROCESSING_ERROR;
        return 0;
      }
      // After kCureImpossible standard stays false, so method 2 with zero parameters is what
      // reaches CureStdSector.
      standard = answer == kCureStandard;
    }
    if (standard) {
      // A class byte is tested whole against the sub type, and its low four bits are the method:
      // 0x43 with sub type 0x40 gives method 3. Class a wins when both fit.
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
  if (link_api_.CureStdSector(method, p1, p2, p3) == kCureDone) {
    area_->_RFlags |= ORV_RF_CURED;
    return 1;
  }
  area_->_RFlags |= ORV_RF_NOT_CURED;
  return 0;
}

// Goes through the sector's entries: sums, record pass, then either the cure dialogue or the false
// alarm and heuristic passes. A cure starts the walk again from the first entry, at most
// kMaxRestarts times. The result is cancel_, also when the disk cannot be queried.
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
  // Points at the closing zero of the name, so a sector has an empty extension rather than a null
  // one.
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
      // The sums belong to the bytes of the present entry and would mislead DoRecords if kept from
      // the one before.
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
        // The method is worked out as in CureSector, here just to tell the host in advance. Method
        // 0 with a link is not marked, since the link may still cure.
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
          // Asked after a failed cure, and also after a cure that came when the restarts were used
          // up.
          if (ask_delete && world_.callbacks.Call(ORV_CB_ASK_DELETE, object) == ORV_ANSWER_DELETE) {
            action = ORV_ANSWER_DELETE;
          }
        }
        if (action == ORV_ANSWER_DELETE) {
          // Must be set before the call: it is what turns CureSector to the deletion path.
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
        // false_alarm outlives the entry and the restarts, so one hit ends both this check and the
        // heuristic for the rest of the object.
        if (!false_alarm && CheckFalseAlarm()) false_alarm = true;
        if (!false_alarm && (object->MFlags & ORV_MF_HEURISTIC) != 0 &&
            (every || (object->RFlags & (ORV_RF_SUSPICIOUS | ORV_RF_WARNING)) == 0)) {
          // Analyze picks its slice by _Sub_Type; the entry's own value is put back for the code
          // that follows.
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
