/*
 * Checks the text class STRING and two containers built on it, one from a key to a value and one
 * from a key to a list of values. The STRING tests cover how narrow, wide and null text goes in,
 * and how it is compared, joined and split. The container tests treat both as ordered lists of
 * entries in which a key may repeat, and check that a lookup takes the first match and that an
 * assigned copy stands alone.
 */
#include "updater/helper/STRING.h"

#include <gtest/gtest.h>

#include <vector>

#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/MapStringVStringWrapper.h"

namespace {

TEST(StringTest, NullPointersAreTheEmptyText) {
  // The cast picks the constructor; a bare nullptr would fit both pointer types and be ambiguous.
  EXPECT_TRUE(STRING(static_cast<const char*>(nullptr)) == "");
  EXPECT_TRUE(STRING(static_cast<const wchar_t*>(nullptr)) == "");
  EXPECT_TRUE(STRING("abc") != static_cast<const char*>(nullptr));
  EXPECT_TRUE(STRING("") == static_cast<const wchar_t*>(nullptr));

  STRING text("abc");
  text += static_cast<const char*>(nullptr);
  text += static_cast<const wchar_t*>(nullptr);
  EXPECT_EQ("abc", text.GetString());
  EXPECT_EQ("abc", (text + static_cast<const char*>(nullptr)).GetString());
  EXPECT_EQ("abc", (text + static_cast<const wchar_t*>(nullptr)).GetString());
}

TEST(StringTest, ComparisonIsByteWiseAndCaseSensitive) {
  STRING text("abc");
  EXPECT_TRUE(text == "abc");
  EXPECT_TRUE(text == std::string("abc"));
  EXPECT_TRUE(text == STRING("abc"));
  EXPECT_TRUE(text == L"abc");
  EXPECT_TRUE(text != "ABC");
  EXPECT_TRUE(text != "abcd");
  EXPECT_TRUE(text != "ab");
  EXPECT_TRUE(text != L"abcd");
  // Embedded zero bytes count.
  EXPECT_TRUE(STRING(std::string("a\0b", 3)) != STRING(std::string("a\0c", 3)));
  // A comparison that stopped at the zero byte would see "a" on both sides.
  EXPECT_TRUE(STRING(std::string("a\0b", 3)) != "a");
}

TEST(StringTest, ConcatenationOfEveryKind) {
  STRING base("ab");
  EXPECT_EQ("abcd", (base + STRING("cd")).GetString());
  EXPECT_EQ("abcd", (base + std::string("cd")).GetString());
  EXPECT_EQ("abcd", (base + "cd").GetString());
  EXPECT_EQ("abcd", (base + L"cd").GetString());
  EXPECT_EQ("ab", base.GetString());  // operator+ leaves the object alone

  STRING text;
  STRING& self = (text += STRING("1"));
  EXPECT_EQ(&text, &self);
  text += std::string("2");
  text += "3";
  text += L"4";
  EXPECT_EQ("1234", text.GetString());
}

TEST(StringTest, WideTextDropsCharactersTheLocaleCannotRepresent) {
  // The process runs in the default "C" locale: only ASCII converts.
  EXPECT_EQ("caf", WideToString(L"caf\u00e9"));
  EXPECT_EQ("ab", WideToString(L"a\u00e9b"));
  EXPECT_EQ("", WideToString(nullptr));
  EXPECT_TRUE(STRING(L"na\u00efve") == "nave");
}

TEST(StringTest, SplitKeepsInnerEmptyPiecesAndDropsAnEmptyLastOne) {
  struct Case {
    const char* text;
    char separator;
    // A piece ends at each separator, and what follows the last one counts only if it is not
    // empty: "/a//b/" gives "", "a", "", "b", while "//" gives two empty pieces, not three.
    std::vector<std::string> pieces;
  } cases[] = {
      {"/a//b/", '/', {"", "a", "", "b"}},
      {"", '/', {}},
      {"/", '/', {""}},
      {"//", '/', {"", ""}},
      {"a", '/', {"a"}},
      {"a/b", '/', {"a", "b"}},
      {"a,b,,c", ',', {"a", "b", "", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Split must replace what the vector holds: the empty text has to leave none of these three.
    std::vector<STRING> pieces(3, STRING("stale"));
    STRING(c.text).Split(pieces, c.separator);
    ASSERT_EQ(c.pieces.size(), pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(c.pieces[i], pieces[i].GetString());
  }
}

TEST(StringTest, StartsWith) {
  EXPECT_TRUE(STRING::StartsWith("http://", "http://host/"));
  EXPECT_TRUE(STRING::StartsWith("", "x"));
  EXPECT_TRUE(STRING::StartsWith("abc", "abc"));
  EXPECT_FALSE(STRING::StartsWith("abcd", "abc"));
  EXPECT_FALSE(STRING::StartsWith("HTTP://", "http://host/"));
}

TEST(MapStringStringWrapperTest, KeepsInsertionOrderAndDuplicates) {
  MapStringStringWrapper map;
  EXPECT_EQ("", map.ToString(", "));
  map.Add("k", "1");
  map.Add("k", "2");
  map.Add("a", "3");
  EXPECT_EQ(3, map.Count());

  STRING value("untouched");
  EXPECT_TRUE(map.Find("k", value));
  EXPECT_EQ("1", value.GetString());
  EXPECT_TRUE(map.Find("a", value));
  EXPECT_EQ("3", value.GetString());
  // A failed lookup leaves the output as it was, so a caller can preset a default. The key differs
  // in case only.
  value = "untouched";
  EXPECT_FALSE(map.Find("K", value));
  EXPECT_EQ("untouched", value.GetString());

  EXPECT_EQ("k = 1, k = 2, a = 3", map.ToString(", "));
  EXPECT_EQ("k = 1;k = 2;a = 3", map.ToString(";"));

  MapStringStringWrapper copy;
  // An entry of its own shows that assignment replaces the content and does not add to it.
  copy.Add("old", "x");
  copy = map;
  EXPECT_EQ(map.ToString(", "), copy.ToString(", "));
  map.Clear();
  EXPECT_EQ(0, map.Count());
  EXPECT_EQ(3, copy.Count());  // the copy is independent
}

TEST(MapStringVStringWrapperTest, FindEraseAndText) {
  MapStringVStringWrapper map;
  EXPECT_EQ("", map.ToString());
  map.Add("a", {"1", "2"});
  map.Add("b", {});
  map.Add("c", {"3"});
  EXPECT_EQ("a(1, 2), b, c(3)", map.ToString());

  map.Add("k", {"x"});
  map.Add("c", {"4"});
  map.Add("k", {"y"});
  map.Add("k", {"z"});
  EXPECT_EQ(7, map.Count());

  std::vector<STRING> values(1, STRING("stale"));
  EXPECT_TRUE(map.Find("c", values));
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ("3", values[0].GetString());

  // Removes each entry with the key, 7 - 3 = 4. The last two stand side by side, so an erase loop
  // that steps on after removing one would leave the other.
  map.Erase("k");
  EXPECT_EQ(4, map.Count());
  values.assign(1, STRING("kept"));
  EXPECT_FALSE(map.Find("k", values));
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ("kept", values[0].GetString());
  EXPECT_EQ("a(1, 2), b, c(3), c(4)", map.ToString());

  map.Erase("missing");
  EXPECT_EQ(4, map.Count());

  MapStringVStringWrapper copy;
  copy = map;
  map.Clear();
  EXPECT_EQ(0, map.Count());
  EXPECT_EQ("a(1, 2), b, c(3), c(4)", copy.ToString());
}

}  // namespace
