// Construction and state access of the parser. Header reading is in
// QV_Icap_Parser_Headers.cpp.
#include "icapserver/icap/QV_Icap_Parser.h"

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Mem_Stream.h"
#include "icapserver/icap/UniqueName.h"

namespace ICAP_Parser {

QV_Icap_Parser::QV_Icap_Parser(const boost::shared_ptr<MoxLog>& log)
    : parseOffset(0),
      msgStart(0),
      log(log),
      firstLineDone(false),
      icapHdrEnd(-1),
      hdrBlockStart(0),
      reqmodService("reqmod"),
      respmodService("respmod") {
  curPart.offset = 0;
  curPart.type = 0;
  sid = get_short_unic_name();
  input.reset(new QV_Mem_Stream(log, sid));
  hdrCallbacks["Encapsulated"] = EncapsulatedHeaderCallback;
  hdrCallbacks["Content-Type"] = ContentTypeHeaderCallback;
  hdrCallbacks["Content-Length"] = ContentLengthHeaderCallback;
}

QV_Icap_Parser::~QV_Icap_Parser() {}

void QV_Icap_Parser::setServicesInfo(const std::string& reqmod_service, const std::string& respmod_service) {
  reqmodService = reqmod_service;
  respmodService = respmod_service;
}

boost::shared_ptr<QV_ICAP_Message> QV_Icap_Parser::getCurrentMsg() {
  if (!curMsg) IcapLog(log, 1, sid, "Parse error. Empty current message");
  return curMsg;
}

}  // namespace ICAP_Parser
