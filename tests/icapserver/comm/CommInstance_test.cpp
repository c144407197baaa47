// Comm instances and the interface registry: what may be registered and
// bound twice, and what a destroyed instance leaves.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "icapserver/comm/Comm.h"
#include "icapserver/comm/CommPrivate.h"
#include "tests/icapserver/comm/CommServerTestSupport.h"
#include "tests/icapserver/comm/CommTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace commtest;

TEST_F(CommServerTest, RegistryAndBindingRules) {
  // The server side of kIface is taken before the body runs, so a second registration is refused.
  EXPECT_EQ(COMM_ALREADY_REGISTERED, Comm_Server_Interface_Register(kIface, Dispatch));
  // A null reply handler does not use up the client side: OnReply may still follow, and only then
  // is another handler refused.
  EXPECT_EQ(COMM_OK, Comm_Client_Interface_Register(kIface, nullptr));
  EXPECT_EQ(COMM_OK, Comm_Client_Interface_Register(kIface, OnReply));
  EXPECT_EQ(
      COMM_ALREADY_REGISTERED,
      Comm_Client_Interface_Register(kIface, [](Comm_Connection*, uint32_t, Comm_Buffer*, Comm_Buffer*) {}));
  EXPECT_EQ(COMM_OK, Comm_Interface_Unregister(kIface));
  // One unregister clears both sides, so the lookups under 0 and 1 both fail.
  EXPECT_EQ(nullptr, comm_find_iface(Comm_Str_Hash(kIface), 0));
  EXPECT_EQ(nullptr, comm_find_iface(Comm_Str_Hash(kIface), 1));
  EXPECT_EQ(COMM_OK, Comm_Server_Interface_Register(kIface, Dispatch));

  Comm_Instance* instance = nullptr;
  ASSERT_EQ(COMM_OK, Comm_Instance_Create(&instance));
  // Neither refusal leaves the instance bound, so the UNIX bind below succeeds; after that even an
  // identical bind is refused.
  EXPECT_EQ(COMM_UNKNOWN_TRANSPORT, Comm_Instance_Bind(instance, COMM_TRANSPORT_GENERIC, 0, "x"));
  EXPECT_EQ(COMM_UNKNOWN_TRANSPORT, Comm_Instance_Bind(instance, 42, 0, "x"));
  EXPECT_EQ(COMM_OK, Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, path_.c_str()));
  EXPECT_EQ(COMM_ALREADY_BOUND, Comm_Instance_Bind(instance, COMM_TRANSPORT_UNIX, 0, path_.c_str()));
  Comm_Instances one, two;
  Comm_Instances_Create(&one);
  Comm_Instances_Create(&two);
  // An instance belongs to one list at a time: two is empty, yet it may not take what one holds.
  EXPECT_EQ(COMM_OK, Comm_New_Instance(&one, kIface, instance));
  EXPECT_EQ(COMM_ALREADY_REGISTERED, Comm_New_Instance(&two, kIface, instance));
  Comm_Client_Instances_Destroy(&one);
  EXPECT_EQ(nullptr, one.first);
  // Destroying the list also took the instance out of the global chain. The pointer is only
  // compared here and must not be followed any more.
  for (Comm_Instance* i = comm_state().instances; i; i = i->next_all) EXPECT_NE(instance, i);
  Comm_Connection* conn = nullptr;
  EXPECT_EQ(COMM_EMPTY_LIST, Comm_Client_Get_Fd(&one, &conn, 0));
}

}  // namespace
