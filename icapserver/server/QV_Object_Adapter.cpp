/*
 * Passes the object engine's questions about one body object on to the message or the body, and
 * carries the engine's verdict back. The verdict is recorded on the body first, and only a final
 * one then notifies the connection through the callbacks. The message and the body must not be
 * null, while the callbacks and the log may be.
 */
#include "icapserver/server/QV_Object_Adapter.h"

#include <unistd.h>

#include "icapserver/icap/InteractionCallbacks.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "icapserver/log/MoxLog.h"

namespace ICAP_Parser {

namespace {

// getMethod returns a reference, so its empty answer needs an object that outlives the call.
const std::string kNoText;

bool IsFinal(IcapServer::AvObjectStatus status) {
  return status == IcapServer::AV_STATUS_CHANGED || status == IcapServer::AV_STATUS_PASSED ||
         status == IcapServer::AV_STATUS_DELETED;
}

}  // namespace

QV_Object_Adapter::QV_Object_Adapter(const boost::shared_ptr<QV_ICAP_Message>& message,
                                     const boost::shared_ptr<QV_Object_Stream>& body,
                                     const boost::shared_ptr<InteractionCallbacks>& callbacks,
                                     const boost::shared_ptr<MoxLog>& log)
    : message_(message), callbacks_(callbacks), body_(body), log_(log) {}

QV_Object_Adapter::~QV_Object_Adapter() {
  if (log_ && log_->GetReportLevel() > 12) {
    log_->PutLog(true, MoxLog::DEBUG4, "PROCESS pid = %d %s. Delete object. MsgID: %s",
                 static_cast<int>(getpid()), "QV_Object_Adapter", message_->getmsgid());
  }
}

const std::string& QV_Object_Adapter::getFileName() {
  // An empty name does not count as cached: the body is asked again on the next call.
  if (file_name_.empty()) file_name_ = body_->getFileName();
  return file_name_;
}

bool QV_Object_Adapter::isChangable() { return body_->isChangable(); }

void QV_Object_Adapter::setAvStatus(IcapServer::AvObjectStatus status, const char* reply) {
  // Stored before the notification, because the answer may be decided inside statusChanged.
  body_->setAvStatus(status, reply);
  if (IsFinal(status) && callbacks_) callbacks_->statusChanged();
}

const std::string& QV_Object_Adapter::getUrl() {
  if (url_.empty()) {
    url_ = message_->url;
    const std::string& label = body_->getPartLabel();
    // URL "u" with part label "p" gives "u|p".
    if (!label.empty()) url_ += "|" + label;
  }
  return url_;
}

const std::string& QV_Object_Adapter::getIP() { return message_->clientIp; }

const std::string& QV_Object_Adapter::getMethod() {
  return message_->isRequest ? message_->icapReqData.method : kNoText;
}

void QV_Object_Adapter::setNoCache() { message_->setNoCache(); }

}  // namespace ICAP_Parser
