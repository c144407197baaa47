// The answer builders: the ICAP status line and fixed fields of every
// answer, and the complete error, OPTIONS and block-page answers.
#include <ctime>

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/IcapProtocol.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Icap_Analyser.h"
#include "icapserver/icap/QV_Msg_Data.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "icapserver/log/StringPrintf.h"

namespace ICAP_Parser {

namespace {

// "%a, %d %b %Y %H:%M:%S GMT" in UTC with the English names, whatever the
// process locale.
std::string HttpDate(time_t now) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm t;
  // gmtime_r fills the local struct, so no static buffer is shared with other calls. It fails when
  // the year does not fit, and the Date field is then set with an empty value.
  if (gmtime_r(&now, &t) == nullptr) return "";
  // tm_mon counts from 0 and tm_year from 1900: tm_wday 2, tm_mday 5, tm_mon 2 and tm_year 124
  // give "Tue, 05 Mar 2024".
  return string_printf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
                       kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

// The row may be null for a code its table does not list; the status then keeps its number and has
// an empty reason text.
__hi_res_data StatusRecord(const response_code_info* row, uint32_t code, const char* version) {
  __hi_res_data data;
  data.code = string_printf("%u", code);
  data.reason = row != nullptr ? row->text : "";
  data.version = version;
  return data;
}

}  // namespace

int QV_Icap_Analyser::addIcapDateField(MsgPtr& msg, bool replace) {
  msg->setIcapHdrField(g_field_name_date, HttpDate(time(nullptr)), replace);
  return 1;
}

int QV_Icap_Analyser::addIcapServerField(MsgPtr& msg, bool replace) {
  msg->setIcapHdrField(g_field_name_server, m_server, replace);
  return 1;
}

// The value goes out as a quoted string and the quotes are added here, so m_istag has to be set
// without them: abc is sent as "abc".
int QV_Icap_Analyser::addIcapISTagField(MsgPtr& msg, bool replace) {
  msg->setIcapHdrField(g_field_name_istag, "\"" + m_istag + "\"", replace);
  return 1;
}

int QV_Icap_Analyser::addIcapResDataWOServer(MsgPtr& msg, uint32_t code, bool close, bool replace) {
  msg->setIcapResData(StatusRecord(get_icap_response_info(code), code, "1.0"));
  // A stopping child's last answer gets its "Connection: close" as its
  // header leaves (produceBlock), once it is known to be the last.
  if (close) msg->setIcapHdrField(g_field_name_connection, g_field_val_close, replace);
  addIcapISTagField(msg, replace);
  addIcapDateField(msg, replace);
  return 1;
}

// With replace set, the old ICAP header must go before the new status and fields are written.
// okAnswer depends on this: its answer starts as a copy of the request, whose ICAP fields would
// otherwise go back to the client.
int QV_Icap_Analyser::addIcapResData(MsgPtr& msg, uint32_t code, bool close, bool replace) {
  if (replace) msg->deleteIcapHdr();
  addIcapResDataWOServer(msg, code, close, replace);
  addIcapServerField(msg, replace);
  return 1;
}

int QV_Icap_Analyser::addHttpResData(MsgPtr& msg, uint32_t code) {
  msg->httpResData = StatusRecord(get_http_response_info(code), code, "1.1");
  msg->resHdrOffset = 0;
  return 1;
}

// The result is 1 on every path, a bad index included, so it tells the caller nothing. This method
// does not stop the analysis either: a caller that wants the connection to end clears
// m_is_in_analysed itself, as analyseInArray does.
int QV_Icap_Analyser::addErrorResponse(int index, uint32_t code, bool close, const std::string& url) {
  if (index < 0 || index >= queueSize()) return 1;
  const boost::shared_ptr<QV_Message_Pair>& pair = m_queue[index];
  IcapLog(m_log, 11, m_sid, "%s.MsgID=%s Queue ID=%d Answer code=%d", "addErrorResponse",
          pair->in_msg->getmsgid(), index, static_cast<int>(code));
  // A partial answer that is still at STAGE_NOTHING has sent no bytes, so that case falls through
  // and gets an ordinary error answer.
  if (pair->in_msg->bodyStarted == RECV_PARTIAL_SENT && pair->out_msg &&
      pair->out_msg->sendStage != STAGE_NOTHING) {
    // Part of an answer has gone out: it can only be broken off. Replacing
    // it would put a second header block inside its chunked body.
    m_out_stat = S_BREAK_TRANSFER;
    pair->out_msg->isComplete = true;
    return 1;
  }
  MsgPtr answer = newMessage();
  answer->isRequest = false;
  answer->url = url;
  addIcapResData(answer, code, close, true);
  answer->isComplete = true;
  addOutputMsg(index, answer);
  return 1;
}

// The answer names the one method of the service that was asked for, and only if that mode is
// switched on. With only m_is_reqmod set, a request for SERVICE_RESPMOD gets the method field with
// an empty value.
int QV_Icap_Analyser::addOptionsResponse(int index, bool close) {
  if (index < 0 || index >= queueSize()) return 1;
  const QV_ICAP_Message& in = *m_queue[index]->in_msg;
  IcapLog(m_log, 11, m_sid, "%s.MsgID=%s Queue ID=%d", "addOptionsResponse", in.getmsgid(), index);
  MsgPtr answer = newMessage();
  answer->isRequest = false;
  answer->url = "--";
  // The variant without the Server field is used because m_server goes out in the service field
  // below.
  addIcapResDataWOServer(answer, 200, close, false);
  std::string methods;
  if (m_is_reqmod && in.service == SERVICE_REQMOD) {
    methods = g_field_val_REQMOD;
  } else if (m_is_respmod && in.service == SERVICE_RESPMOD) {
    methods = g_field_val_RESPMOD;
  }
  answer->setIcapHdrField(g_field_name_method, methods, false);
  // This is the same flag that isReallyAllow204 tests first, so 204 is offered only when the
  // decisions can use it.
  if (m_is_allow204) answer->setIcapHdrField(g_field_name_allow, g_field_val_204, false);
  answer->setIcapHdrField(g_field_name_service, m_server, false);
  if (!m_preview.empty()) answer->setIcapHdrField(g_field_name_preview, m_preview, false);
  answer->setIcapHdrField(g_field_name_max_connection, m_max_connections, false);
  answer->setIcapHdrField(g_field_name_service_id, "MOXIcap", false);
  answer->setIcapHdrField(g_field_name_x_include, "X-Client-IP", false);
  answer->setIcapHdrField(g_field_name_transfer_complete, m_transfer_complete, false);
  answer->setIcapHdrField(g_field_name_transfer_ignore, m_transfer_ignore, false);
  answer->setIcapHdrField(g_field_name_options_ttl, m_options_ttl, false);
  answer->isComplete = true;
  addOutputMsg(index, answer);
  return 1;
}

// Builds the block page: a page text stored with the scanned body wins over default_page. The name
// argument serves only the log. The body of the input message is read without a null check, so it
// must exist.
int QV_Icap_Analyser::addAvOutputMessage(int index, bool close, const std::string& url, const char* name,
                                         const std::string& default_page) {
  if (index < 0 || index >= queueSize()) return 1;
  const QV_ICAP_Message& in = *m_queue[index]->in_msg;
  IcapLog(m_log, 11, m_sid, "%s.MsgID=%s Queue ID=%d", name, in.getmsgid(), index);
  std::string page = in.body->getAvMessage();
  if (page.empty()) page = default_page;

  MsgPtr answer = newMessage();
  answer->isRequest = false;
  answer->url = url;
  // Two statuses are set: ICAP 200, because the ICAP request itself succeeded, and HTTP 403 for
  // the user's HTTP client. A blocked REQMOD request is thus answered with an HTTP response
  // instead of the request.
  addIcapResData(answer, 200, close, false);
  addHttpResData(answer, 403);
  answer->setHttpResHdrField(g_field_name_content_type, g_field_val_text_html, false);
  answer->setHttpResHdrField(g_field_name_content_length, string_printf("%zu", page.size()), false);
  QV_Msg_Data& body = *answer->body;
  // The page gets a stream of its own under the answer's message id, and source has to name that
  // stream as the place the body is read from.
  body.bodyObject.reset(new QV_Object_Stream(m_log, "sb", body.msgId, m_sid));
  body.source = QV_Msg_Data::SOURCE_OBJECT;
  if (body.bodyObject->writeBlock(page, 0) != static_cast<long>(page.size())) {
    // A page that cannot be stored would be sent shorter than its
    // Content-Length promises.
    IcapLog(m_log, 1, m_sid, "Can't write data to tmp file: '%s'", body.bodyObject->getFileName().c_str());
    // The half-built page was never queued and is dropped here; the error answer takes its place,
    // or breaks the transfer if part of an answer is already out.
    return addErrorResponse(index, 500, close, url);
  }
  answer->bodyType = BODY_RES;
  answer->isComplete = true;
  addOutputMsg(index, answer);
  return 1;
}

// The two public forms differ only in the name they log and in the page used when the body carries
// no text of its own.
int QV_Icap_Analyser::addResAvOutputMessage(int index, bool close, const std::string& url) {
  return addAvOutputMessage(index, close, url, "addResAvOutputMessage", g_res_av_answer_templ);
}

int QV_Icap_Analyser::addReqAvOutputMessage(int index, bool close, const std::string& url) {
  return addAvOutputMessage(index, close, url, "addReqAvOutputMessage", g_req_av_answer_templ);
}

}  // namespace ICAP_Parser
