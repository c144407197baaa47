// sign_check_file over the engine's file layer, and the signing tool.
#include <gtest/gtest.h>

#include "engine/sign/SignFile.h"
#include "tests/engine/sign/SignTestSupport.h"
#include "tests/support/TestSupport.h"

TEST(SignFile, ChecksFilesThroughTheFileLayer) {
  testsupport::TempDir dir;
  TMoxFileIO* io = moxfio_Create();
  ASSERT_NE(io, nullptr);
  std::vector<uint8_t> data(3 * kSignReadPiece, 'q');
  std::vector<uint8_t> file = signtest::Signed(data, signtest::ProjectKey());
  testsupport::WriteFile(dir.file("good"), std::string(file.begin(), file.end()));
  EXPECT_EQ(sign_check_file(io, dir.file("good").c_str(), 1, nullptr, 0, 0), 0);
  file[5] ^= 1;
  testsupport::WriteFile(dir.file("bad"), std::string(file.begin(), file.end()));
  EXPECT_EQ(sign_check_file(io, dir.file("bad").c_str(), 1, nullptr, 0, 0), SIGN_ERR_BAD_SIGNATURE);
  EXPECT_EQ(sign_check_file(io, dir.file("missing").c_str(), 1, nullptr, 0, 0), SIGN_ERR_OPEN);
  EXPECT_EQ(sign_check_file(io, dir.file("good").c_str(), 0, nullptr, 0, 0), SIGN_ERR_NO_KEY);
  // The file tool signs in place; a second signer adds a second record.
  testsupport::WriteFile(dir.file("tool"), "some data\n");
  std::string error;
  ASSERT_TRUE(signtool::SignFile(signtest::ProjectKey(), dir.file("tool"), error)) << error;
  EXPECT_EQ(testsupport::ReadFile(dir.file("tool")).size(), 10u + 64u);
  EXPECT_EQ(sign_check_file(io, dir.file("tool").c_str(), 1, nullptr, 0, 0), 0);
  moxfio_Release(io);
}
