// QV_Icap_Parser: the incremental input side of one ICAP connection.
//
// The connection hands every block it reads to nextBlockIn. The parser
// appends it to its input stream and advances a state machine over the ICAP
// messages in it: it finds where a message begins, reads the ICAP header and
// the encapsulated HTTP headers in the order that "Encapsulated" announces
// (checking each part against its offset), decodes the chunked body into a
// body object, and hands each message to the answer side, the
// QV_Icap_Analyser it contains. Bodies go to scanning through the
// InteractionCallbacks that the owner installs. The parser never touches a
// socket.
//
// The members are split by concern: QV_Icap_Parser.cpp (construction and
// the message state machine), QV_Icap_Parser_Headers.cpp (header blocks,
// lines and fields), QV_Icap_Parser_Body.cpp (body start, filters and the
// chunk decoder).
//
// Failures are never thrown: a member returns an answer code (400 malformed,
// 405 unknown service, 413 too long, 500 internal) and the state machine
// ends the message with it (parse_error). A header block may hold at most
// kMaxHeaderBlock bytes and each line must end within the 10240 bytes that
// the input stream examines, so a peer cannot grow a connection's memory
// through headers; consumed input is discarded as the parse advances.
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
#include "icapserver/icap/InteractionCallbacks.h"
#include "icapserver/icap/QV_Icap_Analyser.h"

class MoxLog;

namespace ICAP_Parser {

class QV_ICAP_Message;
class QV_Mem_Stream;
class QV_Msg_Data;
class QV_Object_Stream;
class QV_Icap_Parser;

// State of the multipart/form-data splitter, kept per connection.
struct mime_parse_info {
  mime_parse_info() : state(0), nested(false) {}
  int32_t state;
  bool nested;                          // a part header announced a nested boundary
  std::vector<std::string> boundaries;  // outermost first
  std::string unparsed;
  std::string eol;
  std::string fileName;
};

// The splitter of multipart/form-data request bodies into pieces (each part
// a body object of its own). Without one installed, such a body is held in
// one body object like any other.
class MultipartSplitter {
 public:
  virtual ~MultipartSplitter() {}
  // Takes the next decoded bytes of the body: -1 more data expected, 0 the
  // multipart body has ended, otherwise an answer code (400, 500).
  virtual int32_t split(QV_Icap_Parser& parser, const std::string& data,
                        const boost::shared_ptr<QV_Msg_Data>& body) = 0;
  // The message of a split body is complete: parts that could not be
  // scanned while it was a preview are handed to scanning now.
  virtual void messageComplete(QV_Icap_Parser&, const boost::shared_ptr<QV_ICAP_Message>&) {}
};

// Parser states, and the one extra result of nextBlockIn.
enum parser_state : int32_t {
  PARSER_STORE_FAILED = 3,  // result only: the input stream refused the block
  PARSER_NEXT_MESSAGE = 4,  // the last message is complete
  PARSER_NEED_DATA = 5,     // a message is being read
  PARSER_CLOSED = 7,        // a parse error happened or the input ended
  PARSER_INITIAL = 8,       // no message has begun yet
};

// How far the input of the message under way has come, told from the
// parser's state alone (the connection's read time-out follows it).
enum input_stage : int32_t {
  INPUT_OVER = 0,     // nothing more is taken: a parse error, or the input ended
  INPUT_NONE = 1,     // no message has begun: nothing buffered but empty lines
  INPUT_HEADER = 2,   // a message's first line or a header block is arriving
  INPUT_BODY = 3,     // its body's chunks are arriving
  INPUT_TRAILER = 4,  // its last chunk came; the trailer fields are arriving
};

// What the first lines of a connection carry.
enum stream_kind : int32_t { KIND_RESPONSES = 1, KIND_REQUESTS = 2 };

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

// Orders header names without regard to case.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class QV_Icap_Parser {
 public:
  // Largest header block (first line, fields and the closing empty line)
  // accepted from the peer; a longer one is answered 413.
  static const int64_t kMaxHeaderBlock = 65536;

  explicit QV_Icap_Parser(const boost::shared_ptr<MoxLog>& log);
  virtual ~QV_Icap_Parser();
  QV_Icap_Parser(const QV_Icap_Parser&) = delete;
  QV_Icap_Parser& operator=(const QV_Icap_Parser&) = delete;

  // Unparsed bytes that, together with a missing chunk rest, still wait
  // for more input instead of running the body decoder again.
  static const int64_t kMaxWaitBytes = 999999;
  // Chunk data moves to the body in steps of at most this many bytes.
  static const long kBodyStep = 500000;
  // Empty lines taken before one message; one more is a parse error (400).
  static const int32_t kMaxBlankLines = 8;
  // Largest trailer (its fields and the closing empty line) after a body's
  // last chunk, as for a header block; a longer one is answered 413.
  static const int64_t kMaxTrailer = kMaxHeaderBlock;

  // The service paths that ICAP request URIs are matched against.
  void setServicesInfo(const std::string& reqmod_service, const std::string& respmod_service);
  // The message being read; empty (logged at level 1) when there is none.
  boost::shared_ptr<QV_ICAP_Message> getCurrentMsg();

  // The entry for every block received. Returns PARSER_STORE_FAILED (the
  // block could not be stored: close the connection), or the state after
  // parsing as far as the input allows:
  //   PARSER_INITIAL       nothing has begun; read more;
  //   PARSER_NEED_DATA     a message is incomplete; read more;
  //   PARSER_NEXT_MESSAGE  every buffered message is complete; read more
  //                        (an empty block now closes the input);
  //   PARSER_CLOSED        a parse error was answered or the input ended;
  //                        further blocks are ignored.
  // In every case msgFound tells whether a message was completed, and the
  // owner asks the analyser whether answer data is ready. While
  // isInputPaused() is true the owner reads nothing and calls resumeInput()
  // once answers have drained.
  int32_t nextBlockIn(const char* data, unsigned long length);
  // Too many answers wait to be sent: parsing stopped before the next
  // message; the owner stops reading.
  bool isInputPaused() const { return analyser.isInputPaused(); }
  // Parses what is buffered once the pause is over; the state as above.
  int32_t resumeInput();
  // Every message read so far is complete (nothing is half parsed).
  bool betweenMessages() const;
  // Between messages, bytes of the next one are buffered.
  bool inputWaiting() const;
  // A message's body (or the rest of a previewed one) is being read: its
  // headers are complete.
  bool readingBody() const;
  // The stage of the input (see input_stage). Empty lines between messages
  // (taken, or the lone CR of one still coming) begin no message. Bytes
  // buffered while parsing waits (isInputPaused, closeAnnounced) count as
  // a message begun unless they are such lines; the owner knows that it
  // stopped reading then.
  input_stage inputStage() const;
  // Bytes received that belong to messages: every byte received but those
  // of the empty lines between messages. It grows only with the peer's
  // progress toward a message.
  int64_t messageBytes() const { return bytesReceived - blankBytes - blankPending(); }
  // The answer side still has work, or a message is half read (its first
  // line included).
  bool isBusy();
  // Hands a complete body object to scanning when the message qualifies.
  void CheckFile(const boost::shared_ptr<QV_ICAP_Message>& msg, const boost::shared_ptr<QV_Object_Stream>& object);

  // The message state machine (QV_Icap_Parser.cpp).
  int32_t processMsg();
  int32_t addNewMsg();
  void nextPart();
  int32_t msg_complete();
  int32_t parse_error(uint32_t code);
  void setCloseFlags();

  // Body decoding (QV_Icap_Parser_Body.cpp). bodyStart chooses the body's
  // form; processBody returns HDR_COMPLETE, HDR_NEED_DATA or HDR_ERROR with
  // the decoder's result in `code` (0 done, -1 more input, else an answer
  // code).
  void bodyStart();
  int32_t processBody(int32_t& code);
  int32_t chunkedTransferConvertor(const boost::shared_ptr<QV_Mem_Stream>& stream,
                                   const boost::shared_ptr<QV_ICAP_Message>& msg, int64_t& threshold);
  void clearChunkPd();
  void clearMimeParseInfo();
  // Hands decoded multipart bytes to the installed splitter; 500 without one.
  int32_t parseMultipartFormData(const std::string& data, const boost::shared_ptr<QV_Msg_Data>& body);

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
  // Between messages, the bytes buffered past the last one when they are
  // nothing but CR and LF (empty lines not taken yet, or the CR of one
  // whose LF is still to come); otherwise 0.
  int64_t blankPending() const;

  msg_part curPart;
  int32_t streamKind;           // stream_kind of the connection's messages
  std::vector<msg_part> parts;  // the current message's "Encapsulated" entries
  int64_t parseOffset;          // absolute position of the next byte to parse
  int64_t msgStart;             // where the current message begins
  boost::shared_ptr<MoxLog> log;
  bool msgFound;  // a message was completed during the last nextBlockIn
  FilteringData filterData;
  boost::shared_ptr<InteractionCallbacks> callbacks;  // empty: nothing is scanned
  QV_Icap_Analyser analyser;
  int32_t state;  // parser_state
  uint32_t nextPartIndex;
  int64_t bytesReceived;
  int32_t blankLines = 0;  // empty lines skipped before the next message
  int64_t blankBytes = 0;  // bytes of all the empty lines skipped between messages
  int64_t waitThreshold;   // bytes still missing from the chunk being read
  boost::shared_ptr<QV_Mem_Stream> input;
  boost::shared_ptr<QV_ICAP_Message> curMsg;
  bool firstLineDone;     // the first line of the block being read is parsed
  int64_t scanLimit;      // largest body scanned for the current message; 0: none
  int64_t icapHdrEnd;     // just after the ICAP header's empty line; -1 outside a message
  int64_t hdrBlockStart;  // where the header block being read began
  __hi_res_data resData;
  __hi_req_data reqData;
  std::string fieldName;
  std::string fieldValue;
  std::string reqmodService;
  std::string respmodService;
  // The chunk decoder.
  int64_t chunkSize;  // size of the chunk whose data is being read
  int64_t chunkStart;
  int32_t mimeResult;  // last result of the multipart splitter: -1, 0 or a code
  bool inChunk;
  bool lastChunkSeen;
  int64_t trailerStart = 0;  // where the trailer begins, once lastChunkSeen
  mime_parse_info mimeInfo;
  boost::shared_ptr<MultipartSplitter> multipart;  // empty: no multipart splitting
  std::string sid;  // the connection's short unique name
  // Header names compared without regard to case.
  std::map<std::string, hdr_callback, NameLess> hdrCallbacks;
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
