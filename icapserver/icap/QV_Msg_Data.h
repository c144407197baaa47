// QV_Msg_Data: the body descriptor of one message. A body is held either as
// one body object (a temporary file) or, for a multipart/form-data request
// body, as a list of pieces whose file parts each have a body object of
// their own. This class gives the answer side the body as one byte range:
// the length that may be sent so far, reads at 64-bit offsets across the
// pieces, the anti-virus status of the body as a whole with its reply text,
// and closing the body's files.
//
// Copies of a message share one descriptor (shared pointer); the parser
// chooses the form and fills it. Not thread-safe.
// Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_QV_MSG_DATA_H
#define ICAPSERVER_ICAP_QV_MSG_DATA_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "icapserver/icap/AvObjectStatus.h"

class MoxLog;

namespace ICAP_Parser {

class QV_Object_Stream;
class QV_Mime_Simple_Object;

class QV_Msg_Data {
 public:
  enum body_source : int32_t {
    SOURCE_NONE = 0,    // no body has begun
    SOURCE_OBJECT = 1,  // one body object
    SOURCE_PIECES = 2,  // the pieces of a multipart body
  };

  QV_Msg_Data(const boost::shared_ptr<MoxLog>& log, const std::string& msg_id, const std::string& sid);
  virtual ~QV_Msg_Data();
  QV_Msg_Data(const QV_Msg_Data&) = delete;
  QV_Msg_Data& operator=(const QV_Msg_Data&) = delete;

  // Body bytes that may be sent so far; all bits set without a source.
  uint64_t getLength();
  // Up to n body bytes from the offset into out (replacing it): the count,
  // 0 at the end of what is available, -1 without a source.
  long readBlock(std::string& out, long n, int64_t offset);
  IcapServer::AvObjectStatus getAvStatus();
  std::string getAvMessage();
  void CloseStream();

  boost::shared_ptr<QV_Object_Stream> bodyObject;
  std::vector<boost::shared_ptr<QV_Mime_Simple_Object> > pieces;
  int32_t source;
  bool filtered;  // passed without scanning: file parts need no status to count
  // The filter question was asked for this body, and the scan limit it gave.
  // The rest of a previewed body comes without its headers: it keeps the
  // decision taken at the preview instead of asking again.
  bool filterDecided;
  int64_t scanLimit;
  boost::shared_ptr<MoxLog> log;
  std::string msgId;
  std::string sid;
};

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_QV_MSG_DATA_H
