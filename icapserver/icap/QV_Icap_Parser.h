// QV_Icap_Parser: the incremental input side of one ICAP connection.
//
// This header holds the parser's state and its header-reading members: the
// reader of one header block (processHdr), the request-line and status-line
// parsers, the field splitter and store, the classifier of a message's first
// line, the three header callbacks ("Encapsulated", "Content-Type",
// "Content-Length") and the line utilities that the multipart splitter
// shares. The same code reads the ICAP header and the encapsulated HTTP
// headers; the stream driver decides which part is read (curPart) and what
// follows a complete header.
//
// Failures are never thrown: a member returns an answer code (400 malformed,
// 405 unknown service, 413 too long, 500 internal) and the driver ends the
// message with it. A header block may hold at most kMaxHeaderBlock bytes and
// each line must end within the 10240 bytes that the input stream examines,
// so a peer cannot grow a connection's memory through headers.
//
// One parser per connection, used from one thread; it is not copied. The
// fields are public: the header callbacks and the connection glue work on
// them directly. Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_QV_ICAP_PARSER_H
#define ICAPSERVER_ICAP_QV_ICAP_PARSER_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "icapserver/icap/IcapTypes.h"

class MoxLog;

namespace ICAP_Parser {

class QV_ICAP_Message;
class QV_Mem_Stream;

// Result codes of the header members.
enum parse_result : int32_t {
  FIELD_CONTINUE = 3,           // a header callback asks that the field be stored too
  HDR_ERROR = 9,                // the header failed; the answer code is in the out argument
  HDR_NEED_DATA = 10,           // no complete line is available yet
  HDR_COMPLETE = 11,            // the header block ended with its empty line
  STREAM_NOT_ICAP = 12,         // not an ICAP first line; the text holds a CR or LF
  STREAM_NOT_ICAP_NO_EOL = 13,  // not an ICAP first line; no CR or LF in the text
  STREAM_ICAP_REQUEST = 14,
  STREAM_ICAP_RESPONSE = 15,
};

// A header callback: the parser (as untyped context) and the field value.
typedef int32_t (*hdr_callback)(void* parser, const std::string& value);

class QV_Icap_Parser {
 public:
  // Largest header block (first line, fields and the closing empty line)
  // accepted from the peer; a longer one is answered 413.
  static const int64_t kMaxHeaderBlock = 65536;

  explicit QV_Icap_Parser(const boost::shared_ptr<MoxLog>& log);
  virtual ~QV_Icap_Parser();
  QV_Icap_Parser(const QV_Icap_Parser&) = delete;
  QV_Icap_Parser& operator=(const QV_Icap_Parser&) = delete;

  // The service paths that ICAP request URIs are matched against.
  void setServicesInfo(const std::string& reqmod_service, const std::string& respmod_service);
  // The message being read; empty (logged at level 1) when there is none.
  boost::shared_ptr<QV_ICAP_Message> getCurrentMsg();

  // Reads the header block of curPart from parseOffset, line by line.
  // Returns HDR_COMPLETE, HDR_NEED_DATA or HDR_ERROR with the answer code in
  // `code`.
  int32_t processHdr(int32_t& code);
  // 0, 400 or 405 (request URI names no service).
  int32_t parseHReqLine(const std::string& line);
  // 0 or 400.
  int32_t parseHResLine(const std::string& line);
  // 1 the REQMOD service, 0 the RESPMOD service, 2 neither.
  int32_t detectIcapService(const std::string& uri);
  // Splits at the first colon; no colon makes a continuation line. 0 or 400.
  int32_t parseFieldLine(const std::string& line, std::string& name, std::string& value);
  // Splits, runs a header callback, stores the field in the block of
  // curPart. 0 or an answer code.
  int32_t processFieldLine(const std::string& line);
  // Classifies the first line of a new message: STREAM_* codes.
  int32_t detectICAPStream(const std::string& text);
  // The preview of the current message holds the whole body ("ieof").
  void IeofCallback();

  msg_part curPart;
  std::vector<msg_part> parts;  // the current message's "Encapsulated" entries
  int64_t parseOffset;          // absolute position of the next byte to parse
  int64_t msgStart;             // where the current message begins
  boost::shared_ptr<MoxLog> log;
  FilteringData filterData;
  boost::shared_ptr<QV_Mem_Stream> input;
  boost::shared_ptr<QV_ICAP_Message> curMsg;
  bool firstLineDone;     // the first line of the block being read is parsed
  int64_t icapHdrEnd;     // just after the ICAP header's empty line; -1 outside a message
  int64_t hdrBlockStart;  // where the header block being read began
  __hi_res_data resData;
  __hi_req_data reqData;
  std::string fieldName;
  std::string fieldValue;
  std::string reqmodService;
  std::string respmodService;
  std::string sid;                                   // the connection's short unique name
  std::map<std::string, hdr_callback> hdrCallbacks;  // exact, case-sensitive names
};

// Header callbacks, installed by the parser's constructor.
int32_t EncapsulatedHeaderCallback(void* parser, const std::string& value);
int32_t ContentLengthHeaderCallback(void* parser, const std::string& value);
int32_t ContentTypeHeaderCallback(void* parser, const std::string& value);

// The line end at `position`: -1 past the end (or at it, unless an LF is
// there); 1 with "\n"; 2 with "\r\n"; 1 with "\r" for a CR not followed by
// LF; 0 otherwise.
int32_t get_eol_info(const std::string& buffer, std::string& eol, unsigned long position);
// The text from `start` up to the first `eol` after it; false (line
// untouched) when `eol` does not occur.
bool get_line_from_buf(const std::string& buffer, const std::string& eol, std::string& line,
                       unsigned long start);
// The text after `name` (blanks skipped) up to ";", ",", a blank or the end;
// false when the name is absent or nothing but blanks follows it.
bool get_field_subvalue(const std::string& value, const std::string& name, std::string& subvalue);

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_QV_ICAP_PARSER_H
