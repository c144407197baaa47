// QV_Mime_Splitter: splits a multipart/form-data request body, as the
// parser's chunk decoder hands it over block by block, into the pieces of
// the message's body descriptor: boundary lines, part headers and part
// data. The data of every part (an uploaded file or a plain field) goes to
// a body object of its own ("mb" temporary file) and is handed to scanning
// (QV_Icap_Parser::CheckFile) as soon as the delimiter after it is seen.
// Nested multipart parts are followed; the body is sent on from the pieces.
//
// The splitting state lives in the parser (mimeInfo), one per connection:
//   0 first delimiter expected   1 part header   2 delimiter
//   3 part data                  4 done: the outermost closing delimiter
//                                  was seen; whatever follows is ignored
// The parser resets it (clearMimeParseInfo) at the start of every body.
// While a part's end is not found, only a tail as long as the end pattern
// (line end and delimiter) is kept in memory; the rest is in its file.
//
// The line end is the one after the first delimiter (CRLF, LF or a lone
// CR) and is expected throughout the body; pieces always give CRLF back.
//
// Bounds on what a peer can make the splitter hold: a part header line of
// at most kMaxLine bytes, a part header of at most kMaxHeader bytes, at
// most kMaxDepth boundaries in force and kMaxParts parts per body (or the
// number given to the constructor); beyond them the body is refused with
// 400. Each part's file is closed once the part is complete.
//
// Results of split: -1 more data needed, 0 the body has ended, 400 the body
// is malformed, 500 the descriptor holds no pieces or a part's file cannot
// be written. Pieces added before a refusal stay in the descriptor.
// Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_QV_MIME_SPLITTER_H
#define ICAPSERVER_ICAP_QV_MIME_SPLITTER_H

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "icapserver/icap/QV_Icap_Parser.h"

namespace ICAP_Parser {

class QV_ICAP_Message;
class QV_Msg_Data;

class QV_Mime_Splitter : public MultipartSplitter {
 public:
  enum mime_state : int32_t {
    MIME_NOT_PROCESSED = 0,
    MIME_HEADER = 1,
    MIME_BOUNDARY = 2,
    MIME_DATA = 3,
    MIME_DONE = 4,
  };

  static const size_t kMaxLine = 10240;
  static const size_t kMaxHeader = 65536;
  static const size_t kMaxDepth = 8;
  static const size_t kMaxParts = 1000;

  explicit QV_Mime_Splitter(size_t max_parts = kMaxParts) : maxParts_(max_parts) {}

  int32_t split(QV_Icap_Parser& parser, const std::string& data, const boost::shared_ptr<QV_Msg_Data>& body) override;
  void messageComplete(QV_Icap_Parser& parser, const boost::shared_ptr<QV_ICAP_Message>& msg) override;

 private:
  // One pass over the unparsed text; `pos` is where it begins.
  struct Pass;
  // A step returns kNextStep when it consumed bytes and the next state's
  // step runs at once; otherwise the result of split.
  static const int32_t kNextStep = 1;

  int32_t firstBoundaryStep(Pass& pass);
  int32_t headerStep(Pass& pass);
  int32_t boundaryStep(Pass& pass);
  int32_t dataStep(Pass& pass);
  // Hands every complete part not yet handed to scanning, unless the
  // message is still a preview.
  void handParts(QV_Icap_Parser& parser, const boost::shared_ptr<QV_ICAP_Message>& msg, QV_Msg_Data& body);

  size_t maxParts_;
};

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_QV_MIME_SPLITTER_H
