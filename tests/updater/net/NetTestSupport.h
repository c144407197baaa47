// Test doubles shared by the network tests: callbacks that count the cancel
// questions and the progress, and answer 166 as told.
#ifndef TESTS_UPDATER_NET_NETTESTSUPPORT_H
#define TESTS_UPDATER_NET_NETTESTSUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "updater/core/CallbackInterface.h"

// Bytes that differ from block to block, so a misplaced block shows.
inline std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 13 + i / 997) & 0xFF);
  return data;
}

class CountingCallbacks : public CallbackInterface {
 public:
  int ProcessMessage(const Message&) override { return 0; }
  int ProcessRequest(const int& request) override {
    requests.push_back(request);
    if (request != kRequestContinueDownload) return 0;
    ++asked;
    if (cancelAfterReports >= 0 && progressReports >= cancelAfterReports) return cancelAnswer;
    return (cancelAfter >= 0 && asked > cancelAfter) ? cancelAnswer : 0;
  }
  void ReportProgress(const Message& progress) override {
    progressBytes += static_cast<uint64_t>(progress.m_value);
    ++progressReports;
    CallbackInterface::ReportProgress(progress);
  }

  // Answer 166 with cancelAnswer once it was asked more than this often; -1
  // never.
  int cancelAfter = -1;
  // Answer 166 with cancelAnswer once this many progress reports came; -1
  // never.
  int cancelAfterReports = -1;
  int cancelAnswer = 1;
  int asked = 0;
  uint64_t progressBytes = 0;
  int progressReports = 0;
  std::vector<int> requests;
};

#endif  // TESTS_UPDATER_NET_NETTESTSUPPORT_H
