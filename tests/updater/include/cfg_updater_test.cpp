/*
 * Runs the updater's configuration code against real files in a temporary folder and against
 * in-memory product storage. GetPrimaryIndex reads updcfg.xml from the given folder, refuses it on
 * size or signature, parses it, checks the names and paths found, and falls back to built-in
 * values when one of these steps fails. It returns an index either way, so the tests tell success
 * from fallback by the file name and the log. The remaining tests cover session numbering, request
 * flags and the texts made from settings.
 */
#include "updater/include/cfg_updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/IndexTestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/helper/SignatureTestSupport.h"
#include "updater/helper/XmlDataFile.h"

namespace {

class TestSettings : public UpdaterSettings {
 public:
  explicit TestSettings(Log* log) : UpdaterSettings(log) {}
  UpdaterSettingsData* GetSettings() override { return &data; }
  UpdaterSettingsData data;
};

// Keeps the identifiers in plain members in place of a lasting store, so a test can see what
// NextSessionIdentifiers saved.
class StoredIdentifiers : public ProductConfiguration {
 public:
  StoredIdentifiers(int installation, int session, Log* log)
      : ProductConfiguration(nullptr, log), installation(installation), session(session) {}
  ProductConfigurationData* GetConfiguration() override { return &data; }
  void LoadSessionIdentifiers(int* i, int* s) override {
    *i = installation;
    *s = session;
  }
  void SaveSessionIdentifiers(int i, int s) override {
    installation = i;
    session = s;
  }
  ProductConfigurationData data;
  int installation;
  int session;
};

// Supplies the one variable that LocalPath uses here. With root /t/bases/, %UpdateRoot%/idx
// expands to /t/bases//idx, which the index is expected to hold as /t/bases/idx/: the double slash
// is joined and a closing one added.
MapStringStringWrapper Variables(const std::string& root) {
  MapStringStringWrapper variables;
  variables.Add("%UpdateRoot%", STRING(root));
  return variables;
}

const char kDefault[] = "file 'master.xml', relative URL 'index/'";

// One configuration document with the index it must give. An empty logged text means that no extra
// line is checked.
struct PrimaryIndexCase {
  const char* name;
  std::string document;  // written as updcfg.xml unless null-like "-"
  std::string fileName;
  std::string relativeUrl;
  std::string localPath;
  std::string logged;  // a line that must be there
};

// Two descriptions in one section are merged, the later one winning per attribute: the "read" row
// takes main.xml from the second but keeps a/ and the local path from the first. The section must
// be the document's root element and the description its direct child, otherwise the defaults
// master.xml, index/ and / are used. One bad field rejects the whole description: a local path
// outside the update root also drops the valid name m.xml.
TEST(UpdaterSettingsTest, PrimaryIndexFromTheConfigurationFile) {
  testsupport::TempDir dir;
  const std::string folder = dir.path() + "/";
  const std::string bases = dir.path() + "/bases/";
  const std::string section = "<UpdaterSettingsSection>";
  const std::string end = "</UpdaterSettingsSection>";
  PrimaryIndexCase cases[] = {
      {"missing", "-", "master.xml", "index/", "/",
       "Failed to read XML configuration file '" + folder + "updcfg.xml'"},
      {"empty", "", "master.xml", "index/", "/",
       "XML configuration file '" + folder + "updcfg.xml' is corrupted, file size is 0"},
      {"read",
       "<?xml version=\"1.0\"?>" + section +
           "<sites_list><site2 url=\"http://127.0.0.1\"/></sites_list>"
           "<UpdateFileDescription Filename=\"first.xml\" RelativeSrvPath=\"a\" "
           "LocalPath=\"%UpdateRoot%/idx\"/>"
           "<UpdateFileDescription Filename=\"main.xml\" Other=\"x\"/>" +
           end,
       "main.xml", "a/", bases + "idx/", "Using hardcoded primary index 'version 1': file 'main.xml'"},
      {"nested section", "<Root>" + section + "<UpdateFileDescription Filename=\"m.xml\"/>" + end + "</Root>",
       "master.xml", "index/", "/",
       "XML configuration file '" + folder + "updcfg.xml' names no primary index"},
      {"wrong parent", section + "<Wrap><UpdateFileDescription Filename=\"m.xml\"/></Wrap>" + end,
       "master.xml", "index/", "/", ""},
      {"as the root", "<UpdateFileDescription Filename=\"m.xml\"/>", "master.xml", "index/", "/",
       "Configuration file parse exception: 'Invalid parent section for UpdateFileDescription'"},
      {"in itself",
       section + "<UpdateFileDescription Filename=\"m.xml\"><UpdateFileDescription Filename=\"n.xml\"/>" +
           "</UpdateFileDescription>" + end,
       "master.xml", "index/", "/", "'Invalid parent section for UpdateFileDescription'"},
      {"no file name", section + "<UpdateFileDescription RelativeSrvPath=\"x\"/>" + end, "master.xml",
       "index/", "/",
       "Configuration file parse exception: 'Primary index XML parse error: file name is not specified'"},
      {"no attribute", section + "<UpdateFileDescription/>" + end, "master.xml", "index/", "/",
       "Parsing primary index error: empty root update description file information section"},
      {"syntax", section + "<UpdateFileDescription Filename=\"m.xml\">" + end, "master.xml", "index/", "/",
       "Configuration XML file parse exception: 'XML:"},
      {"hostile name", section + "<UpdateFileDescription Filename=\"../../etc/passwd\"/>" + end, "master.xml",
       "index/", "/", "invalid file name '../../etc/passwd'"},
      {"hostile server path",
       section + "<UpdateFileDescription Filename=\"m.xml\" RelativeSrvPath=\"../..\"/>" + end, "master.xml",
       "index/", "/", "invalid relative server path '../..'"},
      {"local path outside", section + "<UpdateFileDescription Filename=\"m.xml\" LocalPath=\"/etc\"/>" + end,
       "master.xml", "index/", "/", "Primary index local path '/etc/' lies outside '" + bases + "'"},
  };
  for (const PrimaryIndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the signature check answer verified, so these unsigned documents reach the parser.
    ScopedSignatureCheck check(kSignVerified);
    // Removes the previous row's file, so a dash means a missing file while an empty document
    // still creates one of size 0; the two give different log lines.
    unlink((folder + "updcfg.xml").c_str());
    if (c.document != "-") testsupport::WriteFile(folder + "updcfg.xml", c.document);
    RecordingLog log;
    TestSettings settings(&log);
    FileInfo index = settings.GetPrimaryIndex(Variables(bases), STRING(folder));
    EXPECT_EQ(c.fileName, index.m_name.GetString());
    EXPECT_EQ(c.relativeUrl, index.m_relativeUrl.GetString());
    EXPECT_EQ(c.localPath, index.m_localPath.GetString());
    EXPECT_EQ(kUpdateTypeIndex, index.m_type);
    EXPECT_TRUE(index.m_primaryIndex);
    // This line names the index finally used, whether it came from the file or from the defaults.
    EXPECT_TRUE(
        log.Has("include/cfg_updater|9|Using hardcoded primary index 'version 1': file '" + c.fileName))
        << log.All();
    // No document in the table names master.xml, so that name in the result marks the fallback.
    if (c.fileName == "master.xml") {
      EXPECT_TRUE(
          log.Has("Failed to get primary index 'version 1' from updater configuration file, default value "
                  "is used"));
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Has(c.logged)) << log.All();
    }
  }
}

// The first part runs the real signature check: unsigned text and text signed with a foreign key
// both give the default index and the same log line.
TEST(UpdaterSettingsTest, ConfigurationFileMustBeSignedAndSmall) {
  testsupport::TempDir dir;
  const std::string path = dir.file("updcfg.xml");
  const std::string text =
      "<UpdaterSettingsSection><UpdateFileDescription Filename=\"m.xml\"/></UpdaterSettingsSection>";
  struct Case {
    const char* name;
    const signtool::PrivateKey* signer;
    const char* index;
  } cases[] = {
      {"unsigned", nullptr, "master.xml"},
      {"foreign", &signtest::ForeignKey(), "master.xml"},
      {"signed", &signtest::ProjectKey(), "m.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(path, text);
    if (c.signer) signtest::Sign(*c.signer, path);
    RecordingLog log;
    TestSettings settings(&log);
    EXPECT_EQ(c.index,
              settings.GetPrimaryIndex(Variables("/b/"), STRING(dir.path() + "/")).m_name.GetString());
    EXPECT_EQ(c.signer != &signtest::ProjectKey(),
              log.Has("XML configuration file has wrong signature '" + path + "'"))
        << log.All();
  }
  // With the check forced to verified, size is the one reason left to refuse the file. truncate
  // lengthens it with zero bytes to one byte above the limit.
  ScopedSignatureCheck check(kSignVerified);
  ASSERT_EQ(0, truncate(path.c_str(), kMaxXmlDataFileSize + 1));
  RecordingLog log;
  TestSettings settings(&log);
  EXPECT_EQ("master.xml",
            settings.GetPrimaryIndex(Variables("/b/"), STRING(dir.path() + "/")).m_name.GetString());
  EXPECT_TRUE(log.Has("is too large")) << log.All();
  EXPECT_EQ(0, check.calls());  // refused before the check reads it
}

TEST(UpdaterSettingsTest, NestingLimitOfTheConfigurationFile) {
  FileInfo description;
  RecordingLog log;
  std::string text = NestedToLevel20(1, "<D></D>");
  LAX::XmlReader reader(text.data(), text.size());
  UpdaterConfigXMLParser parser(&description, &log);
  // The parser is driven directly, without file or signature. Nesting that goes too deep ends in
  // false and a log line, not in an exception that reaches the caller.
  EXPECT_FALSE(parser.Parse(reader, 0));
  EXPECT_TRUE(log.Has("Configuration XML file parse error: recursive guard check failed"));
}

TEST(ProductConfigurationTest, SessionIdentifiersAndSettingsStorage) {
  RecordingLog log;
  StoredIdentifiers product(7, 41, &log);
  int installation = 0, session = 0;
  // Hands out the stored pair and saves the session number plus one: the caller gets 41, the store
  // then holds 42, and the installation number stays 7. The identifiers text further down shows
  // the stored 42, not the 41 handed out.
  product.NextSessionIdentifiers(installation, session);
  EXPECT_EQ(7, installation);
  EXPECT_EQ(41, session);
  EXPECT_EQ(7, product.installation);
  EXPECT_EQ(42, product.session);
  product.m_applicationId = 3827;
  EXPECT_EQ(3827, product.GetApplicationId());
  EXPECT_EQ("- application: 3827\n- installation identifier: 7\n- session identifier: 42\n",
            ProductIdentifiersText(product, "- "));
  EXPECT_FALSE(product.WriteUpdateSettings(UpdateSetting{"n", "t", "v"}, false));
  EXPECT_TRUE(
      log.Has("include/cfg_updater|9|Write 'UpdateSettings' variable to settings storage is not implemented "
              "in this product"));
}

TEST(UpdaterSettingsDataTest, DefaultsRequestsAndTexts) {
  UpdaterSettingsData data;
  EXPECT_TRUE(data.m_passiveFtp);
  EXPECT_EQ(0, data.m_timeout);
  EXPECT_EQ(0, data.m_proxyPort);
  EXPECT_FALSE(data.m_retranslationRequested);
  EXPECT_FALSE(IsUpdateRequested(data));
  // One requested kind of object is enough for an update. Retranslation needs both the flag and at
  // least one object, so the flag alone gives false below.
  data.m_updateObjects.urgentPatches = true;
  EXPECT_TRUE(IsUpdateRequested(data));
  data.m_retranslationRequested = true;
  EXPECT_FALSE(IsRetranslationRequested(data));  // nothing to retranslate
  data.m_retranslationObjects.bases = true;
  EXPECT_TRUE(IsRetranslationRequested(data));

  // Full patches take precedence over urgent ones: with both set, the text names patches without
  // the urgent limit.
  struct Case {
    bool bases, urgent, patches;
    const char* text;
  } cases[] = {
      {false, false, false, "no object to update"},
      {false, false, true, ", update patches enabled"},
      {true, true, false, "update bases enabled, update only urgent patches"},
      {true, true, true, "update bases enabled, update patches enabled"},
      {true, false, false, "update bases enabled"},
  };
  for (const Case& c : cases) {
    UpdateObjects objects;
    objects.bases = c.bases;
    objects.urgentPatches = c.urgent;
    objects.patches = c.patches;
    EXPECT_EQ(c.text, UpdateObjectsText(objects));
  }

  // Each flag picks the white or black label for its own list. A component with items prints as
  // BASES(1, 2), an empty list leaves just its label, and the tab argument is put before each
  // line.
  data.m_componentsWhiteList = true;
  data.m_applicationsWhiteList = false;
  data.m_retranslationComponents.Add("BASES", {"1", "2"});
  EXPECT_EQ("\tcomponent while list: BASES(1, 2)\n\tapplication black list: ",
            RetranslationListsText(data, "\t"));
}

}  // namespace
