/*
 * Downloads a file over HTTP, directly or through a proxy, and keeps the connection for the next
 * request when the answer allows it. GetFile fills the request data, and Transfer then repeats one
 * cycle: connect or reuse, send, let a Receiver read the answer, and let AnalyzeProxyAuthorization
 * decide whether another attempt with other authorization data follows. The Receiver parses the
 * header and streams the body to the target file block by block. The authorization type, its
 * phase, the list and the remembered schemes live in the facility, so they carry over from one
 * request to the next.
 */
#include "updater/core/NetFacHTTP.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "updater/core/Log.h"
#include "updater/core/Message.h"
#include "updater/net/NetCore.h"
#include "updater/net/NetError.h"
#include "updater/net/StdSocket.h"

namespace {

const char kSource[] = "core/NetFacHTTP";

// Header and request texts as one log line: no '\r', at most two trailing
// line ends dropped.
std::string LogText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out += c;
  }
  // A header ends in "\r\n\r\n", which is "\n\n" by now, so two rounds remove the blank line and
  // the last line end.
  for (int i = 0; i < 2 && !out.empty() && out.back() == '\n'; ++i) out.pop_back();
  return out;
}

// The request as it may be logged: the credentials of a Proxy-Authorization
// field become "****", its scheme stays.
std::string MaskedRequest(const std::string& request) {
  // The leading line end ties the match to the start of a header field, so the same words inside
  // another value do not match.
  static const char kField[] = "\r\nProxy-Authorization: ";
  std::string text = request;
  size_t at = text.find(kField);
  if (at == std::string::npos) return text;
  size_t value = at + strlen(kField);
  size_t end = text.find("\r\n", value);
  if (end == std::string::npos) end = text.size();
  size_t blank = text.find(' ', value);
  // "Basic abc" becomes "Basic ****". A value without a blank has no separate scheme and is masked
  // whole; the comparison with the end keeps a blank of a later line from counting.
  size_t keep = (blank != std::string::npos && blank < end) ? blank + 1 : value;
  text.replace(keep, end - keep, "****");
  return text;
}

// The first bytes of a proxy page for an FTP source hold "550 " at the start
// of a line or right after a tag when the FTP server had no such file.
bool ContainsFtp550(const char* data, size_t length) {
  if (length < 3) return false;
  for (size_t i = 0; i + 4 <= length; ++i) {
    // The byte before decides: "\n550 " and ">550 " match, "1550 " does not. The check i > 0 keeps
    // data[i - 1] inside the buffer.
    if (memcmp(data + i, "550 ", 4) == 0 && i > 0 && (data[i - 1] == '\n' || data[i - 1] == '>')) return true;
  }
  return false;
}

// The phase in which each authorization type starts. Both NTLM types, and any number not listed,
// fall to the default, so GetFile checks the range of a configured type before it calls this.
int PhaseOfType(int type) {
  switch (type) {
    case kAuthNotDefined:
      return kPhaseUnknown;
    case kAuthNone:
      return kPhaseNotRequired;
    case kAuthBasic:
      return kPhaseBasicRequired;
    default:
      return kPhaseNtlmInitial;
  }
}

// Compares only the beginning and ignores case, so "basic realm=x" is found for "Basic". The whole
// text is handed back because what follows the scheme name goes to PrepareAuthorization; without a
// match `found` stays as it was.
bool FindScheme(const std::vector<std::string>& offer, const char* scheme, std::string& found) {
  size_t length = strlen(scheme);
  for (const std::string& text : offer) {
    if (text.size() >= length && strncasecmp(text.c_str(), scheme, length) == 0) {
      found = text;
      return true;
    }
  }
  return false;
}

}  // namespace

// One answer being read: the receive buffer, the body bytes handed on and
// the open target. Body bytes are counted from the end of the header.
class CNetFacilityHTTP::Receiver {
 public:
  // The buffer has one byte more than is ever received into it, for the terminating zero.
  Receiver(CNetFacilityHTTP& facility, CHTTPData& data, HttpResponseHeader& header)
      : m_facility(facility),
        m_data(data),
        m_header(header),
        m_log(facility.log),
        m_buffer(kHttpBufferSize + 1, '\0'),
        m_filled(0),
        m_received(0),
        m_handled(0),
        m_headerDone(false),
        m_bodyWanted(false),
        m_file(nullptr) {}
  ~Receiver() { CloseFile(); }

  int Run();
  uint64_t Received() const { return m_received; }

 private:
  int ReadHeader(bool& done);
  int CheckBodyStart();
  int Flush();
  // Without a content length this stays false, and only the close of the connection ends the body.
  // With a length of 0 it is true as soon as the header is done.
  bool BodyComplete() const {
    return m_headerDone && m_header.contentLength >= 0 &&
           m_handled + m_filled >= static_cast<uint64_t>(m_header.contentLength);
  }
  int Fail(int code) {
    CloseFile();
    return code;
  }
  void CloseFile() {
    if (m_file) fclose(m_file);
    m_file = nullptr;
  }
  bool Cancelled() { return m_facility.m_core->AskContinue() == kNetCanceled; }

  CNetFacilityHTTP& m_facility;
  CHTTPData& m_data;
  HttpResponseHeader& m_header;
  Log* m_log;
  std::vector<char> m_buffer;  // kept zero-terminated
  // Bytes waiting in m_buffer: header bytes until m_headerDone, body bytes afterwards.
  size_t m_filled;
  uint64_t m_received;  // all bytes of the answer
  uint64_t m_handled;   // body bytes written or dropped
  bool m_headerDone;
  bool m_bodyWanted;
  FILE* m_file;
};

// Reads until the content length is reached or, when none was given, until the remote side closes.
// Each failure leaves through Fail, which closes the target file but does not delete it.
int CNetFacilityHTTP::Receiver::Run() {
  for (;;) {
    if (Cancelled()) return Fail(kFacCanceled);
    // Asks only for the free room. There is always some, because a full buffer is either flushed
    // below or, while the header is still open, refused by ReadHeader.
    int n = m_facility.m_socket->Receive(&m_buffer[m_filled], kHttpBufferSize - static_cast<int>(m_filled), 0,
                                         false);
    if (n < 1) {
      if (n == kSockCancelled || n == kSockCancelling) return Fail(kFacCanceled);
      // A close by the remote side is a possible end of the answer only after something was
      // received. A close before the first byte is a socket error, which Transfer may answer with
      // a new connection.
      if (m_received == 0 || n == kSockTimeout || n != kSockRemoteClosed) {
        TraceWrite(m_log, kSource, "%s", SocketErrorText(n).c_str());
        return Fail(n == kSockTimeout ? kFacSocketTimeout : kFacSocketError);
      }
      if (!m_headerDone) {
        TraceWrite(m_log, kSource, "Connection closed before the end of the HTTP header");
        return Fail(kFacSocketError);
      }
      // With a content length of 1000, a close after 600 body bytes is a failure. Without a length
      // the same close is the regular end and leads to the final flush.
      if (m_header.contentLength >= 0 && !BodyComplete()) {
        TraceWrite(m_log, kSource, "Connection closed after %llu of %lld body bytes",
                   static_cast<unsigned long long>(m_handled + m_filled),
                   static_cast<long long>(m_header.contentLength));
        return Fail(kFacSocketError);
      }
      break;
    }
    m_filled += static_cast<size_t>(n);
    m_buffer[m_filled] = '\0';
    m_received += static_cast<uint64_t>(n);
    if (!m_headerDone) {
      bool done = false;
      int r = ReadHeader(done);
      if (r != kFacNoError) return Fail(r);
      if (!done) continue;
      // Body bytes that came with the header are handed on at once.
      if (m_filled > 0 && !BodyComplete()) {
        r = Flush();
        if (r != kFacNoError) return Fail(r);
      }
    } else if (m_filled == static_cast<size_t>(kHttpBufferSize) || !m_bodyWanted) {
      int r = Flush();
      if (r != kFacNoError) return Fail(r);
    }
    if (BodyComplete()) break;
  }
  if (Cancelled()) return Fail(kFacCanceled);
  // Writes what is left in the buffer: the tail of a long body, or a whole short body that came
  // with the header.
  int r = Flush();
  if (r != kFacNoError) return Fail(r);
  if (m_bodyWanted && !m_file) {
    // An empty body still makes (or, for a fresh download, empties) the target.
    r = m_facility.WriteData(m_buffer.data(), 0, &m_file, m_data);
    if (r != kFacNoError) return Fail(r);
  }
  // Closing comes before success is returned, so that the bytes buffered by the stream have been
  // passed on when the caller opens the file.
  CloseFile();
  TraceWrite(m_log, kSource, "HTTP message successfully received, content length = %lld",
             static_cast<long long>(m_header.contentLength));
  return kFacNoError;
}

// Looks for the blank line that ends the header. kFacNoError with `done` still false means that
// more bytes are needed. The search starts at the first byte each time, so an end split between
// two receives is found.
int CNetFacilityHTTP::Receiver::ReadHeader(bool& done) {
  done = false;
  const char* begin = m_buffer.data();
  const char* end = static_cast<const char*>(memmem(begin, m_filled, "\r\n\r\n", 4));
  if (!end) {
    if (m_filled >= static_cast<size_t>(kHttpBufferSize)) {
      TraceWrite(m_log, kSource, "No end of the HTTP header in %d bytes", kHttpBufferSize);
      return kFacJunkRead;
    }
    return kFacNoError;
  }
  size_t headerSize = static_cast<size_t>(end - begin) + 4;
  if (headerSize > static_cast<size_t>(kHttpMaxHeaderSize)) {
    TraceWrite(m_log, kSource, "HTTP header of %llu bytes is too long",
               static_cast<unsigned long long>(headerSize));
    return kFacBufferOverflow;
  }
  std::string text(begin, headerSize);
  TraceWrite(m_log, kSource, "HTTP response received. Header:\n%s", LogText(text).c_str());
  if (!m_header.Parse(text.c_str())) {
    TraceWrite(m_log, kSource, "HTTP header cannot be parsed");
    return kFacBadHttpHeader;
  }
  m_headerDone = true;
  done = true;
  // Only these two answers carry file content. Other bodies are still read and dropped, so that
  // the connection can serve the next request.
  m_bodyWanted = m_header.status == 200 || m_header.status == 206;
  // Moves the body bytes to the front: of 1000 buffered bytes with a 300-byte header, 700 remain,
  // starting at offset 0.
  m_filled -= headerSize;
  memmove(&m_buffer[0], &m_buffer[headerSize], m_filled);
  m_buffer[m_filled] = '\0';
  if (m_header.status == 200 && m_data.proxied && m_data.scheme == "ftp") {
    TraceWrite(m_log, kSource, "ftp-over-http mode, looking for ftp-server code 550");
    if (ContainsFtp550(m_buffer.data(), m_filled)) {
      TraceWrite(m_log, kSource, "ftp code 550 - file not found");
      // The proxy said 200 although the page reports a missing file. Transfer maps this changed
      // status, and the page does not reach the target file.
      m_header.status = 404;
      m_bodyWanted = false;
    } else {
      TraceWrite(m_log, kSource, "No ftp code 550");
    }
  }
  return m_bodyWanted ? CheckBodyStart() : kFacNoError;
}

// Where the body goes: appended after a matching 206, from byte 0 after a
// 200; and whether it can fit the limit at all.
int CNetFacilityHTTP::Receiver::CheckBodyStart() {
  const bool resumed = m_data.regetting && m_data.position != 0;
  if (m_header.status == 206) {
    // With 5000 bytes present, only a range that starts at 5000 may be appended; another start
    // would leave a gap or an overlap in the file. A 206 that was not asked for is refused too.
    if (!resumed || m_header.contentRangeStart != m_data.position) {
      TraceWrite(m_log, kSource, "Partial content starts at %lld, not at %lld; the partial file is removed",
                 static_cast<long long>(m_header.contentRangeStart),
                 static_cast<long long>(resumed ? m_data.position : 0));
      unlink((m_data.localFolder + m_data.localName).c_str());
      return kFacHttpDownloadFailed;
    }
  } else if (resumed) {
    TraceWrite(m_log, kSource, "Server sent the whole file; it is written from the beginning");
    // Both fields change together, because the size checks here and in Flush take the position as
    // bytes already present.
    m_data.regetting = false;
    m_data.position = 0;
  }
  // A file resumed at 5000 with 3000 bytes to come counts as 8000 against the limit. An answer
  // without a length passes here and is checked block by block in Flush.
  uint64_t present = m_data.regetting ? static_cast<uint64_t>(m_data.position) : 0;
  if (m_header.contentLength >= 0 &&
      present + static_cast<uint64_t>(m_header.contentLength) > m_facility.SizeLimit()) {
    TraceWrite(m_log, kSource, "Content length %lld exceeds the size limit %llu",
               static_cast<long long>(m_header.contentLength),
               static_cast<unsigned long long>(m_facility.SizeLimit()));
    return kFacHttpDownloadFailed;
  }
  return kFacNoError;
}

// Hands the buffered body bytes on (written when the body is wanted, dropped
// otherwise) and empties the buffer. Bytes past the content length are
// dropped, and the connection is not used again after them.
int CNetFacilityHTTP::Receiver::Flush() {
  uint64_t count = m_filled;
  if (m_header.contentLength >= 0) {
    // With a length of 100, 90 bytes handled and 15 in the buffer, 10 are left and 5 are dropped.
    // The minimum keeps the unsigned subtraction from wrapping.
    uint64_t left =
        static_cast<uint64_t>(m_header.contentLength) - std::min<uint64_t>(m_handled, m_header.contentLength);
    if (count > left) {
      TraceWrite(m_log, kSource, "%llu bytes past the content length are dropped",
                 static_cast<unsigned long long>(count - left));
      // Both fields are set because MustClose reads one or the other, depending on whether a proxy
      // is used.
      m_header.connection = HttpResponseHeader::kConnectionClose;
      m_header.proxyConnection = HttpResponseHeader::kConnectionClose;
      count = left;
    }
  }
  if (count > 0 && m_bodyWanted) {
    uint64_t present = m_data.regetting ? static_cast<uint64_t>(m_data.position) : 0;
    // Checked before the write, so a body of unknown length cannot take the file past the limit.
    if (present + m_handled + count > m_facility.SizeLimit()) {
      TraceWrite(m_log, kSource, "Body exceeds the size limit %llu",
                 static_cast<unsigned long long>(m_facility.SizeLimit()));
      return kFacHttpDownloadFailed;
    }
    int r = m_facility.WriteData(m_buffer.data(), static_cast<int>(count), &m_file, m_data);
    if (r != kFacNoError) return r;
    // Carries the size of this block only, since ReportProgress adds up the counts itself.
    Message progress(static_cast<int32_t>(count), STRING());
    m_facility.m_core->ReportProgress(progress);
  }
  // Dropped bytes of an unwanted body count as well; otherwise BodyComplete would never see the
  // end of an error page longer than the buffer.
  m_handled += count;
  m_filled = 0;
  m_buffer[0] = '\0';
  return kFacNoError;
}

// Starts with kAuthNone, so the first request goes out without authorization and a type is chosen
// once the proxy refuses it.
CNetFacilityHTTP::CNetFacilityHTTP(NetCore* core)
    : CNetFacility(core ? core->GetLog() : nullptr),
      m_core(core),
      m_connectedAddress(0),
      m_connectedPort(0),
      m_reused(false),
      m_type(kAuthNone),
      m_phase(kPhaseUnknown),
      m_sizeLimit(0) {}

CNetFacilityHTTP::~CNetFacilityHTTP() { CloseConnection(); }

void CNetFacilityHTTP::SetAuthorizationList(const AuthorizationList& list) { m_list = list; }

// A limit of 0 in the facility means that none is set; the limit of the core applies then, or the
// default when there is no core.
uint64_t CNetFacilityHTTP::SizeLimit() const {
  if (m_sizeLimit != 0) return m_sizeLimit;
  return m_core ? m_core->GetSizeLimit() : kDefaultSizeLimit;
}

int CNetFacilityHTTP::GetFile(const CNetSourceInfo& source, const CNetProxyInfo& proxy,
                              CNetFileInfo& request) {
  request.PrepareResume();
  if (proxy.kind == kProxyHttp) {
    TraceWrite(log, kSource, "HTTP get file: Using HTTP-proxy");
  } else if (proxy.kind == kProxyFtp) {
    TraceWrite(log, kSource, "HTTP get file: Internal Error: ftp proxy type");
  } else if (proxy.kind != kProxyNone) {
    TraceWrite(log, kSource, "HTTP get file: Internal Error: unknown proxy type");
  }
  // The type from the proxy settings is used only while the facility has none of its own. A type
  // settled during an earlier file stays in use.
  if (m_type == kAuthNotDefined) {
    if (proxy.authorizationType < kAuthNotDefined || proxy.authorizationType > kAuthNtlmWithCredentials) {
      return kFacUnknownAuthorization;
    }
    m_type = proxy.authorizationType;
    m_phase = PhaseOfType(m_type);
  }
  TraceWrite(log, kSource, "HTTP get file: authorization type: %s (phase: %s)",
             AuthorizationTypeText(m_type).c_str(), AuthorizationPhaseText(m_phase).c_str());
  CHTTPData data(log);
  int r = data.Prepare(source, proxy, request, m_type, m_phase);
  if (r == kFacNoError) r = Transfer(data, proxy.kind != kProxyNone);
  // After a final refusal the next file starts again without authorization and goes through the
  // choice of a type from the beginning.
  if (r == kFacProxyAuthFailed) {
    m_type = kAuthNone;
    m_phase = kPhaseUnknown;
  }
  return r;
}

int CNetFacilityHTTP::Transfer(CHTTPData& data, bool /*proxied: data.proxied says the same*/) {
  int attempts = 0;
  for (;;) {
    // Bounds reconnects and authorization steps together, so a proxy that keeps refusing cannot
    // hold the loop.
    if (++attempts > kHttpMaxAttempts) {
      TraceWrite(log, kSource, "No answer after %d attempts", kHttpMaxAttempts);
      return kFacInternalError;
    }
    int r = Connect(data);
    if (r != kFacNoError) return r;
    // Copied now because CloseConnection clears m_reused before the retry check below reads it.
    const bool reused = m_reused;
    // Built anew in each round, since the authorization data may have changed after the last
    // answer.
    std::string request = data.BuildRequest();
    TraceWrite(log, kSource, "HTTP request sent:\n%s", LogText(MaskedRequest(request)).c_str());
    HttpResponseHeader header;
    uint64_t received = 0;
    r = SendRequest(request);
    if (r == kFacNoError) {
      Receiver receiver(*this, data, header);
      r = receiver.Run();
      received = receiver.Received();
      if (r != kFacNoError) {
        TraceWrite(log, kSource, "Response has not been received from server, result %s",
                   GetFacilityErrorText(r).c_str());
      }
    } else {
      TraceWrite(log, kSource, "Failed to send HTTP request, error %s", GetFacilityErrorText(r).c_str());
    }
    if (r != kFacNoError) {
      // After a failure, unread bytes of this answer may still arrive, and the next request would
      // take them for its own answer.
      CloseConnection();
      UpdatePhase();
      // A server may end a kept-alive connection while it is idle; the
      // request then goes once more on a fresh connection.
      if (reused && received == 0 && (r == kFacSocketError || r == kFacCannotSend)) {
        TraceWrite(log, kSource, "Kept-alive connection was closed by the server, connecting again");
        continue;
      }
      return r == kFacCannotSend ? kFacSocketError : r;
    }
    // A complete answer has been read, so a further request on this connection counts as reuse and
    // may be repeated if the server has closed it meanwhile.
    m_reused = true;
    int c = AnalyzeProxyAuthorization(header, data);
    // No error from the analysis means either that nothing was refused or that new authorization
    // data is ready. The status tells them apart: a refusal still maps to an error here, and
    // kFacProxyAuthFailed leads to another round.
    if (c == kFacNoError) c = MapHttpStatus(header.status);
    const bool done = c == kFacNoError;
    if (c != kFacNoError && c != kFacProxyAuthFailed) {
      TraceWrite(log, kSource, "Analyze proxy authorization request failed, error '%s'",
                 GetFacilityErrorText(c).c_str());
      CloseConnection();
      UpdatePhase();
      // An authorization that cannot be prepared (NTLM) keeps its own code.
      return c == kFacAuthPreparationFailed ? c : MapHttpStatus(header.status);
    }
    if (MustClose(data, header)) {
      TraceWrite(log, kSource, "Facility requested to close connection");
      CloseConnection();
      // The phase is reset only when the file is done. Before another attempt it must stay,
      // because the authorization data has just been prepared for it.
      if (done) UpdatePhase();
    }
    AuthorizationList::Entry entry;
    // Another round needs a current entry in the list; once the list is used up, the refusal is
    // returned.
    if (done || !m_list.GetCurrent(entry)) return c;
  }
}

// Reuses the open connection only for the same address and port. For another target it is closed
// and the phase goes back to its start, because NTLM authorizes a connection, not a single
// request.
int CNetFacilityHTTP::Connect(const CHTTPData& data) {
  if (connected) {
    if (m_connectedAddress == data.address && m_connectedPort == data.port) return kFacNoError;
    CloseConnection();
    UpdatePhase();
  }
  if (!m_socket) m_socket.reset(new StdSocket(m_core));
  if (!m_socket->Create()) return kFacCannotCreateSocket;
  if (m_socket->Connect(data.address, data.port, false) < 1) {
    // Closed directly, since CloseConnection does nothing while `connected` is false.
    m_socket->Close();
    if (data.proxied) {
      TraceWrite(log, kSource, "Connected to proxy server failed '%s'", DottedIPv4(data.address).c_str());
      return kFacProxyConnectFailed;
    }
    TraceWrite(log, kSource, "Connected to update source failed '%s'", DottedIPv4(data.address).c_str());
    return kFacHttpConnectFailed;
  }
  TraceWrite(log, kSource, "Connected successfully to '%s'", DottedIPv4(data.address).c_str());
  connected = true;
  m_reused = false;
  m_connectedAddress = data.address;
  m_connectedPort = data.port;
  return kFacNoError;
}

// May be called repeatedly; without a connection it does nothing. It leaves the phase alone, so a
// caller that abandons a handshake also calls UpdatePhase.
void CNetFacilityHTTP::CloseConnection() {
  if (!connected) return;
  TraceWrite(log, kSource, "Connection to HTTP server closed by updater");
  if (m_socket) m_socket->Close();
  m_connectedAddress = 0;
  m_connectedPort = 0;
  m_reused = false;
  connected = false;
}

int CNetFacilityHTTP::SendRequest(const std::string& text) {
  if (!connected || text.empty()) return kFacInternalError;
  // The whole request goes out, in as many sends as the socket takes.
  size_t sent = 0;
  // A request of 500 bytes may go out as 300 and then 200. A send of 0 bytes counts as a failure,
  // so the loop cannot spin without progress.
  while (sent < text.size()) {
    int n = m_socket->Send(text.data() + sent, static_cast<int>(text.size() - sent), 0);
    if (n == kSockCancelled || n == kSockCancelling) return kFacCanceled;
    if (n < 1) return kFacCannotSend;
    sent += static_cast<size_t>(n);
  }
  return kFacNoError;
}

int CNetFacilityHTTP::ReceiveResponse(CHTTPData& data, HttpResponseHeader& header) {
  if (!connected) return kFacInternalError;
  Receiver receiver(*this, data, header);
  return receiver.Run();
}

void CNetFacilityHTTP::UpdatePhase() { m_phase = PhaseOfType(m_type); }

// Only an explicit keep-alive keeps the connection; a missing or different value closes it. Behind
// a proxy, the proxy's own connection field decides.
bool CNetFacilityHTTP::MustClose(const CHTTPData& data, const HttpResponseHeader& header) const {
  int value = data.proxied ? header.proxyConnection : header.connection;
  return value != HttpResponseHeader::kConnectionKeepAlive;
}

// Chooses the authorization for the next request. For example, a 407 during kAuthNone selects the
// first usable entry, say kAuthBasic in phase kPhaseBasicRequired; a second 407 makes
// BasicChallenge fail, and the list moves to its next entry. kFacProxyAuthFailed comes back when
// no entry is left.
int CNetFacilityHTTP::AnalyzeProxyAuthorization(HttpResponseHeader& header, CHTTPData& data) {
  const bool haveCredentials = !data.proxyUser.empty();
  std::vector<std::string> offer;
  if (header.status == 401 || header.status == 403) {
    // Without schemes remembered from an earlier 407, the refusal is not treated as the proxy's,
    // and the status is left for Transfer to map.
    if (m_rememberedSchemes.empty()) {
      NoAuthorizationStatus(data);
      return kFacNoError;
    }
    TraceWrite(log, kSource,
               "Authorization refused code obtained. Previously received authorization methods are going to "
               "be used");
    // Makes Transfer treat the answer like a refusal by the proxy, so that the next type can be
    // tried.
    header.status = 407;
    offer = m_rememberedSchemes;
  } else if (header.status == 407) {
    offer = header.offeredSchemes;
  } else {
    // Any other status ends the negotiation, so a later 401 or 403 is not answered with old
    // schemes.
    m_rememberedSchemes.clear();
    NoAuthorizationStatus(data);
    return kFacNoError;
  }
  m_rememberedSchemes = offer;
  TraceWrite(log, kSource, "Authorization type '%s', phase '%s'", AuthorizationTypeText(m_type).c_str(),
             AuthorizationPhaseText(m_phase).c_str());
  if (m_type == kAuthNone) {
    CloseConnection();
    std::string known = "Authorization methods known by proxy server:";
    for (size_t i = 0; i < offer.size(); ++i) known += "\n\t" + std::to_string(i) + ": " + offer[i];
    TraceWrite(log, kSource, "%s", known.c_str());
    m_list.KeepSchemes(offer);
    if (m_list.IsEmpty()) {
      TraceWrite(log, kSource,
                 "Authorization failed, because authorization is disabled by updater configuration");
      return kFacProxyAuthFailed;
    }
    m_list.Rewind(haveCredentials);
    AuthorizationList::Entry entry;
    if (!m_list.GetCurrent(entry)) {
      TraceWrite(log, kSource, "All authorization types failed");
      return kFacProxyAuthFailed;
    }
    m_type = entry.type;
    TraceWrite(log, kSource, "Trying authorize on proxy using '%s'", AuthorizationTypeText(m_type).c_str());
  } else if (m_type == kAuthBasic || m_type == kAuthNtlm || m_type == kAuthNtlmWithCredentials) {
    // Success means that the same type goes on with its next step. Returning here skips
    // UpdatePhase, which would undo the phase just reached.
    if (AnalyzeStatus(header, offer, data) == kFacNoError) return kFacNoError;
    m_list.Next(haveCredentials);
    AuthorizationList::Entry entry;
    if (!m_list.GetCurrent(entry)) return kFacProxyAuthFailed;
    m_type = entry.type;
  }
  // A newly chosen type starts in its first phase and has no challenge from the proxy yet, hence
  // the empty text.
  UpdatePhase();
  return data.PrepareAuthorization(m_type, m_phase, "");
}

// The caller only checks for kFacNoError, so each other code makes it move on to the next type.
int CNetFacilityHTTP::AnalyzeStatus(const HttpResponseHeader& /*header*/,
                                    const std::vector<std::string>& offer, CHTTPData& data) {
  if (!data.proxied) return kFacInternalError;
  switch (m_type) {
    case kAuthNone:
      return kFacProxyAuthFailed;
    case kAuthBasic:
      return BasicChallenge(offer, data);
    case kAuthNtlm:
    case kAuthNtlmWithCredentials:
      return NtlmChallenge(offer, data);
    default:
      return kFacInternalError;
  }
}

int CNetFacilityHTTP::BasicChallenge(const std::vector<std::string>& offer, CHTTPData& data) {
  std::string found;
  switch (m_phase) {
    case kPhaseUnknown:
      if (!FindScheme(offer, "Basic", found)) return kFacProxyAuthFailed;
      m_phase = kPhaseBasicRequired;
      return data.PrepareAuthorization(m_type, m_phase, found.c_str());
    case kPhaseNtlmInitial:
      if (!FindScheme(offer, "NTLM", found)) return kFacProxyAuthFailed;
      m_phase = kPhaseNtlmTokenObtained;
      return data.PrepareAuthorization(m_type, m_phase, found.c_str());
    // In kPhaseBasicRequired the credentials have already been sent, so a further refusal is final
    // for this type.
    case kPhaseBasicRequired:
    case kPhaseNtlmAuthorized:
      return kFacProxyAuthFailed;
    default:
      return kFacInternalError;
  }
}

// Accepts a challenge only in the initial phase and passes the proxy's full NTLM text on for the
// reply. A refusal after that reply finds kPhaseNtlmTokenObtained and fails, so the handshake is
// not repeated endlessly.
int CNetFacilityHTTP::NtlmChallenge(const std::vector<std::string>& offer, CHTTPData& data) {
  std::string found;
  if (m_phase != kPhaseNtlmInitial || !FindScheme(offer, "NTLM", found)) return kFacProxyAuthFailed;
  m_phase = kPhaseNtlmTokenObtained;
  return data.PrepareAuthorization(m_type, m_phase, found.c_str());
}

// Records that the proxy let a request through. A handshake whose token was sent becomes
// authorized, phases that are already settled stay, and the rest, such as kPhaseNtlmInitial,
// become kPhaseNotRequired.
void CNetFacilityHTTP::NoAuthorizationStatus(const CHTTPData& data) {
  if (!data.proxied) return;
  switch (m_phase) {
    case kPhaseUnknown:
      m_phase = kPhaseNotRequired;
      break;
    case kPhaseNtlmTokenObtained:
      m_phase = kPhaseNtlmAuthorized;
      break;
    case kPhaseNotRequired:
    case kPhaseBasicRequired:
    case kPhaseNtlmAuthorized:
      break;
    default:
      m_phase = kPhaseNotRequired;
      break;
  }
}
