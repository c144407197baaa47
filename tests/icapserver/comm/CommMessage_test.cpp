/*
 * Checks the message layer over a socketpair: values are packed into a buffer, sent behind a
 * 20-byte header, received against an expected interface and method, and unpacked in the order
 * they were packed. Raw headers written straight to the socket stand for peers that send wrong or
 * cut frames. Where a sender waits for an acknowledgement, or might die of a signal, a forked
 * child plays one side and reports through its exit status. Transport registrations are shared by
 * the whole process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "icapserver/comm/Comm.h"
#include "icapserver/comm/CommPrivate.h"
#include "tests/icapserver/comm/CommTestSupport.h"

namespace {

// A connected pair of connections of one transport type over a socketpair.
class Pair {
 public:
  explicit Pair(int32_t type = COMM_TRANSPORT_UNIX) {
    commtest::InitOnce();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    a = Comm_Connection{type, COMM_STATE_CONNECTED, sv[0], sv[0], nullptr};
    b = Comm_Connection{type, COMM_STATE_ACCEPTED, sv[1], sv[1], nullptr};
  }
  ~Pair() {
    CloseA();
    if (b.rfd >= 0) close(b.rfd);
  }
  void CloseA() {
    if (a.rfd >= 0) close(a.rfd);
    // Marks the end as closed, so the destructor's second call does not close a number that may
    // since belong to another file.
    a.rfd = a.wfd = -1;
  }
  // Raw bytes waiting on b.
  std::string ReadB(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    // A stream read may return less than asked. End of file or an error ends the loop, so callers
    // check the size; while a is open, missing bytes would block.
    while (got < n) {
      ssize_t r = read(b.rfd, &out[got], n - got);
      if (r <= 0) break;
      got += r;
    }
    out.resize(got);
    return out;
  }
  void WriteA(const void* bytes, size_t n) { ASSERT_EQ(static_cast<ssize_t>(n), write(a.wfd, bytes, n)); }

  Comm_Connection a;
  Comm_Connection b;
};

// Bypasses the sender's own checks, so a test can claim any kind or length, in host byte order and
// without a payload behind it.
void WriteHeader(Pair& p, uint32_t kind, uint32_t length, uint32_t iface, uint32_t method) {
  Comm_Header h = {kind, length, 0, iface, method};
  p.WriteA(&h, sizeof(h));
}

TEST(CommHashTest, Crc32OfNames) {
  EXPECT_EQ(0u, Comm_Str_Hash(""));
  // This is CRC-32 with a zero start value and no final inversion. The usual form gives 0x352441C2
  // for the same text, so a stock crc32 cannot replace it.
  EXPECT_EQ(0xCA6598D0u, Comm_Str_Hash("abc"));
  EXPECT_EQ(Comm_Str_Hash("manager"), Comm_Str_Hash("manager"));
  EXPECT_NE(Comm_Str_Hash("manager"), Comm_Str_Hash("server_local"));
}

TEST(CommPackTest, GrowthInStepsOfAtLeastFifty) {
  Pair p;
  const Comm_Pack* pack = Comm_Get_Pack(&p.a);
  ASSERT_NE(nullptr, pack);
  Comm_Buffer small = {};
  uint32_t v = 7;
  pack->u32(&small, &v, 1);
  // Four bytes need less than the step, so 50 are reserved. Below, 60 bytes exceed it and get
  // exactly 60; one more byte then adds a full step, 60 + 50 = 110.
  EXPECT_EQ(50u, small.size);
  EXPECT_EQ(4u, small.used);
  Comm_Buffer big = {};
  char bytes[60] = {};
  pack->bytes(&big, bytes, 60);
  EXPECT_EQ(60u, big.size);
  pack->bytes(&big, bytes, 1);
  EXPECT_EQ(110u, big.size);
  comm_free(small.data);
  comm_free(big.data);

  // Up to the size every receiver accepts a buffer grows; one byte more and it
  // is marked and never sent.
  Comm_Buffer huge = {};
  std::vector<char> block(COMM_MAX_PAYLOAD - 10);
  pack->bytes(&huge, block.data(), static_cast<uint32_t>(block.size()));
  EXPECT_EQ(0u, huge.error);
  pack->bytes(&huge, block.data(), 10);
  EXPECT_EQ(0u, huge.error);
  EXPECT_EQ(COMM_MAX_PAYLOAD, huge.used);
  // The refused byte leaves used at the limit, and the caller still has to free the buffer.
  pack->bytes(&huge, block.data(), 1);
  EXPECT_EQ(1u, huge.error);
  EXPECT_EQ(COMM_MAX_PAYLOAD, huge.used);
  EXPECT_EQ(COMM_SYSTEM, Comm_Send_Server(&p.a, 1, 2, &huge));
  comm_free(huge.data);
}

TEST(CommPackTest, FieldsRoundTripThroughAMessage) {
  Pair p;
  const Comm_Pack* pack = Comm_Get_Pack(&p.a);
  const Comm_Unpack* unpack = Comm_Get_Unpack(&p.b);
  Comm_Buffer out = {};
  const uint32_t words[2] = {1, 0xFFFFFFFFu};
  const uint16_t shorts[3] = {1, 2, 65535};
  const uint64_t longs[1] = {0x0102030405060708ull};
  pack->u32(&out, words, 2);
  pack->text(&out, "hello");
  pack->text(&out, nullptr);
  pack->text(&out, "");
  pack->u16(&out, shorts, 3);
  pack->u64(&out, longs, 1);
  pack->bytes(&out, "xyz", 3);
  // Two words, hello with its NUL, one NUL each for the null and the empty text, three shorts, one
  // long and three bytes: 33 in all, with no padding between fields.
  EXPECT_EQ(8u + 6 + 1 + 1 + 6 + 8 + 3, out.used);
  const uint32_t iface = Comm_Str_Hash("echo");
  const uint32_t method = Comm_Str_Hash("Echo");
  ASSERT_EQ(COMM_OK, Comm_Send_Server(&p.a, iface, method, &out));
  comm_free(out.data);

  Comm_Buffer in = {};
  uint32_t got_iface = iface;
  uint32_t got_method = 0;  // any method
  ASSERT_EQ(COMM_OK, Comm_Recv_Client(&p.b, &got_iface, &got_method, &in));
  EXPECT_EQ(method, got_method);
  uint32_t w[2] = {};
  EXPECT_EQ(8u, unpack->u32(&in, w, 2));
  EXPECT_EQ(0xFFFFFFFFu, w[1]);
  char* text = nullptr;
  unpack->text(&in, &text);
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("hello", text);
  comm_free(text);
  for (int i = 0; i < 2; ++i) {
    char* none = reinterpret_cast<char*>(1);
    unpack->text(&in, &none);
    EXPECT_EQ(nullptr, none) << "null and empty texts unpack as null";
  }
  uint16_t s[3] = {};
  EXPECT_EQ(6u, unpack->u16(&in, s, 3));
  EXPECT_EQ(65535, s[2]);
  uint64_t l = 0;
  EXPECT_EQ(8u, unpack->u64(&in, &l, 1));
  EXPECT_EQ(longs[0], l);
  // Past the end: nothing copied, destination untouched.
  uint32_t keep[1] = {42};
  // Three bytes are left and four are needed. The position does not move either, as the next read
  // still gets all three.
  EXPECT_EQ(0u, unpack->u32(&in, keep, 1));
  EXPECT_EQ(42u, keep[0]);
  char tail[3];
  EXPECT_EQ(3u, unpack->bytes(&in, tail, 3));
  EXPECT_EQ(0, std::memcmp(tail, "xyz", 3));
  EXPECT_EQ(0u, unpack->bytes(&in, tail, 1));
  comm_free(in.data);
}

TEST(CommPackTest, EmptyAbsentAndUnterminatedPayloads) {
  Pair p;
  const Comm_Unpack* unpack = Comm_Get_Unpack(&p.b);
  ASSERT_EQ(COMM_OK, Comm_Send_Server(&p.a, 5, 6, nullptr));
  std::string raw = p.ReadB(20);
  ASSERT_EQ(20u, raw.size());
  Comm_Header h;
  std::memcpy(&h, raw.data(), 20);
  EXPECT_EQ(1u, h.kind);
  EXPECT_EQ(0u, h.length);
  EXPECT_EQ(0u, h.pid);

  // A received empty payload: no data, arrays give 0, texts null.
  WriteHeader(p, 1, 0, 5, 6);
  Comm_Buffer in = {};
  uint32_t iface = 5, method = 6;
  ASSERT_EQ(COMM_OK, Comm_Recv_Client(&p.b, &iface, &method, &in));
  EXPECT_EQ(nullptr, in.data);
  uint32_t keep = 9;
  EXPECT_EQ(0u, unpack->u32(&in, &keep, 1));
  EXPECT_EQ(9u, keep);
  char* text = reinterpret_cast<char*>(1);
  unpack->text(&in, &text);
  EXPECT_EQ(nullptr, text);

  // An absent buffer zero-fills.
  uint64_t zeros[2] = {5, 5};
  // Unlike the empty buffer above, which leaves the destination alone, a null one clears it; both
  // return 0.
  EXPECT_EQ(0u, unpack->u64(nullptr, zeros, 2));
  EXPECT_EQ(0u, zeros[0] + zeros[1]);

  // A text without its NUL inside the payload never reads past it.
  WriteHeader(p, 1, 3, 5, 6);
  p.WriteA("abc", 3);
  ASSERT_EQ(COMM_OK, Comm_Recv_Client(&p.b, &iface, &method, &in));
  unpack->text(&in, &text);
  EXPECT_EQ(nullptr, text);
  // The failed text used up the three bytes, so nothing is left to read.
  EXPECT_EQ(0u, unpack->bytes(&in, &keep, 1));
  comm_free(in.data);
}

TEST(CommFrameTest, ReceiveChecksInterfaceMethodKindAndLength) {
  // The fields kind to method go into the header; expect_iface and expect_method are what the
  // receiver asks for, where method 0 accepts any.
  struct Case {
    const char* name;
    uint32_t kind, length, iface, method;
    uint32_t expect_iface, expect_method;
    int rc;
  } cases[] = {
      {"match", 1, 0, 7, 8, 7, 8, COMM_OK},
      {"any method", 1, 0, 7, 99, 7, 0, COMM_OK},
      {"other interface", 1, 0, 6, 8, 7, 8, COMM_WRONG_INTERFACE},
      {"other method", 1, 0, 7, 9, 7, 8, COMM_WRONG_METHOD},
      {"kind 2", 2, 0, 7, 8, 7, 8, COMM_WRONG_KIND},
      {"oversized", 1, COMM_MAX_PAYLOAD + 1, 7, 8, 7, 8, COMM_SYSTEM},
      {"length wraps", 1, 0xFFFFFFFFu, 7, 8, 7, 8, COMM_SYSTEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    WriteHeader(p, c.kind, c.length, c.iface, c.method);
    Comm_Buffer in = {};
    uint32_t iface = c.expect_iface, method = c.expect_method;
    EXPECT_EQ(c.rc, Comm_Recv_Client(&p.b, &iface, &method, &in));
    if (c.rc == COMM_OK) {
      EXPECT_EQ(c.method, method);
    }
    // No payload is sent and the peer stays open, so a receiver that believed the oversized
    // lengths would block. They must be refused from the header, before any sum: 0xFFFFFFFF + 1 is
    // 0 in 32 bits.
    EXPECT_EQ(nullptr, in.data);
  }
}

TEST(CommFrameTest, TruncatedFramesEndWithSystemError) {
  {
    Pair p;
    // Six of the 20 header bytes; closing a turns the wait for the rest into end of file.
    p.WriteA("\1\0\0\0\4\0", 6);
    p.CloseA();
    Comm_Buffer in = {};
    uint32_t iface = 0, method = 0;
    EXPECT_EQ(COMM_SYSTEM, Comm_Recv_Client(&p.b, &iface, &method, &in));
  }
  {
    Pair p;
    WriteHeader(p, 1, 10, 0, 0);
    p.WriteA("12345", 5);
    p.CloseA();
    Comm_Buffer in = {};
    uint32_t iface = 0, method = 0;
    EXPECT_EQ(COMM_SYSTEM, Comm_Recv_Client(&p.b, &iface, &method, &in));
    EXPECT_EQ(nullptr, in.data);
  }
  {
    // The peer is gone: the sender gets an error, not a fatal SIGPIPE.
    Pair p;
    // Closed before the fork, since a copy in the child would keep the peer's end open.
    p.CloseA();
    pid_t child = fork();
    if (child == 0) {
      // An inherited ignored SIGPIPE would hide a sender that raises it; the default action kills
      // just the child.
      signal(SIGPIPE, SIG_DFL);
      int32_t pid = -1;
      Comm_Buffer out = {};
      Comm_Get_Pack(&p.b)->text(&out, "nobody listens");
      _exit(Comm_Send_Client(&p.b, 1, 2, &out, &pid));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(COMM_SYSTEM, WEXITSTATUS(status));
  }
}

TEST(CommFrameTest, RequestAcknowledgementCarriesServingPid) {
  Pair p;
  // Comm_Send_Client returns only once the request is acknowledged, so another process has to be
  // receiving.
  pid_t child = fork();
  if (child == 0) {
    Comm_Buffer in = {};
    uint32_t iface = 3, method = 0;
    int rc = Comm_Recv_Server(&p.b, &iface, &method, &in);
    Comm_Buffer out = {};
    Comm_Get_Pack(&p.b)->u32(&out, &method, 1);
    if (rc == 0) rc = Comm_Send_Server(&p.b, iface, method, &out);
    _exit(rc);
  }
  Comm_Buffer req = {};
  int32_t pid = 0;
  ASSERT_EQ(COMM_OK, Comm_Send_Client(&p.a, 3, 4, &req, &pid));
  EXPECT_EQ(child, pid);
  Comm_Buffer rep = {};
  uint32_t iface = 3, method = 4;
  ASSERT_EQ(COMM_OK, Comm_Recv_Client(&p.a, &iface, &method, &rep));
  uint32_t echoed = 0;
  Comm_Get_Unpack(&p.a)->u32(&rep, &echoed, 1);
  EXPECT_EQ(4u, echoed);
  comm_free(rep.data);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(CommFrameTest, NetworkTransportSendsHeaderBigEndian) {
  commtest::InitOnce();
  // Registrations last for the process, so a repeated run finds type 3 taken. Its operations are
  // those of the UNIX transport: the byte order follows from the type number.
  if (Comm_Proto_Trans(3) == nullptr) {
    Comm_Transport network = *Comm_Proto_Trans(COMM_TRANSPORT_UNIX);
    ASSERT_EQ(COMM_OK, Comm_Proto_Register(3, &network));
  }
  EXPECT_EQ(COMM_TRANSPORT_EXISTS, Comm_Proto_Register(3, Comm_Proto_Trans(3)));
  for (int32_t type : {2, 3}) {
    Pair p(type);
    ASSERT_EQ(COMM_OK, Comm_Send_Server(&p.a, Comm_Str_Hash("abc"), 0, nullptr));
    std::string raw = p.ReadB(20);
    ASSERT_EQ(20u, raw.size());
    const unsigned char big[] = {0xCA, 0x65, 0x98, 0xD0};
    const unsigned char little[] = {0xD0, 0x98, 0x65, 0xCA};
    // The interface follows kind, length and pid, four bytes each, hence offset 12. Type 2 keeps
    // host order, taken here to be little-endian.
    EXPECT_EQ(0, std::memcmp(raw.data() + 12, type == 3 ? big : little, 4)) << "type " << type;
    // The receiver of the same type reads it back.
    p.WriteA(raw.data(), raw.size());
    Comm_Buffer in = {};
    uint32_t iface = Comm_Str_Hash("abc"), method = 0;
    EXPECT_EQ(COMM_OK, Comm_Recv_Client(&p.b, &iface, &method, &in));
  }
}

TEST(CommRegistryTest, TransportRegistrationRules) {
  commtest::InitOnce();
  Comm_Transport incomplete = {};
  EXPECT_EQ(COMM_NOT_SUPPORTED, Comm_Proto_Register(7, &incomplete));
  EXPECT_EQ(nullptr, Comm_Proto_Trans(7));
  EXPECT_EQ(COMM_TRANSPORT_EXISTS, Comm_Proto_Register(1, Comm_Proto_Trans(1)));
  // Missing operations come from the type registered before.
  const Comm_Transport* pipe_ops = Comm_Proto_Trans(COMM_TRANSPORT_PIPE);
  const Comm_Transport* generic = Comm_Proto_Trans(COMM_TRANSPORT_GENERIC);
  ASSERT_NE(nullptr, pipe_ops);
  EXPECT_EQ(generic->read, pipe_ops->read);
  EXPECT_EQ(generic->fdset, pipe_ops->fdset);
  EXPECT_EQ(nullptr, pipe_ops->accept);
  EXPECT_NE(nullptr, Comm_Proto_Trans(COMM_TRANSPORT_UNIX)->accept);
  // Generic and pipe share one fdset, as checked above, and sharing must not add a second node.
  EXPECT_EQ(0, comm_state().fdsets->next == nullptr ? 0 : 1) << "one descriptor-set registration";
}

}  // namespace
