/*
 * Checks the byte buffer's visible content and, through impl(), where that content sits in its
 * storage. Expected values are literals or a std::string put through the same operations. Because
 * sizes and offsets are compared too, a change to the growth policy fails here even when the bytes
 * stay right. The last tests feed a buffer its own bytes, which a growth could free or move before
 * they are read.
 */
#include "icapserver/net/MemBuff.h"

#include <gtest/gtest.h>

#include <string>

#include "icapserver/net/MemBuffImpl.h"

namespace {

// Builds the string from pointer and length so that zero bytes survive, and skips Get() on an
// empty buffer, where it returns null.
std::string Content(Net::MemBuff& b) { return b.Length() ? std::string(b.Get(), b.Length()) : std::string(); }

TEST(MemBuff, NewBufferIsEmpty) {
  Net::MemBuff b;
  EXPECT_EQ(0, b.Length());
  EXPECT_EQ(nullptr, b.Get());
  Net::MemBuff from_empty_string(std::string(""));
  EXPECT_EQ(0, from_empty_string.Length());
  EXPECT_EQ(nullptr, from_empty_string.Get());
}

TEST(MemBuff, AppendGrowsStorageOnlyWhenNeeded) {
  Net::MemBuff b;
  b.Append("", 0);
  EXPECT_EQ(0, b.impl().StorageSize()) << "appending nothing allocates nothing";
  b.Append("x", 1);
  EXPECT_EQ("x", Content(b));
  EXPECT_EQ(1024, b.impl().StorageSize()) << "the first growth is 1024 bytes";
  std::string big(3000, 'y');
  // The need is 1 + 3000 = 3001 bytes, so a fixed step of 1024 would not be enough.
  b.Append(big);
  EXPECT_EQ("x" + big, Content(b));
  EXPECT_EQ(3001, b.impl().StorageSize()) << "a larger need grows to exactly that size";
}

TEST(MemBuff, ClearedBufferIsRefilledWithoutGrowing) {
  Net::MemBuff b;
  std::string block(1000, 'a');
  b.Append(block);
  int64_t size = b.impl().StorageSize();
  for (int i = 0; i < 100; ++i) {
    // The first growth left 1024 bytes, so the next 1000-byte block fits only if Clear gives the
    // used space back.
    b.Clear();
    b.Append(block);
  }
  EXPECT_EQ(block, Content(b));
  EXPECT_EQ(size, b.impl().StorageSize());
}

TEST(MemBuff, StreamedThroughKeepsStorageBounded) {
  // Fed at the back and consumed at the front without ever being drained.
  Net::MemBuff b;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::string chunk(100, static_cast<char>('a' + i % 26));
    b.Append(chunk);
    expected += chunk;
    // Each round keeps 10 bytes, so 20000 are live at the end although 200000 passed through. The
    // 65536 limit holds only if the consumed front is reused.
    b.Erase(90);
    expected.erase(0, 90);
  }
  EXPECT_EQ(expected, Content(b));
  EXPECT_LT(b.impl().StorageSize(), 64 * 1024);
}

TEST(MemBuff, Erase) {
  struct Case {
    const char* name;
    int64_t erase;
    const char* rest;
  } cases[] = {
      {"nothing", 0, "hello"},
      {"part", 2, "llo"},
      {"all", 5, ""},
      {"more than all", 9, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net::MemBuff b(std::string("hello"));
    b.Erase(c.erase);
    EXPECT_EQ(c.rest, Content(b));
    // Once emptied, both offsets must return to 0, or the consumed front would stay lost to later
    // appends.
    if (!*c.rest) {
      EXPECT_EQ(0, b.impl().StartOffset());
      EXPECT_EQ(0, b.impl().EndOffset());
      b.Append("new", 3);
      EXPECT_EQ(0, b.impl().StartOffset()) << "content starts at the front again";
      EXPECT_EQ("new", Content(b));
    }
  }
  Net::MemBuff empty;
  empty.Erase(0);
  EXPECT_EQ(0, empty.Length());
}

TEST(MemBuff, Replace) {
  struct Case {
    const char* name;
    std::string data;
    int64_t offset;
    std::string result;
  } cases[] = {
      {"inside", "XY", 1, "hXYlo"},
      {"at the end appends", "!!", 5, "hello!!"},
      {"across the end extends", "XYZ", 4, "hellXYZ"},
      {"zero bytes are copied", std::string("a\0b", 3), 0, std::string("a\0blo", 5)},
      {"past the end fills the gap", "Z", 7, std::string("hello\0\0Z", 8)},
  };
  // For "across the end", 3 bytes at offset 4 overwrite the "o" and add two. For "past the end",
  // offset 7 leaves positions 5 and 6 as zeros.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net::MemBuff b(std::string("hello"));
    b.Replace(c.data, c.offset);
    EXPECT_EQ(c.result, Content(b));
  }
  // Offsets count from the first valid byte, not from the storage.
  Net::MemBuff b(std::string("..hello"));
  b.Erase(2);
  b.Replace("J", 1, 0);
  EXPECT_EQ("Jello", Content(b));
}

TEST(MemBuff, CopyIsIndependent) {
  Net::MemBuff source(std::string("xxpayload"));
  // The consumed "xx" must not reappear in the copy.
  source.Erase(2);
  Net::MemBuff copy(&source);
  EXPECT_EQ("payload", Content(copy));
  copy.Append("+", 1);
  copy.Get()[0] = 'P';
  EXPECT_EQ("payload", Content(source));
  EXPECT_EQ("Payload+", Content(copy));
  source.Get()[1] = 'A';
  EXPECT_EQ("Payload+", Content(copy));
}

TEST(MemBuff, AppendAndReplaceFromBuffers) {
  boost::shared_ptr<Net::MemBuff> a(new Net::MemBuff(std::string("abc")));
  boost::shared_ptr<Net::MemBuff> b(new Net::MemBuff(std::string("12345")));
  a->Append(b);
  EXPECT_EQ("abc12345", Content(*a));
  EXPECT_EQ("12345", Content(*b));
  a->Replace(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(std::string("ZZ"))), 2);
  EXPECT_EQ("abZZ2345", Content(*a));
  // A buffer appended to itself doubles, even when the storage has to move.
  boost::shared_ptr<Net::MemBuff> self(new Net::MemBuff(std::string(1500, 's')));
  self->Append(self);
  EXPECT_EQ(std::string(3000, 's'), Content(*self));
}

// Bytes taken from the buffer itself (Get() or a pointer inside the content)
// must be read before a growth frees or moves the storage.
TEST(MemBuff, AppendAndReplaceOwnBytes) {
  {
    Net::MemBuff b(std::string(1024, 'a'));
    b.Append(b.Get(), 1024);  // the storage is full: growth reallocates
    EXPECT_EQ(std::string(2048, 'a'), Content(b));
  }
  {
    // Full storage with consumed bytes in front: growth moves the content.
    std::string content;
    for (int i = 0; i < 1024; ++i) content += static_cast<char>('a' + i % 26);
    Net::MemBuff b;
    b.Append(content);
    ASSERT_EQ(1024, b.impl().StorageSize());
    b.Erase(4);
    // The 1020 bytes left end at the storage's edge, so 4 more need room made while the source
    // pointer refers to the same storage.
    b.Append(b.Get(), 4);
    EXPECT_EQ(content.substr(4) + content.substr(4, 4), Content(b));
  }
  {
    Net::MemBuff b(std::string("0123456789"));
    b.Erase(2);
    b.Replace(b.Get() + 4, 4, 6);  // "6789" over "89" and beyond the end
    EXPECT_EQ("2345676789", Content(b));
    // Copies "234" one place to the right. A plain forward byte copy would read bytes it had just
    // written and give "2222676789".
    b.Replace(b.Get(), 3, 1);  // overlapping source and destination
    EXPECT_EQ("2234676789", Content(b));
  }
}

}  // namespace
