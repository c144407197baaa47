#include "icapserver/config/ConfigIni.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "icapserver/config/ConfigError.h"
#include "tests/icapserver/config/ConfigTestUtil.h"
#include "tests/support/TestSupport.h"

using configtest::Dump;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Reads `text` as one INI file and returns the tree's text form, or the
// error as "ConfigError <code> [<section>] <key>: <text>" / "QVPARAM <code>",
// followed by " / " and the tree as far as it was filled.
// Runs `read`, which fills `tree`, and returns the tree's text form or the
// error as "ConfigError <code> [<section>] <key>: <text>" / "QVPARAM <code>",
// followed by " / " and the tree as far as it was filled.
template <class Read>
std::string TreeOutcome(const QVPARAM::Params& tree, Read read) {
  try {
    read();
  } catch (const MoxConfig::ConfigError& e) {
    return "ConfigError " + std::to_string(e.code) + " [" + e.section + "] " + e.key + ": " + e.text + " / " +
           Dump(tree);
  } catch (const QVPARAM::Error& e) {
    return "QVPARAM " + std::to_string(e.code) + " / " + Dump(tree);
  }
  return Dump(tree);
}

// Reads `text` as one INI file and returns its outcome; reading the same text
// from memory must give the same.
std::string ReadIni(const std::string& text) {
  TempDir dir;
  const std::string path = dir.file("c.ini");
  WriteFile(path, text);
  MoxConfig::ConfigIni ini(path.c_str());
  const std::string from_file = TreeOutcome(*ini.GetParams(), [&ini] { ini.Load(); });
  MoxConfig::ConfigIni reader("unused");
  QVPARAM::Params tree;
  EXPECT_EQ(from_file, TreeOutcome(tree, [&] { reader.ReadText(text, &tree); }));
  return from_file;
}

TEST(ConfigIniTest, Dialect) {
  struct Case {
    const char* name;
    std::string file;
    std::string tree;
  } cases[] = {
      {"comments only in column 1", "[s]\n# x = 1\n; y = 1\n  # z = 1\n\t;w=2\n", "{s={# z='1',;w='2'}}"},
      {"header trimmed and lower-cased", "[ Icapserver.Network ]\nMaxChildren = 10\n",
       "{icapserver.network={maxchildren='10'}}"},
      {"text after the bracket joins", "[abc]def\nk=v\n", "{abcdef={k='v'}}"},
      {"only the first bracket goes", "[a]]\nk=v\n", "{a]={k='v'}}"},
      {"header without bracket ignored", "[a]\n[abc\nk=v\n", "{a={k='v'}}"},
      {"empty value", "[s]\nkey=\n", "{s={key=''}}"},
      {"later equals signs belong to the value", "[s]\nkey = a=b\n", "{s={key='a=b'}}"},
      {"quotes removed", "[s]\na = \"x y\"\nb = a\"b\"c\nc = \" x \"\n", "{s={a='x y',b='abc',c=' x '}}"},
      {"value keeps its case", "[S]\nK = MiXed\n", "{s={k='MiXed'}}"},
      {"no key stores nothing but opens the section", "[s]\n=value\n", "{s={}}"},
      {"line without equals ignored", "[s]\njust words\n\n   \n", "{s={}}"},
      {"keys before any header", "k = 1\n[s]\n", "{={k='1'},s={}}"},
      {"repeated key becomes a list", "[s]\nk = 1\nk = 2\nk = 3\n", "{s={k=['1','2','3']}}"},
      {"section continued by a later header", "[a]\nk = 1\n[b]\n[a]\nk = 2\n", "{a={k=['1','2']},b={}}"},
      {"nested group alone", "[a:b]\n", "{a={b={}}}"},
      {"three levels", "[a:b:c]\nk=v\n", "{a={b={c={k='v'}}}}"},
      {"header finds a nested section first", "[b:c]\nx=1\n[c]\ny=2\n", "{b={c={x='1',y='2'}}}"},
      {"nested section found before a later root section", "[c]\n[b:c]\nx=1\n[c]\ny=2\n",
       "{b={c={x='1',y='2'}},c={}}"},
      {"empty parts of a header", "[a:]\nk=1\n[]\nt=2\n", "{a={={k='1',t='2'}}}"},
      {"a later section that sorts first takes the name over", "[c]\nk=1\n[a:c]\n[c]\nk=2\n",
       "{a={c={k='2'}},c={k='1'}}"},
      {"a name is sought below the part before it", "[b:x]\n[a:c]\n[b:c]\nk=1\n[b:x:c]\nk=2\n",
       "{a={c={}},b={c={k='1'},x={c={k='2'}}}}"},
      {"CRLF lines", "[s]\r\nk = v\r\n", "{s={k='v'}}"},
      {"last line without newline", "[s]\nk = v", "{s={k='v'}}"},
      {"byte-order mark hides the first header", "\xef\xbb\xbf[s]\nk=v\n", "{={k='v'}}"},
      {"empty file", "", "{}"},
      {"comments only", "# a\n; b\n", "{}"},
      {"text ends at NUL", std::string("[s]\nk = ab\0cd\n", 15), "{s={k='ab'}}"},
      {"key names a group", "[a:b]\n[a]\nb = 1\n",
       "ConfigError 2 [a] b: bad value type in array / {a={b={}}}"},
      {"header names a key", "[a]\nb = 1\n[a:b]\n", "QVPARAM 3 / {a={b='1'}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tree, ReadIni(c.file));
  }
}

TEST(ConfigIniTest, LongLinesAreReadWholeOrRefusedWithTheirKey) {
  // A 1500-byte line is read whole: its tail never becomes a line of its own,
  // even when the 1024th byte would have started a comment or a key.
  for (const std::string tail : {"#x = 1", "x = 1"}) {
    std::string value = std::string(1019, 'v') + tail;  // "k = " + 1019 bytes: tail at byte 1024
    value += std::string(1500 - 4 - value.size(), 'w');
    EXPECT_EQ("{s={k='" + value + "'}}", ReadIni("[s]\nk = " + value + "\n"));
  }
  const std::string long_value = std::string(1100, 'a') + "=b";
  EXPECT_EQ("{s={k='" + long_value + "',next='1'}}", ReadIni("[s]\nk=" + long_value + "\nnext=1\n"));

  // Up to the reader's limit a line is read whole; past it the line is an
  // error that names the key.
  const std::string limit = "k=" + std::string(MoxConfig::ConfigIni::kMaxLineLength - 2, 'x');
  EXPECT_EQ("{s={k='" + limit.substr(2) + "'}}", ReadIni("[s]\n" + limit + "\n"));
  EXPECT_EQ("ConfigError 2 [s] k: value is too long / {s={}}", ReadIni("[s]\n" + limit + "x\n"));
  const std::string huge(MoxConfig::ConfigIni::kMaxLineLength + 10, 'x');
  EXPECT_EQ("ConfigError 2 [s] k: value is too long / {s={a='1'}}",
            ReadIni("[s]\na=1\nK = " + huge + "\nb=2\n"));
  EXPECT_EQ("ConfigError 2 [s] : line is too long / {s={}}", ReadIni("[s]\n" + huge + "\n"));
}

TEST(ConfigIniTest, DeepNestingIsRefused) {
  std::string header = "[g";
  for (unsigned i = 0; i < MoxConfig::ConfigIni::kMaxDepth; ++i) header += ":g";
  const std::string result = ReadIni(header + "]\nk=v\n");
  EXPECT_EQ(0u, result.find("ConfigError 2 [" + header.substr(1) + "] : section is nested too deeply"))
      << result;
  // Each header may continue a nested section, so depth grows over lines too.
  std::string lines = "[s0]\n";
  for (unsigned i = 0; i <= MoxConfig::ConfigIni::kMaxDepth; ++i) {
    lines += "[s" + std::to_string(i) + ":s" + std::to_string(i + 1) + "]\n";
  }
  EXPECT_EQ(0u, ReadIni(lines).find("ConfigError 2 ")) << ReadIni(lines);
}

TEST(ConfigIniTest, LaterFilesAreLaidOverEarlierOnes) {
  TempDir dir;
  WriteFile(dir.file("1.ini"), "[s]\na = 1\nb = 2\nl = x\nl = y\n[t]\nk = 1\n");
  WriteFile(dir.file("2.ini"), "[s]\na = 3\nc = 4\nl = z\n[s:g]\nk = 5\n");
  MoxConfig::ConfigIni ini(std::vector<std::string>{dir.file("1.ini"), dir.file("2.ini")});
  ini.Load();
  EXPECT_EQ("{s={a='3',b='2',c='4',g={k='5'},l='z'},t={k='1'}}", Dump(*ini.GetParams()));
}

TEST(ConfigIniTest, FilesThatCannotBeReadAreCode7) {
  TempDir dir;
  WriteFile(dir.file("ok.ini"), "[s]\nk=v\n");
  struct Case {
    std::vector<std::string> paths;
    std::string text;
    std::string tree;
  } cases[] = {
      {{dir.file("missing.ini")}, "Cannot open " + dir.file("missing.ini"), "{}"},
      {{dir.path()}, "Cannot open " + dir.path(), "{}"},
      // A failing later file is not merged; the first one's tree stays.
      {{dir.file("ok.ini"), dir.file("missing.ini")},
       "Cannot open " + dir.file("missing.ini"),
       "{s={k='v'}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MoxConfig::ConfigIni ini(c.paths);
    try {
      ini.Load();
      ADD_FAILURE() << "loaded";
    } catch (const MoxConfig::ConfigError& e) {
      EXPECT_EQ(7, e.code);
      EXPECT_EQ("", e.section);
      EXPECT_EQ("", e.key);
      EXPECT_EQ(c.text, e.text);
    }
    EXPECT_EQ(c.tree, Dump(*ini.GetParams()));
  }
}

// Reading resolves headers through an index of the sections; store_section
// resolves every line by searching the tree. Generated files whose names recur
// at every depth must come out the same both ways, errors included, also when
// the text is read in two parts into one tree.
TEST(ConfigIniTest, ReadingAgreesWithTheTreeSearch) {
  const char* const names[] = {"a", "b", "c", "", "ab", "ba"};
  unsigned seed = 12345;
  auto next = [&seed](unsigned bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  for (int file = 0; file < 300; ++file) {
    SCOPED_TRACE("file " + std::to_string(file));
    std::vector<std::string> lines;
    const unsigned count = 5 + next(40);
    for (unsigned i = 0; i < count; ++i) {
      if (next(3) == 0) {
        std::string header = names[next(6)];
        for (unsigned depth = next(4); depth > 0; --depth) header += std::string(":") + names[next(6)];
        lines.push_back("[" + header + "]");
      } else {
        // Keys from a set that meets the section names now and then.
        lines.push_back(std::string(next(8) == 0 ? "c" : next(2) == 0 ? "k" : "m") + " = " +
                        std::to_string(i));
      }
    }
    const unsigned split = next(count + 1);

    MoxConfig::ConfigIni reader("unused");
    QVPARAM::Params read;
    const std::string by_index = TreeOutcome(read, [&] {
      std::string first, second;
      for (unsigned i = 0; i < count; ++i) (i < split ? first : second) += lines[i] + "\n";
      reader.ReadText(first, &read);
      reader.ReadText(second, &read);
    });

    MoxConfig::ConfigIni searcher("unused");
    QVPARAM::Params searched;
    const std::string by_search = TreeOutcome(searched, [&] {
      std::string section;
      for (unsigned i = 0; i < count; ++i) {
        if (i == split) section.clear();
        const std::string& line = lines[i];
        if (line[0] == '[') {
          section = line.substr(1, line.size() - 2);
          searcher.store_section(section, "", "", &searched);
        } else {
          const std::string::size_type eq = line.find(" = ");
          searcher.store_section(section, line.substr(0, eq), line.substr(eq + 3), &searched);
        }
      }
    });
    ASSERT_EQ(by_search, by_index);
  }
}

TEST(ConfigIniTest, StoreSectionAndLookupDirectly) {
  MoxConfig::ConfigIni ini("unused");
  QVPARAM::Params root;
  ini.store_section("a:b", "k", "1", &root);
  ini.store_section("a:b", "k", "2", &root);
  ini.store_section("", "top", "v", &root);
  EXPECT_EQ("{={top='v'},a={b={k=['1','2']}}}", Dump(root));
  QVPARAM::Params* b = ini.get_params(&root, "b");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ("{k=['1','2']}", Dump(*b));
  EXPECT_EQ(nullptr, ini.get_params(&root, "k"));
  QVPARAM::Params* created = ini.create_params_section(b, "c");
  created->AddParam("x", QVPARAM::StringValue("y"), true);
  EXPECT_EQ("{={top='v'},a={b={c={x='y'},k=['1','2']}}}", Dump(root));
  EXPECT_THROW(ini.create_params_section(b, "k"), QVPARAM::Error);
}

}  // namespace
