// The identity check before a recorded process group is signalled: groups
// the test starts itself stand for the servers, and a group whose number
// was given to another process is simulated by a recorded identity that
// differs (no other process of the machine is ever signalled).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "icapserver/comm/Comm.h"
#include "tests/icapserver/comm/CommTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

void Sleep(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000 * 1000L};
  nanosleep(&ts, nullptr);
}

// Whether our child `pid` still runs (not ended, not reaped).
bool Runs(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// Waits up to 20 s for our child to end; the signal that ended it, or 0.
int EndSignal(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (got == -1 && errno != EINTR) return 0;
    Sleep(10);
  }
  return 0;
}

// Whether the process of that identity still runs: present under its start
// time and not a zombie. Reaps whatever this process may reap first.
bool Alive(const Comm_Process_Identity& identity) {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  Comm_Process_Identity now;
  if (Comm_Process_Identify(identity.pid, &now) != COMM_OK || now.start_time != identity.start_time) return false;
  std::ifstream in("/proc/" + std::to_string(identity.pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] != 'Z' &&
         line[close_paren + 2] != 'X';
}

// Waits up to 20 s for that process to end.
bool Ends(const Comm_Process_Identity& identity) {
  for (int i = 0; i < 2000; ++i) {
    if (!Alive(identity)) return true;
    Sleep(10);
  }
  return false;
}

// A child leading its own process group, pausing until signalled.
pid_t StartGroup() {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (;;) pause();
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// Waits until /proc shows `pid` in its own group (the child has run setpgid
// and the parent's setpgid may have lost the race).
bool Identify(pid_t pid, Comm_Process_Identity* identity) {
  for (int i = 0; i < 500; ++i) {
    if (getpgid(pid) == pid && Comm_Process_Identify(pid, identity) == COMM_OK) return true;
    Sleep(10);
  }
  return false;
}

TEST(CommProcessIdentity, ARunningLeaderIsSignalledOnlyUnderItsOwnIdentity) {
  const pid_t leader = StartGroup();
  ASSERT_GT(leader, 0);
  Comm_Process_Identity recorded;
  ASSERT_TRUE(Identify(leader, &recorded));
  EXPECT_EQ(leader, recorded.pid);
  EXPECT_GT(recorded.start_time, 0u);
  EXPECT_EQ(getsid(leader), recorded.session);

  struct Case {
    const char* name;
    Comm_Process_Identity identity;
  };
  const Case foreign[] = {
      // The number now belongs to a process that started at another time.
      {"later start time", {recorded.pid, recorded.session, recorded.start_time + 1, -1, 0}},
      {"earlier start time", {recorded.pid, recorded.session, recorded.start_time - 1, -1, 0}},
      {"other session", {recorded.pid, recorded.session + 1, recorded.start_time, -1, 0}},
      {"nothing recorded", {recorded.pid, 0, 0, -1, 0}},
  };
  for (const Case& c : foreign) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, Comm_Group_Is_Recorded(&c.identity));
    EXPECT_EQ(0, Comm_Group_Signal(&c.identity, SIGTERM));
    Sleep(50);
    EXPECT_TRUE(Runs(leader)) << "a group under another identity was signalled";
  }
  EXPECT_EQ(1, Comm_Group_Is_Recorded(&recorded));
  EXPECT_EQ(1, Comm_Group_Signal(&recorded, SIGTERM));
  EXPECT_EQ(SIGTERM, EndSignal(leader));
  // The group has ended: its number may go to anyone, and nothing is sent.
  EXPECT_EQ(0, Comm_Group_Is_Recorded(&recorded));
  EXPECT_EQ(0, Comm_Group_Signal(&recorded, SIGTERM));
}

// A check that cannot read /proc for a passing reason (a full descriptor
// table) takes the group neither for the recorded one nor for one that has
// ended: nothing is sent, and errno tells the cause apart from ESRCH, which
// only a group that provably is not the recorded one gives.
TEST(CommProcessIdentity, AGroupThatCannotBeCheckedIsNeitherSignalledNorTakenForEnded) {
  const pid_t leader = StartGroup();
  ASSERT_GT(leader, 0);
  Comm_Process_Identity recorded;
  ASSERT_TRUE(Identify(leader, &recorded));
  const std::string seen = testsupport::InChild([recorded] {
    testsupport::FullDescriptorTable table;
    if (!table.full()) return std::string("the table did not fill");
    commtest::ErrnoNotes notes;
    Comm_Process_Identity now;
    notes.Note("identify", Comm_Process_Identify(recorded.pid, &now));
    notes.Note("recorded", Comm_Group_Is_Recorded(&recorded));
    notes.Note("signal", Comm_Group_Signal(&recorded, SIGTERM));
    return notes.text();
  });
  const std::string full = std::strerror(EMFILE);
  EXPECT_EQ("identify " + std::to_string(COMM_SYSTEM) + " " + full + "; recorded 0 " + full + "; signal 0 " + full,
            seen);
  Sleep(50);
  EXPECT_TRUE(Runs(leader)) << "a group that could not be checked was signalled";

  ASSERT_EQ(1, Comm_Group_Signal(&recorded, SIGTERM));
  EXPECT_EQ(SIGTERM, EndSignal(leader));
  Comm_Process_Identity now;
  EXPECT_EQ(COMM_NOT_FOUND, Comm_Process_Identify(recorded.pid, &now));
  errno = 0;
  EXPECT_EQ(0, Comm_Group_Is_Recorded(&recorded));
  EXPECT_EQ(ESRCH, errno);
  errno = 0;
  EXPECT_EQ(0, Comm_Group_Signal(&recorded, SIGTERM));
  EXPECT_EQ(ESRCH, errno);
}

// Waits up to 20 s for the process's state letter to be one of `states`.
bool StateBecomes(pid_t pid, const std::string& states) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(in, line)) {
      const size_t close_paren = line.rfind(')');
      if (close_paren != std::string::npos && close_paren + 2 < line.size() &&
          states.find(line[close_paren + 2]) != std::string::npos)
        return true;
    }
    Sleep(10);
  }
  return false;
}

// A process is stopped while a stop signal holds it ('T') or a tracer does
// ('t', where the system lets a test trace), under its own identity only,
// and not once it runs again or has ended.
TEST(CommProcessIdentity, AStoppedProcessIsToldFromARunningOneUnderItsIdentity) {
  const pid_t pid = StartGroup();
  ASSERT_GT(pid, 0);
  Comm_Process_Identity recorded;
  ASSERT_TRUE(Identify(pid, &recorded));
  const Comm_Process_Identity other = {recorded.pid, recorded.session, recorded.start_time + 1, -1, 0};
  EXPECT_EQ(0, Comm_Process_Is_Stopped(&recorded)) << "asleep in pause()";

  ASSERT_EQ(0, kill(pid, SIGSTOP));
  ASSERT_TRUE(StateBecomes(pid, "T"));
  EXPECT_EQ(1, Comm_Process_Is_Stopped(&recorded));
  EXPECT_EQ(0, Comm_Process_Is_Stopped(&other));
  ASSERT_EQ(0, kill(pid, SIGCONT));
  ASSERT_TRUE(StateBecomes(pid, "SR"));
  EXPECT_EQ(0, Comm_Process_Is_Stopped(&recorded));

  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) {
    EXPECT_EQ(0, ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr));
    EXPECT_TRUE(StateBecomes(pid, "t"));
    EXPECT_EQ(1, Comm_Process_Is_Stopped(&recorded));
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  }

  kill(pid, SIGKILL);
  EXPECT_EQ(SIGKILL, EndSignal(pid));
  EXPECT_EQ(0, Comm_Process_Is_Stopped(&recorded));
}

TEST(CommProcessIdentity, MembersLeftByTheirLeaderAreSignalledWhenTheyAreTheLeaders) {
  // The member outlives its leader; as the test's child subreaper (where the
  // system allows it) the test reaps it.
  const bool reaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t leader = fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    setpgid(0, 0);
    const pid_t member = fork();
    if (member == 0) {
      for (;;) pause();
    }
    if (write(ready[1], &member, sizeof(member)) != static_cast<ssize_t>(sizeof(member))) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  pid_t member = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof(member)), read(ready[0], &member, sizeof(member)));
  close(ready[0]);
  Comm_Process_Identity recorded;
  ASSERT_TRUE(Identify(leader, &recorded));
  Comm_Process_Identity member_identity;
  ASSERT_EQ(COMM_OK, Comm_Process_Identify(member, &member_identity));
  // The leader ends and is reaped: only the member holds the group.
  kill(leader, SIGKILL);
  EXPECT_EQ(SIGKILL, EndSignal(leader));
  ASSERT_EQ(leader, getpgid(member));

  // Members of another session (a new group under the recorded number) are
  // not the recorded group's.
  const Comm_Process_Identity other_session = {recorded.pid, recorded.session + 1, recorded.start_time, -1, 0};
  EXPECT_EQ(0, Comm_Group_Is_Recorded(&other_session));
  EXPECT_EQ(0, Comm_Group_Signal(&other_session, SIGTERM));
  Sleep(50);
  EXPECT_TRUE(Alive(member_identity));

  EXPECT_EQ(1, Comm_Group_Is_Recorded(&recorded));
  EXPECT_EQ(1, Comm_Group_Signal(&recorded, SIGTERM));
  EXPECT_TRUE(Ends(member_identity));
  EXPECT_EQ(0, Comm_Group_Signal(&recorded, SIGTERM));
  if (reaper) prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

}  // namespace
