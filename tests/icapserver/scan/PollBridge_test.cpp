// The poll-loop bridge on a real reactor: foreign descriptors join exactly
// one poll, their readiness reaches the owner's worker, and nothing of the
// bridge stays registered after the turn.
#include "icapserver/scan/PollBridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <vector>

#include "icapserver/net/Error.h"

namespace IcapServer {
namespace {

TEST(PollBridge, InterestOfPollRecords) {
  const struct {
    short events;
    long mask;
  } cases[] = {{POLLIN, 2},          {POLLRDNORM, 2},     {POLLOUT, 4}, {POLLWRNORM, 4},
               {POLLIN | POLLOUT, 6}, {POLLRDNORM | POLLWRNORM, 6}, {POLLPRI, 0}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.mask, PollInterest(c.events)) << c.events;
}

// An owner of descriptors: exports what `fds` holds, through a MoxPoll sink
// like the engine client or through the plain function like the actions.
struct Owner {
  std::vector<pollfd> fds;
  void ExportPoll(MoxPoll* sink) {
    for (const pollfd& fd : fds) sink->PollFd(&fd);
  }
  void ExportPoll(void* context, void (*callback)(void*, struct pollfd)) {
    for (const pollfd& fd : fds) callback(context, fd);
  }
};

// The object engine's side of a turn, reduced to the bridge.
struct Turns {
  boost::shared_ptr<FdWorker<Owner> > engine, notifier;
  std::vector<boost::weak_ptr<Net::NullFd> > seen;
  int turns = 0;
  bool engine_ready = false, notifier_ready = false;

  bool BeforePoll(int) {
    engine->BeginTurn();
    notifier->BeginTurn();
    engine->owner()->ExportPoll(engine->sink());
    notifier->owner()->ExportPoll(notifier->callback(), &FdObj<Owner>::export_fd);
    for (auto* worker : {engine.get(), notifier.get()})
      for (const auto& fd : worker->registered()) seen.push_back(fd);
    return true;
  }
  bool AfterPoll(int) {
    ++turns;
    engine_ready = engine->EndTurn();
    notifier_ready = notifier->EndTurn();
    EXPECT_TRUE(engine->registered().empty());
    EXPECT_TRUE(notifier->registered().empty());
    return true;
  }
};

class PollBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, engine_pair_));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, notifier_pair_));
    reactor_ = boost::make_shared<Net::Manager>();
    turns_.engine = boost::make_shared<FdWorker<Owner> >(&engine_owner_, reactor_);
    turns_.notifier = boost::make_shared<FdWorker<Owner> >(&notifier_owner_, reactor_);
    boost::shared_ptr<Net::Events>(reactor_->GetEvents())
        ->AddEvent(boost::make_shared<PollCallback<Turns> >(), &turns_);
  }
  void TearDown() override {
    reactor_.reset();
    for (int fd : {engine_pair_[0], engine_pair_[1], notifier_pair_[0], notifier_pair_[1]}) close(fd);
  }

  int engine_pair_[2], notifier_pair_[2];
  Owner engine_owner_, notifier_owner_;
  Turns turns_;
  boost::shared_ptr<Net::Manager> reactor_;
};

TEST_F(PollBridgeTest, ReadyDescriptorMarksOnlyItsOwnerForOneTurn) {
  // The engine waits for a reply that has arrived; the notifier exports a
  // socket with nothing to read.
  engine_owner_.fds = {{engine_pair_[0], POLLIN, 0}};
  notifier_owner_.fds = {{notifier_pair_[0], POLLRDNORM, 0}};
  ASSERT_EQ(1, write(engine_pair_[1], "r", 1));
  reactor_->Start(true);
  EXPECT_EQ(1, turns_.turns);
  EXPECT_TRUE(turns_.engine_ready);
  EXPECT_FALSE(turns_.notifier_ready);
  ASSERT_EQ(2u, turns_.seen.size());

  // Next turn: the engine exports nothing, the notifier's reply arrives.
  // The engine's byte is still unread, yet its registration of the turn
  // before is no longer polled and its mark is gone.
  engine_owner_.fds.clear();
  ASSERT_EQ(1, write(notifier_pair_[1], "n", 1));
  reactor_->Start(true);
  EXPECT_EQ(2, turns_.turns);
  EXPECT_FALSE(turns_.engine_ready);
  EXPECT_TRUE(turns_.notifier_ready);
  ASSERT_EQ(3u, turns_.seen.size());

  // Descriptor objects and workers hold no cycle: once the workers and the
  // reactor go, every descriptor object is gone.
  boost::weak_ptr<FdWorker<Owner> > engine = turns_.engine;
  turns_.engine.reset();
  turns_.notifier.reset();
  reactor_.reset();
  EXPECT_TRUE(engine.expired());
  for (const auto& fd : turns_.seen) EXPECT_TRUE(fd.expired());
}

TEST_F(PollBridgeTest, WriteInterestCountsAsReady) {
  engine_owner_.fds = {{engine_pair_[0], POLLWRNORM, 0}};
  reactor_->Start(true);
  EXPECT_TRUE(turns_.engine_ready);
  EXPECT_FALSE(turns_.notifier_ready);
}

TEST_F(PollBridgeTest, GoneReactorAndBadDescriptorRaise) {
  Owner owner;
  owner.fds = {{-1, POLLIN, 0}};
  boost::shared_ptr<FdWorker<Owner> > worker = boost::make_shared<FdWorker<Owner> >(&owner, reactor_);
  EXPECT_THROW(owner.ExportPoll(worker->sink()), Net::Error);

  owner.fds = {{engine_pair_[0], POLLIN, 0}};
  boost::shared_ptr<FdWorker<Owner> > orphan =
      boost::make_shared<FdWorker<Owner> >(&owner, boost::weak_ptr<Net::Manager>());
  EXPECT_THROW(owner.ExportPoll(orphan->sink()), boost::bad_weak_ptr);
  EXPECT_FALSE(orphan->EndTurn());
}

}  // namespace
}  // namespace IcapServer
