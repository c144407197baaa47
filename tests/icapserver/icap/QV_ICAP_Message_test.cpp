/*
 * Checks how an ICAP message stores its first lines and header fields, writes them back as text,
 * and derives offsets, URL and client address from them. Most tests build a message through the
 * fixture, fill it with setters or by writing its public members, and compare the return code, the
 * text produced and sometimes the log. Order matters for the Encapsulated field: header parts are
 * marked present and the body type set, then normalizePartPosition turns the marks into byte
 * offsets, and after that the ICAP block can be written whole. Copies of a message share one body
 * object, so a scan status set through one is seen through the other.
 */
#include "icapserver/icap/QV_ICAP_Message.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "icapserver/icap/QV_Msg_Data.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "tests/icapserver/icap/IcapTestLog.h"

namespace ICAP_Parser {
namespace {

typedef boost::shared_ptr<QV_ICAP_Message> MsgPtr;

class MessageTest : public ::testing::Test {
 protected:
  // Each call makes a separate message with its own msgId, while all messages of a test write to
  // the fixture's one log.
  MsgPtr Message() { return MsgPtr(new QV_ICAP_Message(log.log(), "SID7")); }

  // REQMOD request with an HTTP request header "GET /x HTTP/1.1" + Host: h.
  MsgPtr GetRequest() {
    MsgPtr m = Message();
    // This also sets isRequest and derives icapMethod from the third value, so the message counts
    // as REQMOD from here on.
    m->setIcapReqData({"icap://proxy/av/reqmod", "1.0", "REQMOD"});
    m->setIcapHdrField("Host", "proxy", false);
    m->httpReqData = {"/x", "1.1", "GET"};
    // The default of -1 stands for no header. Any offset from 0 up marks the header as present,
    // and normalizePartPosition later replaces it with the real one.
    m->reqHdrOffset = 0;
    m->setHttpReqHdrField("Host", "h", false);
    m->bodyType = BODY_REQ;
    return m;
  }

  // gtest builds a new fixture for each test, so a line found here was written by the running
  // test. The log outlives the messages local to a test body, which lets their deletion be logged
  // too.
  icaptest::TestLog log;
};

// The offsets start at -1 because 0 is a valid position, that of the first encapsulated part.
TEST_F(MessageTest, ConstructedDefaults) {
  MsgPtr m = Message();
  EXPECT_TRUE(m->isRequest);
  EXPECT_FALSE(m->isPreview || m->isComplete || m->closeConnection || m->isError || m->isFiltered);
  EXPECT_EQ(0, m->bodyStarted);
  EXPECT_EQ(SERVICE_NONE, m->service);
  EXPECT_EQ(BODY_NULL, m->bodyType);
  EXPECT_EQ(ICAP_NO_METHOD, m->icapMethod);
  EXPECT_EQ(-1, m->bodyOffset);
  EXPECT_EQ(-1, m->reqHdrOffset);
  EXPECT_EQ(-1, m->resHdrOffset);
  EXPECT_EQ(0, m->sendStage);
  EXPECT_EQ(0, m->errorCode);
  EXPECT_EQ("SID7", m->sid);
  // Ten characters, then the process id with at least five digits.
  char pid[32];
  // The precision pads with zeros: process id 42 gives "00042" and a msgId of 15 characters, while
  // 123456 is kept whole and gives 16.
  snprintf(pid, sizeof pid, "%.5d", static_cast<int>(getpid()));
  EXPECT_EQ(10 + strlen(pid), m->msgId.size());
  EXPECT_EQ(pid, m->msgId.substr(10));
  EXPECT_STREQ(m->msgId.c_str(), m->getmsgid());
  ASSERT_TRUE(m->body);
  EXPECT_EQ(m->msgId, m->body->msgId);
  EXPECT_EQ("SID7", m->body->sid);
  EXPECT_EQ(QV_Msg_Data::SOURCE_NONE, m->body->source);
  // Both ids end in the same process id, so the first ten characters must tell messages of one
  // process apart.
  EXPECT_NE(m->msgId, Message()->msgId);
}

// The last argument of the setters asks for replacement: an existing field of that name, in
// whatever case, gives way to the new one, which brings its own spelling of the name.
TEST_F(MessageTest, FieldsAddReplaceAndContinue) {
  MsgPtr m = Message();
  EXPECT_EQ(1, m->setHttpResHdrField("X-A", "a", false));
  EXPECT_EQ(1, m->setHttpResHdrField("Content-Length", "10", false));
  EXPECT_EQ(1, m->setHttpResHdrField("content-length", "20", true));
  EXPECT_EQ((header_list{{"X-A", "a"}, {"content-length", "20"}}), m->httpResHdr);

  // A continuation joins the last field of the list, whatever its name.
  EXPECT_EQ(1, m->setHttpResHdrField("", "0", false));
  // The pieces are joined with nothing between them: "20" and "0" give "200".
  EXPECT_EQ("200", m->httpResHdr.back().second);
  // With an empty list there is no field to continue, so the call returns 0, stores nothing and
  // logs an error.
  EXPECT_EQ(0, m->setHttpReqHdrField("", std::string("b"), false));
  EXPECT_TRUE(m->httpReqHdr.empty());
  EXPECT_TRUE(log.Contains("SID=SID7 setHdrField.MsgId=" + m->msgId + ". Error first field name is empty"));

  // The character-pointer forms reach the same lists.
  EXPECT_EQ(1, m->setIcapHdrField("Allow", "204", false));
  EXPECT_EQ(1, m->setIcapHdrField("allow", std::string("206"), true));
  EXPECT_EQ((header_list{{"allow", "206"}}), m->icapHdr);
  EXPECT_TRUE(log.Contains("setIcapHdrField.Add header name:'allow' val:'206' total fields:'1'"));
}

// The lookup returns the number of matching fields and hands out the value of the first. With no
// match it returns 0 and leaves the caller's string alone, so a caller must not take the string
// for a result without checking the count.
TEST_F(MessageTest, FieldLookupIgnoresCase) {
  MsgPtr m = Message();
  m->setHttpReqHdrField("Host", "a", false);
  m->setHttpReqHdrField("X-Other", "o", false);
  m->setHttpReqHdrField("host", "b", false);
  std::string value = "untouched";
  EXPECT_EQ(0, m->getFirstHttpReqHdrField("Missing", value));
  EXPECT_EQ("untouched", value);
  EXPECT_EQ(1, m->getFirstHttpReqHdrField("x-OTHER", value));
  EXPECT_EQ("o", value);
  EXPECT_EQ(2, m->getFirstHttpReqHdrField("HOST", value));
  EXPECT_EQ("a", value);
  EXPECT_TRUE(
      log.Contains("getFirstHdrField. MsgId=" + m->msgId + ". !!!Get hdr field with several lines. HOST"));
  // The three header lists are separate: a Host field of the HTTP request is not found among the
  // ICAP or HTTP response fields.
  EXPECT_EQ(0, m->getFirstIcapHdrField("Host", value));
  EXPECT_EQ(0, m->getFirstHttpResHdrField("Host", value));
}

TEST_F(MessageTest, SecretValuesStayOutOfTheLog) {
  MsgPtr m = Message();
  m->setHttpReqHdrField("Authorization", "Basic c2VjcmV0", false);
  // A continuation carries no name of its own, so whether it may be logged has to follow from the
  // field it joins, here Authorization.
  m->setHttpReqHdrField("", "Continued-Secret", false);
  m->setHttpReqHdrField("Cookie", "session=abc123", false);
  m->setHttpReqHdrField("Accept", "visible", false);
  EXPECT_EQ("Basic c2VjcmV0Continued-Secret", m->httpReqHdr[0].second);
  const std::string text = log.Text();
  EXPECT_EQ(std::string::npos, text.find("c2VjcmV0")) << text;
  EXPECT_EQ(std::string::npos, text.find("Continued-Secret")) << text;
  EXPECT_EQ(std::string::npos, text.find("abc123")) << text;
  // An ordinary value does reach the log. Without this check the test would also pass if no values
  // were logged at all.
  EXPECT_NE(std::string::npos, text.find("val:'visible'")) << text;
}

// Method names are matched with case. An unknown one is still stored as text and the call returns
// 1, but icapMethod keeps its earlier value: "GET" after ICAP_REQMOD leaves ICAP_REQMOD.
TEST_F(MessageTest, IcapFirstLines) {
  struct Case {
    const char* method;
    int32_t before;
    int32_t after;
  } cases[] = {
      {"RESPMOD", ICAP_NO_METHOD, ICAP_RESPMOD}, {"REQMOD", ICAP_NO_METHOD, ICAP_REQMOD},
      {"OPTIONS", ICAP_NO_METHOD, ICAP_OPTIONS}, {"reqmod", ICAP_NO_METHOD, ICAP_NO_METHOD},
      {"GET", ICAP_REQMOD, ICAP_REQMOD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    MsgPtr m = Message();
    m->icapMethod = c.before;
    // Set to the opposite of the default, so that the check below proves that the setter writes
    // it.
    m->isRequest = false;
    EXPECT_EQ(1, m->setIcapReqData({"/av/reqmod", "1.0", c.method}));
    EXPECT_EQ(c.after, m->icapMethod);
    EXPECT_TRUE(m->isRequest);
    EXPECT_EQ(c.method, m->icapReqData.method);
  }
  MsgPtr m = Message();
  EXPECT_EQ(1, m->setIcapResData({"204", "No Content", "1.0"}));
  EXPECT_FALSE(m->isRequest);
  std::string out;
  EXPECT_EQ(1, m->getIcapHdr(out, HDR_FIRST_LINE));
  EXPECT_EQ("ICAP/1.0 204 No Content\r\n", out);
  EXPECT_TRUE(log.Contains("setIcapResData.Add ICAP response data, status:'204' msg:'No Content' ver:'1.0'"));
}

// Offsets count bytes from the start of the encapsulated part, in the order request header,
// response header, body. Each part therefore begins where the lengths of those before it add up
// to.
TEST_F(MessageTest, SerialisedBlocksAndEncapsulatedOffsets) {
  MsgPtr get = GetRequest();
  ASSERT_EQ(1, get->normalizePartPosition());
  std::string out;
  ASSERT_EQ(1, get->getHttpReqHdr(out, HDR_ALL));
  EXPECT_EQ("GET /x HTTP/1.1\r\nHost: h\r\n\r\n", out);
  EXPECT_EQ(0, get->reqHdrOffset);
  EXPECT_EQ(28, get->bodyOffset);
  ASSERT_EQ(1, get->getIcapHdr(out, HDR_ALL));
  EXPECT_EQ(
      "REQMOD icap://proxy/av/reqmod ICAP/1.0\r\nHost: proxy\r\nEncapsulated: req-hdr=0, req-body=28\r\n\r\n",
      out);

  MsgPtr res = Message();
  res->setIcapResData({"200", "OK", "1.0"});
  res->httpResData = {"200", "OK", "1.1"};
  // The 5 is only a mark of presence. With no request header before it, normalizePartPosition must
  // move this header to 0.
  res->resHdrOffset = 5;
  res->setHttpResHdrField("Content-Type", "text/html", false);
  res->setHttpResHdrField("Server", "abcdefghijklmnopqr", false);
  res->bodyType = BODY_RES;
  ASSERT_EQ(1, res->getHttpResHdr(out, HDR_ALL));
  // 17 bytes of status line, 25 and 28 of fields and 2 of blank line; the body offset in the table
  // below is this sum.
  ASSERT_EQ(72u, out.size());

  MsgPtr both = GetRequest();
  both->httpResData = {"404", "Not Found", "1.0"};
  // Here the mark 1 must become 28, the length of the request header. The response header adds 24
  // + 2 bytes, so the body starts at 54.
  both->resHdrOffset = 1;
  both->bodyType = BODY_RES;

  MsgPtr bare = Message();
  bare->setIcapResData({"200", "OK", "1.0"});

  MsgPtr options = Message();
  options->setIcapResData({"200", "OK", "1.0"});
  options->bodyType = BODY_OPT;

  struct Case {
    const char* name;
    MsgPtr msg;
    const char* encapsulated;
  } cases[] = {
      {"request header and body", get, "Encapsulated: req-hdr=0, req-body=28"},
      {"response header only", res, "Encapsulated: res-hdr=0, res-body=72"},
      {"both headers", both, "Encapsulated: req-hdr=0, res-hdr=28, res-body=54"},
      {"no parts", bare, "Encapsulated: null-body=0"},
      {"options body", options, "Encapsulated: opt-body=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(1, c.msg->normalizePartPosition());
    std::string line;
    ASSERT_EQ(1, c.msg->getIcapEncapsulatedHdr(line));
    EXPECT_EQ(c.encapsulated, line);
    // Sizes agree with the serialised text.
    std::string block;
    // No size can be negative, so a getter that returned 1 without writing its result would be
    // caught.
    int64_t size = -5;
    ASSERT_EQ(1, c.msg->getIcapHdr(block, HDR_ALL));
    ASSERT_EQ(1, c.msg->getIcapHdrSize(size));
    EXPECT_EQ(static_cast<int64_t>(block.size()), size);
    // Encapsulated must be the last field: after it come only its own line end and the blank line,
    // four bytes together.
    EXPECT_EQ(block.size() - line.size() - 4, block.find(line));
    // A message without this part returns 0 and has no size to compare.
    if (c.msg->getHttpReqHdr(block, HDR_ALL) == 1) {
      ASSERT_EQ(1, c.msg->getHttpReqHdrSize(size));
      EXPECT_EQ(static_cast<int64_t>(block.size()), size);
    }
    if (c.msg->getHttpResHdr(block, HDR_ALL) == 1) {
      ASSERT_EQ(1, c.msg->getHttpResHdrSize(size));
      EXPECT_EQ(static_cast<int64_t>(block.size()), size);
    }
  }
}

TEST_F(MessageTest, SerialiserForms) {
  MsgPtr m = GetRequest();
  std::string out = "untouched";
  // Before the body position is known the ICAP block stops after its fields.
  EXPECT_EQ(0, m->getIcapHdr(out, HDR_ALL));
  EXPECT_EQ("REQMOD icap://proxy/av/reqmod ICAP/1.0\r\nHost: proxy\r\n", out);
  EXPECT_EQ(0, m->getIcapHdr(out, HDR_FIELDS));
  EXPECT_EQ("Host: proxy\r\n", out);
  m->normalizePartPosition();
  struct Case {
    int32_t form;
    const char* icap;
    const char* http_req;
  } cases[] = {
      {HDR_FIRST_LINE, "REQMOD icap://proxy/av/reqmod ICAP/1.0\r\n", "GET /x HTTP/1.1\r\n"},
      {HDR_FIELDS, "Host: proxy\r\nEncapsulated: req-hdr=0, req-body=28\r\n\r\n", "Host: h\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(1, m->getIcapHdr(out, c.form));
    EXPECT_EQ(c.icap, out);
    EXPECT_EQ(1, m->getHttpReqHdr(out, c.form));
    EXPECT_EQ(c.http_req, out);
  }
  out = "untouched";
  EXPECT_EQ(0, m->getHttpResHdr(out, HDR_ALL));
  EXPECT_EQ("untouched", out);

  m->httpResData = {"200", "OK", "1.1"};
  m->resHdrOffset = 0;
  m->setHttpResHdrField("A", "b", false);
  // No second normalizePartPosition call is needed, since an HTTP block holds no offsets.
  EXPECT_EQ(1, m->getHttpResHdr(out, HDR_ALL));
  EXPECT_EQ("HTTP/1.1 200 OK\r\nA: b\r\n\r\n", out);
}

// The offsets are set by hand and not normalized, which would recompute them from the short
// headers. Cut to 32 bits, they would print as 7 and 705032704.
TEST_F(MessageTest, OffsetsPastFourGigabytesAreWrittenWhole) {
  MsgPtr m = Message();
  m->bodyType = BODY_RES;
  m->bodyOffset = 5000000000LL;
  m->resHdrOffset = 4294967296LL + 7;
  std::string line;
  ASSERT_EQ(1, m->getIcapEncapsulatedHdr(line));
  EXPECT_EQ("Encapsulated: res-hdr=4294967303, res-body=5000000000", line);
}

// Deleting the HTTP request header removes the whole part, so the body moves to offset 0. Deleting
// the ICAP header drops its fields but keeps the first line.
TEST_F(MessageTest, DeletedPartsLeaveTheBlock) {
  MsgPtr m = GetRequest();
  m->setIcapHdrField("X-Client-IP", "1.2.3.4", false);
  EXPECT_EQ(1, m->deleteHttpReqHdr());
  std::string out = "untouched";
  EXPECT_EQ(0, m->getHttpReqHdr(out, HDR_ALL));
  EXPECT_EQ("untouched", out);
  int64_t size = 99;
  EXPECT_EQ(0, m->getHttpReqHdrSize(size));
  EXPECT_EQ(99, size);
  m->normalizePartPosition();
  ASSERT_EQ(1, m->getIcapEncapsulatedHdr(out));
  EXPECT_EQ("Encapsulated: req-body=0", out);
  EXPECT_EQ(1, m->deleteIcapHdr());
  EXPECT_TRUE(m->icapHdr.empty());
  EXPECT_EQ(1, m->getIcapHdr(out, HDR_FIRST_LINE));
  EXPECT_EQ("REQMOD icap://proxy/av/reqmod ICAP/1.0\r\n", out);
  m->resHdrOffset = 3;
  EXPECT_EQ(1, m->deleteHttpResHdr());
  EXPECT_EQ(-1, m->resHdrOffset);
}

// For RESPMOD the HTTP response is marked, for REQMOD the request; the other side stays as it was.
// Each Allow field goes from the ICAP header, whatever its case, and other methods change nothing.
TEST_F(MessageTest, NoCacheMarking) {
  struct Case {
    int32_t method;
    bool changes;
    bool response_side;
  } cases[] = {
      {ICAP_RESPMOD, true, true},
      {ICAP_REQMOD, true, false},
      {ICAP_OPTIONS, false, false},
      {ICAP_NO_METHOD, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    MsgPtr m = Message();
    m->icapMethod = c.method;
    m->setIcapHdrField("Allow", "204", false);
    m->setIcapHdrField("Preview", "0", false);
    m->setIcapHdrField("ALLOW", "trailers", false);
    for (int side = 0; side < 2; ++side) {
      header_list& list = side == 0 ? m->httpReqHdr : m->httpResHdr;
      // Both sides get the same list, so the one copy taken below serves to check either of them.
      list = {{"cache-control", "max-age=5"}, {"Expires", "0"}, {"PRAGMA", "x"}};
    }
    const header_list before_req = m->httpReqHdr;
    m->setNoCache();
    if (!c.changes) {
      EXPECT_EQ(3u, m->icapHdr.size());
      EXPECT_EQ(before_req, m->httpReqHdr);
      EXPECT_EQ(before_req, m->httpResHdr);
      continue;
    }
    EXPECT_EQ((header_list{{"Preview", "0"}}), m->icapHdr);
    const header_list expected = {
        {"Expires", "0"}, {"Cache-Control", "no-store, no-cache"}, {"Pragma", "no-cache"}};
    EXPECT_EQ(expected, c.response_side ? m->httpResHdr : m->httpReqHdr);
    EXPECT_EQ(before_req, c.response_side ? m->httpReqHdr : m->httpResHdr);
  }
}

// The call strips the scheme from the text it is given and splits the remainder. The host keeps
// its port, the path its query, and a backslash starts a path as a slash does. A "://" after the
// first slash is no scheme, and the first "@" ends the user.
TEST_F(MessageTest, ParseUri) {
  struct Case {
    std::string text;
    std::string rest, scheme, host, user, path;
  } cases[] = {
      {"http://u@h:80/p?q", "u@h:80/p?q", "http://", "h:80", "u", "/p?q"},
      {"h.example", "h.example", "", "h.example", "", ""},
      {"h/a://b", "h/a://b", "", "h", "", "/a://b"},
      {"ftp://h\\x", "h\\x", "ftp://", "h", "", "\\x"},
      {"a@b@c", "a@b@c", "", "b@c", "a", ""},
  };
  MsgPtr m = Message();
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    uri_info_struct info;
    // parseUri changes its argument, so it works on a copy.
    std::string text = c.text;
    EXPECT_EQ(1, m->parseUri(text, info));
    EXPECT_EQ(c.rest, text);
    EXPECT_EQ(c.scheme, info.scheme);
    EXPECT_EQ(c.host, info.host);
    EXPECT_EQ(c.user, info.user);
    EXPECT_EQ(c.path, info.path);
  }
}

TEST_F(MessageTest, FullUri) {
  struct Case {
    const char* host;
    const char* uri;
    const char* url;
  } cases[] = {
      {"h", "/a", "h/a"},
      {"h", "a", "h/a"},
      {"h", "h/a", "h/a"},
      {"h", "/h", "h/h"},
      {"u@h:8080", "/x", "h:8080/x"},
      {"http://h", "/x", "http://h/x"},
      {"other", "http://h/x", "http://h/x"},
      {"other", "ftp://h/x", "ftp://h/x"},
      {"h", "HTTP://z/x", "h/HTTP://z/x"},
      {"h.example", "/index.html", "h.example/index.html"},
  };
  MsgPtr m = Message();
  for (const Case& c : cases) EXPECT_EQ(c.url, m->createFullUri(c.host, c.uri)) << c.host << " " << c.uri;
}

// A value is used only if its field occurs once. Two Host fields leave the bare URI as the URL,
// and two client address fields give "-", as does none.
TEST_F(MessageTest, UrlAndClientAddress) {
  MsgPtr one = GetRequest();
  one->setIcapHdrField("X-Client-IP", "10.0.0.1", false);
  one->genAvInfo();
  EXPECT_EQ("h/x", one->url);
  EXPECT_EQ("10.0.0.1", one->clientIp);

  MsgPtr two = GetRequest();
  two->setHttpReqHdrField("HOST", "other", false);
  two->setIcapHdrField("X-Client-IP", "10.0.0.1", false);
  two->setIcapHdrField("x-client-ip", "10.0.0.2", false);
  two->genAvInfo();
  EXPECT_EQ("/x", two->url);
  EXPECT_EQ("-", two->clientIp);

  MsgPtr respmod = Message();
  respmod->setIcapReqData({"/av/respmod", "1.0", "RESPMOD"});
  respmod->httpResData = {"200", "OK", "1.1"};
  respmod->resHdrOffset = 0;
  respmod->setIcapHdrField("X-Client-IP", "192.0.2.9", false);
  // Without a request header there is nothing to build a URL from, so one set earlier must survive
  // genAvInfo.
  respmod->url = "kept";
  respmod->genAvInfo();
  EXPECT_EQ("kept", respmod->url);
  EXPECT_EQ("192.0.2.9", respmod->clientIp);
  EXPECT_TRUE(log.Contains("genUrl.MsgId=" + respmod->msgId + ". Can't gen url, request header is absent"));

  MsgPtr none = Message();
  none->genIp();
  EXPECT_EQ("-", none->clientIp);
  EXPECT_TRUE(log.Contains("genIp.Can't gen ip, X-Client-IP field is absent"));
}

// Copy construction takes over the service as well. Assignment keeps the target's own sid, service
// and log, and takes the id, header data and body from the source.
TEST_F(MessageTest, CopiesShareTheBody) {
  MsgPtr source = GetRequest();
  source->service = SERVICE_REQMOD;
  QV_ICAP_Message copy(*source);
  EXPECT_EQ(source->body, copy.body);
  EXPECT_EQ(source->msgId, copy.msgId);
  EXPECT_EQ(source->httpReqHdr, copy.httpReqHdr);
  EXPECT_EQ(SERVICE_REQMOD, copy.service);
  source->body->source = QV_Msg_Data::SOURCE_OBJECT;
  source->body->bodyObject.reset(new QV_Object_Stream(log.log(), "sb", source->msgId, "SID7"));
  // Set through the source after the copy was made, so the copy can see it only through the shared
  // body.
  source->body->bodyObject->setAvStatus(IcapServer::AV_STATUS_DELETED, "x");
  EXPECT_EQ(IcapServer::AV_STATUS_DELETED, copy.body->getAvStatus());

  QV_ICAP_Message target(boost::shared_ptr<MoxLog>(), "OTHER");
  target.service = SERVICE_RESPMOD;
  target = *source;
  EXPECT_EQ("OTHER", target.sid);
  EXPECT_EQ(SERVICE_RESPMOD, target.service);
  EXPECT_FALSE(target.log);
  EXPECT_EQ(source->msgId, target.msgId);
  EXPECT_EQ(source->body, target.body);
  EXPECT_EQ(source->icapReqData.uri, target.icapReqData.uri);
  EXPECT_EQ(source->bodyType, target.bodyType);
  EXPECT_EQ(source->icapMethod, target.icapMethod);
}

// Clearing the receive state resets the preview, complete, filtered and body-started marks but
// keeps isError, so an error is not forgotten with them.
TEST_F(MessageTest, ReceiveStatusAndDeletionTrace) {
  std::string id;
  {
    MsgPtr m = Message();
    // Kept outside the block, because the message is gone by the time the log is searched for its
    // id.
    id = m->msgId;
    m->isPreview = m->isComplete = m->isFiltered = true;
    m->bodyStarted = 1;
    m->isError = true;
    m->clearMsgReciveStatus();
    EXPECT_FALSE(m->isPreview || m->isComplete || m->isFiltered);
    EXPECT_EQ(0, m->bodyStarted);
    EXPECT_TRUE(m->isError);
  }
  // The end of the block dropped the last reference, which deletes the message and, as no copy
  // shares it, its body.
  EXPECT_TRUE(log.Contains("SID=SID7 QV_ICAP_Message.Delete message. MsgId=" + id));
  EXPECT_TRUE(log.Contains("SID=SID7 QV_Msg_Data. deleted"));
}

}  // namespace
}  // namespace ICAP_Parser
