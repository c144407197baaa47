// Header fields, first lines, serialisation and part positions of a message.
#include <algorithm>

#include "icapserver/icap/IcapLog.h"
#include "icapserver/icap/IcapProtocol.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/log/StringPrintf.h"

namespace ICAP_Parser {

namespace {

const char kCrlf[] = "\r\n";

// Whether a field's value must be masked in log lines; a continuation line
// belongs to the last field of its list.
bool SecretField(const std::string& name, const header_list& list) {
  // An empty name means that the value will extend the last field, so that field's name decides.
  // This has to be asked before the list changes.
  if (!name.empty()) return IsSecretField(name);
  return !list.empty() && IsSecretField(list.back().first);
}

// The remaining fields keep their order; remove_if only moves them forward, and erase then cuts
// off the tail.
void RemoveFields(header_list& list, const std::string& name) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&name](const header_field& field) { return hdr_casecmp(name, field); }),
             list.end());
}

}  // namespace

// A replaced field does not keep its place: the old entries are removed and the new one goes to
// the end of the list.
int QV_ICAP_Message::setHdrField(const std::string& name, const std::string& value, header_list& list,
                                 bool replace) {
  if (replace) RemoveFields(list, name);
  if (!name.empty()) {
    list.push_back(header_field(name, value));
    return 1;
  }
  if (list.empty()) {
    IcapLog(log, 9, sid, "%s.MsgId=%s. Error first field name is empty", "setHdrField", getmsgid());
    return 0;
  }
  // The value is joined as it is: "a" continued with "b" becomes "ab", so a wanted space must be
  // part of the value.
  list.back().second += value;
  return 1;
}

// The loop runs on after the first match to tell one field from several. Callers that accept only
// 1, such as genUrl and genIp, thereby treat a repeated field like a missing one.
int QV_ICAP_Message::getFirstHdrField(const std::string& name, std::string& value, const header_list& list) {
  int found = 0;
  for (const header_field& field : list) {
    if (!hdr_casecmp(name, field)) continue;
    if (found == 0) {
      value = field.second;
      found = 1;
    } else {
      found = 2;
      IcapLog(log, 9, sid, "%s. MsgId=%s. !!!Get hdr field with several lines. %s", "getFirstHdrField",
              getmsgid(), name.c_str());
    }
  }
  return found;
}

int QV_ICAP_Message::setFieldTraced(const char* operation, const std::string& name, const std::string& value,
                                    header_list& list, bool replace) {
  // The level is tested first so that the loggable text is built only when it will be written. The
  // total is the field count before this change.
  if (LogOn(log, 11)) {
    IcapLog(log, 11, sid, "%s.Add header name:'%s' val:'%s' total fields:'%d'", operation, name.c_str(),
            LoggableValue(SecretField(name, list), value).c_str(), static_cast<int>(list.size()));
  }
  return setHdrField(name, value, list, replace);
}

int QV_ICAP_Message::setIcapHdrField(const std::string& name, const std::string& value, bool replace) {
  return setFieldTraced("setIcapHdrField", name, value, icapHdr, replace);
}
// The explicit std::string conversions select the string overload; raw pointers would call this
// same overload again without end. Neither pointer may be null.
int QV_ICAP_Message::setIcapHdrField(const char* name, const char* value, bool replace) {
  return setIcapHdrField(std::string(name), std::string(value), replace);
}
int QV_ICAP_Message::setIcapHdrField(const char* name, const std::string& value, bool replace) {
  return setIcapHdrField(std::string(name), value, replace);
}
// Adding a field does not make the part present: getHttpReqHdr and getHttpReqHdrSize still return
// 0 until reqHdrOffset differs from -1.
int QV_ICAP_Message::setHttpReqHdrField(const std::string& name, const std::string& value, bool replace) {
  return setFieldTraced("setHttpReqHdrField", name, value, httpReqHdr, replace);
}
int QV_ICAP_Message::setHttpReqHdrField(const char* name, const char* value, bool replace) {
  return setHttpReqHdrField(std::string(name), std::string(value), replace);
}
int QV_ICAP_Message::setHttpReqHdrField(const char* name, const std::string& value, bool replace) {
  return setHttpReqHdrField(std::string(name), value, replace);
}
// As with the request fields, the list is serialised only once resHdrOffset differs from -1.
int QV_ICAP_Message::setHttpResHdrField(const std::string& name, const std::string& value, bool replace) {
  return setFieldTraced("setHttpResHdrField", name, value, httpResHdr, replace);
}
int QV_ICAP_Message::setHttpResHdrField(const char* name, const char* value, bool replace) {
  return setHttpResHdrField(std::string(name), std::string(value), replace);
}
int QV_ICAP_Message::setHttpResHdrField(const char* name, const std::string& value, bool replace) {
  return setHttpResHdrField(std::string(name), value, replace);
}

int QV_ICAP_Message::getFirstIcapHdrField(const std::string& name, std::string& value) {
  return getFirstHdrField(name, value, icapHdr);
}
int QV_ICAP_Message::getFirstHttpReqHdrField(const std::string& name, std::string& value) {
  return getFirstHdrField(name, value, httpReqHdr);
}
int QV_ICAP_Message::getFirstHttpResHdrField(const std::string& name, std::string& value) {
  return getFirstHdrField(name, value, httpResHdr);
}

// Method names are compared with exact case. Any other name leaves icapMethod as it was, which is
// ICAP_NO_METHOD in a new message.
int QV_ICAP_Message::setIcapReqData(const __hi_req_data& data) {
  IcapLog(log, 10, sid, "%s.Add ICAP request data, uri:'%s' ver:'%s' method:'%s'", "setIcapReqData",
          data.uri.c_str(), data.version.c_str(), data.method.c_str());
  icapReqData = data;
  if (data.method == "RESPMOD") {
    icapMethod = ICAP_RESPMOD;
  } else if (data.method == "OPTIONS") {
    icapMethod = ICAP_OPTIONS;
  } else if (data.method == "REQMOD") {
    icapMethod = ICAP_REQMOD;
  }
  // From here on getIcapHdr and getIcapHdrSize work from icapReqData and ignore icapResData.
  isRequest = true;
  return 1;
}

// icapMethod is left alone, so an answer has a method only if it was set separately; setNoCache
// depends on it.
int QV_ICAP_Message::setIcapResData(const __hi_res_data& data) {
  IcapLog(log, 10, sid, "%s.Add ICAP response data, status:'%s' msg:'%s' ver:'%s'", "setIcapResData",
          data.code.c_str(), data.reason.c_str(), data.version.c_str());
  icapResData = data;
  isRequest = false;
  return 1;
}

// Method "GET", URI "/" and version "1.1" with prefix "HTTP/" give "GET / HTTP/1.1" and CRLF, 16
// bytes.
std::string QV_ICAP_Message::getReqDataStr(const __hi_req_data& data, const std::string& prefix) {
  std::string line = data.method + " " + data.uri + " " + prefix + data.version + kCrlf;
  IcapLog(log, 11, sid, "%s.Create request first line: '%s'", "getReqDataStr", line.c_str());
  return line;
}

std::string QV_ICAP_Message::getResDataStr(const __hi_res_data& data, const std::string& prefix) {
  std::string line = prefix + data.version + " " + data.code + " " + data.reason + kCrlf;
  IcapLog(log, 11, sid, "%s.Create response status line: '%s'", "getResDataStr", line.c_str());
  return line;
}

// Counts only the three texts. Each caller adds the fixed 9 bytes of the line: two spaces, the
// five-character prefix and CRLF.
int64_t QV_ICAP_Message::getReqDataLength(const __hi_req_data& data) {
  return static_cast<int64_t>(data.uri.size() + data.version.size() + data.method.size());
}

// The fixed part of a status line is also 9 bytes: "HTTP/1.1 200 OK" with CRLF is 17, of which 8
// are counted here.
int64_t QV_ICAP_Message::getResDataLength(const __hi_res_data& data) {
  return static_cast<int64_t>(data.code.size() + data.reason.size() + data.version.size());
}

// The four bytes added to each field, ": " and CRLF, are the 4 in getFieldsLength. A change to
// this format must be made there too, or the computed offsets no longer match the text.
void QV_ICAP_Message::appendFields(std::string& out, const header_list& list) {
  for (const header_field& field : list) {
    out += field.first;
    out += ": ";
    out += field.second;
    out += kCrlf;
  }
}

// The "Encapsulated" line is generated from the offsets and put after the stored fields, so it is
// not expected in icapHdr. The first line alone can be had before the body position is known.
int QV_ICAP_Message::getIcapHdr(std::string& out, int32_t form) {
  const std::string first =
      isRequest ? getReqDataStr(icapReqData, "ICAP/") : getResDataStr(icapResData, "ICAP/");
  if (form == HDR_FIRST_LINE) {
    out = first;
    return 1;
  }
  out = form == HDR_FIELDS ? std::string() : first;
  appendFields(out, icapHdr);
  std::string encapsulated;
  // By now `out` already holds the first part of the block, so a caller must check the result
  // before using it.
  if (getIcapEncapsulatedHdr(encapsulated) == 0) return 0;
  out += encapsulated;
  // The first CRLF ends the "Encapsulated" line, the second is the empty line that closes the
  // header.
  out += kCrlf;
  out += kCrlf;
  return 1;
}

// Serves both HTTP headers; `request` selects the offset, the first line and the field list
// together.
int QV_ICAP_Message::getHttpHdr(std::string& out, int32_t form, bool request) {
  if ((request ? reqHdrOffset : resHdrOffset) == -1) return 0;
  const std::string first =
      request ? getReqDataStr(httpReqData, "HTTP/") : getResDataStr(httpResData, "HTTP/");
  if (form == HDR_FIRST_LINE) {
    out = first;
    return 1;
  }
  out = form == HDR_FIELDS ? std::string() : first;
  appendFields(out, request ? httpReqHdr : httpResHdr);
  // appendFields has ended the last field with its own CRLF, so one more makes the empty line.
  out += kCrlf;
  return 1;
}

int QV_ICAP_Message::getHttpReqHdr(std::string& out, int32_t form) { return getHttpHdr(out, form, true); }

int QV_ICAP_Message::getHttpResHdr(std::string& out, int32_t form) { return getHttpHdr(out, form, false); }

// A message with a request header of 31 bytes and no body gives "Encapsulated: req-hdr=0,
// null-body=31". Header entries bring their own ", ", so the body entry has to come last.
int QV_ICAP_Message::getIcapEncapsulatedHdr(std::string& out) {
  if (bodyOffset == -1) return 0;
  out = "Encapsulated: ";
  if (reqHdrOffset != -1) out += string_printf("req-hdr=%lld, ", static_cast<long long>(reqHdrOffset));
  if (resHdrOffset != -1) out += string_printf("res-hdr=%lld, ", static_cast<long long>(resHdrOffset));
  const long long body_offset = static_cast<long long>(bodyOffset);
  switch (bodyType) {
    case BODY_REQ:
      out += string_printf("req-body=%lld", body_offset);
      break;
    case BODY_RES:
      out += string_printf("res-body=%lld", body_offset);
      break;
    case BODY_OPT:
      out += string_printf("opt-body=%lld", body_offset);
      break;
    case BODY_NULL:
      out += string_printf("null-body=%lld", body_offset);
      break;
    default:
      break;
  }
  return 1;
}

// "Host" with "a.com" counts 4 + 5 + 4 = 13 bytes, the length of "Host: a.com" with its CRLF.
int64_t QV_ICAP_Message::getFieldsLength(const header_list& list) {
  int64_t total = 0;
  for (const header_field& field : list)
    total += static_cast<int64_t>(field.first.size() + field.second.size()) + 4;
  return total;
}

int QV_ICAP_Message::getHttpReqHdrSize(int64_t& size) {
  if (reqHdrOffset == -1) return 0;
  // The 11 is the 9 fixed bytes of the first line plus the closing empty line. "GET / HTTP/1.1"
  // with the field "Host: a.com" gives 13 + 7 + 11 = 31.
  size = getFieldsLength(httpReqHdr) + getReqDataLength(httpReqData) + 11;
  return 1;
}

int QV_ICAP_Message::getHttpResHdrSize(int64_t& size) {
  if (resHdrOffset == -1) return 0;
  // The same 11 applies: "HTTP/1.1 200 OK" without fields gives 0 + 8 + 11 = 19.
  size = getFieldsLength(httpResHdr) + getResDataLength(httpResData) + 11;
  return 1;
}

int QV_ICAP_Message::getIcapHdrSize(int64_t& size) {
  std::string encapsulated;
  // While bodyOffset is -1 the text stays empty and counts as 0 bytes. Otherwise the digits of the
  // offsets are part of the size, so normalizePartPosition belongs before this call.
  getIcapEncapsulatedHdr(encapsulated);
  const int64_t first = isRequest ? getReqDataLength(icapReqData) : getResDataLength(icapResData);
  // The 9 is the fixed part of the first line; the 4 is the CRLF of the "Encapsulated" line plus
  // the empty line.
  size = getFieldsLength(icapHdr) + first + 9 + static_cast<int64_t>(encapsulated.size()) + 4;
  return 1;
}

// Of the old header offsets only -1 or not -1 matters; the numbers are computed anew. A request
// header of 31 bytes and a response header of 19 give 0, 31 and body 50. Call it after the last
// change to an HTTP header, since any later change of length makes the offsets stale.
int QV_ICAP_Message::normalizePartPosition() {
  // Without HTTP headers the body stays at 0. Since bodyOffset is then no longer -1, getIcapHdr
  // can write the whole block.
  bodyOffset = 0;
  int64_t size = 0;
  if (reqHdrOffset != -1) {
    reqHdrOffset = 0;
    getHttpReqHdrSize(size);
    if (resHdrOffset != -1) {
      // The response header follows the request header directly. Its offset must be taken now,
      // because `size` is reused for the response header below.
      resHdrOffset = size;
    } else {
      bodyOffset = size;
    }
  } else if (resHdrOffset != -1) {
    resHdrOffset = 0;
  }
  if (resHdrOffset != -1) {
    getHttpResHdrSize(size);
    bodyOffset = resHdrOffset + size;
  }
  return 1;
}

// Removes the fields only; the ICAP first line and the part offsets remain.
int QV_ICAP_Message::deleteIcapHdr() {
  IcapLog(log, 13, sid, "%s.", "deleteIcapHdr");
  icapHdr.clear();
  return 1;
}

// Clearing the list alone would still leave a first line to serialise; the offset of -1 is what
// makes the part absent. The other offsets stay as they were until normalizePartPosition runs.
int QV_ICAP_Message::deleteHttpReqHdr() {
  IcapLog(log, 13, sid, "%s.", "deleteHttpReqHdr");
  httpReqHdr.clear();
  reqHdrOffset = -1;
  return 1;
}

// The status line in httpResData remains, but with the offset at -1 it is no longer written or
// counted.
int QV_ICAP_Message::deleteHttpResHdr() {
  IcapLog(log, 13, sid, "%s.", "deleteHttpResHdr");
  httpResHdr.clear();
  resHdrOffset = -1;
  return 1;
}

// Changes the length of the HTTP header, so the part positions have to be computed after it. Other
// methods return 1 with nothing changed.
int QV_ICAP_Message::setNoCache() {
  if (icapMethod != ICAP_REQMOD && icapMethod != ICAP_RESPMOD) return 1;
  RemoveFields(icapHdr, g_field_name_allow);
  if (icapMethod == ICAP_RESPMOD) {
    setHttpResHdrField("Cache-Control", "no-store, no-cache", true);
    return setHttpResHdrField("Pragma", "no-cache", true);
  }
  setHttpReqHdrField("Cache-Control", "no-store, no-cache", true);
  return setHttpReqHdrField("Pragma", "no-cache", true);
}

}  // namespace ICAP_Parser
