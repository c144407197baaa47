#include "icapserver/server/Protocol.h"

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <ctime>
#include <string>

#include "icapserver/net/Events.h"
#include "icapserver/net/Manager.h"
#include "icapserver/server/Connection.h"
#include "icapserver/server/Globals.h"
#include "tests/icapserver/icap/IcapTestLog.h"

namespace IcapServer {
namespace {

struct FakeEngine {};

// Stands for the parser glue: counts what the protocol passes on.
class FakeGlue {
 public:
  FakeGlue(FakeEngine*, ProtocolBase*) {}
  void setICAPParameters(icap_settings&) {}
  void ReadDone(boost::shared_ptr<Net::MemBuff>) {}
  void WriteDone() {}
  void ActionTimeoutDone() { ++timeouts; }
  bool isBusy() { return busy; }
  bool close_if_idle() { return false; }
  void Shutdown(bool input_waiting) {
    shutdown = true;
    waiting = input_waiting;
  }

  int timeouts = 0;
  bool busy = false;
  bool shutdown = false;
  bool waiting = false;
};

typedef Protocol<IcapDescriptor, FakeGlue> TestProtocol;

time_t now = 100000;
time_t Now() { return now; }

class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() : reactor_(new Net::Manager()) {
    Log = log_.log();
    Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "unused.conf", true));
    Config->icapserver_protocol.maxsenddelaytime = 3;
    Net::Manager::SetClock(&Now);
    Net::Manager::UpdateTime();
    protocol_.reset(new TestProtocol(&engine_, reactor_));
  }
  ~ProtocolTest() override {
    protocol_.reset();
    reactor_.reset();
    Net::Manager::SetClock(nullptr);
    Net::Manager::UpdateTime();
    Config.reset();
    Log.reset();
  }

  // Moves the clock on and runs the timed events that are due.
  void Pass(int seconds) {
    now += seconds;
    Net::Manager::UpdateTime();
    reactor_->GetEvents().lock()->Run(false);
  }
  FakeGlue& glue() { return *protocol_->parser(); }

  icaptest::TestLog log_{9};
  boost::shared_ptr<Net::Manager> reactor_;
  FakeEngine engine_;
  boost::shared_ptr<TestProtocol> protocol_;
};

// At most one send-delay event per connection; it fires once after
// `maxsenddelaytime` seconds and is not repeated.
TEST_F(ProtocolTest, OneShotTimer) {
  protocol_->SetActionTimeout();
  const int id = protocol_->event_id();
  protocol_->SetActionTimeout();
  EXPECT_EQ(id, protocol_->event_id());
  EXPECT_TRUE(log_.Contains("Warning SetAction() called when previour action is in the progress"));
  EXPECT_TRUE(log_.Contains("SetActionTimeout event_id=" + std::to_string(id) + " set 3 sec"));
  Pass(2);
  EXPECT_EQ(0, glue().timeouts);
  Pass(1);
  EXPECT_EQ(1, glue().timeouts);
  EXPECT_FALSE(protocol_->timer());
  EXPECT_TRUE(log_.Contains("Call parser ActionTimeoutDone progress=0"));
  Pass(10);
  EXPECT_EQ(1, glue().timeouts);

  // A new one can be armed afterwards; a cancelled one never fires.
  protocol_->SetActionTimeout();
  EXPECT_TRUE(protocol_->timer());
  protocol_->CancelActionTimeout();
  EXPECT_FALSE(protocol_->timer());
  protocol_->CancelActionTimeout();
  Pass(10);
  EXPECT_EQ(1, glue().timeouts);
}

// End of input, errors and time-outs disarm the timer.
TEST_F(ProtocolTest, ConnectionEndsDisarm) {
  typedef void (TestProtocol::*Ending)(boost::weak_ptr<IcapDescriptor>);
  const Ending endings[] = {&TestProtocol::Eof, &TestProtocol::ReadError, &TestProtocol::WriteError,
                            &TestProtocol::ReadTimeout, &TestProtocol::WriteTimeout};
  for (Ending ending : endings) {
    protocol_->SetActionTimeout();
    ((*protocol_).*ending)(boost::weak_ptr<IcapDescriptor>());
    EXPECT_FALSE(protocol_->timer());
  }
  Pass(10);
  EXPECT_EQ(0, glue().timeouts);
  // Without a descriptor, requests do nothing.
  protocol_->AsyncRead(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff()), 10);
  protocol_->AsyncWrite(boost::shared_ptr<Net::MemBuff>(new Net::MemBuff(std::string("x"))));
  protocol_->Close();
}

// The send-delay timer carries a partial answer still owed, so a graceful
// stop leaves it running: one armed before the stop fires at its time, not
// at once, and a new one can be armed during the stop.
TEST_F(ProtocolTest, GracefulStopKeepsTheSendDelayRunning) {
  protocol_->SetActionTimeout();
  Pass(1);
  protocol_->Shutdown(boost::weak_ptr<IcapDescriptor>());
  EXPECT_TRUE(glue().shutdown);
  EXPECT_TRUE(protocol_->shutting_down());
  reactor_->GetEvents().lock()->Shutdown();
  Pass(0);
  EXPECT_EQ(0, glue().timeouts) << "fired by the stop";
  Pass(1);
  EXPECT_EQ(0, glue().timeouts);
  Pass(1);
  EXPECT_EQ(1, glue().timeouts);
  EXPECT_FALSE(protocol_->timer());

  protocol_->SetActionTimeout();
  EXPECT_TRUE(protocol_->timer());
  Pass(3);
  EXPECT_EQ(2, glue().timeouts);
  Pass(10);
  EXPECT_EQ(2, glue().timeouts);
}

TEST_F(ProtocolTest, ForeignEventRefused) {
  protocol_->SetActionTimeout();
  try {
    protocol_->Fn(protocol_->event_id() + 1, nullptr);
    FAIL() << "a foreign event was taken";
  } catch (const Error& e) {
    EXPECT_EQ(30, e.code);
    EXPECT_EQ("Protocol(): wrong event_id", e.text);
  }
  EXPECT_EQ(0, glue().timeouts);
}

}  // namespace
}  // namespace IcapServer
