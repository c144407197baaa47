// Signers for the signature tests: this build tree's own key pair and
// foreign key pairs made on the spot.
#ifndef TESTS_ENGINE_SIGN_SIGNTESTSUPPORT_H
#define TESTS_ENGINE_SIGN_SIGNTESTSUPPORT_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/sign/Sign.h"
#include "engine/sign/SignTools.h"
#include "tests/support/TestSupport.h"

namespace signtest {

// The key file is read on the first call and the object is kept until the process ends, so
// pointers into its public_key stay usable across tests.
inline const signtool::PrivateKey& ProjectKey() {
  static signtool::PrivateKey key = [] {
    signtool::PrivateKey k;
    std::string error;
    // A failed read is reported without ending the test, because the fatal ASSERT macros cannot be
    // used in a function that returns a value.
    if (!signtool::ReadPrivateKeyFile(testsupport::InBuildTree(VANTOR_SIGNING_KEY), k, error))
      ADD_FAILURE() << error;
    return k;
  }();
  return key;
}

inline signtool::PrivateKey MakeKey(const std::string& name) {
  signtool::PrivateKey key;
  std::string error;
  EXPECT_TRUE(signtool::GenerateKeyPair(name, key, error)) << error;
  return key;
}

// Takes the data by value, so the caller's copy stays unsigned. Nested calls stack records, the
// outermost signer's coming last in the file.
inline std::vector<uint8_t> Signed(std::vector<uint8_t> data, const signtool::PrivateKey& key) {
  std::string error;
  EXPECT_TRUE(signtool::AppendSignature(key, data, error)) << error;
  return data;
}

inline std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Borrows the vector, which must outlive the reader. `at` counts the bytes already handed out and
// must not pass the vector's size, or the subtraction in ReadMemory wraps.
struct MemoryReader {
  const std::vector<uint8_t>* data;
  size_t at;
};

// Gives a short count near the end and 0 after it: 250 bytes asked for in pieces of 100 come as
// 100, 100, 50, 0.
inline int ReadMemory(void* handle, void* buffer, int size) {
  MemoryReader* reader = static_cast<MemoryReader*>(handle);
  size_t take = reader->data->size() - reader->at;
  if (take > static_cast<size_t>(size)) take = static_cast<size_t>(size);
  if (take > 0) memcpy(buffer, reader->data->data() + reader->at, take);
  reader->at += take;
  return static_cast<int>(take);
}

// Checks `data` read in pieces of `piece` bytes.
inline int Check(const std::vector<uint8_t>& data, int use_builtin = 1, const void* const* keys = nullptr,
                 int key_count = 0, int all_keys = 0, int piece = kSignReadPiece, int* signed_length = nullptr) {
  MemoryReader reader = {&data, 0};
  std::vector<uint8_t> buffer(static_cast<size_t>(piece));
  return sign_check_buffer_callback(ReadMemory, &reader, buffer.data(), piece, signed_length, use_builtin, keys,
                                    key_count, all_keys);
}

}  // namespace signtest

#endif  // TESTS_ENGINE_SIGN_SIGNTESTSUPPORT_H
