// The file-access calls through which the signature check of data files
// reads the file it checks: open by path, read, close, with handles in the
// style of the engine's own file calls, implemented directly over the POSIX
// file calls. Nothing is cached between calls and the calls keep no global
// state.
//
// A handle owns its record (a copy of the path and an open descriptor) from
// OrvCreateFile until OrvCloseHandle releases it. OrvInvalidHandle() (all
// bits set) stands for "no file"; every call accepts it, and NULL, and fails.
//
// Public header: the updater's signature check includes it.
#ifndef UPDATER_HELPER_ORVFILE_H
#define UPDATER_HELPER_ORVFILE_H

#include <cstdint>

struct OrvFileRecord {
  char* path;  // zero-terminated copy, owned by the record
  int fd;      // open descriptor, -1 when none
};

typedef OrvFileRecord* OrvHandle;

// The invalid handle: all bits set.
inline OrvHandle OrvInvalidHandle() { return reinterpret_cast<OrvHandle>(~static_cast<uintptr_t>(0)); }

// Access values.
const uint32_t ORV_GENERIC_READ = 0x80000000u;
const uint32_t ORV_GENERIC_WRITE = 0x40000000u;  // any other value: read and write

// Creation values (dispositions).
const uint32_t ORV_CREATE_NEW = 1;         // create when missing
const uint32_t ORV_CREATE_ALWAYS = 2;      // create, or empty an existing file
const uint32_t ORV_OPEN_EXISTING = 3;      // existing file only (also any value not listed)
const uint32_t ORV_OPEN_ALWAYS = 4;        // create when missing
const uint32_t ORV_TRUNCATE_EXISTING = 5;  // empty an existing file

// Opens `path`: read-only for ORV_GENERIC_READ, write-only for
// ORV_GENERIC_WRITE, read-write otherwise. A created file gets mode 0400,
// 0200 or 0600 by access (the umask applies). Share mode and security are
// accepted and ignored. Returns the handle, or OrvInvalidHandle() with errno
// as the system set it.
OrvHandle OrvCreateFile(const char* path, uint32_t access, uint32_t share_mode, void* security,
                        uint32_t disposition);

// One read of up to `size` bytes. True when the read succeeded: the count
// (0 at the end of the file) goes to `bytes_read`, which may be NULL and is
// set to 0 first. False for an invalid handle or a failed read.
bool OrvReadFile(OrvHandle handle, void* buffer, uint32_t size, uint32_t* bytes_read);

// Closes the descriptor and releases the record. False for an invalid handle.
bool OrvCloseHandle(OrvHandle handle);

#endif  // UPDATER_HELPER_ORVFILE_H
