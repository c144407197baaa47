// Signing for tests: files signed with this build tree's key (the private
// half of the built-in key) or with a foreign signer's key made here; and a
// stand-in signature check for tests of the code around the check, which
// answers each path from a table (result and the text of the record that
// verified), counts its calls and replaces the check for the lifetime of
// the object. The stand-in does not look at the file.
//
// Binaries that include this header define VANTOR_SIGNING_KEY (the build
// tree's private key file, relative to the top of the build tree) and link
// sign_tool and vantor_testsupport.
#ifndef TESTS_UPDATER_HELPER_SIGNATURETESTSUPPORT_H
#define TESTS_UPDATER_HELPER_SIGNATURETESTSUPPORT_H

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "engine/sign/SignTools.h"
#include "tests/support/TestSupport.h"
#include "updater/helper/data_signature.h"

namespace signtest {

inline const signtool::PrivateKey& ProjectKey() {
  static signtool::PrivateKey key = [] {
    signtool::PrivateKey loaded;
    std::string error;
    if (!signtool::ReadPrivateKeyFile(testsupport::InBuildTree(VANTOR_SIGNING_KEY), loaded, error))
      throw std::runtime_error(error);
    return loaded;
  }();
  return key;
}

// A signer whose name differs from the built-in key's.
inline const signtool::PrivateKey& ForeignKey() {
  static signtool::PrivateKey key = [] {
    signtool::PrivateKey made;
    std::string error;
    if (!signtool::GenerateKeyPair("Foreign signer of test records", made, error))
      throw std::runtime_error(error);
    return made;
  }();
  return key;
}

inline void Sign(const signtool::PrivateKey& key, const std::string& path) {
  std::string error;
  if (!signtool::SignFile(key, path, error)) throw std::runtime_error(error);
}

}  // namespace signtest

class ScopedSignatureCheck {
 public:
  struct Answer {
    int result;
    std::string text;  // of the record that verified
  };

  // Paths without an entry get `fallback`.
  explicit ScopedSignatureCheck(int fallback = kSignNoRecord) {
    fallback_ = Answer{fallback, std::string(kSignatureTextSize, 'F')};
    calls_ = 0;
    answers_.clear();
    previous_ = SetDataFileSignatureCheck(&Check);
  }
  ~ScopedSignatureCheck() { SetDataFileSignatureCheck(previous_); }
  ScopedSignatureCheck(const ScopedSignatureCheck&) = delete;
  ScopedSignatureCheck& operator=(const ScopedSignatureCheck&) = delete;

  void Set(const std::string& path, int result, const std::string& text = std::string()) {
    answers_[path] = Answer{result, text};
  }
  int calls() const { return calls_; }

 private:
  static int Check(const char* path, char* verifiedText) {
    ++calls_;
    auto found = answers_.find(path);
    const Answer& answer = found == answers_.end() ? fallback_ : found->second;
    if (answer.result == kSignVerified) {
      memset(verifiedText, 0, kSignatureTextSize + 1);
      memcpy(verifiedText, answer.text.data(), std::min<size_t>(answer.text.size(), kSignatureTextSize));
    }
    return answer.result;
  }

  static inline std::map<std::string, Answer> answers_;
  static inline Answer fallback_;
  static inline int calls_ = 0;
  DataFileSignatureCheck previous_;
};

#endif  // TESTS_UPDATER_HELPER_SIGNATURETESTSUPPORT_H
