// sign_check_file over the engine's file calls.
#include "engine/sign/SignFile.h"

// A negative size is refused before the cast, which would turn it into a huge uint32_t. `done`
// starts at 0, so a successful read that delivers nothing returns 0 and stays distinct from -1.
int Sign_check_call_back(void* handle, void* buffer, int size) {
  if (size < 0) return -1;
  uint32_t done = 0;
  if (!OrvReadFile(static_cast<TOrvHandle>(handle), buffer, static_cast<uint32_t>(size), &done, nullptr)) return -1;
  return static_cast<int>(done);
}

int sign_check_file(TMoxFileIO* io, const char* path, int use_builtin, const void* const* keys, int key_count,
                    int all_keys) {
  TOrvHandle file = OrvCreateFile_Ctx(io, path, MOX_GENERIC_READ, 1, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
  if (file == OrvInvalidFileHandle()) return SIGN_ERR_OPEN;
  void* buffer = __CTS_func_MA(kSignReadPiece);
  // Preset for a failed allocation, so that this case also reaches the OrvCloseHandle call below.
  int result = SIGN_ERR_NO_MEMORY;
  if (buffer != nullptr) {
    result = sign_check_buffer_callback(Sign_check_call_back, file, buffer, kSignReadPiece, nullptr, use_builtin,
                                        keys, key_count, all_keys);
    __CTS_func_MF(buffer);
  }
  OrvCloseHandle(file);
  return result;
}
