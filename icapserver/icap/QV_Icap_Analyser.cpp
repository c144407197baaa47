// The analyser's settings, its message-pair queue, send readiness and the
// completion of an answer. Decisions, builders and output are in the
// QV_Icap_Analyser_*.cpp files.
#include "icapserver/icap/QV_Icap_Analyser.h"

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Msg_Data.h"
#include "icapserver/log/StringPrintf.h"

namespace ICAP_Parser {

QV_Icap_Analyser::QV_Icap_Analyser()
    : m_is_in_analysed(true),
      m_is_partial_answer(false),
      m_is_allow204(false),
      m_is_reqmod(true),
      m_is_respmod(true),
      m_is_shutdown(false),
      m_input_waiting(false),
      m_options_last(false),
      m_close_announced(false),
      m_out_stat(S_NO_DATA),
      m_in_msg(0),
      m_out_msg(0),
      m_read_offset(0),
      m_sendpos(0),
      m_chunk_size(0),
      m_transfer_complete("*"),
      m_options_ttl("300"),
      m_istag("test001"),
      m_server("MOX-ICAP-Sever/5.5"),
      m_proc_num(0),
      m_del_num(0),
      has_pending_block_(false) {}

QV_Icap_Analyser::~QV_Icap_Analyser() {
  IcapLog(m_log, 11, m_sid, "%s.Current status:  queue size %d in_processed %d out_sended %d",
          "QV_Icap_Analyser", queueSize(), m_in_msg, m_out_msg);
}

void QV_Icap_Analyser::setLog(const boost::shared_ptr<MoxLog>& log, const std::string& sid) {
  m_log = log;
  m_sid = sid;
}

void QV_Icap_Analyser::setPreviewSize(int n) { m_preview = string_printf("%d", n); }

void QV_Icap_Analyser::setMaxConnections(int n) { m_max_connections = string_printf("%d", n); }

void QV_Icap_Analyser::setReqmod() {
  IcapLog(m_log, 11, m_sid, "%s.Work mode is REQMOD", "setReqmod");
  m_is_reqmod = true;
  m_is_respmod = false;
}

void QV_Icap_Analyser::setRespmod() {
  IcapLog(m_log, 11, m_sid, "%s.Work mode is RESPMOD", "setRespmod");
  m_is_respmod = true;
  m_is_reqmod = false;
}

void QV_Icap_Analyser::queueWarning(const char* text) {
  IcapLog(m_log, 2, m_sid, "%s qs=%d in_num=%d out_num=%d proc_num=%d del_num=%d", text, queueSize(),
          m_in_msg, m_out_msg, m_proc_num, m_del_num);
}

QV_Icap_Analyser::MsgPtr QV_Icap_Analyser::newMessage() { return MsgPtr(new QV_ICAP_Message(m_log, m_sid)); }

int32_t QV_Icap_Analyser::addNewInputMsg() {
  boost::shared_ptr<QV_Message_Pair> pair(new QV_Message_Pair(newMessage()));
  IcapLog(m_log, 11, m_sid, "%s.Queue size=%d New MsgID=%s", "addNewInputMsg", queueSize(),
          pair->in_msg->getmsgid());
  if (!m_queue.empty() && m_queue.back()->in_msg->isPreview) {
    // The data now arriving continues the preview of the last message.
    const boost::shared_ptr<QV_Message_Pair> last = m_queue.back();
    pair->in_msg = last->in_msg;
    pair->in_msg->clearMsgReciveStatus();
    pair->in_msg->body->msgId = pair->in_msg->msgId;
    if (last->out_msg && last->out_msg->sendStage == STAGE_COMPLETE) {
      if (m_queue.size() > 1) queueWarning("MSG Queue is too BIG!!!");
      m_queue.erase(m_queue.begin());
      --m_out_msg;
      if (m_in_msg > 0) --m_in_msg;
      --m_del_num;
    }
  }
  m_queue.push_back(pair);
  ++m_proc_num;
  return 1;
}

QV_Icap_Analyser::MsgPtr QV_Icap_Analyser::getCurrentInputMsg() {
  if (m_queue.empty()) {
    queueWarning("MSG Queue is empty!!! ");
    return MsgPtr();
  }
  return m_queue.back()->in_msg;
}

bool QV_Icap_Analyser::addOutputMsg(int index, const MsgPtr& answer) {
  if (m_out_stat == S_CLOSE) return false;
  if (index < 0 || index >= queueSize()) return false;
  IcapLog(m_log, 11, m_sid, "%s.MsgID=%s Queue ID=%d", "addOutputMsg", m_queue[index]->in_msg->getmsgid(),
          index);
  answer->normalizePartPosition();
  m_queue[index]->out_msg = answer;
  m_out_stat = S_SEND;
  return true;
}

bool QV_Icap_Analyser::isContinue(icap_method& method) {
  method = ICAP_NO_METHOD;
  if (m_queue.empty() || !m_queue.back()->in_msg->isPreview) return false;
  IcapLog(m_log, 11, m_sid, "%s.Queue size=%d. Last message is preview", "isContinue", queueSize());
  const boost::shared_ptr<QV_Message_Pair>& last = m_queue.back();
  if (!last->out_msg || last->out_msg->sendStage != STAGE_COMPLETE) {
    IcapLog(m_log, 1, m_sid, "Call isContinue when 100 continue is not send");
  }
  const QV_ICAP_Message& msg = *last->in_msg;
  method = msg.isRequest ? static_cast<icap_method>(msg.icapMethod) : ICAP_NO_METHOD;
  return true;
}

void QV_Icap_Analyser::clearSendMessages() {
  IcapLog(m_log, 11, m_sid, "%s.In queue size=%d", "clearSendMessages", queueSize());
  int n = m_out_msg < m_in_msg ? m_out_msg : m_in_msg;
  if (n == queueSize() && n > 0 && m_queue[n - 1]->in_msg->isPreview) --n;
  if (n <= 0) return;
  IcapLog(m_log, 12, m_sid, "%s.in_msg %d out_msg %d  del_size %d, queue size %d", "clearSendMessages", m_in_msg,
          m_out_msg, n, queueSize());
  m_queue.erase(m_queue.begin(), m_queue.begin() + n);
  m_out_msg -= n;
  m_in_msg -= n;
  m_del_num -= n;
  IcapLog(m_log, 13, m_sid, "%s.Out queue size %d", "clearSendMessages", queueSize());
}

int32_t QV_Icap_Analyser::isSendReady() {
  IcapLog(m_log, 11, m_sid, "%s.", "isSendReady");
  if (m_out_stat == S_NO_DATA || m_out_stat == S_CLOSE) {
    IcapLog(m_log, 11, m_sid, "%s.No data for transfer.", "isSendReady");
    return SEND_NOTHING;
  }
  if (m_out_msg >= queueSize() || m_out_msg < 0) {
    IcapLog(m_log, 2, m_sid,
            "m_out_msg(%d) >= queue size. Variables:  m_in_msg=%d, m_is_in_analysed=%d, queue size=%d",
            m_out_msg, m_in_msg, static_cast<int>(m_is_in_analysed), queueSize());
    m_out_stat = S_NO_DATA;
    return SEND_NOTHING;
  }
  const boost::shared_ptr<QV_Message_Pair>& pair = m_queue[m_out_msg];
  if (!pair->out_msg) {
    IcapLog(m_log, 2, m_sid,
            "Output msg is NULL. Variables:  m_in_msg=%d, m_is_in_analysed=%d, queue size=%d", m_in_msg,
            static_cast<int>(m_is_in_analysed), queueSize());
    m_out_stat = S_NO_DATA;
    return SEND_NOTHING;
  }
  const QV_ICAP_Message& out = *pair->out_msg;
  IcapLog(m_log, 11, m_sid, "%s.MsgID=%s Queue ID=%d", "isSendReady", out.getmsgid(), m_out_msg);
  if (m_out_stat == S_BREAK_TRANSFER) {
    IcapLog(m_log, 2, m_sid,
            "m_out_stat==S_BREAK_TRANSFER. Variables: m_out_msg=%d, m_in_msg=%d, m_is_in_analysed=%d, "
            "queue size=%d, send_status=%d",
            m_out_msg, m_in_msg, static_cast<int>(m_is_in_analysed), queueSize(), out.sendStage);
  }
  if (out.isComplete) {
    IcapLog(m_log, 11, m_sid, "%s.Message ready for transfer.", "isSendReady");
    return SEND_READY;
  }
  if (pair->in_msg->isFiltered) {
    IcapLog(m_log, 11, m_sid, "%s.Skip message ready for transfer.", "isSendReady");
    if (out.sendStage != STAGE_BODY) return SEND_READY;
    const int64_t available = static_cast<int64_t>(out.body->getLength()) - m_read_offset;
    return available > 127 ? SEND_READY : SEND_WAIT;
  }
  if (!m_is_partial_answer) return SEND_NOTHING;
  // An answer begins before its verdict only to keep a body coming: a
  // proxy sends no more of it until the answer begins. Once the body is in
  // whole, nothing is gained by beginning, and a blocked verdict would then
  // cut the answer (a scan that waits for a load of the bases outlasts the
  // send delay): the answer waits for the verdict.
  if (pair->in_msg->isComplete && out.sendStage == STAGE_NOTHING) return SEND_NOTHING;
  IcapLog(m_log, 11, m_sid, "%s.Message part ready for transfer.", "isSendReady");
  return SEND_WAIT;
}

void QV_Icap_Analyser::completeSendMesage() {
  if (m_out_msg >= 0 && m_out_msg < queueSize() && m_queue[m_out_msg]->out_msg) {
    IcapLog(m_log, 11, m_sid, "%s.MsgID=%s Queue ID=%d", "completeSendMesage",
            m_queue[m_out_msg]->out_msg->getmsgid(), m_out_msg);
  }
  if (m_queue.empty()) {
    queueWarning("MSG Queue is empty!!!");
    return;
  }
  if (m_out_msg != 0) queueWarning("Out queue is BIG!!!");
  if (m_out_msg >= 0 && m_out_msg < queueSize() && !m_queue[m_out_msg]->in_msg->isPreview) {
    const QV_ICAP_Message& in = *m_queue[m_out_msg]->in_msg;
    m_options_last = in.isRequest && in.icapMethod == ICAP_OPTIONS;
    m_queue.erase(m_queue.begin());
    // The pair at the front is the next to analyse when its answer went out
    // before its input was decided.
    if (m_in_msg > 0) --m_in_msg;
    --m_del_num;
    --m_out_msg;
  }
  ++m_out_msg;
  // During a graceful stop the connection closes after the answer that told
  // its client so; every request read before that answer is answered first.
  // After any other answer (one whose header left before the stop, an
  // OPTIONS answer, a "100 Continue") the connection's owner decides: the
  // client may be sending its next request on it.
  if (m_out_stat == S_LAST_SEND) m_out_stat = S_SEND;
  if (m_out_msg >= queueSize() || !m_queue[m_out_msg]->out_msg) m_out_stat = S_NO_DATA;
  if (m_out_stat == S_NO_DATA) {
    if (!m_is_in_analysed || (m_is_shutdown && m_close_announced)) m_out_stat = S_CLOSE;
  } else if (m_is_shutdown && m_out_stat == S_SEND && m_out_msg + 1 >= queueSize() && !awaitsRest()) {
    m_out_stat = S_LAST_SEND;
  }
}

bool QV_Icap_Analyser::isClosingAnswer() const {
  if (!m_is_shutdown || m_out_msg < 0 || m_out_msg >= queueSize()) return false;
  // A "100 Continue" keeps the connection for the rest of its body, and an
  // OPTIONS answer for the request that follows it.
  const QV_ICAP_Message& in = *m_queue[m_out_msg]->in_msg;
  return m_out_msg + 1 >= queueSize() && !m_input_waiting && !in.isPreview &&
         !(in.isRequest && in.icapMethod == ICAP_OPTIONS);
}

bool QV_Icap_Analyser::awaitsRest() const { return !m_queue.empty() && m_queue.back()->in_msg->isPreview; }

bool QV_Icap_Analyser::isBusy() {
  IcapLog(m_log, 11, m_sid, "%s.out status=%d in_num=%d queue size=%d", "isBusy", m_out_stat, m_in_msg,
          queueSize());
  if (m_out_stat == S_CLOSE) return false;
  if (awaitsRest()) return true;
  if (m_out_stat == S_NO_DATA && m_in_msg >= queueSize()) return false;
  return true;
}

}  // namespace ICAP_Parser
