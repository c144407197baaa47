// The records of the "server_local" interface's CheckFile call: the request
// (ScanParams) and the reply (CheckResultLocal), as the worker fills them and
// the engine client reads them. On the wire each field goes out in order,
// back to back: u16 kind, u32 key, u32 size, u32 base set, text name; and
// u32 flag, u32 size, u32 verdict, four texts. Texts are comm_malloc'd; an
// empty text travels as absent (null).
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_SERVERLOCAL_H
#define ICAPSERVER_ENGINESERVICE_SERVERLOCAL_H

#include <cstdint>

// The object of a scan: kind 0 a file by path (name), kind 1 a System V
// shared-memory object (key, size, name). Base set 0 standard, 1 extended,
// any other value scan set 0 of the database.
struct ScanParams {
  uint16_t kind;
  uint32_t shm_key;
  uint32_t size;
  uint32_t bases_set;
  char* name;
};

// The reply: flag 1 when an archive was met, the object's size after the
// scan (kind 1 only), the verdict (MoxScanRes), and the warning, infected,
// suspicious and cured names, each list joined with single blanks.
struct CheckResultLocal {
  uint32_t flag;
  uint32_t size;
  uint32_t verdict;
  char* text1;
  char* text2;
  char* text3;
  char* text4;
};

#endif  // ICAPSERVER_ENGINESERVICE_SERVERLOCAL_H
