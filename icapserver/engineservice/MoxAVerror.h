// MoxAVerror: the error codes that the engine facade records (the first
// error since its last reset) and their texts. The engine-manager daemon
// sends AsText of a failed load back to its client.
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_MOXAVERROR_H
#define ICAPSERVER_ENGINESERVICE_MOXAVERROR_H

#include <cstdint>

class MoxAVerror {
 public:
  typedef uint32_t moxerror_t;
  enum : moxerror_t {
    NO_ERROR = 0,
    UNEXPECTED = 0x80000000u,
    FILE_NOT_FOUND = 0x80000001u,
    DIRECTORY_NOT_FOUND = 0x80000002u,
    BAD_FORMAT = 0x80000003u,
    CORRUPTED_BASE = 0x80000004u,
    INTEGRITY = 0x80000005u,
    BUFFER_TOO_SMALL = 0x80000006u,
    INVALID_ARGUMENT = 0x80000007u,
    ALREADY_CREATED = 0x80000008u,
    NOT_READY = 0x80000009u,
    BUSY = 0x8000000Au,
    ACCESS_DENIED = 0x8000000Bu,
    NO_MEMORY = 0x8000000Cu,
    SCAN_ERROR = 0x8000000Fu,
  };

  // The code's text, "Unknown error" for a code outside the table.
  static const char* AsText(moxerror_t code);
};

#endif  // ICAPSERVER_ENGINESERVICE_MOXAVERROR_H
