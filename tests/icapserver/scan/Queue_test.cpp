// The checking queue driven through a scripted subclass: which bodies share
// a scan, the concurrency and time limits, replies, cures, pauses and the
// continue check.
#include "icapserver/scan/Queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace IcapServer {
namespace {

// Records every call and answers as scripted; its clock is set by hand.
class ScriptedQueue : public Queue {
 public:
  explicit ScriptedQueue(int32_t limit) : Queue(limit, Hash::MD5) {}

  struct Delivery {
    uint32_t object_id;
    MoxScanRes verdict;
    bool canceled;
  };

  time_t now = 1000;
  bool start_ok = true;
  int continue_answer = 1;
  // When not -1, a failed start makes the continue check answer this from
  // then on, as the object engine does when a start finds no bases.
  int continue_after_failed_start = -1;
  uint32_t next_id = 1;
  std::vector<std::string> started;             // files whose scan was started
  std::vector<uint32_t> start_ids;              // queue id passed in on every attempt
  std::vector<uint32_t> cancelled;              // queue ids
  std::vector<Delivery> delivered;
  std::function<void(const av_object_type&)> on_delivery;

  using Queue::Entries;

  int32_t Count(uint32_t state) const {
    int32_t scanning = 0, waiting = 0;
    Get_av_objects_cnt(scanning, waiting);
    return state == STATE_SCANNING ? scanning : waiting;
  }
  uint32_t IdOf(size_t index) const {
    auto it = Entries().begin();
    std::advance(it, index);
    return it->queue_id;
  }

 protected:
  time_t Now() const override { return now; }
  bool q_scan_file(const av_object_type& first, uint32_t& queue_id, time_t& start_time) override {
    start_ids.push_back(queue_id);
    start_time = now;
    if (queue_id == 0) queue_id = next_id++;
    if (!start_ok) {
      if (continue_after_failed_start != -1) continue_answer = continue_after_failed_start;
      return false;
    }
    started.push_back(first.file_name);
    return true;
  }
  int q_scan_continue(const av_object_type&, uint32_t) override { return continue_answer; }
  bool q_scan_cancel(const av_object_type&, uint32_t queue_id) override {
    cancelled.push_back(queue_id);
    return true;
  }
  void q_check_file_result(const av_object_type& waiter, const MoxCheckResult& result, bool canceled) override {
    delivered.push_back({waiter.object_id, result.verdict, canceled});
    if (on_delivery) on_delivery(waiter);
  }
};

MoxCheckResult Result(MoxScanRes verdict) {
  MoxCheckResult result;
  result.verdict = verdict;
  return result;
}

class QueueTest : public ::testing::Test {
 protected:
  // A body file with the given bytes, as a waiter with the given id.
  Queue::av_object_type Body(uint32_t id, const std::string& bytes) {
    const std::string path = dir_.file("body" + std::to_string(id));
    testsupport::WriteFile(path, bytes);
    return Queue::av_object_type{id, path};
  }

  testsupport::TempDir dir_;
};

const char kUrl[] = "http://origin.test/file.bin";

TEST_F(QueueTest, BodiesShareAScanOnlyUnderOneKeyAndTheSameBytes) {
  ScriptedQueue queue(0);
  queue.Add_object(Body(1, "same bytes"), kUrl, 10, 30);
  queue.Add_object(Body(2, "same bytes"), kUrl, 10, 30);  // joins 1
  queue.Add_object(Body(3, "same bytes"), kUrl, 11, 30);  // another size
  queue.Add_object(Body(4, "same bytes"), kUrl, 10, 60);  // another time limit
  queue.Add_object(Body(5, "same bytes"), "http://origin.test/other", 10, 30);
  ASSERT_EQ(4u, queue.Entries().size());
  EXPECT_EQ(2u, queue.Entries().front().waiters.size());

  queue.Process();
  ASSERT_EQ(4u, queue.started.size());
  EXPECT_EQ(dir_.file("body1"), queue.started[0]);
  // A body arriving while its entry scans joins it and gets that result.
  queue.Add_object(Body(6, "same bytes"), kUrl, 10, 30);
  queue.Scan_done("", queue.IdOf(0), Result(MOX_RES_INFECTED));
  ASSERT_EQ(3u, queue.delivered.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::vector<uint32_t>({1, 2, 6})[i], queue.delivered[i].object_id);
    EXPECT_EQ(MOX_RES_INFECTED, queue.delivered[i].verdict);
    EXPECT_FALSE(queue.delivered[i].canceled);
  }
  EXPECT_EQ(3u, queue.Entries().size());
}

TEST_F(QueueTest, DifferentBodiesUnderOneKeyAreScannedSeparately) {
  // Two uploads to one URL with the same size: each file is scanned, and
  // each request gets its own file's verdict.
  ScriptedQueue queue(0);
  queue.Add_object(Body(1, "harmless."), kUrl, 9, 30);
  queue.Add_object(Body(2, "malicious"), kUrl, 9, 30);
  queue.Add_object(Body(3, "unreadable"), kUrl, 10, 30);
  queue.Add_object(Queue::av_object_type{4, dir_.file("missing")}, kUrl, 10, 30);
  ASSERT_EQ(4u, queue.Entries().size());
  queue.Process();
  EXPECT_EQ(4u, queue.started.size());
  queue.Scan_done("", queue.IdOf(1), Result(MOX_RES_INFECTED));
  queue.Scan_done("", queue.IdOf(0), Result(MOX_RES_OK));
  ASSERT_EQ(2u, queue.delivered.size());
  EXPECT_EQ(2u, queue.delivered[0].object_id);
  EXPECT_EQ(MOX_RES_INFECTED, queue.delivered[0].verdict);
  EXPECT_EQ(1u, queue.delivered[1].object_id);
  EXPECT_EQ(MOX_RES_OK, queue.delivered[1].verdict);

  // While two entries hold one key, even a copy of the first body gets an
  // entry of its own.
  ScriptedQueue second(0);
  second.Add_object(Body(5, "aaaa"), kUrl, 4, 0);
  second.Add_object(Body(6, "bbbb"), kUrl, 4, 0);
  second.Add_object(Body(7, "aaaa"), kUrl, 4, 0);
  EXPECT_EQ(3u, second.Entries().size());

  // Bodies above the sharing limit never share, whatever their bytes.
  ScriptedQueue large(0);
  const Queue::av_object_type body = Body(8, "x");
  large.Add_object(body, kUrl, Queue::kMaxSharedBody + 1, 0);
  large.Add_object(Queue::av_object_type{9, body.file_name}, kUrl, Queue::kMaxSharedBody + 1, 0);
  EXPECT_EQ(2u, large.Entries().size());
}

TEST_F(QueueTest, ACureRescansEveryOtherWaiterByItself) {
  ScriptedQueue queue(0);
  for (uint32_t id = 1; id <= 3; ++id) queue.Add_object(Body(id, "infected body"), kUrl, 13, 0);
  queue.Process();
  ASSERT_EQ(1u, queue.started.size());
  queue.Scan_done("", queue.IdOf(0), Result(MOX_RES_CURED));
  ASSERT_EQ(1u, queue.delivered.size());
  EXPECT_EQ(1u, queue.delivered[0].object_id);
  EXPECT_EQ(MOX_RES_CURED, queue.delivered[0].verdict);
  ASSERT_EQ(2u, queue.Entries().size());
  EXPECT_EQ(2u, queue.Entries().front().waiters.front().object_id);
  EXPECT_EQ(3u, queue.Entries().back().waiters.front().object_id);
  EXPECT_EQ(0u, queue.Entries().back().state);

  // Two entries under the key: a fourth body gets an entry of its own.
  queue.Add_object(Body(4, "infected body"), kUrl, 13, 0);
  EXPECT_EQ(3u, queue.Entries().size());
  queue.Process();
  EXPECT_EQ(4u, queue.started.size());
  EXPECT_EQ(dir_.file("body2"), queue.started[1]);
  EXPECT_EQ(dir_.file("body3"), queue.started[2]);
}

TEST_F(QueueTest, TheLimitBoundsRunningScans) {
  ScriptedQueue queue(2);
  for (uint32_t id = 1; id <= 5; ++id) queue.Add_object(Body(id, std::string(id, 'x')), kUrl, id, 0);
  queue.Process();
  EXPECT_EQ(2u, queue.started.size());
  EXPECT_EQ(2, queue.Count(Queue::STATE_SCANNING));
  EXPECT_EQ(3, queue.Count(Queue::STATE_WAITING));
  queue.Process();  // nothing freed, nothing starts
  EXPECT_EQ(2u, queue.started.size());
  queue.Scan_done("", queue.IdOf(0), Result(MOX_RES_OK));
  queue.Process();
  EXPECT_EQ(3u, queue.started.size());
  EXPECT_EQ(dir_.file("body3"), queue.started[2]);

  ScriptedQueue unlimited(0);
  for (uint32_t id = 1; id <= 5; ++id) unlimited.Add_object(Body(id, std::string(id, 'x')), kUrl, id, 0);
  unlimited.Process();
  EXPECT_EQ(5u, unlimited.started.size());
}

TEST_F(QueueTest, AFailedStartWaitsAndKeepsItsQueueId) {
  ScriptedQueue queue(0);
  queue.start_ok = false;
  queue.Add_object(Body(1, "a"), kUrl, 1, 0);
  queue.Process();
  queue.Process();
  EXPECT_TRUE(queue.started.empty());
  EXPECT_EQ(1, queue.Count(Queue::STATE_WAITING));
  queue.start_ok = true;
  queue.Process();
  ASSERT_EQ(3u, queue.start_ids.size());
  EXPECT_EQ(0u, queue.start_ids[0]);
  EXPECT_EQ(1u, queue.start_ids[1]);
  EXPECT_EQ(1u, queue.start_ids[2]);
  EXPECT_EQ(1, queue.Count(Queue::STATE_SCANNING));
}

TEST_F(QueueTest, TheTimeLimitCountsFromQueueingAndEndsInError) {
  ScriptedQueue queue(1);
  queue.Add_object(Body(1, "a"), kUrl, 1, 5);    // scans
  queue.Add_object(Body(2, "bb"), kUrl, 2, 0);   // no time limit; takes the slot next
  queue.Add_object(Body(3, "ccc"), kUrl, 3, 5);  // waits through its limit
  queue.Process();
  queue.now += 5;
  queue.Process();
  EXPECT_TRUE(queue.delivered.empty());
  queue.now += 1;
  queue.Process();
  ASSERT_EQ(2u, queue.delivered.size());
  EXPECT_EQ(1u, queue.delivered[0].object_id);
  EXPECT_EQ(3u, queue.delivered[1].object_id);
  for (const auto& delivery : queue.delivered) {
    EXPECT_EQ(MOX_RES_ERROR, delivery.verdict);
    EXPECT_TRUE(delivery.canceled);
  }
  // Only the running scan is cancelled; the waiting one never started.
  EXPECT_EQ(std::vector<uint32_t>({1}), queue.cancelled);
  EXPECT_EQ(std::vector<std::string>({dir_.file("body1"), dir_.file("body2")}), queue.started);
  // The late reply of the cancelled scan finds no entry.
  queue.Scan_done("", 1, Result(MOX_RES_OK));
  EXPECT_EQ(2u, queue.delivered.size());
  queue.now += 1000;
  queue.Process();
  EXPECT_EQ(2u, queue.delivered.size());
  EXPECT_EQ(1u, queue.Entries().size());
}

TEST_F(QueueTest, AStartThatAlwaysFailsStillEndsAtTheTimeLimit) {
  ScriptedQueue queue(0);
  queue.start_ok = false;
  queue.Add_object(Body(1, "a"), kUrl, 1, 5);
  queue.Add_object(Body(2, "bb"), kUrl, 2, 0);  // no limit: waits on
  queue.Process();                             // first attempt at T
  for (int second = 1; second <= 5; ++second) {
    queue.now += 1;
    queue.Process();  // retried every turn
    queue.Process();
  }
  EXPECT_TRUE(queue.delivered.empty());
  queue.now += 1;  // T+6: past the limit of 5
  queue.Process();
  ASSERT_EQ(1u, queue.delivered.size());
  EXPECT_EQ(1u, queue.delivered[0].object_id);
  EXPECT_EQ(MOX_RES_ERROR, queue.delivered[0].verdict);
  EXPECT_TRUE(queue.delivered[0].canceled);
  // It never ran, so nothing is cancelled.
  EXPECT_TRUE(queue.cancelled.empty());
  EXPECT_TRUE(queue.started.empty());
  EXPECT_EQ(1u, queue.Entries().size());
  EXPECT_EQ(1, queue.Count(Queue::STATE_WAITING));
}

TEST_F(QueueTest, AStartThatEndsTheContinueCheckFinishesEntriesInTheSameTurn) {
  // First attempts of new entries, and a retried start of a waiting one:
  // either way the entries are finished in the turn of the failed start.
  for (bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "retried start" : "first attempt");
    ScriptedQueue queue(0);
    queue.Add_object(Body(1, "a"), kUrl, 1, 0);
    if (retried) {
      queue.start_ok = false;
      queue.Process();
      ASSERT_EQ(1, queue.Count(Queue::STATE_WAITING));
    } else {
      queue.start_ok = true;
      queue.Process();  // scanning
      queue.start_ok = false;
    }
    queue.Add_object(Body(2, "bb"), kUrl, 2, 0);
    queue.continue_after_failed_start = 0;
    queue.Process();
    ASSERT_EQ(2u, queue.delivered.size());
    for (const auto& delivery : queue.delivered) {
      EXPECT_EQ(MOX_RES_OK, delivery.verdict);
      EXPECT_TRUE(delivery.canceled);
    }
    EXPECT_TRUE(queue.Entries().empty());
  }
}

// A reload pauses the queue: nothing starts and nothing is asked to go on,
// replies still arrive, and the time limits still hold, for the entry that
// waits (no cancel) as for the one whose scan runs (cancelled), however
// long the pause lasts.
TEST_F(QueueTest, ASleepingQueueStartsNothingButTakesRepliesAndKeepsTimeLimits) {
  ScriptedQueue queue(0);
  queue.Add_object(Body(1, "a"), kUrl, 1, 5);
  queue.Add_object(Body(2, "bb"), kUrl, 2, 5);
  queue.Add_object(Body(3, "ccc"), kUrl, 3, 0);
  queue.Process();  // all three scanning
  ASSERT_EQ(3, queue.Count(Queue::STATE_SCANNING));
  queue.Sleep(true);
  queue.Add_object(Body(4, "dddd"), kUrl, 4, 8);
  queue.Add_object(Body(5, "eeeee"), kUrl, 5, 0);
  queue.continue_answer = 0;
  queue.now += 5;  // at the limit, not past it
  queue.Process();
  EXPECT_EQ(3u, queue.started.size());
  EXPECT_TRUE(queue.delivered.empty());
  queue.Scan_done("", queue.IdOf(0), Result(MOX_RES_OK));
  ASSERT_EQ(1u, queue.delivered.size());
  EXPECT_EQ(1u, queue.delivered[0].object_id);
  EXPECT_EQ(MOX_RES_OK, queue.delivered[0].verdict);

  queue.now += 1;  // body 2 is past its limit, body 4 is not
  queue.Process();
  ASSERT_EQ(2u, queue.delivered.size());
  EXPECT_EQ(2u, queue.delivered[1].object_id);
  EXPECT_EQ(MOX_RES_ERROR, queue.delivered[1].verdict);
  EXPECT_TRUE(queue.delivered[1].canceled);
  EXPECT_EQ(std::vector<uint32_t>{2}, queue.cancelled);
  queue.now += 3;  // body 4, never started, is past its limit
  queue.Process();
  ASSERT_EQ(3u, queue.delivered.size());
  EXPECT_EQ(4u, queue.delivered[2].object_id);
  EXPECT_EQ(MOX_RES_ERROR, queue.delivered[2].verdict);
  EXPECT_EQ(1u, queue.cancelled.size()) << "no cancel for a scan that never started";
  queue.now += 1000;  // bodies without a limit wait for the reload's end
  queue.Process();
  EXPECT_EQ(3u, queue.delivered.size());
  EXPECT_EQ(3u, queue.started.size());

  queue.Sleep(false);
  queue.continue_answer = 1;
  queue.Process();
  EXPECT_EQ(4u, queue.started.size());
  EXPECT_EQ(3u, queue.delivered.size());
}

TEST_F(QueueTest, TheContinueCheckFinishesEveryEntryWithoutCancelling) {
  ScriptedQueue queue(1);
  queue.Add_object(Body(1, "a"), kUrl, 1, 0);
  queue.Add_object(Body(2, "bb"), kUrl, 2, 0);
  queue.Process();
  queue.continue_answer = 0;
  queue.Process();
  ASSERT_EQ(2u, queue.delivered.size());
  for (const auto& delivery : queue.delivered) {
    EXPECT_EQ(MOX_RES_OK, delivery.verdict);
    EXPECT_TRUE(delivery.canceled);
  }
  EXPECT_TRUE(queue.cancelled.empty());
  EXPECT_TRUE(queue.Entries().empty());
}

TEST_F(QueueTest, RepliesWithoutTheirEntryChangeNothing) {
  ScriptedQueue queue(0);
  queue.Add_object(Body(1, "a"), kUrl, 1, 0);
  queue.Add_object(Body(2, "bb"), kUrl, 2, 0);
  queue.Process();
  queue.Add_object(Body(3, "ccc"), kUrl, 3, 0);  // new: queue id 0
  queue.Scan_done("", 77, Result(MOX_RES_INFECTED));
  queue.Scan_done("", 0, Result(MOX_RES_INFECTED));
  EXPECT_TRUE(queue.delivered.empty());
  EXPECT_EQ(3u, queue.Entries().size());
}

TEST_F(QueueTest, ABodyQueuedDuringADeliveryGetsAScanOfItsOwn) {
  ScriptedQueue queue(0);
  const Queue::av_object_type again = Body(2, "a");
  queue.on_delivery = [&](const Queue::av_object_type& waiter) {
    if (waiter.object_id == 1) queue.Add_object(again, kUrl, 1, 0);
  };
  queue.Add_object(Body(1, "a"), kUrl, 1, 0);
  queue.Process();
  queue.Scan_done("", queue.IdOf(0), Result(MOX_RES_OK));
  ASSERT_EQ(1u, queue.delivered.size());
  ASSERT_EQ(1u, queue.Entries().size());
  EXPECT_EQ(2u, queue.Entries().front().waiters.front().object_id);
}

TEST(QueueVerdictTest, HarmfulVerdictsAreNotOk) {
  for (int verdict = MOX_RES_OK; verdict <= MOX_RES_ERROR; ++verdict) {
    const bool harmful = verdict == 1 || verdict == 3 || verdict == 5 || verdict == 6;
    EXPECT_EQ(!harmful, Queue::file_ok(static_cast<MoxScanRes>(verdict))) << verdict;
    EXPECT_EQ(harmful, Queue::get_result_status(static_cast<MoxScanRes>(verdict))) << verdict;
  }
}

}  // namespace
}  // namespace IcapServer
