// Protocol constants of the ICAP layer: header field names and values, the
// two default replacement pages, the reason phrases of HTTP and ICAP status
// codes with their lookups, and the case-insensitive field-name test.
// Everything here is built before main() runs and never changes afterwards.
//
// Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_ICAPPROTOCOL_H
#define ICAPSERVER_ICAP_ICAPPROTOCOL_H

#include <cstdint>
#include <string>

#include "icapserver/icap/IcapTypes.h"

namespace ICAP_Parser {

// Header field names.
extern const std::string g_field_name_content_type;       // "Content-Type"
extern const std::string g_field_name_content_length;     // "Content-Length"
extern const std::string g_field_name_options_ttl;        // "Options-TTL"
extern const std::string g_field_name_method;             // "Methods"
extern const std::string g_field_name_allow;              // "Allow"
extern const std::string g_field_name_preview;            // "Preview"
extern const std::string g_field_name_connection;         // "Connection"
extern const std::string g_field_name_max_connection;     // "Max-Connections"
extern const std::string g_field_name_date;               // "Date"
extern const std::string g_field_name_server;             // "Server"
extern const std::string g_field_name_service;            // "Service"
extern const std::string g_field_name_service_id;         // "Service-ID"
extern const std::string g_field_name_x_include;          // "X-Include"
extern const std::string g_field_name_istag;              // "ISTag"
extern const std::string g_field_name_transfer_complete;  // "Transfer-Complete"
extern const std::string g_field_name_transfer_ignore;    // "Transfer-Ignore"

// Header field values.
extern const std::string g_field_val_text_html;  // "text/html"
extern const std::string g_field_val_close;      // "close"
extern const std::string g_field_val_204;        // "204"
extern const std::string g_field_val_REQMOD;     // "REQMOD"
extern const std::string g_field_val_RESPMOD;    // "RESPMOD"

// Default replacement pages: a blocked response (192 bytes) and a blocked
// request (270 bytes), each two lines ending in CRLF.
extern const std::string g_res_av_answer_templ;
extern const std::string g_req_av_answer_templ;

// One row of a status-code table.
struct response_code_info {
  uint32_t code;
  const char* text;
};

// 41 rows in ascending code order, then the end row {0, ""}.
const int kResponseCodeRows = 42;
extern const response_code_info http_response_code_array[kResponseCodeRows];
extern const response_code_info icap_response_code_array[kResponseCodeRows];

// The row of `code`, or nullptr when the table lacks it (the end row is
// never returned).
const response_code_info* get_http_response_info(unsigned long code);
const response_code_info* get_icap_response_info(unsigned long code);

// True when `name` equals the field's name ignoring letter case, compared as
// NUL-terminated texts (strcasecmp).
bool hdr_casecmp(std::string name, header_field field);

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_ICAPPROTOCOL_H
