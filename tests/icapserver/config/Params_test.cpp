/*
 * Checks the QVPARAM parameter tree through its public calls. Most tests build a tree from compact
 * text with Parse, change it and compare what Dump prints, so one string comparison covers names,
 * order, nesting and values together. Expected failures go through ErrorCode, often followed by
 * another Dump to show that the failed call changed nothing. The tests share no trees, so their
 * order does not matter.
 */
#include "icapserver/config/Params.h"

#include <gtest/gtest.h>

#include "tests/icapserver/config/ConfigTestUtil.h"

using configtest::Dump;
using configtest::Parse;

namespace {

// Gives the code of a thrown QVPARAM::Error, or -1 when the call returns normally, so a missing
// throw shows up as a wrong number. Other exception types are not caught here.
int ErrorCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const QVPARAM::Error& e) {
    return e.code;
  }
  return -1;
}

// A value class with a tag that the copy rule does not know.
class OddValue : public QVPARAM::Value {
 public:
  OddValue() : QVPARAM::Value(1) {}
  QVPARAM::Value* NewVal() const override { return new OddValue; }
};

TEST(ParamsTest, NamesAreInUnsignedByteOrderAndAppended) {
  QVPARAM::Params p;
  // Byte 0xE9 is 233 unsigned but -23 as a signed char, so it comes last only under an unsigned
  // comparison. Capitals (B is 0x42) precede small letters (a is 0x61), and a comes before the
  // longer ab.
  for (const char* name : {"b", "B", "a", "ab", "\xe9", "Z"})
    p.AddParam(name, QVPARAM::StringValue("v"), true);
  // The vector starts with two entries to show that names are added behind them.
  std::vector<std::string> names = {"first", "second"};
  p.GetParamsNames(names);
  EXPECT_EQ((std::vector<std::string>{"first", "second", "B", "Z", "a", "ab", "b", "\xe9"}), names);
}

TEST(ParamsTest, StrictAndSilentLookupsAddsAndRemovals) {
  QVPARAM::Params p = Parse("{a='1'}");
  // Silent add of an existing name keeps the old value.
  p.AddParam("a", QVPARAM::StringValue("2"), false);
  EXPECT_EQ("{a='1'}", Dump(p));
  EXPECT_EQ(QVPARAM::Error::EXISTS, ErrorCode([&] { p.AddParam("a", QVPARAM::StringValue("3"), true); }));
  EXPECT_EQ("{a='1'}", Dump(p));

  EXPECT_EQ(nullptr, p.GetParam("x", false));
  EXPECT_EQ(QVPARAM::Error::NOT_FOUND, ErrorCode([&] { p.GetParam("x", true); }));
  p.DelParam("x", false);
  EXPECT_EQ(QVPARAM::Error::NOT_FOUND, ErrorCode([&] { p.DelParam("x", true); }));
  EXPECT_TRUE(p.DoesExist("a"));
  EXPECT_FALSE(p.DoesExist("A"));
  p.DelParam("a", true);
  EXPECT_EQ("{}", Dump(p));
}

TEST(ParamsTest, HandedOutValuesAreTheStoredOnes) {
  QVPARAM::Params p = Parse("{s={x='1'}}");
  QVPARAM::ParamsValue* s = static_cast<QVPARAM::ParamsValue*>(p.GetParam("s", true));
  static_cast<QVPARAM::StringValue*>(s->GetValue().GetParam("x", true))->SetValue("2");
  // This add reaches the stored section only because GetValue hands out a reference; a copy would
  // lose it.
  s->GetValue().AddParam("y", QVPARAM::StringValue("3"), true);
  EXPECT_EQ("{s={x='2',y='3'}}", Dump(p));
}

TEST(ParamsTest, CopiesAreDeep) {
  QVPARAM::Params source = Parse("{s={t={x='1'}},l=['a',{k='v'}]}");
  QVPARAM::Params copy(source);
  EXPECT_EQ(Dump(source), Dump(copy));
  // Goes two sections deep into the copy, since a copy that shared its inner sections would pass a
  // check of the top level alone.
  QVPARAM::Params& t =
      static_cast<QVPARAM::ParamsValue*>(
          static_cast<QVPARAM::ParamsValue*>(copy.GetParam("s", true))->GetValue().GetParam("t", true))
          ->GetValue();
  static_cast<QVPARAM::StringValue*>(t.GetParam("x", true))->SetValue("changed");
  static_cast<QVPARAM::ArrayValue*>(copy.GetParam("l", true))->SetAt(0, QVPARAM::StringValue("z"));
  EXPECT_EQ("{l=['a',{k='v'}],s={t={x='1'}}}", Dump(source));
  EXPECT_EQ("{l=['z',{k='v'}],s={t={x='changed'}}}", Dump(copy));

  QVPARAM::ParamsValue section_value(source);
  std::unique_ptr<QVPARAM::Value> again(section_value.NewVal());
  EXPECT_EQ(QVPARAM::TYPE_PARAMS, again->GetType());
  EXPECT_EQ(Dump(source), Dump(again.get()));

  // The entry old must vanish: assignment replaces the content and does not merge as Split does.
  QVPARAM::Params assigned = Parse("{old='1'}");
  assigned = source;
  EXPECT_EQ(Dump(source), Dump(assigned));
}

TEST(ParamsTest, UnknownTagsAreRefusedAndChangeNothing) {
  OddValue odd;
  QVPARAM::Params p = Parse("{a='1'}");
  EXPECT_EQ(QVPARAM::Error::BAD_TYPE, ErrorCode([&] { p.AddParam("b", odd, true); }));
  EXPECT_EQ("{a='1'}", Dump(p));
  QVPARAM::ArrayValue list;
  EXPECT_EQ(QVPARAM::Error::BAD_TYPE, ErrorCode([&] { list.AddValue(odd); }));
  EXPECT_EQ(0u, list.GetSize());
}

TEST(ParamsTest, ListSlotsAndSizes) {
  QVPARAM::ArrayValue list;
  for (const char* t : {"x", "y", "z"}) list.AddValue(QVPARAM::StringValue(t));
  EXPECT_EQ(QVPARAM::Error::BAD_INDEX, ErrorCode([&] { list.GetAt(3); }));
  EXPECT_EQ(QVPARAM::Error::BAD_INDEX, ErrorCode([&] { list[3]; }));
  EXPECT_EQ(QVPARAM::Error::BAD_INDEX, ErrorCode([&] { list.SetAt(3, QVPARAM::StringValue("w")); }));
  EXPECT_EQ("['x','y','z']", Dump(&list));
  list.SetAt(1, QVPARAM::StringValue("Y"));
  EXPECT_EQ("Y", std::string(static_cast<QVPARAM::StringValue*>(list[1])->GetValue()));

  // Kept across the next two resizes and compared by address: growing to 5 and shrinking to 1 must
  // not recreate slot 0.
  QVPARAM::StringValue* first = static_cast<QVPARAM::StringValue*>(list.GetAt(0));
  list.SetSize(5);
  EXPECT_EQ("['x','Y','z',-,-]", Dump(&list));
  list.SetSize(1);
  EXPECT_EQ(first, list.GetAt(0));  // slot 0 untouched
  EXPECT_EQ("['x']", Dump(&list));
  list.SetSize(0);
  EXPECT_EQ(0u, list.GetSize());
}

TEST(ParamsTest, StringValuesKeepTheirTag) {
  QVPARAM::StringValue s("abc");
  EXPECT_EQ(QVPARAM::TYPE_STRING, s.GetType());
  s = "def";
  EXPECT_STREQ("def", s.GetValue());
  QVPARAM::StringValue other("ghi");
  s = other;
  EXPECT_STREQ("ghi", s.GetValue());
  EXPECT_EQ(QVPARAM::TYPE_ARRAY, QVPARAM::ArrayValue().GetType());
  EXPECT_EQ(QVPARAM::TYPE_PARAMS, QVPARAM::ParamsValue().GetType());
}

// Values of the same name merge only when both are sections, also in nested sections; otherwise
// the source's value takes the place of the old one. In the case with g, a stays '1', b becomes
// '3' and c is added.
TEST(ParamsTest, SplitMergesSectionsAndReplacesTextsAndLists) {
  struct Case {
    const char* destination;
    const char* source;
    const char* merged;
  } cases[] = {
      {"{a='1',l=['x','y'],s={x='1'}}", "{a='2',s={y='2'},t={z='3'}}",
       "{a='2',l=['x','y'],s={x='1',y='2'},t={z='3'}}"},
      {"{l=['x','y']}", "{l='z'}", "{l='z'}"},
      {"{l='z'}", "{l=['x','y']}", "{l=['x','y']}"},
      {"{s={x='1'}}", "{s='text'}", "{s='text'}"},
      {"{s={g={a='1',b='2'}}}", "{s={g={b='3',c={d='4'}}}}", "{s={g={a='1',b='3',c={d='4'}}}}"},
      {"{}", "{s={x='1'}}", "{s={x='1'}}"},
      {"{s={x='1'}}", "{}", "{s={x='1'}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.destination) + " <- " + c.source);
    QVPARAM::Params destination = Parse(c.destination);
    const QVPARAM::Params source = Parse(c.source);
    destination.Split(source);
    EXPECT_EQ(c.merged, Dump(destination));
    // The source texts above list their names in sorted order, so Dump gives back the same text if
    // Split left the source alone.
    EXPECT_EQ(c.source, Dump(source));
  }
}

TEST(ParamsTest, SplitCopiesSoTheSourceCanGo) {
  QVPARAM::Params destination;
  {
    QVPARAM::Params source = Parse("{s={x='1'},l=['a']}");
    destination.Split(source);
  }
  EXPECT_EQ("{l=['a'],s={x='1'}}", Dump(destination));
}

}  // namespace
