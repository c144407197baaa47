/*
 * Tests an adapter that stands between an object engine and one ICAP transaction: a verdict given
 * to it lands in the object stream and may wake the connection, while the getters hand out details
 * of the message and the stream. The fixture builds the message, stream and callbacks, and the
 * tests lay adapters over them. Results are therefore checked on those shared objects, mostly not
 * through the adapter itself. One test drops the fixture's references to show that the adapter
 * alone keeps the message and stream alive.
 */
#include "icapserver/server/QV_Object_Adapter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <string>

#include "icapserver/icap/InteractionCallbacks.h"
#include "icapserver/icap/QV_ICAP_Message.h"
#include "icapserver/icap/QV_Object_Stream.h"
#include "tests/icapserver/icap/IcapTestLog.h"

namespace ICAP_Parser {
namespace {

// Counts the wake-ups of the connection; after ResetParser it ignores them,
// as the connection's own callbacks do once the connection is gone.
class RecordingCallbacks : public InteractionCallbacks {
 public:
  void CheckFile(const boost::shared_ptr<QV_ICAP_Message>&, const boost::shared_ptr<QV_Object_Stream>&) override {}
  // A call after ResetParser leaves the count as it was, so a count of 0 then means that no
  // wake-up took effect, not that nobody called.
  void statusChanged() override {
    if (attached) ++wakeups;
  }
  void ResetParser() override { attached = false; }
  bool isFiltered(FilteringData&, int64_t&) override { return false; }
  void FilterFile(const boost::shared_ptr<QV_ICAP_Message>&, const boost::shared_ptr<QV_Object_Stream>&) override {}

  bool attached = true;
  int wakeups = 0;
};

class ObjectAdapterTest : public ::testing::Test {
 protected:
  ObjectAdapterTest() {
    // Must come before the stream is made, because the stream's file is expected inside the folder
    // that TMP names.
    setenv("TMP", dir.path().c_str(), 1);
    message = boost::make_shared<QV_ICAP_Message>(log.log(), "SID");
    message->isRequest = true;
    message->icapMethod = ICAP_RESPMOD;
    message->icapReqData.method = "RESPMOD";
    message->url = "http://example.test/file.zip";
    message->clientIp = "10.0.0.1";
    message->resHdrOffset = 0;
    body = boost::make_shared<QV_Object_Stream>(log.log(), "sb", message->msgId, "SID");
    callbacks = boost::make_shared<RecordingCallbacks>();
  }
  // The variable belongs to the whole process and would otherwise reach the next test. This runs
  // before the members are destroyed.
  ~ObjectAdapterTest() override { unsetenv("TMP"); }

  // Each call gives a new adapter over the same three objects. One used as a temporary is gone at
  // the end of its statement, yet what it wrote stays in `body`.
  boost::shared_ptr<QV_Object_Adapter> Adapter() {
    return boost::make_shared<QV_Object_Adapter>(message, body, callbacks, log.log());
  }

  // Members are destroyed in reverse order, so the folder goes last, after the stream whose file
  // lies in it, and the log outlives the message and stream that were given it.
  testsupport::TempDir dir;
  icaptest::TestLog log{13};
  boost::shared_ptr<QV_ICAP_Message> message;
  boost::shared_ptr<QV_Object_Stream> body;
  boost::shared_ptr<RecordingCallbacks> callbacks;
};

TEST_F(ObjectAdapterTest, OnlyFinalStatusesWakeTheConnection) {
  struct Case {
    IcapServer::AvObjectStatus status;
    const char* reply;
    int wakeups;
  } cases[] = {
      {IcapServer::AV_STATUS_NONE, nullptr, 0},
      {IcapServer::AV_STATUS_CHECKING, nullptr, 0},
      {IcapServer::AV_STATUS_CHANGED, nullptr, 1},
      {IcapServer::AV_STATUS_PASSED, nullptr, 1},
      {IcapServer::AV_STATUS_DELETED, "<html>blocked</html>", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The old text makes the null replies testable: "old" has to become "". In the AV_STATUS_NONE
    // row the status does not change, so only the text shows that the call arrived.
    body->setAvStatus(IcapServer::AV_STATUS_NONE, "old");
    callbacks->wakeups = 0;
    Adapter()->setAvStatus(c.status, c.reply);
    EXPECT_EQ(c.status, body->getAvStatus());
    EXPECT_EQ(c.reply != nullptr ? c.reply : "", body->getAvMessage());
    EXPECT_EQ(c.wakeups, callbacks->wakeups);
  }
}

TEST_F(ObjectAdapterTest, ResultAfterTheConnectionWentIsOnlyRecorded) {
  boost::shared_ptr<QV_Object_Adapter> adapter = Adapter();
  // Weak pointers watch the two objects without owning them, so after the resets below only the
  // adapter's references can keep them alive.
  boost::weak_ptr<QV_ICAP_Message> weak_message = message;
  boost::weak_ptr<QV_Object_Stream> weak_body = body;
  const std::string file = body->getFileName();
  // The connection closes: its callbacks detach and it lets go of the
  // message and body; the adapter keeps them, and the body's file.
  callbacks->ResetParser();
  message.reset();
  body.reset();
  // An ASSERT, because the lock() calls below would give null pointers if the stream were gone.
  ASSERT_FALSE(weak_body.expired());
  EXPECT_TRUE(testsupport::FileExists(file));

  adapter->setAvStatus(IcapServer::AV_STATUS_DELETED, "page");
  EXPECT_EQ(0, callbacks->wakeups);
  EXPECT_EQ(IcapServer::AV_STATUS_DELETED, weak_body.lock()->getAvStatus());
  EXPECT_EQ("page", weak_body.lock()->getAvMessage());

  // Copied while the message still exists; the log line that holds it is checked after the message
  // is gone.
  const std::string id = weak_message.lock()->msgId;
  // Drops the last owner, which has to destroy the message and stream and remove the file.
  adapter.reset();
  EXPECT_TRUE(weak_body.expired());
  EXPECT_TRUE(weak_message.expired());
  EXPECT_FALSE(testsupport::FileExists(file));
  EXPECT_TRUE(log.Contains("QV_Object_Adapter. Delete object. MsgID: " + id));
}

TEST_F(ObjectAdapterTest, WhatTheObjectEngineReads) {
  boost::shared_ptr<QV_Object_Adapter> adapter = Adapter();
  EXPECT_EQ(body->getFileName(), adapter->getFileName());
  EXPECT_EQ(0u, adapter->getFileName().find(dir.path() + "/"));
  EXPECT_EQ("10.0.0.1", adapter->getIP());
  EXPECT_EQ("RESPMOD", adapter->getMethod());
  EXPECT_EQ("http://example.test/file.zip", adapter->getUrl());
  EXPECT_TRUE(adapter->isChangable());
  // The flag is looked up in the stream at each call, so a change made after the adapter was built
  // shows at once, unlike the URL below.
  body->setChangable(false);
  EXPECT_FALSE(adapter->isChangable());

  // The URL is read once; later changes to the message do not show.
  message->url = "http://other.test/";
  EXPECT_EQ("http://example.test/file.zip", adapter->getUrl());

  // An ICAP response taken as input has no method.
  message->isRequest = false;
  EXPECT_EQ("", adapter->getMethod());

  adapter->setNoCache();
  std::string value;
  // Read back from the message itself, which shows that setNoCache changed the shared response
  // header.
  EXPECT_EQ(1, message->getFirstHttpResHdrField("Cache-Control", value));
  EXPECT_EQ("no-store, no-cache", value);
}

TEST_F(ObjectAdapterTest, FilePartsCarryTheirLabelInTheUrl) {
  struct Case {
    const char* message_url;
    const char* label;
    const char* url;
  } cases[] = {
      {"http://example.test/upload", "", "http://example.test/upload"},
      {"http://example.test/upload", "report.pdf", "http://example.test/upload|report.pdf"},
      // Without an HTTP request header the message has no URL.
      {"", "report.pdf", "|report.pdf"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    message->url = c.message_url;
    body->setPartLabel(c.label);
    // A new adapter for each case, since one that has read its URL keeps it. The bar depends on
    // the label alone: an empty label adds none, an empty URL still gets one.
    EXPECT_EQ(c.url, Adapter()->getUrl());
  }
}

}  // namespace
}  // namespace ICAP_Parser
