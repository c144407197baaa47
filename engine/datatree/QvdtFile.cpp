// Reading tree files through the engine's file layer.
#include <cstring>

#include "engine/datatree/DataTree.h"
#include "engine/moxio/OrvFile.h"
#include "engine/moxio/TMoxFileIO.h"

namespace {

// These four bytes must open the file. They are compared with memcmp, so the array has no
// terminating NUL. A two-byte text length and the text itself follow.
const char kTreeMagic[4] = {'Q', 'V', 's', 'w'};
const unsigned kTreeBuffer = 16384;

// A short read counts as failure, so callers never parse a half-filled buffer.
bool ReadExactly(void* file, void* buffer, uint32_t size) {
  uint32_t done = 0;
  return OrvReadFile(static_cast<TOrvHandle>(file), buffer, size, &done, nullptr) && done == size;
}

}  // namespace

// Unlike ReadExactly, a short read succeeds here, and the count goes out through got. A null
// buffer also answers 1, with a count of 0 and no read.
int LoadFromFileCallBack(void* buffer, unsigned size, unsigned* got, void* reader) {
  if (got != nullptr) *got = 0;
  if (buffer == nullptr) return 1;
  DATA_Reader* record = static_cast<DATA_Reader*>(reader);
  if (record == nullptr) return 0;
  uint32_t done = 0;
  if (!OrvReadFile(static_cast<TOrvHandle>(record->handle), buffer, size, &done, nullptr)) return 0;
  if (got != nullptr) *got = done;
  return 1;
}

int QVDT_Init_Library(QVDT_LibraryContext_s** library, DATA_AllocFunc alloc, DATA_FreeFunc release, void* context,
                      TMoxFileIO* io) {
  if (library == nullptr || alloc == nullptr || release == nullptr) return 0;
  if (*library != nullptr) {
    // An existing library is kept only if all four settings match. A mismatch returns 0 and leaves
    // it as it was.
    const QVDT_LibraryContext_s* l = *library;
    return l->alloc == alloc && l->release == release && l->context == context && l->io == io ? 1 : 0;
  }
  QVDT_LibraryContext_s* made = static_cast<QVDT_LibraryContext_s*>(alloc(sizeof(QVDT_LibraryContext_s), context));
  if (made == nullptr) return 0;
  // Clears data and io before DATA_Init_Library gets the address of data.
  memset(made, 0, sizeof(*made));
  made->alloc = alloc;
  made->release = release;
  made->context = context;
  if (!DATA_Init_Library(&made->data, alloc, release, context)) {
    release(made, context);
    return 0;
  }
  made->io = io != nullptr ? moxfio_CreateOrUse(io) : nullptr;
  *library = made;
  return 1;
}

// The caller's pointer is cleared first. The record goes last, because it holds the data library,
// the io reference and the very release function that frees it.
int QVDT_Deinit_Library(QVDT_LibraryContext_s** library) {
  if (library == nullptr || *library == nullptr) return 0;
  QVDT_LibraryContext_s* record = *library;
  *library = nullptr;
  DATA_Deinit_Library(&record->data);
  if (record->io != nullptr) moxfio_Release(record->io);
  record->release(record, record->context);
  return 1;
}

// Reads from the current file position and leaves it just after the text. On success the caller
// owns *text and must free it with the library's release function; on failure *text is null.
int QVDT_DeserializeFullHeaders(QVDT_LibraryContext_s* library, void* file, QVDT_Header* header, char** text) {
  if (text != nullptr) *text = nullptr;
  if (library == nullptr) return 0;
  uint8_t head[6];
  if (!ReadExactly(file, head, sizeof(head)) || memcmp(head, kTreeMagic, 4) != 0) return 0;
  // The length is little-endian: bytes 0x2C 0x01 give 300, and 301 bytes are then allocated to fit
  // the NUL.
  uint16_t length = static_cast<uint16_t>(head[4] | (head[5] << 8));
  char* bytes = static_cast<char*>(library->alloc(static_cast<size_t>(length) + 1, library->context));
  if (bytes == nullptr) return 0;
  // The text is read even when nobody wants it, since that moves the file on to what follows.
  if (!ReadExactly(file, bytes, length)) {
    library->release(bytes, library->context);
    return 0;
  }
  bytes[length] = '\0';
  if (header != nullptr) header->length = length;
  if (text != nullptr) {
    *text = bytes;
  } else {
    library->release(bytes, library->context);
  }
  return 1;
}

// A nonzero skip also consumes six bytes after the text, so that the tree data comes next.
int QVDT_DeserializeHeaders(QVDT_LibraryContext_s* library, void* file, int skip) {
  if (!QVDT_DeserializeFullHeaders(library, file, nullptr, nullptr)) return 0;
  uint8_t further[6];
  return skip == 0 || ReadExactly(file, further, sizeof(further)) ? 1 : 0;
}

int QVDT_DeserializeHeader(QVDT_LibraryContext_s* library, const char* path, QVDT_Header* header, char** text) {
  if (text != nullptr) *text = nullptr;
  if (library == nullptr || path == nullptr) return 0;
  TOrvHandle file = OrvCreateFile_Ctx(library->io, path, MOX_GENERIC_READ, 1, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
  if (file == OrvInvalidFileHandle()) return 0;
  int ok = QVDT_DeserializeFullHeaders(library, file, header, text);
  OrvCloseHandle(file);
  return ok;
}

int QVDT_DeserializeRead(QVDT_LibraryContext_s* library, const char* path, DATA_Node** tree, DATA_ReadFunc read,
                         DATA_Reader* reader, int skip) {
  if (library == nullptr || path == nullptr || tree == nullptr || read == nullptr || reader == nullptr) return 0;
  TOrvHandle file = OrvCreateFile_Ctx(library->io, path, MOX_GENERIC_READ, 1, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
  if (file == OrvInvalidFileHandle()) return 0;
  int ok = 0;
  if (QVDT_DeserializeHeaders(library, file, skip)) {
    uint32_t size = OrvGetFileSize(file, nullptr);
    // The buffer never exceeds kTreeBuffer and is never empty: a size of 0 gives 1, 5000 gives
    // 5000 and 100000 gives 16384.
    unsigned buffer_size = size < kTreeBuffer ? (size == 0 ? 1 : size) : kTreeBuffer;
    void* buffer = library->alloc(buffer_size, library->context);
    if (buffer != nullptr) {
      // The read callback takes its file from the record, so both fields must be set before
      // DATA_Deserialize starts. The handle is good only until the close below.
      reader->read = read;
      reader->handle = file;
      DATA_Node* root = DATA_Deserialize(library->data, reader, buffer, buffer_size, nullptr);
      if (root != nullptr) {
        // An empty *tree takes the new root over; otherwise the root is attached to the existing
        // tree. If attaching fails, the root is still held here and is removed.
        if (*tree == nullptr) {
          *tree = root;
          ok = 1;
        } else if (DATA_Attach(*tree, nullptr, root, 0) != nullptr) {
          ok = 1;
        } else {
          DATA_Remove(library->data, root, nullptr);
        }
      }
      library->release(buffer, library->context);
    }
  }
  OrvCloseHandle(file);
  return ok;
}

int QVDT_Deserialize(QVDT_LibraryContext_s* library, const char* path, DATA_Node** tree) {
  DATA_Reader reader = {nullptr, nullptr};
  return QVDT_DeserializeRead(library, path, tree, LoadFromFileCallBack, &reader, 1);
}
