// vantor-basebuild: builds base files and set files from a description
// (see BaseBuilder.h) and signs each with a private key.
//
//   vantor-basebuild [-k PRIVATE] DESCRIPTION OUT_DIRECTORY
#include <cstdio>
#include <string>

#include "engine/tools/BaseBuilder.h"
#include "engine/tools/ToolSupport.h"

int main(int argc, char** argv) {
  toolsupport::InOutArgs args;
  if (!toolsupport::ParseInOutArgs(argc, argv, "vantor-basebuild [-k PRIVATE] DESCRIPTION OUT_DIRECTORY", args)) {
    return 2;
  }
  std::string text;
  if (!toolsupport::ReadTextFile(args.input, text)) {
    fprintf(stderr, "vantor-basebuild: cannot read %s\n", args.input.c_str());
    return 1;
  }
  size_t slash = args.input.rfind('/');
  std::string directory = slash == std::string::npos ? "." : args.input.substr(0, slash);
  basebuild::Description description;
  std::string error;
  signtool::PrivateKey key;
  if (!basebuild::ParseDescription(text, directory, description, error) ||
      (args.key_path != nullptr && !signtool::ReadPrivateKeyFile(args.key_path, key, error)) ||
      !basebuild::WriteAll(description, args.output, args.key_path != nullptr ? &key : nullptr, error)) {
    fprintf(stderr, "vantor-basebuild: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
