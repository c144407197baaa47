/*
 * Splits a builder tool's command line into an optional key path and two names, and loads files
 * into strings.
 */
#include "engine/tools/ToolSupport.h"

#include <cstdio>
#include <cstring>

namespace toolsupport {

bool ParseInOutArgs(int argc, char** argv, const char* usage, InOutArgs& args) {
  int at = 1;
  if (argc > 2 && strcmp(argv[1], "-k") == 0) {
    args.key_path = argv[2];
    at = 3;
  }
  if (argc - at != 2) {
    fprintf(stderr, "usage: %s\n", usage);
    return false;
  }
  args.input = argv[at];
  args.output = argv[at + 1];
  return true;
}

bool ReadTextFile(const std::string& path, std::string& text) {
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) return false;
  text.clear();
  char piece[4096];
  size_t got;
  while ((got = fread(piece, 1, sizeof(piece), file)) > 0) text.append(piece, got);
  // fread returns 0 both at the end and on an error, so the stream's error flag has to decide,
  // before fclose discards it.
  bool ok = ferror(file) == 0;
  fclose(file);
  return ok;
}

}  // namespace toolsupport
