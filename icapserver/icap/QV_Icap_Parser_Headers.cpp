// Header reading of the parser: header blocks, first lines, fields, the
// header callbacks and the shared line utilities.
#include <strings.h>
#include <cstdint>

#include <cstring>

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/IcapProtocol.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Icap_Parser.h"
#include "icapserver/icap/QV_Mem_Stream.h"

namespace ICAP_Parser {

namespace {

// Lines are handled here without their line end, so blank and tab are the two separators the
// first-line and field parsers need to know.
const char kBlanks[] = " \t";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsIcapHeader(int32_t type) { return type == PART_ICAP_REQ_HDR || type == PART_ICAP_RES_HDR; }

// The decimal number at the start of `text`: leading blanks skipped, one
// sign accepted, anything after the digits ignored, no digits give 0.
// Saturates at the limits of int64_t instead of overflowing.
int64_t LeadingNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tests before multiplying, so the sum cannot overflow. With value 922337203685477580, a digit
    // 7 passes and gives exactly INT64_MAX, while a digit 8 lowers the bound to 922337203685477579
    // and the result saturates.
    if (value > (INT64_MAX - digit) / 10) {
      value = INT64_MAX;
      break;
    }
    value = value * 10 + digit;
  }
  // Negation cannot overflow, because value is at most INT64_MAX; the lowest result is therefore
  // -INT64_MAX.
  return negative ? -value : value;
}

// Clamps instead of casting directly: a plain cast would turn 4294967296 into 0, a plausible but
// wrong offset.
int32_t ToInt32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The field list of the block that a part type stores into, or null.
const header_list* TargetList(const QV_ICAP_Message& msg, int32_t type) {
  if (type == PART_RES_HDR) return &msg.httpResHdr;
  if (type == PART_REQ_HDR) return &msg.httpReqHdr;
  if (IsIcapHeader(type)) return &msg.icapHdr;
  return nullptr;
}

}  // namespace

// Reads the current header block line by line and can be resumed. HDR_NEED_DATA leaves parseOffset
// at the start of the unfinished line, so the next call reads that line again, and firstLineDone
// tells whether a first line or a field is due. The argument code is set on HDR_ERROR and left
// alone otherwise.
int32_t QV_Icap_Parser::processHdr(int32_t& code) {
  std::string line;
  for (;;) {
    const long n = input->readLine(line, parseOffset);
    // A result of -2 means the line is too long and is refused with 413; other negative results
    // wait for more input.
    if (n < 0) {
      if (n == -2) {
        code = 413;
        IcapLog(log, 1, sid, "Parse error. Header line too long: '%d'", static_cast<int>(curPart.type));
        return HDR_ERROR;
      }
      return HDR_NEED_DATA;
    }
    const int64_t eol = input->getEolLength();
    if (n == 0 && parseOffset == msgStart) {
      // An empty line before the message.
      parseOffset += eol;
      // msgStart moves together with parseOffset, so a second empty line before the message meets
      // the same test and is skipped too.
      msgStart += eol;
      continue;
    }
    // The block start follows parseOffset until the first line has been accepted, then stays
    // fixed, so the size limit below covers the first line and the fields together.
    if (!firstLineDone) hdrBlockStart = parseOffset;
    // Counts the current line with its line end, and does so before the line is parsed, so the
    // line that crosses the limit is never stored. A block of exactly kMaxHeaderBlock bytes still
    // passes.
    if (parseOffset + n + eol - hdrBlockStart > kMaxHeaderBlock) {
      code = 413;
      IcapLog(log, 1, sid, "Parse error. Header block too long: '%d', block start: %lld",
              static_cast<int>(curPart.type), static_cast<long long>(hdrBlockStart));
      return HDR_ERROR;
    }
    if (!firstLineDone) {
      const bool request = curPart.type == PART_REQ_HDR || curPart.type == PART_ICAP_REQ_HDR;
      const bool response = curPart.type == PART_RES_HDR || curPart.type == PART_ICAP_RES_HDR;
      if (!request && !response) {
        code = 400;
        IcapLog(log, 1, sid, "Parse error. Unknown type of message part: '%d'",
                static_cast<int>(curPart.type));
        return HDR_ERROR;
      }
      const int32_t result = request ? parseHReqLine(line) : parseHResLine(line);
      if (result != 0) {
        code = result;
        IcapLog(log, 1, sid, "HTTP %s line parsing is failed, parse offset: %lld",
                request ? "request" : "response", static_cast<long long>(parseOffset));
        return HDR_ERROR;
      }
    } else if (n == 0) {
      parseOffset += eol;
      // Records the offset just past the empty line that closes an ICAP header; HTTP header blocks
      // leave icapHdrEnd unchanged.
      if (IsIcapHeader(curPart.type)) icapHdrEnd = parseOffset;
      return HDR_COMPLETE;
    } else {
      const int32_t result = processFieldLine(line);
      if (result != 0) {
        code = result;
        IcapLog(log, 1, sid, "Header field '%s' parsing is failed with code '%d', parse offset: %lld",
                fieldName.c_str(), static_cast<int>(result), static_cast<long long>(parseOffset));
        return HDR_ERROR;
      }
    }
    // Moves on after the line has been accepted, so on an error parseOffset still points at the
    // offending line, which is the offset the log messages report.
    parseOffset += n + eol;
  }
}

// Takes the method from the left end and the protocol token from the right end; what lies between
// is the URI, which may itself contain blanks. For "GET /a b HTTP/1.1", m is 3, u is 4, b is 8 and
// v is 9, giving method "GET", URI "/a b" and version "1.1".
int32_t QV_Icap_Parser::parseHReqLine(const std::string& line) {
  IcapLog(log, 10, sid, "%s.Parse hreq line: '%s'", "parseHReqLine", line.c_str());
  const size_t m = line.find_first_of(kBlanks);
  if (m == std::string::npos) {
    IcapLog(log, 1, sid, "Bad request. Not found method end in request line '%s'", line.c_str());
    return 400;
  }
  const size_t u = line.find_first_not_of(kBlanks, m);
  if (u == std::string::npos) {
    IcapLog(log, 1, sid, "Bad request. Not found uri in request line '%s'", line.c_str());
    return 400;
  }
  const size_t e = line.find_last_not_of(kBlanks);
  const size_t b = line.find_last_of(kBlanks, e);
  // Catches a line whose last token is the URI itself: in "GET /a" the last blank is at 3, before
  // the URI at 4.
  if (b == std::string::npos || b <= u) {
    IcapLog(log, 1, sid, "Bad request. Not found protocol version in request line '%s'", line.c_str());
    return 400;
  }
  const size_t v = b + 1;
  if (line.compare(v, 4, "HTTP") != 0 && line.compare(v, 4, "ICAP") != 0) {
    IcapLog(log, 1, sid, "Bad request. Unsupported protocol type in request line: '%s'", line.c_str());
    return 400;
  }
  // For "GET / HTTP", v is 6 and v + 5 is 11, past the size of 10, where substr below would throw.
  if (v + 5 > line.size()) {
    // The protocol token is the bare word, without "/" and a version.
    IcapLog(log, 1, sid, "Bad request. Not found protocol version in request line '%s'", line.c_str());
    return 400;
  }
  // The syntax checks are finished at this point, so a malformed line leaves reqData as it was.
  reqData.method = line.substr(0, m);
  reqData.version = line.substr(v + 5);
  const size_t uri_end = line.find_last_not_of(kBlanks, b);
  reqData.uri = line.substr(u, uri_end - u + 1);

  boost::shared_ptr<QV_ICAP_Message> msg = getCurrentMsg();
  if (!msg) return 500;
  if (curPart.type == PART_REQ_HDR) {
    msg->httpReqData = reqData;
    msg->reqHdrOffset = curPart.offset;
  } else if (curPart.type == PART_ICAP_REQ_HDR) {
    // An ICAP request must name one of the two configured services. Otherwise 405 goes back
    // through processHdr as the error code, and the message does not receive the request data.
    msg->service = detectIcapService(reqData.uri);
    if (msg->service == SERVICE_NONE) return 405;
    msg->setIcapReqData(reqData);
  }
  // Set last, so that a failed line does not switch processHdr over to reading fields.
  firstLineDone = true;
  return 0;
}

// Looks for the configured service names anywhere in the URI. The REQMOD name is tried first and
// wins if both occur, so it must not be contained in the RESPMOD name: with "av" and "av2", a URI
// ending in "av2" would be taken as REQMOD.
int32_t QV_Icap_Parser::detectIcapService(const std::string& uri) {
  IcapLog(log, 13, sid, "%s.Uri:'%s', req service: '%s', resp service: '%s'", "detectIcapService",
          uri.c_str(), reqmodService.c_str(), respmodService.c_str());
  if (uri.rfind(reqmodService) != std::string::npos) {
    IcapLog(log, 12, sid, "%s.Reqmode service request. Uri:'%s', service: '%s'", "detectIcapService",
            uri.c_str(), reqmodService.c_str());
    return SERVICE_REQMOD;
  }
  if (uri.rfind(respmodService) != std::string::npos) {
    IcapLog(log, 12, sid, "%s.Respmode service request. Uri:'%s', service: '%s'", "detectIcapService",
            uri.c_str(), respmodService.c_str());
    return SERVICE_RESPMOD;
  }
  IcapLog(log, 1, sid, "Bad request. Unsupported Icap service-name in URL '%s'", uri.c_str());
  return SERVICE_NONE;
}

// Relies on fixed positions: four characters of protocol, one separator that is not examined, and
// the version from index 5. For "ICAP/1.0 204 No Content", i is 8, c is 9 and code_end is 12,
// giving version "1.0", code "204" and reason "No Content".
int32_t QV_Icap_Parser::parseHResLine(const std::string& line) {
  IcapLog(log, 10, sid, "%s.Parse hres line: '%s'", "parseHResLine", line.c_str());
  // The size test guarantees at least five characters, so that index 5 is a valid start for the
  // substr that takes the version.
  if (line.size() <= 4 || (line.compare(0, 4, "HTTP") != 0 && line.compare(0, 4, "ICAP") != 0)) {
    IcapLog(log, 1, sid, "Bad response. Wrong first line: '%s'", line.c_str());
    return 400;
  }
  const size_t i = line.find_first_of(kBlanks, 5);
  if (i == std::string::npos) {
    IcapLog(log, 1, sid, "Bad response. Not found version end in response line '%s'", line.c_str());
    return 400;
  }
  resData.version = line.substr(5, i - 5);
  const size_t c = line.find_first_not_of(kBlanks, i);
  if (c == std::string::npos) {
    IcapLog(log, 1, sid, "Bad response. Not found answer code in response line '%s'", line.c_str());
    return 400;
  }
  const size_t code_end = line.find_first_of(kBlanks, c);
  // A missing reason is logged but accepted: "HTTP/1.1 200" gives code "200" and an empty reason.
  if (code_end == std::string::npos) {
    resData.code = line.substr(c);
    resData.reason.clear();
    IcapLog(log, 9, sid, "%s.Bad response. Not found answer code end in response line '%s'", "parseHResLine",
            line.c_str());
  } else {
    resData.code = line.substr(c, code_end - c);
    // Skips exactly one blank after the code; further blanks stay in the reason.
    resData.reason = line.substr(code_end + 1);
  }

  boost::shared_ptr<QV_ICAP_Message> msg = getCurrentMsg();
  if (!msg) return 500;
  if (curPart.type == PART_RES_HDR) {
    msg->httpResData = resData;
    msg->resHdrOffset = curPart.offset;
  } else if (curPart.type == PART_ICAP_RES_HDR) {
    msg->setIcapResData(resData);
  }
  firstLineDone = true;
  return 0;
}

// Splits at the first colon, so "Host: a:80" gives "Host" and "a:80". A line without a colon
// succeeds with an empty name, which marks it as the continuation of the field before it; a line
// of blanks alone is refused with 400.
int32_t QV_Icap_Parser::parseFieldLine(const std::string& line, std::string& name, std::string& value) {
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    name = line.substr(0, colon);
    const size_t start = line.find_first_not_of(kBlanks, colon + 1);
    // A value made of blanks alone is kept as it stands. When the colon ends the line, substr
    // starts exactly at the size, which is allowed and gives an empty string.
    value = start == std::string::npos ? line.substr(colon + 1) : line.substr(start);
    return 0;
  }
  name.clear();
  const size_t start = line.find_first_not_of(kBlanks);
  if (start == std::string::npos) {
    value.clear();
    IcapLog(log, 1, sid, "Bad header. Wrong field: '%s'", line.c_str());
    return 400;
  }
  value = line.substr(start);
  return 0;
}

// Handles one field line in a fixed order: log, split, callback, then storing in the block of the
// current part. Returns 0 or the error code that processHdr passes on.
int32_t QV_Icap_Parser::processFieldLine(const std::string& line) {
  boost::shared_ptr<QV_ICAP_Message> msg = curMsg;
  const header_list* target = msg ? TargetList(*msg, curPart.type) : nullptr;
  if (LogOn(log, 10)) {
    const size_t colon = line.find(':');
    // The name is worked out locally because fieldName still holds the previous line's name until
    // parseFieldLine runs.
    const std::string name = colon == std::string::npos ? std::string() : line.substr(0, colon);
    // A line without a colon continues the field stored last, so it is masked in the log if that
    // field is secret; otherwise the rest of a folded secret value would be written out.
    const bool secret = colon != std::string::npos
                            ? IsSecretField(name)
                            : (target && !target->empty() && IsSecretField(target->back().first));
    IcapLog(log, 10, sid, "%s.Parse field: '%s'", "processFieldLine",
            secret ? (name + ": " + LoggableValue(true, line)).c_str() : line.c_str());
  }
  const int32_t split = parseFieldLine(line, fieldName, fieldValue);
  if (split != 0) return split;
  if (LogOn(log, 11)) {
    // The same rule after the split, where an empty fieldName marks the continuation line.
    const bool secret = !fieldName.empty()
                            ? IsSecretField(fieldName)
                            : (target && !target->empty() && IsSecretField(target->back().first));
    IcapLog(log, 11, sid, "%s.Detect header field: '%s' value: '%s' type: '%d'", "processFieldLine",
            fieldName.c_str(), LoggableValue(secret, fieldValue).c_str(), static_cast<int>(curPart.type));
  }

  std::map<std::string, hdr_callback, NameLess>::const_iterator callback = hdrCallbacks.find(fieldName);
  // "Encapsulated" describes the ICAP message only: in an HTTP header it is
  // an ordinary field of the origin's, kept and forwarded.
  if (callback != hdrCallbacks.end() &&
      (callback->second != EncapsulatedHeaderCallback || IsIcapHeader(curPart.type))) {
    const int32_t result = callback->second(this, fieldValue);
    // A callback that returns anything but FIELD_CONTINUE finishes the line: its result is
    // returned at once and the field is not stored in the message.
    if (result != FIELD_CONTINUE) return result;
  }

  if (!msg) {
    getCurrentMsg();
    return 500;
  }
  int stored;
  switch (curPart.type) {
    case PART_RES_HDR:
      stored = msg->setHttpResHdrField(fieldName, fieldValue, false);
      break;
    case PART_REQ_HDR:
      stored = msg->setHttpReqHdrField(fieldName, fieldValue, false);
      break;
    case PART_ICAP_REQ_HDR:
    case PART_ICAP_RES_HDR:
      // Connection and Preview are acted on in ICAP headers alone; the HTTP cases above store such
      // fields without reading them. The word "close" may stand anywhere in the value, for
      // instance in a list.
      if (strcasecmp(fieldName.c_str(), g_field_name_connection.c_str()) == 0 &&
          fieldValue.find("close") != std::string::npos) {
        msg->closeConnection = true;
      }
      // The mere presence of the field marks the message as a preview; its value is not read here.
      // IeofCallback takes the mark back.
      if (strcasecmp(fieldName.c_str(), g_field_name_preview.c_str()) == 0) msg->isPreview = true;
      stored = msg->setIcapHdrField(fieldName, fieldValue, false);
      break;
    default:
      return 0;
  }
  // The setters report failure with 0, the reverse of the result codes used here.
  return stored == 0 ? 500 : 0;
}

int32_t QV_Icap_Parser::detectICAPStream(const std::string& text) {
  // A status line starts with its protocol token, "ICAP/" and the version.
  if (text.compare(0, 5, "ICAP ") == 0 || text.compare(0, 5, "ICAP/") == 0) return STREAM_ICAP_RESPONSE;
  const size_t first = text.find(' ');
  if (first != std::string::npos) {
    const size_t second = text.find(' ', first + 1);
    // If the second space is the last character, compare starts at the size, which is valid and
    // simply does not match.
    if (second != std::string::npos && text.compare(second + 1, 4, "ICAP") == 0) return STREAM_ICAP_REQUEST;
  }
  // Separates a first line that has ended and is not ICAP from one whose end has not been seen
  // yet.
  return text.find_first_of("\r\n") != std::string::npos ? STREAM_NOT_ICAP : STREAM_NOT_ICAP_NO_EOL;
}

// The chunk decoder calls this when a size line carries "ieof", meaning that the preview already
// held the whole body. With isPreview cleared, chunkedTransferConvertor refuses a multipart form
// still incomplete after the last chunk, instead of expecting its rest.
void QV_Icap_Parser::IeofCallback() {
  boost::shared_ptr<QV_ICAP_Message> msg = getCurrentMsg();
  if (msg) msg->isPreview = false;
}

// Turns the list into entries of parts, in the order given. For "req-hdr=0, req-body=412" the
// first pass takes offset 0 and cuts rest to "req-body=412"; the second finds no comma, stores 412
// as the body offset and returns 0.
int32_t EncapsulatedHeaderCallback(void* context, const std::string& value) {
  QV_Icap_Parser* parser = static_cast<QV_Icap_Parser*>(context);
  IcapLog(parser->log, 10, parser->sid, "%s.Detect encapsulated hdr content: %s",
          "EncapsulatedHeaderCallback", value.c_str());
  boost::shared_ptr<QV_ICAP_Message> msg = parser->curMsg;
  std::string rest = value;
  size_t eq;
  while ((eq = rest.find('=')) != std::string::npos) {
    const std::string token = rest.substr(0, eq);
    rest.erase(0, eq + 1);
    int32_t type;
    if (token == "req-hdr") {
      type = PART_REQ_HDR;
    } else if (token == "res-hdr") {
      type = PART_RES_HDR;
    } else if (token == "req-body") {
      type = PART_REQ_BODY;
    } else if (token == "res-body") {
      type = PART_RES_BODY;
    } else if (token == "null-body") {
      type = PART_NULL_BODY;
    } else {
      IcapLog(parser->log, 1, parser->sid, "Wrong Encapsulated field. hdr: '%s' part: '%s'", value.c_str(),
              token.c_str());
      return 400;
    }
    const size_t comma = rest.find(',');
    const bool more = comma != std::string::npos;
    const bool last_comma = more && comma + 1 == rest.size();
    const std::string offset_text = more ? rest.substr(0, comma) : rest;
    // Drops the comma and the blanks after it, so that the next token starts at its name. If
    // blanks alone follow the comma, rest becomes empty, the loop ends and the value is refused
    // with 400.
    if (more && !last_comma) {
      const size_t next = rest.find_first_not_of(kBlanks, comma + 1);
      rest.erase(0, next == std::string::npos ? rest.size() : next);
    }
    const int32_t offset = ToInt32(LeadingNumber(offset_text));
    // Without a message the entry still goes into parts; just the body type and offset are left
    // out. Header parts and "null-body" do not touch these two.
    if (msg && type == PART_RES_BODY) {
      msg->bodyType = BODY_RES;
      msg->bodyOffset = offset;
    } else if (msg && type == PART_REQ_BODY) {
      msg->bodyType = BODY_REQ;
      msg->bodyOffset = offset;
    }
    IcapLog(parser->log, 11, parser->sid, "%s.Encapsulated part detect:name-'%s',type-'%d',pos-'%d'",
            "EncapsulatedHeaderCallback", token.c_str(), static_cast<int>(type), static_cast<int>(offset));
    msg_part part;
    part.offset = offset;
    part.type = type;
    part.name = token;
    parser->parts.push_back(part);
    // A comma that ends the value closes the list; the entry before it counts.
    if (!more || last_comma) return 0;
  }
  // Reached when no "=" is left while an entry is still due: an empty value, or text after a comma
  // that has no "=". Entries added before that remain in parts.
  return 400;
}

// Keeps the declared length for processBody, which compares it with the scan limit before decoding
// the body; 0 switches that comparison off. A later field overwrites an earlier one.
int32_t ContentLengthHeaderCallback(void* context, const std::string& value) {
  QV_Icap_Parser* parser = static_cast<QV_Icap_Parser*>(context);
  // A negative length means nothing; it must not read as a huge body.
  const int64_t length = LeadingNumber(value);
  parser->filterData.contentLength = length > 0 ? length : 0;
  return FIELD_CONTINUE;
}

// Stores the whole value, parameters included, in the filterData that processBody hands to
// isFiltered. FIELD_CONTINUE lets the field be stored in the message as well.
int32_t ContentTypeHeaderCallback(void* context, const std::string& value) {
  QV_Icap_Parser* parser = static_cast<QV_Icap_Parser*>(context);
  parser->filterData.contentType = value;
  return FIELD_CONTINUE;
}

// Returns the length of the line end at position, 0 if another character stands there, or -1 at or
// past the end of the buffer. The result alone tells whether one was found, since eol is also
// changed when the answer is 0.
int32_t get_eol_info(const std::string& buffer, std::string& eol, unsigned long position) {
  if (position > buffer.size()) return -1;
  eol = "\n";
  if (position < buffer.size() && buffer[position] == '\n') return 1;
  if (position == buffer.size()) return -1;
  eol = "\r\n";
  // CR LF is tested before a lone CR, which would otherwise match first and leave the LF behind. A
  // CR in the buffer's last byte counts as a line end of length 1.
  if (buffer[position] == '\r' && position + 1 < buffer.size() && buffer[position + 1] == '\n') return 2;
  eol = "\r";
  if (buffer[position] == '\r') return 1;
  return 0;
}

// Gives the text from start up to the next eol, without the eol itself. If none follows, line
// keeps its old content.
bool get_line_from_buf(const std::string& buffer, const std::string& eol, std::string& line,
                       unsigned long start) {
  if (start > buffer.size()) return false;
  const size_t found = buffer.find(eol, start);
  if (found == std::string::npos) return false;
  line = buffer.substr(start, found - start);
  return true;
}

// Finds the first occurrence of name, matching case, and takes the text up to the next separator.
// The name has to include its "=": "boundary=" in "multipart/form-data; boundary=abc; x" gives
// "abc", while "boundary" would give "=abc". Quotes are kept.
bool get_field_subvalue(const std::string& value, const std::string& name, std::string& subvalue) {
  const size_t found = value.find(name);
  if (found == std::string::npos) return false;
  const size_t start = value.find_first_not_of(kBlanks, found + name.size());
  if (start == std::string::npos) return false;
  // If a separator follows the name directly, end equals start and the result is an empty subvalue
  // with true.
  const size_t end = value.find_first_of(";, \t", start);
  subvalue = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return true;
}

}  // namespace ICAP_Parser
