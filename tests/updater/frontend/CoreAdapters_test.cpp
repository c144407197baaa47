/*
 * Checks the adapters that pass the front end's configuration, options and product record to the
 * update core, and those that turn core events, results and requests into log lines, printed text
 * and answers. The inputs are process-wide variables such as UpdaterConfig and CommandLineOptions,
 * so a test sets them, builds the adapter and reads back what it holds, returns or prints. A
 * ProcessStateGuard stands before the first change and puts the state back when its scope ends;
 * the table-driven tests make one per case. The last test runs a real shell script as the bases
 * check and learns from files how it was called.
 */
#include "updater/frontend/CoreAdapters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/frontend/FrontEndTestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "updater/frontend/FrontEndOutput.h"
#include "updater/frontend/SettingsAdapters.h"
#include "updater/frontend/UpdaterConfigFile.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/local_file_common.h"

namespace {

using frontendtest::ScopedReportLog;

// Restores the process-wide configuration, options and flags a test changes.
class ProcessStateGuard {
 public:
  ProcessStateGuard()
      : options_(CommandLineOptions), record_(CurrentProductRecord), basesTest_(UpdaterConfig.m_basesTestPath),
        bases_(UpdaterConfig.m_basesFolder) {}
  ~ProcessStateGuard() {
    CommandLineOptions = options_;
    CurrentProductRecord = record_;
    UpdaterConfig.m_basesTestPath = basesTest_;
    UpdaterConfig.m_basesFolder = bases_;
    // Nothing from here on was saved: these variables get fixed values, whatever they held before
    // the test. A test that changes a further global needs it added here, or the change leaks into
    // later tests.
    UpdaterConfig.m_useUpdateServerUrl = false;
    UpdaterConfig.m_useUpdateServerUrlOnly = false;
    UpdaterConfig.m_updateServerUrls.clear();
    UpdaterConfig.m_proxyUser.clear();
    UpdaterConfig.m_useProxy = true;
    Terminating = 0;
    CurrentUpdater = nullptr;
    OutputMode = kOutputNormal;
  }

 private:
  CommandLineOptionValues options_;
  InstallRecord record_;
  std::string basesTest_;
  std::string bases_;
};

std::vector<std::string> Sources(UpdaterSettings& settings) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < settings.m_configuredSources.Size(); ++i) {
    const SourceDescription& source = settings.m_configuredSources[i];
    texts.push_back(std::to_string(source.m_kind) + ":" + source.m_url.GetString() +
                    (source.m_useProxy ? ":proxy" : ""));
  }
  return texts;
}

TEST(SettingsAdaptersTest, SourcesAuthorizationAndObjectsFollowConfigurationAndOptions) {
  struct Case {
    const char* name;
    bool useUrl, urlOnly, useProxy;
    std::vector<std::string> urls;
    const char* proxyUser;
    const char* retranslate;  // "", "-u" or "-x"
    std::vector<std::string> sources;
    bool authorization;
  } cases[] = {
      {"maker's servers only", false, false, true, {"http://a/"}, "", "", {"2:/:proxy"}, false},
      {"urls first, then the maker's", true, false, false, {"http://a/", "ftp://b/"}, "", "",
       {"3:http://a/", "3:ftp://b/", "2:/"}, false},
      {"only the urls (as -g makes it)", true, true, true, {"http://g/"}, "u", "-u", {"3:http://g/:proxy"}, true},
      {"proxy user without proxy", false, false, false, {}, "u", "-x", {"2:/"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so its destructor resets the globals before the next case sets its
    // own.
    ProcessStateGuard guard;
    UpdaterConfig.m_useUpdateServerUrl = c.useUrl;
    UpdaterConfig.m_useUpdateServerUrlOnly = c.urlOnly;
    UpdaterConfig.m_useProxy = c.useProxy;
    UpdaterConfig.m_updateServerUrls = c.urls;
    UpdaterConfig.m_proxyUser = c.proxyUser;
    // Both "-u" and "-x" request retranslation, but only "-x" also sets retranslateAll, which the
    // last expectation on the data sees as m_useRetranslationLists being false.
    CommandLineOptions.retranslate = *c.retranslate != '\0';
    CommandLineOptions.retranslateAll = std::string(c.retranslate) == "-x";
    CommandLineOptions.retranslationFolder = "/mirror/";
    Unix_UpdaterSettings settings(nullptr);
    // This call comes before the checks on settings, because Sources and the authorization list
    // read the members directly and do not call GetSettings themselves.
    UpdaterSettingsData* data = settings.GetSettings();
    EXPECT_EQ(c.sources, Sources(settings));
    // A proxy user alone is not enough: the third case has user "u" with the proxy on and expects
    // an entry, the fourth has the same user with the proxy off and expects an empty list.
    EXPECT_EQ(c.authorization, !settings.m_authorizationList.IsEmpty());
    EXPECT_EQ(!CommandLineOptions.retranslate, data->m_updateObjects.bases);
    EXPECT_FALSE(data->m_updateObjects.patches);
    EXPECT_EQ(CommandLineOptions.retranslate, data->m_retranslationRequested);
    EXPECT_EQ(CommandLineOptions.retranslate ? "/mirror/" : "", data->m_retranslationFolder.GetString());
    EXPECT_TRUE(data->m_retranslationObjects.patches);
    EXPECT_EQ(!CommandLineOptions.retranslateAll, data->m_useRetranslationLists);
    // Filled once: later changes are not seen.
    UpdaterConfig.m_useUpdateServerUrl = !c.useUrl;
    // The flag was just flipped, so an adapter that filled its data again would list different
    // sources; the same pointer and the same list show that it did not.
    EXPECT_EQ(data, settings.GetSettings());
    EXPECT_EQ(c.sources, Sources(settings));
  }
}

TEST(SettingsAdaptersTest, ProductConfigurationNamesTheBasesFolderEverywhere) {
  ProcessStateGuard guard;
  UpdaterConfig.m_basesFolder = "/opt/bases/";
  CurrentProductRecord.ID = 3827;
  Unix_ProductConfiguration product(nullptr, nullptr);
  ProductConfigurationData* data = product.GetConfiguration();
  EXPECT_EQ("/opt/bases/", data->m_productFolder.GetString());
  EXPECT_EQ("/opt/bases/", data->m_rootFolder.GetString());
  // The folder value ends in a slash and the path continues with one, so "%Folder%/x" also checks
  // that the join keeps a single slash and that the expanded path gets one at its end.
  for (const char* name : {"%UpdateRoot%", "%BaseFolder%", "%Folder%", "%ZELTBaseFolder%"}) {
    STRING path(std::string(name) + "/x");
    ExpandPath(path, data->m_variables);
    EXPECT_EQ("/opt/bases/x/", path.GetString()) << name;
  }
  EXPECT_EQ(3827, product.GetApplicationId());
  // Starting at -1 makes an output that was never written fail the check. Only the values after
  // the second call are compared: the session has reached 1 while the installation stays 0.
  int installation = -1;
  int session = -1;
  product.NextSessionIdentifiers(installation, session);
  product.NextSessionIdentifiers(installation, session);
  EXPECT_EQ(0, installation);
  EXPECT_EQ(1, session);
}

TEST(CoreAdaptersTest, JournalLinesPerEventAndOutputMode) {
  struct Case {
    int mode;
    int code;
    const char* object;
    const char* logged;   // "" when nothing is logged
    const char* printed;
  } cases[] = {
      {kOutputNormal, 48, "f", "", ""},
      {kOutputNormal, 58, "", "", ""},
      {kOutputNormal, 53, "", "unix_journal|3|=== Update task started", "=== Update task started\n"},
      {kOutputNormal, 47, "x", "unix_journal|4|Downloading file  'x'", "Downloading file  'x'\n"},
      {kOutputErrorsOnly, 47, "x", "unix_journal|4|Downloading file  'x'", ""},
      {kOutputErrorsOnly, 22, "", "|1|", "\n"},
      {kOutputErrorsOnly, 44, "s", "|3|", ""},
      {kOutputQuiet, 22, "", "|1|", ""},
      {kOutputNormal, 70, "", "unix_journal|3|unknown error code 70", "unknown error code 70\n"},
  };
  // The mode governs printing, not logging: event 47 is logged at level 4 in both normal and
  // errors-only mode but printed just in the former, and event 22 is still logged in quiet mode.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.code));
    ProcessStateGuard guard;
    RecordingLog log;
    Unix_Journal journal(&log);
    OutputMode = c.mode;
    testing::internal::CaptureStdout();
    journal.ReportEvent(c.code, STRING(c.object));
    const std::string printed = testing::internal::GetCapturedStdout();
    if (*c.logged == '\0') {
      EXPECT_TRUE(log.lines.empty());
    } else {
      // Stops the test here on a wrong count, since the next line indexes the first entry.
      ASSERT_EQ(1u, log.lines.size());
      EXPECT_NE(std::string::npos, log.lines[0].find(c.logged)) << log.lines[0];
    }
    // A lone newline in the table stands for "some text, whatever it is"; the other rows must
    // match exactly, with "" meaning that nothing was printed.
    if (std::string(c.printed) == "\n")
      EXPECT_FALSE(printed.empty());
    else
      EXPECT_EQ(c.printed, printed);
  }
}

TEST(CoreAdaptersTest, ResultLinesNameTheProductAndFollowTheEchoRule) {
  ProcessStateGuard guard;
  CurrentProductRecord.NAME = "Bases";
  Unix_Journal silent(nullptr);  // without a log the lines are still printed
  testing::internal::CaptureStdout();
  silent.ReportUpdateResult(0);
  silent.ReportUpdateResult(10);
  silent.ReportUpdateResult(36);
  silent.ReportRollbackResult(0);
  silent.ReportRollbackResult(21);
  silent.ReportRetranslationResult(35);
  // From here success is silent and failure still prints. The eight reports therefore give seven
  // lines, the last being the second "Rollback 'Bases' failed".
  OutputMode = kOutputErrorsOnly;
  silent.ReportUpdateResult(0);
  silent.ReportRollbackResult(21);
  EXPECT_EQ("Update 'Bases' completed successfully\nAll files are up-to-date\nUpdate 'Bases' failed\n"
            "Rollback 'Bases' completed successfully\nRollback 'Bases' failed\n"
            "Retranslation 'Bases' completed successfully\nRollback 'Bases' failed\n",
            testing::internal::GetCapturedStdout());
}

TEST(CoreAdaptersTest, RequestAnswers) {
  ProcessStateGuard guard;
  ScopedReportLog log;
  // With no test path, request 174 is answered 0 without running a utility, which leaves the skip
  // message to look for below.
  UpdaterConfig.m_basesTestPath.clear();
  MyCallbacks callbacks;
  testing::internal::CaptureStdout();
  EXPECT_EQ(3, callbacks.ProcessRequest(160));
  EXPECT_EQ(0, callbacks.ProcessRequest(166));
  EXPECT_EQ(0, callbacks.ProcessRequest(174));  // no bases test configured
  EXPECT_EQ(1, callbacks.ProcessRequest(175));
  EXPECT_EQ(1, callbacks.ProcessRequest(176));
  EXPECT_EQ(1, callbacks.ProcessRequest(177));
  // Requests 178 and 179 both answer 0, but 179 alone is reported as invalid; the find and rfind
  // comparison at the end proves that the message appears once.
  EXPECT_EQ(0, callbacks.ProcessRequest(178));
  EXPECT_EQ(0, callbacks.ProcessRequest(179));
  // A termination stops downloads, and nothing more is started or replaced.
  Terminating = 1;
  EXPECT_EQ(1, callbacks.ProcessRequest(166));
  EXPECT_EQ(4, callbacks.ProcessRequest(160));
  EXPECT_EQ(1, callbacks.ProcessRequest(174));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("Skip new bases check, AVBasesTestPath is not set\n"));
  EXPECT_NE(std::string::npos, printed.find("Invalid request specified (179), ignoring it\n"));
  EXPECT_EQ(printed.find("Invalid request"), printed.rfind("Invalid request"));
}

TEST(CoreAdaptersTest, NewBasesTestGetsTheFoldersAsArgumentsAndDecides) {
  testsupport::TempDir dir;
  // The utility records its arguments one per line and exits with the code
  // named by the file "code".
  const std::string utility = dir.file("check.sh");
  testsupport::WriteFile(utility, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + dir.file("args") +
                                      "\nexit $(cat " + dir.file("code") + ")\n");
  // The script is started as a program, so it needs the execute permission.
  chmod(utility.c_str(), 0755);
  // A folder name with quotes, semicolons and a command substitution. If a shell parsed it, the
  // file "pwned" would appear or the recorded argument would differ from this text.
  const std::string hostile = dir.path() + "/avs\"; touch " + dir.file("pwned") + "; \"$(id)/";
  const std::string notExecutable = dir.file("plain");
  testsupport::WriteFile(notExecutable, "x");

  struct Case {
    const char* name;
    std::string utility;
    const char* code;
    bool withFolder;
    int answer;
    const char* line;
  } cases[] = {
      {"bases good", utility, "0", true, 0, ""},
      {"bases corrupted", utility, "2", true, 1, "Cancel update. New bases corrupted"},
      {"no downloaded bases", utility, "2", false, 0, ""},
      {"utility missing", dir.file("none"), "0", true, 0, "Can't check new bases, util '"},
      {"utility cannot run", notExecutable, "0", true, 1, "Cancel update. Can't exec command '"},
  };
  // Answer 1 cancels the update and 0 lets it go on. A missing utility gives 0, while one that
  // exists but cannot be run gives 1, as does the script when it exits with 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessStateGuard guard;
    ScopedReportLog log;
    testsupport::WriteFile(dir.file("code"), c.code);
    // The file's presence after the request is the proof that the utility ran, so one left by the
    // previous case has to go first.
    unlink(dir.file("args").c_str());
    UpdaterConfig.m_basesTestPath = c.utility;
    UpdaterConfig.m_basesFolder = "/opt/bases dir/";
    Unix_Log unixLog(&ReportLog);
    Unix_Updater updater(STRING("3827:0"), &unixLog);
    // Without this entry there are no downloaded bases to check: the third case answers 0 although
    // the script would exit with 2.
    if (c.withFolder) updater.m_componentFolders[STRING("AVS")] = STRING(hostile);
    // The request carries just a code, so the updater and its folders are reached through this
    // global. The updater is destroyed at the end of the iteration before the guard, which then
    // clears the pointer.
    CurrentUpdater = &updater;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.answer, HandleCoreRequest(174));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("=== Checking new bases\n"));
    if (*c.line) {
      EXPECT_NE(std::string::npos, printed.find(c.line)) << printed;
    }
    const bool ran = c.withFolder && c.utility == utility;
    EXPECT_EQ(ran, testsupport::FileExists(dir.file("args")));
    if (ran) {
      // The downloaded folder comes first and the configured bases folder second. Each stays one
      // argument despite the quotes in one and the space in the other.
      EXPECT_EQ(hostile + "\n/opt/bases dir/\n", testsupport::ReadFile(dir.file("args")));
    }
    EXPECT_FALSE(testsupport::FileExists(dir.file("pwned")));
  }
}

}  // namespace
