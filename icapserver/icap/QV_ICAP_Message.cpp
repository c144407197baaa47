// Construction, copying, ids, URL and client address of a message. The
// header fields and serialisers are in QV_ICAP_Message_Fields.cpp.
#include "icapserver/icap/QV_ICAP_Message.h"

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/QV_Msg_Data.h"
#include "icapserver/icap/UniqueName.h"

namespace ICAP_Parser {

// A new message starts with its parts absent (offsets -1) and no method or service. isRequest
// starts true, so the ICAP serialisers use the request line until setIcapResData switches them to
// the status line.
QV_ICAP_Message::QV_ICAP_Message(const boost::shared_ptr<MoxLog>& log, const std::string& sid)
    : isRequest(true),
      isPreview(false),
      isComplete(false),
      bodyStarted(0),
      service(SERVICE_NONE),
      closeConnection(false),
      bodyType(BODY_NULL),
      bodyOffset(-1),
      icapMethod(ICAP_NO_METHOD),
      reqHdrOffset(-1),
      resHdrOffset(-1),
      sendStage(0),
      msgId(get_unic_name()),
      sid(sid),
      isError(false),
      isFiltered(false),
      errorCode(0),
      log(log) {
  // The body is declared before msgId and so is initialised before it. Creating it here, and not
  // in the initialiser list, guarantees that msgId already has its value.
  body.reset(new QV_Msg_Data(log, msgId, sid));
}

// The copy keeps the msgId of its source, so both appear under one id in the log.
QV_ICAP_Message::QV_ICAP_Message(const QV_ICAP_Message& other) = default;

// The parameter is a copy of the source, so the swaps below empty only that copy, and assigning a
// message to itself does no harm.
void QV_ICAP_Message::operator=(QV_ICAP_Message other) {
  isRequest = other.isRequest;
  isPreview = other.isPreview;
  isComplete = other.isComplete;
  bodyStarted = other.bodyStarted;
  url.swap(other.url);
  clientIp.swap(other.clientIp);
  closeConnection = other.closeConnection;
  bodyType = other.bodyType;
  body = other.body;
  bodyOffset = other.bodyOffset;
  icapHdr.swap(other.icapHdr);
  httpResHdr.swap(other.httpResHdr);
  httpReqHdr.swap(other.httpReqHdr);
  icapMethod = other.icapMethod;
  reqHdrOffset = other.reqHdrOffset;
  resHdrOffset = other.resHdrOffset;
  sendStage = other.sendStage;
  msgId.swap(other.msgId);
  httpReqData = other.httpReqData;
  icapReqData = other.icapReqData;
  httpResData = other.httpResData;
  icapResData = other.icapResData;
  isError = other.isError;
  isFiltered = other.isFiltered;
  errorCode = other.errorCode;
}

QV_ICAP_Message::~QV_ICAP_Message() {
  IcapLog(log, 13, sid, "%s.Delete message. MsgId=%s", "QV_ICAP_Message", msgId.c_str());
}

void QV_ICAP_Message::clearMsgReciveStatus() {
  isPreview = false;
  isComplete = false;
  bodyStarted = 0;
  isFiltered = false;
}

int QV_ICAP_Message::parseUri(std::string& text, uri_info_struct& info) {
  const size_t p = text.find("://");
  const size_t q = text.find_first_of("\\?/");
  if (p != std::string::npos && (q == std::string::npos || p < q)) {
    info.scheme = text.substr(0, p + 3);
    text.erase(0, p + 3);
  } else {
    info.scheme.clear();
  }
  const size_t r = text.find_first_of("\\/");
  if (r != std::string::npos) {
    info.host = text.substr(0, r);
    info.path = text.substr(r);
  } else {
    info.host = text;
    info.path.clear();
  }
  // The path is already cut off, so an '@' inside it is not taken for the end of a user name.
  const size_t at = info.host.find('@');
  if (at != std::string::npos) {
    info.user = info.host.substr(0, at);
    info.host.erase(0, at + 1);
  } else {
    info.user.clear();
  }
  return 1;
}

// Host "example.com" with URI "/a" gives "example.com/a"; a scheme appears only if the host value
// carries one. A URI such as "example.com:443" already starts with the host and comes back
// unchanged.
std::string QV_ICAP_Message::createFullUri(const std::string& host_value, const std::string& uri) {
  if (uri.compare(0, 4, "ftp:") == 0 || uri.compare(0, 5, "http:") == 0) return uri;
  // parseUri erases the scheme from the text it is given, so it works on a copy.
  std::string host_text = host_value;
  uri_info_struct info;
  parseUri(host_text, info);
  // A URI that names the host before its first separator is already whole.
  const size_t h = uri.find(info.host);
  const size_t q = uri.find_first_of("\\?/");
  if (h != std::string::npos && (q == std::string::npos || h < q)) return uri;
  const bool rooted = !uri.empty() && (uri[0] == '/' || uri[0] == '\\');
  const std::string path = rooted ? uri : "/" + uri;
  return info.scheme + info.host + path;
}

// Needs the request line, the request fields and reqHdrOffset to be set first. Without a request
// header url keeps its old value.
void QV_ICAP_Message::genUrl() {
  IcapLog(log, 11, sid, "%s.MsgId: %s.", "genUrl", msgId.c_str());
  if (reqHdrOffset == -1) {
    IcapLog(log, 11, sid, "%s.MsgId=%s. Can't gen url, request header is absent", "genUrl", msgId.c_str());
    return;
  }
  std::string host;
  // Only a result of 1, exactly one "Host" field, is used. With none or several, the URI of the
  // request line stands alone.
  if (getFirstHttpReqHdrField("Host", host) == 1) {
    url = createFullUri(host, httpReqData.uri);
  } else {
    url = httpReqData.uri;
  }
  IcapLog(log, 11, sid, "%s.Url: %s", "genUrl", url.c_str());
}

// clientIp is replaced on each call: by the field's value if the ICAP header has exactly one
// "X-Client-IP", else by "-".
void QV_ICAP_Message::genIp() {
  IcapLog(log, 11, sid, "%s.MsgId=%s.", "genIp", msgId.c_str());
  std::string ip;
  if (getFirstIcapHdrField("X-Client-IP", ip) == 1) {
    clientIp = ip;
    IcapLog(log, 11, sid, "%s.Ip: %s", "genIp", clientIp.c_str());
  } else {
    clientIp = "-";
    IcapLog(log, 11, sid, "%s.Can't gen ip, X-Client-IP field is absent", "genIp");
  }
}

void QV_ICAP_Message::genAvInfo() {
  genUrl();
  genIp();
}

}  // namespace ICAP_Parser
