// A signature check for tests of the code around it: answers each path from
// a table (result and the text of the record that verified), counts its
// calls, and is installed for the lifetime of the object. It does not look
// at the file.
#ifndef TESTS_UPDATER_HELPER_SIGNATURETESTSUPPORT_H
#define TESTS_UPDATER_HELPER_SIGNATURETESTSUPPORT_H

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "updater/helper/data_signature.h"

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
