// Construction of the parser and its message state machine: where a message
// begins, the order of its parts and the checks at each part boundary, and
// how a message ends (complete or with an answer code). Header reading is
// in QV_Icap_Parser_Headers.cpp, body decoding in QV_Icap_Parser_Body.cpp.
#include "icapserver/icap/QV_Icap_Parser.h"

#include <strings.h>

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Mem_Stream.h"
#include "icapserver/icap/QV_Mime_Splitter.h"
#include "icapserver/icap/QV_Msg_Data.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "icapserver/icap/UniqueName.h"

namespace ICAP_Parser {

namespace {

// Drives input from received blocks to finished messages. nextBlockIn stores a block and
// resumeInput calls processMsg until input runs out, answers pile up or the connection closes.
// processMsg reads a message part by part, with curPart, parseOffset and state carrying the
// position between calls, so a message may arrive in pieces of any size. Each message leaves
// through msg_complete or parse_error, and both pass it to the analyser and empty curMsg.
// Positions are absolute in the stream, which lets consumed input be dropped without adjusting
// them.
const char kProcessMsg[] = "processMsg";

bool IsHeaderPart(int32_t type) {
  return type == PART_ICAP_REQ_HDR || type == PART_ICAP_RES_HDR || type == PART_REQ_HDR || type == PART_RES_HDR;
}

}  // namespace

// Makes "content-type" and "Content-Type" the same key, so hdrCallbacks finds a field however the
// peer spells its case.
bool NameLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

QV_Icap_Parser::QV_Icap_Parser(const boost::shared_ptr<MoxLog>& log)
    : streamKind(0),
      parseOffset(0),
      msgStart(0),
      log(log),
      msgFound(false),
      state(PARSER_INITIAL),
      nextPartIndex(0),
      bytesReceived(0),
      waitThreshold(0),
      firstLineDone(false),
      scanLimit(0),
      icapHdrEnd(-1),
      hdrBlockStart(0),
      reqmodService("reqmod"),
      respmodService("respmod"),
      chunkSize(0),
      chunkStart(0),
      mimeResult(-1),
      inChunk(false),
      lastChunkSeen(false) {
  curPart.offset = 0;
  curPart.type = 0;
  // Must precede the calls below, which hand the name to the analyser and the input stream for
  // their log lines.
  sid = get_short_unic_name();
  analyser.setLog(log, sid);
  input.reset(new QV_Mem_Stream(log, sid));
  clearChunkPd();
  clearMimeParseInfo();
  multipart.reset(new QV_Mime_Splitter);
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

// An empty block means the end of input when the last message is complete; in other states it just
// runs the parser again. A block that cannot be stored leaves the state unchanged, so the caller
// has to act on the result itself.
int32_t QV_Icap_Parser::nextBlockIn(const char* data, unsigned long length) {
  if (state == PARSER_CLOSED) return PARSER_CLOSED;
  msgFound = false;
  IcapLog(log, 11, sid, "%s.parser=%p recived block len=%lu", "nextBlockIn", static_cast<void*>(this), length);
  if (length != 0) {
    if (input->writeBlock(data, length) < 0) {
      IcapLog(log, 1, sid, "Can't write data to mem file");
      return PARSER_STORE_FAILED;
    }
    bytesReceived += static_cast<int64_t>(length);
    // While a large chunk arrives the decoder runs again only when its rest
    // is here or enough bytes have gathered.
    const int64_t unparsed = bytesReceived - parseOffset;
    // With 300000 chunk bytes missing, 100000 unparsed bytes wait and 300000 run the decoder. With
    // 5000000 missing, it runs at 1000000 unparsed bytes, which bounds how much gathers undecoded.
    if (unparsed < waitThreshold && unparsed <= kMaxWaitBytes) {
      state = PARSER_NEED_DATA;
      return PARSER_NEED_DATA;
    }
  } else if (state == PARSER_NEXT_MESSAGE) {
    state = PARSER_CLOSED;
    return PARSER_CLOSED;
  }
  return resumeInput();
}

int32_t QV_Icap_Parser::resumeInput() {
  if (state == PARSER_CLOSED) return PARSER_CLOSED;
  for (;;) {
    // A new message waits while too many answers are unsent, and is never
    // taken once an answer has told the client that the connection closes.
    if (betweenMessages() && (isInputPaused() || analyser.closeAnnounced())) break;
    // One block may hold several messages, so parsing repeats after each complete one. The pause
    // test above applies between messages, so a half-read message is still finished.
    if (processMsg() != PARSER_NEXT_MESSAGE) break;
  }
  return state;
}

bool QV_Icap_Parser::betweenMessages() const { return state == PARSER_INITIAL || state == PARSER_NEXT_MESSAGE; }

bool QV_Icap_Parser::inputWaiting() const { return betweenMessages() && bytesReceived > msgStart; }

// The state is tested as well because curPart keeps its body type after a parse error in a body.
bool QV_Icap_Parser::readingBody() const {
  return state == PARSER_NEED_DATA && (curPart.type == PART_REQ_BODY || curPart.type == PART_RES_BODY);
}

input_stage QV_Icap_Parser::inputStage() const {
  if (state == PARSER_CLOSED) return INPUT_OVER;
  if (betweenMessages()) return inputWaiting() && blankPending() == 0 ? INPUT_HEADER : INPUT_NONE;
  if (!readingBody()) return INPUT_HEADER;
  return lastChunkSeen ? INPUT_TRAILER : INPUT_BODY;
}

// The limit is 2 * (8 + 1) = 18 bytes, so the scan stays short however much is buffered. A lone CR
// gives 1, while CR, LF and a letter give 0, because a message has then begun.
int64_t QV_Icap_Parser::blankPending() const {
  if (!betweenMessages()) return 0;
  const int64_t pending = bytesReceived - msgStart;
  // More CR and LF than that are more empty lines than are taken.
  if (pending <= 0 || pending > 2 * (kMaxBlankLines + 1)) return 0;
  for (int64_t at = msgStart; at < bytesReceived; ++at) {
    const int c = input->byteAt(at);
    if (c != '\r' && c != '\n') return 0;
  }
  return pending;
}

// Unlike inputStage, this counts pending empty-line bytes: a lone CR after a message makes the
// parser busy although the stage is INPUT_NONE.
bool QV_Icap_Parser::isBusy() {
  if (analyser.isBusy()) return true;
  // Between messages, bytes past the last one are a request's first line
  // still coming.
  if (state == PARSER_NEXT_MESSAGE || state == PARSER_INITIAL) return bytesReceived > msgStart;
  return state != PARSER_CLOSED;
}

// Between messages, the first line decides curPart and a message is added. Then, or at once when a
// message is half read, the loop works through the parts until the message ends, fails or lacks
// input.
int32_t QV_Icap_Parser::processMsg() {
  if (state == PARSER_INITIAL || state == PARSER_NEXT_MESSAGE) {
    std::string line;
    long n;
    // Empty lines between messages are skipped, a few of them: past
    // kMaxBlankLines before one message the stream is not taken for ICAP.
    while ((n = input->readLine(line, msgStart)) == 0) {
      msgStart += input->getEolLength();
      blankBytes += input->getEolLength();
      parseOffset = msgStart;
      // Eight empty lines pass and the ninth is refused. The count goes on across calls, since it
      // is reset at the first non-empty line.
      if (++blankLines > kMaxBlankLines) {
        IcapLog(log, 1, sid, "Parse error. More than %d empty lines before a message", static_cast<int>(kMaxBlankLines));
        input->clearBegin(msgStart);
        return parse_error(400);
      }
    }
    if (n == -2) {
      IcapLog(log, 1, sid, "Parse error. Header first line too long: '%d'", static_cast<int>(curPart.type));
      return parse_error(413);
    }
    // The state is left alone, so betweenMessages still holds while the first line is incomplete.
    if (n < 0) return PARSER_NEED_DATA;
    blankLines = 0;
    input->clearBegin(msgStart);
    // The line has just been looked at, not consumed: the header reader or the chunk decoder
    // starts again at its first byte.
    parseOffset = msgStart;
    IcapLog(log, 11, sid, "%s.Detect line: \"%s\"", kProcessMsg, line.c_str());
    icap_method method;
    // Asked before detectICAPStream, because the rest of a body starts with a chunk size line,
    // which would be refused as not ICAP. The previous message's end cleared parts, so nextPart
    // finds nothing after this body and the message completes.
    if (analyser.isContinue(method)) {
      // The rest of a previewed body after "100 Continue".
      streamKind = KIND_REQUESTS;
      state = PARSER_NEED_DATA;
      curPart.offset = 0;
      curPart.type = method == ICAP_RESPMOD ? PART_RES_BODY : PART_REQ_BODY;
      addNewMsg();
    } else {
      switch (detectICAPStream(line)) {
        case STREAM_ICAP_REQUEST:
          IcapLog(log, 9, sid, "%s.Detect stream type: request icap stream", kProcessMsg);
          if (state == PARSER_NEXT_MESSAGE && streamKind == KIND_RESPONSES) {
            IcapLog(log, 1, sid, "Wrong input stream. ICAP request after response detected");
            return parse_error(400);
          }
          streamKind = KIND_REQUESTS;
          curPart.type = PART_ICAP_REQ_HDR;
          break;
        case STREAM_ICAP_RESPONSE:
          if (state == PARSER_NEXT_MESSAGE && streamKind == KIND_REQUESTS) {
            IcapLog(log, 1, sid, "Wrong input stream. ICAP response after request detected");
            return parse_error(400);
          }
          streamKind = KIND_RESPONSES;
          curPart.type = PART_ICAP_RES_HDR;
          break;
        default:
          IcapLog(log, 9, sid, "%s.Detect stream type: not icap stream.Detect buffer: %s", kProcessMsg,
                  line.c_str());
          return parse_error(400);
      }
      // Leaving the between-messages states tells parse_error that a message exists, so a later
      // failure marks this one instead of adding another.
      state = PARSER_NEED_DATA;
      curPart.offset = 0;
      addNewMsg();
    }
  }

  // The part loop.
  for (;;) {
    int32_t code = 0;
    // Kept from before nextPart, which replaces curPart; the failure logging below needs the kind
    // of the part just read.
    const bool header = IsHeaderPart(curPart.type);
    const bool body = curPart.type == PART_REQ_BODY || curPart.type == PART_RES_BODY;
    if (curPart.type == PART_NULL_BODY) return msg_complete();
    if (!header && !body) return parse_error(400);
    if (!curMsg) {
      getCurrentMsg();
      return parse_error(500);
    }
    int32_t result;
    if (header) {
      result = processHdr(code);
    } else {
      // Runs before every processBody call, also when a half-read body resumes, so it must
      // tolerate repeated calls for one body.
      bodyStart();
      result = processBody(code);
    }
    if (result == HDR_ERROR) return parse_error(static_cast<uint32_t>(code));
    if (result == HDR_NEED_DATA) {
      state = PARSER_NEED_DATA;
      return PARSER_NEED_DATA;
    }
    const bool icap_header = curPart.type == PART_ICAP_REQ_HDR || curPart.type == PART_ICAP_RES_HDR;
    // An OPTIONS request is the one message that may come without Encapsulated entries; an ICAP
    // response without them is refused too.
    if (icap_header && parts.empty() && !(curMsg->isRequest && curMsg->icapMethod == ICAP_OPTIONS)) {
      IcapLog(log, 1, sid, "Bad Encapsulated header, current parse offset: %lld, msg_offcet: %lld",
              static_cast<long long>(parseOffset), static_cast<long long>(msgStart));
      return parse_error(400);
    }
    nextPart();
    // The part boundary.
    if (curPart.type == PART_NULL_BODY) return msg_complete();
    if (curPart.type == PART_ICAP_REQ_HDR || curPart.type == PART_ICAP_RES_HDR) continue;
    // Announced offsets count from the end of the ICAP header. If that is at 200 and the entries
    // are req-hdr=0 and req-body=412, the body must start at 612; any other position means the
    // announced and actual lengths disagree.
    if (static_cast<int64_t>(curPart.offset) == parseOffset - icapHdrEnd) continue;
    if (header) {
      IcapLog(log, 1, sid, "Failed msg integrity, next part: %s", curPart.name.c_str());
      std::string begin;
      const long got = input->readBlock(begin, static_cast<long>(parseOffset - msgStart + 100), msgStart);
      if (got > 0) {
        const std::string shown = MaskSecretHeaders(begin);
        IcapLog(log, 1, sid,
                "Failed msg integrity. Variables: parse offset: %lld, msg_offcet: %lld, sz: %ld, msg "
                "begin:(%d)\r\n%s",
                static_cast<long long>(parseOffset), static_cast<long long>(msgStart), got,
                static_cast<int>(shown.size()), shown.c_str());
      } else {
        IcapLog(log, 1, sid, "Failed msg integrity, Can't read msg begin parse offset: %lld, msg_offcet: %lld",
                static_cast<long long>(parseOffset), static_cast<long long>(msgStart));
      }
    } else {
      IcapLog(log, 1, sid, "Failed msg integrity after body processing, next part: %s", curPart.name.c_str());
    }
    IcapLog(log, 9, sid,
            "%s.Failed msg integrity, part: '%s' pos: '%d' parse pos: '%lld' integrity check pos: '%lld' ",
            kProcessMsg, curPart.name.c_str(), static_cast<int>(curPart.offset),
            static_cast<long long>(parseOffset), static_cast<long long>(icapHdrEnd));
    return parse_error(400);
  }
}

// Past the last entry, curPart becomes PART_NULL_BODY, which is how processMsg learns that the
// message is over.
void QV_Icap_Parser::nextPart() {
  firstLineDone = false;
  if (nextPartIndex >= parts.size()) {
    curPart.type = PART_NULL_BODY;
    curPart.offset = -1;
    return;
  }
  curPart = parts[nextPartIndex];
  ++nextPartIndex;
}

int32_t QV_Icap_Parser::addNewMsg() {
  const int32_t result = analyser.addNewInputMsg();
  curMsg = analyser.getCurrentInputMsg();
  nextPartIndex = 0;
  return result;
}

// Resets the per-message parse state first, then finishes the message itself. The
// PARSER_NEXT_MESSAGE it returns makes resumeInput try for another message in the same input.
int32_t QV_Icap_Parser::msg_complete() {
  IcapLog(log, 11, sid, "%s.parse mem stream", "msg_complete");
  firstLineDone = false;
  msgStart = parseOffset;
  icapHdrEnd = -1;
  scanLimit = 0;
  waitThreshold = 0;
  state = PARSER_NEXT_MESSAGE;
  parts.clear();
  filterData.clear();
  // Nothing before the next message is read again.
  input->clearBegin(msgStart);

  const boost::shared_ptr<QV_ICAP_Message> m = getCurrentMsg();
  if (m) {
    m->isComplete = true;
    // Without a body there is nothing to continue: a "Preview" field on a
    // null-body request (squid sends "Preview: 0" with every GET) must not
    // make the next request read as the rest of a body.
    if (m->bodyType == BODY_NULL) m->isPreview = false;
    m->normalizePartPosition();
    if (m->bodyStarted == 0) m->genAvInfo();
    if (m->body->source == QV_Msg_Data::SOURCE_OBJECT) CheckFile(m, m->body->bodyObject);
    if (m->body->source == QV_Msg_Data::SOURCE_PIECES && multipart) multipart->messageComplete(*this, m);
    IcapLog(log, 9, sid, "%s.Message parse complete. MsgID=%s url='%s'", "msg_complete", m->getmsgid(),
            m->url.c_str());
  }
  // Comes after the message is marked complete and its body offered for scanning, so the analyser
  // works on the finished state.
  analyser.analyseInArray();
  msgFound = true;
  curMsg.reset();
  return state;
}

// Ends the connection's input with an error answer. Between messages there is no message to carry
// the code, so one is added first. The analyser runs last, when the error and close marks are all
// set.
int32_t QV_Icap_Parser::parse_error(uint32_t code) {
  if (state == PARSER_INITIAL || state == PARSER_NEXT_MESSAGE) addNewMsg();
  filterData.clear();
  const boost::shared_ptr<QV_ICAP_Message> m = getCurrentMsg();
  if (m) {
    m->isComplete = true;
    m->isError = true;
    m->errorCode = static_cast<int32_t>(code);
    IcapLog(log, 9, sid, "%s.Error during parse message. Error code: '%d' MsgID: '%s'", "parse_error",
            static_cast<int>(code), m->getmsgid());
  }
  // Must come before curMsg is emptied, since it sets closeConnection through curMsg.
  setCloseFlags();
  curMsg.reset();
  analyser.analyseInArray();
  return state;
}

void QV_Icap_Parser::setCloseFlags() {
  state = PARSER_CLOSED;
  if (curMsg) curMsg->closeConnection = true;
}

// Previews are passed over because their body may be unfinished, and null, failed or already
// filtered messages need no scan here. If sending has begun, the object is locked against change
// before the callback sees it.
void QV_Icap_Parser::CheckFile(const boost::shared_ptr<QV_ICAP_Message>& m,
                               const boost::shared_ptr<QV_Object_Stream>& object) {
  IcapLog(log, 11, sid, "%s.file name: %s", "CheckFile", object ? object->getFileName().c_str() : "");
  if (!m || !object) return;
  if (m->isPreview || m->bodyType == BODY_NULL || m->isError || m->isFiltered || !callbacks) return;
  if (m->sendStage != 0) object->setChangable(false);
  callbacks->CheckFile(m, object);
}

}  // namespace ICAP_Parser
