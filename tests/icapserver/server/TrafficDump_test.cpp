/*
 * Checks a filter that overwrites the values of certain header fields with asterisks, one for each
 * character, and leaves spaces and line ends in place. A TrafficDump carries its position in the
 * text from one Mask call to the next, so every run starts with a new object.
 */
#include "icapserver/server/TrafficDump.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// For example "id=42; k=v" becomes "****** ***". The binary case passes its length because a plain
// literal would end at the leading zero byte.
const Case kCases[] = {
    {"cookie", "Host: a\r\nCookie: id=42; k=v\r\n\r\n", "Host: a\r\nCookie: ****** ***\r\n\r\n"},
    {"authorization any case", "authorization: Basic dXNlcg==\n", "authorization: ***** ********\n"},
    {"proxy authorization", "Proxy-Authorization: Digest x\r\n", "Proxy-Authorization: ****** *\r\n"},
    {"set-cookie and user", "Set-Cookie: s=1\r\nX-Authenticated-User: bob\r\n",
     "Set-Cookie: ***\r\nX-Authenticated-User: ***\r\n"},
    {"continuation of a secret field", "Cookie: a=1\r\n b=2\r\nVia: x\r\n", "Cookie: ***\r\n ***\r\nVia: x\r\n"},
    {"similar names stay", "X-Cookie: a\r\nCookies: b\r\nAuthorization-Hint: c\r\n",
     "X-Cookie: a\r\nCookies: b\r\nAuthorization-Hint: c\r\n"},
    {"body after the header block", "Cookie: a\r\n\r\n b: c\r\nCookie: d\r\n", "Cookie: *\r\n\r\n b: c\r\nCookie: *\r\n"},
    {"binary without line ends", std::string("\0\x01Cookie\xff:", 10), std::string("\0\x01Cookie\xff:", 10)},
};

// However the stream is cut into blocks, the dump is the same.
TEST(TrafficDumpTest, MasksSecretValuesAtEverySplit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      IcapServer::TrafficDump whole;
      EXPECT_EQ(c.out, whole.Mask(c.in.data(), c.in.size()));
    }
    // Both pieces are non-empty, and the cut also falls inside names, values and line ends. No
    // call closes the stream, so Mask may hold nothing back.
    for (size_t cut = 1; cut < c.in.size(); ++cut) {
      IcapServer::TrafficDump split;
      std::string got = split.Mask(c.in.data(), cut);
      got += split.Mask(c.in.data() + cut, c.in.size() - cut);
      ASSERT_EQ(c.out, got) << "cut at " << cut;
    }
    IcapServer::TrafficDump bytewise;
    std::string got;
    for (char byte : c.in) got += bytewise.Mask(&byte, 1);
    EXPECT_EQ(c.out, got);
  }
}

}  // namespace
