// Remote transfer of index entries from a generated update source served by
// nginx, pyftpdlib and as a folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/updater/core/CoreTestSupport.h"
#include "tests/updater/core/HttpPeers.h"
#include "tests/updater/helper/IndexTestSupport.h"
#include "tests/updater/helper/SignatureTestSupport.h"
#include "updater/core/UpdateResult.h"
#include "updater/tools/UpdateSourceMaker.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string Pattern(size_t size, int seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed) % 251);
  return data;
}

// One generated source (unsigned: its files are proven by MD5 and size),
// whose primary index lies at the root only (the plain layout), served by
// nginx, by pyftpdlib and as a folder.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    if (testsupport::RunCommand("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") != 0) {
      GTEST_SKIP() << "pyftpdlib is not installed";
    }
    testsupport::RunCommand("mkdir -p '" + dir_.path() + "/in' '" + dir_.path() + "/nginx' '" + dir_.path() +
                            "/ftpd'");
    WriteFile(dir_.path() + "/in/a.avc", Pattern(3000, 1));
    WriteFile(dir_.path() + "/in/b.avc", Pattern(500, 2));
    UpdateSourceOptions options;
    options.inputFolder = dir_.path() + "/in";
    options.outputFolder = source_ = dir_.path() + "/src";
    options.date = "14122026 0800";
    std::string error;
    ASSERT_TRUE(MakeUpdateSource(options, error)) << error;
    source_ += "/";
    ASSERT_EQ(0, rename((source_ + "index/master.xml").c_str(), (source_ + "master.xml").c_str()));
    IndexParse parse = ParseIndexText(ReadFile(source_ + "index/bases.xml"), nullptr);
    ASSERT_TRUE(parse.ok);
    for (const FileInfo& file : parse.files) entries_[file.m_name.GetString()] = file;
    ASSERT_EQ(2u, entries_.size());

    nginxPort_ = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(StartNginx(nginx_, dir_.path() + "/nginx", source_, nginxPort_))
        << ReadFile(dir_.path() + "/nginx/error.log");
    ftpPort_ = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(StartFtp(ftpd_, dir_.path() + "/ftpd", source_, ftpPort_));
  }

  struct Source {
    const char* name;
    std::string url;
  };
  std::vector<Source> Sources() const {
    return {{"nginx", "http://127.0.0.1:" + std::to_string(nginxPort_) + "/"},
            {"pyftpdlib", "ftp://127.0.0.1:" + std::to_string(ftpPort_) + "/"},
            {"folder", source_}};
  }

  // An updater whose working source list holds `urls`, its temporary
  // folders under the scratch folder, emptied first.
  void Prepare(CoreTestUpdater& updater, const std::vector<std::string>& urls) {
    testsupport::RemoveTree(dir_.path() + "/tmp");
    updater.settings->data.m_tempFolder = dir_.path() + "/tmp/";
    updater.SetNetworkTimeout(10);
    for (const std::string& url : urls) updater.m_sources.AddSources(kSourceUserUrl, url, false);
    updater.m_sources.Rewind(false);
  }

  std::string NginxLog() const { return dir_.path() + "/nginx/access.log"; }

  TempDir dir_;
  std::string source_;
  std::map<std::string, FileInfo> entries_;
  PeerProcess nginx_, ftpd_;
  int nginxPort_ = 0, ftpPort_ = 0;
  // Data files carry no signature; the primary index is let through below.
  ScopedSignatureCheck signatures_{kSignNoRecord};
};

TEST_F(DownloadTest, DownloadTable) {
  const FileInfo a = entries_["a.avc"];
  const std::string whole = ReadFile(source_ + "bases/a.avc");
  FileInfo tampered = a;
  tampered.m_md5[0] ^= 1;
  FileInfo shorter = a;  // the source's file is longer than its entry says
  shorter.m_size = a.m_size - 100;
  FileInfo missing = a;
  missing.m_name = "gone.avc";
  FileInfo primary("master.xml", "index/", kUpdateTypeIndex, true);

  struct Case {
    const char* what;
    FileInfo entry;
    std::string present;  // the target before the download; "" for none
    int result;
    std::string after;      // the target after it; "" when it must not be the source's file
    const char* logged;     // a trace line of the updater
    const char* nginxSees;  // a piece of nginx's access log, "" for none
  };
  const Case cases[] = {
      {"whole file", a, "", 0, whole, "downloaded with Regetting facility and checked successfully",
       "\"GET /bases/a.avc HTTP/1.0\" 200 range=\"-\""},
      {"partial file continued", a, whole.substr(0, 200), 0, whole, "checked successfully",
       "\"GET /bases/a.avc HTTP/1.0\" 206 range=\"bytes=200-\""},
      {"continued file of another version: refused and fetched again from byte 0", a, std::string(200, 'x'), 0,
       whole, "is not valid (Invalid file signature), and was removed. Trying one more time",
       "\"GET /bases/a.avc HTTP/1.0\" 206 range=\"bytes=200-\""},
      {"tampered file refused", tampered, "", 17, whole, "downloaded with Regetting facility is not valid, error '", ""},
      {"longer than its entry: bounded", shorter, "", -1, "", "", ""},
      {"missing file", missing, "", 6, "", "", "\"GET /bases/gone.avc HTTP/1.0\" 404"},
      {"missing primary index found in the plain layout", primary, "", 0, ReadFile(source_ + "master.xml"),
       "Plain update structure is used, because failed to get file 'master.xml' from directoried structure",
       "\"GET /master.xml HTTP/1.0\" 200"},
  };
  for (const Source& source : Sources()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(source.name) + ": " + c.what);
      RecordingLog log;
      CoreTestUpdater updater("Vantor:5.5", &log);
      Prepare(updater, {source.url});
      const std::string folder = updater.GetTempFileFolder(c.entry, false).GetString();
      const std::string target = folder + c.entry.m_name.GetString();
      if (c.entry.m_primaryIndex) signatures_.Set(target, kSignVerified, std::string(kSignatureTextSize, 'F'));
      if (!c.present.empty()) {
        testsupport::RunCommand("mkdir -p '" + folder + "'");
        WriteFile(target, c.present);
      }
      const int result = updater.DownloadWithRegetting(c.entry, folder);
      if (c.result >= 0) {
        EXPECT_EQ(c.result, result) << log.All();
      } else {
        EXPECT_FALSE(IsSuccessResult(result)) << log.All();
      }
      if (!c.after.empty()) {
        EXPECT_TRUE(c.after == ReadFile(target));
      } else if (FileExists(target)) {
        EXPECT_FALSE(whole == ReadFile(target));
        // Nothing beyond the size the entry names is ever written.
        EXPECT_LE(ReadFile(target).size(), static_cast<size_t>(c.entry.m_size));
      }
      if (*c.logged) {
        EXPECT_TRUE(log.Has(c.logged)) << log.All();
      }
      if (*c.nginxSees && std::string(source.name) == "nginx") {
        EXPECT_TRUE(WaitForText(NginxLog(), c.nginxSees)) << ReadFile(NginxLog());
      }
      if (c.entry.m_primaryIndex) {
        EXPECT_EQ(kStructurePlain, updater.m_sources.GetCurrentStructure());
      }
      if (result == 0) {
        const std::vector<std::string>& events = updater.journal->events;
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ("47:" + c.entry.m_relativeUrl.GetString() + c.entry.m_name.GetString(), events.front());
        EXPECT_EQ("48:", events.back().substr(0, 3));
      }
    }
  }
}

// A source that cuts the body short leaves a partial file; the next source
// continues it from where it ended.
TEST_F(DownloadTest, PartialFileOfACutSourceIsContinuedFromTheNext) {
  const FileInfo a = entries_["a.avc"];
  const std::string whole = ReadFile(source_ + "bases/a.avc");
  for (const Source& next : Sources()) {
    SCOPED_TRACE(next.name);
    ScriptedHttpServer cut({{"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n" +
                                 whole.substr(0, 1000),
                             true}});
    RecordingLog log;
    CoreTestUpdater updater("Vantor:5.5", &log);
    Prepare(updater, {"http://127.0.0.1:" + std::to_string(cut.Port()) + "/", next.url});
    const std::string folder = updater.GetTempFileFolder(a, false).GetString();
    EXPECT_FALSE(IsSuccessResult(updater.DownloadWithRegetting(a, folder))) << log.All();
    ASSERT_EQ(whole.substr(0, 1000), ReadFile(folder + "a.avc"));
    updater.m_sources.Next(false);
    EXPECT_EQ(0, updater.DownloadWithRegetting(a, folder)) << log.All();
    EXPECT_TRUE(whole == ReadFile(folder + "a.avc"));
    if (std::string(next.name) == "nginx") {
      EXPECT_TRUE(WaitForText(NginxLog(), "\"GET /bases/a.avc HTTP/1.0\" 206 range=\"bytes=1000-\""))
          << ReadFile(NginxLog());
    }
  }
}

TEST_F(DownloadTest, LocalCopiesAndMaskedLogins) {
  const FileInfo b = entries_["b.avc"];
  RecordingLog log;
  CoreTestUpdater updater("Vantor:5.5", &log);
  Prepare(updater, {"ftp://user:s3cret@127.0.0.1:" + std::to_string(ftpPort_) + "/"});
  // The login is shown without its password, whatever the transfer gives.
  updater.DownloadFromSource(b, updater.GetTempFileFolder(b, false));
  EXPECT_TRUE(log.Has("Copying remote file ftp://user:****@127.0.0.1:")) << log.All();
  EXPECT_FALSE(log.Has("s3cret"));

  // A checked copy in the retranslation folder spares the transfer.
  updater.settings->data.m_retranslationFolder = dir_.path() + "/mirror/";
  testsupport::RunCommand("mkdir -p '" + dir_.path() + "/mirror/bases'");
  WriteFile(dir_.path() + "/mirror/bases/b.avc", ReadFile(source_ + "bases/b.avc"));
  FileInfo local = b;
  local.m_localPath = dir_.path() + "/installed/";
  EXPECT_TRUE(updater.FindLocalCopy(local, false));
  EXPECT_EQ(ReadFile(source_ + "bases/b.avc"), ReadFile(updater.GetTempFileFolder(b, false).GetString() + "b.avc"));
  EXPECT_TRUE(log.Has("Download is not requested, because local file found '" + dir_.path() + "/mirror/bases/b.avc'"));
  // A copy that fails its check is not taken; a primary index never is.
  WriteFile(dir_.path() + "/mirror/bases/b.avc", "other");
  testsupport::RemoveTree(dir_.path() + "/tmp");
  EXPECT_FALSE(updater.FindLocalCopy(local, false));
  FileInfo primary = local;
  primary.m_primaryIndex = true;
  EXPECT_FALSE(updater.FindLocalCopy(primary, false));
}

// The proxy asks for credentials the settings lack: the host is asked for
// them (request 177) and, when it gives a user, the transfer goes on with
// them; refused or unreachable proxies end the file.
TEST(DownloadProxyTest, CredentialsFromTheHostAndFailingProxies) {
  const std::string challenge =
      "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
      "Content-Length: 0\r\n\r\n";
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ndata";
  const SourceDescription source(STRING("http://origin.test/upd"), kSourceUserUrl, true);
  TempDir dir;
  const std::string folder = dir.path() + "/";
  struct Case {
    const char* what;
    int answer;  // the host's answer to request 177
    const char* user;
    int result;
    std::vector<int> requests;  // the proxy questions asked, in order
  };
  const Case cases[] = {
      {"host gives a user", 0, "tester", 0, {kRequestProxyCredentials, kRequestProxyAuthorized}},
      {"host refuses", 1, "tester", 32, {kRequestProxyCredentials}},
      {"host answers without a user", 0, "", 32, {kRequestProxyCredentials}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Refused twice without credentials, then accepted with the host's.
    ScriptedHttpServer proxy({{challenge, true}, {challenge, true}, {ok, true}});
    RecordingLog log;
    CoreTestUpdater updater("Vantor:5.5", &log);
    UpdaterSettingsData& settings = updater.settings->data;
    settings.m_proxyHost = "127.0.0.1";
    settings.m_proxyPort = static_cast<uint16_t>(proxy.Port());
    AuthorizationList& list = updater.settings->m_authorizationList;
    list.Add(kAuthBasic, true);
    list.Rewind(true);
    updater.callbacks.answers[kRequestProxyCredentials] = c.answer;
    updater.m_proxyUser = c.user;
    updater.m_proxyPassword = "pw";
    testsupport::RemoveTree(folder + "f");
    EXPECT_EQ(c.result, updater.DownloadThroughFacility("f", "/", folder, source)) << log.All();
    std::vector<int> proxyQuestions;
    for (int request : updater.callbacks.requests) {
      if (request != kRequestContinueDownload) proxyQuestions.push_back(request);
    }
    EXPECT_EQ(c.requests, proxyQuestions);
    // Whatever the transfer gave, the host may still cancel it.
    EXPECT_EQ(kRequestContinueDownload, updater.callbacks.requests.back());
    ASSERT_FALSE(updater.journal->events.empty());
    EXPECT_EQ("32:127.0.0.1:" + std::to_string(proxy.Port()), updater.journal->events.front());
    if (c.result == 0) {
      EXPECT_EQ("data", ReadFile(folder + "f"));
      EXPECT_EQ("tester", settings.m_proxyUser.GetString());
      EXPECT_NE(std::string::npos, proxy.Requests().back().find("Proxy-Authorization: Basic dGVzdGVyOnB3"));
      EXPECT_TRUE(log.Has("Credentials to authenticate on proxy were asked, user name provided is 'tester'"));
    }
  }
  // Nothing listens at the proxy's port: the proxy is given up for the run.
  CoreTestUpdater updater;
  updater.settings->data.m_proxyHost = "127.0.0.1";
  updater.settings->data.m_proxyPort = static_cast<uint16_t>(testsupport::FreeLoopbackPort());
  EXPECT_EQ(41, updater.DownloadThroughFacility("f", "/", folder, source));
  EXPECT_FALSE(updater.m_proxyUsable);
}

}  // namespace
