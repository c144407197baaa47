// MoxEngineError: the one exception of the engine service and its client,
// a code and a text (empty when raised with a code only). It is a plain
// class, thrown by value and caught by reference; it derives from no
// standard exception class, so a handler of std::exception does not see it.
// MoxBasesSet names the base set of a load or a scan.
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_MOXENGINEERROR_H
#define ICAPSERVER_ENGINESERVICE_MOXENGINEERROR_H

#include <cstdint>
#include <string>

// Codes of MoxEngineError; the raiser of each is named in the comment.
enum MoxEngineErrors : int32_t {
  MOX_ERR_INSTANCE_EXISTS = 1,   // a second MoxEngine_Manager in this process
  MOX_ERR_MANAGER_CLIENT = 2,    // the client of "manager" failed (Init, LoadBases)
  MOX_ERR_SERVICE_START = 3,     // the engine service cannot start (MoxEngine_Init)
  MOX_ERR_NO_BASES = 4,          // bases not loaded, or the load failed
  MOX_ERR_LOCAL_EXISTS = 5,      // a second local engine in this process
  MOX_ERR_LOCAL_SERVER = 6,      // the local scan server did not start
  MOX_ERR_NO_ENGINE = 7,         // no scan engine, or the messaging layer failed
  MOX_ERR_SCAN_STATUS = 8,       // a synchronous scan reply carried a non-zero status
  MOX_ERR_NETWORK_EXISTS = 9,    // a second network engine in this process
  MOX_ERR_REMOTE_SCAN = 11,      // a remote scan failed
  MOX_ERR_NOT_INITIALISED = 12,  // no scan callback set
  MOX_ERR_NO_SERVERS = 13,       // no remote servers
  MOX_ERR_BUSY = 15,             // scans pending, or no free connection
  MOX_ERR_NO_MEMORY = 16,        // memory ran out
  MOX_ERR_POLICY = 17,           // policy not supported
  MOX_ERR_NOT_SUPPORTED = 18,    // operation not supported
};

// Base sets of a load or a scan. Scans that take no set pass 2.
enum MoxBasesSet : int32_t {
  MOX_BASES_STANDARD = 0,
  MOX_BASES_EXTENDED = 1,
};

class MoxEngineError {
 public:
  explicit MoxEngineError(int32_t code) : code(code) {}
  MoxEngineError(int32_t code, const std::string& text) : code(code), text(text) {}

  int32_t code;
  std::string text;
};

#endif  // ICAPSERVER_ENGINESERVICE_MOXENGINEERROR_H
