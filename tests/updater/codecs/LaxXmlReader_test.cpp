/*
 * Compares the lax XML reader with tables of inputs and exact results. Whole documents go through
 * laxtest::Walk, which flattens names, attributes, nesting and error text into one string, so a
 * single comparison covers the whole sequence of reader calls. The other tests call the reader or
 * its free functions directly, for what that string cannot show: positions, token kinds, options,
 * return values and bytes. The positions point into the caller's text, so each buffer has to
 * outlive the reader built on it.
 */
#include "updater/helper/LaxXmlReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "tests/updater/codecs/LaxWalk.h"

namespace {

struct WalkCase {
  const char* name;
  std::string input;
  std::string expected;  // the walk's output; "!" and the error text after a throw
};

// Each document is walked the way the updater's parsers walk it; elements
// print as name, attributes, "(" children ")" unless self-closed, and ";".
TEST(LaxXmlReaderTest, WalksDocuments) {
  // The place of "!" tells which call threw. In "a!XML:invalid syntax" the name was already
  // written when GetAttributes threw; with nothing before the "!", ReadStartTag threw; after a
  // ")", ReadEndTag did. In "<r>text<c/><d k='1'/></r>" the inner ReadStartTag meets text and
  // returns non-zero, which ends the children's loop, and ReadEndTag then skips both children up
  // to "</r>", giving "r();".
  const WalkCase cases[] = {
      {"declaration and comments before the root",
       "<?xml version=\"1.0\"?>\n<!-- one -->\n<!--two-->\n<root a=\"1\"><x/></root>", "root a=1(x;);"},
      {"comments and instructions between children", "<r><!--c--><?p x?>\n <x/> <!-- d --><y></y></r>",
       "r(x;y(););"},
      {"text before a child hides the child", "<r>text<c/><d k='1'/></r>", "r();"},
      {"white space and single quotes in attributes", "<a k = 'v'  j\t=\n\"w\" />", "a k=v j=w;"},
      {"duplicate attributes stay in order", "<a k=\"1\" k=\"2\"/>", "a k=1 k=2;"},
      {"attribute glued to the name", "<a k='1'j='2'/>", "a!XML:invalid syntax"},
      {"attribute glued to the element name", "<a\"x\"/>", "a!XML:invalid syntax"},
      {"unquoted value", "<a k=v/>", "a!XML:invalid syntax"},
      {"missing equals sign", "<a k 'v'/>", "a!XML:invalid syntax"},
      {"quote missing before the end of the tag", "<a k='v/>", "a!XML:invalid syntax"},
      {"greater-than inside a value ends the tag", "<a v=\">\"/>", "a!XML:invalid syntax"},
      {"references in a value", "<a v=\"&lt;&#65;&#x42;&amp;\"/>", "a v=<AB&;"},
      {"reference above the basic plane disappears", "<a v=\"x&#x10000;y\"/>", "a v=xy;"},
      {"unknown and bad references stay", "<a v=\"&bogus;&#6A5;\"/>", "a v=&bogus;&#6A5;;"},
      {"references decode to UTF-8", "<a v=\"&#233;&#x20AC;&#x7f;\"/>", "a v=\xC3\xA9\xE2\x82\xAC\x7f;"},
      {"Latin-1 letters in element names", "<na\xE9me\xB7/>", "na\xE9me\xB7;"},
      {"element name cannot start with a high byte", "<\xC0x/>", "!XML:invalid syntax"},
      {"white space before the end tag's close", "<a></a \t\n>", "a();"},
      {"end tag of another element", "<a></b>", "a()!XML:ending tag not found"},
      {"end tag without a name", "<a></ >", "a()!XML:invalid syntax"},
      {"end tag without its close", "<a></a x>", "a()!XML:invalid syntax"},
      {"start tag never closed", "<a b=\"1\"", "!XML:ending tag not found"},
      {"document ends inside a child", "<a><b>", "a(b()!XML:ending tag not found"},
      {"document ends inside skipped content", "<r>text<b><c>x", "r()!XML:ending tag not found"},
      {"document ends in the root's skipped text", "<r>text", "r()!XML:ending tag not found"},
      {"skipped content with a wrong end tag", "<r>t<b></c></r>", "r()!XML:ending tag not found"},
      {"document type inside content", "<r>x<!DOCTYPE y></r>", "r()!XML:invalid entity"},
      {"lone less-than at the end of content", "<r><", "r()!XML:invalid entity"},
      {"digit after less-than inside content", "<r>t<1/></r>", "r()!XML:invalid entity"},
      {"CDATA and nested elements are skipped", "<r>t<![CDATA[<not/>]]><b><c/>x</b><!--z--><?p?></r><s/>",
       "r();s;"},
      {"unterminated comment", "<!-- abc", "!XML:invalid syntax"},
      {"comment without a close after its dashes", "<!-- a -- b", "!XML:invalid syntax"},
      {"comment ends at the first close after its dashes", "<!--x--y><r/>", "r;"},
      {"unterminated instruction", "<?xml version='1.0' ", "!XML:invalid syntax"},
      {"unterminated CDATA in content", "<r>t<![CDATA[abc</r>", "r()!XML:invalid syntax"},
      {"byte-order mark makes the document look empty", "\xEF\xBB\xBF<r/>", ""},
      {"document type before the root", "<!DOCTYPE r><r/>", ""},
      {"text before the root", "hello <r/>", ""},
      {"empty document", "", ""},
      {"only white space", " \r\n\t", ""},
      {"name bytes", "<_a:b-c.d9 x.y:z-1_=\"1\"/>", "_a:b-c.d9 x.y:z-1_=1;"},
      {"slash stops the attributes", "<a k='1' / j='2'>", "a k=1()!XML:ending tag not found"},
      {"siblings at the top", "<a/>\n<b/>", "a;b;"},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, laxtest::Walk(c.input));
  }
}

// Content is skipped without recursion, so a deep tree inside text cannot
// exhaust the stack; the same holds for ReadStartTag with option 2.
TEST(LaxXmlReaderTest, SkipsDeeplyNestedContent) {
  // Recursion would need 200,000 frames here; at only 100 bytes each that is 20 MB, more than the
  // usual 8 MB stack.
  const int depth = 200000;
  std::string nested;
  for (int i = 0; i < depth; ++i) nested += "<a>";
  for (int i = 0; i < depth; ++i) nested += "</a>";
  // The "t" stops the walk of the children at once, so the tree is skipped by ReadEndTag and not
  // descended by WalkLevel.
  EXPECT_EQ("r();", laxtest::Walk("<r>t" + nested + "</r>"));

  std::string doc = nested + "<b/>";
  LAX::XmlReader reader(doc.data(), doc.size());
  LAX::XmlElement element;
  // The skip has to end exactly behind the last "</a>", or the next call would not find "<b/>".
  EXPECT_EQ(0, reader.ReadStartTag(element, LAX::READ_SKIP_ELEMENT));
  EXPECT_EQ(0, reader.ReadStartTag(element, 0));
  EXPECT_EQ("b", element.NameString());
}

// Every truncation of a document that ends after its root's "<U" is an
// error, never a partial success, and never reads past the cut.
TEST(LaxXmlReaderTest, EveryTruncationInsideTheRootFails) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\r\n<!-- index -->\r\n"
      "<Update Date='01012027 1200'>\r\n"
      "  <File Name=\"a&amp;b.avc\" Md5=\"1B2M2Y8AsgTpgAmY7PhCfg==\"/>\r\n"
      "  <Group>text<Skipped><![CDATA[<x>]]></Skipped></Group>\r\n"
      "</Update>";
  // "Skipped" is absent because the text before it ends the walk inside Group, which prints as
  // "Group();".
  EXPECT_EQ("Update Date=01012027 1200(File Name=a&b.avc Md5=1B2M2Y8AsgTpgAmY7PhCfg==;Group(););",
            laxtest::Walk(doc));
  const size_t root = doc.find("<Update");
  for (size_t cut = 0; cut < doc.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string result = laxtest::Walk(doc.data(), cut);
    // At root + 1 the cut leaves a lone "<", which is no start tag and ends the walk quietly. From
    // root + 2 on the reader sees "<U", a tag that has begun, and has to throw.
    if (cut > root + 1) {
      EXPECT_NE(std::string::npos, result.find("!XML:")) << result;
    } else {
      // Shorter cuts may throw, inside the comment for example, or end quietly between two items,
      // so only the absence of the root is checked.
      EXPECT_EQ(std::string::npos, result.find("Update")) << result;
    }
  }
}

// Each text is tried twice on one reader. Without READ_REQUIRED a missing element is the return
// value 1, which ends a loop like WalkLevel's; with it, the same state is an exception.
TEST(LaxXmlReaderTest, RequiredElementThrowsElementExpected) {
  const char* texts[] = {"", "text", "</a>", "<![CDATA[x]]>", "<!DOCTYPE x>"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    LAX::XmlReader reader(text, std::strlen(text));
    LAX::XmlElement element;
    EXPECT_EQ(1, reader.ReadStartTag(element, 0));
    try {
      reader.ReadStartTag(element, LAX::READ_REQUIRED);
      // Reached only when nothing was thrown; the check in the catch block alone would let that
      // pass.
      ADD_FAILURE() << "no exception";
    } catch (const LAX::XmlException& e) {
      EXPECT_STREQ("XML:element expected", e.what());
    }
  }
}

TEST(LaxXmlReaderTest, ElementPositionsAndSkipOption) {
  const std::string doc = "  <outer x='1'><in>t<deep/></in></outer> <next/>";
  LAX::XmlReader reader(doc.data(), doc.size());
  LAX::XmlElement element;
  ASSERT_EQ(0, reader.ReadStartTag(element, 0));
  // Start is the "<" at offset 2, past the leading blanks, and End is one past the ">" at offset
  // 14, so 15.
  EXPECT_EQ(doc.data() + 2, element.Start());
  EXPECT_EQ(doc.data() + doc.find('>') + 1, element.End());
  EXPECT_EQ(doc.data() + 3, element.Name());
  EXPECT_EQ(5u, element.NameLength());
  EXPECT_FALSE(element.IsSelfClosed());
  // The whole child, its content and its end tag are consumed.
  ASSERT_EQ(0, reader.ReadStartTag(element, LAX::READ_REQUIRED | LAX::READ_SKIP_ELEMENT));
  EXPECT_EQ("in", element.NameString());
  EXPECT_EQ(doc.data() + doc.find("</outer>"), reader.Position());
  // A failed ReadStartTag leaves the end tag unread: the next token is still "</outer>", ready for
  // ReadEndTag.
  EXPECT_EQ(1, reader.ReadStartTag(element, 0));
  EXPECT_EQ(LAX::TOKEN_END_TAG, reader.NextTokenKind());
}

// The kind depends on the bytes at the position alone, and an opener counts only when complete:
// "<!--" is a comment, "<!-" is not. White space is not skipped here, so " <a>" is text, although
// ReadStartTag passes over leading blanks. Bytes from 0xC0 up start a name as Latin-1 letters,
// except 0xD7 and 0xF7, the multiplication and division signs.
TEST(LaxXmlReaderTest, NextTokenKind) {
  const struct {
    const char* text;
    int kind;
  } cases[] = {
      {"", LAX::TOKEN_END},
      {"x<a>", LAX::TOKEN_TEXT},
      {" <a>", LAX::TOKEN_TEXT},
      {"<a", LAX::TOKEN_START_TAG},
      {"<_", LAX::TOKEN_START_TAG},
      {"<:", LAX::TOKEN_START_TAG},
      {"<\xC0", LAX::TOKEN_START_TAG},
      {"<\xD7", LAX::TOKEN_OTHER},
      {"<\xF7", LAX::TOKEN_OTHER},
      {"<\xF8", LAX::TOKEN_START_TAG},
      {"</", LAX::TOKEN_END_TAG},
      {"<!--", LAX::TOKEN_COMMENT},
      {"<!-", LAX::TOKEN_OTHER},
      {"<![CDATA[", LAX::TOKEN_CDATA},
      {"<![CDATA", LAX::TOKEN_OTHER},
      {"<?", LAX::TOKEN_PI},
      {"<!D", LAX::TOKEN_OTHER},
      {"<", LAX::TOKEN_OTHER},
      {"<1", LAX::TOKEN_OTHER},
      {"< a", LAX::TOKEN_OTHER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    size_t length = std::strlen(c.text);
    // An exact-size copy: any read past the end is caught by the sanitizer.
    std::unique_ptr<char[]> exact(new char[length + 1]);
    std::memcpy(exact.get(), c.text, length);
    LAX::XmlReader reader(exact.get(), length);
    EXPECT_EQ(c.kind, reader.NextTokenKind());
  }
}

// A result of 1 does not mean that something was decoded: "a & b" and "&ab;" stay as they are and
// give 1, while "&bogus;" and the wrong digit in "&#6A5;" stay and give 0. Decoding is a single
// pass, so "&amp;amp;" becomes "&amp;" and no further. The 20-digit number exceeds 64 bits and
// must be dropped like other large ones, not wrap round to a character.
TEST(LaxXmlReaderTest, DecodeEntities) {
  const struct {
    const char* in;
    const char* out;
    int result;
  } cases[] = {
      {"plain", "plain", 1},
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\"", 1},
      {"a&#65;b&#x42;c&#x6a;&#x6A;", "aAbBcjj", 1},
      {"&#x10000;&#1114112;&#99999999999999999999;", "", 1},
      {"&#0;&#x;&#x0;", "&#0;&#x;&#x0;", 1},
      {"&;&a;", "&;&a;", 1},
      {"&bogus;", "&bogus;", 0},
      {"&ab;&abc;&abcd;", "&ab;&abc;&abcd;", 1},
      {"&#X41;", "&#X41;", 0},
      {"&#6A5;", "&#6A5;", 0},
      {"&#xG1;", "&#xG1;", 0},
      {"a & b", "a & b", 1},
      {"&lt;x&lt", "<x&lt", 1},
      {"x&amp;&amp;amp;", "x&&amp;", 1},
      {"&#233;&#x800;&#xFFFF;", "\xC3\xA9\xE0\xA0\x80\xEF\xBF\xBF", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The prefix shows that the decoded text is appended and what the string held before is kept.
    std::string out = "pre:";
    EXPECT_EQ(c.result, LAX::DecodeEntities(c.in, std::strlen(c.in), out));
    EXPECT_EQ(std::string("pre:") + c.out, out);
  }
}

// The pairs sit on both sides of each change of length: 0x7F is one byte, 0x80 is two, 0x800 is
// three. For 0x80 the lead byte is 0xC0 | (0x80 >> 6) = 0xC2. Above 0xFFFF the count is 0 and
// nothing is appended, which is why such references vanish from attribute values.
TEST(LaxXmlReaderTest, EncodeUtf8Boundaries) {
  const struct {
    unsigned long code_point;
    const char* bytes;
    int count;
  } cases[] = {
      {0x41, "A", 1},         {0x7F, "\x7F", 1},          {0x80, "\xC2\x80", 2},
      {0x7FF, "\xDF\xBF", 2}, {0x800, "\xE0\xA0\x80", 3}, {0xFFFF, "\xEF\xBF\xBF", 3},
      {0x10000, "", 0},       {0x10FFFF, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_point);
    std::string out;
    EXPECT_EQ(c.count, LAX::EncodeUtf8(c.code_point, out));
    EXPECT_EQ(c.bytes, out);
  }
}

// The codes with a text of their own run from 0 down to -6; -7 and 1 lie just outside and share
// the fallback text.
TEST(LaxXmlReaderTest, ErrorTexts) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "XML:OK"},
      {-1, "XML:invalid syntax"},
      {-2, "XML:invalid entity"},
      {-3, "XML:element expected"},
      {-4, "XML:invalid tag name"},
      {-5, "XML:ending tag not found"},
      {-6, "XML:invalid ending tag"},
      {-7, "XML:unknown error"},
      {1, "XML:unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(c.text, LAX::ErrorText(c.code));
    try {
      // Whatever is thrown has to derive from std::exception and carry the same text as ErrorText;
      // another type would escape the catch and fail the test.
      LAX::RaiseError(c.code);
    } catch (const std::exception& e) {
      EXPECT_STREQ(c.text, e.what());
    }
  }
}

}  // namespace
