// Value types shared by the ICAP message model, the body streams and the
// parser: first-line records, header field lists, "Encapsulated" entries and
// the small enumerations that name part types, methods, body types and
// services. Every number here is part of the protocol model that the parser
// and the answer side exchange, so the values are fixed.
//
// Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_ICAPTYPES_H
#define ICAPSERVER_ICAP_ICAPTYPES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ICAP_Parser {

// A request line: method, URI and protocol token. The version is kept
// without its five-character prefix ("ICAP/" or "HTTP/").
struct __hi_req_data {
  std::string uri;
  std::string version;
  std::string method;
};

// A status line: code (as text), reason phrase, version without prefix.
struct __hi_res_data {
  std::string code;
  std::string reason;
  std::string version;
};

// One header field (name, value) and a header block's fields in arrival
// order. Names keep their case; lookups ignore it.
typedef std::pair<std::string, std::string> header_field;
typedef std::vector<header_field> header_list;

// Part types of "Encapsulated" entries and of the part being parsed.
enum part_type : int32_t {
  PART_REQ_HDR = 1,
  PART_RES_HDR = 2,
  PART_REQ_BODY = 3,
  PART_RES_BODY = 4,
  PART_NULL_BODY = 5,
  PART_ICAP_REQ_HDR = 6,
  PART_ICAP_RES_HDR = 7,
};

// One entry of an "Encapsulated" field. Offsets count from the first byte
// after the ICAP header's empty line.
struct msg_part {
  int32_t offset;
  int32_t type;
  std::string name;
};

enum icap_method : int32_t {
  ICAP_RESPMOD = 0,
  ICAP_REQMOD = 1,
  ICAP_OPTIONS = 2,
  ICAP_NO_METHOD = 3,
};

enum body_type : int32_t {
  BODY_REQ = 0,
  BODY_RES = 1,
  BODY_OPT = 2,
  BODY_NULL = 3,
};

enum icap_service : int32_t {
  SERVICE_RESPMOD = 0,
  SERVICE_REQMOD = 1,
  SERVICE_NONE = 2,
};

// Form selector of the header-block serialisers.
enum hdr_type : int32_t {
  HDR_FIRST_LINE = 0,  // the first line alone, with its CRLF
  HDR_FIELDS = 1,      // the fields and the closing lines, no first line
  HDR_ALL = 2,         // the whole block
};

// A URI split by QV_ICAP_Message::parseUri.
struct uri_info_struct {
  std::string scheme;  // with its "://", or empty
  std::string host;
  std::string user;
  std::string path;  // from the first slash or backslash on
};

// What the server side needs to decide whether a body is scanned at all.
struct FilteringData {
  FilteringData() : contentLength(0) {}
  void clear() {
    url.clear();
    clientIp.clear();
    contentType.clear();
    methodName.clear();
    contentLength = 0;
  }

  std::string url;
  std::string clientIp;
  std::string contentType;  // the last "Content-Type" value read
  std::string methodName;   // ICAP method of the request line; empty for a status line
  int64_t contentLength;    // the last "Content-Length" value read; 0 when none
};

// As an offset: the read position (reads) or the end of the file (writes);
// as a length: the length cannot be determined.
const int64_t failLen = -1;

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_ICAPTYPES_H
