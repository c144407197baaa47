// Fuzz target: the tree stream reader over any bytes, through a buffer
// whose size the input chooses; whatever is built is removed again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/datatree/DataTree.h"

namespace {

struct Reader {
  DATA_Reader base;
  const uint8_t* data;
  size_t size;
  size_t at;
};

int Read(void* buffer, unsigned size, unsigned* got, void* handle) {
  Reader* reader = static_cast<Reader*>(handle);
  size_t take = reader->size - reader->at;
  if (take > size) take = size;
  if (take > 0) memcpy(buffer, reader->data + reader->at, take);
  reader->at += take;
  *got = static_cast<unsigned>(take);
  return 1;
}

void* Allocate(size_t size, void*) { return malloc(size); }
void Release(void* block, void*) { free(block); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned buffer_size = 1 + data[0] * 8u;
  Reader reader = {{Read, nullptr}, data + 1, size - 1, 0};
  DATA_LibraryContext_s* library = nullptr;
  DATA_Init_Library(&library, Allocate, Release, nullptr);
  std::vector<uint8_t> buffer(buffer_size);
  DATA_Node* root = DATA_Deserialize(library, &reader.base, buffer.data(), buffer_size, nullptr);
  if (root != nullptr) {
    // Walk what was read the way callers do.
    for (DATA_Node* child = root->child; child != nullptr; child = child->sibling) {
      for (DATA_Property* p = DATA_Get_First_Prop(child, nullptr); p != nullptr; p = PROP_Get_Next(p)) {
        uint8_t out[64];
        PROP_Arr_Get_Items(p, 0, out, sizeof(out));
        if (PROP_Get_Dad(p) != child) __builtin_trap();
      }
    }
    DATA_Remove(library, root, nullptr);
  }
  DATA_Deinit_Library(&library);
  return 0;
}
