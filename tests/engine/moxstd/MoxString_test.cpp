#include "engine/moxstd/MoxString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using moxstd::string;
const uint32_t npos = string::npos;

TEST(MoxString, ThreeCharactersStayInlineAndAFourthMovesToTheHeap) {
  string s("abc");
  EXPECT_TRUE(s.is_inline());
  EXPECT_EQ(3u, s.capacity());
  s += 'd';
  EXPECT_FALSE(s.is_inline());
  EXPECT_STREQ("abcd", s.c_str());
  EXPECT_EQ(4u, s.length());
  s.assign("xyz", 0);
  EXPECT_TRUE(s.is_inline());
  EXPECT_STREQ("", s.c_str());
}

// Appending or assigning a string's own text must copy it before the old
// block is freed, whether the text grows in place or moves.
TEST(MoxString, OwnTextAsSourceOfAppendAndAssign) {
  const char* const texts[] = {"a", "ab", "abc", "abcd", "0123456789abcdefghij"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    string s(text);
    ASSERT_TRUE(s.append(s.c_str(), s.length()));
    EXPECT_EQ(std::string(text) + text, s.c_str());
    s += s;
    EXPECT_EQ(std::string(text) + text + text + text, s.c_str());

    string t(text);
    const string& alias = t;
    t = alias;
    EXPECT_STREQ(text, t.c_str());
    t.assign(t.c_str() + 1, t.length() - 1);
    EXPECT_EQ(std::string(text + 1), t.c_str());
  }
}

// A length that does not fit 32 bits is refused before anything is read or
// allocated, and the string keeps its text.
TEST(MoxString, LengthOverflowLeavesTheStringUnchanged) {
  string s("ab");
  EXPECT_FALSE(s.append(s.c_str(), npos - 1));
  EXPECT_FALSE(s.append(s.c_str(), npos));
  EXPECT_FALSE(s.assign(s.c_str(), npos));
  EXPECT_STREQ("ab", s.c_str());
  EXPECT_EQ(2u, s.length());
}

TEST(MoxString, EraseAndSubstrBounds) {
  struct Case {
    uint32_t position, end;
    const char* kept;
  } const erase_cases[] = {
      {2, 5, "0156"}, {0, npos, ""}, {3, 100, "012"}, {5, 2, "0123456"}, {6, 6, "0123456"},
  };
  for (const Case& c : erase_cases) {
    SCOPED_TRACE(c.kept);
    string s("0123456");
    s.erase(c.position, c.end);
    EXPECT_STREQ(c.kept, s.c_str());
  }

  struct Sub {
    uint32_t position, count;
    const char* result;
  } const substr_cases[] = {
      {0, npos, "hello"}, {1, 3, "ell"}, {3, 100, "lo"}, {npos, 2, ""}, {9, npos, ""}, {5, 1, ""},
  };
  string hello("hello");
  for (const Sub& c : substr_cases) {
    SCOPED_TRACE(c.result);
    EXPECT_STREQ(c.result, hello.substr(c.position, c.count).c_str());
  }
}

TEST(MoxString, FindFamily) {
  string s("  key = value");
  EXPECT_EQ(2u, s.find_first_not_of(" "));
  EXPECT_EQ(6u, s.find_first_of("=", 0));
  EXPECT_EQ(npos, s.find_first_of("=", 7));
  EXPECT_EQ(12u, s.find_last_of("e"));
  EXPECT_EQ(npos, s.find_last_of("#"));
  EXPECT_EQ(4u, s.find_last_not_of("=value "));  // the "y"

  string ten("0123456789");
  EXPECT_EQ(npos, ten.find_first_of("0123456789", 10));
  EXPECT_EQ(npos, ten.find_first_not_of("x", 11));
  string empty;
  EXPECT_EQ(npos, empty.find_last_of("a"));
  EXPECT_EQ(npos, empty.find_last_not_of("a"));
}

TEST(MoxString, ConcatenationAndComparison) {
  string a("ab");
  EXPECT_TRUE(a + string("cd") == "abcd");
  EXPECT_TRUE("x" + a == "xab");
  EXPECT_TRUE(a + "yz" == string("abyz"));
  EXPECT_TRUE(a + 'c' == "abc");
  EXPECT_FALSE(a == static_cast<const char*>(nullptr));
  // Equal strings by length and bytes; a text compares up to its zero.
  string with_zero("a\0b", 3);
  EXPECT_FALSE(with_zero == string("a"));
  EXPECT_TRUE(with_zero == "a");
  EXPECT_TRUE(string("abc", 2) == string(a));
}

}  // namespace
