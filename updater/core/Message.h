// Message: one message from the updater to its host, carried by
// CallbackInterface.
//
// For ProcessMessage `m_value` is the percent of the work done (0 to 100);
// for ReportProgress it is the number of bytes received since the previous
// report. `m_text` is empty in the final message of an operation, and
// `m_reserved` is always 0.
#ifndef UPDATER_CORE_MESSAGE_H
#define UPDATER_CORE_MESSAGE_H

#include <cstdint>

#include "updater/helper/STRING.h"

class Message {
 public:
  Message() : m_value(0), m_reserved(0) {}
  Message(int32_t value, const STRING& text) : m_value(value), m_text(text), m_reserved(0) {}
  virtual ~Message() {}

  int32_t m_value;
  STRING m_text;
  int32_t m_reserved;
};

#endif  // UPDATER_CORE_MESSAGE_H
