// Uploads in multipart/form-data through one connection's parser and answer
// side: each part is scanned by itself, the request goes on rebuilt from
// the pieces with a Content-Length that matches it, and the answers are the
// same wherever the input is cut and in either answer mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/icapserver/icap/IcapReplay.h"
#include "tests/icapserver/icap/MimeTestSupport.h"

namespace icaptest {
namespace {

const char kDisposition[] = "Content-Disposition: form-data; name=";

std::string PostHeader(const std::string& boundary, size_t content_length) {
  return "POST http://origin.test/upload HTTP/1.1\r\nHost: origin.test\r\n"
         "Content-Type: multipart/form-data; boundary=" +
         boundary + "\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

// A REQMOD request carrying the upload; `chunked` is its chunked body.
std::string Upload(const std::string& fields, const std::string& post_header, const std::string& chunked) {
  return "REQMOD icap://127.0.0.1:1344/av/reqmod ICAP/1.0\r\nHost: 127.0.0.1:1344\r\n" + fields +
         "Encapsulated: req-hdr=0, req-body=" + std::to_string(post_header.size()) + "\r\n\r\n" + post_header + chunked;
}

// The two-part form of the tests with the given line end.
std::string Form(const std::string& eol) {
  return "--BND" + eol + kDisposition + "\"f\"; filename=\"a.bin\"" + eol + eol + "file bytes" + eol + "--BND" + eol +
         kDisposition + "\"note\"" + eol + eol + "hi" + eol + "--BND--" + eol;
}

// The answer with dates masked and its body in one frame.
std::string Answer(const ReplayResult& r) { return MaskDate(Unchunked(r.answers)); }

// Replays the stream whole, byte by byte and cut at every position; every
// replay must give the same answers and scan the same parts, and leave no
// body file behind. Returns the whole-stream replay.
ReplayResult ReplayEverywhere(const std::string& stream, const ReplayScript& script) {
  ScopedTmpDir tmp;
  const ReplayResult whole = Replay(stream, Whole(stream), script);
  std::vector<std::vector<size_t> > feeds;
  feeds.push_back(ByteByByte(stream));
  for (size_t cut = 1; cut < stream.size(); ++cut) feeds.push_back(CutAt(stream, cut));
  for (const std::vector<size_t>& sizes : feeds) {
    const ReplayResult r = Replay(stream, sizes, script);
    EXPECT_EQ(Answer(whole), Answer(r)) << "blocks: " << sizes.size() << ", first " << sizes[0];
    EXPECT_EQ(whole.scanned, r.scanned) << "blocks: " << sizes.size() << ", first " << sizes[0];
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(tmp.Files("mb").empty());
  EXPECT_TRUE(tmp.Files("sb").empty());
  EXPECT_TRUE(tmp.Files("mf").empty());
  return whole;
}

// A clean upload goes on byte for byte with its own Content-Length; one
// with LF line ends goes on with CRLF and the length of what is sent; in
// partial answer mode nothing of either is sent before the whole body is in.
TEST(MultipartReplayTest, RebuiltUploadCarriesItsOwnLength) {
  struct Row {
    const char* name;
    std::string eol;
    bool partial;
  };
  const Row rows[] = {
      {"CRLF, complete", "\r\n", false},
      {"CRLF, partial", "\r\n", true},
      {"LF, complete", "\n", false},
      {"LF, partial", "\n", true},
  };
  const std::string sent = Form("\r\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string form = Form(row.eol);
    ReplayScript script;
    script.partial = row.partial;
    // Verdicts after the whole input: the send-delay timer fires first.
    script.verdicts = {Verdict(3, true), Verdict(3, true)};
    const ReplayResult r = ReplayEverywhere(Upload("", PostHeader("BND", form.size()), Chunked(form, 16)), script);
    const std::vector<std::string> parts = {"file bytes", "hi"};
    EXPECT_EQ(parts, r.scanned);
    const std::string answer = Answer(r);
    EXPECT_EQ(0u, answer.find("ICAP/1.0 200 OK\r\n")) << answer;
    const std::string expected_tail =
        PostHeader("BND", sent.size()) + "[body " + std::to_string(sent.size()) + "]\r\n" + sent;
    ASSERT_GE(answer.size(), expected_tail.size());
    EXPECT_EQ(expected_tail, answer.substr(answer.size() - expected_tail.size()));
  }
}

// With "Preview: 0" the form arrives after "100 Continue"; with a preview
// that ends inside the form, the parts completed in it are scanned after
// it, and neither is refused for ending its preview before the form ends;
// the parts of a preview that holds the whole form are scanned at its end.
TEST(MultipartReplayTest, PreviewOfAnUpload) {
  const std::string form = Form("\r\n");
  const std::string header = PostHeader("BND", form.size());
  const size_t in_preview = form.find("hi");
  struct Row {
    const char* name;
    std::string stream;
    bool continued;
  };
  const Row rows[] = {
      {"empty preview", Upload("Preview: 0\r\n", header, "0\r\n\r\n") + Chunked(form, 16), true},
      {"preview holding the first part",
       Upload("Preview: " + std::to_string(in_preview) + "\r\n", header, Chunked(form.substr(0, in_preview), 1000)) +
           Chunked(form.substr(in_preview), 1000),
       true},
      {"preview holding the whole form", Upload("Preview: 1000\r\n", header, Chunked(form, 1000, "; ieof")), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReplayResult r = ReplayEverywhere(row.stream, ReplayScript());
    const std::vector<std::string> parts = {"file bytes", "hi"};
    EXPECT_EQ(parts, r.scanned);
    const std::string answer = Answer(r);
    EXPECT_EQ(row.continued ? 0u : std::string::npos, answer.find("ICAP/1.0 100 Continue\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("ICAP/1.0 200 OK\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("[body " + std::to_string(form.size()) + "]\r\n" + form)) << answer;
  }
}

// A form cut short inside a preview that is answered 204 leaves nothing
// behind for the next upload on the connection, which has a boundary of
// its own and is read from its first delimiter.
TEST(MultipartReplayTest, NextUploadStartsAfresh) {
  const std::string first = Form("\r\n");
  std::string second = first;
  for (size_t at = second.find("BND"); at != std::string::npos; at = second.find("BND", at)) second.replace(at, 3, "XYZ");
  const std::string stream =
      Upload("Preview: 20\r\nAllow: 204\r\n", PostHeader("BND", first.size()), Chunked(first.substr(0, 20), 100)) +
      Upload("Preview: 1000\r\nAllow: 204\r\n", PostHeader("XYZ", second.size()), Chunked(second, 100, "; ieof"));
  ReplayScript script;
  script.allow204 = true;
  script.excluded = true;
  const ReplayResult r = ReplayEverywhere(stream, script);
  const std::string answer = Answer(r);
  EXPECT_EQ(0u, answer.find("ICAP/1.0 204 No Content\r\n")) << answer;
  const size_t second_answer = answer.find("ICAP/1.0 ", 1);
  ASSERT_NE(std::string::npos, second_answer) << answer;
  EXPECT_EQ(second_answer, answer.find("ICAP/1.0 204 No Content\r\n", 1)) << answer;
  EXPECT_FALSE(r.closed);
}

// A part found infected blocks the upload; a malformed form is refused.
TEST(MultipartReplayTest, BlockedAndMalformedUploads) {
  const std::string form = Form("\r\n");
  ReplayScript script;
  script.verdicts = {Verdict(4)};
  ReplayResult r = ReplayEverywhere(Upload("", PostHeader("BND", form.size()), Chunked(form, 16)), script);
  EXPECT_EQ(2u, r.scanned.size());
  EXPECT_NE(std::string::npos, Answer(r).find("HTTP/1.1 403 ")) << Answer(r);

  const std::string preamble = "junk\r\n" + form;
  r = ReplayEverywhere(Upload("", PostHeader("BND", preamble.size()), Chunked(preamble, 16)), ReplayScript());
  EXPECT_EQ(0u, Answer(r).find("ICAP/1.0 400 ")) << Answer(r);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.scanned.empty());
}

}  // namespace
}  // namespace icaptest
