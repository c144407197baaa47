// The engine's procedural file interface, shaped after the Win32 file calls
// (create, read, write, seek, size, close), over the logical files of the
// file layer. The scanner, the bases loader, the signature check and the
// tree reader use these calls (usually through the block cache,
// MoxCache.h), never moxio objects directly.
//
// A handle is the logical file (moxio::TFile*); OrvInvalidFileHandle() (all
// ones) means "no file", and every call given it returns its failure value.
// The context argument of the *_Ctx calls is the TMoxFileIO. Share mode,
// security attributes, the template handle and overlapped structures are
// accepted and ignored.
//
// Positions and sizes are 64-bit: OrvSetFilePointerEx and OrvGetFileSizeEx
// take and give them whole, and OrvSetFilePointer and OrvGetFileSize give
// and take their high 32 bits through `high` as Win32 does. Without `high`
// they are 32-bit calls that never wrap: a move whose result does not fit
// in 32 bits fails, and a size past them is reported as 0xFFFFFFFF.
//
// Public header.
#ifndef ENGINE_MOXIO_ORVFILE_H
#define ENGINE_MOXIO_ORVFILE_H

#include <cstdint>

#include "engine/moxio/TMoxFileIO.h"

struct _SECURITY_ATTRIBUTES;
struct _OVERLAPPED;

typedef moxio::TFile* TOrvHandle;
typedef moxio::TFileId TOrvFileId;
inline TOrvHandle OrvInvalidFileHandle() { return reinterpret_cast<TOrvHandle>(~static_cast<uintptr_t>(0)); }

// Desired access.
const uint32_t MOX_GENERIC_READ = 0x80000000u;   // moxio::eAccessRead
const uint32_t MOX_GENERIC_WRITE = 0x40000000u;  // moxio::eAccessWrite; any other value: read and write
// Creation.
const uint32_t MOX_CREATE_NEW = 1;         // open, creating when missing
const uint32_t MOX_CREATE_ALWAYS = 2;      // create, or cut to 0
const uint32_t MOX_OPEN_EXISTING = 3;      // existing only (also any value not listed)
const uint32_t MOX_OPEN_ALWAYS = 4;        // existing only
const uint32_t MOX_TRUNCATE_EXISTING = 5;  // existing, cut to 0
// Flags: either one unlinks the object when the logical file is destroyed.
const uint32_t MOX_FLAG_DELETE_ON_CLOSE = 0x04000000u;
const uint32_t MOX_ATTRIBUTE_TEMPORARY = 0x00000100u;
// Attributes.
const uint32_t MOX_ATTRIBUTE_READONLY = 0x01u;
const uint32_t MOX_ATTRIBUTE_DIRECTORY = 0x10u;
// The failure value of the position calls.
const uint32_t MOX_INVALID_POSITION = 0xFFFFFFFFu;

// moxio::create_file with the mapped mode and access; the handle, or the
// invalid handle (also for a null io).
TOrvHandle OrvCreateFile_Ctx(TMoxFileIO* io, const char* name, uint32_t access, uint32_t share,
                             _SECURITY_ATTRIBUTES* security, uint32_t creation, uint32_t flags, TOrvHandle templ);
// Opens again, for `access`, the file that `expected` identifies and that
// was opened by `name` before. A disk file: only the regular file with that
// identity that the name leads to now, links followed, is opened, through a
// descriptor of what the name leads to (moxio::OpenIdentified); anything
// else there is never opened, and nothing is created or cut. Another kind
// (identity {0, 0}): opened as OrvCreateFile_Ctx opens an existing one,
// unless the name is a disk file. The handle, or the invalid handle.
TOrvHandle OrvReopenFile_Ctx(TMoxFileIO* io, const char* name, uint32_t access, const TOrvFileId& expected);
// Opens, for `access`, the disk file `name` as `entry` of the folder
// `folder` (a descriptor), only when it is the regular file `expected`
// identifies (moxio::create_file_at): a link at `entry` is not followed,
// nothing waits, and it works with or without /proc. The handle, or the
// invalid handle.
TOrvHandle OrvOpenInFolder_Ctx(TMoxFileIO* io, int folder, const char* entry, const char* name, uint32_t access,
                               const TOrvFileId& expected);
// The identity of an open file: {0, 0} for a file that is not on disk.
// False for the invalid handle or when a disk file cannot be examined.
bool OrvGetFileId(TOrvHandle handle, TOrvFileId* id);
// One read; the bytes read are added to the context's bytes-read counter.
bool OrvReadFile(TOrvHandle handle, void* buffer, uint32_t size, uint32_t* done, _OVERLAPPED* overlapped);
// Writes through the logical file (a memory temporary file moves to disk
// when its budget runs out).
bool OrvWriteFile(TOrvHandle handle, const void* data, uint32_t size, uint32_t* done, _OVERLAPPED* overlapped);
// Closes and destroys the logical file.
bool OrvCloseHandle(TOrvHandle handle);
// Moves by `distance` from the start (method 0, where a negative distance
// fails), the position (1) or the end (2). With `high`, the distance is
// *high:distance (64-bit, signed) and *high gets the high half of the new
// position; without, it is the signed 32-bit distance and a new position
// past 0xFFFFFFFE fails. The low half of the new position;
// MOX_INVALID_POSITION on failure (with *high = -1), the position then
// unchanged; 0 for the invalid handle.
uint32_t OrvSetFilePointer(TOrvHandle handle, int32_t distance, int32_t* high, uint32_t method);
// The same in 64 bits: true with the new position in *position (when
// given), false on failure (position unchanged; also the invalid handle).
bool OrvSetFilePointerEx(TOrvHandle handle, int64_t distance, int64_t* position, uint32_t method);
bool OrvSetEndOfFile(TOrvHandle handle);
// With `high`: the low half of the size, its high half in *high. Without:
// the size, or 0xFFFFFFFF for a size that does not fit in 32 bits. 0 (and
// *high = 0) for the invalid handle.
uint32_t OrvGetFileSize(TOrvHandle handle, uint32_t* high);
// The whole size in *size; false (and 0) for the invalid handle.
bool OrvGetFileSizeEx(TOrvHandle handle, int64_t* size);
// Copies at most size - 1 characters of `name` (no path resolution);
// *file_part points behind the last "/" of the copy, or at its start.
// Returns the length copied.
uint32_t OrvGetFullPathName_Ctx(TMoxFileIO* io, const char* name, uint32_t size, char* buffer, char** file_part);
// Only a registered name is deleted (TFile::Unlink); anything else gives
// false, a path on disk included.
bool OrvDeleteFile_Ctx(TMoxFileIO* io, const char* name);
// A registered name: true, nothing changed. A path: MOX_ATTRIBUTE_READONLY
// removes write permission for everyone; without it the owner gets write
// permission back. False when the path cannot be examined or changed.
bool OrvSetFileAttributes_Ctx(TMoxFileIO* io, const char* path, uint32_t attributes);
// The read-only attribute of one disk file, cleared for a cure and given
// back through a descriptor of that file, never through its name: it lands
// on the file that was walked whatever the name reaches meanwhile.
// OrvClearReadOnlyOf_Ctx reaches the file at `path` as OrvReopenFile_Ctx
// does (only the regular file that `expected` identifies), gives its owner
// write permission when the owner has none and answers a hold (a
// descriptor of the file, kept until OrvRestoreReadOnly); -1 when nothing
// was changed (another file, a registered name, the owner may already
// write, or the mode cannot be changed).
int OrvClearReadOnlyOf_Ctx(TMoxFileIO* io, const char* path, const TOrvFileId& expected);
// Removes write permission for everyone from the held file (one that was
// changed: a cured file is read-only again) and closes the hold; true when
// the mode was changed. A hold of -1 gives false.
bool OrvRestoreReadOnly(int hold);
// Takes back only the owner's write permission that OrvClearReadOnlyOf_Ctx
// gave the held file, which then has the mode it had before (a file left as
// it was keeps its group's and others' permissions), and closes the hold;
// true when the mode was changed. A hold of -1 gives false.
bool OrvGiveBackMode(int hold);
// 0 for a registered name or a path that cannot be examined; else
// MOX_ATTRIBUTE_DIRECTORY for a directory, plus MOX_ATTRIBUTE_READONLY when
// the process may not write the path.
uint32_t OrvGetFileAttributes_Ctx(TMoxFileIO* io, const char* path);
// Empties the buffer, then the context's temporary directory; its length,
// or 0 (also for a null buffer, a size of 1 or less or a null io).
uint32_t OrvGetTempPath_Ctx(TMoxFileIO* io, uint32_t size, char* buffer);
// moxio::create_temp_file, unlinked at once (a disk temporary file loses
// its path, a memory one is freed at close); the handle or the invalid one.
TOrvHandle OrvCreateTempFile_Ctx(TMoxFileIO* io, const char* directory, const char* prefix, char* name,
                                 uint32_t size);

char* OrvStrrchr(const char* text, int character);
// Lower-cases the ASCII letters of `text` in place; returns it.
char* OrvStrlwr(char* text);
int OrvConvertChar(int character);
bool OrvFlush(TOrvHandle handle);

// No such information or operation on this platform: each answers 0.
uint32_t OrvGetDiskFreeSpace_Ctx(TMoxFileIO* io, const char* root, uint32_t* sectors_per_cluster,
                                 uint32_t* bytes_per_sector, uint32_t* free_clusters, uint32_t* clusters);
uint32_t OrvGetDosMemSize();
uint32_t OrvGetFirstMcbSeg();
uint32_t OrvGetIfsApiHookTable();
uint32_t OrvGetDosTraceTable();
uint32_t OrvMemoryRead(uint32_t address, void* buffer, uint32_t size);
uint32_t OrvMemoryWrite(uint32_t address, const void* data, uint32_t size);
uint32_t OrvExecSpecial(void* registers);

#endif  // ENGINE_MOXIO_ORVFILE_H
