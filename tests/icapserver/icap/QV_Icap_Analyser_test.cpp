#include "icapserver/icap/QV_Icap_Analyser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <string>

#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Icap_Parser.h"
#include "icapserver/icap/QV_Msg_Data.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "tests/icapserver/icap/IcapReplay.h"
#include "tests/icapserver/icap/IcapTestLog.h"

namespace ICAP_Parser {
namespace {

typedef boost::shared_ptr<QV_ICAP_Message> MsgPtr;

// An analyser with one queued RESPMOD input message whose body object holds
// `body_bytes` bytes, and an answer made from it.
struct OnePair {
  explicit OnePair(size_t body_bytes) {
    a.addNewInputMsg();
    in = a.getCurrentInputMsg();
    in->setIcapReqData(__hi_req_data{"/av/respmod", "1.0", "RESPMOD"});
    in->bodyType = BODY_RES;
    in->body->source = QV_Msg_Data::SOURCE_OBJECT;
    in->body->bodyObject.reset(new QV_Object_Stream(no_log, "sb", in->msgId, "sid"));
    in->body->bodyObject->writeBlock(std::string(body_bytes, 'b'), -1);
    out.reset(new QV_ICAP_Message(*in));
    a.addIcapResData(out, 200, false, true);
    a.addOutputMsg(0, out);
  }
  boost::shared_ptr<MoxLog> no_log;
  QV_Icap_Analyser a;
  MsgPtr in;
  MsgPtr out;
};

// A final answer without a body: its ICAP header is all it sends.
MsgPtr CompleteAnswer(QV_Icap_Analyser& a, uint32_t code) {
  MsgPtr answer(new QV_ICAP_Message(boost::shared_ptr<MoxLog>(), "s"));
  a.addIcapResData(answer, code, false, true);
  answer->isComplete = true;
  return answer;
}

TEST(IcapAnalyserTest, SendReadiness) {
  struct Case {
    const char* name;
    bool complete;   // the answer is final
    bool filtered;   // the input passes unscanned
    bool partial;    // answer mode partial
    int32_t stage;   // the answer's output step
    size_t body;     // body bytes beyond the read offset (read offset 0)
    int32_t expect;
    bool read_whole;  // the input's body has been read whole
  } cases[] = {
      {"complete answer", true, false, false, 0, 10, 18, false},
      {"scanned body, mode complete", false, false, false, 0, 5000, 16, false},
      {"scanned body, mode partial", false, false, true, 0, 5000, 17, false},
      // Nothing is gained by beginning before the verdict once the body is
      // in whole; a blocked verdict would cut the answer.
      {"scanned body read whole, mode partial, not begun", false, false, true, 0, 5000, 16, true},
      {"scanned body read whole, mode partial, begun", false, false, true, 2, 5000, 17, true},
      {"unscanned body before its body starts", false, true, false, 0, 0, 18, false},
      {"unscanned body, 127 bytes waiting", false, true, false, 7, 127, 17, false},
      {"unscanned body, 128 bytes waiting", false, true, false, 7, 128, 18, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnePair p(c.body);
    p.in->isComplete = c.read_whole;
    p.out->isComplete = c.complete;
    p.in->isFiltered = c.filtered;
    p.a.m_is_partial_answer = c.partial;
    p.out->sendStage = c.stage;
    EXPECT_EQ(c.expect, p.a.isSendReady());
  }
  OnePair idle(0);
  idle.a.m_out_stat = QV_Icap_Analyser::S_NO_DATA;
  EXPECT_EQ(16, idle.a.isSendReady());
}

TEST(IcapAnalyserTest, EmptyQueueHasNoCurrentMessage) {
  icaptest::TestLog log;
  QV_Icap_Analyser a;
  a.setLog(log.log(), "sid");
  EXPECT_FALSE(a.getCurrentInputMsg());
  EXPECT_TRUE(log.Contains("MSG Queue is empty!!!"));
  icap_method method = ICAP_OPTIONS;
  EXPECT_FALSE(a.isContinue(method));
  EXPECT_EQ(ICAP_NO_METHOD, method);
  EXPECT_FALSE(a.isBusy());
}

TEST(IcapAnalyserTest, BufferFormNeverWritesPastItsCapacityAndKeepsTheBlock) {
  OnePair p(300);
  p.out->isComplete = true;
  std::string expected;
  p.out->getIcapHdr(expected, HDR_ALL);
  char buffer[1024];
  memset(buffer, '#', sizeof(buffer));
  long length = -1;
  const long small = static_cast<long>(expected.size());  // no room for the NUL
  EXPECT_EQ(QV_Icap_Analyser::BLOCK_TOO_BIG, p.a.nextBlockOut(buffer, small, length));
  EXPECT_EQ(0, length);
  EXPECT_EQ('#', buffer[0]);
  EXPECT_EQ(QV_Icap_Analyser::BLOCK_DONE, p.a.nextBlockOut(buffer, small + 1, length));
  EXPECT_EQ(expected, std::string(buffer, static_cast<size_t>(length)));
  EXPECT_EQ('\0', buffer[length]);
  EXPECT_EQ('#', buffer[length + 1]);
  // The next block is the body (the answer has no HTTP header), not the
  // ICAP header again.
  std::string block;
  EXPECT_EQ(QV_Icap_Analyser::BLOCK_DONE, p.a.nextBlockOut(block));
  EXPECT_EQ("12c\r\n" + std::string(300, 'b') + "\r\n0\r\n\r\n", block);
}

TEST(IcapAnalyserTest, CompletionMovesTheOutputStateAndClosesAsAsked) {
  {
    // During a graceful stop the queued answers go out; the last one says
    // that the connection closes, and it closes after that answer.
    QV_Icap_Analyser a;
    a.addNewInputMsg();
    a.addNewInputMsg();
    a.addOutputMsg(0, CompleteAnswer(a, 204));
    a.addOutputMsg(1, CompleteAnswer(a, 204));
    a.m_in_msg = 2;
    a.m_is_shutdown = true;
    std::string block;
    ASSERT_EQ(QV_Icap_Analyser::BLOCK_DONE, a.nextBlockOut(block));
    EXPECT_EQ(std::string::npos, block.find("Connection: close")) << block;
    EXPECT_EQ(QV_Icap_Analyser::S_LAST_SEND, a.m_out_stat);
    EXPECT_EQ(1u, a.m_queue.size());
    EXPECT_TRUE(a.isBusy());
    ASSERT_EQ(QV_Icap_Analyser::BLOCK_DONE, a.nextBlockOut(block));
    EXPECT_NE(std::string::npos, block.find("Connection: close\r\n")) << block;
    EXPECT_EQ(QV_Icap_Analyser::S_CLOSE, a.m_out_stat);
    EXPECT_TRUE(a.isStreamClose());
    EXPECT_FALSE(a.isBusy());
    EXPECT_EQ(QV_Icap_Analyser::BLOCK_BREAK, a.nextBlockOut(block));
  }
  {
    // The last answer that went out did not say that the connection closes
    // (its header left before the stop, or bytes of another request were
    // buffered): the connection stays open for its owner to decide.
    for (bool input_waiting : {false, true}) {
      SCOPED_TRACE(input_waiting ? "bytes of another request buffered" : "header left before the stop");
      QV_Icap_Analyser a;
      a.addNewInputMsg();
      a.addOutputMsg(0, CompleteAnswer(a, 204));
      a.m_in_msg = 1;
      a.m_is_shutdown = input_waiting;
      a.m_input_waiting = input_waiting;
      std::string block;
      ASSERT_EQ(QV_Icap_Analyser::BLOCK_DONE, a.nextBlockOut(block));
      EXPECT_EQ(std::string::npos, block.find("Connection: close")) << block;
      a.m_is_shutdown = true;
      a.completeSendMesage();
      EXPECT_EQ(QV_Icap_Analyser::S_NO_DATA, a.m_out_stat);
      EXPECT_FALSE(a.isStreamClose());
      EXPECT_FALSE(a.closeAnnounced());
    }
  }
  {
    // A "100 Continue" keeps its pair for the continuation.
    QV_Icap_Analyser a;
    a.addNewInputMsg();
    MsgPtr in = a.getCurrentInputMsg();
    in->isPreview = true;
    MsgPtr hundred(new QV_ICAP_Message(boost::shared_ptr<MoxLog>(), "s"));
    hundred->sendStage = QV_Icap_Analyser::STAGE_COMPLETE;
    a.addOutputMsg(0, hundred);
    a.m_in_msg = 1;
    a.completeSendMesage();
    EXPECT_EQ(1u, a.m_queue.size());
    EXPECT_EQ(1, a.m_out_msg);
    EXPECT_EQ(QV_Icap_Analyser::S_NO_DATA, a.m_out_stat);
    // The continuation takes the same message; the answered pair goes.
    a.addNewInputMsg();
    ASSERT_EQ(1u, a.m_queue.size());
    EXPECT_EQ(in, a.getCurrentInputMsg());
    EXPECT_FALSE(in->isPreview);
    EXPECT_EQ(0, a.m_out_msg);
    EXPECT_EQ(0, a.m_in_msg);
    EXPECT_EQ(2, a.m_proc_num);
    EXPECT_EQ(-1, a.m_del_num);
  }
}

// A graceful stop closes a connection once it owes nothing: not after a
// "100 Continue" whose rest is still to come, and not by itself after
// OPTIONS (the connection's owner waits a moment for the request that
// follows it); after the answer to a body request it closes.
TEST(IcapAnalyserTest, GracefulStopClosesOnlyWhenNoRequestIsOwed) {
  const struct {
    const char* name;
    const char* method;
    bool preview;  // the answer sent is a "100 Continue"
    bool closes;
    bool busy;          // the rest of a body is owed
    bool options_last;  // the last answer that went out answered OPTIONS
  } cases[] = {
      {"100 Continue", "RESPMOD", true, false, true, false},
      {"OPTIONS", "OPTIONS", false, false, false, true},
      {"body request answered", "RESPMOD", false, true, false, false},
  };
  // One request read during the stop, and its answer sent.
  auto answer_one = [](QV_Icap_Analyser& a, const char* method, bool preview) {
    a.addNewInputMsg();
    MsgPtr in = a.getCurrentInputMsg();
    in->setIcapReqData(__hi_req_data{"/av/respmod", "1.0", method});
    in->isPreview = preview;
    a.addOutputMsg(0, CompleteAnswer(a, preview ? 100 : 200));
    a.m_in_msg = 1;
    a.m_is_shutdown = true;
    std::string block;
    ASSERT_EQ(QV_Icap_Analyser::BLOCK_DONE, a.nextBlockOut(block));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QV_Icap_Analyser a;
    answer_one(a, c.method, c.preview);
    EXPECT_EQ(c.closes, a.isStreamClose());
    EXPECT_EQ(c.busy, a.isBusy());
    EXPECT_EQ(c.options_last, a.optionsAnsweredLast());
  }
  // Once the rest came and its answer went out, the connection closes.
  QV_Icap_Analyser a;
  answer_one(a, "RESPMOD", true);
  a.addNewInputMsg();
  ASSERT_EQ(1u, a.m_queue.size());
  a.addOutputMsg(0, CompleteAnswer(a, 204));
  a.m_in_msg = 1;
  EXPECT_TRUE(a.isBusy());
  std::string block;
  ASSERT_EQ(QV_Icap_Analyser::BLOCK_DONE, a.nextBlockOut(block));
  EXPECT_NE(std::string::npos, block.find("Connection: close\r\n")) << block;
  EXPECT_TRUE(a.isStreamClose());
  EXPECT_FALSE(a.isBusy());
}

TEST(IcapAnalyserTest, ErrorAfterPartOfAnAnswerLeftBreaksTheTransfer) {
  OnePair p(1000);
  p.a.m_is_partial_answer = true;
  p.in->bodyStarted = QV_Icap_Analyser::RECV_PARTIAL_SENT;
  std::string block;
  ASSERT_EQ(QV_Icap_Analyser::BLOCK_DONE, p.a.nextBlockOut(block));  // the ICAP header has left
  p.a.addErrorResponse(0, 500, true, "u");
  EXPECT_EQ(QV_Icap_Analyser::S_BREAK_TRANSFER, p.a.m_out_stat);
  EXPECT_EQ(p.out, p.a.m_queue[0]->out_msg) << "the begun answer must not be replaced";
  EXPECT_EQ(QV_Icap_Analyser::BLOCK_BREAK, p.a.nextBlockOut(block));
  EXPECT_TRUE(block.empty()) << "no second header block inside the first answer";
  EXPECT_TRUE(p.a.isStreamClose());
}

TEST(IcapAnalyserTest, BlockPageThatCannotBeStoredIsAnswered500) {
  OnePair p(10);
  p.in->body->bodyObject->setAvStatus(IcapServer::AV_STATUS_DELETED, nullptr);
  p.in->isComplete = true;
  p.a.m_queue[0]->out_msg.reset();
  // Files of this process may not grow past 100 bytes: the 192-byte page
  // cannot be written.
  struct rlimit old;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
  struct sigaction ignore, old_action;
  memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  p.a.analyseInArray();
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_TRUE(p.a.m_queue[0]->out_msg);
  std::string block;
  ASSERT_EQ(QV_Icap_Analyser::BLOCK_DONE, p.a.nextBlockOut(block));
  EXPECT_EQ(0u, block.find("ICAP/1.0 500 Server error\r\n")) << block;
  EXPECT_EQ(std::string::npos, block.find("Content-Length"));
}

// Many pipelined requests in one block: the queue stops growing at its
// bound, and every request is answered once the answers are read.
TEST(IcapAnalyserTest, PipeliningWithoutReadingIsBounded) {
  const std::string one =
      "REQMOD icap://h/av/reqmod ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=27\r\n\r\n"
      "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string stream;
  const int kRequests = 3 * static_cast<int>(QV_Icap_Analyser::kMaxQueuedMessages);
  for (int i = 0; i < kRequests; ++i) stream += one;
  QV_Icap_Parser parser((boost::shared_ptr<MoxLog>()));
  parser.setServicesInfo("/av/reqmod", "/av/respmod");
  parser.nextBlockIn(stream.data(), stream.size());
  EXPECT_TRUE(parser.isInputPaused());
  EXPECT_LE(parser.analyser.m_queue.size(), QV_Icap_Analyser::kMaxQueuedMessages + 1);

  int answers = 0;
  std::string block;
  for (int guard = 0; guard < 100000; ++guard) {
    if (parser.analyser.isSendReady() == QV_Icap_Analyser::SEND_READY) {
      ASSERT_EQ(QV_Icap_Analyser::BLOCK_DONE, parser.analyser.nextBlockOut(block));
      if (block.compare(0, 15, "ICAP/1.0 200 OK") == 0) ++answers;
      continue;
    }
    // Nothing to write: the owner reads again once the pause is over.
    if (parser.isInputPaused()) break;
    parser.resumeInput();
    if (parser.analyser.isSendReady() != QV_Icap_Analyser::SEND_READY) break;
  }
  EXPECT_EQ(kRequests, answers);
  EXPECT_FALSE(parser.isInputPaused());
}

}  // namespace
}  // namespace ICAP_Parser
