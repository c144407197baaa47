// QV_Mime_Simple_Object: one piece of a multipart/form-data request body as
// the body descriptor (QV_Msg_Data) sends it on: a part header, a boundary
// line or the data of a part. The pieces of one body stand in body order in
// the descriptor; each gives its bytes through length() and getPart().
//
// The multipart splitter (QV_Mime_Splitter.h) makes the pieces: boundary
// lines (QV_Mime_Boundary.h), part headers (QV_Mime_Header.h) and part data
// held in a body object of its own (QV_Mime_File.h).
// Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_QV_MIME_SIMPLE_OBJECT_H
#define ICAPSERVER_ICAP_QV_MIME_SIMPLE_OBJECT_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "icapserver/log/MoxLog.h"

namespace ICAP_Parser {

class QV_Mime_Simple_Object : public QVSmartObject {
 public:
  enum piece_type : int32_t { MIME_HEADER = 0, MIME_BOUNDARY = 1, MIME_DATA = 2 };
  enum send_state : int32_t { SEND_UNTOUCHED = 0, SEND_BEGUN = 1, SEND_DONE = 2 };

  explicit QV_Mime_Simple_Object(int32_t piece_type)
      : type(piece_type), sendState(SEND_UNTOUCHED), complete(false) {}
  virtual ~QV_Mime_Simple_Object() {}

  // Byte length of the piece in the form that getPart gives.
  virtual int64_t length(const boost::shared_ptr<MoxLog>& log) = 0;
  // Up to n bytes of the piece from the offset into out; their number, 0
  // when the offset is not below the length, -1 on failure.
  virtual long getPart(const boost::shared_ptr<MoxLog>& log, std::string& out, long n, int64_t offset) = 0;

  int32_t type;       // piece_type
  int32_t sendState;  // send_state: set by getPart
  bool complete;      // every byte of the piece is known

 protected:
  // getPart of a piece whose bytes are `text`: the bytes from the offset,
  // at most n; the first read marks reading begun, the read that gives the
  // last byte of a complete piece marks it done.
  long giveText(const std::string& text, std::string& out, long n, int64_t offset) {
    out.clear();
    const int64_t total = static_cast<int64_t>(text.size());
    if (offset < 0 || offset >= total || n < 1) return 0;
    if (sendState == SEND_UNTOUCHED) sendState = SEND_BEGUN;
    int64_t want = total - offset;
    if (want > n) want = n;
    out.assign(text, static_cast<size_t>(offset), static_cast<size_t>(want));
    if (complete && offset + want == total) sendState = SEND_DONE;
    return static_cast<long>(want);
  }
};

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_QV_MIME_SIMPLE_OBJECT_H
