/*
 * Runs LoadConfig on generated ini files and checks its status, its message and the process-wide
 * Config it leaves behind. The fixture builds one acceptable text inside a temporary folder; a
 * test edits that text, and Load writes it to disk and passes the path to the loader. Refused
 * texts must yield a non-zero status and an empty Config, accepted ones status 0 and a filled one.
 * Loops that edit the text put the saved copy back after each case, so that edits do not pile up.
 */
#include "icapserver/server/Entry.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "icapserver/server/Globals.h"
#include "tests/support/TestSupport.h"

namespace IcapServer {
namespace {

// Changes the first occurrence only. A word that is not found fails the test, but the assertion
// returns from this helper alone, so the caller goes on with the text unchanged.
void Replace(std::string& text, const std::string& word, const std::string& value) {
  const size_t at = text.find(word);
  ASSERT_NE(std::string::npos, at) << word;
  text.replace(at, word.size(), value);
}

// A configuration with every mandatory key; `edit` changes its text.
class LoadConfigTest : public ::testing::Test {
 protected:
  // The user and group are those of the running process, so both names exist on the machine. The
  // tmp folder is created first because a missing temppath is refused with status 30. The text has
  // no filter section and ends in a newline, so a test can append a whole section to it.
  LoadConfigTest() {
    mkdir(dir_.file("tmp").c_str(), 0700);
    const passwd* user = getpwuid(geteuid());
    const group* group = getgrgid(getegid());
    text_ = "[options]\nuser = " + std::string(user->pw_name) + "\ngroup = " + group->gr_name +
            "\n[locale]\ndateformat = %d-%m-%Y\ntimeformat = %H:%M:%S\n"
            "[path]\ntemppath = " +
            dir_.file("tmp") + "\nbasespath = " + dir_.path() +
            "\n[icapserver.network]\nlistenaddress = 127.0.0.1:1344\ntimeout = 30\n"
            "[icapserver.process]\nmaxchildren = 3\nidlechildren = 1\nmaxreqsperchild = 0\n"
            "[icapserver.protocol]\nallow204 = yes\npreviewsize = 0\nanswermode = partial\nmaxconnections = 10\n"
            "maxsenddelaytime = 10\n"
            "[icapserver.path]\npidfile = " +
            dir_.file("pid") + "\ncorepath = \n[icapserver.report]\nappend = yes\nreportlevel = 4\nreportfilename = " +
            dir_.file("log") +
            "\n[icapserver.groups]\nurl = .*\nclientip = .*\npriority = 0\n"
            "[icapserver.engine.options]\nscanpacked = yes\nscanarchives = yes\nscanmailbases = yes\ncure = no\n"
            "scanmailplain = yes\nuseheuristic = yes\n"
            "[icapserver.actions]\ncorruptedaction = skip\ninfectedaction = deny\nsuspiciousaction = deny\n"
            "protectedaction = skip\nerroraction = skip\nwarningaction = deny\ncuredaction = skip\n"
            "baseserroraction = deny\n[icapserver.notify]\nnotifytemplatedir = " +
            dir_.path() + "\n";
  }
  // Config outlives the fixture, so it is emptied here to keep one test's configuration out of the
  // next.
  ~LoadConfigTest() override { Config.reset(); }

  // The loader's result and message for the current text.
  int Load(std::string& message) {
    // The file is rewritten on each call, so edits made to text_ since the last load take effect.
    testsupport::WriteFile(path(), text_);
    std::ostringstream out;
    const int result = LoadConfig(path(), Config, out);
    message = out.str();
    return result;
  }
  std::string path() const { return dir_.file("vantord.conf"); }

  testsupport::TempDir dir_;
  std::string text_;
};

TEST_F(LoadConfigTest, RefusalsCarryTheirStatusAndText) {
  const std::string missing = dir_.file("missing");
  // Same file as path(). Load writes it before calling the loader, so as a corepath it exists but
  // is no directory, which gives 65, whereas the path that was never created gives 30.
  const std::string file = dir_.file("vantord.conf");
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    int status;
    std::string message;
  } cases[] = {
      {"unknown key", "basespath", "colour = red\nbasespath", 65,
       "Error reading config: unknown parameter colour in section [path]"},
      {"mandatory key missing", "timeout = 30\n", "", 65,
       "Error reading config: parameter timeout is not found in section [icapserver.network]"},
      {"bad value", "maxchildren = 3", "maxchildren = many", 65,
       "Error reading config: wrong value of parameter maxchildren found in section [icapserver.process] :"},
      {"no children", "maxchildren = 3", "maxchildren = 0", 65, "Error in config parameter: MaxChildren = 0"},
      {"fewer children than idle ones", "idlechildren = 1", "idlechildren = 4", 65,
       "Error in config parameter: MaxChildren < IdleChildren"},
      {"core folder missing", "corepath = ", "corepath = " + missing, 30, "Directory " + missing + " does not exist"},
      {"core folder is a file", "corepath = ", "corepath = " + file, 65, file + " is not a directory"},
      {"temporary folder missing", "temppath = " + dir_.file("tmp"), "temppath = " + missing, 30,
       "Temp directory error : No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below are EXPECT ones, so a failing case still reaches the line that restores
    // this copy.
    const std::string saved = text_;
    Replace(text_, c.from, c.to);
    // Puts a configuration in place before the load. Without it, the check for an empty Config
    // would also pass with a loader that never touches the old one.
    Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "earlier.conf", true));
    std::string message;
    EXPECT_EQ(c.status, Load(message));
    // Position 0 means the output starts with the expected text; whatever the loader adds after it
    // is accepted.
    EXPECT_EQ(0u, message.find(c.message)) << message;
    // A refused load leaves no configuration current.
    EXPECT_FALSE(Config);
    text_ = saved;
  }

  std::ostringstream out;
  EXPECT_EQ(65, LoadConfig(missing, Config, out));
  // Here the whole output is compared, so not even a trailing newline may follow.
  EXPECT_EQ("Error reading config: can't open config file " + missing, out.str());
}

TEST_F(LoadConfigTest, AcceptedConfigurations) {
  std::string message;
  // As many children as idle ones.
  Replace(text_, "idlechildren = 1", "idlechildren = 3");
  // Three children with three idle ones is the boundary: the refusal above needs fewer children
  // than idle ones, as with 3 and 4.
  ASSERT_EQ(0, Load(message)) << message;
  ASSERT_TRUE(Config);
  EXPECT_EQ(3u, Config->icapserver_process.idlechildren);
  EXPECT_TRUE(Config->config_path.empty());

  // A core folder that is a link to nothing passes the loader (the
  // permission check of the start-up refuses it later).
  const std::string link_path = dir_.file("core");
  // symlink succeeds although its target does not exist, which leaves a dangling link.
  ASSERT_EQ(0, symlink(dir_.file("nothing-here").c_str(), link_path.c_str()));
  Replace(text_, "corepath = ", "corepath = " + link_path);
  EXPECT_EQ(0, Load(message)) << message;
}

TEST_F(LoadConfigTest, EmptyFilterPatternsAreDropped) {
  const struct {
    const char* name;
    const char* section;
    std::vector<std::string> urls;
    std::vector<std::string> mimes;
  } cases[] = {
      {"no filter section", "", {}, {}},
      {"keys without values", "[icapserver.filter]\nexcludeurl =\nexcludemimetype =\n", {}, {}},
      {"values among empty lines",
       "[icapserver.filter]\nexcludeurl =\nexcludeurl = ^http://a/\nexcludeurl =\nexcludemimetype = image/.*\n",
       {"^http://a/"},
       {"image/.*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved = text_;
    text_ += c.section;
    std::string message;
    ASSERT_EQ(0, Load(message)) << message;
    // One filter entry is expected even when the text has no filter section, and the size is
    // asserted before element 0 is read.
    ASSERT_EQ(1u, Config->icapserver_filter.size());
    EXPECT_EQ(c.urls, Config->icapserver_filter[0].excludeurl);
    EXPECT_EQ(c.mimes, Config->icapserver_filter[0].excludemimetype);
    text_ = saved;
  }
}

}  // namespace
}  // namespace IcapServer
