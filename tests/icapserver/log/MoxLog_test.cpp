/*
 * Exercises the logger by writing to files in temporary directories and comparing their exact
 * contents: stamps, level filtering, truncation, buffering, reopening and raw bytes. A logger
 * named "syslog" is tested apart, in a child with its own /dev, where a bound datagram socket
 * catches what would go to the system log. Level 0 passes with the default settings, so several
 * tests write FATAL without setting a report level.
 */
#include "icapserver/log/MoxLog.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "tests/support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::ReadLines;
using testsupport::TempDir;

namespace {

const int kDaemon = LOG_DAEMON;

TEST(MoxLogTest, LettersFollowLevels) {
  struct Case {
    uint32_t level;
    char letter;
  } cases[] = {{0, 'F'}, {1, 'E'}, {2, 'W'},  {3, 'I'},  {4, 'A'},   {5, 'D'},
               {8, 'D'}, {9, 'D'}, {13, 'D'}, {14, 'D'}, {1000, 'D'}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.letter, MoxLog::LetterOf(c.level)) << "level " << c.level;
  }
}

TEST(MoxLogTest, FileLinesHaveStampLetterAndText) {
  TempDir dir;
  const std::string path = dir.file("report.log");
  MoxLog log("icapserver", path, kDaemon);
  log.SetReportLevel(13);
  for (uint32_t level : {0u, 1u, 2u, 3u, 4u, 9u, 10u, 11u, 12u, 13u}) {
    log.PutLog(true, static_cast<MoxLog::Mask>(level), "message %u", level);
  }
  std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(10u, lines.size());
  const std::regex stamp(R"(\[(\d\d)-(\d\d)-(\d{4}) (\d\d):(\d\d):(\d\d) ([FEWIAD])\] message (\d+))");
  // One letter for each level written above, in order: 0 to 4 give FEWIA, 9 to 13 give five times
  // D.
  const char letters[] = "FEWIADDDDD";
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
    EXPECT_EQ(std::string(1, letters[i]), m[7].str()) << lines[i];
  }
}

TEST(MoxLogTest, ReportLevelFiltersMessages) {
  struct Case {
    uint32_t report_level;
    std::vector<uint32_t> written;
  } cases[] = {
      {0, {0}},
      {4, {0, 1, 2, 3, 4}},
      {9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    MoxLog log("icapserver", dir.file("r.log"), kDaemon);
    log.SetReportLevel(c.report_level);
    for (uint32_t level = 0; level <= 13; ++level) {
      log.PutLog(false, static_cast<MoxLog::Mask>(level), "%u", level);
    }
    std::vector<std::string> expected;
    for (uint32_t level : c.written) expected.push_back(std::to_string(level));
    std::vector<std::string> lines = testsupport::FileExists(dir.file("r.log")) ? ReadLines(dir.file("r.log"))
                                                                                : std::vector<std::string>();
    EXPECT_EQ(expected, lines) << "report level " << c.report_level;
  }
}

TEST(MoxLogTest, DefaultConstructedLogWritesNothing) {
  TempDir dir;
  // Works from an empty directory, so a file made under a relative name would be seen by the
  // listing below, which includes dot files.
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  MoxLog log;
  log.SetReportLevel(13);
  log.PutLog(true, MoxLog::FATAL, "x");
  log.PutLog(true, "x");
  log.PutBin(MoxLog::FATAL, "p", "data", 4);
  ASSERT_EQ(0, chdir("/"));
  EXPECT_TRUE(testsupport::RunCommand("test -z \"$(ls -A " + dir.path() + ")\"") == 0);
}

TEST(MoxLogTest, LongTextIsCutAt1022Characters) {
  TempDir dir;
  MoxLog log("icapserver", dir.file("r.log"), kDaemon);
  std::string text(2000, 'x');
  log.PutLog(false, MoxLog::FATAL, "%s", text.c_str());
  // The limit counts the text without its newline: 2000 characters become 1022 plus the line end,
  // 1023 bytes in the file.
  EXPECT_EQ(std::string(1022, 'x') + "\n", ReadFile(dir.file("r.log")));
}

TEST(MoxLogTest, EmptyFormatsGiveBareStamp) {
  TempDir dir;
  MoxLog log("icapserver", dir.file("r.log"), kDaemon);
  log.SetReportLevel(3);
  log.SetDateTimeFormat("", "");
  log.PutLog(true, MoxLog::INFO, "x");
  // Empty formats remove the date and time but not the two blanks around the time, hence two
  // spaces before the letter.
  EXPECT_EQ("[  I] x\n", ReadFile(dir.file("r.log")));
}

TEST(MoxLogTest, ConstructorWithFormatsAppliesDefaultsForEmptyOnes) {
  TempDir dir;
  // Here an empty time format means the default hh:mm:ss, unlike SetDateTimeFormat, which takes an
  // empty string literally.
  MoxLog log("icapserver", dir.file("r.log"), "%Y", "", kDaemon);
  log.PutLog(true, MoxLog::FATAL, "y");
  std::string line = ReadFile(dir.file("r.log"));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4} \d\d:\d\d:\d\d F\] y\n)"))) << line;
}

TEST(MoxLogTest, UnlevelledLineHasNoBlankAfterStamp) {
  TempDir dir;
  MoxLog log("icapserver", dir.file("r.log"), "%Y", "%H", kDaemon);
  log.PutLog(true, "started");
  log.PutLog(false, "plain");
  std::vector<std::string> lines = ReadLines(dir.file("r.log"));
  ASSERT_EQ(2u, lines.size());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d{4} \d\d\]started)"))) << lines[0];
  EXPECT_EQ("plain", lines[1]);
}

TEST(MoxLogTest, SyslogNameIsExactMatchOnly) {
  for (const char* name : {"SYSLOG", "syslog ", "Syslog"}) {
    TempDir dir;
    // These names count as file names, and relative ones, so the test works inside the temporary
    // directory and leaves it again at the end.
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    {
      MoxLog log("icapserver", name, kDaemon);
      EXPECT_FALSE(log.IsSyslog()) << name;
      log.PutLog(false, MoxLog::FATAL, "to file");
    }
    EXPECT_EQ("to file\n", ReadFile(dir.file(name))) << name;
    ASSERT_EQ(0, chdir("/"));
  }
}

TEST(MoxLogTest, UnopenableFileLosesMessageAndRetries) {
  TempDir dir;
  const std::string sub = dir.file("later");
  // The parent directory does not exist yet, so the open fails. The first message is gone for
  // good; the next call tries to open again and succeeds after the mkdir.
  MoxLog log("icapserver", sub + "/r.log", kDaemon);
  log.PutLog(false, MoxLog::FATAL, "lost");
  ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
  log.PutLog(false, MoxLog::FATAL, "kept");
  EXPECT_EQ("kept\n", ReadFile(sub + "/r.log"));
}

TEST(MoxLogTest, ReopenFollowsTheConfiguredName) {
  TempDir dir;
  const std::string path = dir.file("r.log");
  MoxLog log("icapserver", path, kDaemon);
  log.PutLog(false, MoxLog::FATAL, "one");
  ASSERT_EQ(0, rename(path.c_str(), dir.file("r.log.1").c_str()));
  log.PutLog(false, MoxLog::FATAL, "two");  // still the moved file
  // The flag does nothing by itself: the next PutLog acts on it, opens the configured name afresh
  // and clears it.
  log.reopen = true;
  log.PutLog(false, MoxLog::FATAL, "three");
  EXPECT_FALSE(log.reopen);
  EXPECT_EQ("one\ntwo\n", ReadFile(dir.file("r.log.1")));
  EXPECT_EQ("three\n", ReadFile(path));
}

TEST(MoxLogTest, BufferedLogFlushesOnlyAtClose) {
  TempDir dir;
  const std::string path = dir.file("r.log");
  {
    MoxLog log("icapserver", path, kDaemon);
    log.buffered = true;
    log.PutLog(false, MoxLog::FATAL, "held");
    EXPECT_EQ("", ReadFile(path));
  }
  EXPECT_EQ("held\n", ReadFile(path));
}

TEST(MoxLogTest, PutBinAppendsRawBytes) {
  TempDir dir;
  const std::string path = dir.file("r.log");
  MoxLog log("icapserver", path, kDaemon);
  log.SetReportLevel(11);
  const char data[] = {'a', '\0', 'b', '\n'};
  log.PutBin(MoxLog::DEBUG2, "PROCESS pid = 7 ", data, sizeof data);
  log.PutBin(MoxLog::DEBUG3, "dropped", data, sizeof data);
  // 16 bytes of prefix and 4 of data make 20. The length is given because the literal contains a
  // zero byte, and no line end is added beyond the one in the data.
  EXPECT_EQ(std::string("PROCESS pid = 7 a\0b\n", 20), ReadFile(path));
}

// Runs `body` in a child with its own mount namespace and a datagram socket
// bound at /dev/log; returns the datagrams the child received, one per line.
std::string CaptureSyslog(void (*body)()) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    // Setup failures travel through the pipe as text starting with SKIP, which the caller turns
    // into a skipped test instead of a failure.
    auto fail = [&](const char* what) {
      dprintf(pipefd[1], "SKIP %s: %s", what, strerror(errno));
      _exit(0);
    };
    if (unshare(CLONE_NEWNS) != 0) fail("unshare");
    // Without private propagation the tmpfs mounted next could also appear over /dev outside this
    // namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) fail("mount /dev");
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind /dev/log");
    // Nothing reads the socket until body returns, so its messages wait in the socket's queue and
    // have to fit there.
    body();
    // After one second without a datagram recv fails, which ends the loop.
    timeval tv{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[2048];
    ssize_t n;
    while ((n = recv(sock, buf, sizeof buf, 0)) > 0) {
      std::string datagram(buf, static_cast<size_t>(n));
      dprintf(pipefd[1], "%s\n", datagram.c_str());
    }
    _exit(0);
  }
  // The parent has to drop its copy of the write end, or the read loop would never see end of
  // file.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  // Waiting comes after the pipe is drained; the other way round, a child blocked on a full pipe
  // would never exit.
  waitpid(pid, &status, 0);
  return out;
}

TEST(MoxLogTest, SyslogPrioritiesFollowLevels) {
  std::string received = CaptureSyslog([] {
    MoxLog log("icapserver", "syslog", LOG_DAEMON);
    log.SetReportLevel(13);
    for (uint32_t level : {0u, 1u, 2u, 3u, 4u, 5u, 9u, 13u}) {
      log.PutLog(true, static_cast<MoxLog::Mask>(level), "level %u", level);
    }
    log.PutLog(true, "no level");
    log.PutBin(MoxLog::FATAL, "bin", "x", 1);  // never goes to syslog
  });
  if (received.rfind("SKIP ", 0) == 0) GTEST_SKIP() << received << " (needs root for a mount namespace)";

  // <PRI> = facility (daemon, 3 << 3) + priority.
  struct Case {
    const char* text;
    int priority;
  } cases[] = {{"level 0", LOG_ERR},   {"level 1", LOG_ERR},    {"level 2", LOG_DEBUG},
               {"level 3", LOG_INFO},  {"level 4", LOG_NOTICE}, {"level 5", LOG_DEBUG},
               {"level 9", LOG_DEBUG}, {"level 13", LOG_DEBUG}, {"no level", LOG_NOTICE}};
  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = received.find('\n', start)) != std::string::npos) {
    lines.push_back(received.substr(start, end - start));
    start = end + 1;
  }
  // Nine records are expected, none from PutBin; stopping on a mismatch keeps the index into cases
  // within range.
  ASSERT_EQ(sizeof cases / sizeof cases[0], lines.size()) << received;
  for (size_t i = 0; i < lines.size(); ++i) {
    // For example LOG_DAEMON is 24 and LOG_ERR is 3, so the line for level 0 starts with 27 in
    // angle brackets.
    std::string prefix = "<" + std::to_string(LOG_DAEMON | cases[i].priority) + ">";
    EXPECT_EQ(0u, lines[i].rfind(prefix, 0)) << lines[i];
    EXPECT_NE(std::string::npos, lines[i].find("icapserver[")) << lines[i];
    // Compares the end of the line; the size test comes first because the unsigned subtraction
    // would wrap on a shorter line.
    EXPECT_TRUE(lines[i].size() >= strlen(cases[i].text) &&
                lines[i].compare(lines[i].size() - strlen(cases[i].text), std::string::npos, cases[i].text) ==
                    0)
        << lines[i];
  }
}

}  // namespace
