// vantor-keygen: makes a signer's key pair.
//
//   vantor-keygen [--name NAME] [--keep] PRIVATE PUBLIC [SOURCE]
//
// Writes the private key file PRIVATE (mode 0600), the public key in raw
// form to PUBLIC and, when given, the C++ source that defines the built-in
// key qv_ok (only for a 24-character name, the default). With --keep an
// existing PRIVATE is read and only PUBLIC and SOURCE are written again.
// Without --keep the public key's text form goes to standard output.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/sign/SignTools.h"

namespace {

bool WriteWhole(const std::string& path, const std::string& data) {
  FILE* file = fopen(path.c_str(), "wbe");
  if (file == nullptr) return false;
  bool ok = fwrite(data.data(), 1, data.size(), file) == data.size();
  return fclose(file) == 0 && ok;
}

bool Exists(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rbe");
  if (file == nullptr) return false;
  fclose(file);
  return true;
}

int Usage() {
  fprintf(stderr, "usage: vantor-keygen [--name NAME] [--keep] PRIVATE PUBLIC [SOURCE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = signtool::kProjectKeyName;
  bool keep = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
      name = argv[++i];
    } else if (strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else if (argv[i][0] == '-') {
      return Usage();
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.size() < 2 || paths.size() > 3) return Usage();
  signtool::PrivateKey key;
  std::string error;
  if (keep && Exists(paths[0])) {
    if (!signtool::ReadPrivateKeyFile(paths[0], key, error)) {
      fprintf(stderr, "vantor-keygen: %s\n", error.c_str());
      return 1;
    }
  } else if (!signtool::GenerateKeyPair(name, key, error) || !signtool::WritePrivateKeyFile(paths[0], key, error)) {
    fprintf(stderr, "vantor-keygen: %s\n", error.c_str());
    return 1;
  }
  std::string pub(key.public_key.begin(), key.public_key.end());
  if (!WriteWhole(paths[1], pub)) {
    fprintf(stderr, "vantor-keygen: cannot write %s\n", paths[1].c_str());
    return 1;
  }
  if (paths.size() == 3) {
    if (key.public_key.size() != static_cast<size_t>(kSignBuiltInKeySize)) {
      fprintf(stderr, "vantor-keygen: a built-in key needs a name of 24 characters\n");
      return 1;
    }
    if (!WriteWhole(paths[2], signtool::BuiltInKeySource(key.public_key))) {
      fprintf(stderr, "vantor-keygen: cannot write %s\n", paths[2].c_str());
      return 1;
    }
  }
  if (!keep) printf("%s\n", signtool::PublicKeyText(key.public_key).c_str());
  return 0;
}
