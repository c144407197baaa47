/*
 * Covers the network layer without a live server: result codes and their texts, URL splitting, and
 * the state that NetCore holds about its server, file, limits and callbacks. SetUrl fills m_server
 * and SetFileInfo fills m_file; the tests read both directly after a call. Both methods compare a
 * new argument with what is stored, so some tests call twice to see what is kept, closed or
 * computed again. Result 0 means success, 1 wrong use, 12 bad file parameters and 14 a cancel.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "tests/support/TestSupport.h"
#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/net/NetTestSupport.h"
#include "updater/net/NetCore.h"
#include "updater/net/NetError.h"
#include "updater/net/NetUrl.h"
#include "updater/net/TriState.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The code comes back unchanged whatever is logged, so a caller can return the result directly.
// Code 0 writes nothing, 14 is the last one with a text of its own, and a null log is accepted.
TEST(NetErrorTest, ReportWritesTheCodesTextAndReturnsTheCode) {
  struct Case {
    int code;
    const char* line;  // NULL: nothing written
  } cases[] = {
      {0, nullptr},
      {1, "NetError: wrong network module usage detected"},
      {8, "NetError: server connection timed out"},
      {12, "NetError: either file input parameters are wrong, or server's info not match"},
      {13, "NetError: file not found on server"},
      {14, "NetError: canceled by external request"},
      {15, "Internal error! Wrong exit code 15 specified (not included in NetError enum)"},
      {-1, "Internal error! Wrong exit code -1 specified (not included in NetError enum)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    RecordingLog log;
    EXPECT_EQ(c.code, ReportNetError(&log, c.code));
    if (c.line) {
      ASSERT_EQ(1u, log.lines.size());
      EXPECT_EQ(std::string("net/NetCore|9|") + c.line, log.lines[0]);
    } else {
      EXPECT_TRUE(log.lines.empty());
    }
  }
  EXPECT_EQ(5, ReportNetError(nullptr, 5));
}

TEST(NetTextTest, ProtocolServerAndFileTexts) {
  EXPECT_EQ("not defined", ProtocolName(0));
  EXPECT_EQ("Active FTP", ProtocolName(1));
  EXPECT_EQ("Passive FTP", ProtocolName(2));
  EXPECT_EQ("File Protocol", ProtocolName(3));
  EXPECT_EQ("unknown protocol 7", ProtocolName(7));

  NetServerInfo server;
  server.protocol = kProtocolPassiveFtp;
  server.host = "files.example";
  server.address = htonl(0x7F000001);
  server.path = "/pub/";
  server.port = 2121;
  EXPECT_EQ(
      "protocol Passive FTP, host files.example, IP address 127.0.0.1, relative path on source /pub/, port "
      "2121",
      server.ToString());
  // 5000000000 does not fit in 32 bits, so the size must stay 64 bits wide on its way to the text.
  EXPECT_EQ("File name a/b.dat, size 5000000000", NetFileSpec("a/b.dat", 5000000000ull).ToString());
}

// A positive number means yes, zero no, and a negative one unknown. IsYes is false for both no and
// unknown, so IsKnown is needed to tell them apart.
TEST(TriStateTest, ConstructionAndAssignment) {
  EXPECT_FALSE(TriState().IsKnown());
  struct Case {
    int value;
    bool known;
    bool yes;
  } cases[] = {{5, true, true}, {1, true, true}, {0, true, false}, {-1, false, false}, {-9, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TriState constructed(c.value);
    // Starts as a known yes, so a negative value must clear the known state and not just the
    // answer.
    TriState assigned(true);
    assigned = c.value;
    for (const TriState& t : {constructed, assigned}) {
      EXPECT_EQ(c.known, t.IsKnown());
      EXPECT_EQ(c.yes, t.IsYes());
    }
  }
  TriState flag;
  flag = false;
  EXPECT_TRUE(flag.IsKnown());
  EXPECT_FALSE(flag.IsYes());
  EXPECT_TRUE(TriState(true).IsYes());
}

// Port 0 also stands for no port given, as with a bare h or h followed by a lone colon. A missing
// path becomes a slash. Without a port, the path keeps its backslashes; after a port, its first
// separator becomes a slash, so h:82\a\b gives /a\b.
TEST(SplitUrlTest, SplitsCredentialsHostPortAndPath) {
  struct Case {
    const char* url;
    bool ok;
    const char* user;
    const char* password;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"http://u:p@h:8080/x", true, "u", "p", "h", 8080, "/x"},
      {"http://u@h/x/y", true, "u", "", "h", 0, "/x/y"},
      {"h", true, "", "", "h", 0, "/"},
      {"http://h", true, "", "", "h", 0, "/"},
      {"http://@h/x", true, "", "", "h", 0, "/x"},
      {"http://h\\dir\\f", true, "", "", "h", 0, "\\dir\\f"},
      {"http://h:81", true, "", "", "h", 81, "/"},
      {"http://h:", true, "", "", "h", 0, "/"},
      {"http://h:82\\a\\b", true, "", "", "h", 82, "/a\\b"},
      {"http:\\\\h/x", true, "", "", "h", 0, "/x"},  // a colon and backslashes count as "://"
      {"http://h:65535/x", true, "", "", "h", 65535, "/x"},
      {"http://h:0/x", true, "", "", "h", 0, "/x"},
      // No port above 65535 is cut to 16 bits (65616 would reach 80, 70000
      // 4464), whatever the scheme; the outputs stay empty.
      {"http://u:p@h:65536/x", false, "", "", "", 0, ""},
      {"http://h:65616/", false, "", "", "", 0, ""},
      {"http://h:70000", false, "", "", "", 0, ""},
      {"ftp://h:70000\\a", false, "", "", "", 0, ""},
      {"h:99999999999999999999/x", false, "", "", "", 0, ""},
      {"http://h:-1/x", false, "", "", "", 0, ""},
      {"http://:8080/x", false, "", "", "", 0, ""},
      {"http://", false, "", "", "", 0, ""},
      {"", false, "", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Filled with junk so that a refused URL is seen to clear all five outputs, not just to return
    // false.
    std::string user = "x", password = "x", host = "x", path = "x";
    uint16_t port = 9;
    EXPECT_EQ(c.ok, SplitUrl(c.url, user, password, host, port, path));
    EXPECT_EQ(c.user, user);
    EXPECT_EQ(c.password, password);
    EXPECT_EQ(c.host, host);
    EXPECT_EQ(c.port, port);
    EXPECT_EQ(c.path, path);
  }
  std::string user, password, host, path;
  uint16_t port = 0;
  EXPECT_FALSE(SplitUrl(nullptr, user, password, host, port, path));
}

class NetCoreFileTest : public ::testing::Test {
 protected:
  // core is given the address of log, so log is declared before it and destroyed after it.
  NetCoreFileTest() : core(nullptr, nullptr, &log) { core.SetDownloadFolder((dir.path() + "/").c_str()); }

  TempDir dir;
  RecordingLog log;
  NetCore core;
};

// The name is cut at its last separator, slash or backslash: bases/part.bin gives folder bases/
// and name part.bin, and the local file is looked up by the name alone. Its size, 1000 here,
// becomes the resume offset.
TEST_F(NetCoreFileTest, SetFileInfoTakesTheResumeOffsetFromThePartialFile) {
  WriteFile(dir.file("part.bin"), std::string(1000, 'p'));
  EXPECT_EQ(0, core.SetFileInfo(NetFileSpec("bases/part.bin", 4096)));
  EXPECT_EQ(1000u, core.m_file.resumeOffset);
  EXPECT_EQ(4096u, core.m_file.expectedSize);
  EXPECT_EQ("part.bin", core.m_file.remoteName);
  EXPECT_EQ("bases/", core.m_file.remoteFolder);
  EXPECT_EQ(dir.path() + "/", core.m_file.localFolder);

  // The same file emptied since: no offset survives from the earlier call.
  WriteFile(dir.file("part.bin"), "");
  EXPECT_EQ(0, core.SetFileInfo(NetFileSpec("bases/part.bin", 4096)));
  EXPECT_EQ(0u, core.m_file.resumeOffset);

  // A missing partial file is a normal start at offset 0, not an error, and an expected size of 0
  // means none was given.
  EXPECT_EQ(0, core.SetFileInfo(NetFileSpec("sub\\missing.bin")));
  EXPECT_EQ(0u, core.m_file.resumeOffset);
  EXPECT_EQ("missing.bin", core.m_file.remoteName);
  EXPECT_EQ("sub\\", core.m_file.remoteFolder);
  EXPECT_EQ(0u, core.m_file.expectedSize);

  EXPECT_EQ(0, core.SetFileInfo(NetFileSpec("plain.bin")));
  EXPECT_EQ("/", core.m_file.remoteFolder);

  EXPECT_EQ(12, core.SetFileInfo(NetFileSpec(std::string(5000, 'n'))));
  EXPECT_TRUE(log.Has("NetError: either file input parameters are wrong"));
}

TEST_F(NetCoreFileTest, SetFileInfoRefusesEmptyParameters) {
  EXPECT_EQ(1, core.SetFileInfo(NetFileSpec("")));
  EXPECT_TRUE(log.Has("Failed to set file information due to empty parameter, file '', download path '"));
  NetCore noFolder(nullptr, nullptr, &log);
  EXPECT_EQ(1, noFolder.SetFileInfo(NetFileSpec("a.bin")));
  EXPECT_TRUE(log.Has("NetError: wrong network module usage detected"));
}

TEST_F(NetCoreFileTest, ChangingTheFileClosesAnOpenOutput) {
  ASSERT_EQ(0, core.SetFileInfo(NetFileSpec("d/a.bin")));
  // Opened by the test in place of a transfer. NetCore takes the stream over and closes it when
  // the file changes, after which the test must not use it.
  core.m_file.output = fopen(dir.file("a.bin").c_str(), "wb");
  ASSERT_NE(nullptr, core.m_file.output);
  ASSERT_EQ(0, core.SetFileInfo(NetFileSpec("d/a.bin")));
  EXPECT_NE(nullptr, core.m_file.output);  // the same file: left open
  ASSERT_EQ(0, core.SetFileInfo(NetFileSpec("d/b.bin")));
  EXPECT_EQ(nullptr, core.m_file.output);
}

// Request 166 asks whether to go on: answer 0 continues, 1 cancels with result 14, and both 2 and
// -1 give 1. Without callbacks the work continues.
TEST(NetCoreTest, AskContinueReadsTheAnswerTo166) {
  NetCore silent(nullptr, nullptr, nullptr);
  EXPECT_EQ(0, silent.AskContinue());
  struct Case {
    int answer;
    int result;
  } cases[] = {{0, 0}, {1, 14}, {2, 1}, {-1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    CountingCallbacks callbacks;
    callbacks.cancelAfter = 0;
    callbacks.cancelAnswer = c.answer;
    NetCore core(&callbacks, nullptr, nullptr);
    EXPECT_EQ(c.result, core.AskContinue());
    Message progress(10, "");
    // Passes on the byte count and then asks 166 again, which is why two requests are recorded.
    EXPECT_EQ(c.result, core.ReportProgress(progress));
    EXPECT_EQ(10u, callbacks.progressBytes);
    EXPECT_EQ(std::vector<int>({166, 166}), callbacks.requests);
  }
}

TEST(NetCoreTest, SizeLimitAppliesOnlyWithoutAnExpectedSize) {
  TempDir dir;
  NetCore core(nullptr, nullptr, nullptr);
  core.SetDownloadFolder((dir.path() + "/").c_str());
  EXPECT_EQ(kDefaultSizeLimit, core.GetSizeLimit());
  core.SetSizeLimit(500);
  ASSERT_EQ(0, core.SetFileInfo(NetFileSpec("a.bin")));
  EXPECT_EQ(500u, core.TransferLimit());
  // A known size replaces the limit even when it is larger: 6000000000 is allowed although the
  // limit is 500.
  ASSERT_EQ(0, core.SetFileInfo(NetFileSpec("a.bin", 6000000000ull)));
  EXPECT_EQ(6000000000ull, core.TransferLimit());
}

// The path is normalised and closed with a slash: /a//b/../c becomes /a/c/, as the double slash is
// joined and the two dots remove b. Numeric hosts keep name servers out of the test. A port above
// 65535 or an empty host is refused with 1.
TEST(NetCoreUrlTest, FtpUrlsSplitIntoHostPortAndNormalisedPath) {
  struct Case {
    const char* url;
    int result;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"ftp://127.0.0.1", 0, "127.0.0.1", 0, "/"},
      {"FTP://127.0.0.1:2121/pub", 0, "127.0.0.1", 2121, "/pub/"},
      {"ftp://127.0.0.1/a//b/../c", 0, "127.0.0.1", 0, "/a/c/"},
      {"ftp://127.0.0.1:65535\\x", 0, "127.0.0.1", 65535, "/"},  // a backslash does not end the host part
      // Only a ':' before the first '/' separates a port.
      {"ftp://127.0.0.1/dir:8/f", 0, "127.0.0.1", 0, "/dir:8/f/"},
      {"ftp://127.0.0.1:65536/pub", 1, "", 0, ""},
      {"ftp://127.0.0.1:99999999999/pub", 1, "", 0, ""},
      {"ftp:///pub", 1, "", 0, ""},
      {"ftp://:21/pub", 1, "", 0, ""},
      {"http://127.0.0.1/", 1, "", 0, ""},
      {nullptr, 1, "", 0, ""},
  };
  for (const Case& c : cases) {
    // A std::string must not be built from a null pointer; the log line for a null URL shows an
    // empty text as well.
    const std::string url = c.url ? c.url : "";
    SCOPED_TRACE(url);
    RecordingLog log;
    NetCore core(nullptr, nullptr, &log);
    EXPECT_EQ(c.result, core.SetUrl(c.url, false));
    if (c.result == 0) {
      EXPECT_EQ(c.host, core.m_server.host);
      EXPECT_EQ(c.port, core.m_server.port);
      EXPECT_EQ(c.path, core.m_server.path);
      EXPECT_EQ(htonl(0x7F000001), core.m_server.address);
      EXPECT_EQ(kProtocolPassiveFtp, core.m_server.protocol);
      EXPECT_EQ(url, core.m_server.url);
      EXPECT_TRUE(log.Has("URL is set to: protocol Passive FTP, host 127.0.0.1"));
    } else {
      EXPECT_EQ("", core.m_server.url);
      EXPECT_TRUE(log.Has("SetUrl_real() failed with code = 1 for URL = '" + url + "'"));
    }
  }
}

TEST(NetCoreUrlTest, SameUrlOnlySwitchesModeAndFolderSourceForgetsTheFtpUrl) {
  RecordingLog log;
  NetCore core(nullptr, nullptr, &log);
  ASSERT_EQ(0, core.SetUrl("ftp://127.0.0.1:2121/pub", false));
  // The same text again changes just the mode, true for active FTP and false for passive. It is
  // not parsed a second time, hence the single log line counted below.
  ASSERT_EQ(0, core.SetUrl("ftp://127.0.0.1:2121/pub", true));
  EXPECT_EQ(kProtocolActiveFtp, core.m_server.protocol);
  size_t parsed = 0;
  for (const std::string& line : log.lines) parsed += line.find("URL is set to") != std::string::npos;
  EXPECT_EQ(1u, parsed);

  ASSERT_EQ(0, core.SetUrl("/srv/mirror/", true));
  EXPECT_EQ(kProtocolFile, core.m_server.protocol);
  EXPECT_EQ("/srv/mirror/", core.m_server.path);
  // The FTP text is dropped here. If it stayed, the next call with that URL would match it, skip
  // the parsing and keep /srv/mirror/ as its path.
  EXPECT_EQ("", core.m_server.url);

  // The same FTP source again reaches its own path, not the folder's.
  ASSERT_EQ(0, core.SetUrl("ftp://127.0.0.1:2121/pub", false));
  EXPECT_EQ(kProtocolPassiveFtp, core.m_server.protocol);
  EXPECT_EQ("/pub/", core.m_server.path);
  EXPECT_EQ(2121, core.m_server.port);
}

TEST(NetCoreTest, GetFileNeedsANameAndAProtocol) {
  RecordingLog log;
  NetCore core(nullptr, nullptr, &log);
  EXPECT_EQ(1, core.GetFile(NetFileSpec("")));
  EXPECT_TRUE(log.Has("Get file error: unable to get file, because no file is specified"));
  // The name is present but no SetUrl came before, so there is no protocol to fetch with; closing
  // the session then reports 2.
  EXPECT_EQ(1, core.GetFile(NetFileSpec("a.bin")));  // no source set
  EXPECT_EQ(2, core.CheckAndCloseProtocolSession());
}

}  // namespace
