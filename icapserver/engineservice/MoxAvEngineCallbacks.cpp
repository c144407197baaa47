// The engine facade's side of the callback triple and of the resource
// notices: each engine callback code to a virtual callback, an error code
// and text, or a name appended to the current result.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/avdb/T_AVDB.h"
#include "engine/scanner/CBaseWork.h"
#include "engine/sign/SignFile.h"
#include "icapserver/engineservice/MoxAvEngine.h"
#include "icapserver/engineservice/MoxAvEngineImp.h"

// Position matters as well as content: the notice handlers below index this table by number. Entry
// 0 is the allocator's memory notice, entries 3 to 6 are the file layer's four resources in their
// enum order, and entries 2, 7 and 8 serve the scanner. Each bit is 1 shifted left by the entry's
// index, and IsScanUnreliable tests the same bits as literals, so a reordering must change all
// these places together.
const TResourceFlag kResourceFlags[9] = {
    {MoxAvEngine::RESOURCE_MEMORY, 0x001},       {MoxAvEngine::RESOURCE_PAGES, 0x002},
    {MoxAvEngine::RESOURCE_SCAN_MEMORY, 0x004},  {MoxAvEngine::RESOURCE_MEMFILES, 0x008},
    {MoxAvEngine::RESOURCE_TEMP_MIN_FREE, 0x010}, {MoxAvEngine::RESOURCE_FILE_2, 0x020},
    {MoxAvEngine::RESOURCE_DISK_FULL, 0x040},    {MoxAvEngine::RESOURCE_WRITE, 0x080},
    {MoxAvEngine::RESOURCE_STACK, 0x100},
};

// ---- resource notices ----

void INotification_libav::CheckFlag(const TResourceFlag& flag) {
  // The mark is set before the callback runs, so a second report of the same resource from inside
  // cb_out_of_resource ends here instead of recursing. The mark is also kept while no facade is
  // bound; one bound later hears of that resource only after a Reset.
  if ((marks_ & flag.bit) != 0) return;
  marks_ |= flag.bit;
  if (engine_ != nullptr) engine_->cb_out_of_resource(flag.resource);
}

void INotification_libav::OutOfResource(INotification_libmoxmem::EResource resource) {
  if (resource == INotification_libmoxmem::eResourceMemory) CheckFlag(kResourceFlags[0]);
}

void INotification_libav::OutOfResource(INotification_moxio::EResource resource) {
  // File-layer values 0 to 3 map to entries 3 to 6: value 2 gives entry 5, RESOURCE_FILE_2 with
  // bit 0x020. The range test keeps any other value from marking a wrong resource or reading past
  // the table.
  const int index = static_cast<int>(resource);
  if (index >= 0 && index <= 3) CheckFlag(kResourceFlags[3 + index]);
}

void INotification_libav::Basework_OutOfResource(int what) {
  switch (what) {
    case 1:
      CheckFlag(kResourceFlags[2]);
      break;
    case 2:
    case 4:  // a failed write that could not be given back: a write failure too
      CheckFlag(kResourceFlags[7]);
      break;
    case 3:
      CheckFlag(kResourceFlags[8]);
      break;
    default:
      break;
  }
}

// ---- engine callbacks ----

const char* MoxAvEngine::ReportName(const char* source) {
  // Null becomes an empty string, so callers can build a string from the answer without a test of
  // their own. A full name lives in name_buffer_ and lasts only until the next call that builds
  // one.
  if (source == nullptr) return "";
  // A name built here already (a subclass passing one back) is full.
  if (source == name_buffer_.data()) return source;
  // Names of the bases come in their short stored form; anything else (a
  // module's text, a member name) is reported as it stands.
  if (Moxdb_MakeFullName(db_, name_buffer_.data(), static_cast<int>(name_buffer_.size()), source) != 0)
    return name_buffer_.data();
  return source;
}

// The callback runs before the error code is stored, so inside cb_fatal_error the last error is
// still the earlier one, and a code set there is overwritten. The message text lives only for the
// length of the callback.
void MoxAvEngine::Fatal(const char* prefix, const char* text, MoxAVerror::moxerror_t code) {
  const std::string message = std::string(prefix) + (text != nullptr ? text : "");
  cb_fatal_error(message.c_str());
  SetLastError(code);
}

void MoxAvEngine::CancelCheck() {
  // Without the stop-at-first flag the scan goes on and can report further names for the same
  // object.
  if ((current_flags_ & MOX_SCAN_STOP_AT_FIRST) != 0) Moxei_CancelProcessObject(ei_, 1);
}

int MoxAvEngine::orv_engine_callback_rotate(moxptr_t /*argument*/) {
  cb_heartbeat();
  return 0;
}

// The meaning of `argument` depends on the code: a text, a scan object, a load record, an array of
// pointers or a plain number. Both views are therefore made up front but used only in the cases
// they fit. The return value goes back to the engine, and for the asking codes it is the answer of
// the virtual callback.
int MoxAvEngine::orv_engine_callback(unsigned code, moxptr_t argument) {
  const char* text = mox_ptr_cast<const char>(argument);
  ORVScanObject* object = mox_ptr_cast<ORVScanObject>(argument);
  // Appends a reported name to one list of the current result.
  auto append = [this](std::vector<moxstd::string> scan_result_t::*list, const char* name) {
    // With no current result the name is not collected, but the caller's cb_scan_inform still
    // runs.
    if (current_result_ != nullptr) (current_result_->*list).push_back(moxstd::string(name));
  };
  switch (code) {
    case ORV_CB_TEXT:
      printf("%s\n", text != nullptr ? text : "");
      // Flushed at once, since stdout is block buffered when it goes to a pipe or a file and the
      // text would otherwise appear late.
      fflush(stdout);
      return 0;
    case ORV_CB_ASK_ACTION: {
      // A sector object asks with its action bits instead of a descriptor;
      // its descriptor is then the one the scanner is walking.
      if (argument <= 0xFFFF) {
        // `object` must not be dereferenced here, as it holds a small number and no address. The
        // object's name comes from object_name_, which the last ORV_CB_OBJECT_BEGIN or
        // ORV_CB_PROCESS_NAME stored.
        ORVScanObject* walked = ei_ != nullptr ? ei_->Object() : nullptr;
        const char* name = walked != nullptr ? ReportName(walked->VirusName) : "";
        return cb_scan_ask_cure(object_name_.c_str(), name);
      }
      const char* name = ReportName(object->VirusName);
      return cb_scan_ask_cure(object->Name, name);
    }
    case ORV_CB_BASE_LOADED: {
      const TBaseLoadInfo* info = mox_ptr_cast<const TBaseLoadInfo>(argument);
      if (info == nullptr) return 0;
      base_info_.name = info->base_name != nullptr ? info->base_name : "";
      base_info_.names = info->names;
      base_info_.records = info->records;
      base_info_.year = info->newest.year;
      base_info_.month = info->newest.month;
      base_info_.day = info->newest.day;
      // The time is packed one byte per field, from hours at the top to hundredths of a second at
      // the bottom. 0x0C1E2D32 gives 12, 30, 45 and 50 hundredths, stored as 500 milliseconds.
      base_info_.hour = static_cast<uint16_t>((info->newest.time >> 24) & 0xFF);
      base_info_.minute = static_cast<uint16_t>((info->newest.time >> 16) & 0xFF);
      base_info_.second = static_cast<uint16_t>((info->newest.time >> 8) & 0xFF);
      base_info_.millisecond = static_cast<uint16_t>((info->newest.time & 0xFF) * 10);
      // 64-bit, and an empty base file counts as read through.
      const uint64_t percent =
          info->file_size == 0 ? 100 : static_cast<uint64_t>(info->file_read) * 100 / info->file_size;
      // The division rounds down: 50,000,000 bytes read of 80,000,000 make a product of
      // 5,000,000,000, too large for 32 bits, and report 62 percent.
      cb_base_load_progress(static_cast<unsigned>(percent));
      return 0;
    }
    case ORV_CB_ASK_DELETE:
      return cb_scan_ask_delete(object->Name, ReportName(object->VirusName));
    case ORV_CB_PROCESS_NAME:
      object_name_ = text != nullptr ? text : "";
      cb_scan_inform(libavdefs::SCAN_INFORM_PROCESSING, text);
      return 0;
    case ORV_CB_OBJECT_DONE:
      cb_scan_done(ReportName(object->Name), ConvertRetFlags(object->RFlags));
      return 0;
    case ORV_CB_DETECTED: {
      const char* name = ReportName(object->VirusName);
      // The name joins the result before the callback runs, so a callback that looks at the
      // current result already finds it there. The cancel request comes last, after the detection
      // has been recorded and told.
      append(&scan_result_t::detected, name);
      cb_scan_inform(libavdefs::SCAN_INFORM_DETECTED, name);
      CancelCheck();
      return 0;
    }
    case ORV_CB_CURED: {
      const char* name = ReportName(object->VirusName);
      append(&scan_result_t::cured, name);
      cb_scan_inform(libavdefs::SCAN_INFORM_CURED, name);
      // No CancelCheck here: a cure does not end a stop-at-first scan by itself.
      return 0;
    }
    case ORV_CB_WARNING: {
      const char* name = ReportName(object->WarningName);
      append(&scan_result_t::warnings, name);
      cb_scan_inform(libavdefs::SCAN_INFORM_WARNING, name);
      CancelCheck();
      return 0;
    }
    case ORV_CB_SUSPICIOUS: {
      const char* name = ReportName(object->SuspicionName);
      append(&scan_result_t::suspicions, name);
      cb_scan_inform(libavdefs::SCAN_INFORM_SUSPICIOUS, name);
      CancelCheck();
      return 0;
    }
    case ORV_CB_PACKED:
      cb_scan_inform(libavdefs::SCAN_INFORM_PACKED, ReportName(object->VirusName));
      return 0;
    case ORV_CB_ARCHIVE:
      cb_scan_inform(libavdefs::SCAN_INFORM_ARCHIVE, ReportName(object->VirusName));
      return 0;
    case ORV_CB_DELETED:
      cb_scan_inform(libavdefs::SCAN_INFORM_DELETED, ReportName(object->VirusName));
      return 0;
    case ORV_CB_DAMAGED:
      // Damaged and not cured objects add no name to the result's lists, yet both can end a
      // stop-at-first scan.
      cb_scan_inform(libavdefs::SCAN_INFORM_DAMAGED, ReportName(object->VirusName));
      CancelCheck();
      return 0;
    case ORV_CB_NOT_CURED:
      cb_scan_inform(libavdefs::SCAN_INFORM_NOT_CURED, ReportName(object->VirusName));
      CancelCheck();
      return 0;
    case ORV_CB_OBJECT_BEGIN:
      // Stored before cb_scan_begin, so that object_name_ already names the new object while the
      // callback runs.
      object_name_ = object->Name;
      cb_scan_begin();
      return 0;
    case ORV_CB_RESOURCE_LIMIT:
      // Here the argument is the resource number itself. It goes through the notifier rather than
      // straight to cb_out_of_resource, so that repeated limits are told once per reset and count
      // in IsScanUnreliable.
      if (impl_ != nullptr) impl_->notifier.Basework_OutOfResource(static_cast<int>(argument));
      return 0;
    case ORV_CB_FILE_UNUSABLE:
      Fatal("Cannot open file ", text, MoxAVerror::FILE_NOT_FOUND);
      return 0;
    case ORV_CB_BASE_FAILED:
      Fatal("Error loading AV database ", text, MoxAVerror::BAD_FORMAT);
      return 0;
    case ORV_CB_MISSING_SYMBOL:
      Fatal("Missing AV kernel function ", text, MoxAVerror::CORRUPTED_BASE);
      return 0;
    case ORV_CB_LINK_FAILED: {
      // Unlike its neighbours, this code brings a load record, from which only the base name is
      // used.
      const TBaseLoadInfo* info = mox_ptr_cast<const TBaseLoadInfo>(argument);
      Fatal("Cannot link AV database ", info != nullptr ? info->base_name : nullptr, MoxAVerror::CORRUPTED_BASE);
      return 0;
    }
    case ORV_CB_DUPLICATE_GLOBAL:
      Fatal("Duplicate AV function ", text, MoxAVerror::CORRUPTED_BASE);
      return 0;
    case ORV_CB_UNDEFINED_NAME:
      Fatal("Missing AV function ", text, MoxAVerror::CORRUPTED_BASE);
      return 0;
    case ORV_CB_BAD_RELOCATION:
      Fatal("Cannot relocate AV symbol ", text, MoxAVerror::CORRUPTED_BASE);
      return 0;
    case ORV_CB_CHECK_SIGNATURE:
      // The check's result is returned unchanged as the engine's answer. Without keys the list is
      // passed as null with a count of 0.
      return sign_check_file(io_, text, 1, impl_ != nullptr && impl_->KeyCount() > 0 ? impl_->Keys() : nullptr,
                             impl_ != nullptr ? impl_->KeyCount() : 0, 0);
    case ORV_CB_BASE_DAMAGED: {
      // The loader passes the base file's path and its set-file line.
      const moxptr_t* names = mox_ptr_cast<const moxptr_t>(argument);
      Fatal("Damaged file ", names != nullptr ? mox_ptr_cast<const char>(names[0]) : nullptr, MoxAVerror::INTEGRITY);
      return 0;
    }
    case ORV_CB_SET_DAMAGED:
      Fatal("Damaged setfile ", text, MoxAVerror::INTEGRITY);
      // The other cases that end in Fatal return 0; this one hands 1 back to the engine.
      return 1;
    case ORV_CB_BASE_MISSING:
    case ORV_CB_SET_MISSING:
      return cb_base_file_notfound(text);
    default:
      return 0;
  }
}
