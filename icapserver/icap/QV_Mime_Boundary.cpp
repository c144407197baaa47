/*
 * Serves one delimiter line from a text fixed at construction; complete is set there because
 * giveText marks only a complete piece as SEND_DONE.
 */
#include "icapserver/icap/QV_Mime_Boundary.h"

namespace ICAP_Parser {

QV_Mime_Boundary::QV_Mime_Boundary(const std::string& delimiter)
    : QV_Mime_Simple_Object(MIME_BOUNDARY), delimiter_(delimiter), text_(delimiter + "\r\n") {
  complete = true;
}

int64_t QV_Mime_Boundary::length(const boost::shared_ptr<MoxLog>&) { return static_cast<int64_t>(text_.size()); }

long QV_Mime_Boundary::getPart(const boost::shared_ptr<MoxLog>&, std::string& out, long n, int64_t offset) {
  return giveText(text_, out, n, offset);
}

}  // namespace ICAP_Parser
