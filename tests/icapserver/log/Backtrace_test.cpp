/*
 * Makes child processes write backtraces, once from a real SIGSEGV and otherwise by a direct call,
 * and checks the files they leave. The parent sets the target directory in a global before it
 * forks, and later finds the output under a subdirectory named after the child's process id. Two
 * tests instead call the symbol formatter in their own process, with chosen addresses and buffer
 * sizes.
 */
#include "icapserver/log/Backtrace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "tests/support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

std::string g_core_dir;

void FatalHandler(int sig) {
  // With the default action back in place, a further SIGSEGV would end the child by signal, and
  // the parent's WIFEXITED check would fail. Status 99 shows that the handler ran through.
  signal(sig, SIG_DFL);
  qvbacktrace::change_dir_and_backtrace(sig, g_core_dir.c_str());
  _exit(99);
}

}  // namespace

// Exported with a C name so that dladdr reports it as written.
extern "C" __attribute__((noinline, no_sanitize("address", "undefined"))) void vantor_crash_here_on_purpose(
    volatile int* where) {
  *where = 42;
  asm volatile("" ::: "memory");
}

extern "C" int vantor_recurse_then_trace(int depth);
// Called through a volatile pointer so that the compiler keeps every frame.
int (*volatile g_recurse)(int) = vantor_recurse_then_trace;

extern "C" __attribute__((noinline)) int vantor_recurse_then_trace(int depth) {
  // Work left after the call (the + 1) rules out a plain tail call, so depth 300 leaves 301 frames
  // of this function on the stack.
  if (depth > 0) return g_recurse(depth - 1) + 1;
  qvbacktrace::change_dir_and_backtrace(0, g_core_dir.c_str());
  return 0;
}

namespace {

// Runs `body` in a child and returns its pid once it has ended.
template <class Body>
pid_t RunChild(Body body, int* status) {
  // The child leaves by _exit, which runs no atexit handlers and flushes no stdio buffers copied
  // from the parent. The pid stays useful after waitpid, since it names the output directory.
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  waitpid(pid, status, 0);
  return pid;
}

TEST(BacktraceTest, SegvWritesBacktraceNamingTheCrashingFunction) {
  TempDir dir;
  g_core_dir = dir.file("cores");  // missing: made with mode 0700
  int status = 0;
  pid_t pid = RunChild(
      [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = FatalHandler;
        sigaction(SIGSEGV, &sa, nullptr);
        // Address 16 lies in the first page, which is normally unmapped, so the store faults.
        vantor_crash_here_on_purpose(reinterpret_cast<volatile int*>(16));
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(99, WEXITSTATUS(status));

  struct stat st;
  ASSERT_EQ(0, stat(g_core_dir.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  const std::string file = g_core_dir + "/" + std::to_string(pid) + "/backtrace";
  ASSERT_EQ(0, stat(file.c_str(), &st)) << file;
  EXPECT_EQ(0600u, st.st_mode & 0777);

  std::string text = ReadFile(file);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^\d+ Backtrace on signal 11 size (\d+):\n)"))) << text;
  EXPECT_GT(std::stoi(m[1].str()), 2) << text;
  EXPECT_NE(std::string::npos, text.find(" vantor_crash_here_on_purpose ''\n")) << text;
  // Every frame line has one of the two shapes, addresses at least 8 digits.
  std::regex frame(R"(\[0x[0-9a-f]{8,}\] (in .* .* '.*'|unknown))");
  size_t lines = 0;
  for (size_t pos = text.find('\n') + 1; pos < text.size(); ++lines) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    EXPECT_TRUE(std::regex_match(line, frame)) << line;
    pos = end + 1;
  }
  EXPECT_EQ(static_cast<size_t>(std::stoi(m[1].str())), lines);
}

TEST(BacktraceTest, DeepStackIsCutAt128AndBlocksAppend) {
  TempDir dir;
  g_core_dir = dir.path();  // exists: reused
  int status = 0;
  pid_t pid = RunChild(
      [] {
        // The 301 recursive frames are well beyond the limit, so the first block must report
        // exactly 128.
        vantor_recurse_then_trace(300);
        // Same process id, second crash: a second block in the same file.
        qvbacktrace::change_dir_and_backtrace(6, g_core_dir.c_str());
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status));
  std::string text = ReadFile(dir.file(std::to_string(pid) + "/backtrace"));
  std::regex heading(R"(\d+ Backtrace on signal (\d+) size (\d+):\n)");
  auto begin = std::sregex_iterator(text.begin(), text.end(), heading);
  std::vector<std::pair<int, int>> blocks;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    blocks.push_back({std::stoi((*it)[1].str()), std::stoi((*it)[2].str())});
  }
  ASSERT_EQ(2u, blocks.size()) << text;
  EXPECT_EQ(0, blocks[0].first);
  EXPECT_EQ(128, blocks[0].second);
  EXPECT_EQ(6, blocks[1].first);
  EXPECT_NE(std::string::npos, text.find("vantor_recurse_then_trace"));
}

TEST(BacktraceTest, SymbolsOfUnknownAndDemangledAddresses) {
  // No loaded object covers 0x10, so it has no symbol; its line also shows the padding to eight
  // digits.
  void* addresses[2] = {reinterpret_cast<void*>(0x10),
                        reinterpret_cast<void*>(&testsupport::FreeLoopbackPort)};
  char buffer[4096];
  unsigned n = qvbacktrace::qvbacktrace_symbols(addresses, 2, buffer, sizeof buffer);
  std::string text(buffer, n);
  EXPECT_EQ(strlen(buffer), n);
  EXPECT_EQ(0u, text.find("[0x00000010] unknown\n")) << text;
  EXPECT_NE(std::string::npos, text.find("'testsupport::FreeLoopbackPort()'")) << text;
}

TEST(BacktraceTest, SymbolsNeverOverrunTheBuffer) {
  void* addresses[4] = {reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0x20),
                        reinterpret_cast<void*>(0x30), reinterpret_cast<void*>(0x40)};
  // One line, such as "[0x00000010] unknown" with its newline, is 21 characters. Size 21 is
  // therefore one short of holding it with its terminator, 22 fits it exactly, and 30 ends within
  // the second line.
  for (unsigned size : {0u, 1u, 2u, 10u, 21u, 22u, 30u}) {
    char buffer[64];
    memset(buffer, '#', sizeof buffer);
    unsigned n = qvbacktrace::qvbacktrace_symbols(addresses, 4, buffer, size);
    if (size == 0) {
      EXPECT_EQ(0u, n);
      continue;
    }
    EXPECT_LE(n, size - 1) << size;
    EXPECT_EQ('\0', buffer[n]) << size;
    EXPECT_EQ('#', buffer[size]) << size;
  }
}

TEST(BacktraceTest, UnwritableCoreDirectoryLeavesNoFile) {
  TempDir dir;
  const std::string file_in_the_way = dir.file("cores");
  // A plain file takes the directory's name, so no subdirectory can be made below it; the child
  // must still exit normally.
  testsupport::WriteFile(file_in_the_way, "");
  g_core_dir = file_in_the_way;
  int status = 0;
  RunChild([] { qvbacktrace::change_dir_and_backtrace(11, g_core_dir.c_str()); }, &status);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ("", ReadFile(file_in_the_way));
}

}  // namespace
