/*
 * Exercises the header half of the ICAP parser, from single line helpers up to whole header
 * blocks. Most tests build a HeaderReader, which puts a parser in the middle of a message, with a
 * current message and a part type set by hand. They then either call one parsing method directly
 * or feed bytes and let processHdr read them. Results show up in three places: the returned code,
 * the fields of the current message, and the parser's own offsets and part list. The log text is
 * checked as well, both for what it must name and for what it must not show. Nearly all tests are
 * tables of cases, and a fresh reader for each case keeps state from leaking between them.
 */
#include "icapserver/icap/QV_Icap_Parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Mem_Stream.h"
#include "tests/icapserver/icap/IcapTestLog.h"

namespace ICAP_Parser {
namespace {

typedef boost::shared_ptr<QV_ICAP_Message> MsgPtr;

// A parser with a current message, reading one header block of a given
// part type from bytes fed to its input stream.
class HeaderReader {
 public:
  // Sets by hand what processHdr needs before it can run: a current message to fill and a part
  // whose type selects the kind of first line and the list the fields go to. The services must be
  // set too, since an ICAP request line whose URI names neither is refused with 405.
  HeaderReader(int32_t part_type, uint32_t level = 13) : log_(level), parser(log_.log()) {
    parser.setServicesInfo("/av/reqmod", "/av/respmod");
    parser.curMsg.reset(new QV_ICAP_Message(log_.log(), parser.sid));
    parser.curPart.type = part_type;
    parser.curPart.offset = 0;
  }
  // Only appends to the input stream and parses nothing, so a test can feed a piece, read, and
  // feed again. The parser keeps its position between reads.
  void Feed(const std::string& bytes) { parser.input->writeBlock(bytes.data(), bytes.size()); }
  // The return value says whether the block is complete, needs data or failed. The answer code
  // comes back through the reference and is meaningful for a failure, such as 400 or 413.
  int32_t Read(int32_t& code) { return parser.processHdr(code); }
  // Feeds everything at once and reads.
  int32_t ReadAll(const std::string& bytes, int32_t& code) {
    Feed(bytes);
    return Read(code);
  }
  const MsgPtr& msg() const { return parser.curMsg; }
  const icaptest::TestLog& log() const { return log_; }

 private:
  // Must stay declared before the parser: members are built in declaration order, and the parser's
  // initializer already calls log_.log(). The order also destroys the parser first, while its log
  // still exists. This is why the private section sits in the middle of the class.
  icaptest::TestLog log_;

 public:
  QV_Icap_Parser parser;
};

// The Encapsulated offsets count from the end of this ICAP header. The bytes they point at are not
// fed, because the tests using this text stop at the end of the ICAP block.
const char kReqmodHeader[] =
    "REQMOD icap://proxy:1344/av/reqmod ICAP/1.0\r\n"
    "Host: proxy\r\n"
    "Encapsulated: req-hdr=0, req-body=50\r\n"
    "\r\n";

TEST(IcapParserTest, ConstructedState) {
  icaptest::TestLog log;
  QV_Icap_Parser parser(log.log());
  EXPECT_EQ(10u, parser.sid.size());
  EXPECT_EQ("reqmod", parser.reqmodService);
  EXPECT_EQ("respmod", parser.respmodService);
  // -1 marks an ICAP header whose end has not been reached. Zero could not serve, as it is a valid
  // stream position.
  EXPECT_EQ(-1, parser.icapHdrEnd);
  EXPECT_EQ(0, parser.parseOffset);
  EXPECT_EQ(0, parser.msgStart);
  EXPECT_FALSE(parser.firstLineDone);
  EXPECT_EQ(0, parser.filterData.contentLength);
  ASSERT_TRUE(parser.input);
  EXPECT_EQ(3u, parser.hdrCallbacks.size());
  EXPECT_EQ(1u, parser.hdrCallbacks.count("Encapsulated"));
  // Header names are matched without regard to case.
  EXPECT_EQ(1u, parser.hdrCallbacks.count("encapsulated"));
  // Asking for the message before one exists gives an empty pointer and logs an error that carries
  // the session id, so the line can be matched to its connection.
  EXPECT_FALSE(parser.getCurrentMsg());
  EXPECT_TRUE(log.Contains("SID=" + parser.sid + " Parse error. Empty current message"));
}

// A block must give the same result however its bytes arrive. The byte-by-byte run reads after
// each byte, so it also cuts inside names, values and CRLF pairs.
TEST(IcapParserTest, IcapRequestHeaderWholeAndByteByByte) {
  const std::string header = kReqmodHeader;
  for (bool drip : {false, true}) {
    SCOPED_TRACE(drip ? "byte by byte" : "at once");
    HeaderReader r(PART_ICAP_REQ_HDR);
    int32_t code = 0;
    int32_t result = HDR_NEED_DATA;
    if (drip) {
      for (size_t i = 0; i < header.size(); ++i) {
        r.Feed(header.substr(i, 1));
        result = r.Read(code);
        // Only the last byte, the LF of the empty line, may finish the block; an earlier finish
        // would mean that a partial line was taken as whole.
        if (i + 1 < header.size()) {
          ASSERT_EQ(HDR_NEED_DATA, result) << "at byte " << i;
        }
      }
    } else {
      result = r.ReadAll(header, code);
    }
    ASSERT_EQ(HDR_COMPLETE, result);
    // The stream starts at 0 and the header begins it, so the parse position and the header's end
    // both equal the header's length.
    EXPECT_EQ(static_cast<int64_t>(header.size()), r.parser.parseOffset);
    EXPECT_EQ(static_cast<int64_t>(header.size()), r.parser.icapHdrEnd);
    const MsgPtr& m = r.msg();
    EXPECT_EQ(SERVICE_REQMOD, m->service);
    EXPECT_EQ(ICAP_REQMOD, m->icapMethod);
    EXPECT_EQ("icap://proxy:1344/av/reqmod", m->icapReqData.uri);
    EXPECT_EQ("1.0", m->icapReqData.version);
    EXPECT_EQ((header_list{{"Host", "proxy"}}), m->icapHdr);  // Encapsulated is not stored
    EXPECT_EQ(BODY_REQ, m->bodyType);
    EXPECT_EQ(50, m->bodyOffset);
    ASSERT_EQ(2u, r.parser.parts.size());
    EXPECT_EQ(PART_REQ_HDR, r.parser.parts[0].type);
    EXPECT_EQ(PART_REQ_BODY, r.parser.parts[1].type);
    EXPECT_EQ("req-body", r.parser.parts[1].name);
  }
}

// The method ends at the first blank and the protocol is looked for in the last word, so a URI may
// hold blanks: 'GET /a b HTTP/1.0' gives the URI '/a b'. In 'GET /a b' the last word 'b' is
// therefore taken as the protocol and refused. Tabs separate as blanks do, the protocol name is
// case-sensitive, and blanks after the version stay in it.
TEST(IcapParserTest, RequestLines) {
  struct Case {
    const char* line;
    int32_t part;
    int32_t code;
    const char* method;
    const char* uri;
    const char* version;
    const char* error;  // level-1 text, or nullptr
  } cases[] = {
      {"GET /a b HTTP/1.0", PART_REQ_HDR, 0, "GET", "/a b", "1.0", nullptr},
      {"GET /a HTTP/1.1   ", PART_REQ_HDR, 0, "GET", "/a", "1.1   ", nullptr},
      {"GET\t/a\tICAP/2.0", PART_REQ_HDR, 0, "GET", "/a", "2.0", nullptr},
      {"GET /a", PART_REQ_HDR, 400, "", "", "",
       "Bad request. Not found protocol version in request line 'GET /a'"},
      {"GET /a b", PART_REQ_HDR, 400, "", "", "",
       "Bad request. Unsupported protocol type in request line: 'GET /a b'"},
      {"GET /a FOO/1.0", PART_REQ_HDR, 400, "", "", "", "Unsupported protocol type"},
      {"GET /a http/1.0", PART_REQ_HDR, 400, "", "", "", "Unsupported protocol type"},
      {"GET", PART_REQ_HDR, 400, "", "", "", "Bad request. Not found method end in request line 'GET'"},
      {"GET   ", PART_REQ_HDR, 400, "", "", "", "Bad request. Not found uri in request line 'GET   '"},
      {"GET /a HTTP", PART_REQ_HDR, 400, "", "", "", "Not found protocol version"},
      {"REQMOD icap://h/av/reqmod ICAP/1.0", PART_ICAP_REQ_HDR, 0, "REQMOD", "icap://h/av/reqmod", "1.0",
       nullptr},
      {"RESPMOD icap://h/av/respmod?x ICAP/1.0", PART_ICAP_REQ_HDR, 0, "RESPMOD", "icap://h/av/respmod?x",
       "1.0", nullptr},
      {"OPTIONS icap://h/other ICAP/1.0", PART_ICAP_REQ_HDR, 405, "", "", "",
       "Bad request. Unsupported Icap service-name in URL 'icap://h/other'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HeaderReader r(c.part);
    // An offset that is neither 0 nor the unset value -1, so the check below proves that it was
    // copied from the current part.
    r.parser.curPart.offset = 17;
    EXPECT_EQ(c.code, r.parser.parseHReqLine(c.line));
    EXPECT_EQ(c.code == 0, r.parser.firstLineDone);
    const MsgPtr& m = r.msg();
    if (c.code == 0) {
      const __hi_req_data& data = c.part == PART_REQ_HDR ? m->httpReqData : m->icapReqData;
      EXPECT_EQ(c.method, data.method);
      EXPECT_EQ(c.uri, data.uri);
      EXPECT_EQ(c.version, data.version);
      if (c.part == PART_REQ_HDR) {
        EXPECT_EQ(17, m->reqHdrOffset);
      }
    } else {
      // A refused line leaves the message as it was: no offset, method or service is recorded, and
      // firstLineDone stays false.
      EXPECT_EQ(-1, m->reqHdrOffset);
      EXPECT_EQ(ICAP_NO_METHOD, m->icapMethod);
      EXPECT_EQ(SERVICE_NONE, m->service);
    }
    if (c.error != nullptr) {
      EXPECT_TRUE(r.log().Contains(c.error)) << r.log().Text();
    }
  }
}

// The reason phrase may be missing, but the status code may not: 'HTTP/1.1 ' is refused. The code
// is not checked to be a number, so 'abc' passes through as text. Blanks before the code are
// skipped, however many, while those inside or after the reason are kept.
TEST(IcapParserTest, StatusLines) {
  struct Case {
    const char* line;
    int32_t part;
    int32_t code;
    const char* status;
    const char* reason;
    const char* version;
  } cases[] = {
      {"ICAP/1.0 200", PART_ICAP_RES_HDR, 0, "200", "", "1.0"},
      {"ICAP/1.0 204 No  Content", PART_ICAP_RES_HDR, 0, "204", "No  Content", "1.0"},
      {"ICAP/1.0\t\t100 Continue ", PART_ICAP_RES_HDR, 0, "100", "Continue ", "1.0"},
      {"HTTP/1.1 404 Not Found", PART_RES_HDR, 0, "404", "Not Found", "1.1"},
      {"HTTP/1.1 abc x", PART_RES_HDR, 0, "abc", "x", "1.1"},
      {"HTTP", PART_RES_HDR, 400, "", "", ""},
      {"FOO/1.0 200 OK", PART_RES_HDR, 400, "", "", ""},
      {"HTTP/1.1", PART_RES_HDR, 400, "", "", ""},
      {"HTTP/1.1 ", PART_RES_HDR, 400, "", "", ""},
      {"", PART_RES_HDR, 400, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HeaderReader r(c.part);
    r.parser.curPart.offset = 9;
    EXPECT_EQ(c.code, r.parser.parseHResLine(c.line));
    const MsgPtr& m = r.msg();
    if (c.code != 0) {
      EXPECT_FALSE(r.parser.firstLineDone);
      EXPECT_EQ(-1, m->resHdrOffset);
      // A message counts as a request until an ICAP status line says otherwise. An HTTP status
      // line does not change this, since a RESPMOD request carries one inside it.
      EXPECT_TRUE(m->isRequest);
      continue;
    }
    const __hi_res_data& data = c.part == PART_RES_HDR ? m->httpResData : m->icapResData;
    EXPECT_EQ(c.status, data.code);
    EXPECT_EQ(c.reason, data.reason);
    EXPECT_EQ(c.version, data.version);
    if (c.part == PART_RES_HDR) {
      EXPECT_EQ(9, m->resHdrOffset);
      EXPECT_TRUE(m->isRequest);
    } else {
      EXPECT_FALSE(m->isRequest);
    }
  }
  // A status line without a reason is accepted with code 0 in the table above, yet it still leaves
  // this line in the log. The log text alone therefore does not mean that the message was refused.
  HeaderReader r(PART_ICAP_RES_HDR);
  r.parser.parseHResLine("ICAP/1.0 200");
  EXPECT_TRUE(r.log().Contains(
      "parseHResLine.Bad response. Not found answer code end in response line 'ICAP/1.0 200'"));
}

// The first colon splits name from value, so 'a:b: c' gives 'a' and 'b: c'. Leading blanks of a
// value are dropped and trailing ones kept, but a value made only of blanks is kept whole. A line
// that starts with a blank and has no colon continues the field before it and is reported with an
// empty name; a line of blanks alone is 400.
TEST(IcapParserTest, FieldLineSplitting) {
  struct Case {
    const char* line;
    int32_t code;
    const char* name;
    const char* value;
  } cases[] = {
      {"Name:", 0, "Name", ""},   {" Na me :  v  ", 0, " Na me ", "v  "}, {"X:   ", 0, "X", "   "},
      {"a:b: c", 0, "a", "b: c"}, {"  more text", 0, "", "more text"},    {"\tmore", 0, "", "more"},
      {"   ", 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HeaderReader r(PART_ICAP_REQ_HDR);
    // The preset text proves that the name is overwritten in every case, failures included. The
    // value is compared only on success, so callers should not use it after an error.
    std::string name = "junk", value = "junk";
    EXPECT_EQ(c.code, r.parser.parseFieldLine(c.line, name, value));
    EXPECT_EQ(c.name, name);
    if (c.code == 0) {
      EXPECT_EQ(c.value, value);
    }
  }
}

// Whole header blocks and the answer code of each malformed one.
TEST(IcapParserTest, HeaderBlocksAndTheirCodes) {
  // Has no line end at all: 10240 bytes without one are enough for 413, without waiting for more
  // input.
  const std::string long_line(10240, 'x');
  // Each filler line is 1012 bytes, far below the line limit, so the 413 can only come from the
  // limit on the whole block. After the 16-byte request line, 65 fillers bring it to 65796 bytes.
  std::string big_block = "GET / HTTP/1.1\r\n";
  while (big_block.size() <= 65536) big_block += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  big_block += "\r\n";
  // Lines below the line limit that add up to exactly 64 KiB with the empty line.
  std::string just_fits = "GET / HTTP/1.1\r\n";
  // Stops early enough to leave room for the closing 'Y' line. The sum allows for one more filler
  // line of 1012 bytes, the empty line's 2, and 100 spare: 64 fillers after the 16-byte request
  // line make 64784 bytes.
  while (just_fits.size() + 1012 + 2 + 100 <= 65536)
    just_fits += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  // Fills up to the exact limit: 2 is the final empty line and 5 is 'Y: ' with its CRLF. From
  // 64784 bytes that leaves 745 filler characters, and 64784 + 750 + 2 = 65536.
  just_fits += "Y: " + std::string(65536 - just_fits.size() - 2 - 5, 'f') + "\r\n\r\n";
  struct Case {
    const char* name;
    int32_t part;
    std::string bytes;
    int32_t result;
    int32_t code;
  } cases[] = {
      {"icap request", PART_ICAP_REQ_HDR, kReqmodHeader, HDR_COMPLETE, 0},
      {"icap response", PART_ICAP_RES_HDR, "ICAP/1.0 200 OK\r\nISTag: x\r\nEncapsulated: null-body=0\r\n\r\n",
       HDR_COMPLETE, 0},
      {"http request, lone LF ends", PART_REQ_HDR, "GET / HTTP/1.1\nHost: h\n\n", HDR_COMPLETE, 0},
      {"incomplete", PART_REQ_HDR, "GET / HTTP/1.1\r\nHost: h\r\n", HDR_NEED_DATA, 0},
      {"cr waits for lf", PART_REQ_HDR, "GET / HTTP/1.1\r", HDR_NEED_DATA, 0},
      {"unknown service", PART_ICAP_REQ_HDR, "REQMOD icap://h/x ICAP/1.0\r\n\r\n", HDR_ERROR, 405},
      {"bad request line", PART_REQ_HDR, "GET /\r\n\r\n", HDR_ERROR, 400},
      {"bad status line", PART_RES_HDR, "HTTX/1.1 200 OK\r\n\r\n", HDR_ERROR, 400},
      {"blank field line", PART_REQ_HDR, "GET / HTTP/1.1\r\n  \r\n\r\n", HDR_ERROR, 400},
      {"continuation first", PART_REQ_HDR, "GET / HTTP/1.1\r\n more\r\n\r\n", HDR_ERROR, 500},
      {"bad encapsulated", PART_ICAP_REQ_HDR,
       "REQMOD icap://h/av/reqmod ICAP/1.0\r\nEncapsulated: Req-Hdr=0\r\n\r\n", HDR_ERROR, 400},
      {"line too long", PART_REQ_HDR, long_line, HDR_ERROR, 413},
      {"field line too long", PART_REQ_HDR, "GET / HTTP/1.1\r\n" + long_line, HDR_ERROR, 413},
      {"block too long", PART_REQ_HDR, big_block, HDR_ERROR, 413},
      {"block of exactly 64 KiB", PART_REQ_HDR, just_fits, HDR_COMPLETE, 0},
      {"empty first line of http header", PART_REQ_HDR, "\r\nGET / HTTP/1.1\r\n\r\n", HDR_ERROR, 400},
      {"empty first line of response", PART_RES_HDR, "\r\n\r\n", HDR_ERROR, 400},
      {"body part type", PART_REQ_BODY, "GET / HTTP/1.1\r\n\r\n", HDR_ERROR, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderReader r(c.part, 1);
    // Encapsulated parts start inside the stream, after the ICAP header.
    if (c.part != PART_ICAP_REQ_HDR && c.part != PART_ICAP_RES_HDR) {
      // One byte ahead of the block, with the parse position moved past it, so that reading starts
      // at the first byte of the case but not at the start of the stream.
      r.Feed("x");
      r.parser.parseOffset = 1;
    }
    int32_t code = 0;
    EXPECT_EQ(c.result, r.ReadAll(c.bytes, code));
    EXPECT_EQ(c.code, code);
  }
  // Guards the arithmetic above: if a filler line's length is changed, the 'exactly 64 KiB' case
  // could pass without testing the limit.
  EXPECT_EQ(65536u, just_fits.size());
}

// The logged offset is where the failing line begins, not where reading stopped. In the blank
// field case it is 16, the length of 'GET / HTTP/1.1' with its CRLF, and a failure in the first
// line gives 0.
TEST(IcapParserTest, ErrorLinesNameTheFailure) {
  struct Case {
    int32_t part;
    std::string bytes;
    const char* line;
  } cases[] = {
      {PART_REQ_HDR, std::string(10240, 'x'), "Parse error. Header line too long: '1'"},
      {PART_RES_HDR, "HTTX\r\n", "HTTP response line parsing is failed, parse offset: 0"},
      {PART_ICAP_REQ_HDR, "X\r\n", "HTTP request line parsing is failed, parse offset: 0"},
      {PART_REQ_HDR, "GET / HTTP/1.1\r\n \r\n",
       "Header field '' parsing is failed with code '400', parse offset: 16"},
      {7 + 1, "X\r\n", "Parse error. Unknown type of message part: '8'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HeaderReader r(c.part, 1);
    int32_t code = 0;
    EXPECT_EQ(HDR_ERROR, r.ReadAll(c.bytes, code));
    EXPECT_TRUE(r.log().Contains(c.line)) << r.log().Text();
  }
}

TEST(IcapParserTest, EmptyLinesBeforeTheMessageAreSkipped) {
  HeaderReader r(PART_ICAP_REQ_HDR);
  int32_t code = 0;
  ASSERT_EQ(HDR_COMPLETE, r.ReadAll(std::string("\r\n\n") + kReqmodHeader, code));
  // The skipped lines are a CRLF and a lone LF, 3 bytes together. Offsets count from the start of
  // the stream, so the header's end below includes those bytes as well.
  EXPECT_EQ(3, r.parser.msgStart);
  EXPECT_EQ(static_cast<int64_t>(3 + strlen(kReqmodHeader)), r.parser.icapHdrEnd);
}

// The same fields are read in all four kinds of header block, to show which effects depend on the
// block. Storage follows the part type, and a continuation line is joined to the value with its
// leading blanks removed and nothing put between: 'part one' and 'part two' become 'part onepart
// two'.
TEST(IcapParserTest, FieldsGoToTheBlockOfThePart) {
  const std::string fields =
      "A: 1\r\n"
      "Connection: keep-alive, close\r\n"
      "Preview: 1024\r\n"
      "Content-Length: 77\r\n"
      "Content-Type: text/plain; charset=x\r\n"
      "X-Long: part one\r\n"
      "\t part two\r\n"
      "\r\n";
  struct Case {
    int32_t part;
    std::string first_line;
    // A pointer to member, so that one loop can compare a different list of the message in each
    // case.
    header_list QV_ICAP_Message::*list;
    bool icap;
  } cases[] = {
      {PART_ICAP_REQ_HDR, "RESPMOD /av/respmod ICAP/1.0\r\n", &QV_ICAP_Message::icapHdr, true},
      {PART_ICAP_RES_HDR, "ICAP/1.0 200 OK\r\n", &QV_ICAP_Message::icapHdr, true},
      {PART_REQ_HDR, "POST /u HTTP/1.1\r\n", &QV_ICAP_Message::httpReqHdr, false},
      {PART_RES_HDR, "HTTP/1.1 200 OK\r\n", &QV_ICAP_Message::httpResHdr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    HeaderReader r(c.part);
    int32_t code = 0;
    ASSERT_EQ(HDR_COMPLETE, r.ReadAll(c.first_line + fields, code));
    const MsgPtr& m = r.msg();
    const header_list expected = {{"A", "1"},
                                  {"Connection", "keep-alive, close"},
                                  {"Preview", "1024"},
                                  {"Content-Length", "77"},
                                  {"Content-Type", "text/plain; charset=x"},
                                  {"X-Long", "part onepart two"}};
    EXPECT_EQ(expected, (*m).*c.list);
    // Connection and Preview steer the ICAP exchange only when they stand in the ICAP header; the
    // same fields in an encapsulated HTTP header are just stored. 'close' is also found as a later
    // item of the list 'keep-alive, close'.
    EXPECT_EQ(c.icap, m->closeConnection);
    EXPECT_EQ(c.icap, m->isPreview);
    // Only the ICAP header's end is recorded.
    EXPECT_EQ(c.icap ? r.parser.parseOffset : -1, r.parser.icapHdrEnd);
    // The callbacks act in every block.
    EXPECT_EQ(77, r.parser.filterData.contentLength);
    EXPECT_EQ("text/plain; charset=x", r.parser.filterData.contentType);
  }
}

TEST(IcapParserTest, ConnectionAndPreviewNamesIgnoreCaseButCloseDoesNot) {
  struct Case {
    const char* field;
    bool close;
    bool preview;
  } cases[] = {
      {"connection: close", true, false},       {"CONNECTION: Close", false, false},
      {"Connection: keep-alive", false, false}, {"preview: 0", false, true},
      {"X-Preview: 0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    HeaderReader r(PART_ICAP_REQ_HDR);
    int32_t code = 0;
    ASSERT_EQ(HDR_COMPLETE,
              r.ReadAll(std::string("OPTIONS /av/reqmod ICAP/1.0\r\n") + c.field + "\r\n\r\n", code));
    EXPECT_EQ(c.close, r.msg()->closeConnection);
    EXPECT_EQ(c.preview, r.msg()->isPreview);
  }
  // The ieof callback ends the preview state: the client has said that the body is already whole,
  // so no continuation will follow.
  HeaderReader r(PART_ICAP_REQ_HDR);
  r.msg()->isPreview = true;
  r.parser.IeofCallback();
  EXPECT_FALSE(r.msg()->isPreview);
}

// Part names must match exactly, in lower case and without a blank before '='. Offsets are read
// leniently: text without digits gives 0, a negative number is kept, and one too large becomes
// INT32_MAX. A trailing comma is accepted, but a comma followed by a blank is an error. A
// null-body sets the type and leaves the body offset at -1.
TEST(IcapParserTest, EncapsulatedValues) {
  struct Part {
    int32_t offset;
    int32_t type;
  };
  struct Case {
    const char* value;
    int32_t result;
    std::vector<Part> parts;
    int32_t body_type;
    int64_t body_offset;
  } cases[] = {
      {"req-hdr=0, res-hdr=137, res-body=296",
       0,
       {{0, PART_REQ_HDR}, {137, PART_RES_HDR}, {296, PART_RES_BODY}},
       BODY_RES,
       296},
      {"req-hdr=0,req-body=10", 0, {{0, PART_REQ_HDR}, {10, PART_REQ_BODY}}, BODY_REQ, 10},
      {"null-body=0", 0, {{0, PART_NULL_BODY}}, BODY_NULL, -1},
      {"req-hdr=0, null-body=75", 0, {{0, PART_REQ_HDR}, {75, PART_NULL_BODY}}, BODY_NULL, -1},
      {"res-hdr=0, res-body=12,", 0, {{0, PART_RES_HDR}, {12, PART_RES_BODY}}, BODY_RES, 12},
      {"req-body= -5", 0, {{-5, PART_REQ_BODY}}, BODY_REQ, -5},
      {"req-body=abc", 0, {{0, PART_REQ_BODY}}, BODY_REQ, 0},
      {"req-body=99999999999", 0, {{INT32_MAX, PART_REQ_BODY}}, BODY_REQ, INT32_MAX},
      {"req-hdr=0, ", 400, {{0, PART_REQ_HDR}}, BODY_NULL, -1},
      {"req-hdr =0", 400, {}, BODY_NULL, -1},
      {"Req-Hdr=0", 400, {}, BODY_NULL, -1},
      {"opt-body=0", 400, {}, BODY_NULL, -1},
      {"", 400, {}, BODY_NULL, -1},
      {"req-hdr", 400, {}, BODY_NULL, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    HeaderReader r(PART_ICAP_REQ_HDR);
    EXPECT_EQ(c.result, EncapsulatedHeaderCallback(&r.parser, c.value));
    // Parts read before an error stay in the list, as 'req-hdr=0, ' shows, so a caller must go by
    // the code and not by the list being empty. The assertion also keeps the loop below within
    // bounds.
    ASSERT_EQ(c.parts.size(), r.parser.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(c.parts[i].offset, r.parser.parts[i].offset);
      EXPECT_EQ(c.parts[i].type, r.parser.parts[i].type);
    }
    EXPECT_EQ(c.body_type, r.msg()->bodyType);
    EXPECT_EQ(c.body_offset, r.msg()->bodyOffset);
  }
  HeaderReader r(PART_ICAP_REQ_HDR);
  // The log names both the whole value and the part that failed, which matters here because the
  // first part was good.
  EncapsulatedHeaderCallback(&r.parser, "req-hdr=0, Res-Hdr=3");
  EXPECT_TRUE(r.log().Contains("Wrong Encapsulated field. hdr: 'req-hdr=0, Res-Hdr=3' part: 'Res-Hdr'"));
}

// Field names match without regard to case, so the part type is what keeps a server's own
// Encapsulated field from changing how the message is cut up.
TEST(IcapParserTest, EncapsulatedIsReadOnlyInTheIcapHeader) {
  {
    // An origin server's "Encapsulated:" in its response is an ordinary
    // field: kept, forwarded, and without effect on the message's parts.
    HeaderReader r(PART_RES_HDR);
    int32_t code = 0;
    ASSERT_EQ(HDR_COMPLETE, r.ReadAll("HTTP/1.1 200 OK\r\nEncapsulated: res-body=4\r\n\r\n", code));
    EXPECT_TRUE(r.parser.parts.empty());
    EXPECT_EQ(BODY_NULL, r.msg()->bodyType);
    EXPECT_EQ((header_list{{"Encapsulated", "res-body=4"}}), r.msg()->httpResHdr);
  }
  {
    // A conforming client may write the ICAP field name in any case.
    HeaderReader r(PART_ICAP_REQ_HDR);
    int32_t code = 0;
    ASSERT_EQ(HDR_COMPLETE,
              r.ReadAll("RESPMOD icap://h/av/respmod ICAP/1.0\r\nencapsulated: res-hdr=0, res-body=9\r\n\r\n", code));
    ASSERT_EQ(2u, r.parser.parts.size());
    EXPECT_EQ(BODY_RES, r.msg()->bodyType);
    EXPECT_EQ(9, r.msg()->bodyOffset);
    EXPECT_TRUE(r.msg()->icapHdr.empty());
  }
}

// Reads the leading number and ignores what follows it, so ' 42x' gives 42. Text without a number
// and negative values both give 0, and the result is 64 bits wide, as 5000000000 needs. A bad
// value does not stop the parsing: the callback still returns FIELD_CONTINUE.
TEST(IcapParserTest, ContentLengthValues) {
  struct Case {
    const char* value;
    int64_t length;
  } cases[] = {
      {"123", 123}, {" 42x", 42}, {"abc", 0}, {"-1", 0}, {"", 0}, {"+7", 7}, {"5000000000", 5000000000LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    HeaderReader r(PART_RES_HDR);
    // Starts from a value that no case expects, so a result of 0 proves that the callback wrote it
    // and did not just leave the field alone.
    r.parser.filterData.contentLength = 99;
    EXPECT_EQ(FIELD_CONTINUE, ContentLengthHeaderCallback(&r.parser, c.value));
    EXPECT_EQ(c.length, r.parser.filterData.contentLength);
  }
  HeaderReader r(PART_REQ_HDR);
  EXPECT_EQ(FIELD_CONTINUE, ContentTypeHeaderCallback(&r.parser, "multipart/form-data; boundary=x"));
  EXPECT_EQ("multipart/form-data; boundary=x", r.parser.filterData.contentType);
}

TEST(IcapParserTest, ServiceDetection) {
  struct Case {
    const char* reqmod;
    const char* respmod;
    const char* uri;
    int32_t service;
  } cases[] = {
      {"/av/reqmod", "/av/respmod", "icap://h/av/reqmod", SERVICE_REQMOD},
      {"/av/reqmod", "/av/respmod", "icap://h/av/respmod", SERVICE_RESPMOD},
      {"/av/reqmod", "/av/respmod", "icap://h/av/respmod/av/reqmod", SERVICE_REQMOD},
      {"/av/reqmod", "/av/respmod", "icap://h/AV/REQMOD", SERVICE_NONE},
      {"reqmod", "respmod", "/respmod", SERVICE_RESPMOD},
      {"", "/av/respmod", "/av/respmod", SERVICE_REQMOD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    HeaderReader r(PART_ICAP_REQ_HDR);
    r.parser.setServicesInfo(c.reqmod, c.respmod);
    EXPECT_EQ(c.service, r.parser.detectIcapService(c.uri));
  }
}

// A request is known by a third word that begins with ICAP, a response by ICAP at the start of the
// text. Only spaces separate words here, whereas parseHReqLine also takes tabs. For other text the
// kind also tells whether a line end was seen, which separates a line that may still grow from one
// that is surely not ICAP.
TEST(IcapParserTest, StreamKindOfFirstLine) {
  struct Case {
    std::string text;
    int32_t kind;
  } cases[] = {
      {"ICAP/1.0 200 OK", STREAM_ICAP_RESPONSE},
      {"ICAP ", STREAM_ICAP_RESPONSE},
      {"ICAP/1.0 204", STREAM_ICAP_RESPONSE},
      {"ICAP/", STREAM_ICAP_RESPONSE},
      {"icap/1.0 200 OK", STREAM_NOT_ICAP_NO_EOL},
      {"REQMOD icap://h/av/reqmod ICAP/1.0", STREAM_ICAP_REQUEST},
      {"A B ICAP", STREAM_ICAP_REQUEST},
      {"REQMOD\ticap://h\tICAP/1.0", STREAM_NOT_ICAP_NO_EOL},
      {"GET / HTTP/1.1", STREAM_NOT_ICAP_NO_EOL},
      {"GET / HTTP/1.1\r\n", STREAM_NOT_ICAP},
      {"", STREAM_NOT_ICAP_NO_EOL},
      {"\n", STREAM_NOT_ICAP},
      {"ICAP/1.0", STREAM_ICAP_RESPONSE},
  };
  HeaderReader r(PART_ICAP_REQ_HDR);
  for (const Case& c : cases) EXPECT_EQ(c.kind, r.parser.detectICAPStream(c.text)) << c.text;
}

TEST(IcapParserTest, LineUtilities) {
  // The result is the length of the line end at the position: 2 for CRLF, 1 for a lone CR or LF, 0
  // for an ordinary character and -1 when the position is at or past the end. A CR that is the
  // last byte gives 1, although an LF may still arrive, so a caller reading a stream has to wait
  // for the next byte itself.
  struct EolCase {
    std::string buffer;
    unsigned long position;
    int32_t result;
    const char* eol;  // nullptr: untouched
  } eol_cases[] = {
      {"ab\r", 2, 1, "\r"},     {"ab\r", 3, -1, "\n"}, {"ab\r", 4, -1, nullptr}, {"a\nb", 1, 1, "\n"},
      {"a\r\nb", 1, 2, "\r\n"}, {"a\rb", 1, 1, "\r"},  {"abc", 1, 0, "\r"},      {"", 0, -1, "\n"},
  };
  for (const EolCase& c : eol_cases) {
    SCOPED_TRACE(c.position);
    std::string eol = "untouched";
    // The eol text means something only when the result is positive; with 0 or -1 it may hold a
    // character that is not in the buffer, or be left untouched.
    EXPECT_EQ(c.result, get_eol_info(c.buffer, eol, c.position));
    EXPECT_EQ(c.eol != nullptr ? c.eol : "untouched", eol);
  }

  std::string line = "untouched";
  // The last argument is where the line starts: position 4 is just after 'ab' and its CRLF. The
  // line is returned without its line end.
  EXPECT_TRUE(get_line_from_buf("ab\r\ncd\r\n", "\r\n", line, 4));
  EXPECT_EQ("cd", line);
  EXPECT_FALSE(get_line_from_buf("ab\r\ncd", "\r\n", line, 4));
  EXPECT_FALSE(get_line_from_buf("ab", "\n", line, 10));
  // Both failures, a line without its end and a start beyond the buffer, leave the earlier result
  // in place. Callers must look at the return value, not at the string.
  EXPECT_EQ("cd", line);

  // The value runs to the next blank, comma or semicolon. Quotes are kept and do not protect a
  // blank, so '"q q"' gives '"q'. The name is case-sensitive and is found even inside a longer
  // word, and a name followed only by blanks counts as not found.
  struct SubCase {
    const char* value;
    const char* name;
    bool found;
    const char* sub;
  } sub_cases[] = {
      {"multipart/form-data; boundary=xyz", "boundary=", true, "xyz"},
      {"multipart/form-data; boundary= \"q q\";x", "boundary=", true, "\"q"},
      {"a; boundary=b,c", "boundary=", true, "b"},
      {"form-data; name=\"f\"; filename=\"a.txt\"", "filename=", true, "\"a.txt\""},
      {"xboundary=inword", "boundary=", true, "inword"},
      {"boundary=  ", "boundary=", false, ""},
      {"nothing here", "boundary=", false, ""},
      {"Boundary=x", "boundary=", false, ""},
  };
  for (const SubCase& c : sub_cases) {
    SCOPED_TRACE(c.value);
    std::string sub;
    EXPECT_EQ(c.found, get_field_subvalue(c.value, c.name, sub));
    if (c.found) {
      EXPECT_EQ(c.sub, sub);
    }
  }
}

// Masking must also cover a continuation line, which has no field name of its own, and names
// written in lower case.
TEST(IcapParserTest, CredentialsStayOutOfTheLog) {
  HeaderReader r(PART_REQ_HDR);
  int32_t code = 0;
  ASSERT_EQ(HDR_COMPLETE, r.ReadAll("GET / HTTP/1.1\r\n"
                                    "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
                                    " more-secret\r\n"
                                    "cookie: id=s3cr3t\r\n"
                                    "Accept: */*\r\n\r\n",
                                    code));
  // Masking applies to the log only; the message keeps the full joined value.
  EXPECT_EQ("Basic dXNlcjpwYXNzmore-secret", r.msg()->httpReqHdr[0].second);
  const std::string text = r.log().Text();
  EXPECT_EQ(std::string::npos, text.find("dXNlcjpwYXNz")) << text;
  EXPECT_EQ(std::string::npos, text.find("more-secret")) << text;
  EXPECT_EQ(std::string::npos, text.find("s3cr3t")) << text;
  // An ordinary field does appear in the log, which proves that fields are logged at this level.
  // Without it the checks above would also pass on an empty log.
  EXPECT_NE(std::string::npos, text.find("Detect header field: 'Accept' value: '*/*'")) << text;
}

}  // namespace
}  // namespace ICAP_Parser
