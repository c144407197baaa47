/*
 * Checks, without any network, the pieces that facilities share: error texts, the printed form of
 * proxy and file records, the decision to resume, and the writing of received blocks. The resume
 * test carries one request record through all its steps, so each step depends on the state left by
 * the one before.
 */
#include "updater/core/NetFacility.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace {

TEST(NetFacilityTest, ErrorTexts) {
  // Texts are compared letter for letter, spelling included. Codes without a text, such as 34 and
  // -1, give a general text with the number.
  EXPECT_EQ("No error", GetFacilityErrorText(0));
  EXPECT_EQ("Can not connect to HTTP proxy server", GetFacilityErrorText(24));
  EXPECT_EQ("unkown Helmdesk transport receive operation error", GetFacilityErrorText(33));
  EXPECT_EQ("unknow network facility error 34", GetFacilityErrorText(34));
  EXPECT_EQ("unknow network facility error -1", GetFacilityErrorText(-1));
}

TEST(NetFacilityTest, RecordTextsNeverShowThePassword) {
  CNetProxyInfo proxy;
  EXPECT_EQ("type proxy type is not defined, server , address 0.0.0.0:0, user ", proxy.ToString());
  proxy.kind = kProxyHttp;
  proxy.host = "localhost";
  // inet_addr returns network byte order, while the port is a plain host-order number.
  proxy.address = inet_addr("127.0.0.1");
  proxy.port = 3128;
  proxy.user = "alice";
  proxy.password = "s3cret";
  // Equality of the whole text proves that the password set above is not printed.
  EXPECT_EQ("type HTTP proxy, server localhost, address 127.0.0.1:3128, user alice", proxy.ToString());
  proxy.kind = 7;
  EXPECT_EQ(0u, proxy.ToString().find("type unknown proxy type 7, "));

  CNetFileInfo file;
  file.remoteFolder = "/bases/";
  file.remoteName = "a.avc";
  file.localFolder = "/tmp/x/";
  file.localName = "a.avc";
  EXPECT_EQ("local path /tmp/x/a.avc, remote path /bases/a.avc, regetting 0(position 0)", file.ToString());
}

class TestFacility : public CNetFacility {
 public:
  // Exists so that WriteData can be called on an object; GetFile is never used here.
  TestFacility() : CNetFacility(nullptr) {}
  int GetFile(const CNetSourceInfo&, const CNetProxyInfo&, CNetFileInfo&) override { return kFacNoError; }
};

TEST(NetFacilityTest, ResumeAndWriteData) {
  testsupport::TempDir dir;
  CNetFileInfo request;
  request.localFolder = dir.path() + "/";
  request.localName = "part.avc";
  request.regetting = true;
  // A stale value, so that the reset to 0 can be seen.
  request.position = 9;
  request.PrepareResume();  // missing target
  EXPECT_FALSE(request.regetting);
  EXPECT_EQ(0, request.position);
  testsupport::WriteFile(dir.file("part.avc"), "");
  request.PrepareResume();  // empty target
  EXPECT_FALSE(request.regetting);
  testsupport::WriteFile(dir.file("part.avc"), "12345");
  request.PrepareResume();
  EXPECT_TRUE(request.regetting);
  EXPECT_EQ(5, request.position);

  TestFacility facility;
  FILE* file = nullptr;
  // The first call opens the file and stores the handle, later calls go on with it, and the caller
  // closes it: "12345", "678" and "9" join up.
  EXPECT_EQ(kFacNoError, facility.WriteData("678", 3, &file, request));  // appends when resuming
  EXPECT_EQ(kFacNoError, facility.WriteData("9", 1, &file, request));
  EXPECT_EQ(kFacNoError, facility.WriteData("", 0, &file, request));
  fclose(file);
  EXPECT_EQ("123456789", testsupport::ReadFile(dir.file("part.avc")));

  request.regetting = false;
  // Must be null again, since the old handle is closed and only a null one makes WriteData open
  // the file.
  file = nullptr;
  EXPECT_EQ(kFacNoError, facility.WriteData("new", 3, &file, request));  // truncates on the first block
  fclose(file);
  EXPECT_EQ("new", testsupport::ReadFile(dir.file("part.avc")));

  EXPECT_EQ(kFacInternalError, facility.WriteData(nullptr, 1, &file, request));
  EXPECT_EQ(kFacInternalError, facility.WriteData("x", 1, nullptr, request));
  request.localFolder = dir.file("missing") + "/";
  file = nullptr;
  EXPECT_EQ(kFacFileOperationFailed, facility.WriteData("x", 1, &file, request));
  // After a failed open the caller has nothing to close.
  EXPECT_EQ(nullptr, file);
}

}  // namespace
