// CNetFacilityHTTP: fetches one file with an HTTP/1.0 GET, from the source
// directly or through an HTTP proxy, and writes it to the local target.
//
// A partly downloaded target is continued with "Range: bytes=<size>-": a 206
// whose Content-Range starts at that size is appended, a 200 rewrites the
// target from its first byte, anything else leaves nothing behind. The
// connection stays open between files while both sides say keep-alive and
// the endpoint stays the same. On a "407" the facility narrows its copy of
// the authorization list to the schemes the proxy offers and repeats the
// request with the next usable type (Basic; NTLM is refused with 20), in at
// most kMaxAttempts attempts per file. An FTP source behind the proxy is
// fetched with an "ftp://" request line; a proxy page carrying the FTP
// server's "550" reply counts as "file not found".
//
// Every result is a facility error code (updater/core/NetFacility.h); every
// line goes through the NetCore's log at level 9. Proxy credentials never
// reach a log line. The body ends at Content-Length (or, without one, when
// the server closes), and nothing beyond the size limit is written.
//
// CHTTPData and HttpResponseHeader are the request and the parsed answer of
// one attempt; they are public so that the request text and the header rules
// can be examined alone.
#ifndef UPDATER_CORE_NETFACHTTP_H
#define UPDATER_CORE_NETFACHTTP_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "updater/core/NetFacility.h"
#include "updater/net/AuthorizationList.h"
#include "updater/net/TriState.h"

class Log;
class NetCore;
class StdSocket;

// Limits of one answer.
const int kHttpBufferSize = 65536;    // receive buffer, and the largest body block written at once
const int kHttpMaxHeaderSize = 8191;  // longer headers give kFacBufferOverflow
const int kHttpMaxHeaderLine = 4095;  // a longer header line fails the parse
const int kHttpMaxAttempts = 10;      // requests per file, authorization retries included

// Authorization phases of the facility (texts: AuthorizationPhaseText).
enum HttpAuthorizationPhase {
  kPhaseUnknown = 0,
  kPhaseNotRequired = 1,
  kPhaseBasicRequired = 2,
  kPhaseNtlmInitial = 3,
  kPhaseNtlmTokenObtained = 4,
  kPhaseNtlmAuthorized = 5,
};

// The facility error code of an HTTP status: 200 and 206 give 0, 401 18,
// 404 9, 407 19, 503 23, anything else 21.
int MapHttpStatus(int status);

// The path as it goes into a request line: blanks, "%", "?", "#" and bytes
// above 127 percent-encoded, everything else unchanged.
std::string EncodeRequestPath(const std::string& path);

// One request: the file (CNetFileInfo) and where and how it is asked for.
class CHTTPData : public CNetFileInfo {
 public:
  explicit CHTTPData(Log* log);
  virtual ~CHTTPData() {}

  // Clears the endpoint, the proxy flag and the texts of the last source;
  // keep-alive becomes unknown. The scheme and the file fields stay.
  void Reset();
  // Fills the request from the server, proxy and file records. 1 for an
  // unknown proxy or source kind, or a folder, name or host that holds a
  // control character (nothing is sent then); 20 when the authorization
  // cannot be prepared.
  int Prepare(const CNetSourceInfo& source, const CNetProxyInfo& proxy, const CNetFileInfo& request,
              const int& type, const int& phase);
  // The request text, ending with "\r\n\r\n".
  std::string BuildRequest() const;
  // Sets the Proxy-Authorization value for the phase: empty for phases 0, 1
  // and 5; Basic credentials for 2; 20 for the NTLM phases 3 and 4, and 1
  // for any other phase.
  int PrepareAuthorization(const int& type, const int& phase, const char* challenge);

  uint32_t address;  // endpoint to connect to, network byte order
  uint16_t port;
  bool proxied;
  std::string scheme;              // "http" or "ftp", used in the request line through a proxy
  std::string proxyAuthorization;  // the value after "Proxy-Authorization: "
  std::string proxyUser;
  std::string host;   // the source host
  uint16_t hostPort;  // the source port; written when not the scheme's default
  TriState keepAlive;
  std::string userAgent;
  std::string proxyPassword;
  Log* log;
};

// The parts of an answer's header the facility acts on.
class HttpResponseHeader {
 public:
  enum ConnectionValue { kConnectionNotGiven = 0, kConnectionClose = 1, kConnectionKeepAlive = 2 };

  HttpResponseHeader() { Reset(); }

  void Reset();
  // Reads the header text (status line and fields, without the closing empty
  // line). False when a line is longer than kHttpMaxHeaderLine or a
  // Content-Length is not a plain non-negative decimal number.
  bool Parse(const char* text);

  int status;                 // 0 when there is none
  int connection;             // ConnectionValue of "Connection:"
  int proxyConnection;        // ConnectionValue of "Proxy-Connection:"
  int64_t contentLength;      // -1 when not given
  int64_t contentRangeStart;  // first byte of "Content-Range: bytes N-M/T"; -1 when absent or unreadable
  std::vector<std::string> offeredSchemes;  // values of "proxy-authenticate:" lines

 private:
  void ParseStatusLine(const std::string& line);
  bool ParseLine(const std::string& line);
};

class CNetFacilityHTTP : public CNetFacility {
 public:
  // The core must outlive the facility; it gives the log, the sockets, the
  // cancel question and the progress reports.
  explicit CNetFacilityHTTP(NetCore* core);
  ~CNetFacilityHTTP() override;
  CNetFacilityHTTP(const CNetFacilityHTTP&) = delete;
  CNetFacilityHTTP& operator=(const CNetFacilityHTTP&) = delete;

  void SetAuthorizationList(const AuthorizationList& list) override;
  int GetFile(const CNetSourceInfo& source, const CNetProxyInfo& proxy, CNetFileInfo& request) override;

  // Largest size the target may reach (bytes kept from a resumed download
  // included); 0 means the core's size limit.
  void SetSizeLimit(uint64_t bytes) { m_sizeLimit = bytes; }

  int AuthorizationType() const { return m_type; }
  int AuthorizationPhase() const { return m_phase; }
  bool IsConnected() const { return connected; }

  // The steps of one file.
  int Transfer(CHTTPData& data, bool proxied);
  int Connect(const CHTTPData& data);
  int SendRequest(const std::string& text);
  int ReceiveResponse(CHTTPData& data, HttpResponseHeader& header);
  void CloseConnection();
  int AnalyzeProxyAuthorization(HttpResponseHeader& header, CHTTPData& data);

 private:
  class Receiver;

  void UpdatePhase();
  bool MustClose(const CHTTPData& data, const HttpResponseHeader& header) const;
  int AnalyzeStatus(const HttpResponseHeader& header, const std::vector<std::string>& offer, CHTTPData& data);
  int BasicChallenge(const std::vector<std::string>& offer, CHTTPData& data);
  int NtlmChallenge(const std::vector<std::string>& offer, CHTTPData& data);
  void NoAuthorizationStatus(const CHTTPData& data);
  uint64_t SizeLimit() const;

  NetCore* m_core;
  std::unique_ptr<StdSocket> m_socket;
  uint32_t m_connectedAddress;
  uint16_t m_connectedPort;
  bool m_reused;  // the open connection served an earlier answer
  int m_type;
  int m_phase;
  std::vector<std::string> m_rememberedSchemes;
  AuthorizationList m_list;
  uint64_t m_sizeLimit;
};

#endif  // UPDATER_CORE_NETFACHTTP_H
