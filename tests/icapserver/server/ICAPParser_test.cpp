#include "icapserver/server/ICAPParser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "icapserver/server/Filter.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/Groups.h"
#include "icapserver/server/ObjectStream.h"
#include "tests/icapserver/icap/IcapTestLog.h"

namespace {

using IcapServer::ObjectStream;

// Records what the glue asks of its connection.
class FakeProtocol : public IcapServer::ProtocolBase {
 public:
  void AsyncRead(boost::shared_ptr<Net::MemBuff>, unsigned size) override {
    reads.push_back(size);
    read_pending = true;
  }
  void AsyncWrite(boost::shared_ptr<Net::MemBuff> buffer) override {
    writes.push_back(std::string(buffer->Get(), static_cast<size_t>(buffer->Length())));
  }
  void Close() override {
    ++closes;
    reads_at_close = reads.size();
  }
  // Counted as a close too, and apart.
  void CloseAfterAnswer() override {
    ++held_closes;
    Close();
  }
  void SetActionTimeout() override { ++arms; }
  void CancelActionTimeout() override { ++cancels; }
  void Hold(bool on) override { held = on; }
  bool UnreadInput() const override { return unread; }

  std::vector<unsigned> reads;
  bool read_pending = false;  // a read was asked for and has not completed
  bool held = false;          // kept with the reactor while nothing is pending
  bool unread = false;        // bytes wait unread on the socket
  size_t reads_at_close = 0;
  std::vector<std::string> writes;
  int closes = 0;
  int held_closes = 0;  // closes that leave the end to the client first
  int arms = 0;
  int cancels = 0;
};

// Passes every body at once, or holds it until the test decides.
struct FakeEngine {
  void ProcessObject(const boost::shared_ptr<ObjectStream>& object) {
    checked.push_back(object);
    if (pass_at_once) object->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
  }
  void FilterObject(const boost::shared_ptr<ObjectStream>& object) { filtered.push_back(object); }

  bool pass_at_once = true;
  std::vector<boost::shared_ptr<ObjectStream> > checked;
  std::vector<boost::shared_ptr<ObjectStream> > filtered;
};

typedef ICAPParser<FakeEngine, IcapServer::Filter> Glue;

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string Respmod(const std::string& body, bool allow204) {
  char size[32];
  snprintf(size, sizeof size, "%zx", body.size());
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  return std::string("RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n") +
         (allow204 ? "Allow: 204\r\n" : "") + "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) +
         "\r\n\r\n" + http + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

// A RESPMOD whose preview holds the first four body bytes, and the rest of
// its body as the client sends it after "100 Continue".
struct PreviewedRespmod {
  std::string preview;
  std::string rest;
};
PreviewedRespmod Previewed(const std::string& type, const std::string& body, bool allow204) {
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  char size[32];
  snprintf(size, sizeof size, "%zx", body.size() - 4);
  PreviewedRespmod r;
  r.preview = std::string("RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n") +
              (allow204 ? "Allow: 204\r\n" : "") +
              "Preview: 4\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n\r\n" +
              http + "4\r\n" + body.substr(0, 4) + "\r\n0\r\n\r\n";
  r.rest = std::string(size) + "\r\n" + body.substr(4) + "\r\n0\r\n\r\n";
  return r;
}

const char kOptions[] = "OPTIONS icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

class ICAPParserTest : public ::testing::Test {
 protected:
  ICAPParserTest() {
    IcapServer::Log = log_.log();
    setenv("TMP", dir_.path().c_str(), 1);
    IcapServer::Config.reset(new IcapServer::IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
    MoxConfig::Config::section_icapserver_groups_s group;
    group.clientip = {".*"};
    group.url = {".*"};
    IcapServer::Config->icapserver_groups = {group};
    MoxConfig::Config::section_icapserver_filter_s filter;
    filter.excludemimetype = {"^image/"};
    filter.excludeurl = {"^http://skip\\.test/"};
    filter.maxreqlength = 0;
    IcapServer::Config->icapserver_filter = {filter};
    IcapServer::Config->icapserver_protocol.answermode = MoxConfig::Config::ANSWER_COMPLETE;
    IcapServer::Config->icapserver_protocol.previewsize = 4096;
    IcapServer::Config->icapserver_protocol.maxconnections = 77;
    IcapServer::Groups_.reset(new IcapServer::Groups());
    IcapServer::Filter::filters.clear();
  }
  ~ICAPParserTest() override {
    glue_.reset();
    IcapServer::Filter::filters.clear();
    IcapServer::Groups_.reset();
    IcapServer::Config.reset();
    IcapServer::Log.reset();
  }

  Glue& Make() {
    glue_ = IcapServer::ParserCreator<Glue, FakeEngine>::create(&engine_, &protocol_);
    return *glue_;
  }
  void Feed(const std::string& data) {
    protocol_.read_pending = false;
    glue_->ReadDone(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(data)));
  }
  std::string Written() const {
    std::string all;
    for (const std::string& block : protocol_.writes) all += block;
    return all;
  }

  icaptest::TestLog log_{4};
  testsupport::TempDir dir_;
  FakeProtocol protocol_;
  FakeEngine engine_;
  boost::shared_ptr<Glue> glue_;
};

TEST_F(ICAPParserTest, SettingsFromTheConfiguration) {
  for (int32_t mode : {MoxConfig::Config::ANSWER_COMPLETE, MoxConfig::Config::ANSWER_PARTIAL}) {
    IcapServer::Config->icapserver_protocol.answermode = mode;
    Glue& glue = Make();
    const ICAP_Parser::QV_Icap_Analyser& analyser = glue.parser().analyser;
    EXPECT_EQ(mode == MoxConfig::Config::ANSWER_PARTIAL, analyser.m_is_partial_answer);
    EXPECT_EQ("VIZEVAZE", analyser.m_istag);
    EXPECT_TRUE(analyser.m_is_allow204);
    EXPECT_EQ("/av/reqmod", glue.parser().reqmodService);
    EXPECT_EQ("/av/respmod", glue.parser().respmodService);
  }
  Feed(kOptions);
  EXPECT_NE(std::string::npos, Written().find("Preview: 4096")) << Written();
  EXPECT_NE(std::string::npos, Written().find("Max-Connections: 77")) << Written();
}

// The answer goes out one block at a time: the first in the ReadDone that
// completed the message, every further one only after the previous write.
TEST_F(ICAPParserTest, OneBlockInFlight) {
  Glue& glue = Make();
  const std::string body(200000, 'b');
  const std::string request = Respmod(body, false);
  Feed(request.substr(0, 1024));
  EXPECT_TRUE(protocol_.writes.empty());
  Feed(request.substr(1024));
  ASSERT_EQ(1u, engine_.checked.size());
  ASSERT_EQ(1u, protocol_.writes.size());
  EXPECT_EQ(0u, protocol_.writes[0].find("ICAP/1.0 200 OK")) << protocol_.writes[0];
  EXPECT_TRUE(glue.writing());

  // Input while a block is in flight is read on, and nothing is written.
  Feed(kOptions);
  EXPECT_EQ(1u, protocol_.writes.size());
  EXPECT_EQ(3u, protocol_.reads.size());
  for (unsigned size : protocol_.reads) EXPECT_EQ(2048u, size);

  size_t rounds = 0;
  while (glue.writing() && rounds++ < 1000) {
    const size_t before = protocol_.writes.size();
    glue.WriteDone();
    EXPECT_LE(protocol_.writes.size(), before + 1);
  }
  EXPECT_FALSE(glue.writing());
  const std::string all = Written();
  EXPECT_NE(std::string::npos, all.find("0\r\n\r\nICAP/1.0 200 OK")) << "the OPTIONS answer follows the body";
  EXPECT_NE(std::string::npos, all.find("Methods: RESPMOD"));
  for (const std::string& block : protocol_.writes) EXPECT_LE(block.size(), 65535u + 16u);
  EXPECT_EQ(0, protocol_.closes);
}

// During a child's graceful stop a connection owes an answer only while a
// request has begun on it and is not answered in full. One that owes
// nothing is closed at once; one that owes is kept until its answer, which
// says "Connection: close", has gone out. A connection accepted, or whose
// last answer went out, just before the stop is kept a moment for the
// request its client sends next; so is one whose answer's header left
// before the stop, once that answer is out.
time_t g_glue_clock = 0;
time_t GlueClock() { return g_glue_clock; }

TEST_F(ICAPParserTest, GracefulStopClosesWhatOwesNothing) {
  g_glue_clock = 100000;
  Net::Manager::SetClock(&GlueClock);
  const std::string whole = Respmod("hello", true);
  const PreviewedRespmod previewed = Previewed("text/plain", std::string(3000, 'c'), true);
  const struct {
    const char* name;
    std::string answered;  // fed and answered before the stop
    std::string pending;   // fed before the stop, its answer not written yet
    bool input_waiting;    // bytes wait unread on the socket at the stop
    int seconds;           // from the accept or the answers before, to the stop
    bool owes;
    std::string rest;          // fed after the stop
    const char* last_answer;   // the answer that says the connection closes
  } cases[] = {
      {"nothing sent", "", "", false, 5, false, "", nullptr},
      {"accepted just before, nothing sent", "", "", false, 0, true, whole, "ICAP/1.0 204"},
      {"bytes of a first request waiting unread", "", "", true, 5, true, std::string(kOptions) + whole,
       "ICAP/1.0 204"},
      {"first request partly received", "", whole.substr(0, 30), false, 5, true, whole.substr(30),
       "ICAP/1.0 204"},
      {"OPTIONS answered before", kOptions, "", false, 5, false, "", nullptr},
      {"OPTIONS answered just before", kOptions, "", false, 0, true, whole, "ICAP/1.0 204"},
      {"body request answered before", whole, "", false, 5, false, "", nullptr},
      {"body request answered just before", whole, "", false, 0, true, whole, "ICAP/1.0 204"},
      {"100 Continue, rest awaited", previewed.preview, "", false, 5, true, previewed.rest, "ICAP/1.0 204"},
      {"answer being written", "", whole, false, 5, true, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol_ = FakeProtocol();
    Glue& glue = Make();
    auto drain = [&] {
      size_t rounds = 0;
      while (glue.writing() && rounds++ < 100) glue.WriteDone();
    };
    if (!c.answered.empty()) {
      Feed(c.answered);
      drain();
      ASSERT_FALSE(protocol_.writes.empty());
    }
    if (!c.pending.empty()) Feed(c.pending);
    g_glue_clock += c.seconds;
    const size_t written_before = Written().size();
    glue.Shutdown(c.input_waiting);
    // Bytes waiting unread are the connection's to see, not the glue's.
    EXPECT_EQ(c.owes && !c.input_waiting, glue.isBusy());
    EXPECT_EQ(c.owes ? 0 : 1, protocol_.closes);
    if (!c.owes) continue;
    if (!c.rest.empty()) Feed(c.rest);
    drain();
    if (c.last_answer == nullptr) {
      // The answer's header left before the stop and could not say that the
      // connection closes: the client gets a moment for its next request.
      EXPECT_EQ(0, protocol_.closes);
      EXPECT_EQ(std::string::npos, Written().find("Connection: close")) << Written();
      EXPECT_TRUE(glue.isBusy());
      g_glue_clock += 1;
      EXPECT_TRUE(glue.close_if_idle());
      EXPECT_EQ(1, protocol_.closes);
      continue;
    }
    EXPECT_EQ(1, protocol_.closes) << "closed once its answer is out";
    EXPECT_FALSE(glue.isBusy());
    const std::string after = Written().substr(written_before);
    const size_t last = after.find(c.last_answer);
    ASSERT_NE(std::string::npos, last) << after;
    EXPECT_EQ(std::string::npos, after.substr(0, last).find("Connection: close")) << after;
    EXPECT_NE(std::string::npos, after.find("Connection: close\r\n", last)) << after;
  }

  // After OPTIONS answered during the stop, the connection waits a moment
  // for its client's next request; nothing came.
  protocol_ = FakeProtocol();
  Glue& glue = Make();
  g_glue_clock += 5;
  glue.Shutdown(true);
  Feed(kOptions);
  while (glue.writing()) glue.WriteDone();
  EXPECT_EQ(std::string::npos, Written().find("Connection: close")) << Written();
  EXPECT_EQ(0, protocol_.closes);
  EXPECT_TRUE(glue.isBusy());
  g_glue_clock += 2;
  EXPECT_FALSE(glue.isBusy());
  Net::Manager::SetClock(nullptr);
}

// Pipelined requests during a graceful stop: every request whose bytes were
// read, or waited unread on the socket, before an answer's header left is
// answered, only the last answer says "Connection: close", and no request
// after it is taken or read.
TEST_F(ICAPParserTest, GracefulStopAnswersWhatWasReadAndClosesAfterTheAnswerThatSaysSo) {
  const std::string first = Respmod("first", false);
  const std::string second = Respmod("second", false);
  const std::string third = Respmod("third", false);
  const struct {
    const char* name;
    std::string before_answer;  // read before the first answer's header leaves
    std::string later;          // read while the answers go out
    int answers;                // answers written in all
    bool unread = false;        // `later` waits unread on the socket as the first header leaves
  } cases[] = {
      // Both requests read: the first answer keeps the connection, and so
      // does the second while the third is read before its header leaves.
      {"two requests read", first + second, third, 3},
      // The second request's first line has partly come: the first answer
      // keeps the connection for it.
      {"the next request's first bytes read", first + second.substr(0, 10), second.substr(10) + third, 3},
      // Nothing after the first request: its answer closes, and a request
      // that comes after that header left is not taken.
      {"one request read", first, second, 1},
      // The next request has reached the socket, not the parser: the first
      // answer keeps the connection for it.
      {"the next request unread on the socket", first, second, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol_ = FakeProtocol();
    engine_ = FakeEngine();
    Glue& glue = Make();
    glue.Shutdown(false);
    engine_.pass_at_once = false;
    Feed(c.before_answer);
    ASSERT_FALSE(engine_.checked.empty());
    protocol_.unread = c.unread;
    engine_.checked[0]->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
    ASSERT_TRUE(glue.writing()) << "the first answer's header left";
    protocol_.unread = false;
    engine_.pass_at_once = true;
    Feed(c.later);
    for (size_t i = 1; i < engine_.checked.size(); ++i)
      engine_.checked[i]->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
    size_t rounds = 0;
    while (glue.writing() && rounds++ < 100) glue.WriteDone();
    const std::string all = Written();
    EXPECT_EQ(static_cast<size_t>(c.answers), CountOf(all, "ICAP/1.0 200 OK")) << all;
    EXPECT_EQ(1u, CountOf(all, "Connection: close\r\n")) << all;
    const size_t last = all.rfind("ICAP/1.0 200 OK");
    EXPECT_NE(std::string::npos, all.find("Connection: close\r\n", last)) << "the last answer says it" << all;
    EXPECT_EQ(1, protocol_.closes);
    EXPECT_EQ(static_cast<size_t>(c.answers), engine_.checked.size()) << "no request after the closing answer";
    EXPECT_EQ(protocol_.reads_at_close, protocol_.reads.size()) << "no read after the close";
  }
}

// During a graceful stop the answer that says "Connection: close" may leave
// before the body it answers is whole (a partial answer at a step of its
// send delay) and then wait for the body's verdict. All that time the
// connection keeps a read going, the interest that keeps it with the
// reactor, and what that read brings after the body (the client's next
// request) is not taken. Once the answer is out it closes and reads no
// more.
TEST_F(ICAPParserTest, GracefulStopKeepsReadingWhileTheClosingAnswerAwaitsItsVerdict) {
  IcapServer::Config->icapserver_protocol.answermode = MoxConfig::Config::ANSWER_PARTIAL;
  const std::string body(30000, '~');
  const PreviewedRespmod previewed = Previewed("application/octet-stream", body, false);
  Glue& glue = Make();
  engine_.pass_at_once = false;
  auto drain = [&] {
    size_t rounds = 0;
    while (glue.writing() && rounds++ < 1000) glue.WriteDone();
  };
  Feed(previewed.preview);
  drain();
  ASSERT_EQ(0u, Written().find("ICAP/1.0 100 Continue")) << Written();
  glue.Shutdown(false);
  ASSERT_TRUE(glue.isBusy()) << "the rest of the body is owed";
  Feed(previewed.rest.substr(0, 10000));
  glue.ActionTimeoutDone();
  drain();
  ASSERT_NE(std::string::npos, Written().find("Connection: close\r\n")) << Written();

  Feed(previewed.rest.substr(10000));
  ASSERT_EQ(1u, engine_.checked.size());
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE("send-delay step " + std::to_string(step));
    EXPECT_TRUE(glue.isBusy());
    EXPECT_TRUE(protocol_.read_pending) << "nothing keeps the connection while its answer awaits the verdict";
    glue.ActionTimeoutDone();
    drain();
  }
  const size_t written = Written().size();
  Feed(Respmod("next", false));
  EXPECT_EQ(1u, engine_.checked.size()) << "a request after the closing answer is not taken";
  EXPECT_EQ(written, Written().size());
  EXPECT_TRUE(protocol_.read_pending);
  EXPECT_EQ(0, protocol_.closes);

  engine_.checked[0]->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
  drain();
  const std::string all = Written();
  EXPECT_EQ(body.size(), static_cast<size_t>(std::count(all.begin(), all.end(), '~'))) << "the whole body came back";
  EXPECT_NE(std::string::npos, all.find("\r\n0\r\n\r\n")) << all.substr(all.size() > 200 ? all.size() - 200 : 0);
  EXPECT_EQ(1, protocol_.closes);
  EXPECT_EQ(protocol_.reads_at_close, protocol_.reads.size()) << "no read after the close";
}

// A client pipelines more requests than the connection keeps unsent
// answers for (64), behind a body whose verdict waits. The glue stops
// reading, so what the client sends next stays with the client, and holds
// the connection meanwhile: it waits for neither a read nor a write, and
// still owes every answer. No read time-out runs while it reads nothing,
// even where the last block it read ends inside a request: the client
// cannot send the rest. Once the answers drain it reads on, parses what it
// had buffered and lets the hold go; every request is answered, in order.
TEST_F(ICAPParserTest, PipelinedPastTheQueueLimitHoldsTheConnectionWhileReadingIsPaused) {
  const size_t kRequests = 100;
  const size_t kLimit = ICAP_Parser::QV_Icap_Analyser::kMaxQueuedMessages;
  std::string stream;
  size_t past_limit = 0;  // where the first request past the limit begins
  for (size_t i = 0; i < kRequests; ++i) {
    if (i == kLimit) past_limit = stream.size();
    stream += Respmod("<body " + std::to_string(i) + ">", false);
  }
  const size_t past_body = stream.find("<body " + std::to_string(kLimit) + ">");
  const struct {
    const char* name;
    size_t first;                // the bytes of the first read
    IcapServer::ReadPhase next;  // the phase once reading goes on
  } cases[] = {
      {"all at once", stream.size(), IcapServer::READ_IDLE},
      {"the first read ends in a header", stream.find("\r\n", past_limit) + 10, IcapServer::READ_HEADER},
      {"the first read ends in a body", past_body + 3, IcapServer::READ_BODY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol_ = FakeProtocol();
    engine_ = FakeEngine();
    engine_.pass_at_once = false;
    Glue& glue = Make();
    Feed(stream.substr(0, c.first));
    const size_t queued = c.first == stream.size() ? kLimit + 1 : kLimit;
    ASSERT_EQ(queued, engine_.checked.size());
    EXPECT_TRUE(glue.read_paused());
    EXPECT_FALSE(protocol_.read_pending);
    EXPECT_TRUE(protocol_.held);
    EXPECT_TRUE(glue.isBusy());
    EXPECT_EQ(IcapServer::READ_NONE, glue.read_phase()) << "no read time-out while this side reads nothing";

    // Verdicts behind the first one send nothing and read nothing.
    for (size_t i = 1; i < queued; ++i)
      engine_.checked[i]->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
    EXPECT_TRUE(protocol_.writes.empty());
    EXPECT_FALSE(protocol_.read_pending);
    EXPECT_TRUE(protocol_.held);
    EXPECT_EQ(IcapServer::READ_NONE, glue.read_phase());

    engine_.pass_at_once = true;
    engine_.checked[0]->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
    size_t rounds = 0;
    while (glue.writing() && rounds++ < 10000) {
      glue.WriteDone();
      // Until the queue is down to its limit, no read and the hold stays.
      if (protocol_.read_pending) continue;
      EXPECT_TRUE(protocol_.held);
      EXPECT_EQ(IcapServer::READ_NONE, glue.read_phase());
    }
    EXPECT_TRUE(protocol_.read_pending);
    EXPECT_FALSE(glue.read_paused());
    EXPECT_EQ(c.next, glue.read_phase());
    if (c.first < stream.size()) Feed(stream.substr(c.first));
    rounds = 0;
    while (glue.writing() && rounds++ < 10000) glue.WriteDone();
    EXPECT_FALSE(glue.writing());
    EXPECT_EQ(kRequests, engine_.checked.size());
    EXPECT_TRUE(protocol_.read_pending);
    EXPECT_FALSE(protocol_.held);
    EXPECT_FALSE(glue.read_paused());
    EXPECT_FALSE(glue.isBusy());
    EXPECT_EQ(IcapServer::READ_IDLE, glue.read_phase());
    const std::string all = Written();
    EXPECT_EQ(kRequests, CountOf(all, "ICAP/1.0 200 OK"));
    size_t at = 0;
    for (size_t i = 0; i < kRequests && at != std::string::npos; ++i) {
      at = all.find("<body " + std::to_string(i) + ">", at);
      EXPECT_NE(std::string::npos, at) << "answer " << i << " missing or out of order";
    }
    EXPECT_EQ(0, protocol_.closes);
  }
}

// The answer that closes a connection: where the client asked for the end
// or an error ends it, the end follows at once (Close); only where a stop
// ends a connection its client meant to keep is the end left to the client
// first (CloseAfterAnswer).
TEST_F(ICAPParserTest, TheEndWaitsForTheClientOnlyWhereTheServerEndsTheConnection) {
  std::string closing = Respmod("asked", false);
  closing.insert(closing.find("Encapsulated:"), "Connection: close\r\n");
  const struct {
    const char* name;
    std::string request;
    bool stop;  // the child stops gracefully before the request
    const char* status;
    bool held;
  } cases[] = {
      {"OPTIONS, the client asks", "OPTIONS icap://127.0.0.1/av/respmod ICAP/1.0\r\nConnection: close\r\n\r\n",
       false, "ICAP/1.0 200 OK", false},
      {"RESPMOD, the client asks", closing, false, "ICAP/1.0 200 OK", false},
      {"RESPMOD, the client asks during a stop", closing, true, "ICAP/1.0 200 OK", false},
      {"unknown service", "OPTIONS icap://127.0.0.1/nothing ICAP/1.0\r\n\r\n", false, "ICAP/1.0 405", false},
      {"unknown method", "FETCH icap://127.0.0.1/av/respmod ICAP/1.0\r\nEncapsulated: null-body=0\r\n\r\n",
       false, "ICAP/1.0 405", false},
      {"an ICAP response for a request", "ICAP/1.0 200 OK\r\nEncapsulated: null-body=0\r\n\r\n", false,
       "ICAP/1.0 400", false},
      {"RESPMOD during a stop", Respmod("stopped", false), true, "ICAP/1.0 200 OK", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol_ = FakeProtocol();
    Glue& glue = Make();
    if (c.stop) glue.Shutdown(true);
    Feed(c.request);
    size_t rounds = 0;
    while (glue.writing() && rounds++ < 100) glue.WriteDone();
    EXPECT_EQ(0u, Written().find(c.status)) << Written();
    EXPECT_NE(std::string::npos, Written().find("Connection: close\r\n")) << Written();
    EXPECT_EQ(1, protocol_.closes);
    EXPECT_EQ(c.held ? 1 : 0, protocol_.held_closes);
  }
}

// The client ends its input (a half-close) after its requests, or sends
// nothing more until the read time-out. Every request read whole before
// that is answered, in order, even where its verdict comes later, and the
// connection closes after the last of those answers; a request cut by the
// end gets no answer. Nothing is read after the end, and the connection is
// held with the reactor (no read or write keeps it there) while answers
// are owed. After the client's end the close follows at once; after the
// time-out the end is the server's own: the last answer owed says that the
// connection closes (where no request after it has begun) and the end
// waits for the client's.
TEST_F(ICAPParserTest, InputEndAnswersTheRequestsReadWholeThenCloses) {
  const std::string first = Respmod("first", false);
  const std::string second = Respmod("second", false);
  const PreviewedRespmod previewed = Previewed("text/plain", std::string(3000, 'p'), false);
  const struct {
    const char* name;
    std::string sent;
    int answers;      // bodies answered with 200
    bool continues;   // a "100 Continue" went out
    bool owes_at_end; // answers are owed when the input ends
    int says_close;   // answers that say "Connection: close" after the time-out
  } cases[] = {
      {"nothing sent", "", 0, false, false, 0},
      {"one request", first, 1, false, true, 1},
      {"two pipelined requests", first + second, 2, false, true, 1},
      {"a request and the next one cut", first + second.substr(0, second.size() - 7), 1, false, true, 0},
      {"a first line cut", first + second.substr(0, 10), 1, false, true, 0},
      {"the only request cut", first.substr(0, first.size() / 2), 0, false, false, 0},
      {"a preview whose rest never comes", previewed.preview, 0, true, false, 0},
      {"OPTIONS", kOptions, 1, false, false, 0},
  };
  for (bool timed_out : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (timed_out ? ", the read time-out" : ", the client's end"));
      protocol_ = FakeProtocol();
      engine_ = FakeEngine();
      engine_.pass_at_once = false;
      Glue& glue = Make();
      if (!c.sent.empty()) Feed(c.sent);
      size_t rounds = 0;
      while (glue.writing() && rounds++ < 100) glue.WriteDone();
      const size_t reads = protocol_.reads.size();
      if (timed_out)
        glue.InputTimedOut();
      else
        glue.InputEnded();
      EXPECT_TRUE(glue.input_ended());
      EXPECT_EQ(c.owes_at_end ? 0 : 1, protocol_.closes);
      EXPECT_EQ(c.owes_at_end, protocol_.held) << "held while answers are owed";
      // The verdicts come after the end, the last one first.
      for (size_t i = engine_.checked.size(); i-- > 0;)
        engine_.checked[i]->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
      rounds = 0;
      while (glue.writing() && rounds++ < 100) glue.WriteDone();
      const std::string all = Written();
      EXPECT_EQ(static_cast<size_t>(c.answers), CountOf(all, "ICAP/1.0 200 OK\r\n")) << all;
      EXPECT_EQ(c.continues ? 1u : 0u, CountOf(all, "ICAP/1.0 100 Continue")) << all;
      if (c.answers == 2) {
        EXPECT_LT(all.find("first"), all.find("second")) << "in order";
      }
      EXPECT_EQ(timed_out ? static_cast<size_t>(c.says_close) : 0u, CountOf(all, "Connection: close\r\n")) << all;
      if (c.says_close == 1 && c.answers == 2) {
        EXPECT_GT(all.find("Connection: close"), all.find("first")) << "said by the last answer";
      }
      EXPECT_EQ(1, protocol_.closes) << "closed once, after the last answer";
      EXPECT_EQ(timed_out && c.owes_at_end ? 1 : 0, protocol_.held_closes);
      EXPECT_EQ(reads, protocol_.reads.size()) << "no read after the end";
    }
  }
}

// What the connection's read time-out counts, as the glue tells it after
// each event: idle before a request (blank lines included, however their
// bytes are split), the header from a request's first byte, the body once
// the header is whole, the trailer once the last chunk came, nothing while
// the answer is owed, idle again once it went out; the rest of a previewed
// body after "100 Continue" is the client's to send, and blank lines
// before it are no progress. A client that sends blank lines and nothing
// else gets 400 after a few of them.
TEST_F(ICAPParserTest, ReadPhaseFollowsTheRequestAndBlankLinesAreFew) {
  using IcapServer::READ_BODY;
  using IcapServer::READ_HEADER;
  using IcapServer::READ_IDLE;
  using IcapServer::READ_NONE;
  using IcapServer::READ_TRAILER;
  engine_.pass_at_once = false;
  Glue& glue = Make();
  const std::string request = Respmod(std::string(3000, 'b'), false);
  const size_t body_at = request.find("bbbb");
  EXPECT_EQ(READ_IDLE, glue.read_phase());
  Feed("\r\n\r\n");
  EXPECT_EQ(READ_IDLE, glue.read_phase()) << "blank lines begin no request";
  Feed("\r");
  EXPECT_EQ(READ_IDLE, glue.read_phase()) << "nor does the CR of one";
  Feed("\n");
  EXPECT_EQ(READ_IDLE, glue.read_phase());
  EXPECT_EQ(0, glue.request_bytes());
  Feed(request.substr(0, 10));
  EXPECT_EQ(READ_HEADER, glue.read_phase());
  Feed(request.substr(10, body_at - 10 - 20));
  EXPECT_EQ(READ_HEADER, glue.read_phase()) << "the encapsulated header too";
  Feed(request.substr(body_at - 20, 1000));
  EXPECT_EQ(READ_BODY, glue.read_phase());
  const size_t trailer_at = request.size() - 2;
  Feed(request.substr(body_at + 980, trailer_at - body_at - 980));
  EXPECT_EQ(READ_TRAILER, glue.read_phase()) << "the last chunk came";
  EXPECT_EQ(static_cast<int64_t>(trailer_at), glue.request_bytes());
  Feed(request.substr(trailer_at));
  EXPECT_EQ(READ_NONE, glue.read_phase()) << "the answer is owed";
  ASSERT_EQ(1u, engine_.checked.size());
  engine_.checked[0]->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
  size_t rounds = 0;
  while (glue.writing() && rounds++ < 100) {
    EXPECT_EQ(READ_NONE, glue.read_phase()) << "an answer going out";
    glue.WriteDone();
  }
  EXPECT_EQ(0u, Written().find("ICAP/1.0 200 OK")) << Written();
  EXPECT_EQ(READ_IDLE, glue.read_phase());

  // A preview: nothing while it is decided, the client's once "100
  // Continue" went out.
  const PreviewedRespmod previewed = Previewed("text/plain", std::string(3000, 'p'), false);
  Feed(previewed.preview);
  rounds = 0;
  while (glue.writing() && rounds++ < 100) glue.WriteDone();
  ASSERT_NE(std::string::npos, Written().find("100 Continue")) << Written();
  EXPECT_EQ(READ_BODY, glue.read_phase());
  const int64_t sent = glue.request_bytes();
  for (const char* blank : {"\r", "\n", "\r", "\n"}) {
    Feed(blank);
    EXPECT_EQ(READ_BODY, glue.read_phase()) << "blank lines before the rest";
    EXPECT_EQ(sent, glue.request_bytes()) << "are no progress";
  }
  Feed(previewed.rest.substr(0, 1));
  EXPECT_EQ(READ_HEADER, glue.read_phase()) << "the rest's first line";
  EXPECT_EQ(sent + 1, glue.request_bytes());

  // Blank lines alone: a few are taken, one more is no ICAP.
  protocol_ = FakeProtocol();
  Glue& blank = Make();
  for (int i = 0; i < ICAP_Parser::QV_Icap_Parser::kMaxBlankLines; ++i) Feed("\r\n");
  EXPECT_EQ(READ_IDLE, blank.read_phase());
  EXPECT_TRUE(protocol_.writes.empty());
  Feed("\r\n");
  rounds = 0;
  while (blank.writing() && rounds++ < 100) blank.WriteDone();
  EXPECT_EQ(0u, Written().find("ICAP/1.0 400")) << Written();
  EXPECT_EQ(1, protocol_.closes);
}

// In partial mode a body still being scanned arms the send-delay timer
// once; its expiry sends what is ready and disarms it first.
TEST_F(ICAPParserTest, SendDelayTimerArmedOnce) {
  IcapServer::Config->icapserver_protocol.answermode = MoxConfig::Config::ANSWER_PARTIAL;
  engine_.pass_at_once = false;
  Glue& glue = Make();
  const std::string request = Respmod(std::string(50000, 'p'), false);
  Feed(request.substr(0, 20000));
  Feed(request.substr(20000, 20000));
  EXPECT_EQ(1, protocol_.arms);
  EXPECT_TRUE(glue.timer());
  EXPECT_TRUE(protocol_.writes.empty());

  // The delay passes while the body still comes: the answer begins.
  glue.ActionTimeoutDone();
  EXPECT_EQ(1, protocol_.cancels);
  ASSERT_EQ(1u, protocol_.writes.size());
  EXPECT_EQ(0u, protocol_.writes[0].find("ICAP/1.0 200 OK"));
  Feed(request.substr(40000));
  ASSERT_EQ(1u, engine_.checked.size());

  // The verdict finishes the answer.
  engine_.checked[0]->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
  size_t rounds = 0;
  while (glue.writing() && rounds++ < 1000) glue.WriteDone();
  EXPECT_NE(std::string::npos, Written().find("\r\n0\r\n\r\n"));
}

TEST_F(ICAPParserTest, FilterDecisions) {
  IcapServer::Config->icapserver_filter[0].maxreqlength = 1000;
  Make();
  boost::shared_ptr<ICAP_Parser::InteractionCallbacks> callbacks = glue_->parser().callbacks;
  const struct {
    const char* url;
    const char* content_type;
    bool filtered;
    int64_t max_size;
  } cases[] = {
      {"http://a.test/x", "image/png", true, 0},
      {"http://skip.test/x", "text/html", true, 0},
      {"http://a.test/x", "text/html", false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + std::string(" ") + c.content_type);
    ICAP_Parser::FilteringData data;
    data.url = c.url;
    data.clientIp = "127.0.0.1";
    data.contentType = c.content_type;
    int64_t max_size = -5;
    EXPECT_EQ(c.filtered, callbacks->isFiltered(data, max_size));
    EXPECT_EQ(c.max_size, max_size);
  }

  // Once the connection is gone the callbacks do nothing, but a body handed
  // over still shows that its scan began.
  glue_.reset();
  ICAP_Parser::FilteringData data;
  data.contentType = "image/png";
  int64_t max_size = -5;
  EXPECT_FALSE(callbacks->isFiltered(data, max_size));
  EXPECT_EQ(-5, max_size);
  boost::shared_ptr<ICAP_Parser::QV_ICAP_Message> message =
      boost::make_shared<ICAP_Parser::QV_ICAP_Message>(log_.log(), "SID");
  boost::shared_ptr<ICAP_Parser::QV_Object_Stream> body =
      boost::make_shared<ICAP_Parser::QV_Object_Stream>(log_.log(), "sb", message->msgId, "SID");
  callbacks->CheckFile(message, body);
  EXPECT_EQ(IcapServer::AV_STATUS_CHECKING, body->getAvStatus());
  callbacks->FilterFile(message, body);
  callbacks->statusChanged();
  EXPECT_TRUE(engine_.checked.empty());
  EXPECT_TRUE(engine_.filtered.empty());
}

// A body the filters exclude goes to the engine as filtered, unscanned.
TEST_F(ICAPParserTest, ExcludedBodyPassedUnscanned) {
  Glue& glue = Make();
  std::string request = Respmod(std::string(300, 'i'), true);
  request.replace(request.find("text/plain"), 10, "image/png ");
  Feed(request);
  EXPECT_TRUE(engine_.checked.empty());
  EXPECT_EQ(1u, engine_.filtered.size());
  size_t rounds = 0;
  while (glue.writing() && rounds++ < 100) glue.WriteDone();
  EXPECT_EQ(0u, Written().find("ICAP/1.0 204")) << Written();
}

// The filter decision taken at the preview holds for the rest of the body:
// the rest comes without its headers, so asking again would lose the
// content type. An excluded body is passed once, never scanned; a body to
// scan is scanned once it is whole.
TEST_F(ICAPParserTest, FilterDecisionAtThePreviewHoldsForTheRestOfTheBody) {
  const std::string body = "GIF89a" + std::string(300, 'g');
  const struct {
    const char* name;
    const char* type;
    bool allow204;
    const char* preview_answer;  // what the preview gets
    const char* final_answer;    // what the whole body gets, or "" when none follows
    size_t filtered;
    size_t checked;
  } cases[] = {
      {"excluded, no 204", "image/gif", false, "ICAP/1.0 100 Continue", "ICAP/1.0 200 OK", 1, 0},
      {"excluded, 204 allowed", "image/gif", true, "ICAP/1.0 204", "", 1, 0},
      {"scanned, no 204", "text/plain", false, "ICAP/1.0 100 Continue", "ICAP/1.0 200 OK", 0, 1},
      {"scanned, 204 allowed", "text/plain", true, "ICAP/1.0 100 Continue", "ICAP/1.0 204", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol_ = FakeProtocol();
    engine_ = FakeEngine();
    Glue& glue = Make();
    const PreviewedRespmod request = Previewed(c.type, body, c.allow204);
    Feed(request.preview);
    size_t rounds = 0;
    while (glue.writing() && rounds++ < 100) glue.WriteDone();
    const std::string first = Written();
    EXPECT_EQ(0u, first.find(c.preview_answer)) << first;
    if (*c.final_answer != '\0') {
      Feed(request.rest);
      while (glue.writing() && rounds++ < 200) glue.WriteDone();
      const std::string second = Written().substr(first.size());
      EXPECT_EQ(0u, second.find(c.final_answer)) << second;
      if (std::string(c.final_answer) == "ICAP/1.0 200 OK") {
        EXPECT_NE(std::string::npos, second.find(body)) << "the whole body goes back";
      }
    }
    EXPECT_EQ(c.filtered, engine_.filtered.size());
    EXPECT_EQ(c.checked, engine_.checked.size());
    EXPECT_EQ(0, protocol_.closes);
  }
}

}  // namespace
