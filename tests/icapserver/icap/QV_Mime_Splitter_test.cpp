/*
 * Drives the multipart body splitter through the parser's parseMultipartFormData and looks at the
 * outcome from three sides: the pieces left in the message body, the parts handed to the scanning
 * callback, and the body rebuilt for sending on. SplitRun sets up one parser and message, and
 * Recorder notes each hand-off. A table of bodies is fed whole, at every two-block cut and byte by
 * byte, and has to give the same outcome each time. Further tests cover replaced parts, the life
 * of part files, previews, input limits, memory use, traces and failures. A call returns -1 for
 * more input, 0 when done, and 400 or 500 on refusal.
 */
#include "icapserver/icap/QV_Mime_Splitter.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Mime_Boundary.h"
#include "icapserver/icap/QV_Mime_File.h"
#include "icapserver/icap/QV_Mime_Header.h"
#include "icapserver/icap/QV_Msg_Data.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "tests/icapserver/icap/IcapTestLog.h"
#include "tests/icapserver/icap/MimeTestSupport.h"

namespace ICAP_Parser {
namespace {

typedef boost::shared_ptr<QV_ICAP_Message> MsgPtr;
typedef boost::shared_ptr<QV_Object_Stream> ObjPtr;

const char kFormType[] = "multipart/form-data; boundary=BND";

// Reads from offset 0 in steps of up to 4096 bytes, using the length collected so far as the next
// offset. A negative result ends the loop just as the end of the data does, so a failed read shows
// up as content that is too short.
std::string Contents(QV_Object_Stream& object) {
  std::string all, piece;
  while (object.readBlock(piece, 4096, static_cast<int64_t>(all.size())) > 0) all += piece;
  return all;
}

// Records every part handed to scanning: "label|content" at that moment.
class Recorder : public InteractionCallbacks {
 public:
  // The content is read inside the call, so a part handed over before its last byte was stored
  // would be recorded too short and fail the comparison.
  void CheckFile(const MsgPtr&, const ObjPtr& object) override {
    checks.push_back(object->getPartLabel() + "|" + Contents(*object));
  }
  void statusChanged() override {}
  void ResetParser() override {}
  bool isFiltered(FilteringData&, int64_t&) override { return false; }
  void FilterFile(const MsgPtr&, const ObjPtr&) override {}

  std::vector<std::string> checks;
};

// One connection's parser with a REQMOD message whose body is split.
class SplitRun {
 public:
  // The body source has to be SOURCE_PIECES before the first Feed; InternalFailuresAnswer500 shows
  // that SOURCE_OBJECT is answered with 500. A max_parts of 0 leaves the parser's own splitter in
  // place, and any other value replaces it with one of that limit.
  explicit SplitRun(const std::string& content_type, size_t max_parts = 0,
                    const boost::shared_ptr<MoxLog>& log = boost::shared_ptr<MoxLog>())
      : parser(log), recorder(new Recorder) {
    msg.reset(new QV_ICAP_Message(log, parser.sid));
    msg->isRequest = true;
    msg->icapMethod = ICAP_REQMOD;
    msg->bodyType = BODY_REQ;
    msg->setHttpReqHdrField("Content-Type", content_type, false);
    msg->body->source = QV_Msg_Data::SOURCE_PIECES;
    parser.curMsg = msg;
    parser.callbacks = recorder;
    if (max_parts != 0) parser.multipart.reset(new QV_Mime_Splitter(max_parts));
  }

  int32_t Feed(const std::string& block) { return parser.parseMultipartFormData(block, msg->body); }

  // Feeds the blocks in order until one is refused. Before the closing
  // delimiter every call asks for more (-1); after it every call says done
  // (0). Returns the last result.
  int32_t FeedAll(const std::vector<std::string>& blocks) {
    int32_t last = -1;
    for (const std::string& block : blocks) {
      const int32_t r = Feed(block);
      // Once a call has said done, later blocks are epilogue and must neither ask for more nor be
      // refused.
      if (last == 0) {
        EXPECT_EQ(0, r) << "after the end";
      }
      last = r;
      if (r > 0) break;
    }
    return last;
  }

  // Each piece: "B " and the delimiter, "H " and the header bytes, "D " and
  // the part's content (incomplete data pieces with a trailing "...").
  std::vector<std::string> Pieces() {
    std::vector<std::string> out;
    for (const boost::shared_ptr<QV_Mime_Simple_Object>& piece : msg->body->pieces) {
      if (const QV_Mime_Boundary* b = dynamic_cast<QV_Mime_Boundary*>(piece.get())) {
        out.push_back("B " + b->delimiter());
      } else if (QV_Mime_File* f = dynamic_cast<QV_Mime_File*>(piece.get())) {
        // The "..." mark makes an unfinished piece differ from a finished one with the same bytes,
        // so the comparison across cuts also covers the complete flag.
        out.push_back("D " + Contents(*f->object) + (f->complete ? "" : "..."));
      } else if (QV_Mime_Header* h = dynamic_cast<QV_Mime_Header*>(piece.get())) {
        std::string text;
        for (const header_field& field : h->fields()) text += field.first + ": " + field.second + "\n";
        out.push_back("H " + text + (h->complete ? "" : "..."));
      }
    }
    return out;
  }

  // The body as it is sent on.
  std::string Rebuilt() {
    const int64_t length = static_cast<int64_t>(msg->body->getLength());
    std::string all, block;
    while (static_cast<int64_t>(all.size()) < length) {
      // Reading only 7 bytes at a time makes reads start and end inside pieces and run across
      // their borders.
      const long got = msg->body->readBlock(block, 7, static_cast<int64_t>(all.size()));
      // Without this stop, a body that yields fewer bytes than getLength promised would loop
      // forever. The shortened result then fails the caller's comparison.
      if (got <= 0) break;
      all += block;
    }
    return all;
  }

  void SetAllStatuses(IcapServer::AvObjectStatus status) {
    for (const boost::shared_ptr<QV_Mime_Simple_Object>& piece : msg->body->pieces) {
      if (QV_Mime_File* f = dynamic_cast<QV_Mime_File*>(piece.get())) f->object->setAvStatus(status, nullptr);
    }
  }
  // Counts data pieces only, from 0, and skips delimiters and headers. The pointer is empty when
  // there are fewer than n + 1 data pieces.
  ObjPtr DataObject(size_t n) {
    for (const boost::shared_ptr<QV_Mime_Simple_Object>& piece : msg->body->pieces) {
      if (QV_Mime_File* f = dynamic_cast<QV_Mime_File*>(piece.get())) {
        if (n-- == 0) return f->object;
      }
    }
    return ObjPtr();
  }

  QV_Icap_Parser parser;
  boost::shared_ptr<Recorder> recorder;
  MsgPtr msg;
};

struct Case {
  const char* name;
  std::string body;
  int32_t result;
  std::vector<std::string> pieces;  // empty: not compared (only kept equal across cuts)
  std::vector<std::string> checks;
  std::string rebuilt;  // for a complete body; empty: the body itself
  std::string contentType = kFormType;
  size_t maxParts = 0;
};

const char kDisposition[] = "Content-Disposition: form-data; name=";

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // Makes a header line of 8 + 10300 bytes with the "X-Long: " in front, meant to go over the
  // splitter's line limit.
  const std::string long_value(10300, 'a');
  {
    Case c;
    c.name = "flat: a file, a plain field, an empty field";
    // The content holds near misses: "--BN x" starts a line but is not the delimiter, and "--BND
    // y" is the delimiter text in the middle of a line. The line end right before a real delimiter
    // belongs to that delimiter, so the file keeps its own final "\r\n" and loses only the one
    // after it. By the same rule the third part is empty.
    c.body = std::string("--BND\r\n") + kDisposition + "\"file\"; filename=\"a.txt\"\r\n" +
             "Content-Type: text/plain\r\n\r\n" + "line1\r\n--BN x --BND y\rz\r\n" + "\r\n--BND\r\n" +
             kDisposition + "\"note\"\r\n\r\nhi\r\n--BND\r\n" + kDisposition + "\"empty\"\r\n\r\n\r\n--BND--\r\n";
    c.result = 0;
    c.pieces = {"B --BND",
                "H Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\nContent-Type: text/plain\n",
                "D line1\r\n--BN x --BND y\rz\r\n",
                "B --BND",
                "H Content-Disposition: form-data; name=\"note\"\n",
                "D hi",
                "B --BND",
                "H Content-Disposition: form-data; name=\"empty\"\n",
                "D ",
                "B --BND--"};
    // The label starts with the position of the data piece in the list, counted from 1. Delimiter
    // and header come before each content, which gives 3, 6 and 9. After it comes the quoted file
    // name, or "mime part" when the header has none.
    c.checks = {"3 - \"a.txt\"|line1\r\n--BN x --BND y\rz\r\n", "6 - mime part|hi", "9 - mime part|"};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "nested multipart part between plain fields";
    c.body = std::string("--BND\r\n") + kDisposition + "\"files\"\r\nContent-Type: multipart/mixed; boundary=IN\r\n\r\n" +
             "--IN\r\nContent-Disposition: file; filename=\"one.bin\"\r\n\r\nONE\r\n" +
             "--IN\r\nContent-Disposition: file; filename=\"two.bin\"\r\n\r\nTWO\r\n--IN--\r\n" + "--BND\r\n" +
             kDisposition + "\"x\"\r\n\r\ny\r\n--BND--\r\n";
    c.result = 0;
    // The part that holds the nested multipart gets no data piece of its own: the inner delimiters
    // follow its header directly in the same flat list. That is why the first file is piece 5.
    c.pieces = {"B --BND",
                "H Content-Disposition: form-data; name=\"files\"\nContent-Type: multipart/mixed; boundary=IN\n",
                "B --IN",
                "H Content-Disposition: file; filename=\"one.bin\"\n",
                "D ONE",
                "B --IN",
                "H Content-Disposition: file; filename=\"two.bin\"\n",
                "D TWO",
                "B --IN--",
                "B --BND",
                "H Content-Disposition: form-data; name=\"x\"\n",
                "D y",
                "B --BND--"};
    c.checks = {"5 - \"one.bin\"|ONE", "8 - \"two.bin\"|TWO", "12 - mime part|y"};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "LF line ends, nested, sent on with CRLF";
    c.body = std::string("--BND\n") + kDisposition + "\"f\"; filename=\"l.txt\"\n\nab\r\ncd\n" + "--BND\n" +
             "Content-Type: multipart/mixed; boundary=IN\n\n--IN\n\nin\n--IN--\n--BND--\n";
    c.result = 0;
    c.pieces = {"B --BND", "H Content-Disposition: form-data; name=\"f\"; filename=\"l.txt\"\n", "D ab\r\ncd",
                "B --BND", "H Content-Type: multipart/mixed; boundary=IN\n",
                "B --IN",  "H ",
                "D in",    "B --IN--",
                "B --BND--"};
    c.checks = {"3 - \"l.txt\"|ab\r\ncd", "8 - mime part|in"};
    // Only the structure is rewritten with CRLF: delimiters, header lines and the line end before
    // a delimiter. Part content is passed on byte for byte.
    c.rebuilt = std::string("--BND\r\n") + kDisposition + "\"f\"; filename=\"l.txt\"\r\n\r\nab\r\ncd\r\n" +
                "--BND\r\nContent-Type: multipart/mixed; boundary=IN\r\n\r\n--IN\r\n\r\nin\r\n--IN--\r\n--BND--\r\n";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "epilogue after the closing delimiter is ignored";
    // The epilogue contains another "--BND" line on purpose. It must not open a new part after the
    // closing delimiter, and none of the epilogue is sent on.
    c.body = std::string("--BND\r\n") + kDisposition + "\"a\"\r\n\r\nA\r\n--BND--\r\nepilogue\r\n--BND\r\nmore";
    c.result = 0;
    c.pieces = {"B --BND", "H Content-Disposition: form-data; name=\"a\"\n", "D A", "B --BND--"};
    c.checks = {"3 - mime part|A"};
    c.rebuilt = std::string("--BND\r\n") + kDisposition + "\"a\"\r\n\r\nA\r\n--BND--\r\n";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "header lines written otherwise, quoted boundary, no line end after the closing delimiter";
    c.contentType = "multipart/form-data; boundary=\"BND\"";
    // The field without a blank after its colon is sent on with one. The tab and blank before
    // "spaced" are dropped, and the continuation line is joined without its leading blank, giving
    // "spacedcontinued".
    c.body = "--BND\r\nContent-Disposition:form-data; name=\"a\"\r\nX-Note:\t spaced\r\n continued\r\n\r\nA\r\n--BND--";
    c.result = 0;
    c.pieces = {"B --BND", "H Content-Disposition: form-data; name=\"a\"\nX-Note: spacedcontinued\n", "D A",
                "B --BND--"};
    c.checks = {"3 - mime part|A"};
    c.rebuilt = "--BND\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Note: spacedcontinued\r\n\r\nA\r\n--BND--\r\n";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "as many parts as allowed";
    c.maxParts = 3;
    c.body = "--BND\r\n\r\n1\r\n--BND\r\n\r\n2\r\n--BND\r\n\r\n3\r\n--BND--\r\n";
    c.result = 0;
    c.checks = {"3 - mime part|1", "6 - mime part|2", "9 - mime part|3"};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "one part more than allowed";
    c.maxParts = 3;
    c.body = "--BND\r\n\r\n1\r\n--BND\r\n\r\n2\r\n--BND\r\n\r\n3\r\n--BND\r\n\r\n4\r\n--BND--\r\n";
    c.result = 400;
    // Parts are handed over as they complete, so the first three have already gone to scanning
    // when the fourth causes the refusal.
    c.checks = {"3 - mime part|1", "6 - mime part|2", "9 - mime part|3"};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "over-long part header line";
    c.body = "--BND\r\nX-Long: " + long_value + "\r\n\r\nA\r\n--BND--\r\n";
    c.result = 400;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "over-long part header line that never ends";
    // With no line end to wait for, the splitter has to refuse on length alone; otherwise it would
    // go on asking for more and holding the bytes.
    c.body = "--BND\r\nX-Long: " + long_value;
    c.result = 400;
    cases.push_back(c);
  }
  const std::string one_part = "--BND\r\n\r\nA\r\n--BND--\r\n";
  {
    Case c;
    c.name = "no boundary in the Content-Type";
    c.contentType = "multipart/form-data";
    c.body = one_part;
    c.result = 400;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "empty quoted boundary";
    c.contentType = "multipart/form-data; boundary=\"\"";
    c.body = one_part;
    c.result = 400;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "preamble before the first delimiter";
    c.body = "preamble\r\n" + one_part;
    c.result = 400;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "delimiter followed by neither a line end nor --";
    c.body = "--BND\r\n\r\nA\r\n--BNDxx\r\n";
    c.result = 400;
    // The line end and "--BND" already finish the part, so it is handed over before the bytes
    // after the delimiter are found to be wrong.
    c.checks = {"3 - mime part|A"};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "text instead of the enclosing delimiter after a nested multipart";
    c.body = "--BND\r\nContent-Type: multipart/mixed; boundary=IN\r\n\r\n--IN\r\n\r\ni\r\n--IN--\r\njunk\r\n--BND--\r\n";
    c.result = 400;
    c.checks = {"5 - mime part|i"};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "part header line of blanks only";
    // The line is not empty, so it does not end the header, and no field stands before it that it
    // could continue.
    c.body = "--BND\r\n \t \r\n\r\nA\r\n--BND--\r\n";
    c.result = 400;
    cases.push_back(c);
  }
  return cases;
}

class SplitTable : public ::testing::TestWithParam<Case> {};

// GoogleTest finds this function by argument type and prints the case name instead of the raw
// bytes of the structure.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every fixture fed whole, in two blocks cut at every byte position and
// byte by byte gives the same pieces, part contents, hand-offs and result;
// no part file outlives its message.
TEST_P(SplitTable, SameResultWhereverTheBodyIsCut) {
  const Case& c = GetParam();
  icaptest::ScopedTmpDir tmp;
  std::vector<std::string> pieces;
  std::vector<std::string> checks;
  {
    // Fed whole with every trace line written.
    icaptest::TestLog log(13);
    SplitRun whole(c.contentType, c.maxParts, log.log());
    ASSERT_EQ(c.result, whole.FeedAll({c.body}));
    pieces = whole.Pieces();
    checks = whole.recorder->checks;
    if (!c.pieces.empty()) {
      EXPECT_EQ(c.pieces, pieces);
    }
    EXPECT_EQ(c.checks, checks);
    if (c.result == 0) {
      // What a part contributes to the rebuilt body depends on its status, so every part is passed
      // first and then gives its own content.
      whole.SetAllStatuses(IcapServer::AV_STATUS_PASSED);
      const std::string rebuilt = whole.Rebuilt();
      EXPECT_EQ(c.rebuilt.empty() ? c.body : c.rebuilt, rebuilt);
      EXPECT_EQ(0u, whole.parser.mimeInfo.unparsed.size());
    }
  }
  // The run above lives in an inner block so that its message is gone before the folder is
  // searched for leftover part files.
  EXPECT_TRUE(tmp.Files("mb").empty());

  std::vector<std::vector<std::string> > feeds;
  // Starts at 1 and stops before the full size, so neither block is empty. Each cut feeds the
  // whole body again, and the cost grows with the square of the body length.
  for (size_t cut = 1; cut < c.body.size(); ++cut) feeds.push_back({c.body.substr(0, cut), c.body.substr(cut)});
  std::vector<std::string> bytes;
  for (char ch : c.body) bytes.push_back(std::string(1, ch));
  feeds.push_back(bytes);
  for (const std::vector<std::string>& blocks : feeds) {
    SCOPED_TRACE(blocks.size() == 2 ? "cut at " + std::to_string(blocks[0].size()) : std::string("byte by byte"));
    {
      // A new run for each way of cutting, since parser, splitter and message carry state from
      // block to block.
      SplitRun run(c.contentType, c.maxParts);
      ASSERT_EQ(c.result, run.FeedAll(blocks));
      ASSERT_EQ(pieces, run.Pieces());
      ASSERT_EQ(checks, run.recorder->checks);
    }
    ASSERT_TRUE(tmp.Files("mb").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, SplitTable, ::testing::ValuesIn(Cases()));

std::string FlatBody() {
  return std::string("--BND\r\n") + kDisposition + "\"f\"; filename=\"v.exe\"\r\n\r\nMZ-virus\r\n--BND\r\n" + kDisposition +
         "\"note\"\r\n\r\nhi\r\n--BND--\r\n";
}

// The body sent on is rebuilt from the pieces: a deleted part gives its
// reply text, a cured part its new content, and the length follows.
TEST(MimeSplitterTest, RebuiltBodyWithReplacedParts) {
  struct Row {
    const char* name;
    IcapServer::AvObjectStatus status;
    std::string rebuilt;
  };
  // Everything from the second delimiter on is the same in all three rows. Only the content of the
  // first part may change, while its header stays, even for the deleted part.
  const std::string tail = std::string("--BND\r\n") + kDisposition + "\"note\"\r\n\r\nhi\r\n--BND--\r\n";
  const std::string head = std::string("--BND\r\n") + kDisposition + "\"f\"; filename=\"v.exe\"\r\n\r\n";
  const Row rows[] = {
      {"clean", IcapServer::AV_STATUS_PASSED, FlatBody()},
      {"deleted", IcapServer::AV_STATUS_DELETED, head + "blocked by policy\r\n" + tail},
      {"cured", IcapServer::AV_STATUS_CHANGED, head + "MZ\r\n" + tail},
  };
  icaptest::ScopedTmpDir tmp;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      SplitRun run(kFormType);
      ASSERT_EQ(0, run.Feed(FlatBody()));
      run.SetAllStatuses(IcapServer::AV_STATUS_PASSED);
      ObjPtr first = run.DataObject(0);
      if (row.status == IcapServer::AV_STATUS_CHANGED) {
        // Writing alone does not shorten a file. The 8 bytes of "MZ-virus" are cut to 0 first, so
        // that "MZ" is the whole new content.
        ASSERT_EQ(0, truncate(first->getFileName().c_str(), 0));
        first->writeBlock(std::string("MZ"), 0);
      }
      first->setAvStatus(row.status, row.status == IcapServer::AV_STATUS_DELETED ? "blocked by policy" : nullptr);
      // The length has to follow the replacement: the 17-byte reply text makes the body 9 bytes
      // longer than the original, and the cured content makes it 6 bytes shorter.
      EXPECT_EQ(row.rebuilt.size(), run.msg->body->getLength());
      EXPECT_EQ(row.rebuilt, run.Rebuilt());
    }
    EXPECT_TRUE(tmp.Files("mb").empty());
  }
}

// Each part is a closed "mb" file of its own in the temporary folder while
// the message holds it; the files go with the message.
TEST(MimeSplitterTest, PartFilesLiveAsLongAsTheMessage) {
  icaptest::ScopedTmpDir tmp;
  {
    SplitRun run(kFormType);
    run.parser.callbacks.reset();  // nothing reads the parts
    // Cuts right after "MZ-", in the middle of the first part's content, so that its file is seen
    // while still being written.
    const size_t inside = FlatBody().find("MZ") + 3;
    ASSERT_EQ(-1, run.Feed(FlatBody().substr(0, inside)));
    ObjPtr first = run.DataObject(0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isOpen());
    ASSERT_EQ(0, run.Feed(FlatBody().substr(inside)));
    EXPECT_FALSE(first->isOpen());
    EXPECT_EQ(2u, tmp.Files("mb").size());
    EXPECT_EQ(tmp.path() + "/", first->getFileName().substr(0, tmp.path().size() + 1));
    EXPECT_EQ("MZ-virus", Contents(*first));
  }
  EXPECT_TRUE(tmp.Files("mb").empty());
}

// Parts completed inside a preview cannot be scanned yet; they are handed
// once the preview is over, each exactly once.
TEST(MimeSplitterTest, PartsOfAPreviewAreHandedAfterIt) {
  icaptest::ScopedTmpDir tmp;
  SplitRun run(kFormType);
  run.msg->isPreview = true;
  const std::string body = FlatBody();
  // The cut lies just before the second part's content, so the first part is complete within the
  // preview and the second has only its header.
  const size_t second_part = body.find("hi");
  ASSERT_EQ(-1, run.Feed(body.substr(0, second_part)));
  run.parser.multipart->messageComplete(run.parser, run.msg);
  EXPECT_TRUE(run.recorder->checks.empty());

  run.msg->isPreview = false;
  // This one call hands over both parts, the one held back from the preview first, so the order
  // follows the body.
  ASSERT_EQ(0, run.Feed(body.substr(second_part)));
  const std::vector<std::string> both = {"3 - \"v.exe\"|MZ-virus", "6 - mime part|hi"};
  EXPECT_EQ(both, run.recorder->checks);
  // Calling messageComplete again must not hand over a part a second time.
  run.parser.multipart->messageComplete(run.parser, run.msg);
  EXPECT_EQ(both, run.recorder->checks);
}

// The fixed bounds: one byte or one level or one part more is refused.
TEST(MimeSplitterTest, InputBounds) {
  auto parts = [](size_t n) {
    std::string body;
    for (size_t i = 0; i < n; ++i) body += "--BND\r\n\r\nx\r\n";
    return body + "--BND--\r\n";
  };
  // The form itself is level 1 and each turn of the loop opens one more level, so the innermost
  // part lies at the given depth. The inner delimiters are then closed from the deepest level
  // outwards; depth has to be at least 1, or the index would wrap.
  auto nested = [](size_t depth) {
    std::string body = "--BND\r\n";
    for (size_t i = 1; i < depth; ++i) {
      body += "Content-Type: multipart/mixed; boundary=L" + std::to_string(i) + "\r\n\r\n--L" + std::to_string(i) +
              "\r\n";
    }
    body += "\r\nx\r\n";
    for (size_t i = depth - 1; i >= 1; --i) body += "--L" + std::to_string(i) + "--\r\n";
    return body + "--BND--\r\n";
  };
  // The length covers "X: " and the value but not the line end, so the value is 3 bytes shorter
  // than the length asked for.
  auto line = [](size_t length) { return "--BND\r\nX: " + std::string(length - 3, 'a') + "\r\n\r\nx\r\n--BND--\r\n"; };
  struct Row {
    const char* name;
    std::string body;
    int32_t result;
  };
  const Row rows[] = {
      {"parts at the limit", parts(QV_Mime_Splitter::kMaxParts), 0},
      {"one part more", parts(QV_Mime_Splitter::kMaxParts + 1), 400},
      {"nesting at the limit", nested(QV_Mime_Splitter::kMaxDepth), 0},
      {"one level more", nested(QV_Mime_Splitter::kMaxDepth + 1), 400},
      {"header line at the limit", line(QV_Mime_Splitter::kMaxLine), 0},
      {"one byte more", line(QV_Mime_Splitter::kMaxLine + 1), 400},
  };
  icaptest::ScopedTmpDir tmp;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      SplitRun run(kFormType);
      EXPECT_EQ(row.result, run.Feed(row.body));
    }
    EXPECT_TRUE(tmp.Files("mb").empty());
  }
  // A part header may not grow without end through many short lines.
  SplitRun run(kFormType);
  std::string fields;
  // Each line is 13 bytes plus its line end, 105000 bytes in all, and no empty line follows. The
  // refusal therefore has to come while the header is still open.
  for (int i = 0; i < 7000; ++i) fields += "X: 0123456789\r\n";
  EXPECT_EQ(400, run.Feed("--BND\r\n" + fields));
}

// A large part goes to its file as it arrives: between blocks only a tail
// as long as the end pattern (line end and delimiter) stays in memory.
TEST(MimeSplitterTest, LargePartKeepsOnlyATail) {
  icaptest::ScopedTmpDir tmp;
  SplitRun run(kFormType);
  run.parser.callbacks.reset();
  ASSERT_EQ(-1, run.Feed(std::string("--BND\r\n") + kDisposition + "\"f\"; filename=\"big\"\r\n\r\n"));
  std::string block(QV_Icap_Parser::kBodyStep, 'x');
  // Each "\r" could be the start of the end pattern. The splitter has to look past it and still
  // store it as content, which the final length check confirms.
  for (size_t i = 0; i < block.size(); i += 1000) block[i] = '\r';
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(-1, run.Feed(block));
    // The bound is 7 bytes here, the length of "\r\n--BND". A longer remainder would mean that
    // content is being held back in memory.
    EXPECT_GE(std::string("\r\n--BND").size(), run.parser.mimeInfo.unparsed.size());
  }
  ASSERT_EQ(0, run.Feed("\r\n--BND--\r\n"));
  EXPECT_EQ(static_cast<int64_t>(5 * block.size()), run.DataObject(0)->getLength());
}

// Traces give the size of body bytes, never the bytes: form values may be
// passwords.
TEST(MimeSplitterTest, TracesWithholdFormValues) {
  icaptest::ScopedTmpDir tmp;
  icaptest::TestLog log(13);
  const std::string body = std::string("--BND\r\n") + kDisposition + "\"pw\"\r\n\r\nhunter2-secret\r\n--BND--\r\n";
  // The first type matches the body and runs to the end; the second names another boundary and is
  // refused. Both write to the same log, so the accepted and the refused path are searched
  // together.
  for (const std::string& type : {std::string(kFormType), std::string("multipart/form-data; boundary=OTHER")}) {
    SplitRun run(type, 0, log.log());
    for (char ch : body) {
      if (run.Feed(std::string(1, ch)) >= 0) break;
    }
  }
  // The two messages prove that both paths ran and that traces were written; without them the
  // search for the value could pass on an empty log.
  EXPECT_TRUE(log.Contains("parseMultipartFormData.First boundary not found"));
  EXPECT_TRUE(log.Contains("parseMultipartFormData.Mime-body is complete."));
  EXPECT_FALSE(log.Contains("hunter2"));
}

TEST(MimeSplitterTest, InternalFailuresAnswer500) {
  icaptest::ScopedTmpDir tmp;
  {
    SplitRun run(kFormType);
    run.msg->body->source = QV_Msg_Data::SOURCE_OBJECT;
    EXPECT_EQ(500, run.Feed(FlatBody()));
  }
  {
    // A part file that cannot grow: the write fails instead of losing data.
    SplitRun run(kFormType);
    ASSERT_EQ(-1, run.Feed("--BND\r\n\r\n"));
    struct rlimit old_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, since a process without privileges cannot raise its hard
    // limit again. 16 bytes are far too few for the 200 fed below.
    small.rlim_cur = 16;
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // an error that the splitter can answer.
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const int32_t r = run.Feed(std::string(200, 'x'));
    // Limit and handler are put back before the check, because both apply to the whole process and
    // would affect later tests.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(500, r);
  }
  EXPECT_TRUE(tmp.Files("mb").empty());
}

TEST(MimeSplitterTest, HeaderPieceFreezesAtTheFirstRead) {
  QV_Mime_Header header;
  boost::shared_ptr<MoxLog> no_log;
  // A call with an empty name continues the last field. There is none yet, so the call is refused
  // with 0.
  EXPECT_EQ(0, header.setHeader("", "orphan", false, false));
  EXPECT_EQ(1, header.setHeader("A", "1", false, false));
  EXPECT_EQ(1, header.setHeader("b", "2", false, false));
  EXPECT_EQ(1, header.setHeader("", "+", false, false));
  // Names match without regard to case: "B" replaces "b" together with its continued value "2+",
  // and the new spelling is the one sent. The next two calls use "C" and "c" in the same way and
  // leave no such field behind.
  EXPECT_EQ(1, header.setHeader("B", "3", true, false));
  EXPECT_EQ(1, header.setHeader("C", "", false, false));
  EXPECT_EQ(1, header.setHeader("c", "", false, true));
  const std::string text = "A: 1\r\nB: 3\r\n\r\n";
  EXPECT_EQ(static_cast<int64_t>(text.size()), header.length(no_log));

  header.complete = true;
  std::string out;
  // The first read fixes the header. Four of its 14 bytes are out by now, so a later change would
  // no longer agree with the length already given or the bytes already sent.
  EXPECT_EQ(4, header.getPart(no_log, out, 4, 0));
  EXPECT_EQ("A: 1", out);
  EXPECT_EQ(QV_Mime_Simple_Object::SEND_BEGUN, header.sendState);
  // Adding and removing are both refused with 0 from here on, and the length stays at 14.
  EXPECT_EQ(0, header.setHeader("D", "4", false, false));
  EXPECT_EQ(0, header.setHeader("A", "", false, true));
  EXPECT_EQ(static_cast<int64_t>(text.size()), header.length(no_log));
  EXPECT_EQ(static_cast<long>(text.size() - 4), header.getPart(no_log, out, 100, 4));
  EXPECT_EQ(text.substr(4), out);
  EXPECT_EQ(QV_Mime_Simple_Object::SEND_DONE, header.sendState);
  EXPECT_EQ(0, header.getPart(no_log, out, 100, static_cast<int64_t>(text.size())));

  // The piece holds the delimiter text alone, 7 bytes here, and adds the line end itself, which
  // makes 9.
  QV_Mime_Boundary closing("--BND--");
  EXPECT_EQ(9, closing.length(no_log));
  EXPECT_EQ(9, closing.getPart(no_log, out, 100, 0));
  EXPECT_EQ("--BND--\r\n", out);
  EXPECT_EQ(QV_Mime_Simple_Object::SEND_DONE, closing.sendState);
}

}  // namespace
}  // namespace ICAP_Parser
