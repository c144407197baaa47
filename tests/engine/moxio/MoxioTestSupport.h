// Shared pieces of the file-layer tests: a context per test in a scratch
// folder, a notifier that records what it is told, and byte patterns.
#ifndef TESTS_ENGINE_MOXIO_MOXIOTESTSUPPORT_H
#define TESTS_ENGINE_MOXIO_MOXIOTESTSUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/moxio/TMoxFileIO.h"
#include "tests/support/TestSupport.h"

namespace moxiotest {

struct RecordingNotifier : INotification_moxio {
  std::vector<EResource> told;
  void OutOfResource(EResource resource) override { told.push_back(resource); }
  int Count(EResource resource) const {
    int n = 0;
    for (EResource r : told) n += r == resource;
    return n;
  }
};

// `length` bytes that differ from position to position, starting at `seed`.
inline std::string Pattern(size_t length, unsigned seed = 0) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return bytes;
}

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_ = moxfio_Create();
    ASSERT_NE(nullptr, io_);
    moxfio_set_notifier(io_, &notifier_);
  }
  void TearDown() override {
    moxfio_set_notifier(io_, nullptr);
    moxfio_Release(io_);
  }

  testsupport::TempDir dir_;
  RecordingNotifier notifier_;
  TMoxFileIO* io_ = nullptr;
};

}  // namespace moxiotest

#endif  // TESTS_ENGINE_MOXIO_MOXIOTESTSUPPORT_H
