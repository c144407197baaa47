// The HTTP facility driven through the network facility set, against a
// scripted server for the answers that real servers do not give, and against
// real servers and a real proxy with Basic authentication.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/core/HttpPeers.h"
#include "tests/updater/helper/RecordingLog.h"
#include "tests/updater/net/NetTestSupport.h"
#include "updater/core/NetFacHTTP.h"
#include "updater/core/NetFacility.h"
#include "updater/helper/Base64.h"
#include "updater/helper/sourceDescription.h"
#include "updater/include/cfg_updater.h"
#include "updater/net/AuthorizationList.h"
#include "updater/net/NetCore.h"
#include "updater/net/NetFacilitySet.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Stands for a missing target in the expected values, so that a file that was never made stays
// distinct from an empty one, which reads as "".
const char kAbsent[] = "<absent>";

// Builds a 200 answer whose Content-Length is the real size of the body, so Ok("data") announces
// 4. The blank line follows fields directly, so a caller's fields must end with their own CRLF.
std::string Ok(const std::string& body, const std::string& fields = "") {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields + "\r\n" +
         body;
}

// One updater run: the core, the facility set and the settings it passes.
struct UpdaterRun {
  UpdaterRun() : core(&callbacks, &journal, &log), set(&core, &log) { core.SetTimeout(10); }

  // Only fills the settings. Whether a download goes through the proxy is decided by the useProxy
  // argument of Get, so direct and proxied calls can share one run.
  void UseProxy(int port, const std::string& host = "127.0.0.1") {
    settings.m_proxyHost = STRING(host);
    settings.m_proxyPort = static_cast<uint16_t>(port);
  }
  // Takes effect with the next Get, because the settings are passed on each call. The real-server
  // test changes the password between downloads this way.
  void Credentials(const std::string& user, const std::string& password) {
    settings.m_proxyUser = STRING(user);
    settings.m_proxyPassword = STRING(password);
  }
  std::string Target(const std::string& name) const { return target.path() + "/" + name; }
  // Reads the target, or kAbsent.
  std::string Content(const std::string& name) const {
    return FileExists(Target(name)) ? ReadFile(Target(name)) : kAbsent;
  }
  // Runs one download through the facility set and returns its kFac code. The set belongs to the
  // run and not to the call, so a second Get can go out on the connection that the first one left
  // open.
  int Get(const std::string& url, bool useProxy, const std::string& folder, const std::string& name,
          uint64_t expectedSize = 0) {
    SourceDescription source(STRING(url), kSourceUserUrl, useProxy);
    CNetFileInfo request;
    request.remoteFolder = folder;
    request.remoteName = name;
    // The closing slash is needed because folder and name are joined without a separator.
    request.localFolder = target.path() + "/";
    request.localName = name;
    return set.GetFile(source, request, settings, list, "tidewell-test", expectedSize);
  }

  // The constructor gives the core pointers to the log, the journal and the callbacks, and gives
  // the set a pointer to the core. Members are built in the order of declaration and destroyed in
  // reverse, so this order keeps each object alive for as long as its user. Keep it when adding
  // members.
  RecordingLog log;
  RecordingJournal journal;
  CountingCallbacks callbacks;
  NetCore core;
  NetFacilitySet set;
  UpdaterSettingsData settings;
  AuthorizationList list;
  TempDir target;
};

// Each case sends one request to its own server and then compares the result code, the bytes left
// in the target, the log, the request text and the journal. A body cut short keeps the 3000 bytes
// that arrived, while a refused answer leaves no target at all.
TEST(HttpFacilityTest, MisbehavingServers) {
  const std::string body = Pattern(3000);
  // These bytes mark what was there before the download. After an appended 206 the file is 1000
  // times 'p' followed by body bytes 1000 to 2999; after a 200 it is the body alone, with no 'p'
  // block left in front.
  const std::string present(1000, 'p');
  struct Case {
    const char* name;
    // The flag beside the text tells the server to close the connection after that answer. A body
    // without Content-Length needs it, since only the close marks its end.
    std::vector<ScriptedHttpServer::Answer> answers;
    // A target with bytes in it turns the download into a range request. The 206 must then start
    // exactly at the old size: a start at 500 instead of 1000, or no Content-Range at all, fails
    // the download and the old 1000 bytes are gone too.
    std::string present;    // target bytes before the download
    // With a Content-Length the announced size is compared, so 3000 against 2999 fails by a single
    // byte. Without one the received body is held against the limit, here 3000 bytes against 100.
    uint64_t expectedSize;  // 0: the core's limit
    // Header faults have separate codes: an overlong header is kFacBufferOverflow, 70000 bytes
    // without a header end are kFacJunkRead, a close in the middle is kFacSocketError and a length
    // of "12x" is kFacBadHttpHeader.
    int result;
    std::string target;  // afterwards, or kAbsent
    const char* logged;  // a line that must be written, or ""
  } cases[] = {
      {"whole body", {{Ok(body), true}}, "", 0, kFacNoError, body, "content length = 3000"},
      {"body cut short",
       {{"HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n" + body, true}},
       "",
       0,
       kFacSocketError,
       body,
       "Connection closed after 3000 of 5000 body bytes"},
      {"bytes past the length are not written",
       {{"HTTP/1.0 200 OK\r\nContent-Length: 2000\r\n\r\n" + body, true}},
       "",
       0,
       kFacNoError,
       body.substr(0, 2000),
       "1000 bytes past the content length are dropped"},
      {"no length: the body ends at close",
       {{"HTTP/1.0 200 OK\r\n\r\n" + body, true}},
       "",
       0,
       kFacNoError,
       body,
       "content length = -1"},
      {"empty body makes an empty file", {{Ok(""), true}}, "", 0, kFacNoError, "", ""},
      {"header above 8191 bytes",
       {{"HTTP/1.0 200 OK\r\nX: " + std::string(8200, 'h') + "\r\n\r\n" + body, true}},
       "",
       0,
       kFacBufferOverflow,
       kAbsent,
       "is too long"},
      {"no header end in 65536 bytes",
       {{"HTTP/1.0 200 OK\r\n" + std::string(70000, 'h'), true}},
       "",
       0,
       kFacJunkRead,
       kAbsent,
       "No end of the HTTP header"},
      {"close inside the header",
       {{"HTTP/1.0 200 OK\r\nContent-Le", true}},
       "",
       0,
       kFacSocketError,
       kAbsent,
       "Connection closed before the end of the HTTP header"},
      {"malformed length",
       {{"HTTP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\n" + body, true}},
       "",
       0,
       kFacBadHttpHeader,
       kAbsent,
       ""},
      {"range answered from elsewhere",
       {{"HTTP/1.0 206 Partial\r\nContent-Range: bytes 500-2999/3000\r\nContent-Length: 2500\r\n\r\n" +
             body.substr(500),
         true}},
       present,
       0,
       kFacHttpDownloadFailed,
       kAbsent,
       "Partial content starts at 500, not at 1000"},
      {"206 without a range",
       {{"HTTP/1.0 206 Partial\r\nContent-Length: 2000\r\n\r\n" + body.substr(1000), true}},
       present,
       0,
       kFacHttpDownloadFailed,
       kAbsent,
       ""},
      {"206 appended",
       {{"HTTP/1.0 206 Partial\r\nContent-Range: bytes 1000-2999/3000\r\nContent-Length: 2000\r\n\r\n" +
             body.substr(1000),
         true}},
       present,
       0,
       kFacNoError,
       present + body.substr(1000),
       ""},
      {"200 to a range rewrites the file",
       {{Ok(body), true}},
       present,
       0,
       kFacNoError,
       body,
       "Server sent the whole file"},
      {"length over the limit",
       {{Ok(body), true}},
       "",
       2999,
       kFacHttpDownloadFailed,
       kAbsent,
       "Content length 3000 exceeds the size limit 2999"},
      {"body over the limit without a length",
       {{"HTTP/1.0 200 OK\r\n\r\n" + body, true}},
       "",
       100,
       kFacHttpDownloadFailed,
       kAbsent,
       "Body exceeds the size limit 100"},
      {"302",
       {{"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1/\r\nContent-Length: 0\r\n\r\n", true}},
       "",
       0,
       kFacHttpDownloadFailed,
       kAbsent,
       "Analyze proxy authorization request failed, error 'Error downloading"},
      {"404",
       {{"HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnone", true}},
       "",
       0,
       kFacFileNotFound,
       kAbsent,
       "Analyze proxy authorization request failed, error 'File not found'"},
      {"503",
       {{"HTTP/1.0 503 Busy\r\nContent-Length: 0\r\n\r\n", true}},
       "",
       0,
       kFacHttpConnectFailed,
       kAbsent,
       ""},
      {"status line without http/",
       {{"ICY 200 OK\r\nContent-Length: 3\r\n\r\nabc", true}},
       "",
       0,
       kFacHttpDownloadFailed,
       kAbsent,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(c.answers);
    UpdaterRun run;
    // Has to happen before Get, because the size of the existing file decides whether a range is
    // requested.
    if (!c.present.empty()) WriteFile(run.Target("av.set"), c.present);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/updates";
    EXPECT_EQ(c.result, run.Get(url, false, "bases", "av.set", c.expectedSize));
    EXPECT_EQ(c.target, run.Content("av.set"));
    if (*c.logged) {
      EXPECT_TRUE(run.log.Has(c.logged)) << run.log.All();
    }
    // Stops the test before Requests()[0] is read from an empty list. The count of one also shows
    // that no failure here, not even the 503, leads to a second request.
    ASSERT_EQ(1u, server.Requests().size());
    const std::string request = server.Requests()[0];
    // A find result of 0 means that the request starts with this text. The path is the URL's
    // /updates, then the remote folder, then the name.
    EXPECT_EQ(0u, request.find("GET /updates/bases/av.set HTTP/1.0\r\n")) << request;
    // The port belongs in Host because it is not the default one for HTTP. A URL without a port
    // gives a bare host name, as the proxy test below expects.
    EXPECT_NE(std::string::npos, request.find("Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"));
    // The Range header must be there exactly when the target had bytes. The offset is 1000 since
    // that is the size of present, and the open end asks for all the rest.
    EXPECT_EQ(!c.present.empty(), request.find("Range: bytes=1000-\r\n") != std::string::npos) << request;
    // The 503 is the one case here that is reported as a failed connection, and with it comes
    // journal event 38 naming the host. The other cases, the 404 included, must leave the journal
    // empty.
    const bool unreachable = c.result == kFacHttpConnectFailed;
    EXPECT_EQ(unreachable ? std::vector<std::string>{"38:127.0.0.1"} : std::vector<std::string>{},
              run.journal.events);
  }
}

TEST(HttpFacilityTest, KeptAliveConnections) {
  // Passed to Ok as additional fields, hence the CRLF at its end.
  const std::string keep = "Connection: keep-alive\r\n";
  // The server keeps its word: both files on one connection.
  {
    ScriptedHttpServer server({{Ok("first", keep), false}, {Ok("second", keep), false}});
    UpdaterRun run;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ(0, run.Get(url, false, "", "a"));
    EXPECT_EQ(0, run.Get(url, false, "", "b"));
    EXPECT_EQ("first", run.Content("a"));
    EXPECT_EQ("second", run.Content("b"));
    EXPECT_EQ(1, server.Connections());
  }
  // It ends the idle connection anyway: the next request goes on a new one.
  {
    // The first answer promises keep-alive but its flag closes the connection. The second Get must
    // still return 0, so the facility has to notice the dead connection and repeat the request on
    // a fresh one without showing an error to the caller.
    ScriptedHttpServer server({{Ok("first", keep), true}, {Ok("second"), true}});
    UpdaterRun run;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ(0, run.Get(url, false, "", "a"));
    EXPECT_EQ(0, run.Get(url, false, "", "b"));
    EXPECT_EQ("second", run.Content("b"));
    EXPECT_EQ(2, server.Connections());
    EXPECT_TRUE(run.log.Has("Kept-alive connection was closed by the server, connecting again"));
  }
  // Without keep-alive the facility closes after each answer.
  {
    // The server leaves both connections open here, so a count of two can only come from the
    // facility closing its own side.
    ScriptedHttpServer server({{Ok("first"), false}, {Ok("second"), false}});
    UpdaterRun run;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ(0, run.Get(url, false, "", "a"));
    EXPECT_EQ(0, run.Get(url, false, "", "b"));
    EXPECT_EQ(2, server.Connections());
    EXPECT_TRUE(run.log.Has("Facility requested to close connection"));
  }
}

// The first request goes out without credentials. A 407 makes the facility look for a configured
// authorization type that the proxy also offers and ask again with it, until an answer comes, the
// list has no fitting type or the attempts are used up.
TEST(HttpFacilityTest, ProxyAuthorizationDialogue) {
  const std::string basic =
      "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
      "Content-Length: 0\r\n\r\n";
  const std::string ntlm =
      "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<int> types;  // the configured list, each needing credentials
    std::vector<std::string> answers;
    int result;
    // Counts the request without credentials too, so one Basic entry refused by the proxy makes 2
    // requests. The last case has twelve entries and twelve answers, so neither runs out first and
    // the stop after 10 requests shows the limit on attempts.
    size_t requests;
    const char* logged;
  } cases[] = {
      {"Basic accepted",
       {kAuthBasic},
       {basic, Ok("data")},
       kFacNoError,
       2,
       "Trying authorize on proxy using"},
      {"Basic refused twice", {kAuthBasic}, {basic, basic}, kFacProxyAuthFailed, 2, ""},
      {"only NTLM offered",
       {kAuthBasic},
       {ntlm},
       kFacProxyAuthFailed,
       1,
       "Authorization failed, because authorization is disabled by updater configuration"},
      {"no authorization configured",
       {},
       {basic},
       kFacProxyAuthFailed,
       1,
       "Authorization failed, because authorization is disabled by updater configuration"},
      {"NTLM is refused",
       {kAuthNtlmWithCredentials},
       {ntlm},
       kFacAuthPreparationFailed,
       1,
       "NTLM authorization is not implemented under UNIX"},
      {"no eleventh attempt", std::vector<int>(12, kAuthBasic), std::vector<std::string>(12, basic),
       kFacInternalError, 10, "No answer after 10 attempts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptedHttpServer::Answer> answers;
    // Each answer closes its connection, so every further attempt has to connect again.
    for (const std::string& a : c.answers) answers.push_back({a, true});
    ScriptedHttpServer proxy(answers);
    UpdaterRun run;
    run.UseProxy(proxy.Port());
    run.Credentials("tester", "pw");
    for (int type : c.types) run.list.Add(type, true);
    run.list.Rewind(true);
    // The top-level name test is reserved and does not resolve in public DNS. The download can
    // work only if the facility leaves the origin's name to the proxy.
    EXPECT_EQ(c.result, run.Get("http://origin.test:8080/u", true, "", "f"));
    EXPECT_EQ(c.result == 0 ? "data" : kAbsent, run.Content("f"));
    const std::vector<std::string> requests = proxy.Requests();
    EXPECT_EQ(c.requests, requests.size());
    ASSERT_FALSE(requests.empty());
    // A proxy gets the absolute URL in the request line, port included, where a server gets only
    // the path.
    EXPECT_EQ(0u, requests[0].find("GET http://origin.test:8080/u/f HTTP/1.0\r\n")) << requests[0];
    // Credentials must not be sent before the proxy has asked for them, even when they are
    // configured.
    EXPECT_EQ(std::string::npos, requests[0].find("Proxy-Authorization")) << requests[0];
    // Starts at the second request. With a single request the loop has nothing to check.
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_NE(std::string::npos, requests[i].find("\r\nProxy-Authorization: Basic dGVzdGVyOnB3\r\n"));
    }
    if (*c.logged) {
      EXPECT_TRUE(run.log.Has(c.logged)) << run.log.All();
    }
    // The log must not show the encoded credentials either, since Base64 is reversible without a
    // key.
    EXPECT_FALSE(run.log.Has("dGVzdGVyOnB3"));
  }
}

// Covers failures that come before any HTTP exchange. An FTP URL is refused without a proxy,
// although the same kind of URL works through one, because the proxy is then spoken to in HTTP.
TEST(HttpFacilityTest, SourcesTheSetRefusesOrCannotReach) {
  struct Case {
    const char* name;
    std::string url;
    bool useProxy;
    std::string proxyHost;
    int result;
    // Entries are the event number, a colon and the host. Refused source types write none, an
    // unknown source host writes one, and an unknown proxy host writes the same event twice.
    std::vector<std::string> events;
    const char* logged;
  } cases[] = {
      {"FTP without a proxy",
       "ftp://127.0.0.1/pub",
       false,
       "",
       kFacInvalidSourceType,
       {},
       "Cannot activate facility, error Invalid net source type"},
      {"a folder", "/srv/updates", false, "", kFacInvalidSourceType, {}, ""},
      {"no URL", "", false, "", kFacSourceTypeMissing, {}, ""},
      {"unresolvable source", "HTTP://bad name!/u", false, "", kFacSourceDnsFailed, {"33:bad name!"}, ""},
      {"unresolvable proxy",
       "http://127.0.0.1/u",
       true,
       "bad name!",
       kFacProxyDnsFailed,
       {"42:bad name!", "42:bad name!"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterRun run;
    // Port 1 is never contacted: the proxy is either not used or its name does not resolve.
    run.UseProxy(1, c.proxyHost);
    EXPECT_EQ(c.result, run.Get(c.url, c.useProxy, "", "f"));
    EXPECT_EQ(c.events, run.journal.events);
    if (*c.logged) {
      EXPECT_TRUE(run.log.Has(c.logged)) << run.log.All();
    }
  }
  // Nothing listens: 23 and event 38 directly, 24 and event 41 through the proxy.
  const int closed = testsupport::FreeLoopbackPort();
  // Both calls share this run, so the journal must hold the direct failure first and the proxy
  // failure after it.
  UpdaterRun run;
  EXPECT_EQ(kFacHttpConnectFailed, run.Get("http://127.0.0.1:" + std::to_string(closed), false, "", "f"));
  run.UseProxy(closed);
  EXPECT_EQ(kFacProxyConnectFailed, run.Get("http://origin.test/", true, "", "f"));
  EXPECT_EQ((std::vector<std::string>{"38:127.0.0.1", "41:127.0.0.1"}), run.journal.events);
}

TEST(HttpFacilityTest, CancelDuringTheBody) {
  // Large enough that the body should arrive in several blocks, which leaves something to cancel
  // after the first progress report.
  const std::string body = Pattern(400000);
  ScriptedHttpServer server({{Ok(body), true}});
  UpdaterRun run;
  run.callbacks.cancelAfterReports = 1;
  EXPECT_EQ(kFacCanceled, run.Get("http://127.0.0.1:" + std::to_string(server.Port()), false, "", "f"));
  // Holds both for a partial file and for a removed one, where Content returns the eight
  // characters of kAbsent. What must not exist is the complete body.
  EXPECT_LT(run.Content("f").size(), body.size());
}

TEST(HttpFacilityTest, RequestsThroughTheProxy) {
  ScriptedHttpServer proxy(
      {{Ok("x"), true},
       {Ok("y"), true},
       {"HTTP/1.0 200 Gatewaying\r\n\r\n<html><pre>550 No such file.</pre></html>", true}});
  UpdaterRun run;
  run.UseProxy(proxy.Port());
  struct Case {
    const char* url;
    const char* name;
    int result;
    const char* target;
    // The requests show how the URL is rewritten: a trailing slash is not doubled, an upper-case
    // scheme becomes lower-case, and the port 2121 appears in both the request line and Host.
    const char* requestStart;
  } cases[] = {
      {"http://origin.test/u/", "f", 0, "x", "GET http://origin.test/u/f HTTP/1.0\r\nHost: origin.test\r\n"},
      {"ftp://files.test/pub", "g", 0, "y", "GET ftp://files.test/pub/g HTTP/1.0\r\nHost: files.test\r\n"},
      {"FTP://files.test:2121/pub", "h", kFacFileNotFound, kAbsent,
       "GET ftp://files.test:2121/pub/h HTTP/1.0\r\nHost: files.test:2121\r\n"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.url);
    // Built by hand instead of through Get, because Get passes an identity of its own.
    SourceDescription source(STRING(c.url), kSourceUserUrl, true);
    CNetFileInfo request;
    request.remoteName = c.name;
    request.localFolder = run.target.path() + "/";
    request.localName = c.name;
    // Without an identity the request names the updater's default one.
    EXPECT_EQ(c.result, run.set.GetFile(source, request, run.settings, run.list, nullptr));
    EXPECT_EQ(c.target, run.Content(c.name));
    // One proxy serves all cases and keeps every request, so case i finds its own at index i. The
    // assertion guards that index.
    ASSERT_EQ(i + 1, proxy.Requests().size());
    EXPECT_EQ(0u, proxy.Requests()[i].find(c.requestStart)) << proxy.Requests()[i];
    EXPECT_NE(std::string::npos, proxy.Requests()[i].find("User-Agent: Updater5_TestVersion\r\n"));
  }
  EXPECT_TRUE(run.log.Has("ftp code 550 - file not found"));
}

// Real servers on loopback: nginx, Python's http.server, squid with Basic
// authentication in front of nginx and of an FTP server on its own port.
class HttpRealPeersTest : public ::testing::Test {
 protected:
  // Prepares the files first and then starts the four servers on them. GTEST_SKIP returns from
  // SetUp and keeps the test body from running, so a machine without these programs reports a
  // skipped test and not a failed one.
  void SetUp() override {
    for (const char* program : {"/usr/sbin/nginx", "/usr/sbin/squid", "/usr/lib/squid/basic_ncsa_auth"}) {
      if (!HaveProgram(program)) GTEST_SKIP() << program << " is not installed";
    }
    if (geteuid() != 0 || !getpwnam("proxy")) GTEST_SKIP() << "squid needs root to drop to its user proxy";
    // squid's own user must reach its folder below the scratch folder.
    chmod(dir.path().c_str(), 0755);
    // Must come before the WriteFile calls and the server starts, which use these folders.
    testsupport::RunCommand("mkdir -p '" + dir.path() + "/www/bases' '" + dir.path() + "/ftp/pub' '" +
                            dir.path() + "/nginx' '" + dir.path() + "/python' '" + dir.path() + "/squid' '" +
                            dir.path() + "/ftpd'");
    WriteFile(dir.path() + "/www/bases/av.set", data);
    // Shifted by one byte and only 5000 long, so it cannot be mistaken for av.set. The FTP copy
    // below starts at byte 7 for the same reason: it has 299993 bytes, not 300000.
    WriteFile(dir.path() + "/www/bases/second.set", data.substr(1, 5000));
    WriteFile(dir.path() + "/ftp/pub/av.set", data.substr(7));
    nginxPort = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(StartNginx(nginx, dir.path() + "/nginx", dir.path() + "/www", nginxPort))
        << ReadFile(dir.path() + "/nginx/error.log");
    pythonPort = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(StartPythonHttp(python, dir.path() + "/python", dir.path() + "/www", pythonPort));
    ftpPort = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(StartFtp(ftpd, dir.path() + "/ftpd", dir.path() + "/ftp", ftpPort));
    squidPort = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(StartSquid(squid, dir.path() + "/squid", squidPort, "tester", kPassword))
        << ReadFile(dir.path() + "/squid/squid.out");
  }

  // Contains a colon, a dollar sign and a space on purpose. Basic credentials are split at the
  // first colon, so a password may contain one while a user name may not.
  static constexpr const char* kPassword = "Pr0xy:pa$s word";
  const std::string data = Pattern(300000);
  TempDir dir;
  // Declared after dir and therefore destroyed before it, so the folder with the configurations
  // and logs outlives these objects.
  PeerProcess nginx, python, ftpd, squid;
  int nginxPort = 0, pythonPort = 0, ftpPort = 0, squidPort = 0;
};

// One run goes through all cases, so their order matters: the second download has to find nginx's
// connection from the first still open. Each result is compared with the source file and also
// looked up in the peer's own log.
TEST_F(HttpRealPeersTest, TransfersEqualTheirSources) {
  const std::string nginxUrl = "http://127.0.0.1:" + std::to_string(nginxPort) + "/";
  const std::string pythonUrl = "http://127.0.0.1:" + std::to_string(pythonPort);
  const std::string ftpUrl = "ftp://127.0.0.1:" + std::to_string(ftpPort) + "/pub";
  const std::string www = dir.path() + "/www/bases/";
  struct Case {
    const char* name;
    std::string url;
    bool useProxy;
    const char* password;
    std::string file;
    // For second.set these are its true first 1000 bytes, so appending the 206 restores the file.
    // For http.server they are 1000 times 'x', which must disappear because that server ignores
    // Range and sends everything.
    std::string present;  // bytes of the target before the download
    int result;
    std::string source;  // the file the target must equal, or "" when it must be absent
    std::string peerLog;
    std::string peerLogged;  // a piece of the peer's access log
  } cases[] = {
      {"nginx, whole file", nginxUrl, false, "", "av.set", "", 0, www + "av.set", "/nginx/access.log",
       "127.0.0.1:" + std::to_string(nginxPort) + " \"GET /bases/av.set HTTP/1.0\" 200"},
      {"nginx, continued on the same connection", nginxUrl, false, "", "second.set", data.substr(1, 1000), 0,
       www + "second.set", "/nginx/access.log",
       " 2 127.0.0.1:" + std::to_string(nginxPort) + " \"GET /bases/second.set HTTP/1.0\" 206"},
      {"nginx, missing file", nginxUrl, false, "", "missing.set", "", kFacFileNotFound, "",
       "/nginx/access.log", "\"GET /bases/missing.set HTTP/1.0\" 404"},
      {"http.server answers a range with the whole file", pythonUrl, false, "", "av.set",
       std::string(1000, 'x'), 0, www + "av.set", "/python/http.out", "\"GET /bases/av.set HTTP/1.0\" 200"},
      {"squid with Basic credentials", nginxUrl, true, kPassword, "av.set", "", 0, www + "av.set",
       "/squid/access.log", "TCP_MISS/200"},
      {"squid refuses a wrong password", nginxUrl, true, "wrong", "av.set", "", kFacProxyAuthFailed, "",
       "/squid/access.log", "TCP_DENIED/407"},
      {"FTP source through squid", ftpUrl, true, kPassword, "av.set", "", 0, dir.path() + "/ftp/pub/av.set",
       "/squid/access.log", "GET ftp://127.0.0.1:" + std::to_string(ftpPort) + "/pub/av.set tester"},
      {"missing FTP file through squid", ftpUrl, true, kPassword, "gone.set", "", kFacFileNotFound, "",
       "/squid/access.log", "/pub/gone.set tester"},
  };
  UpdaterRun run;
  run.UseProxy(squidPort);
  run.list.Add(kAuthBasic, true);
  run.list.Rewind(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.Credentials("tester", c.password);
    // Several cases download av.set into the same target. A file left from an earlier case would
    // turn the next request into a range request.
    testsupport::RemoveTree(run.Target(c.file));
    if (!c.present.empty()) WriteFile(run.Target(c.file), c.present);
    // The FTP URL already ends in its folder /pub, while the HTTP URLs stop at the server root.
    const std::string folder = c.url == ftpUrl ? "" : "bases";
    EXPECT_EQ(c.result, run.Get(c.url, c.useProxy, folder, c.file)) << run.log.All();
    if (c.source.empty()) {
      EXPECT_FALSE(FileExists(run.Target(c.file)));
    } else {
      // With -s, cmp prints nothing and exits with 0 only when both files are identical.
      EXPECT_EQ(0, testsupport::RunCommand("cmp -s '" + c.source + "' '" + run.Target(c.file) + "'"));
    }
    // Waits instead of reading once, because a server may write its log line after the client
    // already has the whole answer.
    EXPECT_TRUE(WaitForText(dir.path() + c.peerLog, c.peerLogged)) << ReadFile(dir.path() + c.peerLog);
  }
  // The first two files shared nginx's connection: one connection number,
  // request numbers 1 and 2.
  std::vector<std::string> lines = testsupport::ReadLines(dir.path() + "/nginx/access.log");
  ASSERT_GE(lines.size(), 2u);
  // Lines begin with the connection number and the request number. For a line starting "7 1 " the
  // first space is at 1, so "7" plus " 1 " is compared with the first 1 + 3 = 4 characters. The
  // next check takes the connection number from the first line and expects request 2 on the
  // second.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(' ')) + " 1 ", lines[0].substr(0, lines[0].find(' ') + 3));
  EXPECT_EQ(lines[0].substr(0, lines[0].find(' ')) + " 2 ", lines[1].substr(0, lines[1].find(' ') + 3));
  // squid saw the request without credentials first, then the user.
  const std::string squidLog = ReadFile(dir.path() + "/squid/access.log");
  // Compares first occurrences: the refusal has to stand earlier in the log than the first entry
  // with the user's name.
  EXPECT_LT(squidLog.find("TCP_DENIED/407"), squidLog.find(" tester "));
  // Neither the password nor its encoded form reaches the log.
  const std::string credentials = std::string("tester:") + kPassword;
  // Encodes user, colon and password as the Basic scheme does, to get the very text that would
  // show up if the header were logged unmasked.
  const std::string encoded = Base64Encode(credentials.data(), static_cast<int>(credentials.size())).data();
  EXPECT_FALSE(run.log.Has(kPassword));
  EXPECT_FALSE(run.log.Has(encoded));
  // The header itself must be logged with its value masked, so the two checks above do not pass
  // merely because nothing was written.
  EXPECT_TRUE(run.log.Has("Proxy-Authorization: Basic ****"));
}

}  // namespace
