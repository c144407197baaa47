// QV_Mime_Header: the header of one part of a multipart body, kept as its
// fields and sent on as "name: value" CRLF lines and an empty CRLF line,
// whatever spacing and line ends the part header arrived with.
//
// Until the first read the length is computed from the fields; the first
// read builds the text once and freezes it: from then on the fields can no
// longer change (setHeader returns 0), so every read of the piece gives
// bytes of one and the same text. Complete once the empty line that ends
// the part header was seen.
// Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_QV_MIME_HEADER_H
#define ICAPSERVER_ICAP_QV_MIME_HEADER_H

#include <string>

#include "icapserver/icap/IcapTypes.h"
#include "icapserver/icap/QV_Mime_Simple_Object.h"

namespace ICAP_Parser {

class QV_Mime_Header : public QV_Mime_Simple_Object {
 public:
  QV_Mime_Header() : QV_Mime_Simple_Object(MIME_HEADER), built_(false) {}

  int64_t length(const boost::shared_ptr<MoxLog>& log) override;
  long getPart(const boost::shared_ptr<MoxLog>& log, std::string& out, long n, int64_t offset) override;

  // With `replace` or `remove`, first drops every field of that name
  // (without regard to case); `remove` then stops. A non-empty name appends
  // the field; an empty name appends the value to the last field's value (a
  // continuation line). 1, or 0 when reading has begun or an empty name
  // finds no field.
  int setHeader(const std::string& name, const std::string& value, bool replace, bool remove);

  const header_list& fields() const { return fields_; }

 private:
  header_list fields_;
  bool built_;
  std::string text_;  // frozen at the first read
};

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_QV_MIME_HEADER_H
