// vantor-treewrite: writes a tree file from a description (TreeWriter.h),
// optionally signed.
//
//   vantor-treewrite [-k PRIVATE] DESCRIPTION OUT_FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/sign/SignTools.h"
#include "engine/tools/ToolSupport.h"
#include "engine/tools/TreeWriter.h"

namespace {
// The library's memory callbacks form a pair: what one takes from malloc the other gives to free.
// Neither uses the context argument.
void* Allocate(size_t size, void*) { return malloc(size); }
void Release(void* block, void*) { free(block); }
}  // namespace

// Builds and signs the whole file in memory and opens the output only once that has succeeded, so
// a bad description or key leaves an existing output file untouched. Wrong arguments exit with 2,
// other failures with 1.
int main(int argc, char** argv) {
  toolsupport::InOutArgs args;
  if (!toolsupport::ParseInOutArgs(argc, argv, "vantor-treewrite [-k PRIVATE] DESCRIPTION OUT_FILE", args)) return 2;
  std::string text;
  if (!toolsupport::ReadTextFile(args.input, text)) {
    fprintf(stderr, "vantor-treewrite: cannot read %s\n", args.input.c_str());
    return 1;
  }
  DATA_LibraryContext_s* library = nullptr;
  DATA_Init_Library(&library, Allocate, Release, nullptr);
  treewrite::TreeSpec spec;
  std::string error;
  signtool::PrivateKey key;
  std::vector<uint8_t> file;
  bool ok = treewrite::ParseTreeDescription(text, library, spec, error) &&
            (args.key_path == nullptr || signtool::ReadPrivateKeyFile(args.key_path, key, error));
  if (ok) {
    file = treewrite::TreeFile(spec.root, spec.header, spec.block);
    ok = args.key_path == nullptr || signtool::AppendSignature(key, file, error);
  }
  // The root is still set here when only the key or the signing failed. The tree goes before the
  // library it was built with, and `file` holds its own bytes.
  if (spec.root != nullptr) DATA_Remove(library, spec.root, nullptr);
  DATA_Deinit_Library(&library);
  if (ok) {
    FILE* out = fopen(args.output.c_str(), "wbe");
    ok = out != nullptr && fwrite(file.data(), 1, file.size(), out) == file.size();
    // fclose stands first so that it runs even after a short write. It also reports errors from
    // flushing buffered data.
    if (out != nullptr) ok = fclose(out) == 0 && ok;
    if (!ok) error = "cannot write " + args.output;
  }
  if (!ok) {
    fprintf(stderr, "vantor-treewrite: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
