// The signature check of a file read through the engine's file layer.
//
// Public header: the engine facade and the bases loader use it.
#ifndef ENGINE_SIGN_SIGNFILE_H
#define ENGINE_SIGN_SIGNFILE_H

#include "engine/moxio/OrvFile.h"
#include "engine/sign/Sign.h"

// Opens `path` read-only (existing file) through OrvCreateFile_Ctx, reads it
// in pieces of 8192 bytes and checks it as sign_check_buffer_callback does.
// -1007 when the file cannot be opened, -1003 without memory for the
// buffer. The file is closed and the buffer freed on every path.
int sign_check_file(TMoxFileIO* io, const char* path, int use_builtin, const void* const* keys, int key_count,
                    int all_keys);
// Read callback over an engine file handle: bytes read by OrvReadFile, or
// -1 when the read fails.
int Sign_check_call_back(void* handle, void* buffer, int size);

#endif  // ENGINE_SIGN_SIGNFILE_H
