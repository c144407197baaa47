/*
 * Runs the index reader on small index files written into a temporary folder and compares what it
 * selects, logs and returns. The fixture sets up one product and its settings, and each test
 * builds a reader from them and then calls it directly. A selection passes through three stages
 * here: whether the file can be read and is signed, whether each entry's type is requested, and
 * whether the entry fits the product or the retranslation lists. Settings have to be in place
 * before the reader is built, and the selected entries gather in m_files in the order of the
 * index.
 */
#include "updater/core/UpdateInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/core/CoreTestSupport.h"
#include "tests/updater/helper/SignatureTestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// An updater for product "Vantor" 5.5 in English on Linux 6, installed in
// `root`, with component "engine" at 2.0 and bases and urgent patches
// requested.
class UpdateInfoTest : public ::testing::Test {
 protected:
  // The body fills the product and settings that updater_ has already created, so it depends on
  // members built before it runs. Tests change the same two objects later to vary a case.
  UpdateInfoTest() : updater_("Vantor:5.5", &log_) {
    root_ = dir_.path() + "/root/";
    ProductConfigurationData& product = updater_.product->data;
    product.m_rootFolder = root_;
    product.m_language = "en-US";
    // With gui beside engine, taking engine away in a test still leaves the product with a
    // component.
    product.m_componentFilter = {{"engine", "2.0"}, {"gui", "1.0"}};
    product.m_variables.Add("%UpdateRoot%", root_);
    product.m_osName = "Linux";
    product.m_osVersion = "6";
    UpdaterSettingsData& settings = updater_.settings->data;
    settings.m_updateObjects.bases = true;
    // With urgent patches but not patches requested, a mandatory code entry passes and an optional
    // one is refused.
    settings.m_updateObjects.urgentPatches = true;
    settings.m_retranslationFolder = dir_.path() + "/mirror/";
  }

  // Builds a fresh reader on each call, so its file list starts empty. It gets the address of the
  // fixture's settings; a test that varies them does so before this call. With retranslation true,
  // entries are held against the retranslation lists.
  UpdateInfo Info(int mode, bool retranslation = false) {
    return UpdateInfo(updater_.product, &updater_.settings->data, &log_, updater_.journal, &updater_.callbacks,
                      mode, retranslation);
  }

  // Writes an index file; the stand-in check takes every file as signed.
  std::string Index(const std::string& name, const std::string& date, const std::string& entries) {
    // An existing file of the same name is replaced, so a test gives each variant its own name.
    // The entries are pasted in as they are, which lets a test pass broken markup.
    const std::string path = dir_.file(name);
    WriteFile(path, IndexText(date, entries));
    return path;
  }

  // The order of these members matters: updater_ is given the address of log_, so the log must be
  // built before it and destroyed after it.
  TempDir dir_;
  std::string root_;
  RecordingLog log_;
  CoreTestUpdater updater_;
  ScopedSignatureCheck check_{kSignVerified};
};

// Begins with a blank so that it can be appended straight after another attribute. The tests
// append "/>" or child elements after it.
const char kFile[] = " MD5=\"AAAA\" FileSize=\"1\"";

// Each way of failing has its own result and log line, and leaves the file list empty. Results 18,
// 17 and 22 separate a file that is not read, one without a correct signature and one with damaged
// content.
TEST_F(UpdateInfoTest, ReadIndexFailures) {
  const std::string good =
      Index("good.xml", kIndexDate, std::string("<FileDescription Filename=\"a\"") + kFile + "/>");
  const std::string empty = dir_.file("empty.xml");
  WriteFile(empty, "");
  // The tag is never closed, so the text is not well-formed XML and fails in the parser.
  const std::string broken = Index("broken.xml", kIndexDate, "<FileDescription");
  // Well-formed, but without a single entry. It shares result 22 with the parse error, and only
  // the log line tells the two apart.
  const std::string noEntries = Index("none.xml", kIndexDate, "");
  const std::string unsignedIndex =
      Index("unsigned.xml", kIndexDate, std::string("<FileDescription Filename=\"a\"") + kFile + "/>");
  // The content equals that of good.xml. The check's answer for this one path is the only
  // difference, so result 17 can come from nothing else.
  check_.Set(unsignedIndex, kSignNoRecord);
  // Too large to be read whole: refused by its size alone.
  const std::string large = dir_.file("large.xml");
  // One byte is written and truncate then stretches the file to one byte over the limit, so the
  // test need not write the whole length.
  WriteFile(large, "<");
  ASSERT_EQ(0, truncate(large.c_str(), kMaxXmlDataFileSize + 1));

  struct Case {
    std::string path;
    int result;
    std::string line;
  };
  const Case cases[] = {
      {dir_.file("absent.xml"), 18, "Failed to read XML index file '" + dir_.file("absent.xml") + "'"},
      {large, 18, "Failed to read XML index file '" + large + "'"},
      {empty, 22, "Index XML file '" + empty + "' is corrupted, file size is 0"},
      {unsignedIndex, 17, "Unable to index XML file, because it does not have correct signature"},
      {broken, 22, "XML file parse error '" + broken + "'"},
      {noEntries, 22, "Error: empty or damaged index file: '" + noEntries + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new reader for each case, so that the empty list below speaks of this read alone.
    UpdateInfo info = Info(0);
    EXPECT_EQ(c.result, info.ReadIndex(c.path, "", false));
    EXPECT_TRUE(log_.Has("core/update_info|9|") && log_.Has(c.line)) << log_.All();
    EXPECT_TRUE(info.m_files.empty());
  }
  // The host cancels before the file is read.
  updater_.callbacks.answers[kRequestContinueDownload] = 1;
  // The file is signed, well-formed and has an entry, so result 19 comes from the host's answer 1.
  UpdateInfo info = Info(0);
  EXPECT_EQ(19, info.ReadIndex(good, "", false));
  EXPECT_TRUE(info.m_files.empty());
}

// Of the fifteen entries six are taken and nine are refused, each of the nine for a different
// reason. One index thus covers the selection rules one by one.
TEST_F(UpdateInfoTest, SelectsEntriesForTheProduct) {
  // Each entry differs from a plain mandatory base in what its name hints at. "en" fits the
  // product's "en-US", and one fitting name in "x,engine" is enough. The versions are upper
  // limits: engine 2.0 passes 2.0.1 but not 1.9, and product 5.5 does not pass 5.4. One listed
  // system version, here 6, is enough.
  const std::string entries =
      std::string("<FileDescription Filename=\"base\"") + kFile + "/>" +
      "<FileDescription Filename=\"base\" Comment=\"same file\"" + kFile + "/>" +
      "<FileDescription Filename=\"optional\" UpdateObligation=\"optional\"" + kFile + "/>" +
      "<FileDescription Filename=\"code\" UpdateType=\"code\"" + kFile + "/>" +
      "<FileDescription Filename=\"optcode\" UpdateType=\"code\" UpdateObligation=\"optional\"" + kFile + "/>" +
      "<FileDescription Filename=\"english\"" + kFile + "><LocLang Lang=\"en\"/></FileDescription>" +
      "<FileDescription Filename=\"german\"" + kFile + "><LocLang Lang=\"de\"/></FileDescription>" +
      "<FileDescription Filename=\"otherapp\" ApplicationID=\"Other\"" + kFile + "/>" +
      "<FileDescription Filename=\"ourapp\" ApplicationID=\"Vantor\"" + kFile + "/>" +
      "<FileDescription Filename=\"engine\" ComponentID=\"x,engine\"" + kFile +
      "><FromCompVersion Version=\"2.0.1\"/></FileDescription>" +
      "<FileDescription Filename=\"oldengine\" ComponentID=\"engine\"" + kFile +
      "><FromCompVersion Version=\"1.9\"/></FileDescription>" +
      "<FileDescription Filename=\"nocomponent\" ComponentID=\"kernel\"" + kFile + "/>" +
      "<FileDescription Filename=\"appversion\"" + kFile + "><FromAppVersion Version=\"5.4\"/></FileDescription>" +
      "<FileDescription Filename=\"linux\"" + kFile + "><OS Name=\"Linux\"><Version value=\"5\"/><Version value=\"6\"/></OS></FileDescription>" +
      "<FileDescription Filename=\"bsd\"" + kFile + "><OS Name=\"BSD\"/></FileDescription>";
  const std::string path = Index("index.xml", kIndexDate, entries);
  UpdateInfo info = Info(0);
  ASSERT_EQ(0, info.ReadIndex(path, "", false)) << log_.All();
  // The names come in index order. Of the two entries called base the first stays and the second
  // is dropped as a duplicate.
  EXPECT_EQ((std::vector<std::string>{"base", "code", "english", "ourapp", "engine", "linux"}), Names(info.m_files));
  EXPECT_EQ(kIndexDate, info.GetIndexDate().GetString());
  // One line for each refused entry, in index order. The type is judged as a mandatory criterion,
  // the rest as download criteria, which is why the lines begin differently.
  const char* reasons[] = {
      "Duplicate file filtered: file 'base'",
      "mandatory criteria does not matches: 'optional element: , base type is not requested for update'",
      "mandatory criteria does not matches: 'optional element: , code type is not requested for update'",
      "download criteria does not matches: ': language check failed'",
      "download criteria does not matches: ': Application identifier does not match (required: Vantor)'",
      "download criteria does not matches: ': component version check failed'",
      "download criteria does not matches: ': component does not match'",
      "download criteria does not matches: ': product version failed'",
      "download criteria does not matches: ': platform check failed'",
  };
  for (const char* reason : reasons) EXPECT_TRUE(log_.Has(reason)) << reason << "\n" << log_.All();

  // Quiet: no selection lines at all.
  RecordingLog quiet;
  // Journal and callbacks are null here, and the read must still succeed without a host to ask or
  // report to.
  UpdateInfo silent(updater_.product, &updater_.settings->data, &quiet, nullptr, nullptr, 0, false);
  EXPECT_EQ(0, silent.ReadIndex(path, "", true));
  EXPECT_FALSE(quiet.Has("filtered")) << quiet.All();
  EXPECT_FALSE(quiet.Has("matches download criteria"));

  // Without the component, its entries no longer match.
  UpdateInfo reduced = Info(0);
  // Only the entry engine is lost compared with the first list: oldengine and nocomponent were
  // refused before, and entries without a ComponentID do not depend on the components.
  reduced.RemoveProductComponents({"engine"});
  ASSERT_EQ(0, reduced.ReadIndex(path, "", true));
  EXPECT_EQ((std::vector<std::string>{"base", "code", "english", "ourapp", "linux"}), Names(reduced.m_files));
}

// Presence on disk outweighs the obligation in this mode: the optional entry is taken because its
// file exists, and the mandatory one is dropped because its file does not.
TEST_F(UpdateInfoTest, LocalFilesModeTakesOnlyInstalledFiles) {
  // The fixture only names the root folder, so a test that needs files in it must create it first.
  mkdir(root_.c_str(), 0700);
  WriteFile(root_ + "present", "x");
  const std::string path =
      Index("index.xml", kIndexDate,
            std::string("<FileDescription Filename=\"present\" UpdateObligation=\"optional\"") + kFile +
                "/>" + "<FileDescription Filename=\"missing\"" + kFile + "/>");
  UpdateInfo info = Info(kDateLocalFiles);
  ASSERT_EQ(0, info.ReadIndex(path, "01012030 0000", true));
  EXPECT_EQ((std::vector<std::string>{"present"}), Names(info.m_files));
  EXPECT_TRUE(log_.Has("Inexistent file filtered: file 'missing'"));  // logged even when quiet
}

// An entry for a secondary index states a date, and the index file must carry that date unless the
// entry is signed.
TEST_F(UpdateInfoTest, SecondaryIndexes) {
  const std::string entry = std::string("<FileDescription Filename=\"a\"") + kFile + "/>";
  // The file says 13122026 0800 while the entry below says kIndexDate, and this mismatch is what
  // gives 43.
  Index("old.xml", "13122026 0800", entry);
  FileInfo dated("old.xml");
  dated.m_type = kUpdateTypeIndex;
  dated.m_date = kIndexDate;
  UpdateInfo info = Info(0);
  EXPECT_EQ(43, info.AttachSecondaryIndex(dir_.path() + "/", dated, false));
  EXPECT_TRUE(log_.Has("Failed to parse secondary update description file '" + dir_.file("old.xml") + "', error '"));
  EXPECT_TRUE(info.m_attachedIndexes.empty());
  // A signed entry is read without a date rule.
  FileInfo signedEntry = dated;
  // Text of full signature length makes the entry count as signed. The same file with the same
  // wrong date is then accepted.
  signedEntry.m_signature = std::string(kSignatureTextSize, 'F');
  EXPECT_EQ(0, info.AttachSecondaryIndex(dir_.path() + "/", signedEntry, false));
  ASSERT_EQ(1u, info.m_attachedIndexes.size());
  // The entries of an attached index join the reader's own list. One entry after two calls also
  // shows that the refused attempt added nothing.
  EXPECT_EQ(1u, info.m_files.size());
}

// Mandatory code needs urgent patches and optional code needs patches. Bases and indexes pass in
// the mandatory form with bases requested, while their optional forms fail even so. Type 9 is
// unknown and fails with everything requested.
TEST_F(UpdateInfoTest, RequestedTypes) {
  struct Case {
    bool mandatory;
    int type;
    bool bases, urgent, patches;
    bool passes;
  };
  const Case cases[] = {
      {true, kUpdateTypeCode, false, true, false, true},   {false, kUpdateTypeCode, false, true, false, false},
      {false, kUpdateTypeCode, false, false, true, true},  {true, kUpdateTypeBase, true, false, false, true},
      {false, kUpdateTypeBase, true, true, true, false},   {true, kUpdateTypePatch, false, false, false, false},
      {true, kUpdateTypeIndex, true, false, false, true},  {false, kUpdateTypeIndex, true, true, false, false},
      {true, 9, true, true, true, false},
  };
  // One reader serves all cases, because the requested objects are passed in and not taken from
  // the settings.
  UpdateInfo info = Info(0);
  for (const Case& c : cases) {
    UpdateObjects objects;
    objects.bases = c.bases;
    objects.urgentPatches = c.urgent;
    objects.patches = c.patches;
    // Starts with old text on purpose: the check for position 0 below fails if the method appends
    // to it instead of replacing it.
    STRING reason("left over");
    EXPECT_EQ(c.passes, info.IsRequestedType(reason, c.mandatory, c.type, objects)) << c.type << c.mandatory;
    const std::string text = reason.GetString();
    EXPECT_EQ(0u, text.find(c.mandatory ? "mandatory element" : "optional element: ")) << text;
  }
  STRING reason;
  info.IsRequestedType(reason, true, 9, UpdateObjects());
  EXPECT_EQ("mandatory element, unknown update type", reason.GetString());
}

// In white list mode an entry that names an application or component must find it on the list; in
// black list mode being found refuses it. An entry that names neither passes.
TEST_F(UpdateInfoTest, RetranslationLists) {
  UpdaterSettingsData& settings = updater_.settings->data;
  settings.m_useRetranslationLists = true;
  // Vantor is listed with version 5.5 and Any without versions, which accepts whatever version the
  // entry asks for. For Vantor the limit 5.4 fails, while 5.4 and 6.0 together pass because 5.5 is
  // within 6.0.
  settings.m_retranslationApplications.Add("Vantor", {"5.5"});
  settings.m_retranslationApplications.Add("Any", {});
  settings.m_retranslationComponents.Add("engine", {"2.0"});
  struct Case {
    const char* application;
    std::vector<STRING> appVersions;
    std::vector<STRING> components;
    std::vector<STRING> compVersions;
    bool appWhite, compWhite;
    bool passes;
    const char* reason;
  };
  const Case cases[] = {
      {"", {}, {}, {}, true, true, true, ""},
      {"Other", {}, {}, {}, true, true, false, "applications failed: White List mode"},
      {"Other", {}, {}, {}, false, true, true, ""},
      {"Vantor", {}, {}, {}, false, true, false, "applications failed: Black List mode"},
      {"Vantor", {"5.4"}, {}, {}, true, true, false, "applications failed: No any matching version found"},
      {"Vantor", {"5.4", "6.0"}, {}, {}, true, true, true, ""},
      {"Any", {"1.0"}, {}, {}, true, true, true, ""},
      {"", {}, {"x", "engine"}, {"2.1"}, true, true, true, ""},
      {"", {}, {"engine"}, {"1.0"}, true, true, false, "components failed: No any matching version found"},
      {"", {}, {"engine"}, {}, true, false, false, "components failed: Black List mode"},
      {"", {}, {"kernel"}, {}, true, true, false, "components failed: ComponentID not found"},
      {"", {}, {"kernel"}, {}, true, false, true, ""},
  };
  for (const Case& c : cases) {
    // Both modes are set before Info builds the reader for the case.
    settings.m_applicationsWhiteList = c.appWhite;
    settings.m_componentsWhiteList = c.compWhite;
    FileInfo entry("f");
    entry.m_application = c.application;
    entry.m_fromAppVersions = c.appVersions;
    entry.m_components = c.components;
    entry.m_fromCompVersions = c.compVersions;
    UpdateInfo info = Info(0, true);
    STRING reason;
    EXPECT_EQ(c.passes, info.MatchesDownloadCriteria(reason, entry)) << c.application << " " << c.reason;
    if (!c.passes) {
      EXPECT_NE(std::string::npos, reason.GetString().find(c.reason)) << reason.GetString();
      EXPECT_NE(std::string::npos, reason.GetString().find(": does not match retranslation list"));
    }
  }
}

TEST(UpdateInfoVersionTest, NotGreaterThanTheLimit) {
  const struct {
    const char* version;
    const char* limit;
    bool matches;
  } cases[] = {
      {"5.0.2", "5.0.10", true}, {"6.0", "5.9.9.9", false}, {"1.0", "1.0.0.0", true}, {"abc", "abc", true},
      {"", "1.0", true},         {"2", "1.9", false},         {"1.2.3.4", "1.2.3.5", true}, {"x", "y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.matches, UpdateInfo::VersionMatches(c.version, c.limit)) << c.version << " vs " << c.limit;
  }
}

}  // namespace
