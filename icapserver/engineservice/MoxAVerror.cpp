/*
 * Maps an engine error code to a fixed English text. The texts are string literals, so a caller
 * may keep the pointer and must not free it. A value without its own case, such as 0x8000000D in
 * the gap before SCAN_ERROR, reaches the default.
 */
#include "icapserver/engineservice/MoxAVerror.h"

const char* MoxAVerror::AsText(moxerror_t code) {
  switch (code) {
    case NO_ERROR: return "No error";
    case UNEXPECTED: return "Unexpected error";
    case FILE_NOT_FOUND: return "File not found";
    case DIRECTORY_NOT_FOUND: return "Directory not found";
    case BAD_FORMAT: return "Bad format";
    case CORRUPTED_BASE: return "Corrupted AV base";
    case INTEGRITY: return "Integrity check failed";
    case BUFFER_TOO_SMALL: return "Buffer too small";
    case INVALID_ARGUMENT: return "Invalid argument";
    case ALREADY_CREATED: return "Engine already created";
    case NOT_READY: return "Engine not ready";
    case BUSY: return "Engine is busy";
    case ACCESS_DENIED: return "Permission denied";
    case NO_MEMORY: return "Out of memory";
    case SCAN_ERROR: return "Scan error";
    default: return "Unknown error";
  }
}
