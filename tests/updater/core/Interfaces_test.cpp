#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/updater/helper/RecordingLog.h"
#include "updater/core/CallbackInterface.h"
#include "updater/core/JournalInterface.h"
#include "updater/core/Log.h"

namespace {

class MessageRecordingCallbacks : public CallbackInterface {
 public:
  int ProcessMessage(const Message& message) override {
    messages.push_back(message);
    return 0;
  }
  int ProcessRequest(const int& request) override { return request; }

  std::vector<Message> messages;
};

TEST(CallbackInterfaceTest, ReportProgressComputesPercentAndText) {
  struct Step {
    uint32_t expected;  // set before the step
    int32_t received_now;
    int32_t percent;
    const char* text;
  } steps[] = {
      {0, 10, 0, "0/10"},                                   // nothing expected: always 0 percent
      {0, 0, 0, "0/10"},        {100, 15, 25, "100/25"},    // 25 of 100
      {100, 74, 99, "100/99"},                              // truncated, never rounded up
      {100, 1, 100, "100/100"}, {100, 50, 100, "100/150"},  // beyond the expected size: capped
  };
  MessageRecordingCallbacks callbacks;
  EXPECT_EQ(0u, callbacks.m_expectedSize);
  EXPECT_EQ(0u, callbacks.m_receivedSize);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    callbacks.m_expectedSize = step.expected;
    callbacks.ReportProgress(Message(step.received_now, ""));
    ASSERT_FALSE(callbacks.messages.empty());
    const Message& last = callbacks.messages.back();
    EXPECT_EQ(step.percent, last.m_value);
    EXPECT_EQ(step.text, last.m_text.GetString());
    EXPECT_EQ(0, last.m_reserved);
  }
  EXPECT_EQ(sizeof(steps) / sizeof(steps[0]), callbacks.messages.size());
}

TEST(CallbackInterfaceTest, PercentOfLargeCountsDoesNotOverflow) {
  MessageRecordingCallbacks callbacks;
  // 2,000,000,000 bytes of 4,000,000,000: the total times 100 needs 38 bits.
  callbacks.m_expectedSize = 4000000000u;
  callbacks.ReportProgress(Message(2000000000, ""));
  ASSERT_EQ(1u, callbacks.messages.size());
  EXPECT_EQ(50, callbacks.messages[0].m_value);
  EXPECT_EQ("4000000000/2000000000", callbacks.messages[0].m_text.GetString());
  // Past 2 GiB received the count and the percent stay true.
  callbacks.ReportProgress(Message(1000000000, ""));
  ASSERT_EQ(2u, callbacks.messages.size());
  EXPECT_EQ(75, callbacks.messages[1].m_value);
  EXPECT_EQ("4000000000/3000000000", callbacks.messages[1].m_text.GetString());
}

TEST(LogTest, TraceWriteFormatsOnceAndSkipsNullLog) {
  RecordingLog log;
  TraceWrite(&log, "helper/x", "file '%s' error %d %%d", "a%sb", 5);
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ("helper/x|9|file 'a%sb' error 5 %d", log.lines[0]);

  std::string long_text(3000, 'x');
  TraceWrite(&log, "s", "<%s>", long_text.c_str());
  ASSERT_EQ(2u, log.lines.size());
  EXPECT_EQ("s|9|<" + long_text + ">", log.lines[1]);

  TraceWrite(nullptr, "s", "nothing %d", 1);  // must not crash
}

TEST(JournalInterfaceTest, ResultReportsDefaultToNothing) {
  RecordingJournal journal;
  JournalInterface& base = journal;
  base.ReportUpdateResult(0);
  base.ReportRetranslationResult(1);
  base.ReportRollbackResult(2);
  EXPECT_TRUE(journal.events.empty());
  base.ReportEvent(33, "host");
  ASSERT_EQ(1u, journal.events.size());
  EXPECT_EQ("33:host", journal.events[0]);
}

}  // namespace
