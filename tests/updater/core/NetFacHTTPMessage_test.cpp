// Request texts and answer headers of the HTTP facility, without a network.
#include <gtest/gtest.h>

#include <string>

#include "updater/core/NetFacHTTP.h"
#include "updater/net/AuthorizationList.h"

namespace {

CNetSourceInfo Source(int kind, const std::string& host, uint16_t port, const std::string& path) {
  CNetSourceInfo source;
  source.kind = kind;
  source.host = host;
  source.address = 0x0100007F;
  source.port = port;
  source.path = path;
  source.userAgent = "tidewell/1.0";
  source.flag = 1;
  return source;
}

CNetProxyInfo Proxy(int kind) {
  CNetProxyInfo proxy;
  proxy.kind = kind;
  proxy.address = 0x0200007F;
  proxy.port = 3128;
  proxy.user = "tester";
  proxy.password = "p@ss:w0rd";
  proxy.authorizationType = kAuthNone;
  return proxy;
}

CNetFileInfo Request(const std::string& folder, const std::string& name, int64_t position = 0) {
  CNetFileInfo request;
  request.remoteFolder = folder;
  request.remoteName = name;
  request.localFolder = "/tmp/";
  request.localName = "x";
  request.regetting = position != 0;
  request.position = position;
  return request;
}

// One request: what goes into CHTTPData::Prepare, and the request text or
// the refusal that comes out.
template <class Expected>
struct RequestCase {
  const char* name;
  CNetSourceInfo source;
  int proxyKind;
  CNetFileInfo request;
  int phase;
  Expected expected;
};

TEST(HttpRequestTest, RequestTextsDirectAndThroughTheProxy) {
  const RequestCase<const char*> cases[] = {
      {"direct", Source(kNetSourceHttp, "h", 80, "/updates"), kProxyNone, Request("bases", "av.set"),
       kPhaseUnknown,
       "GET /updates/bases/av.set HTTP/1.0\r\nHost: h\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
       "Connection: keep-alive\r\nUser-Agent: tidewell/1.0\r\n\r\n"},
      {"direct on its own port, resumed", Source(kNetSourceHttp, "h", 8080, "/"), kProxyNone,
       Request("/bases/", "av.set", 1000), kPhaseUnknown,
       "GET /bases/av.set HTTP/1.0\r\nHost: h:8080\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
       "Connection: keep-alive\r\nUser-Agent: tidewell/1.0\r\nRange: bytes=1000-\r\n\r\n"},
      {"proxied http with its port", Source(kNetSourceHttp, "h", 8080, "/u"), kProxyHttp,
       Request("", "a b%?#.bin"), kPhaseNotRequired,
       "GET http://h:8080/u/a%20b%25%3F%23.bin HTTP/1.0\r\nHost: h:8080\r\nPragma: no-cache\r\n"
       "Cache-Control: no-cache\r\nProxy-Connection: keep-alive\r\nUser-Agent: tidewell/1.0\r\n\r\n"},
      {"proxied ftp on 21 with Basic", Source(kNetSourceFtp, "f", 21, "/pub"), kProxyHttp,
       Request("d", "\xC3\xA9.set"), kPhaseBasicRequired,
       "GET ftp://f/pub/d/%C3%A9.set HTTP/1.0\r\nHost: f\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
       "Proxy-Connection: keep-alive\r\nUser-Agent: tidewell/1.0\r\n"
       "Proxy-Authorization: Basic dGVzdGVyOnBAc3M6dzByZA==\r\n\r\n"},
      {"proxied ftp on its own port", Source(kNetSourceFtp, "f", 2121, "/"), kProxyHttp, Request("", "x"),
       kPhaseNotRequired,
       "GET ftp://f:2121/x HTTP/1.0\r\nHost: f:2121\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
       "Proxy-Connection: keep-alive\r\nUser-Agent: tidewell/1.0\r\n\r\n"},
      {"ftp port 80 is not the ftp default", Source(kNetSourceFtp, "f", 80, "/"), kProxyHttp,
       Request("", "x"), kPhaseNotRequired,
       "GET ftp://f:80/x HTTP/1.0\r\nHost: f:80\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
       "Proxy-Connection: keep-alive\r\nUser-Agent: tidewell/1.0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHTTPData data(nullptr);
    CNetProxyInfo proxy = Proxy(c.proxyKind);
    ASSERT_EQ(0, data.Prepare(c.source, proxy, c.request, kAuthBasic, c.phase));
    EXPECT_EQ(c.expected, data.BuildRequest());
    EXPECT_EQ(c.proxyKind == kProxyHttp ? proxy.port : c.source.port, data.port);
  }
}

TEST(HttpRequestTest, RefusedRequests) {
  const RequestCase<int> cases[] = {
      {"line break in the name", Source(kNetSourceHttp, "h", 80, "/"), kProxyNone,
       Request("", "a.set\r\nX-Injected: 1"), kPhaseUnknown, kFacInternalError},
      {"control character in the folder", Source(kNetSourceHttp, "h", 80, "/"), kProxyNone,
       Request("ba\tses", "a.set"), kPhaseUnknown, kFacInternalError},
      {"line break in the host", Source(kNetSourceHttp, "h\nX: 1", 80, "/"), kProxyHttp, Request("", "a"),
       kPhaseUnknown, kFacInternalError},
      {"ftp proxy kind", Source(kNetSourceHttp, "h", 80, "/"), kProxyFtp, Request("", "a"), kPhaseUnknown,
       kFacInternalError},
      {"administration source through the proxy", Source(kNetSourceAdmin, "h", 80, "/"), kProxyHttp,
       Request("", "a"), kPhaseUnknown, kFacInternalError},
      {"NTLM phase", Source(kNetSourceHttp, "h", 80, "/"), kProxyHttp, Request("", "a"), kPhaseNtlmInitial,
       kFacAuthPreparationFailed},
      {"unknown phase", Source(kNetSourceHttp, "h", 80, "/"), kProxyHttp, Request("", "a"), 9,
       kFacInternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CHTTPData data(nullptr);
    EXPECT_EQ(c.expected, data.Prepare(c.source, Proxy(c.proxyKind), c.request, kAuthBasic, c.phase));
  }
}

TEST(HttpResponseHeaderTest, FieldsAndFailures) {
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
    int status;
    int connection;
    int proxyConnection;
    int64_t contentLength;
    int64_t rangeStart;
    size_t schemes;
  } cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: keep-alive", true, 200, 2, 0, 12, -1,
       0},
      {"names in any case, values trimmed",
       "http/1.0 206 Partial\r\nCONTENT-length:   5000000000 \r\n"
       "proxy-CONNECTION: Close\r\ncontent-range: bytes 1000-4999999999/5000001000",
       true, 206, 0, 1, 5000000000LL, 1000, 0},
      {"offered schemes",
       "HTTP/1.0 407 Auth\r\nProxy-Authenticate:   Basic realm=\"x\"\r\n"
       "Proxy-Authenticate: NTLM",
       true, 407, 0, 0, -1, -1, 2},
      {"status line without http/", "ICY 200 OK\r\nContent-Length: 3", true, 0, 0, 0, 3, -1, 0},
      {"status with fewer than three digits", "HTTP/1.0 2", true, 0, 0, 0, -1, -1, 0},
      {"unknown connection value", "HTTP/1.0 200 OK\r\nConnection: upgrade", true, 200, 0, 0, -1, -1, 0},
      {"unreadable range", "HTTP/1.0 206 P\r\nContent-Range: bytes */100", true, 206, 0, 0, -1, -1, 0},
      {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -1", false, 200, 0, 0, -1, -1, 0},
      {"length with text", "HTTP/1.0 200 OK\r\nContent-Length: 12abc", false, 200, 0, 0, -1, -1, 0},
      {"empty length", "HTTP/1.0 200 OK\r\nContent-Length: ", false, 200, 0, 0, -1, -1, 0},
      {"length beyond 63 bits", "HTTP/1.0 200 OK\r\nContent-Length: 9223372036854775808", false, 200, 0, 0,
       -1, -1, 0},
      {"two lengths that differ", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 6", false, 200, 0,
       0, 5, -1, 0},
      {"line above the limit", "HTTP/1.0 200 OK\r\nX: " + std::string(4093, 'a'), false, 200, 0, 0, -1, -1,
       0},
      {"longest line", "HTTP/1.0 200 OK\r\nX: " + std::string(4092, 'a'), true, 200, 0, 0, -1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponseHeader header;
    EXPECT_EQ(c.parsed, header.Parse(c.text.c_str()));
    EXPECT_EQ(c.status, header.status);
    if (!c.parsed) continue;
    EXPECT_EQ(c.connection, header.connection);
    EXPECT_EQ(c.proxyConnection, header.proxyConnection);
    EXPECT_EQ(c.contentLength, header.contentLength);
    EXPECT_EQ(c.rangeStart, header.contentRangeStart);
    EXPECT_EQ(c.schemes, header.offeredSchemes.size());
  }
  HttpResponseHeader header;
  ASSERT_TRUE(header.Parse("HTTP/1.0 407 Auth\r\nProxy-Authenticate:   Basic realm=\"x\""));
  EXPECT_EQ("Basic realm=\"x\"", header.offeredSchemes.at(0));
}

}  // namespace
