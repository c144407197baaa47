// The golden table: ICAP streams replayed through parser and answer side,
// each compared with its golden answer file (Date masked), and replayed
// again byte by byte and cut at every position with the same answers.
//
// VANTOR_UPDATE_GOLDEN=1 rewrites the golden files from the whole-stream
// replay instead of comparing (review the difference before committing).
#include "tests/icapserver/icap/IcapReplay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/icapserver/icap/IcapTestLog.h"
#include "tests/support/TestSupport.h"

namespace icaptest {
namespace {

const char kReqHdr[] =
    "GET http://origin.test/file.bin HTTP/1.1\r\n"
    "Host: origin.test\r\n"
    "Cookie: session=s3cr3t\r\n"
    "\r\n";

std::string ResHdr(const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + extra + "\r\n";
}

// An ICAP request: the first line, extra ICAP fields, and the encapsulated
// parts with their offsets computed. An empty body text means null-body.
std::string Icap(const std::string& method, const std::string& service, const std::string& fields,
                 const std::string& req_hdr, const std::string& res_hdr, const std::string& chunked_body,
                 const std::string& body_token) {
  std::string encapsulated = "Encapsulated: ";
  size_t offset = 0;
  if (!req_hdr.empty()) {
    encapsulated += "req-hdr=0, ";
    offset += req_hdr.size();
  }
  if (!res_hdr.empty()) {
    encapsulated += "res-hdr=" + std::to_string(offset) + ", ";
    offset += res_hdr.size();
  }
  encapsulated += (chunked_body.empty() ? std::string("null-body") : body_token) + "=" + std::to_string(offset);
  return method + " icap://127.0.0.1:1344" + service + " ICAP/1.0\r\nHost: 127.0.0.1:1344\r\n" + fields +
         encapsulated + "\r\n\r\n" + req_hdr + res_hdr + chunked_body;
}

std::string Respmod(const std::string& fields, const std::string& chunked_body,
                    const std::string& res_hdr = ResHdr()) {
  return Icap("RESPMOD", "/av/respmod", fields, kReqHdr, res_hdr, chunked_body, "res-body");
}

std::string Reqmod(const std::string& fields, const std::string& req_hdr, const std::string& chunked_body) {
  return Icap("REQMOD", "/av/reqmod", fields, req_hdr, "", chunked_body, "req-body");
}

const char kPostHdr[] =
    "POST http://origin.test/upload HTTP/1.1\r\n"
    "Host: origin.test\r\n"
    "Content-Length: 11\r\n"
    "\r\n";

struct Case {
  std::string name;
  std::string stream;
  ReplayScript script;
  // The answers of other cuts differ only in how bodies are cut into chunks
  // (the body is sent while it arrives).
  bool streamed_body = false;
  // Checks beyond the golden answer, on the whole-stream replay.
  std::function<void(const ReplayResult&)> check;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const std::string hello = Chunked("hello world", 5);
  auto add = [&cases](const std::string& name, const std::string& stream, const ReplayScript& script = ReplayScript(),
                      std::function<void(const ReplayResult&)> check = nullptr, bool streamed = false) {
    Case c;
    c.name = name;
    c.stream = stream;
    c.script = script;
    c.check = check;
    c.streamed_body = streamed;
    cases.push_back(c);
  };
  ReplayScript allow;
  allow.allow204 = true;

  add("options_respmod", "OPTIONS icap://127.0.0.1:1344/av/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  add("options_reqmod_allow204",
      "OPTIONS icap://127.0.0.1:1344/av/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\nEncapsulated: null-body=0\r\n\r\n", allow);
  add("reqmod_get_null_body", Reqmod("", kReqHdr, ""), ReplayScript(), [](const ReplayResult& r) {
    EXPECT_EQ(0, r.checks);
    EXPECT_FALSE(r.closed);
  });
  add("respmod_clean_200", Respmod("", hello), ReplayScript(), [](const ReplayResult& r) {
    ASSERT_EQ(1u, r.scanned.size());
    EXPECT_EQ("hello world", r.scanned[0]);
  });
  add("respmod_clean_204", Respmod("Allow: 204\r\n", hello), allow);
  add("respmod_allow204_but_server_refuses", Respmod("Allow: 204\r\n", hello));
  add("respmod_preview_ieof", Respmod("Preview: 1024\r\n", Chunked("hello world", 5, "; ieof")));
  add("respmod_preview_ieof_204", Respmod("Preview: 1024\r\nAllow: 204\r\n", Chunked("hello world", 5, "; ieof")), allow);
  add("respmod_preview_continue",
      Respmod("Preview: 5\r\n", "5\r\nhello\r\n0\r\n\r\n") + "6\r\n world\r\n0\r\n\r\n", ReplayScript(),
      [](const ReplayResult& r) {
        ASSERT_EQ(1u, r.scanned.size());
        EXPECT_EQ("hello world", r.scanned[0]);
      });
  {
    ReplayScript s;
    s.excluded = true;
    s.allow204 = true;
    add("respmod_preview_excluded_204", Respmod("Preview: 5\r\nAllow: 204\r\n", "5\r\nhello\r\n0\r\n\r\n"), s,
        [](const ReplayResult& r) {
          EXPECT_EQ(0, r.checks);
          EXPECT_EQ(1, r.filtered);
        });
  }
  {
    ReplayScript s;
    s.allow204 = true;  // a changed body is never answered 204
    s.verdicts.push_back(Verdict(2));
    s.verdicts[0].content = "cured!";
    add("respmod_changed", Respmod("Allow: 204\r\n", hello, ResHdr("Content-Length: 11\r\n")), s);
  }
  {
    ReplayScript s;
    s.verdicts.push_back(Verdict(4));
    add("respmod_blocked_default_page", Respmod("", hello), s);
    add("reqmod_blocked_default_page", Reqmod("", kPostHdr, hello), s);
    s.verdicts[0].page = "<html>blocked: EICAR</html>";
    add("respmod_blocked_own_page", Respmod("Connection: close\r\n", hello), s,
        [](const ReplayResult& r) { EXPECT_TRUE(r.closed); });
  }
  {
    ReplayScript s;
    s.partial = true;
    s.timerFires = 4;  // ICAP header, HTTP header, two pieces of the body
    // The send delay passes while the body still comes (its last chunk): an
    // answer whose body is in whole waits for its verdict instead.
    s.heldBack = 5;
    s.verdicts.push_back(Verdict(4, true));
    add("partial_break_on_infected", Respmod("", Chunked(Pattern(3000), 1000)), s,
        [](const ReplayResult& r) { EXPECT_TRUE(r.closed); });
    s.verdicts[0] = Verdict(3, true);
    add("partial_completed_when_clean", Respmod("", Chunked(Pattern(3000), 1000)), s);
  }
  add("body_100000", Respmod("", Chunked(Pattern(100000), 65536)), ReplayScript(), [](const ReplayResult& r) {
    EXPECT_NE(std::string::npos, r.answers.find("\r\nffff\r\n"));
    EXPECT_NE(std::string::npos, r.answers.find("\r\n86a1\r\n"));
    ASSERT_EQ(1u, r.scanned.size());
    EXPECT_EQ(Pattern(100000), r.scanned[0]);
  });
  add("pipelined_reqmods", Reqmod("", kReqHdr, "") + Reqmod("X-Client-IP: 10.0.0.1\r\n", kReqHdr, ""));
  add("chunk_extensions_and_trailer",
      Respmod("", "5;name=value\r\nhello\r\n6 ; x=\"y\"\r\n world\r\n0\r\nTrailer-Field: 1\r\nOther: 2\r\n\r\n"),
      ReplayScript(), [](const ReplayResult& r) {
        ASSERT_EQ(1u, r.scanned.size());
        EXPECT_EQ("hello world", r.scanned[0]);
      });
  add("lenient_chunk_framing",
      // The two bytes after a chunk's data are skipped unexamined; sizes in
      // either case.
      Respmod("", "5\r\nhelloXX1A\r\nabcdefghijklmnopqrstuvwxyz\r\n1a\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n0\r\n\r\n"),
      ReplayScript(), [](const ReplayResult& r) {
        ASSERT_EQ(1u, r.scanned.size());
        EXPECT_EQ("helloabcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", r.scanned[0]);
      });
  // An empty line where a chunk's size line is due is a malformed body:
  // 400, and nothing of it is scanned.
  add("empty_line_where_size_due_400", Respmod("", "5\r\nhello\r\n\r\n6\r\n world\r\n0\r\n\r\n"),
      ReplayScript(), [](const ReplayResult& r) {
        EXPECT_EQ(0, r.checks);
        EXPECT_TRUE(r.closed);
      });
  add("icap_response_as_input",
      "ICAP/1.0 200 OK\r\nISTag: \"x\"\r\nEncapsulated: null-body=0\r\n\r\n");
  add("request_after_response",
      "ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n" + Reqmod("", kReqHdr, ""));
  add("unknown_service_405",
      Icap("RESPMOD", "/av/other", "", kReqHdr, ResHdr(), hello, "res-body"));
  add("first_line_too_long_413", "RESPMOD " + std::string(10300, 'x'));
  add("size_line_junk", Respmod("", "zz\r\nhello\r\n0\r\n\r\n"));
  add("size_line_negative", Respmod("", "-5\r\nhello\r\n0\r\n\r\n"));
  add("size_line_overflow", Respmod("", "ffffffffffffffffff\r\nhello\r\n0\r\n\r\n"));
  {
    std::string wrong = Respmod("", hello);
    wrong.replace(wrong.find("res-body="), 12, "res-body=999");
    add("wrong_encapsulated_offset", wrong);
  }
  add("missing_encapsulated", "RESPMOD icap://127.0.0.1/av/respmod ICAP/1.0\r\nHost: h\r\n\r\n");
  {
    ReplayScript s;
    s.excluded = true;
    add("filter_excluded", Respmod("", Chunked(Pattern(3000), 1000)), s,
        [](const ReplayResult& r) {
          EXPECT_EQ(0, r.checks);
          EXPECT_EQ(1, r.filtered);
        },
        true);
  }
  {
    ReplayScript s;
    s.maxSize = 10000000;
    add("filter_declared_length_over_limit",
        Respmod("", Chunked(Pattern(3000), 1000), ResHdr("Content-Length: 20000000\r\n")), s,
        [](const ReplayResult& r) {
          EXPECT_EQ(0, r.checks);
          EXPECT_EQ(1, r.filtered);
        },
        true);
    s.maxSize = 1000;
    add("filter_body_over_limit", Respmod("", Chunked(Pattern(3000), 700)), s,
        [](const ReplayResult& r) {
          EXPECT_EQ(0, r.checks);
          EXPECT_EQ(1, r.filtered);
        },
        true);
    s.maxSize = 10000000;
    add("negative_content_length_is_scanned", Respmod("", hello, ResHdr("Content-Length: -1\r\n")), s,
        [](const ReplayResult& r) {
          EXPECT_EQ(1, r.checks);
          EXPECT_EQ(0, r.filtered);
        });
  }
  add("two_content_types_one_body",
      Reqmod("", "POST /f HTTP/1.1\r\nHost: h\r\nContent-type: multipart/form-data; boundary=x\r\n"
                 "Content-Type: text/plain\r\n\r\n",
             hello),
      ReplayScript(), [](const ReplayResult& r) {
        ASSERT_EQ(1u, r.scanned.size());
        EXPECT_EQ("hello world", r.scanned[0]);
      });
  {
    // A "Preview" field on a request without a body: the request is
    // complete (no "100 Continue"), and what follows is the next request.
    ReplayScript s;
    s.excluded = true;
    add("preview_field_without_body",
        Reqmod("Preview: 5\r\n", kReqHdr, "") + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", s, nullptr, true);
  }
  {
    // Without interaction callbacks no filter question is asked and no body
    // is passed or scanned: the body never gets a verdict, so no answer.
    ReplayScript s;
    s.callbacks = false;
    add("no_callbacks_nothing_scanned", Respmod("", hello), s, [](const ReplayResult& r) {
      EXPECT_EQ(0, r.checks);
      EXPECT_EQ(0, r.filtered);
      EXPECT_TRUE(r.answers.empty());
    });
  }
  add("origin_encapsulated_field_is_forwarded",
      Respmod("", hello, ResHdr("Encapsulated: null-body=0\r\n")));
  return cases;
}

std::string GoldenPath(const std::string& name) {
  return testsupport::SourceDir() + "/tests/icapserver/icap/replay/" + name + ".answer";
}

class ReplayTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReplayTest, AnswersMatchGoldenWholeByteByByteAndAtEveryCut) {
  const Case& c = GetParam();
  // The whole-stream replay runs with a full trace log, so that every trace
  // line of the road is formatted at least once.
  TestLog log(13);
  const ReplayResult whole = Replay(c.stream, Whole(c.stream), c.script, log.log());
  const std::string answers = MaskDate(whole.answers);
  EXPECT_EQ(std::string::npos, log.Text().find("s3cr3t")) << "a secret value reached the log";
  if (getenv("VANTOR_UPDATE_GOLDEN") != nullptr) {
    testsupport::WriteFile(GoldenPath(c.name), answers);
  } else {
    ASSERT_TRUE(testsupport::FileExists(GoldenPath(c.name))) << GoldenPath(c.name);
    EXPECT_EQ(testsupport::ReadFile(GoldenPath(c.name)), answers);
  }
  if (c.check) c.check(whole);

  auto same = [&](const ReplayResult& other, const std::string& how) {
    SCOPED_TRACE(how);
    if (c.streamed_body) {
      EXPECT_EQ(Unchunked(answers), Unchunked(MaskDate(other.answers)));
    } else {
      EXPECT_EQ(answers, MaskDate(other.answers));
    }
    EXPECT_EQ(whole.closed, other.closed);
    EXPECT_EQ(whole.scanned, other.scanned);
    return !::testing::Test::HasFailure();
  };
  same(Replay(c.stream, ByteByByte(c.stream), c.script), "byte by byte");
  // Every cut of a small stream; around the headers and the ends of a large one.
  for (size_t at = 1; at < c.stream.size(); ++at) {
    if (c.stream.size() > 4096 && at > 2048 && at + 2048 < c.stream.size() && at % 4093 != 0) continue;
    if (!same(Replay(c.stream, CutAt(c.stream, at), c.script), "cut at " + std::to_string(at))) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Golden, ReplayTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace icaptest
