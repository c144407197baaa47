/*
 * Wraps a bases database and a scanner instance in plain functions over pointers. A caller creates
 * a database, may load it, and passes it to Moxei_Create, which takes the database's callbacks and
 * file I/O object for the scanner and attaches the database to it. Moxei_CreateEmpty takes those
 * two from the caller instead and leaves the attaching to Moxei_UseBase. Failures of the objects
 * are mapped to 0 or to an option answer. Option calls move their values through an array of
 * address-wide words whose length and meaning depend on the option number.
 */
#include "icapserver/engineservice/MoxProcedural.h"

#include <new>

#include "engine/avdb/T_AVDB.h"
#include "engine/scanner/CBaseWork.h"

namespace {

// A null record gives the default-constructed triple, so the create functions can pass their
// argument on unchecked.
TOrvCallbackEx TripleOf(const MoxCallbackTriple* callbacks) {
  if (callbacks == nullptr) return TOrvCallbackEx();
  return TOrvCallbackEx(callbacks->callback, callbacks->rotate, callbacks->context);
}

// Reads three words in the order callback, rotate callback, context, the same order in which
// WordsOf stores them; the two must change together. The record must hold at least three words.
TOrvCallbackEx TripleOf(const MoxOptionWord* words) {
  return TOrvCallbackEx(reinterpret_cast<TOrvCallback>(words[0]), reinterpret_cast<TOrvCallback_Rotate>(words[1]),
                        mox_ptr_cast<OrvCallbackEx_Context_s>(words[2]));
}

void WordsOf(const TOrvCallbackEx& callbacks, MoxOptionWord* words) {
  words[0] = reinterpret_cast<MoxOptionWord>(callbacks.GetCallback());
  words[1] = reinterpret_cast<MoxOptionWord>(callbacks.GetCallback_Rotate());
  words[2] = mox_ptr_value(callbacks.GetCallbackContext());
}

}  // namespace

// ---- database ----

int Moxdb_InitGlobals() {
  // The link API's only process-wide state is the registered scanner
  // pointer, which starts out null; nothing to create.
  return 1;
}

void Moxdb_FinitGlobals() {}

int Moxdb_Create(T_AVDB** out, const MoxCallbackTriple* callbacks, TMoxFileIO* io) {
  if (out == nullptr) return 0;
  *out = nullptr;
  // A constructor has no return value, so it reports through this flag. An object that was
  // allocated but failed to set itself up is deleted below, and the caller's pointer stays null.
  bool ok = false;
  T_AVDB* db = new (std::nothrow) T_AVDB(TripleOf(callbacks), io, ok);
  if (db == nullptr) return 0;
  if (!ok) {
    delete db;
    return 0;
  }
  *out = db;
  return 1;
}

void Moxdb_Destroy(T_AVDB* db) { delete db; }

int Moxdb_LoadBase(T_AVDB* db, const char* folder, const char* setFile) {
  return db != nullptr && db->Load(folder, setFile) ? 1 : 0;
}

int Moxdb_LoadScanSet(T_AVDB* db, const char* folder, const char* setFile, int* id) {
  if (db == nullptr || id == nullptr) return 0;
  return db->LoadScanSet(folder, setFile, id) ? 1 : 0;
}

int Moxdb_Unload(T_AVDB* db) { return db != nullptr && db->Unload() ? 1 : 0; }

int Moxdb_MakeFullName(T_AVDB* db, char* buffer, int size, const char* name) {
  // The size is signed here and becomes a size_t in the call: without this test, -1 would turn
  // into a huge capacity.
  if (db == nullptr || buffer == nullptr || size <= 0) return 0;
  return db->MakeFullName(buffer, static_cast<size_t>(size), name) ? 1 : 0;
}

// The record's length is the caller's duty and depends on the option: one word for the plain
// pointers, two for MOXDB_OPT_CODE_IN_LINKS, three for the callbacks and five for the load mode
// with its hints.
int Moxdb_Getopt(T_AVDB* db, unsigned option, MoxOptionWord* record) {
  if (db == nullptr || record == nullptr) return MOX_OPT_NULL;
  switch (option) {
    case MOXDB_OPT_FILEIO:
      record[0] = mox_ptr_value(db->GetFileIO());
      return MOX_OPT_OK;
    case MOXDB_OPT_CALLBACKS:
      WordsOf(db->GetWorld().callbacks, record);
      return MOX_OPT_OK;
    case MOXDB_OPT_LOADMODE: {
      const int mode = static_cast<int>(db->GetLoadMode());
      // Translates the database's own mode value to the option's numbering: 0 reads as 2, 2 and 3
      // both read as 3, and the rest read as 1.
      record[0] = mode == 0 ? 2 : (mode == 2 || mode == 3) ? 3 : 1;
      TMemSize hints;
      // The mode word is already stored at this point, so a refused call still leaves record[0]
      // changed.
      if (!db->GetAllocHints(&hints)) return MOX_OPT_REFUSED;
      for (int i = 0; i < 4; ++i) record[1 + i] = hints.size[i];
      return MOX_OPT_OK;
    }
    case MOXDB_OPT_USERDATA:
      record[0] = mox_ptr_value(db->GetUserData());
      return MOX_OPT_OK;
    case MOXDB_OPT_CODE_IN_LINKS:
      // The same record carries question and answer: word 0 holds the address to look up and stays
      // as it is, word 1 receives 1 or 0.
      record[1] = db->Is_CodeInLinks(mox_ptr_cast<const void>(record[0])) ? 1 : 0;
      return MOX_OPT_OK;
    default:
      return MOX_OPT_UNKNOWN;
  }
}

int Moxdb_Setopt(T_AVDB* db, unsigned option, const MoxOptionWord* record) {
  if (db == nullptr || record == nullptr) return MOX_OPT_NULL;
  switch (option) {
    case MOXDB_OPT_FILEIO:
      db->SetFileIO(mox_ptr_cast<TMoxFileIO>(record[0]));
      return MOX_OPT_OK;
    case MOXDB_OPT_CALLBACKS:
      db->SetOrvCallbackEx(TripleOf(record));
      return MOX_OPT_OK;
    case MOXDB_OPT_LOADMODE: {
      switch (record[0]) {
        case 1:
          db->SetLoadMode(T_AVDB::eLoadOnePass);
          break;
        case 2:
          db->SetLoadMode(T_AVDB::eLoadHinted);
          break;
        case 3:
          db->SetLoadMode(T_AVDB::eLoadTwoPass);
          break;
        default:
          // An unknown mode returns before anything is set, so both the old mode and the old hints
          // stay in force.
          return MOX_OPT_NULL;
      }
      // The mode stays set when the hints are refused.
      TMemSize hints;
      // The hints are 32 bits wide; the upper half of a 64-bit word is dropped.
      for (int i = 0; i < 4; ++i) hints.size[i] = static_cast<uint32_t>(record[1 + i]);
      return db->SetAllocHints(&hints) ? MOX_OPT_OK : MOX_OPT_REFUSED;
    }
    case MOXDB_OPT_USERDATA:
      db->SetUserData(mox_ptr_cast<void>(record[0]));
      return MOX_OPT_OK;
    case MOXDB_OPT_CODE_IN_LINKS:
      return MOX_OPT_READONLY;
    default:
      return MOX_OPT_UNKNOWN;
  }
}

// ---- scanner instance ----

int Moxei_Create(CBaseWork** out, T_AVDB* db) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (db == nullptr) return 0;
  bool ok = false;
  // The scanner starts with the callbacks and the file I/O object the database has at this moment,
  // so options set on the database beforehand reach it.
  CBaseWork* ei = new (std::nothrow) CBaseWork(db->GetWorld().callbacks, db->GetFileIO(), ok);
  if (ei == nullptr) return 0;
  // A scanner that cannot take the database counts as a failed creation. The order matters:
  // UseBase runs only on an object whose constructor succeeded.
  if (!ok || ei->UseBase(db) == 0) {
    delete ei;
    return 0;
  }
  *out = ei;
  return 1;
}

// Unlike Moxei_Create this needs no database and attaches none, so success says nothing about
// bases being available.
int Moxei_CreateEmpty(CBaseWork** out, const MoxCallbackTriple* callbacks, TMoxFileIO* io) {
  if (out == nullptr) return 0;
  *out = nullptr;
  bool ok = false;
  CBaseWork* ei = new (std::nothrow) CBaseWork(TripleOf(callbacks), io, ok);
  if (ei == nullptr) return 0;
  if (!ok) {
    delete ei;
    return 0;
  }
  *out = ei;
  return 1;
}

void Moxei_Destroy(CBaseWork* ei) { delete ei; }

int Moxei_Activate(CBaseWork* ei) { return ei != nullptr ? ei->Activate() : 0; }

void Moxei_Deactivate(CBaseWork* ei) {
  if (ei != nullptr) ei->Deactivate();
}

int Moxei_UseBase(CBaseWork* ei, T_AVDB* db) { return ei != nullptr ? ei->UseBase(db) : 0; }

int Moxei_UseScanSet(CBaseWork* ei, int id) { return ei != nullptr ? ei->UseScanSet(id) : 0; }

int Moxei_ProcessObject(CBaseWork* ei, ORVScanObject* object) {
  // The sense is turned round here: the object's 0 becomes 1, and other values, like a null
  // handle, become 0. Moxei_Dispatch next to it passes the object's answer on unchanged.
  return ei != nullptr && ei->ProcessObject(object) == 0 ? 1 : 0;
}

int Moxei_Dispatch(CBaseWork* ei, ORVScanObject* object, uint8_t value) {
  return ei != nullptr ? ei->Dispatch(object, value) : 0;
}

int Moxei_CancelProcessObject(CBaseWork* ei, unsigned code) {
  return ei != nullptr ? ei->CancelProcessObject(static_cast<int>(code)) : 0;
}

int Moxei_AddMask(CBaseWork* ei, const char* mask) { return ei != nullptr ? ei->AddMask(mask) : 0; }

int Moxei_AddExcludeMask(CBaseWork* ei, const char* mask) { return ei != nullptr ? ei->AddExcludeMask(mask) : 0; }

int Moxei_ErrorFlush(CBaseWork* ei) { return ei != nullptr ? ei->ErrorFlush() : 0; }

int Moxei_Get_MaxScanMemory(CBaseWork* ei, int* bytes) {
  if (ei == nullptr || bytes == nullptr) return 0;
  *bytes = static_cast<int>(ei->GetMaxScanMemory());
  return 1;
}

int Moxei_Set_MaxScanMemory(CBaseWork* ei, unsigned bytes) {
  if (ei == nullptr) return 0;
  // Moxei_Get_MaxScanMemory hands the limit out as an int, so larger values would read back as
  // negative. 0x7FFFFFFF passes unchanged, while 0xFFFFFFFF, which is -1 given as unsigned, is set
  // as 0.
  return ei->SetMaxScanMemory(bytes >= 0x80000000u ? 0 : bytes);
}

int Moxei_Get_InterscanData(CBaseWork* ei, void* buffer, unsigned* size) {
  if (ei == nullptr || size == nullptr) return 0;
  uint32_t bytes = *size;
  // The count travels through a local of the exact type the object expects and is copied back
  // whatever the answer was.
  const int answer = ei->GetInterscanData(buffer, &bytes);
  *size = bytes;
  return answer;
}

int Moxei_Set_InterscanData(CBaseWork* ei, const void* buffer, unsigned size) {
  return ei != nullptr ? ei->SetInterscanData(buffer, size) : 0;
}

int Moxei_Getopt(CBaseWork* ei, unsigned option, MoxOptionWord* record) {
  if (ei == nullptr || record == nullptr) return MOX_OPT_NULL;
  switch (option) {
    case MOXEI_OPT_SCANTYPE:
      record[0] = ei->GetScanType();
      return MOX_OPT_OK;
    case MOXEI_OPT_FILEIO:
      record[0] = mox_ptr_value(ei->GetFileIO());
      return MOX_OPT_OK;
    case MOXEI_OPT_SECTORIO:
      record[0] = mox_ptr_value(ei->Disk());
      return MOX_OPT_OK;
    case MOXEI_OPT_CALLBACKS:
      WordsOf(ei->Callbacks(), record);
      return MOX_OPT_OK;
    case MOXEI_OPT_CALLBACKMASK: {
      const uint32_t mask = ei->GetCallbackMask();
      // Spreads the low three mask bits over three words: mask 5 gives 1, 0, 1.
      for (int bit = 0; bit < 3; ++bit) record[bit] = (mask >> bit) & 1;
      return MOX_OPT_OK;
    }
    case MOXEI_OPT_USERDATA:
      record[0] = mox_ptr_value(ei->GetUserData());
      return MOX_OPT_OK;
    case MOXEI_OPT_STACKLIMIT:
      // The step through uint32_t stops sign extension in a 64-bit word: a limit of -1 is stored
      // as 0xFFFFFFFF, and the cast to int32_t in Moxei_Setopt turns it back into -1.
      record[0] = static_cast<MoxOptionWord>(static_cast<uint32_t>(ei->GetScanStackLimit()));
      return MOX_OPT_OK;
    default:
      return MOX_OPT_UNKNOWN;
  }
}

int Moxei_Setopt(CBaseWork* ei, unsigned option, const MoxOptionWord* record) {
  if (ei == nullptr || record == nullptr) return MOX_OPT_NULL;
  switch (option) {
    case MOXEI_OPT_SCANTYPE:
      // Only the low 16 bits count, so 0x10020 is taken as 0x20. A 0 from the object means that it
      // refused the type.
      return ei->SetScanType(static_cast<uint16_t>(record[0] & 0xFFFF)) != 0 ? MOX_OPT_OK : MOX_OPT_REFUSED;
    case MOXEI_OPT_FILEIO:
      ei->SetFileIO(mox_ptr_cast<TMoxFileIO>(record[0]));
      return MOX_OPT_OK;
    case MOXEI_OPT_SECTORIO:
      return MOX_OPT_READONLY;
    case MOXEI_OPT_CALLBACKS:
      ei->SetOrvCallbackEx(TripleOf(record));
      return MOX_OPT_OK;
    case MOXEI_OPT_CALLBACKMASK: {
      // One bit only: the first non-zero word decides.
      const uint32_t mask = record[0] != 0 ? 1 : record[1] != 0 ? 2 : record[2] != 0 ? 4 : 0;
      ei->SetCallbackMask(mask);
      return MOX_OPT_OK;
    }
    case MOXEI_OPT_USERDATA:
      ei->SetUserData(mox_ptr_cast<void>(record[0]));
      return MOX_OPT_OK;
    case MOXEI_OPT_STACKLIMIT:
      ei->SetScanStackLimit(static_cast<int32_t>(record[0]));
      return MOX_OPT_OK;
    default:
      return MOX_OPT_UNKNOWN;
  }
}

int Moxei_TraceControl(...) { return 0; }

void Moxei_ProfileTrends() {}

int OrvCallback() { return 0; }
