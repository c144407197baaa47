// Fuzz target: the record scanner and the check of signed data, read in
// pieces of a size the input chooses, and key loading.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/sign/Sign.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at;
};

int Read(void* handle, void* buffer, int size) {
  Reader* reader = static_cast<Reader*>(handle);
  size_t take = reader->size - reader->at;
  if (take > static_cast<size_t>(size)) take = static_cast<size_t>(size);
  if (take > 0) memcpy(buffer, reader->data + reader->at, take);
  reader->at += take;
  return static_cast<int>(take);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int piece = 65 + data[0] * 4;  // 65 .. 1085
  const int all_keys = data[1] & 1;
  data += 2;
  size -= 2;
  // The input as a key list entry too: a key of at most 400 bytes.
  std::vector<uint8_t> key(data, data + (size < 400 ? size : 400));
  key.resize(400, 0);
  key.push_back(0);
  const void* keys[] = {key.data()};
  Reader reader = {data, size, 0};
  std::vector<uint8_t> buffer(static_cast<size_t>(piece));
  int signed_length = -1;
  int result = sign_check_buffer_callback(Read, &reader, buffer.data(), piece, &signed_length, 1, keys, 1, all_keys);
  if (result == SIGN_OK && all_keys != 0) __builtin_trap();  // nobody holds a key that signs fuzz input
  if (signed_length < 0 || static_cast<size_t>(signed_length) > size) __builtin_trap();
  CTN_NotContext context;
  sign_load_open_key(&context, key.data(), nullptr);
  return 0;
}
