/*
 * Holds the fixed vocabulary of the protocol layer: field names and values, two answer pages and
 * the reason phrases of the HTTP and ICAP status codes. Both code lookups run through FindCode,
 * each on its own table, and rely on the row with code 0 that ends it. The strings are objects
 * built at program start, so initialisers of globals in other source files must not count on them
 * being ready.
 */
#include "icapserver/icap/IcapProtocol.h"

#include <strings.h>

namespace ICAP_Parser {

// Built in this order: field names, field values, then the two pages.
const std::string g_field_name_content_type = "Content-Type";
const std::string g_field_name_content_length = "Content-Length";
const std::string g_field_name_options_ttl = "Options-TTL";
const std::string g_field_name_method = "Methods";
const std::string g_field_name_allow = "Allow";
const std::string g_field_name_preview = "Preview";
const std::string g_field_name_connection = "Connection";
const std::string g_field_name_max_connection = "Max-Connections";
const std::string g_field_name_date = "Date";
const std::string g_field_name_server = "Server";
const std::string g_field_name_service = "Service";
const std::string g_field_name_service_id = "Service-ID";
const std::string g_field_name_x_include = "X-Include";
const std::string g_field_name_istag = "ISTag";
const std::string g_field_name_transfer_complete = "Transfer-Complete";
const std::string g_field_name_transfer_ignore = "Transfer-Ignore";

const std::string g_field_val_text_html = "text/html";
const std::string g_field_val_close = "close";
// Kept as text because it is compared or sent as a field value; the number 204 has its own rows in
// the status tables below.
const std::string g_field_val_204 = "204";
const std::string g_field_val_REQMOD = "REQMOD";
const std::string g_field_val_RESPMOD = "RESPMOD";

// The adjacent literals join into one string, a complete page with CRLF line ends. It has no
// placeholders, so it can be used as it stands without formatting.
const std::string g_res_av_answer_templ =
    "<HTML><HEAD><TITLE>MOX ICAP Server: Requested document is infected</TITLE></HEAD>\r\n"
    "<BODY><h3>MOX ICAP Server: Requested document is infected</h3><p><b>Details:</b>Access Denied"
    "</BODY></HTML>\r\n";

// Also a complete page without placeholders. The literals join with nothing between them, so the
// blanks at the ends of the pieces are what keep "allow pass" and "Message empty" two words each.
const std::string g_req_av_answer_templ =
    "<HTML><HEAD><TITLE>MOX ICAP Server: Your request is bad</TITLE></HEAD>\r\n"
    "<BODY><h3>MOX ICAP Server: Your request is bad</h3><p>Current proxy sequrity settings not allow "
    "pass your request. Please ask your system administrator<p><b>Details:</b>Message "
    "empty</BODY></HTML>\r\n";

// FindCode reads up to the row with code 0, so that row must stay last. Both tables share the size
// kResponseCodeRows: a row beyond it does not compile, and if the constant grows for one table,
// the other is filled up with zero rows, which its search does not go past.
const response_code_info http_response_code_array[kResponseCodeRows] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "(Unused)"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {0, ""},
};

// Has the same codes as the HTTP table, but its own phrases for 404, 405, 500, 501, 503 and 505.
// The two tables are separate, so a code added to one is not found through the other.
const response_code_info icap_response_code_array[kResponseCodeRows] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "(Unused)"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "ICAP Service not found"},
    {405, "Method not allowed for service"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {500, "Server error"},
    {501, "Method not implemented"},
    {502, "Bad Gateway"},
    {503, "Service overloaded"},
    {504, "Gateway Timeout"},
    {505, "ICAP version not supported by server"},
    {0, ""},
};

namespace {

// The end row is tested before the codes are compared, so code 0 gives null and not the empty end
// row. The search is linear and does not need sorted rows; of two rows with one code the first
// would win. The pointer refers to the static table, so the caller must not free it.
const response_code_info* FindCode(const response_code_info* table, unsigned long code) {
  for (const response_code_info* row = table; row->code != 0; ++row) {
    if (row->code == code) return row;
  }
  return nullptr;
}

}  // namespace

// Null for a code without a row, such as 299, so the result has to be checked before its phrase is
// used. For 404 the phrase is "Not Found".
const response_code_info* get_http_response_info(unsigned long code) {
  return FindCode(http_response_code_array, code);
}

// Null for an unlisted code, as with the HTTP lookup; 404 gives "ICAP Service not found" here.
const response_code_info* get_icap_response_info(unsigned long code) {
  return FindCode(icap_response_code_array, code);
}

// True means equal, the reverse of the 0 that strcasecmp returns for a match. Only the name of the
// field takes part, not its value, and case is ignored: "istag" matches a field named "ISTag".
bool hdr_casecmp(std::string name, header_field field) {
  return strcasecmp(name.c_str(), field.first.c_str()) == 0;
}

}  // namespace ICAP_Parser
