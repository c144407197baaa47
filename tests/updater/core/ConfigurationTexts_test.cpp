/*
 * Checks the plain-text renderings of updater settings, product configuration and a single update
 * variable by comparing whole strings, so a changed word, space or line order fails a test. The
 * settings tests start from one shared record and switch on further options. The caller's prefix
 * starts each line, and the last line carries no newline.
 */
#include "updater/core/ConfigurationTexts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

UpdaterSettingsData Settings() {
  UpdaterSettingsData data;
  data.m_region = STRING("ru");
  data.m_updateObjects.bases = true;
  data.m_timeout = 60;
  data.m_rollbackFolder = STRING("/var/lib/b/data/");
  data.m_retranslationFolder = STRING("/srv/mirror/");
  data.m_tempFolder = STRING("/tmp/run/");
  data.m_proxyHost = STRING("127.0.0.1");
  data.m_proxyPort = 3128;
  // Set in the shared record so that both settings tests would fail if the password reached the
  // text.
  data.m_proxyPassword = STRING("s3cret-pass");
  return data;
}

TEST(ConfigurationTextsTest, UpdaterSettingsWithoutRetranslation) {
  UpdaterSettingsData data = Settings();
  // The other settings test leaves this field alone and expects the passive line, so passive has
  // to remain the default.
  data.m_passiveFtp = false;
  // Asked for, but with nothing to retranslate: not requested.
  data.m_retranslationRequested = true;
  EXPECT_EQ(
      "\tlocal region ru\n"
      "\tUpdate objects: update bases enabled\n"
      "\tRetranslation is not required\n"
      "\tHelmdesk transport is disabled\n"
      "\tnetwork timeout 60\n"
      "\tFTP works in active mode\n"
      "\trollback folder /var/lib/b/data/\n"
      "\tretranslation folder /srv/mirror/\n"
      "\ttemporary folder /tmp/run/\n"
      "\tproxy server address 127.0.0.1:3128",
      UpdaterSettingsText(data, "\t"));
}

TEST(ConfigurationTextsTest, UpdaterSettingsWithRetranslationAndProxyUser) {
  UpdaterSettingsData data = Settings();
  data.m_retranslationRequested = true;
  data.m_retranslationObjects.bases = true;
  data.m_retranslationObjects.patches = true;
  data.m_useRetranslationLists = true;
  data.m_componentsWhiteList = true;
  data.m_proxyAutoDetect = true;
  data.m_proxyUser = STRING("alice");
  // A prefix other than the tab shows that the filter block keeps its own two-tab indent whatever
  // the caller passes.
  const std::string text = UpdaterSettingsText(data, "> ");
  // The filter block is taken from RetranslationListsText itself, so only its place and indent are
  // checked here, not its wording. The passive mode line ends in a space before its newline.
  EXPECT_EQ(
      "> local region ru\n"
      "> Update objects: update bases enabled\n"
      "> Retranslation objects: update bases enabled, update patches enabled\n"
      "> Retranslate only listed applications mode enabled\n"
      "> Retranslation filters: \n" +
          RetranslationListsText(data, "\t\t") +
          "\n"
          "> Helmdesk transport is disabled\n"
          "> network timeout 60\n"
          "> FTP works in passive mode \n"
          "> rollback folder /var/lib/b/data/\n"
          "> retranslation folder /srv/mirror/\n"
          "> temporary folder /tmp/run/\n"
          "> obtain proxy server settings automatically\n"
          "> proxy server address 127.0.0.1:3128\n"
          "> proxy user name for authorization: alice",
      text);
  // Also covers the filter block, whose expected text is computed and would hide a leak by
  // matching it.
  EXPECT_EQ(std::string::npos, text.find("s3cret"));
}

TEST(ConfigurationTextsTest, ProductConfigurationAndVariables) {
  ProductConfigurationData data;
  data.m_productFolder = STRING("/var/lib/b/");
  data.m_rootFolder = STRING("/var/lib/b/");
  data.m_language = STRING("en");
  data.m_osName = STRING("Linux");
  data.m_osVersion = STRING("6.1");
  // Stops right after the filter label, without a newline, so the filtered case below can append
  // its entries: name in quotes, colon, version, joined by a comma and a space.
  const std::string empty =
      "\tproduct folder: /var/lib/b/\n"
      "\troot folder: /var/lib/b/\n"
      "\tlanguage: en\n"
      "\tOS: OS Linux 6.1\n"
      "\tUpdate component filter: ";
  EXPECT_EQ(empty, ProductConfigurationText(data, "\t"));

  data.m_componentFilter.push_back(std::make_pair(STRING("AVS"), STRING("5.0")));
  data.m_componentFilter.push_back(std::make_pair(STRING("CORE"), STRING("")));
  EXPECT_EQ(empty + "'AVS':5.0, 'CORE':", ProductConfigurationText(data, "\t"));

  UpdateSetting setting;
  setting.name = STRING("BasesDate");
  setting.type = STRING("string");
  setting.value = STRING("01012026 0000");
  EXPECT_EQ("name 'BasesDate', type 'string', value '01012026 0000'", UpdateVariableText(setting));
}

}  // namespace
