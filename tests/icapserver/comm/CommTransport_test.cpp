/*
 * Exercises the transport tables that Comm_Proto_Trans hands out (Unix sockets, pipes and the
 * generic one), the private socket folders and the descriptor sets. The tests go through the
 * function pointers of a Comm_Transport and check both the returned code and what is left behind,
 * such as a state, a path or errno. A Unix connection runs from init and create through listen or
 * connect to close, destroy and finit, and Conn holds that order for a test. Forked children leave
 * with _exit and report through their exit status, so gtest's verdict stays in the parent.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "icapserver/comm/Comm.h"
#include "icapserver/comm/CommPrivate.h"
#include "tests/icapserver/comm/CommTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using commtest::SocketDir;

// Holds one Unix connection with its address record. A failed create leaves conn null, so a test
// has to check it before use.
struct Conn {
  explicit Conn(const std::string& path) : ops(Comm_Proto_Trans(COMM_TRANSPORT_UNIX)) {
    commtest::InitOnce();
    ops = Comm_Proto_Trans(COMM_TRANSPORT_UNIX);
    address = ops->init(path.c_str());
    if (ops->create(&conn, address) != COMM_OK) conn = nullptr;
  }
  // The address was given to create, so it is released only after the connection is gone. A test
  // may already have closed conn itself; close then runs a second time here, before destroy.
  ~Conn() {
    if (conn) {
      ops->close(conn);
      ops->destroy(conn);
    }
    ops->finit(address);
  }
  const Comm_Transport* ops;
  void* address = nullptr;
  Comm_Connection* conn = nullptr;
};

// Uses lstat, so a link counts as present by itself, even if its target is missing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(CommPrivateDirTest, MadeUnderTmpWithMode0700) {
  commtest::InitOnce();
  char buf[512];
  const char* old = getenv("TMP");
  // Copied because setenv may invalidate the pointer from getenv; old itself is later only
  // compared with null.
  std::string saved = old ? old : "";
  // Made before TMP is changed, so this folder stands in the usual place and the one under test
  // inside it.
  SocketDir base;
  setenv("TMP", base.path().c_str(), 1);
  ASSERT_EQ(COMM_OK, Comm_Private_Dir_Create(buf, sizeof(buf)));
  if (old)
    setenv("TMP", saved.c_str(), 1);
  else
    unsetenv("TMP");
  EXPECT_EQ(0u, std::string(buf).find(base.path() + "/"));
  struct stat st;
  ASSERT_EQ(0, stat(buf, &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
  // Eight bytes cannot hold the path. The name is copied from buf after this refused call, so the
  // removal below also relies on buf still holding the first path.
  EXPECT_EQ(COMM_SYSTEM, Comm_Private_Dir_Create(buf, 8));
  char made[512];
  std::strcpy(made, buf);
  EXPECT_EQ(COMM_OK, Comm_Private_Dir_Remove(made));
  EXPECT_FALSE(Exists(made));
}

// Only what stands at the name marks it as no private folder of this user
// (a link, another file, another user's folder, group or other bits); a
// passing failure of the open (a full descriptor table) says nothing of
// the folder, and a removal then takes only an empty private folder.
TEST(CommPrivateDirTest, OnlyWhatStandsAtTheNameMarksItForeign) {
  SocketDir base;
  ASSERT_FALSE(base.path().empty());
  const std::string target = base.file("target");
  ASSERT_EQ(0, mkdir(target.c_str(), 0700));
  struct Case {
    const char* what;
    // Puts something at the name; false means the row could not be set up, which is tolerated only
    // when not running as root.
    std::function<bool(const std::string& name)> plant;
    int error;  // 0: opens
    int or_error;  // where kernels differ
  };
  // The order of the rows matters: they are planted as d0, d1 and so on, and the part with the
  // full table uses d0 (private folder) and d5 (open to others) again.
  const Case cases[] = {
      {"this user's private folder", [](const std::string& name) { return mkdir(name.c_str(), 0700) == 0; }, 0, 0},
      {"nothing", [](const std::string&) { return true; }, ENOENT, ENOENT},
      // A link opened as a folder without following it: ELOOP or ENOTDIR.
      {"a link to a private folder of this user",
       [&](const std::string& name) { return symlink(target.c_str(), name.c_str()) == 0; }, ELOOP, ENOTDIR},
      {"a file",
       [](const std::string& name) {
         const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
         return fd >= 0 && close(fd) == 0;
       },
       ENOTDIR, ENOTDIR},
      {"a folder open to its group", [](const std::string& name) { return mkdir(name.c_str(), 0750) == 0; }, EPERM,
       EPERM},
      {"a folder open to others", [](const std::string& name) { return mkdir(name.c_str(), 0701) == 0; }, EPERM,
       EPERM},
      {"another user's private folder",
       [](const std::string& name) {
         // Only root can give a folder away: elsewhere the row is left out.
         if (geteuid() != 0) return false;
         return mkdir(name.c_str(), 0700) == 0 && chown(name.c_str(), 65534, 65534) == 0;
       },
       EPERM, EPERM},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The index advances for a skipped row too, so names stay tied to rows and the cleanup loop
    // covers them all.
    const std::string name = base.file("d" + std::to_string(index++));
    if (!c.plant(name)) {
      ASSERT_NE(0u, geteuid()) << "cannot plant";
      continue;
    }
    errno = 0;
    const int fd = Comm_Private_Dir_Open(name.c_str());
    if (c.error == 0) {
      EXPECT_GE(fd, 0);
      if (fd >= 0) close(fd);
    } else {
      // Saved first, since the checks that follow may change errno.
      const int error = errno;
      EXPECT_EQ(-1, fd);
      EXPECT_TRUE(error == c.error || error == c.or_error) << std::strerror(error);
      // Of the failing rows only ENOENT is not foreign: nothing stands at the name, so nothing
      // there belongs to someone else.
      EXPECT_EQ(c.error != ENOENT, Comm_Private_Dir_Is_Foreign(error) != 0);
    }
  }
  for (int error : {EMFILE, ENFILE, ENOMEM, EACCES, ENAMETOOLONG}) EXPECT_EQ(0, Comm_Private_Dir_Is_Foreign(error));

  // With a full table: the folder cannot be opened, for that reason only;
  // an empty private folder still goes, one holding a socket and a foreign
  // one stay.
  const std::string own = base.file("d0");
  const std::string holding = base.file("holding");
  ASSERT_EQ(0, mkdir(holding.c_str(), 0700));
  ASSERT_TRUE(testsupport::MakeSocketFile(holding + "/ke1"));
  const std::string open_to_others = base.file("d5");
  // The lambda returns its results as text, and they are compared outside it, once the object that
  // fills the table has gone out of scope.
  const std::string seen = testsupport::InChild([&] {
    testsupport::FullDescriptorTable table;
    if (!table.full()) return std::string("the table did not fill");
    commtest::ErrnoNotes notes;
    notes.Note("open", Comm_Private_Dir_Open(own.c_str()));
    notes.Note("socket", Comm_Private_Socket_Remove((holding + "/ke1").c_str()));
    notes.Note("holding", Comm_Private_Dir_Remove(holding.c_str()));
    notes.Note("open to others", Comm_Private_Dir_Remove(open_to_others.c_str()));
    // Noted without errno, which has no defined value after a success. It comes last because it
    // removes the folder that the first note tries to open.
    const int empty = Comm_Private_Dir_Remove(own.c_str());
    return notes.text() + "; empty " + std::to_string(empty);
  });
  const std::string full = std::strerror(EMFILE);
  const std::string refused = std::to_string(COMM_SYSTEM) + " " + full;
  // The folder open to others is refused with EPERM, not EMFILE: what stands at the name is
  // recognised even when no descriptor is left.
  EXPECT_EQ("open -1 " + full + "; socket " + refused + "; holding " + refused + "; open to others " +
                std::to_string(COMM_SYSTEM) + " " + std::strerror(EPERM) + "; empty " + std::to_string(COMM_OK),
            seen);
  EXPECT_TRUE(Exists(holding + "/ke1"));
  EXPECT_TRUE(Exists(open_to_others));
  EXPECT_FALSE(Exists(own));
  for (int i = 0; i < index; ++i) testsupport::RemoveTree(base.file("d" + std::to_string(i)));
  testsupport::RemoveTree(holding);
  testsupport::RemoveTree(target);
}

TEST(CommUnixTransportTest, StatesListenConnectAcceptAndOwnership) {
  SocketDir dir;
  const std::string path = dir.file("s1");
  Conn server(path);
  Conn client(path);
  ASSERT_TRUE(server.conn && client.conn);
  Comm_Connection* accepted = nullptr;
  EXPECT_EQ(COMM_NOT_LISTENING, server.ops->accept(server.conn, &accepted));
  EXPECT_EQ(COMM_SYSTEM, client.ops->connect(client.conn)) << "nobody listens yet";
  // The failed connect must leave the client new, because the same connection is used again once
  // the server listens.
  EXPECT_EQ(COMM_STATE_NEW, client.conn->state);
  ASSERT_EQ(COMM_OK, server.ops->listen(server.conn));
  EXPECT_EQ(COMM_STATE_LISTENING, server.conn->state);
  EXPECT_EQ(COMM_NO_CONNECTION, server.ops->listen(server.conn));
  EXPECT_EQ(COMM_NO_CONNECTION, server.ops->connect(server.conn));
  {
    // Destroyed at the end of this block without ever having listened; the client's connect below
    // shows that this left the server's path in place.
    Conn second(path);
    EXPECT_EQ(COMM_SYSTEM, second.ops->listen(second.conn)) << "the path exists";
  }
  // Succeeds before accept is called, as the kernel queues the connection on the listening socket
  // until then.
  ASSERT_EQ(COMM_OK, client.ops->connect(client.conn));
  EXPECT_EQ(COMM_NO_CONNECTION, client.ops->connect(client.conn));
  // One socket serves both directions, unlike a pair of pipe ends.
  EXPECT_EQ(client.conn->rfd, client.conn->wfd);

  // A forked child closing its inherited copy leaves the path.
  pid_t child = fork();
  if (child == 0) {
    server.ops->close(server.conn);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(Exists(path));
  ASSERT_EQ(COMM_OK, server.ops->accept(server.conn, &accepted));
  EXPECT_EQ(COMM_STATE_ACCEPTED, accepted->state);
  EXPECT_EQ(8, client.ops->write(client.conn, "12345678", 8));
  char buf[8];
  EXPECT_EQ(8, server.ops->read(accepted, buf, 8));
  server.ops->close(accepted);
  server.ops->destroy(accepted);
  // The process that accepted owns the path and removes it on close.
  server.ops->close(server.conn);
  // Checked while server still exists, so it is the explicit close that removed the path and not
  // the destructor.
  EXPECT_FALSE(Exists(path));
}

TEST(CommUnixTransportTest, LongPathsAreCutTo108Bytes) {
  SocketDir dir;
  std::string exact = dir.path() + "/";
  // Fills the name up to 108: a folder path of 20 characters plus the slash gives 21, so 87
  // letters are added. The folder path must be shorter than 108, or the unsigned subtraction
  // wraps.
  exact += std::string(108 - exact.size(), 'p');
  ASSERT_EQ(108u, exact.size());
  std::string longer = exact + std::string(12, 'q');
  Conn server(longer);
  ASSERT_EQ(COMM_OK, server.ops->listen(server.conn));
  EXPECT_TRUE(Exists(exact)) << "bound at its first 108 characters";
  // The server was given 120 characters and this client the first 108, yet both reach the same
  // socket.
  Conn client(exact);
  EXPECT_EQ(COMM_OK, client.ops->connect(client.conn));
  // Done by hand so that the name is gone before dir, declared first and so destroyed last,
  // removes its folder.
  unlink(exact.c_str());
}

TEST(CommGenericTransportTest, RefusesConnectionOperations) {
  commtest::InitOnce();
  const Comm_Transport* generic = Comm_Proto_Trans(COMM_TRANSPORT_GENERIC);
  Comm_Connection conn = {0, 0, -1, -1, nullptr};
  Comm_Connection* out = nullptr;
  EXPECT_EQ(COMM_NOT_SUPPORTED, generic->create(&out, nullptr));
  EXPECT_EQ(COMM_NOT_SUPPORTED, generic->connect(&conn));
  EXPECT_EQ(COMM_NOT_SUPPORTED, generic->listen(&conn));
  EXPECT_EQ(COMM_NOT_SUPPORTED, generic->close(&conn));
  EXPECT_EQ(COMM_NOT_SUPPORTED, generic->destroy(&conn));
  // Here accept is a null pointer and not a function that refuses, so a caller has to test it
  // before calling.
  EXPECT_EQ(nullptr, generic->accept);
  void* record = generic->init(nullptr);
  EXPECT_NE(nullptr, record) << "bindings without an address still get a record";
  generic->finit(record);
}

TEST(CommFdSetTest, ClearEmptyAndDescriptorsBeyondTheSet) {
  commtest::InitOnce();
  const Comm_FdSet_Ops* ops = Comm_Proto_Trans(COMM_TRANSPORT_UNIX)->fdset;
  Comm_FdSet* set = ops->new_set(0);
  ASSERT_NE(nullptr, set);
  EXPECT_TRUE(ops->empty(set));
  // Descriptor 5 need not be open: the set only keeps numbers and nothing here reads or writes
  // them.
  Comm_Connection conn = {2, 1, 5, 5, nullptr};
  EXPECT_EQ(COMM_OK, ops->add(&conn, set));
  EXPECT_FALSE(ops->empty(set));
  EXPECT_TRUE(ops->test(&conn, set));
  ops->clear(set);
  EXPECT_TRUE(ops->empty(set));
  EXPECT_FALSE(ops->test(&conn, set));
  // The highest number that fits is COMM_FDSET_SIZE - 1; the next one is refused and must leave
  // highest as it was.
  Comm_Connection last = {2, 1, COMM_FDSET_SIZE - 1, COMM_FDSET_SIZE - 1, nullptr};
  EXPECT_EQ(COMM_OK, ops->add(&last, set));
  Comm_Connection beyond = {2, 1, COMM_FDSET_SIZE, COMM_FDSET_SIZE, nullptr};
  EXPECT_EQ(COMM_SYSTEM, ops->add(&beyond, set));
  EXPECT_EQ(COMM_FDSET_SIZE - 1, set->highest);
  ops->free_set(set);

  Comm_Select_State state;
  Comm_Select_Init(&state);
  // A descriptor too large for the set makes the select fail, and the connection must not stay
  // behind in the active list.
  EXPECT_EQ(COMM_SYSTEM, Comm_Set_Select(&state, &beyond, 0, nullptr, nullptr));
  EXPECT_EQ(nullptr, state.active);
  Comm_Select_Finit(&state);
}

TEST(CommPipeTransportTest, EndsTakenBeforeAForkTalk) {
  commtest::InitOnce();
  const Comm_Transport* ops = Comm_Proto_Trans(COMM_TRANSPORT_PIPE);
  Comm_Connection* conn = nullptr;
  // Created before the fork so that both processes inherit the pipes; listen in the child and
  // connect in the parent then pick the ends.
  ASSERT_EQ(COMM_OK, ops->create(&conn, nullptr));
  pid_t child = fork();
  if (child == 0) {
    // The exit code tells which step failed: 1 for listen, 2 for receiving, 3 for sending, and 0
    // when the reply went out.
    if (ops->listen(conn) != COMM_OK) _exit(1);
    Comm_Buffer in = {};
    uint32_t iface = 11, method = 0;
    if (Comm_Recv_Server(conn, &iface, &method, &in) != COMM_OK) _exit(2);
    // Marks the whole received buffer as filled, so the request goes back unchanged as the reply.
    in.used = in.size;
    _exit(Comm_Send_Server(conn, iface, method, &in) == COMM_OK ? 0 : 3);
  }
  ASSERT_EQ(COMM_OK, ops->connect(conn));
  // Once an end is taken, the connection can no longer take the other role.
  EXPECT_EQ(COMM_NO_CONNECTION, ops->listen(conn));
  Comm_Buffer req = {};
  Comm_Get_Pack(conn)->text(&req, "through pipes");
  int32_t pid = 0;
  ASSERT_EQ(COMM_OK, Comm_Send_Client(conn, 11, 12, &req, &pid));
  comm_free(req.data);
  // The client call reports the process at the other end, here the forked child.
  EXPECT_EQ(child, pid);
  Comm_Buffer rep = {};
  uint32_t iface = 11, method = 12;
  ASSERT_EQ(COMM_OK, Comm_Recv_Client(conn, &iface, &method, &rep));
  char* text = nullptr;
  Comm_Get_Unpack(conn)->text(&rep, &text);
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("through pipes", text);
  // Unpacking allocates the text separately from the reply buffer, so each is freed on its own.
  comm_free(text);
  comm_free(rep.data);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(0, WEXITSTATUS(status));
  ops->close(conn);
  // Close resets the descriptor but leaves the record readable until destroy.
  EXPECT_EQ(-1, conn->rfd);
  ops->destroy(conn);
}

}  // namespace
