// Streams captured from real ICAP clients (Debian's c-icap-client and squid,
// see captures/make-captures.sh and make-squid-captures.sh): replayed whole,
// in 2048-byte reads and in odd-sized reads, each body decodes to exactly the
// bytes the client sent and is answered in full.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>

#include <string>
#include <vector>

#include "tests/icapserver/icap/IcapReplay.h"
#include "tests/support/TestSupport.h"

namespace icaptest {
namespace {

std::string Unxz(const std::string& packed) {
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(LZMA_OK, lzma_stream_decoder(&strm, UINT64_MAX, 0));
  std::string out;
  char buffer[65536];
  strm.next_in = reinterpret_cast<const uint8_t*>(packed.data());
  strm.avail_in = packed.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    strm.next_out = reinterpret_cast<uint8_t*>(buffer);
    strm.avail_out = sizeof(buffer);
    ret = lzma_code(&strm, LZMA_FINISH);
    out.append(buffer, sizeof(buffer) - strm.avail_out);
  }
  EXPECT_EQ(LZMA_STREAM_END, ret);
  lzma_end(&strm);
  return out;
}

std::string Big() { return Pattern(3 * 1024 * 1024 + 123); }

const char kSmall[] = "hello from a real client\n";


std::vector<size_t> Blocks(size_t total, size_t size) { return std::vector<size_t>(total / size + 1, size); }

TEST(IcapCapturesTest, RealClientStreamsDecodeToTheSentBodies) {
  struct Case {
    const char* file;
    bool big;
    const char* answers[3];  // first lines of the answers, in order
  } cases[] = {
      {"c-icap-client-respmod-preview-3mb", true,
       {"ICAP/1.0 200 OK", "ICAP/1.0 100 Continue", "ICAP/1.0 200 OK"}},
      {"c-icap-client-respmod-nopreview", false, {"ICAP/1.0 200 OK", "ICAP/1.0 200 OK", nullptr}},
      {"c-icap-client-reqmod-preview", false, {"ICAP/1.0 200 OK", "ICAP/1.0 200 OK", nullptr}},
      {"c-icap-client-reqmod-nopreview-3mb", true, {"ICAP/1.0 200 OK", "ICAP/1.0 200 OK", nullptr}},
  };
  const std::string big = Big();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string stream = Unxz(
        testsupport::ReadFile(testsupport::SourceDir() + "/tests/icapserver/icap/captures/" + c.file + ".icap.xz"));
    const std::string& sent = c.big ? big : std::string(kSmall);
    ReplayScript script;  // 204 not allowed: the body comes back in the answer
    std::string first;
    for (const std::vector<size_t>& blocks :
         {Whole(stream), Blocks(stream.size(), 2048), Blocks(stream.size(), 1021)}) {
      const ReplayResult r = Replay(stream, blocks, script);
      ASSERT_EQ(1u, r.scanned.size());
      EXPECT_TRUE(r.scanned[0] == sent) << "scanned body differs, " << r.scanned[0].size() << " bytes";
      EXPECT_FALSE(r.closed);
      // The answers, in order, and the body passed back unchanged.
      const std::string answers = Unchunked(r.answers);
      size_t at = 0;
      for (const char* line : c.answers) {
        if (line == nullptr) break;
        at = answers.find("ICAP/1.0 ", at);
        ASSERT_NE(std::string::npos, at);
        EXPECT_EQ(0, answers.compare(at, strlen(line), line));
        ++at;
      }
      const std::string frame = "[body " + std::to_string(sent.size()) + "]\r\n";
      const size_t body = answers.rfind(frame);
      ASSERT_NE(std::string::npos, body);
      EXPECT_TRUE(answers.compare(body + frame.size(), std::string::npos, sent) == 0);
      if (first.empty()) first = MaskDate(r.answers);
      EXPECT_TRUE(first == MaskDate(r.answers)) << "answers depend on how the stream was read";
    }
  }
}

// squid's connections carry several requests each: GETs without a body
// (REQMOD, null-body, "Preview: 0"), small responses whose preview holds
// everything ("0; ieof"), bodies of 20 KB and 3 MB that continue after
// "100 Continue", and empty upload answers.
TEST(IcapCapturesTest, SquidConnectionsAnswerEveryRequestInOrder) {
  struct Case {
    const char* file;
    int answers;                        // ICAP answers with status 200 (OPTIONS included)
    int continues;                      // "100 Continue" answers
    std::vector<std::string> scanned;   // bodies handed to scanning; "" matches any
  } cases[] = {
      {"squid-respmod-5-messages", 6, 2, {kSmall, Pattern(20000), Big()}},
      {"squid-reqmod-body-5-messages", 6, 2, {Pattern(20000), Big()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string stream = Unxz(
        testsupport::ReadFile(testsupport::SourceDir() + "/tests/icapserver/icap/captures/" + c.file + ".icap.xz"));
    for (const std::vector<size_t>& blocks :
         {Whole(stream), Blocks(stream.size(), 2048), Blocks(stream.size(), 1021)}) {
      const ReplayResult r = Replay(stream, blocks, ReplayScript());
      EXPECT_FALSE(r.closed);
      ASSERT_EQ(c.scanned.size(), r.scanned.size());
      for (size_t i = 0; i < c.scanned.size(); ++i) {
        if (!c.scanned[i].empty()) {
          EXPECT_TRUE(c.scanned[i] == r.scanned[i]) << "body " << i;
        }
      }
      int ok = 0, continues = 0;
      for (size_t at = 0; (at = r.answers.find("ICAP/1.0 ", at)) != std::string::npos; ++at) {
        if (r.answers.compare(at, 15, "ICAP/1.0 200 OK") == 0) ++ok;
        if (r.answers.compare(at, 21, "ICAP/1.0 100 Continue") == 0) ++continues;
      }
      EXPECT_EQ(c.answers, ok);
      EXPECT_EQ(c.continues, continues);
    }
  }
}

}  // namespace
}  // namespace icaptest
