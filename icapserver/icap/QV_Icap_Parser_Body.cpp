// Body decoding of the parser: the body's form, the filter and size-limit
// decisions, and the decoder of the chunked transfer coding (with the ICAP
// "ieof" extension) that moves body bytes into the body object.
#include <cctype>
#include <cstdint>

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Icap_Parser.h"
#include "icapserver/icap/QV_Mem_Stream.h"
#include "icapserver/icap/QV_Msg_Data.h"
#include "icapserver/icap/QV_Object_Stream.h"

namespace ICAP_Parser {

namespace {

const char kConvertor[] = "chunkedTransferConvertor";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The chunk size at the start of `text`, read as "%x" reads it (leading
// white space, an optional "+" and "0x", the hexadecimal digits up to the
// first other character). False for no digits, a minus sign, or a value
// that does not fit in 63 bits: such a size line is refused before any of
// its data is read.
bool ReadChunkSize(const std::string& text, int64_t& size) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      HexDigit(text[i + 2]) >= 0) {
    i += 2;
  }
  int64_t value = 0;
  size_t digits = 0;
  for (; i < text.size(); ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) break;
    if (value > (INT64_MAX - d) / 16) return false;
    value = value * 16 + d;
    ++digits;
  }
  if (digits == 0) return false;
  size = value;
  return true;
}

}  // namespace

void QV_Icap_Parser::clearChunkPd() {
  chunkSize = 0;
  chunkStart = 0;
  mimeResult = -1;
  inChunk = false;
  lastChunkSeen = false;
}

void QV_Icap_Parser::clearMimeParseInfo() {
  mimeInfo.state = 0;
  mimeInfo.nested = false;
  mimeInfo.unparsed.clear();
  mimeInfo.eol.clear();
  mimeInfo.fileName.clear();
  mimeInfo.boundaries.clear();
}

int32_t QV_Icap_Parser::parseMultipartFormData(const std::string& data, const boost::shared_ptr<QV_Msg_Data>& body) {
  if (!multipart) return 500;
  return multipart->split(*this, data, body);
}

void QV_Icap_Parser::bodyStart() {
  const boost::shared_ptr<QV_ICAP_Message> m = curMsg;
  if (!m) return;
  QV_Msg_Data& body = *m->body;
  if (body.source != QV_Msg_Data::SOURCE_NONE) return;  // the rest of a preview
  if (curPart.type == PART_REQ_BODY && multipart) {
    std::string type;
    if (m->getFirstHttpReqHdrField("Content-type", type) == 1 &&
        type.find("multipart/form-data") != std::string::npos) {
      body.source = QV_Msg_Data::SOURCE_PIECES;
      // Nothing of an earlier body (one refused or cut short) is carried over.
      clearMimeParseInfo();
      return;
    }
  }
  body.source = QV_Msg_Data::SOURCE_OBJECT;
  body.bodyObject.reset(new QV_Object_Stream(body.log, "sb", body.msgId, body.sid));
}

int32_t QV_Icap_Parser::processBody(int32_t& code) {
  IcapLog(log, 11, sid, "%s.Parse offset: %lld", "processBody", static_cast<long long>(parseOffset));
  const boost::shared_ptr<QV_ICAP_Message> m = curMsg;
  if (!m) {
    code = 500;
    return HDR_ERROR;
  }
  QV_Msg_Data& body = *m->body;

  // Passes the body without scanning: excluded, or larger than the limit.
  auto pass = [&]() {
    scanLimit = 0;
    m->isFiltered = true;
    body.filtered = true;
    if (!callbacks) return;
    if (body.source == QV_Msg_Data::SOURCE_PIECES) {
      boost::shared_ptr<QV_Object_Stream> none(new QV_Object_Stream(log, "mf", "MIMEFILTERMSG", sid));
      callbacks->FilterFile(m, none);
    } else {
      callbacks->FilterFile(m, body.bodyObject);
    }
  };

  if (m->bodyStarted == 0) {
    m->bodyStarted = QV_Icap_Analyser::RECV_BODY;
    m->genAvInfo();
    filterData.url = m->url;
    filterData.clientIp = m->clientIp;
    filterData.methodName = m->isRequest ? m->icapReqData.method : std::string();
    if (body.filterDecided) {
      // The rest of a previewed body: its headers (and with them the content
      // type) are not sent again, so the decision taken at the preview holds.
      // A body passed then was counted then; it is neither scanned nor
      // counted again.
      scanLimit = body.filtered ? 0 : body.scanLimit;
      if (body.filtered) m->isFiltered = true;
    } else {
      bool excluded = false;
      scanLimit = 0;
      if (callbacks) {
        int64_t limit = 0;
        excluded = callbacks->isFiltered(filterData, limit);
        scanLimit = limit;
        // The declared length already exceeds the limit.
        if (!excluded && filterData.contentLength > 0 && scanLimit > 0 &&
            filterData.contentLength > scanLimit) {
          excluded = true;
        }
        body.filterDecided = true;
        body.scanLimit = scanLimit;
      }
      if (excluded) pass();
    }
    analyser.analyseInArray();
  }

  const int64_t held_end = input->getErasedOffset() + static_cast<int64_t>(input->getLength());
  input->clearBegin(parseOffset < held_end ? parseOffset : held_end);
  const int32_t r = chunkedTransferConvertor(input, m, waitThreshold);
  code = r;
  if (scanLimit > 0) {
    const int64_t length = static_cast<int64_t>(body.getLength());
    if (length > scanLimit) pass();
  }
  if (r == 0) return HDR_COMPLETE;
  return r < 0 ? HDR_NEED_DATA : HDR_ERROR;
}

int32_t QV_Icap_Parser::chunkedTransferConvertor(const boost::shared_ptr<QV_Mem_Stream>& stream,
                                                 const boost::shared_ptr<QV_ICAP_Message>& m, int64_t& threshold) {
  threshold = 0;
  IcapLog(log, 11, sid, "%s.MsgID=%s", kConvertor, m->getmsgid());
  QV_Msg_Data& body = *m->body;
  std::string line;
  std::string data;

  while (!lastChunkSeen) {
    if (inChunk && chunkSize == 0) {
      lastChunkSeen = true;
      trailerStart = parseOffset;
      break;
    }
    if (inChunk) {
      int64_t remaining = chunkSize - (parseOffset - chunkStart);
      while (remaining > 0) {
        const long want = remaining < kBodyStep ? static_cast<long>(remaining) : kBodyStep;
        const long got = stream->readBlock(data, want, parseOffset);
        if (got == 0) {
          threshold = remaining;
          return -1;
        }
        if (got < 0) {
          IcapLog(log, 1, sid, "Can't read data from tmp file: 'mem' read offset: '%lld'",
                  static_cast<long long>(parseOffset));
          return 500;
        }
        parseOffset += got;
        remaining -= got;
        if (body.source == QV_Msg_Data::SOURCE_PIECES) {
          mimeResult = parseMultipartFormData(data, m->body);
          if (mimeResult > 0) {
            IcapLog(log, 1, sid, "Error during parsing multipart/formdata. Read offset: '%lld'",
                    static_cast<long long>(parseOffset));
            return mimeResult;
          }
        } else if (!body.bodyObject || body.bodyObject->writeBlock(data, failLen) != got) {
          IcapLog(log, 1, sid, "Can't write data to tmp file: '%s'",
                  body.bodyObject ? body.bodyObject->getFileName().c_str() : "");
          return 500;
        }
      }
      // The two bytes after the data (its CR LF) are skipped unexamined.
      parseOffset += 2;
      inChunk = false;
      chunkSize = 0;
      continue;
    }

    const long n = stream->readLine(line, parseOffset);
    if (n == -1) return -1;
    if (n == -2) {
      IcapLog(log, 9, sid,
              "%s.Error during decoding body chunk line too long. Tmp file: 'mem' Parse position: '%lld'",
              kConvertor, static_cast<long long>(parseOffset));
      return 413;
    }
    if (n < 0) return 500;
    if (n == 0) {
      // An empty line where a chunk's size line is due: the body is
      // malformed (taking such lines would let a peer that sends nothing
      // else hold the connection as if its body were coming).
      IcapLog(log, 1, sid, "Empty line where a chunk size line is due. Document url: %s", m->url.c_str());
      return 400;
    }
    std::string size_text = line;
    const size_t semicolon = line.find(';');
    if (semicolon != std::string::npos) {
      size_text = line.substr(0, semicolon);
      if (line.find("ieof", semicolon) != std::string::npos) {
        IcapLog(log, 9, sid, "%s.Find ieof during decode chunk string", kConvertor);
        IeofCallback();
      }
    }
    int64_t size = 0;
    if (!ReadChunkSize(size_text, size)) {
      IcapLog(log, 1, sid, "Can't read chunk info from tmp file: 'mem' read offset: '%lld' line: '%s'. Document url: %s",
              static_cast<long long>(parseOffset), line.c_str(), m->url.c_str());
      IcapLog(log, 9, sid, "%s.Error during decoding body. Tmp file: 'mem' Parse position: '%lld'", kConvertor,
              static_cast<long long>(parseOffset));
      return 400;
    }
    chunkSize = size;
    parseOffset += n + stream->getEolLength();
    chunkStart = parseOffset;
    inChunk = true;
    IcapLog(log, 11, sid, "%s.Chunk found, offset: %lld size: %lld", kConvertor, static_cast<long long>(chunkStart),
            static_cast<long long>(chunkSize));
  }

  // The trailer: fields up to the empty line, dropped; at most kMaxTrailer
  // bytes, as a header block.
  for (;;) {
    const long n = stream->readLine(line, parseOffset);
    if (n >= 0 && parseOffset + n + stream->getEolLength() - trailerStart > kMaxTrailer) {
      IcapLog(log, 1, sid, "Trailer after the last chunk longer than %lld bytes. Document url: %s",
              static_cast<long long>(kMaxTrailer), m->url.c_str());
      return 413;
    }
    if (n == -1) {
      IcapLog(log, 9, sid,
              "%s.Can't read trailer. May be wrong data(missing last crlf). Tmp file: 'mem' Parse position: '%lld'",
              kConvertor, static_cast<long long>(parseOffset));
      return -1;
    }
    if (n == -2) {
      IcapLog(log, 9, sid,
              "%s.Error during decoding body last chunk line too long. Tmp file: 'mem' Parse position: '%lld'",
              kConvertor, static_cast<long long>(parseOffset));
      return 413;
    }
    if (n < 0) return 500;
    parseOffset += n + stream->getEolLength();
    if (n > 0) continue;
    body.CloseStream();
    // A preview ends before the form does; its rest follows the "100 Continue".
    if (body.source == QV_Msg_Data::SOURCE_PIECES && mimeResult != 0 && !m->isPreview) {
      IcapLog(log, 9, sid, "%s.!!!Detect last chung but mime processing not complete", kConvertor);
      return 400;
    }
    clearChunkPd();
    return 0;
  }
}

}  // namespace ICAP_Parser
