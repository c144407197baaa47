// vantor-basebuild: builds base files and set files from a description
// (see BaseBuilder.h) and signs each with a private key.
//
//   vantor-basebuild [-k PRIVATE] DESCRIPTION OUT_DIRECTORY
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/tools/BaseBuilder.h"

int main(int argc, char** argv) {
  int at = 1;
  const char* key_path = nullptr;
  if (argc > 2 && strcmp(argv[1], "-k") == 0) {
    key_path = argv[2];
    at = 3;
  }
  if (argc - at != 2) {
    fprintf(stderr, "usage: vantor-basebuild [-k PRIVATE] DESCRIPTION OUT_DIRECTORY\n");
    return 2;
  }
  std::string description_path = argv[at];
  FILE* file = fopen(description_path.c_str(), "rb");
  if (file == nullptr) {
    fprintf(stderr, "vantor-basebuild: cannot read %s\n", description_path.c_str());
    return 1;
  }
  std::string text;
  char piece[4096];
  size_t got;
  while ((got = fread(piece, 1, sizeof(piece), file)) > 0) text.append(piece, got);
  fclose(file);
  size_t slash = description_path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : description_path.substr(0, slash);
  basebuild::Description description;
  std::string error;
  signtool::PrivateKey key;
  if (!basebuild::ParseDescription(text, directory, description, error) ||
      (key_path != nullptr && !signtool::ReadPrivateKeyFile(key_path, key, error)) ||
      !basebuild::WriteAll(description, argv[at + 1], key_path != nullptr ? &key : nullptr, error)) {
    fprintf(stderr, "vantor-basebuild: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
