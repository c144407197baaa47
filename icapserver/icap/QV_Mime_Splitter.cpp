/*
 * Cuts a multipart body that arrives in arbitrary chunks into boundary, header and data pieces.
 * split adds each chunk to the unparsed text in the parser's mimeInfo and runs the step for the
 * current state until one returns something other than kNextStep: -1 waits for more input, 0 ends
 * the body, and 400 or 500 refuse it. State, boundary stack and leftover text live in mimeInfo, so
 * a waiting step simply runs again with the next chunk. Finished parts go to CheckFile once each,
 * held back while the message is a preview.
 */
#include "icapserver/icap/QV_Mime_Splitter.h"

#include <strings.h>

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Mime_Boundary.h"
#include "icapserver/icap/QV_Mime_File.h"
#include "icapserver/icap/QV_Mime_Header.h"
#include "icapserver/icap/QV_Msg_Data.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "icapserver/icap/UniqueName.h"
#include "icapserver/log/StringPrintf.h"

namespace ICAP_Parser {

namespace {

const char kOp[] = "parseMultipartFormData";

// Body bytes are uploaded files and form values (passwords among them):
// traces give their number, never the bytes.
std::string Withheld(size_t n) { return string_printf("<%zu bytes>", n); }

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The "boundary=" value of a Content-Type field; a quoted boundary loses
// its quotes, as the delimiters in the body carry none.
bool BoundaryOf(const std::string& value, std::string& boundary) {
  if (!get_field_subvalue(value, "boundary=", boundary)) return false;
  // The size test keeps a value that is a lone quote from passing as a quoted pair. An empty pair
  // of quotes leaves nothing and is refused by the return below.
  if (boundary.size() >= 2 && boundary[0] == '"' && boundary[boundary.size() - 1] == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  return !boundary.empty();
}

}  // namespace

// The working view of one split call. buf refers to the stored unparsed text itself, and pos
// counts the bytes of it already consumed; steps move pos forward and split erases that front once
// at the end. pos must not pass buf.size(), or rest() would wrap around.
struct QV_Mime_Splitter::Pass {
  Pass(QV_Icap_Parser& p, QV_Msg_Data& b)
      : parser(p), info(p.mimeInfo), body(b), buf(p.mimeInfo.unparsed), pos(0) {}
  size_t rest() const { return buf.size() - pos; }
  bool startsWith(const std::string& text, size_t at) const { return buf.compare(at, text.size(), text) == 0; }
  // Takes ownership of the piece. The order of the calls is the order in which the body is sent
  // on.
  void add(QV_Mime_Simple_Object* piece) { body.pieces.push_back(boost::shared_ptr<QV_Mime_Simple_Object>(piece)); }
  // What the traces show of the unparsed text: its size only.
  std::string unparsed() const { return Withheld(rest()); }

  QV_Icap_Parser& parser;
  mime_parse_info& info;
  QV_Msg_Data& body;
  std::string& buf;
  size_t pos;
};

int32_t QV_Mime_Splitter::split(QV_Icap_Parser& parser, const std::string& data,
                                const boost::shared_ptr<QV_Msg_Data>& body) {
  mime_parse_info& info = parser.mimeInfo;
  // Tested before the append, so that an epilogue of any length does not pile up in unparsed.
  if (info.state == MIME_DONE) {
    // An epilogue after the closing delimiter carries nothing of the form.
    IcapLog(parser.log, 12, parser.sid, "%s.Data after the closing delimiter ignored: %zu bytes", kOp, data.size());
    return 0;
  }
  info.unparsed += data;
  IcapLog(parser.log, 13, parser.sid, "%s.Parse buf:\n%s.", kOp, Withheld(data.size()).c_str());
  if (!body || body->source != QV_Msg_Data::SOURCE_PIECES) return 500;

  Pass pass(parser, *body);
  int32_t result = kNextStep;
  while (result == kNextStep) {
    switch (info.state) {
      case MIME_NOT_PROCESSED:
        result = firstBoundaryStep(pass);
        break;
      case MIME_HEADER:
        result = headerStep(pass);
        break;
      case MIME_BOUNDARY:
        result = boundaryStep(pass);
        break;
      case MIME_DATA:
        result = dataStep(pass);
        break;
      default:
        result = 0;
        break;
    }
  }
  // Steps that end the body or refuse it may have emptied the text.
  if (pass.pos > 0 && pass.pos <= info.unparsed.size()) info.unparsed.erase(0, pass.pos);
  IcapLog(parser.log, 13, parser.sid, "%s.unparse:\n%s", kOp, Withheld(info.unparsed.size()).c_str());
  return result;
}

// Takes the outer boundary from the HTTP request's Content-type and expects its delimiter at the
// very start of the text; a preamble is refused with 400.
int32_t QV_Mime_Splitter::firstBoundaryStep(Pass& pass) {
  QV_Icap_Parser& p = pass.parser;
  const boost::shared_ptr<QV_ICAP_Message> msg = p.getCurrentMsg();
  std::string type;
  std::string boundary;
  if (msg) msg->getFirstHttpReqHdrField("Content-type", type);
  if (!msg || !BoundaryOf(type, boundary)) {
    IcapLog(p.log, 9, p.sid, "%s.Can't get boundary from header. Conten-type='%s'", kOp, type.c_str());
    return 400;
  }
  // The 4 bytes are the leading "--" and room for a two-byte line end: boundary "AbC" needs 7
  // bytes, as in "--AbC" CR LF. This also keeps the offset given to get_eol_info inside the text.
  if (pass.rest() < boundary.size() + 4) {
    IcapLog(p.log, 12, p.sid, "%s.Parse buff too small. Unparse='%s'", kOp, pass.unparsed().c_str());
    return -1;
  }
  const std::string delimiter = "--" + boundary;
  std::string eol;
  const int32_t eol_len = get_eol_info(pass.buf, eol, pass.pos + delimiter.size());
  if (!pass.startsWith(delimiter, pass.pos) || eol_len <= 0) {
    IcapLog(p.log, 9, p.sid, "%s.First boundary not found. Unparse:\n'%s'", kOp, pass.unparsed().c_str());
    pass.buf.clear();
    pass.pos = 0;
    return 400;
  }
  pass.info.boundaries.push_back(delimiter);
  pass.add(new QV_Mime_Boundary(delimiter));
  // The line end seen here becomes the one that header lines and delimiters are matched with in
  // the rest of the body.
  pass.info.eol = eol;
  IcapLog(p.log, 11, p.sid, "%s.First boundary is found: '%s'", kOp, delimiter.c_str());
  pass.info.state = MIME_HEADER;
  pass.pos += delimiter.size() + eol.size();
  return kNextStep;
}

// Handles one header line per call and stays in MIME_HEADER until the empty line. A step that must
// wait has not moved pos, so the same line is tried again with more text.
int32_t QV_Mime_Splitter::headerStep(Pass& pass) {
  QV_Icap_Parser& p = pass.parser;
  mime_parse_info& info = pass.info;
  std::vector<boost::shared_ptr<QV_Mime_Simple_Object> >& pieces = pass.body.pieces;
  // A finished header is followed by a boundary or data piece before this state returns, so a
  // header at the end of the list is the one still being filled.
  if (pieces.empty() || pieces.back()->type != QV_Mime_Simple_Object::MIME_HEADER) {
    size_t parts = 0;
    for (const boost::shared_ptr<QV_Mime_Simple_Object>& piece : pieces) {
      // Headers of nested multiparts count too, so the limit covers the whole body and not each
      // level.
      if (piece->type == QV_Mime_Simple_Object::MIME_HEADER) ++parts;
    }
    if (parts >= maxParts_) {
      IcapLog(p.log, 9, p.sid, "%s.Too many parts: more than %zu", kOp, maxParts_);
      return 400;
    }
    pass.add(new QV_Mime_Header);
  }
  QV_Mime_Header& header = static_cast<QV_Mime_Header&>(*pieces.back());

  std::string line;
  if (!get_line_from_buf(pass.buf, info.eol, line, pass.pos)) {
    // Up to one byte less than the line end may already be here.
    if (pass.rest() > kMaxLine + info.eol.size() - 1) {
      // With CRLF, kMaxLine + 1 bytes may still be a longest allowed line that lacks its LF; one
      // byte more proves the line too long.
      IcapLog(p.log, 9, p.sid, "%s.Part header line too long: more than %zu bytes", kOp, kMaxLine);
      return 400;
    }
    IcapLog(p.log, 12, p.sid, "%s.Parse buff too small. Unparse='%s'", kOp, pass.unparsed().c_str());
    return -1;
  }
  // A whole line that is already in the buffer skips the test above, so the limit is applied to it
  // here.
  if (line.size() > kMaxLine) {
    IcapLog(p.log, 9, p.sid, "%s.Part header line too long: more than %zu bytes", kOp, kMaxLine);
    return 400;
  }
  if (!line.empty()) {
    std::string name;
    std::string value;
    const int32_t refused = p.parseFieldLine(line, name, value);
    if (refused != 0) return refused;
    IcapLog(p.log, 12, p.sid, "%s.Found new header field. Hdr line: '%s' Name '%s', value '%s'.", kOp, line.c_str(),
            name.c_str(), value.c_str());
    header.setHeader(name, value, false, false);
    // Checked after each field, so a header made of many short lines is bounded too. The length is
    // computed from the fields and does not freeze the header.
    if (header.length(p.log) > static_cast<int64_t>(kMaxHeader)) {
      IcapLog(p.log, 9, p.sid, "%s.Part header too long: more than %zu bytes", kOp, kMaxHeader);
      return 400;
    }
    std::string sub;
    if (SameName(name, "Content-type") && BoundaryOf(value, sub)) {
      // The outermost boundary is on the stack already and counts as one level.
      if (info.boundaries.size() >= kMaxDepth) {
        IcapLog(p.log, 9, p.sid, "%s.Multipart nested too deep: more than %zu levels", kOp, kMaxDepth);
        return 400;
      }
      IcapLog(p.log, 11, p.sid, "%s.Found new boundary: '%s'.", kOp, sub.c_str());
      // The innermost boundary is at the back of the stack, and boundaryStep and dataStep look
      // only at that one.
      info.boundaries.push_back("--" + sub);
      info.nested = true;
    } else if (SameName(name, "Content-disposition") && get_field_subvalue(value, "filename=", sub)) {
      IcapLog(p.log, 11, p.sid, "%s.Found filename of new file: '%s'.", kOp, sub.c_str());
      // Kept until dataStep makes the part's object, which uses it as the label.
      info.fileName = sub;
    }
  } else {
    IcapLog(p.log, 11, p.sid, "%s.Found end of mime-header", kOp);
    // After the header of a nested multipart the inner delimiter must follow directly; other parts
    // go on to their data. The flag is then reset for the headers of the inner parts.
    info.state = info.nested ? MIME_BOUNDARY : MIME_DATA;
    info.nested = false;
    header.complete = true;
  }
  pass.pos += line.size() + info.eol.size();
  return kNextStep;
}

int32_t QV_Mime_Splitter::boundaryStep(Pass& pass) {
  QV_Icap_Parser& p = pass.parser;
  mime_parse_info& info = pass.info;
  if (info.boundaries.empty()) return 500;
  // A copy, since the name is still needed after pop_back has destroyed the stack's own string.
  const std::string delimiter = info.boundaries.back();
  // Two bytes after the delimiter are enough to tell a closing "--" from a line end.
  if (pass.rest() < delimiter.size() + 2) return -1;
  if (!pass.startsWith(delimiter, pass.pos)) {
    IcapLog(p.log, 9, p.sid, "%s.Can't detect boundary: '%s'.", kOp, delimiter.c_str());
    return 400;
  }
  const size_t after = pass.pos + delimiter.size();
  if (!pass.startsWith("--", after)) {
    if (!pass.startsWith(info.eol, after)) {
      IcapLog(p.log, 9, p.sid, "%s.Can't detect boundary end. Boundary:'%s'.", kOp, delimiter.c_str());
      IcapLog(p.log, 13, p.sid, "%s.Unparse:\n%s", kOp, pass.unparsed().c_str());
      return 400;
    }
    info.state = MIME_HEADER;
    IcapLog(p.log, 11, p.sid, "%s.boundary detect: '%s'", kOp, delimiter.c_str());
    pass.add(new QV_Mime_Boundary(delimiter));
    pass.pos = after + info.eol.size();
    return kNextStep;
  }

  // Read before the pop, which changes the size. The outermost closing delimiter does not wait for
  // a line end, so a body that stops right after "--" still completes.
  const bool outermost = info.boundaries.size() == 1;
  // A nested closing delimiter is taken with its line end, so that the
  // enclosing delimiter is at the head of the text afterwards.
  if (!outermost && pass.rest() < delimiter.size() + 2 + info.eol.size()) return -1;
  info.boundaries.pop_back();
  pass.add(new QV_Mime_Boundary(delimiter + "--"));
  IcapLog(p.log, 11, p.sid, "%s.boundary detect: '%s--'", kOp, delimiter.c_str());
  if (outermost) {
    p.clearMimeParseInfo();
    // Set after the clearing call so that the call cannot overwrite it; from here on split ignores
    // further data.
    info.state = MIME_DONE;
    pass.pos = 0;
    return 0;
  }
  info.state = MIME_BOUNDARY;
  pass.pos = after + 2 + info.eol.size();
  return kNextStep;
}

// Moves part data into the part's own object as far as it surely is data, and finishes the part
// when the innermost delimiter turns up. Until then it returns -1 and resumes with the same object
// on the next chunk.
int32_t QV_Mime_Splitter::dataStep(Pass& pass) {
  QV_Icap_Parser& p = pass.parser;
  mime_parse_info& info = pass.info;
  std::vector<boost::shared_ptr<QV_Mime_Simple_Object> >& pieces = pass.body.pieces;
  if (info.boundaries.empty()) return 500;
  if (pieces.empty() || pieces.back()->type != QV_Mime_Simple_Object::MIME_DATA) {
    boost::shared_ptr<QV_Object_Stream> object(new QV_Object_Stream(p.log, "mb", get_unic_name(), p.sid));
    QV_Mime_File* file = new QV_Mime_File(object);
    pass.add(file);
    // The number is the piece count with this piece included: a first part comes after its
    // boundary and header, so a file "a.txt" is labelled "3 - a.txt".
    object->setPartLabel(string_printf("%d - ", static_cast<int>(pieces.size())) +
                         (info.fileName.empty() ? std::string("mime part") : info.fileName));
    // Otherwise a later part without a filename would take over this one's label.
    info.fileName.clear();
  }
  QV_Mime_File& file = static_cast<QV_Mime_File&>(*pieces.back());
  QV_Object_Stream& object = *file.object;

  // The line end before a delimiter belongs to the delimiter, so it is searched for with it and
  // not written as data.
  const std::string pattern = info.eol + info.boundaries.back();
  IcapLog(p.log, 12, p.sid, "%s.Search end-of-mime-body pattern '%s'.", kOp, pattern.c_str());
  const size_t found = pass.buf.find(pattern, pass.pos);
  // Without a match, the last pattern.size() bytes stay back, as they may begin a delimiter cut by
  // the chunk. With a 7-byte pattern and 20 bytes left, 13 are written and 7 kept; with fewer than
  // 7 left, nothing is written.
  const size_t end = found != std::string::npos ? found
                     : pass.rest() >= pattern.size() ? pass.buf.size() - pattern.size()
                                                     : pass.pos;
  if (end > pass.pos) {
    const long n = static_cast<long>(end - pass.pos);
    if (object.writeBlock(pass.buf.data() + pass.pos, n, failLen) != n) {
      IcapLog(p.log, 1, p.sid, "Can't write data to tmp file: '%s'", object.getFileName().c_str());
      return 500;
    }
    pass.pos = end;
  }
  if (found == std::string::npos) {
    IcapLog(p.log, 12, p.sid, "%s.Mime-body is not complete. Continue.", kOp);
    return -1;
  }
  // Must come before handParts, which passes over incomplete pieces.
  file.complete = true;
  info.state = MIME_BOUNDARY;
  // Only the line end is skipped, so that boundaryStep finds the delimiter at pos.
  pass.pos += info.eol.size();
  // Its descriptor is given back while the part waits for its scan; a read
  // opens the file again.
  object.CloseStream();
  // This copy keeps the message alive during the hand-over, even if the parser's own pointer
  // changes.
  const boost::shared_ptr<QV_ICAP_Message> msg = p.curMsg;
  handParts(p, msg, pass.body);
  IcapLog(p.log, 11, p.sid, "%s.Mime-body is complete.", kOp);
  return kNextStep;
}

// Walks the whole list each time, so parts left over from a preview are handed in body order by
// the first call after it.
void QV_Mime_Splitter::handParts(QV_Icap_Parser& parser, const boost::shared_ptr<QV_ICAP_Message>& msg,
                                 QV_Msg_Data& body) {
  if (!msg || msg->isPreview) return;
  for (const boost::shared_ptr<QV_Mime_Simple_Object>& piece : body.pieces) {
    if (piece->type != QV_Mime_Simple_Object::MIME_DATA || !piece->complete) continue;
    QV_Mime_File* file = dynamic_cast<QV_Mime_File*>(piece.get());
    if (file == nullptr || file->handed) continue;
    // Set before the call, so that neither a nested nor a later walk hands the same part twice.
    file->handed = true;
    parser.CheckFile(msg, file->object);
  }
}

// Catches parts completed within a preview when no later part completes to trigger the walk.
// Bodies not made of pieces are left alone.
void QV_Mime_Splitter::messageComplete(QV_Icap_Parser& parser, const boost::shared_ptr<QV_ICAP_Message>& msg) {
  if (msg && msg->body && msg->body->source == QV_Msg_Data::SOURCE_PIECES) handParts(parser, msg, *msg->body);
}

}  // namespace ICAP_Parser
