// sign_check_file over the engine's file layer, and the signing tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
  // An empty file signs to a lone record, which verifies.
  testsupport::WriteFile(dir.file("empty"), "");
  ASSERT_TRUE(signtool::SignFile(signtest::ProjectKey(), dir.file("empty"), error)) << error;
  EXPECT_EQ(testsupport::ReadFile(dir.file("empty")).size(), 64u);
  EXPECT_EQ(sign_check_file(io, dir.file("empty").c_str(), 1, nullptr, 0, 0), 0);
  moxfio_Release(io);
}

TEST(SignTools, KeyGeneratorAndSignerFromTheCommandLine) {
  testsupport::TempDir dir;
  const std::string tools = testsupport::BinaryDir() + "/engine/tools/";
  const std::string run = testsupport::RunProgramScript() + " ";
  ASSERT_EQ(testsupport::RunCommand(run + tools + "vantor-keygen --name 'Command Line Signer Key' " +
                                    dir.file("signer.key") + " " + dir.file("signer.pub") + " > " +
                                    dir.file("text")),
            0);
  std::string public_key = testsupport::ReadFile(dir.file("signer.pub"));
  std::string text = testsupport::ReadFile(dir.file("text"));
  ASSERT_EQ(text.substr(0, 4), "0001");
  text.resize(text.size() - 1);  // the line end
  testsupport::WriteFile(dir.file("data"), "data to sign");
  ASSERT_EQ(testsupport::RunCommand(run + tools + "vantor-sign -k " + dir.file("signer.key") + " " + dir.file("data")),
            0);
  std::string signed_text = testsupport::ReadFile(dir.file("data"));
  std::vector<uint8_t> file(signed_text.begin(), signed_text.end());
  const void* raw[] = {public_key.data()};
  const void* as_text[] = {text.c_str()};
  EXPECT_EQ(signtest::Check(file, 0, raw, 1), 0);
  EXPECT_EQ(signtest::Check(file, 0, as_text, 1), 0);
  EXPECT_EQ(signtest::Check(file), SIGN_ERR_NO_RECORD) << "not the built-in signer";
  EXPECT_NE(testsupport::RunCommand(run + tools + "vantor-sign -k " + dir.file("data") + " " + dir.file("data") +
                                    " 2>/dev/null"),
            0)
      << "not a private key";
}

// A tool started without a controlling terminal (a session leader, as from a
// daemon) and handed a terminal as its key file: the read finds no key, and
// the terminal does not become the tool's controlling terminal, whose hangup
// would end it.
TEST(SignTools, KeyReaderNeverTakesATerminalAsControllingTerminal) {
  enum { kFine = 0, kTaken = 1, kKeyRead = 2, kNoTerminal = 3 };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // a child stuck on the terminal is ended, not waited for
    if (setsid() < 0) _exit(kNoTerminal);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
      _exit(kNoTerminal);
    }
    const std::string terminal = ptsname(master);
    // An end of input waiting on the terminal ends the read.
    if (write(master, "\x04", 1) != 1) _exit(kNoTerminal);
    signtool::PrivateKey key;
    std::string error;
    if (signtool::ReadPrivateKeyFile(terminal, key, error)) _exit(kKeyRead);
    const int controlling = open("/dev/tty", O_RDWR | O_NOCTTY);
    _exit(controlling >= 0 ? kTaken : kFine);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoTerminal) GTEST_SKIP() << "no session of its own or no pseudo-terminal here";
  EXPECT_EQ(WEXITSTATUS(status), kFine) << "1: the terminal became the controlling terminal; 2: a key was read";
}
