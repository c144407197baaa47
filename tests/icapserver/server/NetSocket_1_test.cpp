#include "icapserver/server/NetSocket_1.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <string>

#include "icapserver/net/MemBuff.h"
#include "icapserver/scan/IcapClientStat.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/IcapConfig.h"

namespace IcapServer {
namespace {

// The boards of one child, bound to this process, and the manager's record.
class NetSocket1Test : public ::testing::Test {
 protected:
  NetSocket1Test()
      : counters_(new ChildCounterBoard(2)),
        flags_(new ChildFlagBoard(2)),
        board_(Scb_Child_proxy<true>::Bind(getpid(), counters_, flags_)) {
    Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
    Config->icapserver_statistics.counterstatisticsfile = "counters";
    Config->icapserver_network.timeout = 7;
    stat_.reset(new IcapClientStat(board_, &manager_, boost::shared_ptr<Net::Manager>()));
    board_.SetFlag(IDLE_FLAG, true);
  }
  ~NetSocket1Test() override { Config.reset(); }

  // The manager's record once the statistics' pending sums are folded in.
  long long Manager(manager_values key) {
    stat_->Fold();
    long long value = 0;
    manager_.get(key, value);
    return value;
  }
  // A socket holding one end of a fresh socket pair; the other end in peer.
  boost::shared_ptr<NetSocket_1> Connected(int& peer) {
    boost::shared_ptr<NetSocket_1> socket(new NetSocket_1(board_, stat_));
    int ends[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    socket->attach_fd(ends[0]);
    socket->Block(false);
    peer = ends[1];
    return socket;
  }

  boost::shared_ptr<ChildCounterBoard> counters_;
  boost::shared_ptr<ChildFlagBoard> flags_;
  Scb_Child_proxy<true> board_;
  ManagerCounters manager_;
  boost::shared_ptr<IcapClientStat> stat_;
};

TEST_F(NetSocket1Test, CountsConnectionsAndFollowsTheIdleFlag) {
  {
    NetSocket_1 first(board_, stat_);
    // The read time-out is the protocol object's own.
    EXPECT_EQ(-1, first.get_read_timeout());
    EXPECT_EQ(7, first.get_write_timeout());
    EXPECT_EQ(1, board_.Get(CONNECTIONS_ACTIVE));
    EXPECT_FALSE(board_.GetFlag(IDLE_FLAG));
    {
      NetSocket_1 second(board_, stat_);
      EXPECT_EQ(2, board_.Get(CONNECTIONS_ACTIVE));
      board_.SetFlag(IDLE_FLAG, true);  // only the 0 -> 1 step clears it
      NetSocket_1 third(board_, stat_);
      EXPECT_TRUE(board_.GetFlag(IDLE_FLAG));
      board_.SetFlag(IDLE_FLAG, false);
    }
    EXPECT_EQ(1, board_.Get(CONNECTIONS_ACTIVE));
    EXPECT_FALSE(board_.GetFlag(IDLE_FLAG));
  }
  EXPECT_EQ(0, board_.Get(CONNECTIONS_ACTIVE));
  EXPECT_TRUE(board_.GetFlag(IDLE_FLAG));
  EXPECT_EQ(3, board_.Get(CONNECTIONS_TOTAL));
}

// Reads count the bytes they added, writes the whole buffer at once also
// when only part of it went out; end of data and errors count nothing.
TEST_F(NetSocket1Test, CountsTraffic) {
  int peer = -1;
  boost::shared_ptr<NetSocket_1> socket = Connected(peer);
  ASSERT_EQ(5, write(peer, "hello", 5));
  boost::shared_ptr<Net::MemBuff> in(new Net::MemBuff(std::string("kept")));
  EXPECT_EQ(Net::IO_DONE, socket->Read(in, 100));
  EXPECT_EQ("kepthello", std::string(in->Get(), static_cast<size_t>(in->Length())));
  EXPECT_EQ(5, Manager(TRAFFIC_RECEIVED));
  EXPECT_EQ(Net::IO_AGAIN, socket->Read(in, 100));
  EXPECT_EQ(5, Manager(TRAFFIC_RECEIVED));

  const std::string big(4 * 1024 * 1024, 'x');
  boost::shared_ptr<Net::MemBuff> out(new Net::MemBuff(big));
  bool done = true;
  EXPECT_EQ(Net::IO_DONE, socket->AsyncWrite(out, done));
  EXPECT_FALSE(done);
  EXPECT_EQ(static_cast<long long>(big.size()), Manager(TRAFFIC_SENT));
  char drain[65536];
  while (socket->WriteProgress()) {
    while (read(peer, drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
    }
    socket->post_write();
  }
  EXPECT_EQ(static_cast<long long>(big.size()), Manager(TRAFFIC_SENT));

  close(peer);

  int other = -1;
  boost::shared_ptr<NetSocket_1> ended = Connected(other);
  close(other);
  EXPECT_EQ(Net::IO_EOF, ended->Read(in, 100));
  EXPECT_EQ(5, Manager(TRAFFIC_RECEIVED));
}

TEST_F(NetSocket1Test, TrafficOnlyWithCounterStatistics) {
  Config->icapserver_statistics.counterstatisticsfile.clear();
  int peer = -1;
  boost::shared_ptr<NetSocket_1> socket = Connected(peer);
  ASSERT_EQ(3, write(peer, "abc", 3));
  boost::shared_ptr<Net::MemBuff> in(new Net::MemBuff());
  EXPECT_EQ(Net::IO_DONE, socket->Read(in, 100));
  EXPECT_EQ(0, Manager(TRAFFIC_RECEIVED));
  close(peer);
}

}  // namespace
}  // namespace IcapServer
