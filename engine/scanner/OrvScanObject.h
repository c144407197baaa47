// The object descriptor (ORVScanObject) that a host fills to have one object
// scanned and in which the scanner accumulates its results, and the work
// area (CWorkArea) that a database shares with the code modules of its
// bases. The modules reach the work area's fields by the names the linker
// exports, so its layout is binding for them.
//
// Both records are byte-packed. In the i386 product every pointer and
// handle field is 32 bits wide and the sizes and offsets below are checked;
// in the native tree (where no module code runs) those fields are
// pointer-wide so that no address is cut, and the later offsets move.
//
// Public header: the scanner, the loader, the linker and the facade use it.
#ifndef ENGINE_SCANNER_ORVSCANOBJECT_H
#define ENGINE_SCANNER_ORVSCANOBJECT_H

#include <cstddef>
#include <cstdint>

#include "engine/moxstd/MoxTypes.h"

class CBaseWork;

// Object types (ORVScanObject::Type, CWorkArea::_Object_Type).
const uint16_t ORV_OBJECT_FILE = 0;
const uint16_t ORV_OBJECT_MBR = 17;           // master boot record of Disk
const uint16_t ORV_OBJECT_BOOT = 18;          // boot sector of Disk, Drive
const uint16_t ORV_OBJECT_MEMORY = 32;
const uint16_t ORV_OBJECT_FILE_NO_CODE = 64;  // file scanned without running code modules

// MFlags: mode bits set by the caller; other bits are carried unchanged.
const uint32_t ORV_MF_SELECT_MASK = 0xF;         // file selection:
const uint32_t ORV_MF_SELECT_PROGRAMS = 0;       //   _IsProgram accepts (non-zero)
const uint32_t ORV_MF_SELECT_PROGRAM_BIT = 1;    //   _IsProgram result has bit 0
const uint32_t ORV_MF_SELECT_ALL = 2;            //   every object
const uint32_t ORV_MF_SELECT_INCLUDE = 3;        //   objects matching an include mask
const uint32_t ORV_MF_EXCLUDE_MASKS = 0x10;
const uint32_t ORV_MF_DO_NOT_OPEN = 0x100;
const uint32_t ORV_MF_ANY_ARCHIVE_SUBTYPE = 0x400;
const uint32_t ORV_MF_ACTION_MASK = 0xF000;      // on an exact detection:
const uint32_t ORV_MF_ACTION_REPORT = 0x1000;
const uint32_t ORV_MF_ACTION_CURE = 0x2000;
const uint32_t ORV_MF_ACTION_DELETE = 0x3000;    // any other value: ask (code 263)
const uint32_t ORV_MF_UNPACK = 0x10000;
const uint32_t ORV_MF_EXTRACT = 0x20000;
const uint32_t ORV_MF_HEURISTIC = 0x40000;
const uint32_t ORV_MF_REDUNDANT = 0x80000;
const uint32_t ORV_MF_MAIL_BASES = 0x400000;
const uint32_t ORV_MF_MAIL_PLAIN = 0x800000;
const uint32_t ORV_MF_KEEP_MEMBER_DELETE = 0x4000000;
const uint32_t ORV_MF_NO_EMBEDDED = 0x8000000;
const uint32_t ORV_MF_EVERY_ENTRY = 0x10000000;
const uint32_t ORV_MF_WARNINGS_AT_ONCE = 0x20000000;
const uint32_t ORV_MF_DUMP_STATE = 0x40000000;

// RFlags (and CWorkArea::_RFlags): result bits.
const uint32_t ORV_RF_DETECTED = 0x1;
const uint32_t ORV_RF_CURED = 0x2;
const uint32_t ORV_RF_SUSPICIOUS = 0x4;
const uint32_t ORV_RF_WARNING = 0x8;
const uint32_t ORV_RF_NOT_CURED = 0x10;
const uint32_t ORV_RF_MODULE_BIT = 0x20;
const uint32_t ORV_RF_PROCESSING_ERROR = 0x40;
const uint32_t ORV_RF_NOT_PROCESSED = 0x80;
const uint32_t ORV_RF_DELETE_REQUESTED = 0x100;
const uint32_t ORV_RF_DELETED = 0x200;
const uint32_t ORV_RF_REPORT_UNWALKED = 0x800;
const uint32_t ORV_RF_WRITE_REFUSED = 0x4000;
const uint32_t ORV_RF_DISK_ERROR = 0x8000;
const uint32_t ORV_RF_CANNOT_OPEN = 0x10000;
const uint32_t ORV_RF_MEMORY_REFUSED = 0x20000;
const uint32_t ORV_RF_EMBEDDED = 0x40000;
const uint32_t ORV_RF_BAD_TYPE = 0x200000;
const uint32_t ORV_RF_NOT_OPENED = 0x400000;
const uint32_t ORV_RF_INCURABLE = 0x800000;
const uint32_t ORV_RF_CONTAINER = 0x1000000;
const uint32_t ORV_RF_ARCHIVE_EXTRACTED = 0x4000000;

#pragma pack(push, 1)
struct ORVScanObject {
  uint16_t Type;
  uint8_t Disk;
  uint8_t Drive;
  uint32_t MFlags;
  uint32_t RFlags;
  char Name[512];
  const char* VirusName;
  const char* SuspicionName;
  const char* WarningName;
  uint32_t ArchiveSum;
  uint32_t Entry;
  uint32_t Size;
  uint32_t Reserved1;
  const char* RealName;
  moxptr_t Handle;  // an open file handle to read from; 0: open by name
  uint16_t InPack;
  uint16_t InArc;
  uint8_t Reserved2;
  uint32_t ArcOffset;
  uint32_t Attrib;
};
#pragma pack(pop)

// Address fields are 32 bits in the product.
const bool kOrvNarrowAddresses = sizeof(void*) == 4;

static_assert(offsetof(ORVScanObject, MFlags) == 4, "MFlags at 4");
static_assert(offsetof(ORVScanObject, RFlags) == 8, "RFlags at 8");
static_assert(offsetof(ORVScanObject, Name) == 12, "Name at 12");
static_assert(offsetof(ORVScanObject, VirusName) == 524, "VirusName at 524");
static_assert(!kOrvNarrowAddresses || sizeof(ORVScanObject) == 573, "the descriptor is 573 bytes");
static_assert(!kOrvNarrowAddresses || offsetof(ORVScanObject, ArchiveSum) == 536, "ArchiveSum at 536");
static_assert(!kOrvNarrowAddresses || offsetof(ORVScanObject, RealName) == 552, "RealName at 552");
static_assert(!kOrvNarrowAddresses || offsetof(ORVScanObject, Handle) == 556, "Handle at 556");
static_assert(!kOrvNarrowAddresses || offsetof(ORVScanObject, InPack) == 560, "InPack at 560");
static_assert(!kOrvNarrowAddresses || offsetof(ORVScanObject, ArcOffset) == 565, "ArcOffset at 565");
static_assert(!kOrvNarrowAddresses || offsetof(ORVScanObject, Attrib) == 569, "Attrib at 569");

// The first bytes of the work area address the object's pages; record
// offsets and lengths are clipped to them.
const uint32_t kWorkAreaPageBytes = 37888;

#pragma pack(push, 1)
struct CWorkArea {
  uint8_t _Header[1024];         // the first 64 bytes of the object, the rest zero
  uint8_t _Page_A[1024];
  uint8_t _Page_B[1024];
  uint8_t _Page_E[1024];
  uint8_t Unused4096[1024];
  uint8_t _Page_C[32768];        // the redundancy scan streams the object through it
  uint16_t _Object_Type;
  uint8_t _Disk;
  uint8_t _Drive;
  uint8_t _Sub_Type;             // 255: undetermined
  char _Full_Name[512];
  uint8_t Unused38405[3];
  char* _Name;                   // the file-name part of _Full_Name
  char* _Ext;                    // the last "." of _Name, or its end
  moxptr_t ObjectHandle;         // for __Read, __Write, __Seek
  uint32_t _File_Length;         // 512 for a sector, 0 for memory
  uint32_t _RFlags;              // result bits of the current entry
  ORVScanObject* Descriptor;     // the object being walked
  CBaseWork* _Area_Owner;
  uint32_t _P_N;                 // parameter of archive and unpack calls
  moxptr_t PHandle;              // the container being unpacked (__P_Read, __P_Seek)
  moxptr_t VHandle;              // the work file of an unpack (__V_Read, __V_Write, __V_Seek)
  uint8_t Unused38448[6];
  char _Zip_Name[512];
  uint16_t _Disk_Max_CX;
  uint8_t _Disk_Max_DH;
  uint8_t Unused38969;
  uint16_t _AFlags;              // saved and restored around each member
  uint8_t AttributeCleared;      // 1 while the walk has cleared the read-only attribute
  uint8_t Unused38973[3];
  const void* TraceRecord;       // set before code 8192
  uint32_t TraceType;
  uint32_t TraceTwo;
  uint8_t Unused38988[12];
};
#pragma pack(pop)

static_assert(offsetof(CWorkArea, _Page_C) == 5120, "_Page_C at 5120");
static_assert(offsetof(CWorkArea, _Object_Type) == kWorkAreaPageBytes, "_Object_Type at 37888");
static_assert(offsetof(CWorkArea, _Sub_Type) == 37892, "_Sub_Type at 37892");
static_assert(offsetof(CWorkArea, _Full_Name) == 37893, "_Full_Name at 37893");
static_assert(offsetof(CWorkArea, _Name) == 38408, "_Name at 38408");
static_assert(!kOrvNarrowAddresses || sizeof(CWorkArea) == 39000, "the work area is 39,000 bytes");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, _Ext) == 38412, "_Ext at 38412");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, ObjectHandle) == 38416, "object handle at 38416");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, _File_Length) == 38420, "_File_Length at 38420");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, _RFlags) == 38424, "_RFlags at 38424");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, Descriptor) == 38428, "descriptor at 38428");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, _Area_Owner) == 38432, "_Area_Owner at 38432");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, _P_N) == 38436, "_P_N at 38436");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, PHandle) == 38440, "P handle at 38440");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, VHandle) == 38444, "V handle at 38444");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, _Zip_Name) == 38454, "_Zip_Name at 38454");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, _Disk_Max_CX) == 38966, "_Disk_Max_CX at 38966");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, _Disk_Max_DH) == 38968, "_Disk_Max_DH at 38968");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, _AFlags) == 38970, "_AFlags at 38970");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, AttributeCleared) == 38972, "attribute flag at 38972");
static_assert(!kOrvNarrowAddresses || offsetof(CWorkArea, TraceRecord) == 38976, "trace at 38976");

#endif  // ENGINE_SCANNER_ORVSCANOBJECT_H
