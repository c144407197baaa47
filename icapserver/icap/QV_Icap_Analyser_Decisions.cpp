// The analyser's decisions: which answer each queued input message gets,
// and when. Answers keep the input order: a message is analysed only after
// every message before it has its answer.
#include <boost/make_shared.hpp>

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/IcapProtocol.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Icap_Analyser.h"
#include "icapserver/icap/QV_Msg_Data.h"
#include "icapserver/log/StringPrintf.h"

namespace ICAP_Parser {

namespace {

const char kAnalyse[] = "analyseInArray";

}  // namespace

// A 204 needs both our setting and the client's consent in its Allow field. Only the first Allow
// field is read, and the value is looked for anywhere in it, so a list with 204 among other codes
// counts.
bool QV_Icap_Analyser::isReallyAllow204(int index) {
  if (!m_is_allow204 || index < 0 || index >= queueSize()) return false;
  std::string allow;
  if (m_queue[index]->in_msg->getFirstIcapHdrField(g_field_name_allow, allow) == 0) return false;
  return allow.find(g_field_val_204) != std::string::npos;
}

// True once bytes of a partial answer may have left. Between the queueing of that answer and its
// first output step this is still false, so a verdict that comes in that gap can still replace the
// whole answer.
bool QV_Icap_Analyser::is_msg_sending_begin(int index) {
  if (index < 0 || index >= queueSize()) return false;
  const boost::shared_ptr<QV_Message_Pair>& pair = m_queue[index];
  if (pair->in_msg->bodyStarted != RECV_PARTIAL_SENT) return false;
  if (!pair->out_msg) {
    IcapLog(m_log, 9, m_sid, "%s.MsgID=%s Queue ID=%d. !!!Output message is NULL.", "is_msg_sending_begin",
            pair->in_msg->getmsgid(), index);
    return false;
  }
  return pair->out_msg->sendStage != STAGE_NOTHING;
}

// Corrects a Content-Length that is already there and never adds one, so a message sent without
// the field stays without it. An old value of 120 with a body that is now 95 bytes becomes 95. It
// changes the input message, so it must run before okAnswer copies that message.
void QV_Icap_Analyser::setNewContentLength(int index) {
  if (index < 0 || index >= queueSize()) return;
  QV_ICAP_Message& msg = *m_queue[index]->in_msg;
  if (msg.body->source == QV_Msg_Data::SOURCE_NONE) return;
  const int64_t length = static_cast<int64_t>(msg.body->getLength());
  if (length < 0) return;
  const std::string value = string_printf("%lld", static_cast<long long>(length));
  std::string old;
  const int32_t method = msg.isRequest ? msg.icapMethod : ICAP_NO_METHOD;
  // In RESPMOD the body belongs to the HTTP response, so the length in the enclosed HTTP request
  // header is left alone.
  if (method == ICAP_RESPMOD) {
    if (msg.getFirstHttpResHdrField(g_field_name_content_length, old) != 0 && old != value) {
      msg.setHttpResHdrField(g_field_name_content_length, value, true);
    }
    return;
  }
  if (method == ICAP_REQMOD && msg.getFirstHttpReqHdrField(g_field_name_content_length, old) != 0 && old != value) {
    msg.setHttpReqHdrField(g_field_name_content_length, value, true);
  }
}

// The index is not checked here; callers pass one that is in the queue. A RESPMOD answer returns
// only the HTTP response, hence the HTTP request header is removed from the copy.
QV_Icap_Analyser::MsgPtr QV_Icap_Analyser::okAnswer(int index, bool close) {
  const MsgPtr& in = m_queue[index]->in_msg;
  MsgPtr answer = boost::make_shared<QV_ICAP_Message>(*in);
  if (in->isRequest && in->icapMethod == ICAP_RESPMOD) answer->deleteHttpReqHdr();
  addIcapResData(answer, 200, close, true);
  return answer;
}

// Works from m_in_msg, the first message without a final answer. A pass either answers the message
// and moves on, or returns with m_in_msg unchanged, so the method has to be called again when more
// input or a verdict arrives. Clearing m_is_in_analysed ends the loop, and later messages are then
// not analysed. The result is 1 on every path.
int32_t QV_Icap_Analyser::analyseInArray() {
  const int n = queueSize();
  IcapLog(m_log, 11, m_sid, "%s.start index %d in array size %d, analyse status: %d", kAnalyse, m_in_msg, n,
          static_cast<int>(m_is_in_analysed));
  // The size on entry limits the work of this call, while the second size test reads the queue
  // afresh, so the index stays valid even if the queue has become shorter.
  while (m_is_in_analysed && m_in_msg < n && m_in_msg >= 0 && m_in_msg < queueSize()) {
    const int index = m_in_msg;
    // The shared pointers are copied, not referenced, so the pair and its message live through the
    // pass whatever happens to the queue.
    const boost::shared_ptr<QV_Message_Pair> pair = m_queue[index];
    const MsgPtr in = pair->in_msg;
    const char* id = in->getmsgid();
    IcapLog(m_log, 11, m_sid, "%s.MsgID=%s Queue ID=%d Status %d Url '%s'.", kAnalyse, id, index,
            in->bodyStarted, in->url.c_str());
    const int32_t method = in->isRequest ? in->icapMethod : ICAP_NO_METHOD;

    if (!in->isRequest) {
      m_is_in_analysed = false;
      addErrorResponse(index, 400, true, in->url);
      IcapLog(m_log, 9, m_sid, "%s.MsgID=%s Queue ID=%d. IN Message is response.", kAnalyse, id, index);
      ++m_in_msg;
      return 1;
    }
    if (in->isComplete && in->isError) {
      m_is_in_analysed = false;
      addErrorResponse(index, static_cast<uint32_t>(in->errorCode), true, in->url);
      IcapLog(m_log, 9, m_sid, "%s.MsgID=%s Queue ID=%d. IN Message is error.", kAnalyse, id, index);
      ++m_in_msg;
      return 1;
    }
    if (method == ICAP_OPTIONS) {
      if (!in->isComplete) return 1;
      // The flag must be cleared before the answer is built, because its negation is passed as the
      // close argument: a request with closeConnection gets "Connection: close" and the loop ends
      // after it. The branches below keep the same order.
      if (in->closeConnection) m_is_in_analysed = false;
      IcapLog(m_log, 9, m_sid, "%s.MsgID=%s Queue ID=%d. IN Message is OPTIONS.", kAnalyse, id, index);
      addOptionsResponse(index, !m_is_in_analysed);
      ++m_in_msg;
      continue;
    }
    // This test does not look at isComplete, so an unsupported method is refused without waiting
    // for its body.
    if ((method == ICAP_RESPMOD && !m_is_respmod) || (method == ICAP_REQMOD && !m_is_reqmod) ||
        method == ICAP_NO_METHOD) {
      m_is_in_analysed = false;
      IcapLog(m_log, 9, m_sid, "%s.MsgID=%s Queue ID=%d. IN Message method isn't supported '%d'.  Add error answer ",
              kAnalyse, id, index, static_cast<int>(method));
      addErrorResponse(index, 405, true, in->url);
      ++m_in_msg;
      return 1;
    }
    // Set for a filtered preview that may get a 204. It skips the incomplete and null-body steps,
    // and isFiltered then lets the message through the verdict step without a scan result.
    bool preview_204 = false;
    if (in->isPreview) {
      if (!in->isComplete) return 1;
      if (in->isFiltered && isReallyAllow204(index)) {
        in->isPreview = false;
        IcapLog(m_log, 9, m_sid, "%s.MsgID=%s Queue ID=%d.  IN message is preview,skiped and 204 is available. ",
                kAnalyse, id, index);
        preview_204 = true;
      } else {
        IcapLog(m_log, 9, m_sid, "%s.MsgID=%s Queue ID=%d.  IN message is preview. Add answer '100 Continue'.",
                kAnalyse, id, index);
        // Nothing is closed here, as the client still has to send the rest. That rest is a pair of
        // its own in the queue, so m_in_msg can move past this one.
        MsgPtr answer = newMessage();
        answer->url = in->url;
        answer->isComplete = true;
        addIcapResData(answer, 100, false, true);
        addOutputMsg(index, answer);
        ++m_in_msg;
        continue;
      }
    }
    if (!preview_204 && !in->isComplete) {
      // A split multipart body is sent on rebuilt from its pieces, whose
      // length is known only once the whole body is in: its answer (and the
      // Content-Length in it) waits for the end of the body.
      if (in->bodyStarted == RECV_BODY && in->body->source != QV_Msg_Data::SOURCE_PIECES) {
        // A close request is not applied yet: clearing m_is_in_analysed now would keep the loop
        // from coming back to finish this answer.
        MsgPtr answer = okAnswer(index, false);
        addOutputMsg(index, answer);
        // The new status keeps the next call from queueing a second partial answer. m_in_msg stays
        // on this message, which is looked at again until its body is complete and the verdict is
        // known.
        in->bodyStarted = RECV_PARTIAL_SENT;
        IcapLog(m_log, 9, m_sid, "%s.MsgID=%s Queue ID=%d.  Add IN message for partial send", kAnalyse, id,
                index);
      }
      return 1;
    }
    // Without a body there is no verdict to wait for, so the message goes back at once as a 200.
    if (!preview_204 && in->bodyType == BODY_NULL) {
      if (in->closeConnection) m_is_in_analysed = false;
      if (is_msg_sending_begin(index)) {
        // Its partial answer is going out (body bytes came after a preview
        // that announced none): finish that one instead of sending anew.
        pair->out_msg->isComplete = true;
        ++m_in_msg;
        continue;
      }
      addOutputMsg(index, okAnswer(index, !m_is_in_analysed));
      IcapLog(m_log, 9, m_sid, "%s.MsgID=%s Queue ID=%d.  IN message has null body. Add OUT message", kAnalyse,
              id, index);
      ++m_in_msg;
      continue;
    }

    // The verdict and whether bytes have left decide together. Passed or filtered: send, or finish
    // what has begun. Changed: send the new body if nothing has left, otherwise break off.
    // Deleted: block page or break, by the same test. Any other status waits.
    const IcapServer::AvObjectStatus s = in->body->getAvStatus();
    const bool begun = is_msg_sending_begin(index);
    const bool replaced = s == IcapServer::AV_STATUS_CHANGED || s == IcapServer::AV_STATUS_DELETED;
    if (s == IcapServer::AV_STATUS_PASSED || (s == IcapServer::AV_STATUS_CHANGED && !begun) ||
        in->isFiltered) {
      if (in->closeConnection) m_is_in_analysed = false;
      if (begun) {
        pair->out_msg->isComplete = true;
        IcapLog(m_log, 9, m_sid,
                "%s.MsgID=%s Queue ID=%d.  IN message is clean and transfert started. Set complete flag.",
                kAnalyse, id, index);
        ++m_in_msg;
        continue;
      }
      MsgPtr answer;
      // A body rebuilt from multipart pieces may differ in length from the
      // one received (line ends, header spacing): its length is sent on.
      if (s == IcapServer::AV_STATUS_CHANGED || in->body->source == QV_Msg_Data::SOURCE_PIECES) {
        // This has to come before okAnswer, which takes its HTTP header from the input message.
        setNewContentLength(index);
      }
      // A changed body is sent in full even to a client that allows 204, since a 204 tells the
      // client to go on with its own unmodified copy.
      if (s == IcapServer::AV_STATUS_CHANGED) {
        answer = okAnswer(index, !m_is_in_analysed);
      } else if (isReallyAllow204(index)) {
        answer = newMessage();
        answer->url = in->url;
        answer->isComplete = true;
        addIcapResData(answer, 204, !m_is_in_analysed, false);
        IcapLog(m_log, 9, m_sid, "%s.MsgID=%s Queue ID=%d.  IN message is clean or cured or skipped. Add 204 answer.",
                kAnalyse, id, index);
      } else {
        answer = okAnswer(index, !m_is_in_analysed);
        IcapLog(m_log, 9, m_sid,
                "%s.MsgID=%s Queue ID=%d.  IN message is clean or cured or skipped. Add new OUT message.", kAnalyse,
                id, index);
      }
      addOutputMsg(index, answer);
      ++m_in_msg;
      continue;
    }
    if (!replaced) return 1;  // no verdict yet
    // The client already holds the start of the old body, so neither the changed body nor a block
    // page can follow it. The transfer is broken off and no further message is analysed.
    if (begun) {
      IcapLog(m_log, 9, m_sid,
              "%s.MsgID=%s Queue ID=%d. AV Status for IN message CHANGED and transfer was began. Break transfer",
              kAnalyse, id, index);
      m_out_stat = S_BREAK_TRANSFER;
      ++m_in_msg;
      pair->out_msg->isComplete = true;
      m_is_in_analysed = false;
      return 1;
    }
    // Deleted, nothing sent yet: the block page. A client that asked to
    // close after this message is answered with "Connection: close" too.
    if (in->closeConnection) m_is_in_analysed = false;
    if (method == ICAP_RESPMOD) {
      addResAvOutputMessage(index, !m_is_in_analysed, in->url);
      IcapLog(m_log, 9, m_sid, "%s.MsgID=%s Queue ID=%d. AV Status for IN RESPMOD Message is DELETE.  Add new AV answer",
              kAnalyse, id, index);
    } else {
      addReqAvOutputMessage(index, !m_is_in_analysed, in->url);
      IcapLog(m_log, 9, m_sid, "%s.MsgID=%s Queue ID=%d. AV Status for IN REQMOD Message is DELETE.  Add new AV answer",
              kAnalyse, id, index);
    }
    ++m_in_msg;
  }
  return 1;
}

}  // namespace ICAP_Parser
