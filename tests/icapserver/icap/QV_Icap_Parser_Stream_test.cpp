// The parser's stream entry: states, the wait rule, blocks after an error,
// and the bounds that keep a long connection's memory flat.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Icap_Parser.h"
#include "icapserver/icap/QV_Mem_Stream.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "tests/icapserver/icap/IcapTestLog.h"

namespace ICAP_Parser {
namespace {

const char kRespmodHead[] =
    "RESPMOD icap://h/av/respmod ICAP/1.0\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n"
    "HTTP/1.1 200 OK\r\n\r\n";

const char kOptions[] = "OPTIONS icap://h/av/respmod ICAP/1.0\r\n\r\n";

class Stream {
 public:
  Stream() : parser(boost::shared_ptr<MoxLog>()) { parser.setServicesInfo("/av/reqmod", "/av/respmod"); }
  int32_t Feed(const std::string& bytes) { return parser.nextBlockIn(bytes.data(), bytes.size()); }
  QV_Icap_Parser parser;
};

TEST(IcapStreamTest, StatesOfTheStream) {
  Stream s;
  EXPECT_EQ(PARSER_INITIAL, s.Feed("OPTIONS icap://h/av/resp"));  // first line incomplete
  EXPECT_FALSE(s.parser.msgFound);
  // Two complete messages in one block.
  EXPECT_EQ(PARSER_NEXT_MESSAGE, s.Feed(std::string("mod ICAP/1.0\r\n\r\n") + kOptions));
  EXPECT_TRUE(s.parser.msgFound);
  EXPECT_EQ(2u, s.parser.analyser.m_queue.size());
  // An empty block inside a message only parses again.
  EXPECT_EQ(PARSER_NEED_DATA, s.Feed("OPTIONS icap://h/av/respmod ICAP/1.0\r\n"));
  EXPECT_EQ(PARSER_NEED_DATA, s.parser.nextBlockIn(nullptr, 0));
  EXPECT_EQ(PARSER_NEXT_MESSAGE, s.Feed("\r\n"));
  // An empty block between messages closes the input.
  EXPECT_EQ(PARSER_CLOSED, s.parser.nextBlockIn(nullptr, 0));
  EXPECT_EQ(PARSER_CLOSED, s.Feed(kOptions));
  EXPECT_EQ(3u, s.parser.analyser.m_queue.size());
}

TEST(IcapStreamTest, BlocksAfterAnErrorAreIgnored) {
  Stream s;
  EXPECT_EQ(PARSER_CLOSED, s.Feed("GET / HTTP/1.1\r\n"));
  const int64_t received = s.parser.bytesReceived;
  EXPECT_EQ(PARSER_CLOSED, s.Feed(kOptions));
  EXPECT_EQ(received, s.parser.bytesReceived);
  ASSERT_EQ(1u, s.parser.analyser.m_queue.size());
  EXPECT_EQ(400, s.parser.analyser.m_queue[0]->in_msg->errorCode);
}

TEST(IcapStreamTest, FirstLineWaitsUntilItCannotEndWithinTheWindow) {
  Stream s;
  EXPECT_EQ(PARSER_INITIAL, s.Feed("OPTIONS " + std::string(10231, 'x')));  // 10239 bytes
  EXPECT_EQ(PARSER_CLOSED, s.Feed("x"));  // 10240 bytes without a line end
  EXPECT_EQ(413, s.parser.analyser.m_queue[0]->in_msg->errorCode);
}

TEST(IcapStreamTest, WaitRuleDefersTheDecoderUntilTheChunkOrEnoughBytesArrive) {
  struct Case {
    const char* size_line;
    int64_t missing;  // chunk bytes missing after the size line
    int64_t waits;    // bytes that still wait without parsing
  } cases[] = {
      {"493e0\r\n", 300000, 299999},
      {"4c4b40\r\n", 5000000, 999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size_line);
    Stream s;
    EXPECT_EQ(PARSER_NEED_DATA, s.Feed(std::string(kRespmodHead) + c.size_line));
    EXPECT_EQ(c.missing, s.parser.waitThreshold);
    const int64_t before = s.parser.parseOffset;
    const std::string block(1000, 'd');
    int64_t fed = 0;
    while (fed + 1000 <= c.waits) {
      ASSERT_EQ(PARSER_NEED_DATA, s.Feed(block));
      fed += 1000;
    }
    s.Feed(std::string(static_cast<size_t>(c.waits - fed), 'd'));
    EXPECT_EQ(before, s.parser.parseOffset) << "parsed while waiting";
    EXPECT_EQ(PARSER_NEED_DATA, s.Feed("d"));
    EXPECT_EQ(before + c.waits + 1, s.parser.parseOffset - (c.waits + 1 == c.missing ? 2 : 0));
  }
}

// The input's stage, and the bytes counted toward messages, after every
// prefix of a stream, fed whole up to there, in two blocks cut anywhere
// before it, or byte by byte: empty lines between messages, however their
// bytes are split, begin no message and are no progress; a body's last
// chunk begins its trailer; an empty line where a chunk size is due ends
// the input (400), as the ninth empty line before a message does.
TEST(IcapStreamTest, TheInputStageFollowsTheMessageHoweverItsBytesAreSplit) {
  // A piece of a stream: the stage after each of its bytes, and whether
  // its bytes count toward a message.
  struct Piece {
    std::string bytes;
    input_stage stage;
    bool counted;
  };
  const std::string options = kOptions;
  const std::string head = kRespmodHead;
  const struct {
    const char* name;
    std::vector<Piece> pieces;
  } cases[] = {
      {"empty lines around messages",
       {{"\r\n\r", INPUT_NONE, false},
        {"\n", INPUT_NONE, false},
        {options.substr(0, options.size() - 1), INPUT_HEADER, true},
        {"\n", INPUT_NONE, true},
        {"\r\n\r", INPUT_NONE, false},
        {"\n\r", INPUT_NONE, false},
        {"\n", INPUT_NONE, false},
        {"O", INPUT_HEADER, true}}},
      {"a body, its last chunk, its trailer",
       {{head.substr(0, head.size() - 1), INPUT_HEADER, true},
        {"\n5\r\nhello\r\n0\r", INPUT_BODY, true},
        {"\nX-Trailer: 1\r\n\r", INPUT_TRAILER, true},
        {"\n", INPUT_NONE, true},
        {"\r", INPUT_NONE, false}}},
      {"an empty line where a chunk size is due",
       {{head.substr(0, head.size() - 1), INPUT_HEADER, true},
        {"\n5\r\nhello\r\n\r", INPUT_BODY, true},
        {"\n", INPUT_OVER, true}}},
      {"an empty line before the first chunk",
       {{head.substr(0, head.size() - 1), INPUT_HEADER, true},
        {"\n\r", INPUT_BODY, true},
        {"\n", INPUT_OVER, true}}},
      {"nine empty lines",
       {{"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r", INPUT_NONE, false}, {"\n", INPUT_OVER, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    std::vector<input_stage> stages(1, INPUT_NONE);
    std::vector<int64_t> counted(1, 0);
    for (const Piece& piece : c.pieces) {
      for (char byte : piece.bytes) {
        stream += byte;
        stages.push_back(piece.stage);
        counted.push_back(counted.back() + (piece.counted ? 1 : 0));
      }
    }
    // Byte by byte: the stage after each byte.
    {
      Stream s;
      for (size_t at = 1; at <= stream.size(); ++at) {
        s.Feed(stream.substr(at - 1, 1));
        ASSERT_EQ(stages[at], s.parser.inputStage()) << "byte by byte, after byte " << at;
        if (stages[at] != INPUT_OVER) {
          ASSERT_EQ(counted[at], s.parser.messageBytes()) << "after byte " << at;
        }
      }
    }
    // Two blocks, cut anywhere: the stage after each, and at the end.
    for (size_t at = 1; at < stream.size(); ++at) {
      Stream s;
      s.Feed(stream.substr(0, at));
      ASSERT_EQ(stages[at], s.parser.inputStage()) << "cut at " << at;
      if (stages[at] != INPUT_OVER) {
        ASSERT_EQ(counted[at], s.parser.messageBytes()) << "cut at " << at;
      }
      s.Feed(stream.substr(at));
      ASSERT_EQ(stages.back(), s.parser.inputStage()) << "cut at " << at << ", at the end";
      if (stages.back() != INPUT_OVER) {
        ASSERT_EQ(counted.back(), s.parser.messageBytes()) << "cut at " << at;
      }
    }
  }
}

// A body's trailer is bounded as a header block is: 64 KiB with its empty
// line are taken, one byte more is 413, whether it comes whole or a byte at
// a time.
TEST(IcapStreamTest, TheTrailerIsBoundedAsAHeaderBlockIs) {
  std::string fields;
  while (fields.size() + 2 + 9000 < 65536) fields += "X-Filler: " + std::string(8988, 't') + "\r\n";
  fields += "X-Last: " + std::string(65536 - 2 - fields.size() - 10, 'l') + "\r\n";
  ASSERT_EQ(65536u, fields.size() + 2);
  const std::string body = std::string(kRespmodHead) + "5\r\nhello\r\n0\r\n";
  for (size_t extra : {0, 1}) {
    std::string trailer = fields;
    trailer.insert(trailer.size() - 2, std::string(extra, 'l'));
    trailer += "\r\n";
    for (bool drip : {false, true}) {
      SCOPED_TRACE(std::to_string(trailer.size()) + " bytes of trailer" + (drip ? ", byte by byte" : ""));
      Stream s;
      s.Feed(body);
      if (drip) {
        for (char byte : trailer) s.Feed(std::string(1, byte));
      } else {
        s.Feed(trailer);
      }
      ASSERT_EQ(1u, s.parser.analyser.m_queue.size());
      const boost::shared_ptr<QV_ICAP_Message>& m = s.parser.analyser.m_queue[0]->in_msg;
      if (extra == 0) {
        EXPECT_EQ(PARSER_NEXT_MESSAGE, s.parser.state);
        EXPECT_FALSE(m->isError);
      } else {
        EXPECT_EQ(PARSER_CLOSED, s.parser.state);
        EXPECT_EQ(413, m->errorCode);
      }
    }
  }
}

TEST(IcapStreamTest, SecretValuesNeverReachTheLogInClear) {
  icaptest::TestLog log(13);
  QV_Icap_Parser parser(log.log());
  parser.setServicesInfo("/av/reqmod", "/av/respmod");
  // The request header ends two bytes later than announced, so the
  // integrity failure dumps the message's beginning.
  const std::string stream =
      "REQMOD icap://h/av/reqmod ICAP/1.0\r\nX-Authenticated-User: dXNlcjE=\r\n"
      "Encapsulated: req-hdr=0, req-body=10\r\n\r\n"
      "GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nCookie: a=secret1\r\n"
      "Set-Cookie: b=secret2\r\nProxy-Authorization: Basic c2VjcmV0\r\n\r\n";
  EXPECT_EQ(PARSER_CLOSED, parser.nextBlockIn(stream.data(), stream.size()));
  const std::string text = log.Text();
  EXPECT_NE(std::string::npos, text.find("Failed msg integrity. Variables"));
  for (const char* secret : {"c2VjcmV0", "secret1", "secret2", "dXNlcjE="}) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
  }
  EXPECT_EQ("Cookie: *****\r\nHost: h", MaskSecretHeaders("Cookie: a=1\r\nHost: h"));
}

TEST(IcapStreamTest, ConsumedInputIsDiscardedBetweenMessagesWithoutBodies) {
  Stream s;
  std::string many;
  for (int i = 0; i < 40; ++i) many += kOptions;
  s.Feed(many);
  EXPECT_EQ(PARSER_NEXT_MESSAGE, s.parser.state);
  EXPECT_EQ(0u, s.parser.input->getLength());
  EXPECT_EQ(static_cast<int64_t>(many.size()), s.parser.input->getErasedOffset());
}


// Peak resident size of this process, in KiB.
long PeakRssKb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
  }
  fclose(f);
  return kb;
}

// Every body scans clean at once.
class CleanScans : public InteractionCallbacks {
 public:
  void CheckFile(const boost::shared_ptr<QV_ICAP_Message>&, const boost::shared_ptr<QV_Object_Stream>& o) override {
    o->setAvStatus(IcapServer::AV_STATUS_PASSED, nullptr);
  }
  void statusChanged() override {}
  void ResetParser() override {}
  bool isFiltered(FilteringData&, int64_t&) override { return false; }
  void FilterFile(const boost::shared_ptr<QV_ICAP_Message>&, const boost::shared_ptr<QV_Object_Stream>&) override {}
};

// More than 4 GiB through one connection, made on the fly: pipelined
// RESPMOD requests with 32 MiB bodies, read in 64 KiB blocks, answered 204.
// Positions pass 2^32, consumed input keeps being discarded, and memory
// stays flat.
TEST(IcapStreamTest, MoreThanFourGigabytesThroughOneParser) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "native tree only: 4 GiB through the i386 build takes too long under qemu-i386, "
                                       "where the host cannot run 32-bit programs";
  const int64_t kBody = 32LL << 20;
  const int kMessages = 130;  // 130 * 32 MiB = 4.06 GiB of body
  const std::string head =
      "RESPMOD icap://h/av/respmod ICAP/1.0\r\nAllow: 204\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n"
      "HTTP/1.1 200 OK\r\n\r\n";
  std::string chunk = "10000\r\n" + std::string(65536, 'v') + "\r\n";
  QV_Icap_Parser parser((boost::shared_ptr<MoxLog>()));
  parser.setServicesInfo("/av/reqmod", "/av/respmod");
  parser.analyser.m_is_allow204 = true;
  parser.callbacks.reset(new CleanScans);

  const long rss_before = PeakRssKb();
  uint64_t max_held = 0;
  int answers = 0;
  std::string block;
  auto drain = [&]() {
    while (parser.analyser.isSendReady() == QV_Icap_Analyser::SEND_READY &&
           parser.analyser.nextBlockOut(block) == QV_Icap_Analyser::BLOCK_DONE && !block.empty()) {
      if (block.compare(0, 23, "ICAP/1.0 204 No Content") == 0) ++answers;
    }
  };
  for (int m = 0; m < kMessages; ++m) {
    ASSERT_EQ(PARSER_NEED_DATA, parser.nextBlockIn(head.data(), head.size()));
    for (int64_t sent = 0; sent < kBody; sent += 65536) {
      const int32_t state = parser.nextBlockIn(chunk.data(), chunk.size());
      ASSERT_EQ(PARSER_NEED_DATA, state) << "message " << m;
      if (parser.input->getLength() > max_held) max_held = parser.input->getLength();
    }
    ASSERT_EQ(PARSER_NEXT_MESSAGE, parser.nextBlockIn("0\r\n\r\n", 5));
    drain();
  }
  EXPECT_EQ(kMessages, answers);
  EXPECT_GT(parser.bytesReceived, 1LL << 32);
  EXPECT_GT(parser.input->getErasedOffset(), 1LL << 32);
  EXPECT_EQ(parser.bytesReceived, parser.parseOffset);
  // What is held stays near the wait rule's bound, never the stream.
  EXPECT_LT(max_held, 3u << 20);
  // Bounded resident memory (room left for the sanitizer's quarantine).
  EXPECT_LT(PeakRssKb() - rss_before, 512L * 1024);
}

}  // namespace
}  // namespace ICAP_Parser
