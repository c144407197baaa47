/*
 * Runs index documents, given as text, through the parser and compares the entries, settings and
 * date that come back, or the logged reason for a refusal. Where only the body matters, a helper
 * wraps it in a dated root, so that a refusal comes from the part under test. Tables of cases
 * cover list splitting, refused values, paths outside the update folder and the smallest accepted
 * entries. The last tests cover documents without entries, elements that are skipped with all they
 * contain, and the limit on nesting.
 */
#include "updater/helper/indexFileXMLParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/updater/helper/IndexTestSupport.h"
#include "tests/updater/helper/RecordingLog.h"

namespace {

// Eight digits, a space and four digits is the accepted form of a date; "2026-02-01" is refused
// further down.
const char kDate[] = "01022026 1530";

// The root made here is level 1, so `body` starts at level 2, which matters to the nesting test.
// Without the date on the root the parse would fail before the body could be judged.
std::string Index(const std::string& body) {
  return std::string("<?xml version=\"1.0\"?>\n<UpdateFiles UpdateDate=\"") + kDate + "\">\n" + body +
         "\n</UpdateFiles>\n";
}

// One document carries two entries: the first sets nearly everything, the second leaves out what
// has a default. Reading both in one parse also shows that values of the first do not leak into
// the second, for example its languages or its optional flag.
TEST(IndexFileXMLParserTest, ReadsEveryAttributeAndChildElement) {
  RecordingLog log;
  IndexParse parse = ParseIndexText(
      Index("<UpdateSettings Name=\"Mode\" Type=\"nobody-knows\" Value=\"7\"/>\n"
            "<LocLang Lang=\"xx\"/>\n"  // before any entry: no effect
            "<FileDescription ApplicationID=\"1337\" ComponentID=\"a,,b\" UpdateType=\"code\""
            " UpdateObligation=\"optional\" Filename=\"scanner.exe\" RelativeSrvPath=\"code\\\\lin\""
            " LocalPath=\"%BaseFolder%/bin\" FileSign=\"SIG\" MD5=\"AAECAwQFBgcICQoLDA0ODw==\""
            " FileSize=\"4096\" FileDate=\"31012026 0000\" Comment=\"c\" ToAppVersion=\"9\""
            " ToCompVersion=\"8\" LocalizationSet6=\"s6\" LocalizationSetHD=\"hd\" Unknown=\"x\">\n"
            "  <FromAppVersion Version=\"1.0\"/><FromAppVersion/>\n"
            "  <FromCompVersion Version=\"2.0\"/>\n"
            "  <LocLang Lang=\"en\"/>\n"
            "  <OS Name=\"Linux\"><Version value=\"2.4\" other=\"x\" value=\"2.6\"/></OS>\n"
            "</FileDescription>\n"
            "<FileDescription Filename=\"daily.avc\" MD5=\"AAAA\" FileSize=\"0\" ComponentID=\"a,\""
            " ComponentID=\"c\"/>\n"
            "<LocLang Lang=\"de\"/>"),  // after the entries: belongs to the last one
      &log);
  // An unknown attribute, an unknown settings type and a language element before the first entry
  // are all tolerated; none of them fails the parse.
  ASSERT_TRUE(parse.ok) << log.All();
  EXPECT_EQ(kDate, parse.date.GetString());
  ASSERT_EQ(1u, parse.settings.size());
  EXPECT_EQ("Mode", parse.settings[0].name.GetString());
  EXPECT_EQ("nobody-knows", parse.settings[0].type.GetString());
  EXPECT_EQ("7", parse.settings[0].value.GetString());

  ASSERT_EQ(2u, parse.files.size());
  const FileInfo& code = parse.files[0];
  EXPECT_EQ("1337", code.m_application.GetString());
  // "a,,b" keeps its empty middle piece, so three components are expected and not two.
  ASSERT_EQ(3u, code.m_components.size());
  EXPECT_EQ("a", code.m_components[0].GetString());
  EXPECT_EQ("", code.m_components[1].GetString());
  EXPECT_EQ("b", code.m_components[2].GetString());
  EXPECT_EQ(kUpdateTypeCode, code.m_type);
  EXPECT_FALSE(code.m_mandatory);
  EXPECT_EQ("scanner.exe", code.m_name.GetString());
  // The document holds two backslashes between "code" and "lin". They become a single slash, and a
  // closing slash is added, so a file name can be appended directly.
  EXPECT_EQ("code/lin/", code.m_relativeUrl.GetString());
  // The path is kept twice: as written, with its variable, and expanded with a closing slash. A
  // change to the expansion must leave the first form alone.
  EXPECT_EQ("%BaseFolder%/bin", code.m_originalPath.GetString());
  EXPECT_EQ("/opt/av/bases/bin/", code.m_localPath.GetString());
  EXPECT_EQ("SIG", code.m_signature.GetString());
  // The attribute is base64 text and the entry holds the decoded bytes, here 0 to 15 in order, so
  // a swapped or lost byte shows at its index.
  ASSERT_EQ(16u, code.m_md5.size());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(i, code.m_md5[i]);
  EXPECT_EQ(4096, code.m_size);
  EXPECT_EQ("31012026 0000", code.m_date.GetString());
  EXPECT_EQ("c", code.m_comment.GetString());
  EXPECT_EQ("9", code.m_toAppVersion.GetString());
  EXPECT_EQ("8", code.m_toCompVersion.GetString());
  EXPECT_EQ("s6", code.m_localizationSet.GetString());
  EXPECT_EQ("hd", code.m_localizationSetHD.GetString());
  // A version element without its attribute still adds an item, an empty one, so the count is two.
  ASSERT_EQ(2u, code.m_fromAppVersions.size());
  EXPECT_EQ("1.0", code.m_fromAppVersions[0].GetString());
  EXPECT_EQ("", code.m_fromAppVersions[1].GetString());
  ASSERT_EQ(1u, code.m_fromCompVersions.size());
  ASSERT_EQ(1u, code.m_languages.size());
  EXPECT_EQ("en", code.m_languages[0].GetString());
  ASSERT_EQ(1u, code.m_os.size());
  EXPECT_EQ("Linux", code.m_os[0].m_name.GetString());
  // The versions come from one element that repeats the `value` attribute: each repetition adds a
  // version, and the attribute `other` between them is ignored. This differs from a repeated
  // ComponentID, where the last one wins.
  ASSERT_EQ(2u, code.m_os[0].m_versions.size());
  EXPECT_EQ("2.6", code.m_os[0].m_versions[1].GetString());

  // Defaults: type base with a log line, the default local path, mandatory;
  // the last ComponentID replaces the earlier list.
  const FileInfo& base = parse.files[1];
  EXPECT_EQ(kUpdateTypeBase, base.m_type);
  EXPECT_TRUE(base.m_mandatory);
  EXPECT_EQ("/", base.m_relativeUrl.GetString());
  EXPECT_EQ("%UpdateRoot%", base.m_originalPath.GetString());
  EXPECT_EQ("/opt/av/bases/", base.m_localPath.GetString());
  // Zero is a valid size; only a missing or malformed one is refused for an entry of this type.
  EXPECT_EQ(0, base.m_size);
  ASSERT_EQ(1u, base.m_components.size());
  EXPECT_EQ("c", base.m_components[0].GetString());
  ASSERT_EQ(1u, base.m_languages.size());
  EXPECT_EQ("de", base.m_languages[0].GetString());
  EXPECT_TRUE(
      log.Has("helper/indexFileXMLParser|9|\tUpdate type is not specified while parsing XML file section - "
              "using 'base' type by default"));
  EXPECT_TRUE(log.Has("\tFilling file entry 'daily.avc' with default local path '/opt/av/bases/'"));
}

// An empty piece is kept at the start and in the middle but dropped at the end: ",a" gives two
// pieces, "a," only one. Blanks belong to the pieces, so " a , b" gives " a " and " b".
TEST(IndexFileXMLParserTest, CommaListsSplitWithoutTrimming) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {"a,,b", {"a", "", "b"}},
      {" a , b", {" a ", " b"}},
  };
  for (const Case& c : cases) {
    std::vector<STRING> pieces = SplitCommaList(c.text);
    std::vector<std::string> texts;
    for (const STRING& piece : pieces) texts.push_back(piece.GetString());
    EXPECT_EQ(c.pieces, texts) << c.text;
  }
}

// Each document fails the whole parse with the logged text.
TEST(IndexFileXMLParserTest, RefusedDocumentsLogTheirReason) {
  // The attributes that satisfy an ordinary entry. A case that adds one bad attribute to them can
  // fail for that attribute alone; the cases on missing or malformed size, check value or name
  // spell out their own set.
  const std::string kOk = " Filename=\"f\" MD5=\"AAAA\" FileSize=\"1\"";
  struct Case {
    std::string document;
    std::string logged;
  } cases[] = {
      {Index("<FileDescription UpdateType=\"Base\"" + kOk + "/>"),
       "Index file parse exception: 'Invalid update type: 'Base', while parsing XML index file'"},
      {"<UpdateFiles><FileDescription" + kOk + "/></UpdateFiles>",
       "Index file parse exception: 'No obligatory date value specified'"},
      {"<UpdateFiles UpdateDate=\"2026-02-01\"/>",
       "Index file parse exception: 'Invalid date format (2026-02-01)'"},
      {Index("<FileDescription Filename=\"f\" MD5=\"AAAA\" FileSize=\"12a\"/>"),
       "non-index file must contain size for consistency check"},
      {Index("<FileDescription Filename=\"f\" MD5=\"AAAA\"/>"),
       "non-index file must contain size for consistency check"},
      {Index("<FileDescription Filename=\"f\" FileSize=\"1\"/>"),
       "non-index file must contain either signature or md5 for consistency check"},
      {Index("<FileDescription UpdateType=\"desc\" Filename=\"f\" MD5=\"AAAA\" FileSize=\"1\"/>"),
       "index file must contain either signature or date for consistency check"},
      {Index("<FileDescription MD5=\"AAAA\" FileSize=\"1\"/>"),
       "Index file parse exception: 'File name is not specified while parsing XML file section'"},
      {Index("<FileDescription UpdateObligation=\"must\"" + kOk + "/>"),
       "'Wrong obligation value: 'must', while parsing XML index file'"},
      {Index("<FileDescription LocalPath=\"\"" + kOk + "/>"),
       "'Empty Local Path while parsing XML index file'"},
      {Index("<FileDescription FileDate=\"yesterday\"" + kOk + "/>"), "'Invalid date format (yesterday)'"},
      {Index("<UpdateSettings Name=\"Mode\" Value=\"\"/>"),
       "'UpdateSettings' value is not specified: 'Mode', while parsing XML index file"},
      {Index("<UpdateSettings Type=\"t\" Value=\"v\"/>"),
       "'UpdateSettings' variable name is not specified: '', while parsing XML index file"},
      {"<UpdateFiles UpdateDate=\"01022026 1530\"><FileDescription" + kOk + ">",
       "Index file XML parse exception: 'XML:ending tag not found'"},
  };
  // The expected texts are fragments of the log. A size of "12a" gives the same reason as no size
  // at all, and "Base" is refused because type names are compared with their case. An index entry
  // needs a signature or a date; an MD5 does not replace them.
  for (const Case& c : cases) {
    RecordingLog log;
    IndexParse parse = ParseIndexText(c.document, &log);
    EXPECT_FALSE(parse.ok) << c.document;
    EXPECT_TRUE(log.Has(c.logged)) << c.document << "\n" << log.All();
  }
}

// Names and paths that would leave their folders are malformed entries.
TEST(IndexFileXMLParserTest, HostileNamesAndPathsFailTheParse) {
  // Completes each entry with a valid check value and size, leaving the name or path as the only
  // cause of refusal.
  const std::string kRest = " MD5=\"AAAA\" FileSize=\"1\"";
  struct Case {
    std::string attributes;
    std::string logged;
  } cases[] = {
      {"Filename=\".\"", "Invalid file name '.'"},
      {"Filename=\"..\"", "Invalid file name '..'"},
      {"Filename=\"../scanner.exe\"", "Invalid file name '../scanner.exe'"},
      {"Filename=\"sub/scanner.exe\"", "Invalid file name 'sub/scanner.exe'"},
      {"Filename=\"sub\\scanner.exe\"", "Invalid file name 'sub\\scanner.exe'"},
      {"Filename=\"a&#10;b\"", "Invalid file name 'a\\x0Ab'"},  // written escaped in the log
      {"Filename=\"f\" RelativeSrvPath=\"../../etc\"", "Invalid relative server path '../../etc'"},
      {"Filename=\"f\" RelativeSrvPath=\"bases\\..\\..\"", "Invalid relative server path"},
      {"Filename=\"f\" RelativeSrvPath=\"bases&#9;x\"", "Invalid relative server path"},
      {"Filename=\"f\" LocalPath=\"%UpdateRoot%/../../etc\"",
       "Local path '/opt/etc/' of file 'f' lies outside"},
      {"Filename=\"f\" LocalPath=\"/etc/cron.d\"", "Local path '/etc/cron.d/' of file 'f' lies outside"},
      {"Filename=\"f\" LocalPath=\"relative/bases\"", "lies outside '/opt/av/bases/'"},
  };
  // Local paths are judged after expansion and after resolving "..": with the root at
  // /opt/av/bases/, "%UpdateRoot%/../../etc" climbs two folders and becomes /opt/etc/, outside the
  // root. Backslashes count as separators too, so "bases\..\.." is caught like its form with
  // slashes.
  for (const Case& c : cases) {
    RecordingLog log;
    IndexParse parse = ParseIndexText(Index("<FileDescription " + c.attributes + kRest + "/>"), &log);
    EXPECT_FALSE(parse.ok) << c.attributes;
    EXPECT_TRUE(log.Has("Index file parse exception: '")) << log.All();
    EXPECT_TRUE(log.Has(c.logged)) << c.attributes << "\n" << log.All();
    // The name with `&#10;` holds a real line break once it is decoded. Logged raw, it would let a
    // document start a log line of its own.
    for (const std::string& line : log.lines) EXPECT_EQ(std::string::npos, line.find('\n')) << line;
  }
  // Sound neighbours of the refused values are read.
  RecordingLog log;
  // Two dots are refused only as a whole path component, so "..scanner" and "a..b" pass. A ".."
  // that stays inside the root is resolved: x/../y becomes y.
  IndexParse parse = ParseIndexText(
      Index(
          "<FileDescription Filename=\"..scanner\" RelativeSrvPath=\"a..b/c\" LocalPath=\"%UpdateRoot%/x/../y\"" +
          kRest + "/>"),
      &log);
  ASSERT_TRUE(parse.ok) << log.All();
  EXPECT_EQ("/opt/av/bases/y/", parse.files[0].m_localPath.GetString());
}

// The least each type needs: an index entry gets by with a signature or a date and reports a size
// of -1 when none is given. For the other types both ends of the size range are read, 0 and
// 2147483647, the largest 32-bit signed value.
TEST(IndexFileXMLParserTest, AcceptedEntryCombinations) {
  struct Case {
    std::string entry;
    int type;
    int size;
  } cases[] = {
      {"UpdateType=\"desc\" Filename=\"i.xml\" FileSign=\"S\"", kUpdateTypeIndex, -1},  // no size needed
      {"UpdateType=\"desc\" Filename=\"i.xml\" FileDate=\"01012026 0000\"", kUpdateTypeIndex, -1},
      {"UpdateType=\"patch\" Filename=\"p\" FileSign=\"S\" FileSize=\"0\"", kUpdateTypePatch, 0},
      {"UpdateType=\"base\" Filename=\"b\" MD5=\"AAAA\" FileSize=\"2147483647\"", kUpdateTypeBase,
       2147483647},
  };
  for (const Case& c : cases) {
    RecordingLog log;
    IndexParse parse = ParseIndexText(Index("<FileDescription " + c.entry + "/>"), &log);
    ASSERT_TRUE(parse.ok) << c.entry << "\n" << log.All();
    ASSERT_EQ(1u, parse.files.size());
    EXPECT_EQ(c.type, parse.files[0].m_type);
    EXPECT_EQ(c.size, parse.files[0].m_size);
  }
}

// A document without any element is an empty index and no error, and its date stays empty. The
// obligatory date is asked for only once an UpdateFiles root appears. These parses also run
// without a log.
TEST(IndexFileXMLParserTest, DocumentsWithoutEntries) {
  const char* documents[] = {"", "<?xml version=\"1.0\"?>", "<!-- nothing --> text only"};
  for (const char* document : documents) {
    IndexParse parse = ParseIndexText(document, nullptr);
    EXPECT_TRUE(parse.ok) << document;
    EXPECT_TRUE(parse.files.empty());
    EXPECT_EQ("", parse.date.GetString());
  }
}

// Skipping must end exactly at the wrapper's own end tag. Stopping early would read hidden
// entries, and stopping late would lose the entry that follows.
TEST(IndexFileXMLParserTest, UnrecognisedElementsHideTheirContent) {
  const std::string entry = "<FileDescription Filename=\"f\" MD5=\"AAAA\" FileSize=\"1\"/>";
  // Inside a wrapper of another name the entry is ignored.
  IndexParse wrapped = ParseIndexText(Index("<Wrapper>" + entry + "</Wrapper>"), nullptr);
  EXPECT_TRUE(wrapped.ok);
  EXPECT_TRUE(wrapped.files.empty());
  // After the wrapper has ended, reading goes on.
  IndexParse after = ParseIndexText(Index("<Wrapper><Inner/></Wrapper>" + entry), nullptr);
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(1u, after.files.size());
  // An element nested in one of the same name keeps the walk in step, so the
  // entry that follows is still read.
  IndexParse nested =
      ParseIndexText(Index("<Wrapper><Wrapper><Wrapper/></Wrapper></Wrapper>" + entry), nullptr);
  EXPECT_TRUE(nested.ok);
  EXPECT_EQ(1u, nested.files.size());
  // An unrecognised root hides everything.
  IndexParse root = ParseIndexText("<Other>" + Index(entry) + "</Other>", nullptr);
  // The hidden part is itself a complete index with an entry, yet the parse succeeds with no
  // files, so a caller cannot tell from the flag alone that anything was read.
  EXPECT_TRUE(root.ok);
  EXPECT_TRUE(root.files.empty());
}

TEST(IndexFileXMLParserTest, NestingLimit) {
  // The root is level 1; the element at level 20 must be an empty-element tag.
  RecordingLog log;
  // Both forms mean the same in XML, but at level 20 only the empty-element tag passes; a separate
  // start and end tag there is already too deep. The 2 matches the level at which the body starts.
  EXPECT_TRUE(ParseIndexText(Index(NestedToLevel20(2, "<Deep/>")), &log).ok) << log.All();
  EXPECT_FALSE(ParseIndexText(Index(NestedToLevel20(2, "<Deep></Deep>")), &log).ok);
  EXPECT_TRUE(log.Has("helper/indexFileXMLParser|9|Parse error: too deep XML structure"));
  // A very deep document is refused without exhausting the stack.
  std::string deep;
  // 100000 open tags against a limit of 20: the parse has to give up near the top, since
  // descending one call per level could use up the stack.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_FALSE(ParseIndexText(Index(deep), nullptr).ok);
}

}  // namespace
