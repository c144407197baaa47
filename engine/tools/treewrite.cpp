// vantor-treewrite: writes a tree file from a description (TreeWriter.h),
// optionally signed.
//
//   vantor-treewrite [-k PRIVATE] DESCRIPTION OUT_FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/sign/SignTools.h"
#include "engine/tools/TreeWriter.h"

namespace {
void* Allocate(size_t size, void*) { return malloc(size); }
void Release(void* block, void*) { free(block); }
}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  const char* key_path = nullptr;
  if (argc > 2 && strcmp(argv[1], "-k") == 0) {
    key_path = argv[2];
    at = 3;
  }
  if (argc - at != 2) {
    fprintf(stderr, "usage: vantor-treewrite [-k PRIVATE] DESCRIPTION OUT_FILE\n");
    return 2;
  }
  FILE* in = fopen(argv[at], "rb");
  if (in == nullptr) {
    fprintf(stderr, "vantor-treewrite: cannot read %s\n", argv[at]);
    return 1;
  }
  std::string text;
  char piece[4096];
  size_t got;
  while ((got = fread(piece, 1, sizeof(piece), in)) > 0) text.append(piece, got);
  fclose(in);
  DATA_LibraryContext_s* library = nullptr;
  DATA_Init_Library(&library, Allocate, Release, nullptr);
  treewrite::TreeSpec spec;
  std::string error;
  signtool::PrivateKey key;
  std::vector<uint8_t> file;
  bool ok = treewrite::ParseTreeDescription(text, library, spec, error) &&
            (key_path == nullptr || signtool::ReadPrivateKeyFile(key_path, key, error));
  if (ok) {
    file = treewrite::TreeFile(spec.root, spec.header, spec.block);
    ok = key_path == nullptr || signtool::AppendSignature(key, file, error);
  }
  if (spec.root != nullptr) DATA_Remove(library, spec.root, nullptr);
  DATA_Deinit_Library(&library);
  if (ok) {
    FILE* out = fopen(argv[at + 1], "wb");
    ok = out != nullptr && fwrite(file.data(), 1, file.size(), out) == file.size();
    if (out != nullptr) ok = fclose(out) == 0 && ok;
    if (!ok) error = std::string("cannot write ") + argv[at + 1];
  }
  if (!ok) {
    fprintf(stderr, "vantor-treewrite: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
