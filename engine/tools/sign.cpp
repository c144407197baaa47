// vantor-sign: appends a signature record of a signer to data files.
//
//   vantor-sign -k PRIVATE FILE...
//
// Each FILE gets one 64-byte record at its end that signs every byte before
// its trailing record run (so several signers may sign one file). Exit
// status 1 when a file could not be signed.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/sign/SignTools.h"

int main(int argc, char** argv) {
  if (argc < 4 || strcmp(argv[1], "-k") != 0) {
    fprintf(stderr, "usage: vantor-sign -k PRIVATE FILE...\n");
    return 2;
  }
  signtool::PrivateKey key;
  std::string error;
  if (!signtool::ReadPrivateKeyFile(argv[2], key, error)) {
    fprintf(stderr, "vantor-sign: %s\n", error.c_str());
    return 1;
  }
  int status = 0;
  for (int i = 3; i < argc; ++i) {
    if (!signtool::SignFile(key, argv[i], error)) {
      fprintf(stderr, "vantor-sign: %s\n", error.c_str());
      status = 1;
    }
  }
  return status;
}
