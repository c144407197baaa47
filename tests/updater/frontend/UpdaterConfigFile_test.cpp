#include "updater/frontend/UpdaterConfigFile.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/frontend/FrontEndTestSupport.h"
#include "updater/frontend/InstallInfo.h"

namespace {

using frontendtest::ScopedEnv;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

// A scratch folder with a bases folder, a backup folder and a readable file,
// and configuration texts in which $B, $K and $F name them. The proxy
// variables of the environment are unset while it lives.
class ConfigFixture : public ::testing::Test {
 protected:
  ConfigFixture() : http_proxy_("http_proxy", nullptr), HTTP_PROXY_("HTTP_PROXY", nullptr) {
    mkdir(dir_.file("bases").c_str(), 0755);
    mkdir(dir_.file("backup").c_str(), 0755);
    mkdir(dir_.file("bases/%Unknown%").c_str(), 0755);
    mkdir(dir_.file("bases/%Unknown%/sub").c_str(), 0755);
    testsupport::WriteFile(dir_.file("test-util"), "#!/bin/sh\n");
  }

  // The two folders every valid file needs: lines 1 to 4.
  static std::string Required() { return "[path]\nBasesPath=$B\n[updater.path]\nBackUpPath=$K\n"; }

  std::string Write(const std::string& text, mode_t mode = 0600) {
    std::string path = dir_.file("vantor.conf");
    std::string body = Replace(Replace(Replace(text, "$B", dir_.file("bases")), "$K", dir_.file("backup")), "$F",
                               dir_.file("test-util"));
    testsupport::WriteFile(path, body);
    chmod(path.c_str(), mode);
    return path;
  }

  bool Load(UpdaterConfigFile& config, const std::string& text) { return config.Load(Write(text)); }

  std::string Bases() { return RealPath(dir_.file("bases")) + "/"; }
  std::string Backup() { return RealPath(dir_.file("backup")) + "/data/"; }

  testsupport::TempDir dir_;
  ScopedEnv http_proxy_;
  ScopedEnv HTTP_PROXY_;
};

TEST_F(ConfigFixture, DefaultsOfAMinimalFile) {
  UpdaterConfigFile config;
  ASSERT_TRUE(Load(config, Required())) << config.error;
  EXPECT_EQ(Bases(), config.m_basesFolder);
  EXPECT_EQ(Backup(), config.m_backupFolder);
  EXPECT_EQ(4, config.line);
  EXPECT_EQ("Linux", config.m_osName);
  EXPECT_EQ("%d-%m-%Y", config.m_dateFormat);
  EXPECT_EQ("%H:%M:%S", config.m_timeFormat);
  EXPECT_EQ("tidewell.log", config.m_reportFileName);
  EXPECT_TRUE(config.m_append);
  EXPECT_EQ(4, config.m_reportLevel);
  EXPECT_EQ("all", config.m_updateBases);
  EXPECT_FALSE(config.m_keepSilent);
  EXPECT_FALSE(config.m_useUpdateServerUrl);
  EXPECT_FALSE(config.m_useUpdateServerUrlOnly);
  EXPECT_EQ(20, config.m_connectTimeout);
  EXPECT_FALSE(config.m_passiveFtp);
  EXPECT_EQ(0, config.m_userId);
  EXPECT_EQ(0, config.m_groupId);
  EXPECT_TRUE(config.m_pidFile.empty());
  EXPECT_TRUE(config.m_updateServerUrls.empty());
  EXPECT_TRUE(config.m_basesTestPath.empty());
  // UseProxy left at its default with no address anywhere: the proxy is off.
  EXPECT_FALSE(config.m_useProxy);
  EXPECT_TRUE(config.m_componentFilterFlag);
  EXPECT_TRUE(config.m_applicationFilterFlag);
}

TEST_F(ConfigFixture, EveryKeyIsStored) {
  UpdaterConfigFile config;
  const std::string text =
      "# comment\r\n"
      "; another\n"
      "\n"
      "[path]\r\n"
      "  BasesPath = $B/../bases  \r\n"
      "OtherPath=/nowhere\n"
      "[locale]\n"
      "DateFormat=%Y/%m/%d\n"
      "TimeFormat=%H.%M\n"
      "Language=xx\n"
      "[options]\n"
      "User=nobody\n"
      "Group=nogroup\n"
      "Anything=at all\n"
      "[icap]\n"
      "ShowExternalCmdOutput=yes\n"
      "Timeout=5\n"
      "[updater.path]\n"
      "BackUpPath=$K\n"
      "PidFile=/run/tidewell.pid\n"
      "UploadPatchPath=/x\n"
      "DiffUtilPath=/y\n"
      "AVBasesTestPath=$F\n"
      "[updater.options]]\n"
      "KeepSilent=YES\n"
      "UseUpdateServerUrl=\n"
      "UseUpdateServerUrlOnly=y\n"
      "PostUpdateCmd=echo updated; touch /tmp/x\n"
      "PostRetranslateCmd=echo copied\n"
      "UpdateBases=some\n"
      "RegionSettings=eu\n"
      "UpdateServerUrl=http://a.example/\n"
      "UpdateServerUrl=\n"
      "UpdateServerUrl=ftp://b.example/\n"
      "ConnectTimeout=100000\n"
      "ConnectTimeout=\n"
      "UseProxy=no\n"
      "ProxyAddress=proxy:3128\n"
      "PassiveFtp=\n"
      "[updater.report]\n"
      "Append=No\n"
      "ReportFileName=/var/log/tidewell.log\n"
      "ReportLevel=\n"
      "[updater.report\n";
  // The last line is no header (no "]"), so it is a line error: everything
  // before it is read, and the line number counts comments and empty lines.
  EXPECT_FALSE(Load(config, text));
  EXPECT_EQ("Config error in line 44: not a key=value pair", config.error);
  ASSERT_TRUE(Load(config, text.substr(0, text.rfind("[updater.report\n")))) << config.error;
  EXPECT_EQ(Bases(), config.m_basesFolder);
  EXPECT_EQ(Backup(), config.m_backupFolder);
  EXPECT_EQ("%Y/%m/%d", config.m_dateFormat);
  EXPECT_EQ("%H.%M", config.m_timeFormat);
  EXPECT_EQ(65534, config.m_userId);
  EXPECT_EQ(65534, config.m_groupId);
  EXPECT_EQ("/run/tidewell.pid", config.m_pidFile);
  EXPECT_EQ(dir_.file("test-util"), config.m_basesTestPath);
  EXPECT_TRUE(config.m_keepSilent);
  EXPECT_FALSE(config.m_useUpdateServerUrl);
  EXPECT_TRUE(config.m_useUpdateServerUrlOnly);
  EXPECT_EQ("echo updated; touch /tmp/x", config.m_postUpdateCmd);
  EXPECT_EQ("echo copied", config.m_postRetranslateCmd);
  EXPECT_EQ("some", config.m_updateBases);
  EXPECT_EQ("eu", config.m_regionSettings);
  EXPECT_EQ((std::vector<std::string>{"http://a.example/", "", "ftp://b.example/"}), config.m_updateServerUrls);
  EXPECT_EQ(100000, config.m_connectTimeout);
  EXPECT_FALSE(config.m_useProxy);
  EXPECT_TRUE(config.m_proxyHost.empty());
  EXPECT_TRUE(config.m_passiveFtp);
  EXPECT_FALSE(config.m_append);
  EXPECT_EQ("/var/log/tidewell.log", config.m_reportFileName);
  EXPECT_EQ(0, config.m_reportLevel);
}

TEST_F(ConfigFixture, LineErrors) {
  const std::string options = Required() + "[updater.options]\n";  // the case's line is line 6
  const std::string report = Required() + "[updater.report]\n";
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"timeout 0", options + "ConnectTimeout=0\n",
       "Config error in line 6: value 0 is less than minimum allowed value 1"},
      {"timeout 1x", options + "ConnectTimeout=1x\n", "Config error in line 6: value 1x is not a valid integer number"},
      {"timeout --", options + "ConnectTimeout=--\n",
       "Config error in line 6: value -- is less than minimum allowed value 1"},
      {"timeout 0x10", options + "ConnectTimeout=0x10\n",
       "Config error in line 6: value 0x10 is not a valid integer number"},
      {"timeout too large", options + "ConnectTimeout=100001\n",
       "Config error in line 6: value 100001 is greater than maximum allowed value 100000"},
      {"timeout beyond long", options + "ConnectTimeout=99999999999999999999999\n",
       "Config error in line 6: value 99999999999999999999999 is greater than maximum allowed value 100000"},
      {"report level 11", report + "ReportLevel=11\n",
       "Config error in line 6: value 11 is greater than maximum allowed value 10"},
      {"report level -1", report + "ReportLevel=-1\n",
       "Config error in line 6: value -1 is less than minimum allowed value 0"},
      {"keep silent 2", options + "KeepSilent=2\n", "Config error in line 6: value 2 is not a valid boolean value"},
      {"use proxy maybe", options + "UseProxy=maybe\n",
       "Config error in line 6: value maybe is not a valid boolean value"},
      {"empty append", report + "Append=\n", "Config error in line 6: value  is not a valid boolean value"},
      {"deprecated key", options + "ShowExternalCmdOutput=yes\n",
       "Config error in line 6:  deprecated key ShowExternalCmdOutput"},
      {"deprecated key with trailing header text", Required() + "[updater.options]x\nExtraWgetOptions=-q\n",
       "Config error in line 6:  deprecated key ExtraWgetOptions"},
      {"deprecated key elsewhere is invalid", Required() + "RandomServerOrder=1\n",
       "Config error in line 5:  invalid key RandomServerOrder"},
      {"deprecated key in report", report + "ReloadApplication=1\n",
       "Config error in line 6:  invalid key ReloadApplication"},
      {"unknown option", options + "ProxyPort=8080\n", "Config error in line 6:  invalid key ProxyPort"},
      {"keys are case-sensitive", options + "keepsilent=yes\n", "Config error in line 6:  invalid key keepsilent"},
      {"unknown report key", report + "Level=3\n", "Config error in line 6:  invalid key Level"},
      {"no equals sign", Required() + "BasesPath\n", "Config error in line 5: not a key=value pair"},
      {"empty key", Required() + " = value\n", "Config error in line 5: not a key=value pair"},
      {"malformed line in a skipped section", Required() + "[icap]\nno pair here\n",
       "Config error in line 6: not a key=value pair"},
      {"key before any section", "# first\nBasesPath=$B\n", "Config error in line 2: key BasesPath belongs to no section"},
      {"key in the empty section", "[]\nBasesPath=$B\n", "Config error in line 2: key BasesPath belongs to no section"},
      {"missing bases folder", "[path]\nBasesPath=$B/none\n",
       "Config error in line 2: path $B/none is not an existing directory"},
      {"bases path is a file", "[path]\nBasesPath=$F\n", "Config error in line 2: path $F is not an existing directory"},
      {"missing backup folder", "[updater.path]\nBackUpPath=\n",
       "Config error in line 2: path  is not an existing directory"},
      {"unreadable test utility", Required() + "AVBasesTestPath=$B/none\n",
       "Config error in line 5: Could not read file $B/none: No such file or directory"},
      // The folder exists as written, but its expanded form (the unknown
      // variable drops out) does not.
      {"bases path lost in expansion", "[path]\nBasesPath=$B/%Unknown%/sub\n",
       "Config error in line 2:   Can't resolve base path : $B/%Unknown%/sub"},
      {"backup path lost in expansion", "[updater.path]\nBackUpPath=$B/%Unknown%/sub\n",
       "Config error in line 2:   Can't resolve backup path : $B/%Unknown%/sub"},
      {"unknown user", "[options]\nUser=no-such-user-here\n",
       "Config error in line 2:   no such user : no-such-user-here found"},
      {"unknown group", "[options]\nGroup=no-such-group-here\n",
       "Config error in line 2:   no such group :  no-such-group-here found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterConfigFile config;
    EXPECT_FALSE(Load(config, c.text));
    std::string expected = Replace(Replace(c.error, "$B", dir_.file("bases")), "$F", dir_.file("test-util"));
    EXPECT_EQ(expected, config.error);
  }
}

TEST_F(ConfigFixture, WholeFileChecks) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"no bases folder", "[updater.path]\nBackUpPath=$K\n", "Config error: Bases path not found"},
      // Lower-case key: ignored in [path], so the folder is still missing.
      {"lower-case key", "[path]\nbasespath=$B\n[updater.path]\nBackUpPath=$K\n", "Config error: Bases path not found"},
      {"bases folder in another section", "[vantord.path]\nBasesPath=$B\n", "Config error: Bases path not found"},
      {"no backup folder", "[path]\nBasesPath=$B\n", "Config error: Backup path not found"},
      {"server URL asked for but missing", Required() + "[updater.options]\nUseUpdateServerUrl=yes\n",
       "Config error: Update server url is empty"},
      {"proxy asked for but missing", Required() + "[updater.options]\nUseProxy=yes\n",
       "Config error: Proxy address not found neither in the config file or enviroment."},
      {"missing file", "", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterConfigFile config;
    std::string path = Write(c.text);
    if (c.text.empty()) unlink(path.c_str());
    EXPECT_FALSE(config.Load(path));
    EXPECT_EQ(c.error, config.error);
  }
}

TEST_F(ConfigFixture, ProxyAddressForms) {
  const struct {
    const char* address;
    bool ok;
    const char* host;
    int port;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://user:secret@proxy.local:3128", true, "proxy.local", 3128, "user", "secret"},
      {"user:secret@proxy.local:3128", true, "proxy.local", 3128, "user", "secret"},
      {"proxy.local:8080", true, "proxy.local", 8080, "", ""},
      {"http://127.0.0.1:3128/", true, "127.0.0.1", 3128, "", ""},
      // No ":" before the "@": the name stays part of the host.
      {"name@proxy.local:3128", true, "name@proxy.local", 3128, "", ""},
      {"proxy.local", false, "", 0, "", ""},
      {"proxy.local:0", false, "", 0, "", ""},
      {"proxy.local:port", false, "", 0, "", ""},
      {"proxy.local:-1", false, "", 0, "", ""},
      {"proxy.local:65536", false, "", 0, "", ""},
      {"http://user:secret@proxy.local", false, "", 0, "user", "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    UpdaterConfigFile config;
    config.m_useProxy = false;
    EXPECT_EQ(c.ok, ParseProxyAddress(config, c.address));
    EXPECT_EQ(c.ok, config.m_useProxy);
    EXPECT_EQ(c.host, config.m_proxyHost);
    EXPECT_EQ(c.port, config.m_proxyPort);
    EXPECT_EQ(c.user, config.m_proxyUser);
    EXPECT_EQ(c.password, config.m_proxyPassword);
    if (!c.ok) {
      EXPECT_EQ(0u, config.error.find("Bad proxy address "));
      EXPECT_EQ(std::string::npos, config.error.find("secret")) << config.error;
      EXPECT_EQ(std::string::npos, config.error.find("http://")) << config.error;
    }
  }
  UpdaterConfigFile config;
  EXPECT_FALSE(ParseProxyAddress(config, "http://user:secret@proxy.local"));
  EXPECT_EQ("Bad proxy address proxy.local", config.error);
}

TEST_F(ConfigFixture, ProxyFromFileOrEnvironment) {
  const struct {
    const char* name;
    const char* options;  // lines of [updater.options]
    const char* http_proxy;
    const char* HTTP_PROXY;
    bool ok;
    bool use_proxy;
    const char* host;
    std::string error;
  } cases[] = {
      {"file wins", "ProxyAddress=file:1\n", "lower:2", "upper:3", true, true, "file", ""},
      {"lower-case variable", "", "lower:2", "upper:3", true, true, "lower", ""},
      {"upper-case variable", "", nullptr, "upper:3", true, true, "upper", ""},
      {"empty lower-case variable hides the other", "", "", "upper:3", true, false, "", ""},
      {"empty lower-case variable with UseProxy", "UseProxy=1\n", "", "upper:3", false, true, "",
       "Config error: Proxy address not found neither in the config file or enviroment."},
      {"empty UseProxy keeps the default", "UseProxy=\n", nullptr, nullptr, true, false, "", ""},
      {"proxy switched off", "UseProxy=no\nProxyAddress=file:1\n", "lower:2", nullptr, true, false, "", ""},
      {"bad variable", "", "http://u:pw@nowhere", nullptr, false, true, "", "Bad proxy address nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv lower("http_proxy", c.http_proxy);
    ScopedEnv upper("HTTP_PROXY", c.HTTP_PROXY);
    UpdaterConfigFile config;
    EXPECT_EQ(c.ok, Load(config, Required() + "[updater.options]\n" + c.options));
    EXPECT_EQ(c.error, config.error);
    EXPECT_EQ(c.use_proxy, config.m_useProxy);
    EXPECT_EQ(c.host, config.m_proxyHost);
  }
}

TEST_F(ConfigFixture, ProxyPasswordInAFileOthersCanRead) {
  const std::string with_password = Required() + "[updater.options]\nProxyAddress=http://u:TopSecret@proxy:3128\n";
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    bool warned;
  } cases[] = {
      {"readable by all", with_password, 0644, true},
      {"readable by the group", with_password, 0640, true},
      {"private", with_password, 0600, false},
      {"no password", Required() + "[updater.options]\nProxyAddress=proxy:3128\n", 0644, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frontendtest::ScopedReportLog log;
    UpdaterConfigFile config;
    std::string path = Write(c.text, c.mode);
    testing::internal::CaptureStdout();
    bool loaded = config.Load(path);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded) << config.error;
    EXPECT_EQ(c.warned, log.Text().find("holds a proxy password") != std::string::npos) << log.Text();
    EXPECT_EQ(c.warned, printed.find(path) != std::string::npos) << printed;
    EXPECT_EQ(std::string::npos, log.Text().find("TopSecret"));
    EXPECT_EQ(std::string::npos, printed.find("TopSecret"));
  }
}

TEST(IniValueTest, IntegersAndBooleans) {
  const struct {
    const char* value;
    bool ok;
    int number;
  } integers[] = {
      {"", true, 0}, {"0", true, 0}, {"-0", true, 0}, {"7", true, 7}, {"-7", true, -7},
      {"1-2", true, 1}, {"--", true, 0}, {"1x", false, 0}, {" 1", false, 0}, {"+1", false, 0},
  };
  for (const auto& c : integers) {
    SCOPED_TRACE(c.value);
    IniReaderState state;
    state.value = c.value;
    if (c.ok) {
      EXPECT_EQ(c.number, ParseInteger(state, -100, 100));
    } else {
      EXPECT_THROW(ParseInteger(state, -100, 100), std::string);
    }
  }
  const struct {
    const char* value;
    int result;  // 1 true, 0 false, -1 throws
  } booleans[] = {
      {"yes", 1}, {"TRUE", 1}, {"Y", 1}, {"1", 1}, {"no", 0}, {"False", 0}, {"N", 0}, {"0", 0},
      {"", -1},   {"2", -1},   {"01", -1}, {"on", -1}, {"yess", -1},
  };
  for (const auto& c : booleans) {
    SCOPED_TRACE(c.value);
    IniReaderState state;
    state.value = c.value;
    if (c.result < 0) {
      try {
        ParseBoolean(state);
        ADD_FAILURE() << "no failure";
      } catch (const std::string& text) {
        EXPECT_EQ("value " + std::string(c.value) + " is not a valid boolean value", text);
      }
    } else {
      EXPECT_EQ(c.result == 1, ParseBoolean(state));
    }
  }
  std::string text = " \t\r\n a b \r\n";
  TrimText(text);
  EXPECT_EQ("a b", text);
}

// The fixed install-information path is replaced inside a private mount
// namespace of a child process, so the system's own file is never touched.
std::string Describe(const InstallInfoReader& reader, bool ok) {
  std::string text = ok ? "ok" : "failed: " + reader.error;
  for (const InstallRecord& record : reader.records)
    text += "|" + std::to_string(record.ID) + "," + record.VERSION + "," + record.DEFAULTCONFIG + "," + record.NAME;
  return text;
}

TEST(InstallInfoTest, FixedPath) {
  const struct {
    const char* name;
    const char* content;  // null: no file
    std::string expected;
  } cases[] = {
      {"products", "[1]\nID=1\n\n[3827]\nNAME = Velmora Anti-Virus\nID=3827\nVERSION=5.5\n"
                   "DEFAULTCONFIG=/etc/opt/velmora/vantor.conf\nOther=x\nid=7\n",
       "ok|1,,,|3827,5.5,/etc/opt/velmora/vantor.conf,Velmora Anti-Virus"},
      {"no file", nullptr, "failed: No such file or directory"},
      {"section without ID", "[3827]\nDEFAULTCONFIG=/etc/x.conf\n", "ok|-1,,/etc/x.conf,"},
      {"one name twice", "[a]\nID=5\n[a]\nID=6\n", "ok|5,,,|6,,,"},
      {"ID above the limit", "[3827]\nID=100001\n",
       "failed: Config error in line 2: value 100001 is greater than maximum allowed value 100000|-1,,,"},
      {"ID not a number", "[3827]\nID=38x\n", "failed: Config error in line 2: value 38x is not a valid integer number|-1,,,"},
      {"empty file", "", "failed: "},
      {"only the empty section", "[]\n# nothing\n", "failed: "},
      {"key before any section", "ID=3827\n[3827]\n", "failed: Config error in line 1: key ID belongs to no section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = frontendtest::WithInstallInfo(c.content, []() {
      InstallInfoReader reader;
      bool ok = ReadInstallInfo(reader, kInstallInfoPath);
      return Describe(reader, ok);
    });
    if (answer.compare(0, 6, "SKIP: ") == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(c.expected, answer);
  }
  // The system's path was left as it was.
  EXPECT_EQ(std::string("/var/opt/velmora/applications.setup"), kInstallInfoPath);
}

TEST(InstallInfoTest, RecordWithoutIdMatchesNoProduct) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("setup"), "[x]\nNAME=none\n[y]\nID=0\n");
  InstallInfoReader reader;
  ASSERT_TRUE(ReadInstallInfo(reader, dir.file("setup")));
  ASSERT_EQ(2u, reader.records.size());
  for (int id : {0, 3827, 100000}) EXPECT_NE(id, reader.records[0].ID);
  EXPECT_EQ(0, reader.records[1].ID);
  // A second read starts from an empty list.
  ASSERT_TRUE(ReadInstallInfo(reader, dir.file("setup")));
  EXPECT_EQ(2u, reader.records.size());
}

}  // namespace
