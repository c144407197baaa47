// QV_Mime_File: the data of one part of a multipart body, held in a body
// object of its own (scanned by itself).
//
// Its bytes: while incomplete, the object's bytes so far; once complete, the
// object's bytes followed by CRLF (the line end that precedes the next
// delimiter), or, when the object's status is deleted (4), the object's
// reply text followed by CRLF.
// Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_QV_MIME_FILE_H
#define ICAPSERVER_ICAP_QV_MIME_FILE_H

#include <boost/shared_ptr.hpp>

#include "icapserver/icap/QV_Mime_Simple_Object.h"
#include "icapserver/icap/QV_Object_Stream.h"

namespace ICAP_Parser {

class QV_Mime_File : public QV_Mime_Simple_Object {
 public:
  explicit QV_Mime_File(const boost::shared_ptr<QV_Object_Stream>& object)
      : QV_Mime_Simple_Object(MIME_DATA), object(object), handed(false) {}

  int64_t length(const boost::shared_ptr<MoxLog>& log) override;
  long getPart(const boost::shared_ptr<MoxLog>& log, std::string& out, long n, int64_t offset) override;

  boost::shared_ptr<QV_Object_Stream> object;
  // The complete part was handed to scanning (a part completed inside a
  // preview waits until the preview is over).
  bool handed;
};

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_QV_MIME_FILE_H
