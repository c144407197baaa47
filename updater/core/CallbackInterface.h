// CallbackInterface: the host's progress display and question answerer.
//
// The core shows progress through ReportProgress (which turns byte counts
// into a percent and a "expected/received" text for ProcessMessage) and asks
// the host questions through ProcessRequest with one of the request codes
// below. How the core reads each answer is written next to the code.
// Cancellation is polled through request 166, never signalled.
//
// Header-only: the network layer and the foundation include it without
// linking the core.
#ifndef UPDATER_CORE_CALLBACKINTERFACE_H
#define UPDATER_CORE_CALLBACKINTERFACE_H

#include <cstdint>
#include <cstdio>

#include "updater/core/Message.h"

// Questions that the core asks through CallbackInterface::ProcessRequest.
enum UpdaterRequest {
  // Once per update before the source list is built. 3 goes on; any other
  // answer cancels the update (result 19).
  kRequestContinueUpdate = 160,
  // While a transfer waits or downloads. 1 cancels the transfer, 0 goes on.
  kRequestContinueDownload = 166,
  // Update mode, after every file is downloaded and verified and before the
  // replacement. 1 refuses the replacement (result 39); others go on.
  kRequestReplaceFiles = 174,
  // The primary index is missing. 0: the host has placed substituted indexes
  // in the Updater; any other answer refuses.
  kRequestNoPrimaryIndex = 175,
  // A file of the download list is missing on the source. 1: the file is
  // mandatory and the list fails; others: the file is optional and dropped.
  kRequestMissingFile = 176,
  // The proxy wants credentials the settings lack. 0: the host has placed a
  // user name and password in the Updater; others give up (result 32).
  kRequestProxyCredentials = 177,
  // The proxy accepted the credentials. The answer is not read.
  kRequestProxyAuthorized = 178,
};

class CallbackInterface {
 public:
  CallbackInterface() : m_expectedSize(0), m_receivedSize(0) {}
  virtual ~CallbackInterface() {}

  // The core does not use the result.
  virtual int ProcessMessage(const Message& message) = 0;
  virtual int ProcessRequest(const int& request) = 0;

  // `progress.m_value` is the number of bytes received since the previous
  // report. Adds it to m_receivedSize and passes ProcessMessage a message
  // with the percent of m_expectedSize received (0 when nothing is expected,
  // at most 100) and the text "<expected>/<received>". The counters are never
  // reset here; the download-list step adds to m_expectedSize per iteration.
  virtual void ReportProgress(const Message& progress) {
    // Wraps like the 32-bit counter it is instead of overflowing.
    m_receivedSize += static_cast<uint32_t>(progress.m_value);
    uint64_t percent = 0;
    if (m_expectedSize != 0) {
      percent = static_cast<uint64_t>(m_receivedSize) * 100 / m_expectedSize;
      if (percent > 100) percent = 100;
    }
    char text[50];
    int length = snprintf(text, sizeof(text), "%lld/%lld", static_cast<long long>(m_expectedSize),
                          static_cast<long long>(m_receivedSize));
    if (length < 0 || static_cast<size_t>(length) >= sizeof(text)) return;
    ProcessMessage(Message(static_cast<int32_t>(percent), STRING(text)));
  }

  // Bytes expected in the current download iteration.
  uint32_t m_expectedSize;
  // Bytes received so far; unsigned like the expected size, so that counts
  // past 2 GiB still give the true percent.
  uint32_t m_receivedSize;
};

#endif  // UPDATER_CORE_CALLBACKINTERFACE_H
