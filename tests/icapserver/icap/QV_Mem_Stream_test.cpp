/*
 * Checks an in-memory byte stream through its public calls: blocks are appended, lines and blocks
 * are read at given offsets, and the front is discarded. Offsets count from the first byte ever
 * written, so a discard does not renumber the bytes still held. readLine answers with the line
 * length, with -1 while it needs more bytes, and with -2 when its 10240-byte window holds no line
 * end. Trace texts are compared literally, so a change of their wording breaks these tests.
 */
#include "icapserver/icap/QV_Mem_Stream.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/icapserver/icap/IcapTestLog.h"

namespace ICAP_Parser {
namespace {

class MemStreamTest : public ::testing::Test {
 protected:
  MemStreamTest() : stream(log.log(), "SID1") {}
  // ASSERT_EQ returns only from Put itself. After a failed write the calling test goes on, with
  // the failure recorded.
  void Put(const std::string& bytes) {
    ASSERT_EQ(static_cast<int32_t>(bytes.size()), stream.writeBlock(bytes.data(), bytes.size()));
  }

  // Has to stay above the stream: members are built in declaration order, and the stream's
  // constructor takes this log.
  icaptest::TestLog log;
  QV_Mem_Stream stream;
};

TEST_F(MemStreamTest, ReadLineCases) {
  // One byte less than the window, so the rows can put a line end on its last byte or across its
  // edge. With "\n" at offset 10239 the line still fits. With "\r\n" the window ends on the "\r"
  // and the answer is -2, although the "\n" is already held.
  const std::string a10239(10239, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    long result;
    std::string line;
    int32_t eol;        // 0: not checked
    const char* trace;  // wording of the non-RFC trace, or nullptr for none
  } cases[] = {
      {"crlf", "ABCDEFGHIJKLMN\r\nHost: x", 14, "ABCDEFGHIJKLMN", 2, nullptr},
      {"crlf at end", "abc\r\n", 3, "abc", 2, nullptr},
      {"lone lf last", "abc\n", 3, "abc", 1, "End-of-line marker is  a pos 3, offcet 0, rlen 4, blen 4"},
      {"lone cr inside", "abc\rd", 3, "abc", 1, "End-of-line marker is  d pos 3, offset 0, rlen 5, blen 5"},
      {"lf inside", "abc\nd", 3, "abc", 1, "End-of-line marker is  a pos 3, offset 0"},
      {"cr waits for lf", "abc\r", -1, "", 0, nullptr},
      {"no end yet", "abc", -1, "", 0, nullptr},
      {"empty line", "\r\nabc", 0, "", 2, nullptr},
      {"window without end", std::string(10240, 'a'), -2, "", 0, nullptr},
      {"one byte short", a10239, -1, "", 0, nullptr},
      {"lf as last byte of window", a10239 + "\n", 10239, a10239, 1,
       "pos 10239, offcet 0, rlen 10240, blen 10240"},
      {"crlf across window end", a10239 + "\r\n", -2, "", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    icaptest::TestLog case_log;
    QV_Mem_Stream s(case_log.log(), "S");
    s.writeBlock(c.bytes.data(), c.bytes.size());
    // The old text shows that readLine empties the string even when it finds no line: the rows
    // with -1 and -2 expect "".
    std::string line = "junk";
    EXPECT_EQ(c.result, s.readLine(line, 0));
    EXPECT_EQ(c.line, line);
    if (c.eol != 0) {
      EXPECT_EQ(c.eol, s.getEolLength());
    }
    if (c.trace != nullptr) {
      EXPECT_TRUE(case_log.Contains("SID=S readLine. Data stream not RFC compatible.")) << case_log.Text();
      EXPECT_TRUE(case_log.Contains(c.trace)) << case_log.Text();
    } else {
      EXPECT_FALSE(case_log.Contains("not RFC compatible")) << case_log.Text();
    }
  }
}

TEST_F(MemStreamTest, ReadLineLeavesReadOffsetAtMarker) {
  Put("ABCDEFGHIJKLMN\r\nX: y\r\n");
  std::string line;
  EXPECT_EQ(14, stream.readLine(line, 0));
  // The read offset stops at the marker, not behind it. The next line therefore starts at 14 + 2 =
  // 16, and its four bytes move the offset to 20.
  EXPECT_EQ(14, stream.getLocalReadOffset());
  EXPECT_EQ(4, stream.readLine(line, 16));
  EXPECT_EQ("X: y", line);
  EXPECT_EQ(20, stream.getLocalReadOffset());
}

TEST_F(MemStreamTest, CrAsLastByteWaitsForTheNextByte) {
  // However the input is cut, "\r" at the end of what is held waits: the
  // line it starts ends at the same place once the next byte is known.
  Put("a\n\r");
  std::string line;
  EXPECT_EQ(1, stream.readLine(line, 0));
  EXPECT_EQ(1, stream.getEolLength());
  EXPECT_EQ(-1, stream.readLine(line, 2));
  Put("\nX");
  // The late "\n" joins the "\r" at offset 2 into one two-byte marker, which gives one empty line.
  // Had the "\r" been taken alone, the "\n" would have counted as a second line end.
  EXPECT_EQ(0, stream.readLine(line, 2));
  EXPECT_EQ(2, stream.getEolLength());
}

TEST_F(MemStreamTest, LongLineFedByteByByte) {
  const std::string text = std::string(9000, 'x') + "\r\nnext";
  // Feeds 8999 of the 9000 bytes; the last one arrives below in the same block as the line end.
  for (size_t i = 0; i + 1 < 9000; ++i) {
    Put(text.substr(i, 1));
    std::string line = "stale";
    ASSERT_EQ(-1, stream.readLine(line, 0));
    ASSERT_TRUE(line.empty());
  }
  Put(text.substr(8999));
  std::string line;
  EXPECT_EQ(9000, stream.readLine(line, 0));
  EXPECT_EQ(std::string(9000, 'x'), line);
  EXPECT_EQ(2, stream.getEolLength());
  EXPECT_EQ(-1, stream.readLine(line, 9002));  // "next" has no line end yet
}

TEST_F(MemStreamTest, ClearBeginKeepsAbsolutePositions) {
  std::string data;
  for (int i = 0; i < 150; ++i) data += static_cast<char>('A' + i % 26);
  Put(data);
  EXPECT_EQ(0, stream.clearBegin(100));
  EXPECT_EQ(50u, stream.getLength());
  EXPECT_EQ(100, stream.getErasedOffset());

  std::string out = "keep";
  // Offset 90 lies before the erased offset 100. The read is refused and the string keeps its old
  // value, whereas readLine below empties its string.
  EXPECT_EQ(-1, stream.readBlock(out, 10, 90));
  EXPECT_EQ("keep", out);
  EXPECT_TRUE(log.Contains(
      "SID=SID1 Error attempt read from erased part of stream: erased_offcet 100, read_offcet 90 "))
      << log.Text();
  // Offset 145 is 45 bytes into the 50 still held, so only 5 of the 10 bytes asked for are
  // returned.
  EXPECT_EQ(5, stream.readBlock(out, 10, 145));
  EXPECT_EQ(data.substr(145), out);
  EXPECT_EQ(10, stream.readBlock(out, 10, 100));
  EXPECT_EQ(data.substr(100, 10), out);

  // A line read from the discarded front is no line.
  std::string line = "x";
  EXPECT_EQ(-1, stream.readLine(line, 99));
  EXPECT_EQ("", line);

  // Appending after a discard continues the absolute positions.
  Put("\r\n");
  EXPECT_EQ(50, stream.readLine(line, 100));
  EXPECT_EQ(data.substr(100), line);
}

TEST_F(MemStreamTest, ClearBeginLimits) {
  Put(std::string(150, 'x'));
  ASSERT_EQ(0, stream.clearBegin(100));
  // The rows run in order on one stream that holds offsets 100 to 149. 151 asks to drop 51 of 50
  // bytes and 99 lies in the part already dropped, so both fail and change nothing. 100 drops
  // nothing, and 150 empties the stream, so it comes last.
  struct Case {
    int64_t offset;
    int result;
    uint64_t held_after;
    const char* error;
  } cases[] = {
      {151, -1, 50, "Error can't erase mem stream: stream_size 50, clear_size 51 "},
      {99, -1, 50, "Error can't erase mem stream: current read_offcet"},
      {100, 0, 50, nullptr},
      {150, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(c.result, stream.clearBegin(c.offset));
    EXPECT_EQ(c.held_after, stream.getLength());
    if (c.error != nullptr) {
      EXPECT_TRUE(log.Contains(c.error)) << log.Text();
    }
  }
  EXPECT_EQ(150, stream.getErasedOffset());
}

TEST_F(MemStreamTest, ReadBlockEdges) {
  Put("0123456789");
  std::string out = "junk";
  // Reading zero bytes and reading at the very end both answer 0 and empty the string; neither is
  // an error.
  EXPECT_EQ(0, stream.readBlock(out, 0, 0));
  EXPECT_EQ("", out);
  out = "junk";
  EXPECT_EQ(0, stream.readBlock(out, 5, 10));
  EXPECT_EQ("", out);
  EXPECT_EQ(4, stream.readBlock(out, 100, 6));
  EXPECT_EQ("6789", out);
  EXPECT_EQ(10, stream.getLocalReadOffset());
  // A null source with a length is refused and an empty block is accepted. The 10 bytes held stay
  // as they were in both cases.
  EXPECT_EQ(-1, stream.writeBlock(nullptr, 3));
  EXPECT_EQ(0, stream.writeBlock("", 0));
  EXPECT_EQ(10u, stream.getLength());
}

}  // namespace
}  // namespace ICAP_Parser
