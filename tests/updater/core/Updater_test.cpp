/*
 * Checks the updater's ownership of its parts, its identity text, its folder paths, account name
 * conversion and settings adjustment. The first test drives a local updater subclass whose
 * factories supply doubles that log their own destruction, so the order of deletion can be read
 * back from one list. The other tests, apart from the account name table, use the shared
 * CoreTestUpdater: they write straight into its product and settings doubles, call the updater and
 * compare the resulting text, fields, log lines or journal events.
 */
#include "updater/core/Updater.h"

#include <gtest/gtest.h>

#include "tests/updater/core/CoreTestSupport.h"

#include <string>
#include <vector>

namespace {

// Every object records its destruction in one shared list.
std::vector<std::string>* g_destroyed;

class TestJournal : public JournalInterface {
 public:
  // The destructor writes through g_destroyed unconditionally, so a test must point it at a live
  // list before any of these doubles is destroyed.
  ~TestJournal() override { g_destroyed->push_back("journal"); }
  void ReportEvent(const int&, const STRING&) override {}
};

class TestCallbacks : public CallbackInterface {
 public:
  ~TestCallbacks() override { g_destroyed->push_back("callbacks"); }
  int ProcessMessage(const Message&) override { return 0; }
  int ProcessRequest(const int&) override { return 0; }
};

class TestProductConfiguration : public ProductConfiguration {
 public:
  explicit TestProductConfiguration(Updater* owner) : ProductConfiguration(owner, nullptr) {}
  ~TestProductConfiguration() override { g_destroyed->push_back("product"); }
  // Hands out the address of the member below, so the pointer is valid only while this object
  // lives.
  ProductConfigurationData* GetConfiguration() override { return &data; }
  void LoadSessionIdentifiers(int*, int*) override {}
  void SaveSessionIdentifiers(int, int) override {}
  ProductConfigurationData data;
};

class TestSettings : public UpdaterSettings {
 public:
  TestSettings() : UpdaterSettings(nullptr) {}
  ~TestSettings() override { g_destroyed->push_back("settings"); }
  UpdaterSettingsData* GetSettings() override { return &data; }
  UpdaterSettingsData data;
};

// One class stands in for both list objects; the name given at construction is what tells them
// apart in the destruction record.
class TestLists : public UpdaterLists {
 public:
  explicit TestLists(const char* name) : name_(name) {}
  ~TestLists() override { g_destroyed->push_back(name_); }
  bool ProcessLocalUpdateInformation(const std::vector<FileInfo>&) override { return true; }
  bool ProcessChangedFiles(const STRING&, bool) override { return true; }
  bool ClearChangedFiles() override { return true; }
  bool GetChangedFiles(std::vector<FileInfo>&) override { return true; }

 private:
  std::string name_;
};

// Factories come in two styles: the journal and callbacks are returned for the caller to store,
// while the other three store into the members themselves and return 0. The callbacks pointer is
// borrowed from the test, everything else is newly allocated.
class TestUpdater : public Updater {
 public:
  explicit TestUpdater(CallbackInterface* callbacks) : Updater(STRING(), nullptr), callbacks_(callbacks) {}
  JournalInterface* CreateJournal() override { return new TestJournal; }
  CallbackInterface* CreateCallbacks() override { return callbacks_; }
  int GetProductConfiguration() override {
    m_productConfiguration = new TestProductConfiguration(this);
    return 0;
  }
  int GetUpdaterSettings() override {
    m_settings = new TestSettings;
    return 0;
  }
  int GetUpdaterLists() override {
    m_updateLists = new TestLists("update lists");
    m_retranslationLists = new TestLists("retranslation lists");
    return 0;
  }
  // What an operation does with the factories.
  void Load() {
    m_journal = CreateJournal();
    m_callbacks = CreateCallbacks();
    GetProductConfiguration();
    GetUpdaterSettings();
    GetUpdaterLists();
  }

 private:
  CallbackInterface* callbacks_;
};

TEST(UpdaterTest, DestructorDeletesOwnedObjectsInOrderButNotTheCallbacks) {
  std::vector<std::string> destroyed;
  g_destroyed = &destroyed;
  {
    // Declared outside the updater's block so that it outlives the updater. It lives on the stack,
    // so a delete by the updater would be invalid.
    TestCallbacks callbacks;
    {
      TestUpdater updater(&callbacks);
      updater.Load();
    }
    // The whole list is compared, so an extra "callbacks" entry would fail here just as a wrong
    // order would.
    EXPECT_EQ(
        (std::vector<std::string>{"journal", "product", "update lists", "retranslation lists", "settings"}),
        destroyed);
  }
  EXPECT_EQ("callbacks", destroyed.back());
  // Emptied while g_destroyed still points here, so any entry found afterwards can only come from
  // the updater that never ran Load.
  destroyed.clear();
  { TestUpdater unused(nullptr); }  // nothing created: nothing to delete
  EXPECT_TRUE(destroyed.empty());
  // The list is local to this test, so the global must not keep its address.
  g_destroyed = nullptr;
}

TEST(UpdaterTest, IdentityTextSplitsAtTheFirstColon) {
  const struct {
    const char* identity;
    const char* product;
    const char* version;
  } cases[] = {
      {"Vantor:0", "Vantor", "0"},
      {"Vantor:5.5:beta", "Vantor", "5.5:beta"},
      {"Vantor", "Vantor", ""},
      {":7", "", "7"},
  };
  for (const auto& c : cases) {
    CoreTestUpdater updater{STRING(c.identity)};
    EXPECT_EQ(c.product, updater.GetProductName().GetString()) << c.identity;
    EXPECT_EQ(c.version, updater.GetProductVersion().GetString()) << c.identity;
  }
  CoreTestUpdater updater{STRING("Vantor:5.5")};
  EXPECT_EQ("  product 'Vantor'\n  version '5.5'", updater.GetConfigurationText("  "));
}

TEST(UpdaterTest, IdentityRecordReducesTheIdentifiersBeforeEncoding) {
  // The stored installation and session identifiers, before and after their
  // reduction to 18 and 6 bits, give one text; the session advances.
  CoreTestUpdater wide;
  wide.product->m_applicationId = 1337;
  // 5 << 18 sets only bits above the low 18, so 1315380 reduces to 0x1234, the value given to the
  // narrow updater.
  wide.product->storedInstallation = (5 << 18) | 0x1234;
  // 3 << 6 | 9 is 201, whose low 6 bits are 9.
  wide.product->storedSession = (3 << 6) | 9;
  wide.FillIdentity();
  CoreTestUpdater narrow;
  narrow.product->m_applicationId = 1337;
  narrow.product->storedInstallation = 0x1234;
  narrow.product->storedSession = 9;
  narrow.FillIdentity();
  EXPECT_EQ("Vantor", wide.GetIdentity().m_product.GetString());
  EXPECT_EQ("Updater", wide.GetIdentity().m_component.GetString());
  EXPECT_EQ(1337, wide.GetIdentity().m_applicationId);
  // Without this check the comparison below would also pass for two empty texts.
  ASSERT_NE("", wide.GetIdentity().m_identityText.GetString());
  EXPECT_EQ(narrow.GetIdentity().m_identityText, wide.GetIdentity().m_identityText);
  CoreTestUpdater other;
  // Only the application id differs from the narrow case, so a different text must come from it.
  other.product->m_applicationId = 1338;
  other.product->storedInstallation = 0x1234;
  other.product->storedSession = 9;
  other.FillIdentity();
  EXPECT_NE(narrow.GetIdentity().m_identityText, other.GetIdentity().m_identityText);
}

TEST(UpdaterTest, FoldersOfBothModes) {
  CoreTestUpdater updater;
  updater.product->data.m_rootFolder = "/opt/av";
  // The folders are given with no separator, a trailing backslash or doubled slashes on purpose:
  // each expected path ends in exactly one slash.
  updater.settings->data.m_tempFolder = "/var/tmp/av\\";
  updater.settings->data.m_rollbackFolder = "/var/av/backup";
  updater.settings->data.m_retranslationFolder = "/srv/mirror//";
  FileInfo file("daily.avc", "bases/daily/");
  // Used only outside retranslation. In that mode the expected folder is the mirror plus the
  // file's relative path, bases/daily/.
  file.m_localPath = "/opt/av/bases//";
  // The paths are computed while this array is initialised, so all settings must be in place above
  // it.
  const struct {
    STRING got;
    const char* expected;
  } cases[] = {
      {updater.GetProductFolder(false), "/opt/av/"},
      {updater.GetProductFolder(true), "/srv/mirror/"},
      {updater.GetTempFolder(false), "/var/tmp/av/updateTemp/"},
      {updater.GetTempFolder(true), "/var/tmp/av/retranslationTemp/"},
      {updater.GetTempFileFolder(file, false), "/var/tmp/av/updateTemp/bases/daily/"},
      {updater.GetTempFileFolder(file, true), "/var/tmp/av/retranslationTemp/bases/daily/"},
      {updater.GetLocalFileFolder(file, false), "/opt/av/bases/"},
      {updater.GetLocalFileFolder(file, true), "/srv/mirror/bases/daily/"},
      {updater.GetRollbackFolder(false), "/var/av/backup/"},
      {updater.GetRollbackTempFolder(false), "/var/tmp/av/updateTemp/rollbackTmp/"},
      {updater.GetRollbackTempFolder(true), "/var/tmp/av/retranslationTemp/rollbackTmp/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.got.GetString());
  // The retranslation's journal folder lies beside the rollback folder, out
  // of the mirror, named for the mirror folder: readable, and apart for two
  // folders that read alike.
  const std::string mirrorJournal = updater.GetRollbackFolder(true).GetString();
  const std::string prefix = "/var/av/backup.mirror-srv_mirror-";
  // The 17 characters after the prefix may only be lowercase hex digits or slashes, which fits 16
  // digits and a closing slash.
  ASSERT_EQ(prefix.size() + 17, mirrorJournal.size()) << mirrorJournal;
  EXPECT_EQ(prefix, mirrorJournal.substr(0, prefix.size()));
  EXPECT_EQ(std::string::npos, mirrorJournal.find_first_not_of("0123456789abcdef/", prefix.size()))
      << mirrorJournal;
  // This folder yields the same readable prefix as /srv/mirror, so only the characters after it
  // can keep the two apart.
  updater.settings->data.m_retranslationFolder = "/srv/mirror_/";
  EXPECT_EQ(0u, updater.GetRollbackFolder(true).GetString().find(prefix));
  EXPECT_NE(mirrorJournal, updater.GetRollbackFolder(true).GetString());
  // A long mirror folder still gives one plain file name.
  updater.settings->data.m_retranslationFolder = STRING("/srv/" + std::string(300, 'm') + "/");
  const std::string longName = updater.GetRollbackFolder(true).GetString();
  EXPECT_GT(120u, longName.size()) << longName;
  // A file at the root of the source.
  FileInfo root("a", "/");
  // The relative path "/" adds nothing, not even a second slash.
  EXPECT_EQ("/var/tmp/av/updateTemp/", updater.GetTempFileFolder(root, false).GetString());
}

// The split is at the first @, so "a@b@c" becomes domain "b@c" and user "a". With no user before
// the @ the name stays as it is; with no domain after it, only the @ is dropped.
TEST(UpdaterTest, AccountNames) {
  const struct {
    const char* name;
    const char* converted;
  } cases[] = {
      {"user@domain", "domain\\user"}, {"a@b@c", "b@c\\a"}, {"@domain", "@domain"},
      {"user@", "user"},               {"user", "user"},      {"", ""},
  };
  for (const auto& c : cases) {
    // ConvertAccountName changes its argument in place, so each case gets its own string.
    STRING name(c.name);
    ConvertAccountName(name);
    EXPECT_EQ(c.converted, name.GetString()) << c.name;
  }
}

TEST(UpdaterTest, SettingsAdjustmentAndProxyDecision) {
  // Declared before the updater that receives its address, so it is destroyed after it.
  RecordingLog log;
  CoreTestUpdater updater("Vantor:1", &log);
  UpdaterSettingsData& data = updater.settings->data;
  data.m_proxyUser = "joe@corp";
  data.m_passiveFtp = false;
  SourceList sources(nullptr);
  sources.AddSources(kSourceUserUrl, "http://127.0.0.1/upd", true);
  sources.AddSources(kSourceUserUrl, "ftp://127.0.0.1/a", true);
  sources.AddSources(kSourceUserUrl, "ftp://127.0.0.2/b", true);
  updater.AdjustSettings(data, sources);
  EXPECT_EQ("corp\\joe", data.m_proxyUser.GetString());
  EXPECT_TRUE(data.m_passiveFtp);
  EXPECT_EQ("*", data.m_region.GetString());
  // Two of the three sources are FTP, yet the switch to passive mode must be logged once, not per
  // source.
  int passiveLines = 0;
  for (const std::string& line : log.lines) passiveLines += line.find("FTP mode changed to PASSIVE") != std::string::npos;
  EXPECT_EQ(1, passiveLines);
  EXPECT_TRUE(log.Has("core/updater|9|Empty self_region, set to '*'"));

  // Auto-detection has no source here: the proxy is off for every source.
  bool ignore = false;
  data.m_proxyAutoDetect = true;
  data.m_proxyHost = "127.0.0.1";
  updater.ResolveProxySettings(ignore);
  EXPECT_TRUE(ignore);
  EXPECT_EQ("", data.m_proxyHost.GetString());
  EXPECT_TRUE(log.Has("Failed to get proxy server address from OS"));
  data.m_proxyAutoDetect = false;
  // Set again because the failed detection above cleared the host.
  data.m_proxyHost = "127.0.0.1";
  updater.ResolveProxySettings(ignore);
  // The flag was still true from the previous call, so this shows that the call resets it rather
  // than leaving it alone.
  EXPECT_FALSE(ignore);

  updater.ReportNoWritePermission("/ro/", "temporary update folder");
  EXPECT_TRUE(log.Has("No write permissions (temporary update folder), folder '/ro/'"));
  EXPECT_EQ("18:/ro/", updater.journal->events.back());
  updater.SetNetworkTimeout(7);
  EXPECT_EQ(7, updater.m_netCore.GetTimeout());
}

}  // namespace
