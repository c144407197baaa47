// QV_Mime_Boundary: a delimiter line of a multipart body as it is sent on:
// the delimiter ("--" and the boundary, with "--" after it for a closing
// delimiter) followed by CRLF. Complete when made.
// Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_QV_MIME_BOUNDARY_H
#define ICAPSERVER_ICAP_QV_MIME_BOUNDARY_H

#include <string>

#include "icapserver/icap/QV_Mime_Simple_Object.h"

namespace ICAP_Parser {

class QV_Mime_Boundary : public QV_Mime_Simple_Object {
 public:
  // `delimiter` without its line end.
  explicit QV_Mime_Boundary(const std::string& delimiter);

  int64_t length(const boost::shared_ptr<MoxLog>& log) override;
  long getPart(const boost::shared_ptr<MoxLog>& log, std::string& out, long n, int64_t offset) override;

  const std::string& delimiter() const { return delimiter_; }

 private:
  std::string delimiter_;
  std::string text_;  // the delimiter and CRLF
};

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_QV_MIME_BOUNDARY_H
