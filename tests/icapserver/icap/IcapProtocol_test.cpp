/*
 * Pins the shared protocol constants against literal copies: the two default HTML pages, the field
 * names and values, the reason-text tables with their lookups, and the header name comparison. The
 * tests share no state and need no parser or connection. Exact lengths and row counts are checked
 * too, so an edit to a page or table has to be matched here.
 */
#include "icapserver/icap/IcapProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ICAP_Parser {
namespace {

TEST(IcapProtocolTest, DefaultPagesHaveExactLengthAndTwoCrlfLines) {
  struct Case {
    const std::string* page;
    size_t length;
    const char* first_line_end;
  } cases[] = {
      {&g_res_av_answer_templ, 192, "Requested document is infected</TITLE></HEAD>"},
      {&g_req_av_answer_templ, 270, "Your request is bad</TITLE></HEAD>"},
  };
  for (const Case& c : cases) {
    const std::string& page = *c.page;
    EXPECT_EQ(c.length, page.size());
    // Exactly two line ends, both CRLF, the second at the very end.
    const size_t first = page.find("\r\n");
    // Stops the test on a miss, because npos + 2 wraps to 1 and the searches below would then
    // start from a meaningless position.
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(page.size() - 2, page.find("\r\n", first + 2));
    size_t breaks = 0;
    for (char ch : page) breaks += (ch == '\r' || ch == '\n');
    // Two CRLF pairs make four characters. A lone CR or LF raises the count, which the search for
    // whole pairs would not notice.
    EXPECT_EQ(4u, breaks);
    // The sum is the position just past the text, so equality means the line break follows it
    // immediately.
    EXPECT_EQ(first, page.find(c.first_line_end) + strlen(c.first_line_end));
    EXPECT_EQ(0u, page.find("<HTML><HEAD><TITLE>MOX ICAP Server: "));
    // The tail is 16 characters long, 14 for the two closing tags and 2 for the CRLF.
    EXPECT_EQ(page.size() - 16, page.find("</BODY></HTML>\r\n"));
  }
  EXPECT_NE(std::string::npos, g_req_av_answer_templ.find("sequrity settings not allow pass your request"));
  EXPECT_NE(std::string::npos, g_res_av_answer_templ.find("<b>Details:</b>Access Denied</BODY>"));
}

TEST(IcapProtocolTest, FieldNamesAndValues) {
  struct Case {
    const std::string& constant;
    const char* text;
  } cases[] = {
      {g_field_name_content_type, "Content-Type"},
      {g_field_name_content_length, "Content-Length"},
      {g_field_name_options_ttl, "Options-TTL"},
      {g_field_name_method, "Methods"},
      {g_field_name_allow, "Allow"},
      {g_field_name_preview, "Preview"},
      {g_field_name_connection, "Connection"},
      {g_field_name_max_connection, "Max-Connections"},
      {g_field_name_date, "Date"},
      {g_field_name_server, "Server"},
      {g_field_name_service, "Service"},
      {g_field_name_service_id, "Service-ID"},
      {g_field_name_x_include, "X-Include"},
      {g_field_name_istag, "ISTag"},
      {g_field_name_transfer_complete, "Transfer-Complete"},
      {g_field_name_transfer_ignore, "Transfer-Ignore"},
      {g_field_val_text_html, "text/html"},
      {g_field_val_close, "close"},
      {g_field_val_204, "204"},
      {g_field_val_REQMOD, "REQMOD"},
      {g_field_val_RESPMOD, "RESPMOD"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.constant);
}

TEST(IcapProtocolTest, TablesAreOrderedAndEndWithZeroRow) {
  for (const response_code_info* table : {http_response_code_array, icap_response_code_array}) {
    for (int i = 0; i < kResponseCodeRows - 1; ++i) {
      EXPECT_NE(0u, table[i].code);
      EXPECT_STRNE("", table[i].text);
      // Strictly rising codes also rule out duplicates, so a code has one reason text per table.
      // Row 0 has no predecessor to compare with.
      if (i > 0) {
        EXPECT_LT(table[i - 1].code, table[i].code);
      }
    }
    EXPECT_EQ(0u, table[kResponseCodeRows - 1].code);
    EXPECT_STREQ("", table[kResponseCodeRows - 1].text);
  }
  // The two tables differ in exactly six reason texts.
  int differ = 0;
  for (int i = 0; i < kResponseCodeRows; ++i) {
    // Equal codes at equal indexes are what make the row-by-row comparison of texts meaningful.
    EXPECT_EQ(http_response_code_array[i].code, icap_response_code_array[i].code);
    // Wrapping one side in std::string compares the characters, not the pointers, and the bool
    // adds 0 or 1.
    differ += std::string(http_response_code_array[i].text) != icap_response_code_array[i].text;
  }
  // The six are 404, 405, 500, 501, 503 and 505, as the rows of LookupsByCode show.
  EXPECT_EQ(6, differ);
}

TEST(IcapProtocolTest, LookupsByCode) {
  struct Case {
    unsigned long code;
    const char* http;  // nullptr: not in the table
    const char* icap;
  } cases[] = {
      {100, "Continue", "Continue"},
      {204, "No Content", "No Content"},
      {306, "(Unused)", "(Unused)"},
      {404, "Not Found", "ICAP Service not found"},
      {405, "Method Not Allowed", "Method not allowed for service"},
      {413, "Request Entity Too Large", "Request Entity Too Large"},
      {500, "Internal Server Error", "Server error"},
      {501, "Not Implemented", "Method not implemented"},
      {503, "Service Unavailable", "Service overloaded"},
      {505, "HTTP Version Not Supported", "ICAP version not supported by server"},
      {0, nullptr, nullptr},
      {418, nullptr, nullptr},
      {999, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const response_code_info* http = get_http_response_info(c.code);
    const response_code_info* icap = get_icap_response_info(c.code);
    // Code 0 must miss although the closing row of both tables carries it. 418 falls in a gap
    // between the listed codes 413 and 500.
    if (c.http == nullptr) {
      EXPECT_EQ(nullptr, http);
      EXPECT_EQ(nullptr, icap);
      continue;
    }
    // Must be an ASSERT, since the pointers are dereferenced below.
    ASSERT_NE(nullptr, http);
    ASSERT_NE(nullptr, icap);
    EXPECT_EQ(c.code, http->code);
    EXPECT_STREQ(c.http, http->text);
    EXPECT_STREQ(c.icap, icap->text);
  }
}

// Letter case is ignored but length is not, so a name that is longer or only a prefix is refused,
// while two empty names match.
TEST(IcapProtocolTest, HdrCasecmp) {
  EXPECT_TRUE(hdr_casecmp("content-LENGTH", header_field("Content-Length", "1")));
  EXPECT_FALSE(hdr_casecmp("content-LENGTH", header_field("Content-Length2", "1")));
  EXPECT_FALSE(hdr_casecmp("Content", header_field("Content-Length", "1")));
  EXPECT_TRUE(hdr_casecmp("", header_field("", "x")));
  // Compared as NUL-terminated texts.
  EXPECT_TRUE(hdr_casecmp(std::string("Allow\0X", 7), header_field("allow", "")));
}

}  // namespace
}  // namespace ICAP_Parser
