/*
 * Checks score boards and shared records against real System V segments and semaphores, including
 * what forked processes share and leave behind. Boards and records are built before a fork, so
 * parent and children work on one segment and one semaphore. The helpers turn thrown errors into
 * strings, ask the kernel and ipcs about ids, and run code in children. Where a parent's step
 * depends on a child having reached some point, the child reports through a pipe. Direct slot
 * access needs lock() first, while the read-only views and the keyed record.get() are called
 * unlocked.
 */
#include "icapserver/ipc/ScoreBoard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "icapserver/ipc/Scb_Flag.h"
#include "icapserver/ipc/Scb_Map.h"
#include "icapserver/ipc/SharedObject.h"
#include "icapserver/ipc/ShmLocker.h"

namespace {

// These enumerators serve as indexes into a four-element map, so valid keys run from 0 to 3 and
// key 4 is the first one rejected.
enum child_values { CONNECTIONS_TOTAL, CONNECTIONS_ACTIVE, REQUESTS_TOTAL, LAST_UPDATE };
enum manager_values { M0, M1, M2, M3, M4, M5, M6, M7, M8, M9, M10, M11, M12, M13 };

typedef Ipc::ScoreBoard<Ipc::Scb_Map<child_values, long long, 4>, Ipc::ShmLocker, Ipc::SharedMemory, Ipc::Pid>
    CounterBoard;
typedef Ipc::ScoreBoard<Ipc::Scb_Flag<2>, Ipc::ShmLocker, Ipc::SharedMemory, Ipc::Pid> FlagBoard;
typedef Ipc::SharedObject<Ipc::Scb_Map<manager_values, long long, 14>, Ipc::ShmLocker, Ipc::SharedMemory>
    ManagerRecord;
// The true form is built with a pid and claims a slot for it on construction; the false form takes
// just the board and reads values across slots.
typedef Ipc::ScoreBoard_proxy<CounterBoard, true> CounterSlot;
typedef Ipc::ScoreBoard_proxy<CounterBoard, false> CounterView;
typedef Ipc::ScoreBoard_proxy<FlagBoard, false> FlagView;

// 4 bytes of pid plus 4 counters of 8 bytes give 36, so the counters start at offset 4 with no
// padding to an 8-byte boundary. Processes share this layout, and the segment size checks below
// multiply it by the slot count.
static_assert(sizeof(CounterBoard::mem_obj) == 36, "child counter slot");
static_assert(offsetof(CounterBoard::mem_obj, value) == 4, "counters follow the pid");
static_assert(sizeof(FlagBoard::mem_obj) == 12, "child flag slot");
static_assert(offsetof(FlagBoard::mem_obj, value) == 4, "flags follow the pid");
// 14 values of 8 bytes each; the record holds a single object and has no pid in front.
static_assert(sizeof(Ipc::Scb_Map<manager_values, long long, 14>) == 112, "manager record");

// The text of the Ipc::Error that fn throws, or "" when it throws nothing.
std::string ErrorOf(const std::function<void()>& fn) {
  // Other exception types pass through and fail the calling test, so an expected "" really means
  // that fn returned normally.
  try {
    fn();
  } catch (const Ipc::Error& e) {
    return e.what();
  }
  return "";
}

// The fields of the line of `ipcs option` whose id column is id; empty when
// ipcs does not list it. Columns: key, id, owner, perms, then bytes and
// nattch (-m) or nsems (-s).
std::vector<std::string> IpcsEntry(const char* option, int id) {
  // A failed popen also gives an empty result, so callers that expect an entry must check the size
  // before indexing.
  const std::string cmd = std::string("ipcs ") + option;
  FILE* out = popen(cmd.c_str(), "r");
  if (out == nullptr) return {};
  std::vector<std::string> found;
  char line[512];
  while (fgets(line, sizeof(line), out)) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string field;
    while (in >> field) fields.push_back(field);
    // The heading lines drop out here because their second word is never the number sought.
    if (fields.size() >= 5 && fields[1] == std::to_string(id)) found = fields;
  }
  pclose(out);
  return found;
}

// Linux still answers IPC_STAT for a segment that is marked for removal but attached somewhere, so
// this stays true until the last detach.
bool SegmentExists(int id) {
  struct shmid_ds ds;
  return shmctl(id, IPC_STAT, &ds) == 0;
}

bool SemaphoreExists(int id) { return semctl(id, 0, GETVAL) != -1; }

// Runs body in a forked child that ends with _exit (never running the
// parent's destructors); returns the child's pid.
pid_t Fork(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// Folds both ways of ending into one number: the exit code, or 128 plus the signal, so a child
// ended by SIGKILL (9) gives 137. An interrupted wait is retried.
int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The inner block bounds the lifetime of the three objects: inside it their segments and
// semaphores must exist with exact sizes, and after it the ids copied out must be unknown to the
// kernel.
TEST(SharedMemoryTest, SegmentsArePrivateSizedAndRemovedWithTheirOwner) {
  int shm = -1;
  int sem = -1;
  {
    CounterBoard counters(5);
    FlagBoard flags(5);
    ManagerRecord record;
    struct Expect {
      int shm;
      int sem;
      size_t size;
    } segments[] = {{counters.memory().segment_id(), counters.memory().locker().id(), 5 * 36},
                    {flags.memory().segment_id(), flags.memory().locker().id(), 5 * 12},
                    {record.memory().segment_id(), record.memory().locker().id(), 112}};
    for (const Expect& e : segments) {
      struct shmid_ds ds;
      ASSERT_EQ(0, shmctl(e.shm, IPC_STAT, &ds));
      // The mask keeps the permission bits, since Linux stores status flags such as SHM_DEST in
      // the same field.
      EXPECT_EQ(0600u, ds.shm_perm.mode & 0777u);
      EXPECT_EQ(e.size, ds.shm_segsz);
      struct semid_ds sds;
      // On Linux the caller has to define the union that semctl takes as its fourth argument.
      union {
        int val;
        struct semid_ds* buf;
      } arg;
      arg.buf = &sds;
      ASSERT_EQ(0, semctl(e.sem, 0, IPC_STAT, arg));
      EXPECT_EQ(0600u, sds.sem_perm.mode & 0777u);
      EXPECT_EQ(1u, sds.sem_nsems);
      // A value of 1 means the lock is free; a holder brings it down to 0.
      EXPECT_EQ(1, semctl(e.sem, 0, GETVAL));
    }
    // ipcs lists every segment and semaphore while they exist.
    for (const Expect& e : segments) {
      const std::vector<std::string> m = IpcsEntry("-m", e.shm);
      // At least six fields, because ipcs may add a status column after nattch; a semaphore line
      // has exactly five.
      ASSERT_GE(m.size(), 6u) << "ipcs -m lists segment " << e.shm;
      EXPECT_EQ("600", m[3]);
      EXPECT_EQ(std::to_string(e.size), m[4]);
      const std::vector<std::string> sem_line = IpcsEntry("-s", e.sem);
      ASSERT_EQ(5u, sem_line.size()) << "ipcs -s lists semaphore " << e.sem;
      EXPECT_EQ("600", sem_line[3]);
      EXPECT_EQ("1", sem_line[4]);
    }
    shm = segments[0].shm;
    sem = segments[0].sem;

    // A child that destroys its inherited copy only detaches.
    pid_t child = Fork([] { return 0; });
    EXPECT_EQ(0, WaitExit(child));
    EXPECT_TRUE(SegmentExists(shm));
  }
  EXPECT_FALSE(SegmentExists(shm));
  EXPECT_FALSE(SemaphoreExists(sem));
  EXPECT_TRUE(IpcsEntry("-m", shm).empty());
  EXPECT_TRUE(IpcsEntry("-s", sem).empty());
}

// The child really runs the destructor here: after the fork its copy of the shared_ptr has its own
// use count, so reset() destroys the board in the child. The parent then locks and reads, which
// shows that both the semaphore and the segment survived.
TEST(SharedMemoryTest, InheritedObjectDestroyedInChildLeavesSegment) {
  boost::shared_ptr<CounterBoard> board(new CounterBoard(2));
  const int shm = board->memory().segment_id();
  pid_t child = Fork([&board] {
    board.reset();
    return 0;
  });
  EXPECT_EQ(0, WaitExit(child));
  EXPECT_TRUE(SegmentExists(shm));
  board->lock();
  CounterBoard::mem_obj* first = nullptr;
  unsigned count = 0;
  board->get(&first, count);
  EXPECT_EQ(2u, count);
  board->unlock();
}

// A manager killed with SIGKILL runs no destructor: its segment must still go
// once the last process attached to it (here a child it forked) has ended.
// Only the semaphore set stays behind.
TEST(SharedMemoryTest, SegmentOfAKilledCreatorEndsWithTheLastAttachedProcess) {
  // ids carries the segment and semaphore ids to the test. The other two pipes carry no data and
  // signal through end of file: closing release_child lets the grandchild go, and child_gone
  // reports that it has ended.
  int ids[2];
  int child_gone[2];
  int release_child[2];
  ASSERT_EQ(0, pipe(ids));
  ASSERT_EQ(0, pipe(child_gone));
  ASSERT_EQ(0, pipe(release_child));
  const pid_t manager = Fork([&] {
    CounterBoard board(2);
    if (fork() == 0) {
      // The child keeps the inherited attachment until it is released.
      close(child_gone[0]);
      // Without this close the grandchild would hold a write end of the pipe it reads from, and
      // would never see end of file.
      close(release_child[1]);
      char byte;
      (void)!read(release_child[0], &byte, 1);
      _exit(0);
    }
    // Data already written to a pipe outlives its writer, so the ids can be read although the
    // manager kills itself next.
    const int words[2] = {board.memory().segment_id(), board.memory().locker().id()};
    (void)!write(ids[1], words, sizeof words);
    raise(SIGKILL);
    return 1;
  });
  // The test must drop its own write end of child_gone as well, or the later read on it would
  // block forever.
  close(ids[1]);
  close(child_gone[1]);
  close(release_child[0]);
  int words[2] = {-1, -1};
  ASSERT_EQ(static_cast<ssize_t>(sizeof words), read(ids[0], words, sizeof words));
  EXPECT_EQ(128 + SIGKILL, WaitExit(manager));
  EXPECT_TRUE(SegmentExists(words[0])) << "the child still uses the segment";
  // With the manager dead and the grandchild's copy closed, this is the last write end, so the
  // grandchild's read returns 0 and it exits.
  close(release_child[1]);
  char byte;
  // Linux releases the memory of an ending process before it closes its files, so at end of file
  // the segment is already detached.
  EXPECT_EQ(0, read(child_gone[0], &byte, 1)) << "the child has ended";
  EXPECT_FALSE(SegmentExists(words[0])) << "no process is attached any more";
  EXPECT_TRUE(SemaphoreExists(words[1])) << "the semaphore set outlives its killed creator";
  // Nothing else removes this set, and System V semaphores stay in the system until removed or
  // rebooted.
  semctl(words[1], 0, IPC_RMID);
  close(ids[0]);
  close(child_gone[0]);
}

// Misuse must throw instead of blocking or touching memory: first each call that needs the lock is
// tried without it, then a second lock() by the holder. With 3 slots, index 2 is the last valid
// one and 3 throws.
TEST(SharedMemoryTest, LockingAndIndexErrors) {
  CounterBoard board(3);
  CounterBoard::memory_type& mem = board.memory();
  CounterBoard::mem_obj* obj = nullptr;
  CounterBoard::mem_obj key;
  EXPECT_EQ("unlock(): memory is already unlocked", ErrorOf([&] { mem.unlock(); }));
  EXPECT_EQ("get(): Memory is not locked", ErrorOf([&] { mem.get(0, &obj); }));
  EXPECT_EQ("find(): Memory is not locked", ErrorOf([&] { mem.find(key, &obj); }));
  EXPECT_EQ("alloc(): Memory is not locked", ErrorOf([&] { mem.alloc(key); }));
  mem.lock();
  EXPECT_EQ("lock(): memory is already locked", ErrorOf([&] { mem.lock(); }));
  EXPECT_EQ("index 3 is not found", ErrorOf([&] { mem.get(3, &obj); }));
  EXPECT_EQ("", ErrorOf([&] { mem.get(2, &obj); }));
  mem.unlock();
  EXPECT_FALSE(mem.is_locked());
}

// Looking up or clearing an unknown pid is an error, while a view over a board with no occupied
// slots simply returns an empty list.
TEST(ScoreBoardTest, NewBoardIsEmpty) {
  boost::shared_ptr<CounterBoard> board(new CounterBoard(4));
  board->lock();
  CounterBoard::value_type* value = nullptr;
  EXPECT_EQ("get(): process not found", ErrorOf([&] { board->get(Ipc::Pid(1234), &value); }));
  EXPECT_EQ("clear(): process not found", ErrorOf([&] { board->clear(Ipc::Pid(1234)); }));
  board->unlock();
  CounterView view(board);
  std::vector<CounterView::Scb_Value> values;
  view.get_values(CONNECTIONS_TOTAL, values);
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(board->memory().is_locked());
}

TEST(ScoreBoardTest, AllocReusesFirstFreeSlotAndRefusesWhenFull) {
  boost::shared_ptr<CounterBoard> board(new CounterBoard(3));
  CounterSlot a(Ipc::Pid(11), board);
  CounterSlot b(Ipc::Pid(12), board);
  CounterSlot c(Ipc::Pid(13), board);
  EXPECT_EQ("alloc(): No empty objects found", ErrorOf([&] { CounterSlot d(Ipc::Pid(14), board); }));
  // A constructor that throws must still give the lock back, or the board->lock() below would
  // fail.
  EXPECT_FALSE(board->memory().is_locked());

  // Slots go from 11, 12, 13 to 11, free, 13 and then 11, 15, 13. The 7 written for pid 12 makes
  // leftover counters visible if the slot is reused without being emptied.
  board->lock();
  long long result = 0;
  board->add(Ipc::Pid(12), REQUESTS_TOTAL, 7, result);
  board->clear(Ipc::Pid(12));
  board->unlock();
  CounterSlot e(Ipc::Pid(15), board);
  board->lock();
  CounterBoard::mem_obj* first = nullptr;
  unsigned count = 0;
  board->get(&first, count);
  ASSERT_EQ(3u, count);
  EXPECT_EQ(11, first[0].pid().get());
  EXPECT_EQ(15, first[1].pid().get());
  EXPECT_EQ(13, first[2].pid().get());
  // The reused slot starts from empty counters.
  long long total = -1;
  first[1].value.get(REQUESTS_TOTAL, total);
  EXPECT_EQ(0, total);
  board->unlock();
}

TEST(ScoreBoardTest, AddSubAndKeyLimits) {
  boost::shared_ptr<CounterBoard> board(new CounterBoard(2));
  CounterSlot slot(Ipc::Pid(42), board);
  board->lock();
  long long result = -1;
  board->add(Ipc::Pid(42), CONNECTIONS_ACTIVE, 1, result);
  EXPECT_EQ(1, result);
  board->sub(Ipc::Pid(42), CONNECTIONS_ACTIVE, 1, result);
  EXPECT_EQ(0, result);
  // The slot's add and sub run under the board lock taken above: 0 + 5 gives 5, then 5 - 2 gives
  // 3.
  EXPECT_EQ(5, slot.add(REQUESTS_TOTAL, 5));
  EXPECT_EQ(3, slot.sub(REQUESTS_TOTAL, 2));
  EXPECT_EQ("Key 4 too big",
            ErrorOf([&] { board->add(Ipc::Pid(42), static_cast<child_values>(4), 1, result); }));
  board->unlock();

  ManagerRecord record;
  long long out = 0;
  // The keyed get() takes the lock itself. It must release it when the key is refused, and it
  // fails when the caller already holds the lock, as the next lines show.
  EXPECT_EQ("Key 14 too big", ErrorOf([&] { record.get(static_cast<manager_values>(14), out); }));
  EXPECT_FALSE(record.memory().is_locked());
  record.lock();
  EXPECT_EQ("lock(): memory is already locked", ErrorOf([&] { record.get(M3, out); }));
  record.unlock();

  // An ordinary local object outside shared memory, so no lock is involved.
  Ipc::Scb_Flag<2> flags;
  EXPECT_EQ("2 too big", ErrorOf([&] { flags.set_(2, true); }));
  flags.set(1, true);
  bool on = false;
  flags.get_value(1, on);
  EXPECT_TRUE(on);
  flags.get_value(0, on);
  EXPECT_FALSE(on);
}

// Clearing 101 leaves a hole at index 0 and index 3 was never taken, so the walk has to skip both
// and return 102 before 103.
TEST(ScoreBoardTest, WalkReturnsOccupiedSlotsInOrder) {
  boost::shared_ptr<FlagBoard> board(new FlagBoard(4));
  typedef Ipc::ScoreBoard_proxy<FlagBoard, true> FlagSlot;
  FlagSlot s1(Ipc::Pid(101), board);
  FlagSlot s2(Ipc::Pid(102), board);
  FlagSlot s3(Ipc::Pid(103), board);
  board->lock();
  board->clear(Ipc::Pid(101));
  FlagBoard::value_type* value = nullptr;
  // The pointer refers to the slot itself, so the flag set through it is what the view reads
  // later.
  board->get(Ipc::Pid(103), &value);
  value->set(1, true);
  board->unlock();

  FlagView view(board);
  std::vector<FlagView::Scb_Value> values;
  view.get_values(1, values);
  ASSERT_EQ(2u, values.size());
  EXPECT_EQ(102, values[0].pid.get());
  EXPECT_FALSE(values[0].value);
  EXPECT_EQ(103, values[1].pid.get());
  EXPECT_TRUE(values[1].value);

  values.clear();
  // A refused flag index must not leave the board locked.
  EXPECT_EQ("2 too big", ErrorOf([&] { view.get_values(2, values); }));
  EXPECT_FALSE(board->memory().is_locked());
}

TEST(ScoreBoardTest, ChildrenCountUnderTheLockWhileParentReads) {
  const int kChildren = 4;
  const int kSteps = 300;
  boost::shared_ptr<CounterBoard> board(new CounterBoard(kChildren));
  ManagerRecord record;
  pid_t pids[kChildren];
  for (int i = 0; i < kChildren; ++i) {
    pids[i] = Fork([&] {
      // Built inside the child so that getpid() gives the child's own pid and each child claims
      // its own slot.
      CounterSlot slot(Ipc::Pid(getpid()), board);
      for (int step = 0; step < kSteps; ++step) {
        // The board and record locks are taken one after the other, never nested, so the children
        // cannot deadlock on their order.
        board->lock();
        slot.add(REQUESTS_TOTAL, 1);
        board->unlock();
        // Read-modify-write in two steps: without the lock, updates are lost.
        record.lock();
        Ipc::Scb_Map<manager_values, long long, 14>* r = nullptr;
        record.get(0, &r);
        long long v = 0;
        r->get(M5, v);
        // Yielding between read and write invites another child in. Without the lock, two children
        // could both read 7 and both write 8, losing one step.
        sched_yield();
        r->set(M5, v + 1);
        record.unlock();
      }
      return 0;
    });
  }
  CounterView view(board);
  long long last = 0;
  for (int reads = 0; reads < 50; ++reads) {
    long long now = 0;
    record.get(M5, now);
    // The counter only grows under the lock, so a later read can never be smaller. The slot count
    // may still be anything up to 4, as children claim slots when they start.
    EXPECT_GE(now, last);
    last = now;
    std::vector<CounterView::Scb_Value> values;
    view.get_values(REQUESTS_TOTAL, values);
    EXPECT_LE(values.size(), static_cast<size_t>(kChildren));
  }
  for (pid_t pid : pids) EXPECT_EQ(0, WaitExit(pid));
  long long total = 0;
  record.get(M5, total);
  // 4 children times 300 steps must give exactly 1200; a lower total would mean lost updates.
  EXPECT_EQ(kChildren * kSteps, total);
  std::vector<CounterView::Scb_Value> values;
  view.get_values(REQUESTS_TOTAL, values);
  // The slot proxies were destroyed when the child bodies returned, yet the slots must remain
  // occupied with their final counts.
  ASSERT_EQ(static_cast<size_t>(kChildren), values.size());
  for (const CounterView::Scb_Value& v : values) EXPECT_EQ(kSteps, v.value);
}

TEST(ScoreBoardTest, ChildKilledWhileHoldingTheLockDoesNotBlock) {
  ManagerRecord record;
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = Fork([&] {
    record.lock();
    char c = 'L';
    // The byte is sent after the lock is taken, so once the parent has read it the semaphore must
    // be 0.
    if (write(ready[1], &c, 1) != 1) return 1;
    for (;;) pause();
  });
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  EXPECT_EQ(0, semctl(record.memory().locker().id(), 0, GETVAL));
  kill(child, SIGKILL);
  // Waiting first matters: the undo happens while the child ends, so the value can be checked
  // reliably once it has been reaped.
  EXPECT_EQ(128 + SIGKILL, WaitExit(child));
  // The kernel undid the child's decrement.
  EXPECT_EQ(1, semctl(record.memory().locker().id(), 0, GETVAL));
  long long v = -1;
  record.get(M0, v);
  EXPECT_EQ(0, v);
}

// Polls `done` every 10 ms for up to `seconds`.
bool WaitFor(const std::function<bool()>& done, double seconds) {
  // Counts polls, not clock time: 10 seconds means 1000 checks with sleeps between them, plus the
  // time spent in done(). The last check catches a change during the final sleep.
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    usleep(10 * 1000);
  }
  return done();
}

// A process stopped by a signal while it holds the lock, and a wait for the
// lock. The supervisor (the process that made the record) and another
// child of it end such a holder that is its child (the kernel undoes the
// hold); a holder whose parent is not the supervisor is waited for, and
// the wait goes on once it is continued and gives the lock back.
struct StoppedHolder {
  const char* name;
  bool grandchild;        // the holder is a child of a child of the supervisor
  bool supervisor_waits;  // else another child of the supervisor waits
  bool ended;             // the holder is ended with SIGKILL
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const StoppedHolder& c, std::ostream* out) { *out << c.name; }

class StoppedHolderTest : public ::testing::TestWithParam<StoppedHolder> {};

TEST_P(StoppedHolderTest, AWaitForTheLockEndsOnlyAStoppedChildOfTheSupervisor) {
  const StoppedHolder& c = GetParam();
  // Made in the test process, which thereby becomes the supervisor for the lock.
  ManagerRecord record;
  const int sem = record.memory().locker().id();
  int report[2];
  ASSERT_EQ(0, pipe(report));
  // The holder takes the lock, stops itself, and gives the lock back once
  // continued; its pid comes through the pipe.
  const auto hold = [&record, &report]() -> int {
    record.lock();
    const pid_t self = getpid();
    // The pid is sent before the stop, so receiving it does not yet mean the holder has stopped;
    // the test polls for that separately.
    if (write(report[1], &self, sizeof self) != sizeof self) return 2;
    raise(SIGSTOP);
    record.unlock();
    return 0;
  };
  // This is the holder itself, or a middle process that forks the holder and waits for it, which
  // makes the holder a grandchild of the supervisor.
  const pid_t first = Fork([&]() -> int {
    if (!c.grandchild) return hold();
    const pid_t holder = Fork(hold);
    return WaitExit(holder) == 0 ? 0 : 3;
  });
  pid_t holder = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof holder), read(report[0], &holder, sizeof holder));
  close(report[0]);
  close(report[1]);
  ASSERT_TRUE(WaitFor([&] { return Ipc::ProcessStopped(holder); }, 10));
  EXPECT_EQ(0, semctl(sem, 0, GETVAL));
  // GETPID gives the process that last operated on the semaphore, which identifies the holder.
  EXPECT_EQ(holder, semctl(sem, 0, GETPID));

  // The wait, in a thread of the supervisor or in another child of it.
  std::atomic<bool> locked{false};
  std::thread supervisor;
  pid_t waiter = 0;
  if (c.supervisor_waits) {
    // The wait has to happen inside the supervisor process, so it runs in a thread while the main
    // thread keeps polling; the atomic flag reports success between them.
    supervisor = std::thread([&] {
      record.lock();
      locked = true;
      record.unlock();
    });
  } else {
    waiter = Fork([&]() -> int {
      record.lock();
      record.unlock();
      return 0;
    });
  }
  bool waiter_done = false;
  const auto waited = [&] {
    if (c.supervisor_waits) return locked.load();
    int status = 0;
    // Once the waiter is reaped its pid must not be waited for again, hence the remembered result.
    // A waiter that ends with an error never counts as done, and the poll runs out.
    if (!waiter_done && waitpid(waiter, &status, WNOHANG) == waiter)
      waiter_done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return waiter_done;
  };
  // Several slices of the wait.
  const bool got = WaitFor(waited, c.ended ? 10 : 4 * Ipc::ShmLocker::kSliceMilliseconds / 1000.0);
  // For a holder that should be ended, the wait must succeed within 10 seconds. Otherwise it must
  // still be pending after four slices.
  EXPECT_EQ(c.ended, got);
  if (!c.ended) {
    EXPECT_TRUE(Ipc::ProcessStopped(holder)) << "a holder that is not the supervisor's child is left";
  }
  // Continued (or already ended), the holder lets the wait end.
  kill(holder, SIGCONT);
  EXPECT_TRUE(WaitFor(waited, 10));
  if (supervisor.joinable()) supervisor.join();
  // For a direct child this also shows that the lock wait left the ended holder unreaped, since
  // its status can still be collected here.
  const int first_status = WaitExit(first);
  // The middle process returns 3 when its holder did not exit with 0. A direct holder reports 137
  // after SIGKILL, or 0 after a normal unlock.
  if (c.grandchild)
    EXPECT_EQ(c.ended ? 3 : 0, first_status);
  else
    EXPECT_EQ(c.ended ? 128 + SIGKILL : 0, first_status);
  EXPECT_EQ(1, semctl(sem, 0, GETVAL)) << "the lock is free again";
}

// Crosses both kinds of holder with both kinds of waiter; the expected outcome depends on the
// holder's parent alone, not on who waits.
INSTANTIATE_TEST_SUITE_P(Holders, StoppedHolderTest,
                         ::testing::Values(StoppedHolder{"ChildSupervisorWaits", false, true, true},
                                           StoppedHolder{"ChildSiblingWaits", false, false, true},
                                           StoppedHolder{"GrandchildSupervisorWaits", true, true, false},
                                           StoppedHolder{"GrandchildSiblingWaits", true, false, false}),
                         [](const ::testing::TestParamInfo<StoppedHolder>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
