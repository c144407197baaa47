// Comm select loops: a pass calls the handlers of the ready entries once,
// leaves entries armed during the pass for the next one, and recycles the
// entries of handlers that did not arm again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "icapserver/comm/Comm.h"
#include "icapserver/comm/CommPrivate.h"
#include "tests/icapserver/comm/CommTestSupport.h"

namespace {

struct SelectLog {
  std::vector<std::string> calls;
  Comm_Select_State* state = nullptr;
  Comm_Connection* rearm = nullptr;    // the handler of this one re-arms itself
  Comm_Connection* arm_new = nullptr;  // armed by a handler during the pass
};

void Handler(Comm_Connection* conn, void* user) {
  SelectLog* log = static_cast<SelectLog*>(user);
  log->calls.push_back(std::to_string(conn->rfd));
  char c;
  if (read(conn->rfd, &c, 1) != 1) log->calls.push_back("read failed");
  if (conn == log->rearm) Comm_Set_Select(log->state, conn, 0, Handler, user);
  if (log->arm_new) {
    Comm_Set_Select(log->state, log->arm_new, 0, Handler, user);
    log->arm_new = nullptr;
  }
}

int CountEntries(const Comm_Select_Entry* e) {
  int n = 0;
  for (; e; e = e->next) ++n;
  return n;
}

TEST(CommSelectTest, PassCallsReadyHandlersAndRecyclesEntries) {
  commtest::InitOnce();
  int a[2], b[2], c[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, a));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, b));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, c));
  Comm_Connection ca = {2, 1, a[0], a[0], nullptr};
  Comm_Connection cb = {2, 1, b[0], b[0], nullptr};
  Comm_Connection cc = {2, 1, c[0], c[0], nullptr};
  Comm_Select_State state;
  Comm_Select_Init(&state);
  SelectLog log;
  log.state = &state;
  log.rearm = &ca;
  log.arm_new = &cc;
  ASSERT_EQ(COMM_OK, Comm_Set_Select(&state, &ca, 0, Handler, &log));
  ASSERT_EQ(COMM_OK, Comm_Set_Select(&state, &cb, 0, Handler, &log));
  ASSERT_EQ(COMM_OK, Comm_Set_Select(&state, &cb, 0, Handler, &log)) << "armed twice: one entry";
  EXPECT_EQ(2, CountEntries(state.active));

  // Nothing ready: a zero time-out returns without calling anything.
  struct timeval zero = {0, 0};
  EXPECT_EQ(COMM_OK, Comm_Select(&state, &zero));
  EXPECT_TRUE(log.calls.empty());

  ASSERT_EQ(1, write(a[1], "x", 1));
  ASSERT_EQ(1, write(c[1], "y", 1));
  EXPECT_EQ(COMM_OK, Comm_Select(&state, &zero));
  // Only a's handler ran; c was armed during the pass and waits for the next.
  ASSERT_EQ(1u, log.calls.size());
  EXPECT_EQ(std::to_string(a[0]), log.calls[0]);
  EXPECT_EQ(3, CountEntries(state.active));

  ASSERT_EQ(1, write(b[1], "z", 1));
  log.calls.clear();
  log.rearm = nullptr;
  EXPECT_EQ(COMM_OK, Comm_Select(&state, &zero));
  EXPECT_EQ(2u, log.calls.size()) << "b and c";
  // Handlers that did not re-arm leave the active list for the spare list.
  EXPECT_EQ(1, CountEntries(state.active));
  EXPECT_EQ(2, CountEntries(state.spare));
  ASSERT_EQ(COMM_OK, Comm_Set_Select(&state, &cb, 0, Handler, &log));
  EXPECT_EQ(1, CountEntries(state.spare)) << "a spare entry is reused";
  Comm_Select_Finit(&state);
  for (int fd : {a[0], a[1], b[0], b[1], c[0], c[1]}) close(fd);

  Comm_Select_State empty;
  Comm_Select_Init(&empty);
  EXPECT_EQ(COMM_SYSTEM, Comm_Select(&empty, &zero)) << "nothing armed: nothing to wait for";
}

}  // namespace
