// The engine core as two families of plain functions over handles:
// Moxdb_* over a bases database (T_AVDB) and Moxei_* over a scanner
// instance (CBaseWork). They check their handles, turn option records into
// the classes' setters and getters and keep no state of their own.
//
// Return conventions:
//   - creation, loading and action functions: 1 success, 0 failure (a null
//     handle is a failure and calls nothing);
//   - option functions: 0 success, 1 null handle or record (or a load mode
//     without a meaning), 2 an option that cannot be written, 3 an option
//     number without a meaning, 4 the object refused the value.
// Nothing here records or raises an error: errors of the objects reach the
// caller through the callback triple.
//
// Option records are arrays of words as wide as an address (moxptr_t: 32
// bits in the i386 product), so that handles and pointers travel whole in
// the native tree too.
//
// Public header of the engine service: the engine facade uses it.
#ifndef ICAPSERVER_ENGINESERVICE_MOXPROCEDURAL_H
#define ICAPSERVER_ENGINESERVICE_MOXPROCEDURAL_H

#include <cstdint>

#include "engine/moxstd/MoxTypes.h"
#include "engine/scanner/OrvCallback.h"
#include "engine/scanner/OrvScanObject.h"

class T_AVDB;
class CBaseWork;
class TMoxFileIO;

// A callback triple as passed in and out: callback, rotate callback,
// context. A null record means an empty triple.
struct MoxCallbackTriple {
  TOrvCallback callback;
  TOrvCallback_Rotate rotate;
  OrvCallbackEx_Context_s* context;
};

typedef moxptr_t MoxOptionWord;

// Option numbers.
enum : unsigned {
  MOXDB_OPT_FILEIO = 2,      // {context}
  MOXDB_OPT_CALLBACKS = 4,   // {callback, rotate, context}
  MOXDB_OPT_LOADMODE = 7,    // {mode 1|2|3, four memory-size hints}
  MOXDB_OPT_USERDATA = 10,   // {pointer}
  MOXDB_OPT_CODE_IN_LINKS = 11,  // {address in, flag out}; read only

  MOXEI_OPT_SCANTYPE = 1,    // {0xFFFF files | 32 scripts}
  MOXEI_OPT_FILEIO = 2,      // {context}
  MOXEI_OPT_SECTORIO = 3,    // {sector device}; read only
  MOXEI_OPT_CALLBACKS = 4,   // {callback, rotate, context}
  MOXEI_OPT_CALLBACKMASK = 9,  // {bit 0, bit 1, bit 2}
  MOXEI_OPT_USERDATA = 10,   // {pointer}
  MOXEI_OPT_STACKLIMIT = 12, // {bytes}
};

// Answers of the option functions.
enum : int {
  MOX_OPT_OK = 0,
  MOX_OPT_NULL = 1,
  MOX_OPT_READONLY = 2,
  MOX_OPT_UNKNOWN = 3,
  MOX_OPT_REFUSED = 4,
};

// Database.
int Moxdb_InitGlobals();
void Moxdb_FinitGlobals();
int Moxdb_Create(T_AVDB** out, const MoxCallbackTriple* callbacks, TMoxFileIO* io);
void Moxdb_Destroy(T_AVDB* db);
int Moxdb_LoadBase(T_AVDB* db, const char* folder, const char* setFile);
int Moxdb_LoadScanSet(T_AVDB* db, const char* folder, const char* setFile, int* id);
int Moxdb_Unload(T_AVDB* db);
int Moxdb_MakeFullName(T_AVDB* db, char* buffer, int size, const char* name);
int Moxdb_Getopt(T_AVDB* db, unsigned option, MoxOptionWord* record);
int Moxdb_Setopt(T_AVDB* db, unsigned option, const MoxOptionWord* record);

// Scanner instance.
int Moxei_Create(CBaseWork** out, T_AVDB* db);
int Moxei_CreateEmpty(CBaseWork** out, const MoxCallbackTriple* callbacks, TMoxFileIO* io);
void Moxei_Destroy(CBaseWork* ei);
int Moxei_Activate(CBaseWork* ei);
void Moxei_Deactivate(CBaseWork* ei);
int Moxei_UseBase(CBaseWork* ei, T_AVDB* db);
int Moxei_UseScanSet(CBaseWork* ei, int id);
// 1 when the scanner's walk answered 0.
int Moxei_ProcessObject(CBaseWork* ei, ORVScanObject* object);
int Moxei_Dispatch(CBaseWork* ei, ORVScanObject* object, uint8_t value);
int Moxei_CancelProcessObject(CBaseWork* ei, unsigned code);
int Moxei_AddMask(CBaseWork* ei, const char* mask);
int Moxei_AddExcludeMask(CBaseWork* ei, const char* mask);
int Moxei_ErrorFlush(CBaseWork* ei);
int Moxei_Get_MaxScanMemory(CBaseWork* ei, int* bytes);
// Values of 0x80000000 and more become 0 (no limit).
int Moxei_Set_MaxScanMemory(CBaseWork* ei, unsigned bytes);
// *size goes in as the buffer's capacity and comes out as the bytes stored
// (or needed, without a buffer).
int Moxei_Get_InterscanData(CBaseWork* ei, void* buffer, unsigned* size);
int Moxei_Set_InterscanData(CBaseWork* ei, const void* buffer, unsigned size);
int Moxei_Getopt(CBaseWork* ei, unsigned option, MoxOptionWord* record);
int Moxei_Setopt(CBaseWork* ei, unsigned option, const MoxOptionWord* record);
int Moxei_TraceControl(...);
void Moxei_ProfileTrends();
int OrvCallback();

#endif  // ICAPSERVER_ENGINESERVICE_MOXPROCEDURAL_H
