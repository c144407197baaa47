// The bases loader over an arbitrary base file: the first byte picks one-
// or two-pass loading, the rest is the file. Whatever the bytes, the load
// ends with an answer and leaves nothing behind; a load that succeeds has
// one scan set listing the file. (No module code runs: the native tree
// cannot link i386 modules, so loads with modules stop at the first one.)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/avdb/T_AVDB.h"

namespace {

int Answer(OrvCallbackEx_Context_s*, uint32_t code, moxptr_t) {
  // Signatures are taken as valid, damaged files fail the load.
  return code == ORV_CB_BASE_DAMAGED ? 1 : 0;
}

int Rotate(OrvCallbackEx_Context_s*, moxptr_t) { return 0; }

void Write(const std::string& path, const void* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, file) != size) abort();
  fclose(file);
}

// One folder for the whole run, removed at exit.
struct TFolder {
  std::string path;
  TFolder() {
    char name[] = "/tmp/bases-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) abort();
    path = name;
  }
  ~TFolder() {
    unlink((path + "/one.avc").c_str());
    unlink((path + "/fuzz.set").c_str());
    rmdir(path.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static TFolder dir;
  Write(dir.path + "/fuzz.set", "one.avc\n", 8);
  Write(dir.path + "/one.avc", data + 1, size - 1);
  bool ok = false;
  T_AVDB db(TOrvCallbackEx(Answer, Rotate, nullptr), nullptr, ok);
  if (!ok) abort();
  db.SetLoadMode((data[0] & 1) != 0 ? T_AVDB::eLoadTwoPass : T_AVDB::eLoadOnePass);
  if (db.Load(dir.path.c_str(), "fuzz.set")) {
    const TScanSet* set = db.GetScanSet(0);
    if (set == nullptr || set->indexes.size() != 1 || db.GetRecords() == nullptr) abort();
  }
  if (!db.Unload()) abort();
  return 0;
}
