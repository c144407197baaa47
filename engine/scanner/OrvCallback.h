// TOrvCallbackEx: the callback triple through which the engine core reports
// everything it does to its host, and the table of callback codes.
//
// The engine never logs or prints: texts, progress, detections, questions,
// errors and resource limits reach the host as callback(context, code,
// argument), and some answers steer the engine. The rotate callback is a
// heartbeat called often during long work; its answer is not used.
//
// Arguments that name an object (a descriptor, the work area, a text) carry
// its address as a moxptr_t: 32 bits in the i386 product, pointer-wide in
// the native tree. The context belongs to the host and comes back unchanged.
//
// Callbacks run on the thread that called the engine, nested inside engine
// calls; a callback may cancel the scanner that reports.
//
// Public header: the engine core, the facade and the engine service use it.
#ifndef ENGINE_SCANNER_ORVCALLBACK_H
#define ENGINE_SCANNER_ORVCALLBACK_H

#include <cstdint>

#include "engine/moxstd/MoxTypes.h"

// The host's context; defined by the host, opaque to the engine.
struct OrvCallbackEx_Context_s;

typedef int (*TOrvCallback)(OrvCallbackEx_Context_s* context, uint32_t code, moxptr_t argument);
typedef int (*TOrvCallback_Rotate)(OrvCallbackEx_Context_s* context, moxptr_t argument);

// Held by value: each database and each scanner instance keeps a copy.
// A null function is replaced by a do-nothing one that answers 0, so every
// question then gets "no action, no skip, no retry".
class TOrvCallbackEx {
 public:
  TOrvCallbackEx();
  TOrvCallbackEx(TOrvCallback callback, TOrvCallback_Rotate rotate, OrvCallbackEx_Context_s* context);

  // Installs the three members (null functions: the do-nothing ones) and
  // returns the rotate callback installed.
  TOrvCallback_Rotate Set(TOrvCallback callback, TOrvCallback_Rotate rotate, OrvCallbackEx_Context_s* context);

  TOrvCallback GetCallback() const { return callback_; }
  TOrvCallback_Rotate GetCallback_Rotate() const { return rotate_; }
  OrvCallbackEx_Context_s* GetCallbackContext() const { return context_; }

  // Emission helpers used by the engine.
  int Call(uint32_t code, moxptr_t argument) const { return callback_(context_, code, argument); }
  int Call(uint32_t code, const void* argument) const { return Call(code, mox_ptr_value(argument)); }
  void Rotate(moxptr_t argument) const { rotate_(context_, argument); }
  void Rotate(const void* argument) const { Rotate(mox_ptr_value(argument)); }

  static int NoCallback(OrvCallbackEx_Context_s* context, uint32_t code, moxptr_t argument);
  static int NoRotate(OrvCallbackEx_Context_s* context, moxptr_t argument);

 private:
  TOrvCallback callback_;
  TOrvCallback_Rotate rotate_;
  OrvCallbackEx_Context_s* context_;
};

// The callback codes. "descriptor" is the ORVScanObject being walked, "work
// area" the database's CWorkArea; answers not named are ignored.
enum EOrvCallbackCode : uint32_t {
  // Text output (at most 511 characters) from Printf/VPrintf/Puts, module
  // _Printf included.
  ORV_CB_TEXT = 257,
  // descriptor (sectors: the MFlags action bits): an exact detection, what
  // to do? 0 nothing, 1 cure, 2 delete, 7 (sectors) handled, scan again.
  ORV_CB_ASK_ACTION = 263,
  // loader progress record: a base file has been read.
  ORV_CB_BASE_LOADED = 264,
  // module link name: an entry is about to run (callback mask bit 2), or
  // the linker registered a module's entry.
  ORV_CB_MODULE_ENTRY = 265,
  // descriptor: the cure failed or is impossible; delete? 2 yes.
  ORV_CB_ASK_DELETE = 266,
  // sector kind (16 master boot record, else boot sector): non-zero answer
  // is the address of the image to use instead of the built-in one.
  ORV_CB_SECTOR_IMAGE = 267,
  // object or member name: about to process it; 17 skips it (the archive
  // step ignores the answer).
  ORV_CB_PROCESS_NAME = 268,
  // loader progress record: after 264 for each base file.
  ORV_CB_BASE_PROCESSED = 274,
  // descriptor: a memory record matched; 0 and 1 patch the image (1 first
  // writes a no-operation byte).
  ORV_CB_MEMORY_MATCH = 275,
  ORV_CB_OBJECT_DONE = 512,         // descriptor
  ORV_CB_DETECTED = 514,            // descriptor, VirusName set
  ORV_CB_CURED = 515,               // descriptor
  ORV_CB_WARNING = 516,             // descriptor, WarningName set
  ORV_CB_SUSPICIOUS = 517,          // descriptor, SuspicionName set
  ORV_CB_PACKED = 518,              // descriptor, VirusName = packer
  // descriptor, VirusName = extractor, ArcOffset set: archive found;
  // non-zero: do not extract.
  ORV_CB_ARCHIVE = 519,
  ORV_CB_DELETED = 520,             // descriptor
  ORV_CB_DAMAGED = 521,             // descriptor, VirusName = packer/extractor
  ORV_CB_NOT_CURED = 522,           // descriptor
  ORV_CB_OBJECT_BEGIN = 523,        // descriptor (member passed over: and _AFlags)
  ORV_CB_ARCHIVE_DONE = 524,        // descriptor, VirusName = extractor, Entry = offset
  // descriptor, VirusName = member: about to extract; non-zero skips it.
  ORV_CB_EXTRACT_MEMBER = 525,
  ORV_CB_HEURISTIC = 528,           // work area
  ORV_CB_RFLAGS_20 = 529,           // work area: a module set _RFlags 0x20
  // work area: a member has been extracted (_Zip_Name); from __CheckExt
  // non-zero skips the member.
  ORV_CB_MEMBER_EXTRACTED = 530,
  // work area: the unpacked image is ready; the answer goes on to 783 with
  // its low byte replaced by Drive.
  ORV_CB_UNPACKED = 531,
  ORV_CB_UNPACK_START = 532,        // work area
  ORV_CB_EXTRACT_START = 533,       // work area
  ORV_CB_UNPACK_DONE = 576,         // descriptor, VirusName = packer
  // descriptor: about to be matched; answer bit 0 skips the records, bit 1
  // the archive step.
  ORV_CB_BEFORE_MATCH = 577,
  // a resource limit: argument 1 scan memory refused, 2 a write refused or
  // failed, 3 stack limit reached.
  ORV_CB_RESOURCE_LIMIT = 578,
  // work area (_P_N = offset): an archive check begins; non-zero ends the
  // step with that answer.
  ORV_CB_ARCHIVE_CHECK = 782,
  // work area: a member or unpacked image is about to be walked; non-zero:
  // do not walk it.
  ORV_CB_BEFORE_WALK = 783,
  // path: a base or set file cannot be used (open or signature failure).
  ORV_CB_FILE_UNUSABLE = 1024,
  ORV_CB_BASE_FAILED = 1026,        // path of a base file; loading stops
  ORV_CB_MISSING_SYMBOL = 1027,     // name of a missing module symbol
  ORV_CB_LINK_FAILED = 1029,        // loader progress record; loading goes on
  ORV_CB_DUPLICATE_GLOBAL = 1030,   // global name defined twice
  ORV_CB_UNDEFINED_NAME = 1031,     // name nothing defines / cannot be recorded
  ORV_CB_BAD_RELOCATION = 1032,     // symbol of a relocation
  // path of a base or set file: check its signature; the answer is the
  // signature result (0 valid).
  ORV_CB_CHECK_SIGNATURE = 2048,
  // path of a base file: damaged; non-zero stops loading, 0 skips the file.
  ORV_CB_BASE_DAMAGED = 2049,
  // path of a set file: damaged; non-zero stops loading, 0 reads it anyway.
  ORV_CB_SET_DAMAGED = 2050,
  ORV_CB_BASE_MISSING = 2054,       // path of a base file; non-zero retries
  ORV_CB_SET_MISSING = 2055,        // path of a set file; non-zero retries
  // work area: dump point; the answer is returned to the module.
  ORV_CB_DUMP_POINT = 4113,
  ORV_CB_FLUSH_UNPACKED = 4114,     // work area
  ORV_CB_FLUSH_MEMBER = 4115,       // work area
  // work area (trace fields: record, type number, 2): a record matched
  // (callback mask bit 1).
  ORV_CB_RECORD_MATCH = 8192,
  ORV_CB_NEXT_VOLUME = 12288,       // 0: next volume opened; 0 closes the previous
  ORV_CB_DECODE_ENTRY = 16384,      // module link (callback mask bit 2)
  ORV_CB_DECODE_RETURN = 16385,     // module link (callback mask bit 2)
  // password text: a module found a password; from _PswRegister the answer
  // is returned to the module.
  ORV_CB_PASSWORD = 20480,
  // Named by the facade, never emitted by the engine.
  ORV_CB_UNUSED_513 = 513,
  ORV_CB_UNUSED_579 = 579,
  ORV_CB_UNUSED_1025 = 1025,
};

// Answers with a meaning of their own.
enum EOrvCallbackAnswer : int {
  ORV_ANSWER_NOTHING = 0,
  ORV_ANSWER_CURE = 1,           // to 263
  ORV_ANSWER_DELETE = 2,         // to 263 and 266
  ORV_ANSWER_SECTOR_HANDLED = 7, // to 263 for sectors
  ORV_ANSWER_SKIP = 17,          // to 268
};

// Bits of the answer to ORV_CB_BEFORE_MATCH.
const int ORV_SKIP_RECORDS = 0x1;
const int ORV_SKIP_ARCHIVE = 0x2;

// Arguments of ORV_CB_RESOURCE_LIMIT.
const uint32_t ORV_LIMIT_SCAN_MEMORY = 1;
const uint32_t ORV_LIMIT_WRITE = 2;
const uint32_t ORV_LIMIT_STACK = 3;
// A rewrite of the object that failed could not be given back whole: the
// object keeps some of what was written (not a clean refusal).
const uint32_t ORV_LIMIT_LEFT_CHANGED = 4;
// The object is larger than the code modules can address (4 GiB - 1 bytes;
// their positions are 32-bit): its cure was refused before anything was
// written.
const uint32_t ORV_LIMIT_OBJECT_SIZE = 5;

#endif  // ENGINE_SCANNER_ORVCALLBACK_H
