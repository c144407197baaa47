// What the process that started the service shares with the processes
// forked from it (ServiceRecord.h).
#include "icapserver/engineservice/ServiceRecord.h"

#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "icapserver/engineservice/EngineService.h"
#include "icapserver/engineservice/ServiceFolder.h"

using namespace engine_service;

namespace engine_service {

std::string manager_path;
std::string service_dir;
uint32_t own_daemon_number = 0;

}  // namespace engine_service

namespace {

// The number of a daemon marked as not answering (0: none), where the
// shared record below is missing.
uint32_t own_unanswered = 0;
void (*unanswered_notice)() = nullptr;

// The daemon's socket path as the process that started the service last
// set it, shared with every process forked from it after the start (the
// server's manager, its children): a page mapped shared before the forks.
// Two slots and a count of the writes, so that a reader never takes a path
// that is being written.
struct SharedAddress {
  std::atomic<uint32_t> writes;
  char path[2][kPathSize + 1];
  // The daemon of now: a number that every start of a daemon makes new.
  std::atomic<uint32_t> daemon;
  // The highest number of a daemon that a call found not answering, in
  // whichever of the processes; it counts while it is the daemon's of now.
  std::atomic<uint32_t> unanswered;
  // The daemon's progress: a count that the daemon of now advances as it
  // takes each call and as it answers it, at each step of its work inside
  // a call (and a start of a daemon too), and the moment of the last
  // advance (NowMs, the same clock in every process).
  std::atomic<uint32_t> progress;
  std::atomic<int64_t> progress_ms;
  // Set by the server's manager from before it tells the processes of the
  // service to pause their scans for a load of the bases until the load is
  // over (MoxEngine_PauseScans).
  std::atomic<uint32_t> scans_paused;
  // The loads of the bases that the daemons have begun and ended: each
  // begins with the stop of the local scan server of before.
  std::atomic<uint32_t> loads_begun;
  std::atomic<uint32_t> loads_ended;
};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the progress moment is read by other processes");
SharedAddress* shared_address = nullptr;

}  // namespace

namespace engine_service {

void PublishAddress() {
  if (shared_address == nullptr) return;
  const uint32_t next = shared_address->writes.load(std::memory_order_relaxed) + 1;
  snprintf(shared_address->path[next & 1], sizeof(shared_address->path[0]), "%s", manager_path.c_str());
  shared_address->writes.store(next, std::memory_order_release);
}

void FollowAddress() {
  if (shared_address == nullptr) return;
  char path[kPathSize + 1];
  for (;;) {
    const uint32_t before = shared_address->writes.load(std::memory_order_acquire);
    std::memcpy(path, shared_address->path[before & 1], sizeof(path));
    std::atomic_thread_fence(std::memory_order_acquire);
    if (shared_address->writes.load(std::memory_order_relaxed) == before) break;
  }
  path[kPathSize] = '\0';
  if (manager_path == path) return;
  manager_path = path;
  service_dir = FolderOf(manager_path);
}

void MapSharedAddress() {
  // Only this process's view of an earlier page goes.
  if (shared_address != nullptr) munmap(shared_address, sizeof(SharedAddress));
  void* page = mmap(nullptr, sizeof(SharedAddress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  shared_address = page == MAP_FAILED ? nullptr : new (page) SharedAddress();
  if (shared_address == nullptr) return;
  shared_address->writes.store(0);
  shared_address->daemon.store(own_daemon_number);
  shared_address->unanswered.store(0);
  shared_address->progress.store(0);
  shared_address->progress_ms.store(0);
  shared_address->scans_paused.store(0);
  shared_address->loads_begun.store(0);
  shared_address->loads_ended.store(0);
}

void NoteProgress() {
  if (shared_address == nullptr) return;
  shared_address->progress_ms.store(NowMs(), std::memory_order_relaxed);
  shared_address->progress.fetch_add(1, std::memory_order_release);
}

void NewDaemonNumber() {
  own_daemon_number = MoxEngine_DaemonNumber() + 1;
  if (own_daemon_number == 0) own_daemon_number = 1;  // 0 stands for none
  if (shared_address != nullptr) {
    shared_address->daemon.store(own_daemon_number, std::memory_order_release);
    // A load that an ended daemon left unfinished runs no more.
    shared_address->loads_ended.store(shared_address->loads_begun.load(std::memory_order_acquire),
                                      std::memory_order_release);
  }
  NoteProgress();
}

void NoteLoadBegins() {
  if (shared_address != nullptr) shared_address->loads_begun.fetch_add(1, std::memory_order_seq_cst);
}

void NoteLoadEnds() {
  if (shared_address != nullptr)
    shared_address->loads_ended.store(shared_address->loads_begun.load(std::memory_order_acquire),
                                      std::memory_order_seq_cst);
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace engine_service

uint32_t MoxEngine_DaemonNumber() {
  return shared_address != nullptr ? shared_address->daemon.load(std::memory_order_acquire)
                                   : own_daemon_number;
}

bool MoxEngine_Unanswered() {
  const uint32_t marked =
      shared_address != nullptr ? shared_address->unanswered.load(std::memory_order_acquire) : own_unanswered;
  return marked != 0 && marked == MoxEngine_DaemonNumber();
}

void MoxEngine_DaemonUnanswered(uint32_t daemon) {
  if (daemon == 0 || daemon != MoxEngine_DaemonNumber()) return;
  bool marked = false;
  if (shared_address == nullptr) {
    marked = own_unanswered != daemon;
    own_unanswered = daemon;
  } else {
    // A mark only rises: a late mark for a daemon replaced since never
    // takes the place of the mark of a later one.
    uint32_t seen = shared_address->unanswered.load(std::memory_order_relaxed);
    while (seen < daemon && !shared_address->unanswered.compare_exchange_weak(seen, daemon)) {
    }
    marked = seen < daemon;
  }
  if (marked && unanswered_notice != nullptr) unanswered_notice();
}

void MoxEngine_DaemonUnanswered() { MoxEngine_DaemonUnanswered(MoxEngine_DaemonNumber()); }

void MoxEngine_SetUnansweredNotice(void (*notice)()) { unanswered_notice = notice; }

bool MoxEngine_DaemonProgress(uint32_t* count, int64_t* at_ms) {
  if (shared_address == nullptr) return false;
  *count = shared_address->progress.load(std::memory_order_acquire);
  *at_ms = shared_address->progress_ms.load(std::memory_order_relaxed);
  return true;
}

int64_t MoxEngine_NowMs() { return NowMs(); }

void MoxEngine_PauseScans(bool paused) {
  if (shared_address != nullptr) shared_address->scans_paused.store(paused ? 1 : 0, std::memory_order_seq_cst);
}

bool MoxEngine_ScansPaused() {
  return shared_address != nullptr && shared_address->scans_paused.load(std::memory_order_seq_cst) != 0;
}

uint32_t MoxEngine_LoadsBegun() {
  return shared_address != nullptr ? shared_address->loads_begun.load(std::memory_order_seq_cst) : 0;
}

bool MoxEngine_LoadRunning() {
  return shared_address != nullptr && shared_address->loads_ended.load(std::memory_order_seq_cst) !=
                                          shared_address->loads_begun.load(std::memory_order_seq_cst);
}

const std::string& Manager_Get_Manager_Address() {
  FollowAddress();
  return manager_path;
}
