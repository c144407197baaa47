/*
 * Checks how a message body reports its length, bytes, scan status and reply text when it has no
 * source, wraps one stored object, or is put together from pieces. A test sets source, fills
 * bodyObject or pieces, and then calls the body's methods. In-memory TextPiece objects stand
 * beside QV_Mime_File pieces backed by real temporary files. Completeness, scan status and
 * sendState are set by hand, so a half-sent or half-scanned body needs no network or scanner. The
 * last test calls a QV_Mime_File directly and pins the byte form on which the length and offset
 * sums of the other tests rest.
 */
#include "icapserver/icap/QV_Msg_Data.h"

#include <gtest/gtest.h>

#include <string>

#include "icapserver/icap/QV_Mime_File.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "tests/icapserver/icap/IcapTestLog.h"

using IcapServer::AvObjectStatus;

namespace ICAP_Parser {
namespace {

// A header or boundary piece with fixed bytes; `fail` makes every read fail.
class TextPiece : public QV_Mime_Simple_Object {
 public:
  TextPiece(int32_t type, const std::string& text, bool is_complete, bool fail = false)
      : QV_Mime_Simple_Object(type), text_(text), fail_(fail) {
    complete = is_complete;
  }
  int64_t length(const boost::shared_ptr<MoxLog>&) override {
    // Counted so that ReadsAcrossPieces can prove how often a skipped piece is asked for its
    // length.
    ++length_calls;
    return static_cast<int64_t>(text_.size());
  }
  long getPart(const boost::shared_ptr<MoxLog>&, std::string& out, long n, int64_t offset) override {
    if (fail_) return -1;
    out.clear();
    // Needed before substr, which throws when the start lies beyond the end of the text. Reading
    // at or past the end gives 0 bytes and an empty string, while a failing piece returns -1 and
    // leaves the string alone.
    if (offset >= static_cast<int64_t>(text_.size())) return 0;
    out = text_.substr(static_cast<size_t>(offset), static_cast<size_t>(n));
    // Just the first successful read changes the state; this piece never reports itself as done,
    // even when its last byte is taken.
    if (sendState == SEND_UNTOUCHED) sendState = SEND_BEGUN;
    return static_cast<long>(out.size());
  }
  int length_calls = 0;

 private:
  std::string text_;
  bool fail_;
};

class MsgDataTest : public ::testing::Test {
 protected:
  MsgDataTest() : tmp_env_(dir_.path()), data(log.log(), "MSGID", "SID") {}

  // Builds a file piece over a real stream. A complete one counts two bytes more than its content,
  // the closing CRLF, so "12345" has length 7; an incomplete one counts the content alone.
  boost::shared_ptr<QV_Mime_File> File(const std::string& content, AvObjectStatus status, bool complete,
                                       const char* reply = nullptr) {
    boost::shared_ptr<QV_Object_Stream> object(new QV_Object_Stream(log.log(), "mb", Name(), "SID"));
    object->writeBlock(content, -1);
    object->setAvStatus(status, reply);
    boost::shared_ptr<QV_Mime_File> file(new QV_Mime_File(object));
    file->complete = complete;
    return file;
  }
  boost::shared_ptr<TextPiece> Text(const std::string& text, bool complete = true, bool fail = false) {
    return boost::shared_ptr<TextPiece>(
        new TextPiece(QV_Mime_Simple_Object::MIME_HEADER, text, complete, fail));
  }
  // Gives piece1, piece2 and so on. Several streams are alive at once in the same folder, and
  // their file names are built from this id, so it must not repeat within a test.
  std::string Name() { return "piece" + std::to_string(++count_); }

  struct TmpEnv {
    explicit TmpEnv(const std::string& path) {
      const char* old = getenv("TMP");
      had = old != nullptr;
      // Copied before setenv runs, because the pointer from getenv need not stay valid once the
      // variable changes.
      if (had) saved = old;
      setenv("TMP", path.c_str(), 1);
    }
    ~TmpEnv() {
      if (had) {
        setenv("TMP", saved.c_str(), 1);
      } else {
        // A variable that was not set before is removed again, not left behind as an empty one.
        unsetenv("TMP");
      }
    }
    bool had;
    std::string saved;
  };

  // The order of these members matters: the folder must exist before TMP points to it, and TMP
  // must be set before a stream is created. Destruction runs backwards, so the body lets go of its
  // pieces while the folder is still there.
  testsupport::TempDir dir_;
  TmpEnv tmp_env_;
  icaptest::TestLog log;
  QV_Msg_Data data;
  int count_ = 0;
};

TEST_F(MsgDataTest, NoSource) {
  std::string out = "keep";
  // The unsigned form of -1. The failed read after it must also leave the caller's string as it
  // was.
  EXPECT_EQ(UINT64_MAX, data.getLength());
  EXPECT_EQ(-1, data.readBlock(out, 10, 0));
  EXPECT_EQ("keep", out);
  EXPECT_EQ(IcapServer::AV_STATUS_PASSED, data.getAvStatus());
  EXPECT_EQ("", data.getAvMessage());
  data.CloseStream();
}

TEST_F(MsgDataTest, OneBodyObject) {
  boost::shared_ptr<QV_Object_Stream> object(new QV_Object_Stream(log.log(), "sb", "MSGID", "SID"));
  object->writeBlock(std::string("hello body"), -1);
  object->setAvStatus(IcapServer::AV_STATUS_DELETED, "page");
  data.source = QV_Msg_Data::SOURCE_OBJECT;
  data.bodyObject = object;
  std::string out;
  // A single body object is passed through as stored: 10 bytes, with no CRLF added as a complete
  // file piece would have.
  EXPECT_EQ(10u, data.getLength());
  EXPECT_EQ(4, data.readBlock(out, 4, 6));
  EXPECT_EQ("body", out);
  EXPECT_EQ(IcapServer::AV_STATUS_DELETED, data.getAvStatus());
  EXPECT_EQ("page", data.getAvMessage());
  data.CloseStream();
  EXPECT_FALSE(object->isOpen());
}

// The length adds up pieces from the front and stops where bytes are not yet available. An
// incomplete header or boundary adds nothing, while an incomplete file adds what it has so far. A
// complete file that is still being scanned is counted, but what follows it is held back unless
// filtered is set. For a deleted file the reply counts in place of the content: "removed" plus
// CRLF is 9.
TEST_F(MsgDataTest, AvailableLengthOfPieces) {
  struct Case {
    const char* name;
    bool filtered;
    std::vector<boost::shared_ptr<QV_Mime_Simple_Object> > pieces;
    uint64_t length;
  } cases[] = {
      {"clean file, incomplete boundary",
       false,
       {Text("HDR\r\n"), File("12345", IcapServer::AV_STATUS_PASSED, true), Text("--b", false)},
       5 + 7},
      {"file being scanned ends the length after itself",
       false,
       {Text("HDR\r\n"), File("12345", IcapServer::AV_STATUS_CHECKING, true), Text("--b\r\n")},
       5 + 7},
      {"unless filtered",
       true,
       {Text("HDR\r\n"), File("12345", IcapServer::AV_STATUS_CHECKING, true), Text("--b\r\n")},
       5 + 7 + 5},
      {"file without status", false, {File("12345", IcapServer::AV_STATUS_NONE, true), Text("x")}, 7},
      {"incomplete file counts its bytes so far",
       true,
       {Text("H"), File("1234", IcapServer::AV_STATUS_NONE, false), Text("B")},
       1 + 4},
      {"deleted file counts its reply text",
       false,
       {File("12345", IcapServer::AV_STATUS_DELETED, true, "removed"), Text("B")},
       9 + 1},
      {"incomplete first piece", false, {Text("H", false), Text("B")}, 0},
      {"no pieces", false, {}, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    QV_Msg_Data body(log.log(), "M", "SID");
    body.source = QV_Msg_Data::SOURCE_PIECES;
    body.filtered = c.filtered;
    body.pieces = c.pieces;
    EXPECT_EQ(c.length, body.getLength());
  }
}

// The first piece covers offsets 0 to 9, the file 10 to 17 including its CRLF, and the last piece
// 18 to 20. So 6 bytes from 7 join "789" and "abc", 30 bytes from 14 are cut to the 7 that remain,
// and offset 21 is the end, which gives 0 and no failure.
TEST_F(MsgDataTest, ReadsAcrossPieces) {
  boost::shared_ptr<TextPiece> first = Text("0123456789");
  data.source = QV_Msg_Data::SOURCE_PIECES;
  data.pieces = {first, File("abcdef", IcapServer::AV_STATUS_PASSED, true), Text("XYZ")};
  // Body bytes: 0123456789 abcdef\r\n XYZ
  struct Case {
    long n;
    int64_t offset;
    long result;
    std::string bytes;
  } cases[] = {
      {4, 0, 4, "0123"},        {6, 7, 6, "789abc"}, {3, 12, 3, "cde"},
      {30, 14, 7, "ef\r\nXYZ"}, {2, 16, 2, "\r\n"},  {5, 21, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string out = "junk";
    EXPECT_EQ(c.result, data.readBlock(out, c.n, c.offset));
    EXPECT_EQ(c.bytes, out);
  }
  // An offset inside the second piece asks the first only for its length.
  first->length_calls = 0;
  // The loop has already read from this piece, so its present state is recorded here and not
  // assumed to be untouched.
  const int32_t state_before = first->sendState;
  std::string out;
  data.readBlock(out, 2, 11);
  EXPECT_EQ(1, first->length_calls);
  EXPECT_EQ(state_before, first->sendState);
}

// Bytes gathered before a piece fails are still delivered, and "ghi" behind it is not reached. A
// read that starts at the failing piece returns 0, not -1.
TEST_F(MsgDataTest, FailingPieceEndsTheRead) {
  data.source = QV_Msg_Data::SOURCE_PIECES;
  data.pieces = {Text("abc"), Text("def", true, true), Text("ghi")};
  std::string out;
  EXPECT_EQ(3, data.readBlock(out, 9, 0));
  EXPECT_EQ("abc", out);
  EXPECT_EQ(0, data.readBlock(out, 9, 3));
  EXPECT_EQ("", out);
}

// A piece whose length cannot be taken (its file vanished).
class UnreadablePiece : public TextPiece {
 public:
  UnreadablePiece() : TextPiece(QV_Mime_Simple_Object::MIME_HEADER, "lost", true) {}
  int64_t length(const boost::shared_ptr<MoxLog>&) override { return -1; }
};

TEST_F(MsgDataTest, UnreadablePieceMakesLengthAndReadsFail) {
  data.source = QV_Msg_Data::SOURCE_PIECES;
  data.pieces = {Text("abc"), boost::shared_ptr<QV_Mime_Simple_Object>(new UnreadablePiece), Text("def")};
  EXPECT_EQ(static_cast<uint64_t>(-1), data.getLength());
  std::string out;
  // Counting -1 would shift every following byte; the read fails instead.
  EXPECT_EQ(-1, data.readBlock(out, 9, 0));
  // Offset 5 lies beyond the three bytes of "abc", so locating it needs the length that cannot be
  // taken.
  EXPECT_EQ(-1, data.readBlock(out, 3, 5));
}

// A deleted file makes the whole body deleted while nothing has been sent. If sending began
// elsewhere but not in that file, the body counts as changed, since the file can still be replaced
// by its reply. Once a deleted or changed file has sent bytes of its own, the result is deleted.
// Otherwise a missing status outranks scanning, and scanning outranks changed.
TEST_F(MsgDataTest, StatusOfTheWholeBody) {
  using IcapServer::AV_STATUS_CHANGED;
  using IcapServer::AV_STATUS_CHECKING;
  using IcapServer::AV_STATUS_DELETED;
  using IcapServer::AV_STATUS_NONE;
  using IcapServer::AV_STATUS_PASSED;
  struct FileSpec {
    AvObjectStatus status;
    bool begun;
  };
  struct Case {
    const char* name;
    bool header_begun;  // a header piece stands before the files
    std::vector<FileSpec> files;
    AvObjectStatus expected;
  } cases[] = {
      {"all clean", false, {{AV_STATUS_PASSED, false}, {AV_STATUS_PASSED, false}}, AV_STATUS_PASSED},
      {"no files", false, {}, AV_STATUS_PASSED},
      {"deleted, nothing sent", false, {{AV_STATUS_DELETED, false}}, AV_STATUS_DELETED},
      {"deleted after sending began elsewhere", true, {{AV_STATUS_DELETED, false}}, AV_STATUS_CHANGED},
      {"changed, not sent", true, {{AV_STATUS_CHANGED, false}}, AV_STATUS_CHANGED},
      {"changed after its own bytes went", true, {{AV_STATUS_CHANGED, true}}, AV_STATUS_DELETED},
      {"deleted after its own bytes went", true, {{AV_STATUS_DELETED, true}}, AV_STATUS_DELETED},
      {"one being scanned",
       false,
       {{AV_STATUS_PASSED, false}, {AV_STATUS_CHECKING, false}},
       AV_STATUS_CHECKING},
      {"none wins over scanning",
       false,
       {{AV_STATUS_NONE, false}, {AV_STATUS_CHECKING, false}},
       AV_STATUS_NONE},
      {"scanning after changed",
       true,
       {{AV_STATUS_CHANGED, false}, {AV_STATUS_CHECKING, false}},
       AV_STATUS_CHECKING},
      {"deleted later stops the walk",
       false,
       {{AV_STATUS_NONE, false}, {AV_STATUS_DELETED, false}},
       AV_STATUS_DELETED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QV_Msg_Data body(log.log(), "M", "SID");
    body.source = QV_Msg_Data::SOURCE_PIECES;
    boost::shared_ptr<TextPiece> header = Text("H");
    if (c.header_begun) header->sendState = QV_Mime_Simple_Object::SEND_BEGUN;
    // The header is added in every case, so "no files" means a body with a header alone, not an
    // empty list.
    body.pieces.push_back(header);
    for (const FileSpec& f : c.files) {
      boost::shared_ptr<QV_Mime_File> file = File("data", f.status, true, "reply");
      if (f.begun) file->sendState = QV_Mime_Simple_Object::SEND_BEGUN;
      body.pieces.push_back(file);
    }
    EXPECT_EQ(c.expected, body.getAvStatus());
  }
}

TEST_F(MsgDataTest, ReplyTextAndClosing) {
  boost::shared_ptr<QV_Mime_File> clean = File("a", IcapServer::AV_STATUS_PASSED, true, "not this");
  boost::shared_ptr<QV_Mime_File> deleted = File("b", IcapServer::AV_STATUS_DELETED, true, "Access denied");
  data.source = QV_Msg_Data::SOURCE_PIECES;
  data.pieces = {Text("H"), clean, deleted};
  // The text of the passed file is skipped although that file comes first and has one.
  EXPECT_EQ("Access denied", data.getAvMessage());
  EXPECT_TRUE(clean->object->isOpen());
  data.CloseStream();
  EXPECT_FALSE(clean->object->isOpen());
  EXPECT_FALSE(deleted->object->isOpen());
}

TEST_F(MsgDataTest, DataPieceByteForm) {
  boost::shared_ptr<QV_Mime_File> file = File("abcd", IcapServer::AV_STATUS_NONE, false);
  std::string out;
  EXPECT_EQ(4, file->length(log.log()));
  EXPECT_EQ(4, file->getPart(log.log(), out, 10, 0));
  EXPECT_EQ("abcd", out);
  // All four bytes were read, yet more content may still arrive.
  EXPECT_EQ(QV_Mime_Simple_Object::SEND_BEGUN, file->sendState);  // incomplete: never done
  file->complete = true;
  EXPECT_EQ(6, file->length(log.log()));
  // Offset 3 is the last content byte and 4 and 5 are the CRLF, so this read reaches the end and
  // marks the piece done.
  EXPECT_EQ(3, file->getPart(log.log(), out, 3, 3));
  EXPECT_EQ("d\r\n", out);
  EXPECT_EQ(QV_Mime_Simple_Object::SEND_DONE, file->sendState);
  EXPECT_EQ(1, file->getPart(log.log(), out, 1, 4));
  EXPECT_EQ("\r", out);
  EXPECT_EQ(0, file->getPart(log.log(), out, 5, 6));
  // The reply is as long as the content it replaces, so the length stays 6 and just the bytes show
  // the switch.
  file->object->setAvStatus(IcapServer::AV_STATUS_DELETED, "gone");
  EXPECT_EQ(6, file->length(log.log()));
  EXPECT_EQ(6, file->getPart(log.log(), out, 100, 0));
  EXPECT_EQ("gone\r\n", out);
}

}  // namespace
}  // namespace ICAP_Parser
