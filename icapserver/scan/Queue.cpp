/*
 * Keeps bodies in a list of entries, one per scan, and answers an entry's waiters when its scan
 * ends. Add_object joins a body to an entry or appends one in state 0; Process, run once per poll
 * turn, moves entries to WAITING or SCANNING through the subclass's virtual start; Scan_done takes
 * the reply. Replies, refusals to go on and expired limits meet in flush_av_object, where an entry
 * leaves the list. No lock guards the list, so calls belong on one thread.
 */
#include "icapserver/scan/Queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

int Pid() { return static_cast<int>(getpid()); }

// Any type other than CRC32 gets MD5. The digest only narrows the search, and SameBytes decides,
// so a collision alone does not merge two bodies.
boost::shared_ptr<Hash> MakeDigest(Hash::hash_type type, const char* text) {
  if (type == Hash::CRC32) return boost::shared_ptr<Hash>(new Crc32_Hash(text));
  return boost::shared_ptr<Hash>(new Md5_Hash(text));
}

// Loops because read may return fewer bytes than asked for. False also covers an end of file
// before size bytes, as when a file shrinks after its length was taken.
bool ReadFull(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether two files hold the same bytes, at most `limit` of them; any
// failure to read either counts as different.
bool SameBytes(const std::string& first, const std::string& second, int64_t limit) {
  if (first == second) return true;
  const int a = open(first.c_str(), O_RDONLY | O_CLOEXEC);
  if (a < 0) return false;
  const int b = open(second.c_str(), O_RDONLY | O_CLOEXEC);
  if (b < 0) {
    close(a);
    return false;
  }
  bool same = false;
  struct stat sa, sb;
  // Comparing lengths first spares reading bodies that cannot match. Two empty files leave the
  // loop below unentered and count as the same.
  if (fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
      sa.st_size == sb.st_size && sa.st_size <= limit) {
    const size_t kChunk = 64 * 1024;
    std::unique_ptr<char[]> bufa(new char[kChunk]), bufb(new char[kChunk]);
    int64_t left = sa.st_size;
    same = true;
    while (same && left > 0) {
      // The last chunk is cut to what is left: 150000 bytes are compared as 65536, 65536 and
      // 18928.
      const size_t n = left < static_cast<int64_t>(kChunk) ? static_cast<size_t>(left) : kChunk;
      same = ReadFull(a, bufa.get(), n) && ReadFull(b, bufb.get(), n) && std::memcmp(bufa.get(), bufb.get(), n) == 0;
      left -= static_cast<int64_t>(n);
    }
  }
  close(a);
  close(b);
  return same;
}

}  // namespace

Queue::Queue(int32_t max_engines, Hash::hash_type type)
    : max_engines_(max_engines), hash_type_(type), sleeping_(false) {
  if (max_engines_ != 0 && LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Maximal number of processed files = %d", Pid(),
                static_cast<int>(max_engines_));
}

Queue::~Queue() {}

// Lists the harmful verdicts, so a value not named here counts as ok. That includes the ERROR that
// expire gives: true does not mean that a scan took place.
bool Queue::file_ok(MoxScanRes verdict) {
  return verdict != MOX_RES_INFECTED && verdict != MOX_RES_NOT_CURED && verdict != MOX_RES_WARNING &&
         verdict != MOX_RES_SUSPICION;
}

void Queue::Sleep(bool on) {
  sleeping_ = on;
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d %s: SLEEP=%s", Pid(), "Sleep", on ? "ON" : "OFF");
}

void Queue::Add_object(const av_object_type& waiter, const char* url, int64_t size, int32_t max_time) {
  if (url == nullptr) url = "";
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d %s: URL=%s object_id=%d file=%s IN", Pid(), "Add_object",
                url, static_cast<int>(waiter.object_id), waiter.file_name.c_str());
  av_object_unique_ key;
  key.hash = MakeDigest(hash_type_, url);
  key.size = size;
  key.max_time = max_time;
  position at = entries_.end();
  // Above the limit the position stays at end, so the lookup and the file comparison are skipped.
  // A body of exactly 67108864 bytes may still share.
  if (size <= kMaxSharedBody) {
    at = get_object(url, key);
    // The same URL, size and time limit do not make two uploads, or two
    // answers of one origin, the same object: only the same bytes do.
    if (at != entries_.end() && !SameBytes(at->waiters.front().file_name, waiter.file_name, kMaxSharedBody))
      at = entries_.end();
  }
  Add_object(at, waiter, url, key);
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d %s: URL=%s OUT", Pid(), "Add_object", url);
}

// Joins the entry at the position given, or appends a new one when it is end. A joining body takes
// over the entry's clock: with a limit of 30 and an entry created at second 100, a body that joins
// at 125 is overdue with it at 131.
void Queue::Add_object(position at, const av_object_type& waiter, const char* url, const av_object_unique_& key) {
  if (at != entries_.end()) {
    at->waiters.push_back(waiter);
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d %s: URL=%s is in the checking queue", Pid(), "Add_object",
                  url);
    return;
  }
  av_object_ entry;
  entry.canceled = false;
  entry.key = key;
  entry.queue_time = Now();
  entry.start_time = entry.queue_time;
  // Id 0 asks the first start to assign an id, and keeps the entry out of reach of Scan_done until
  // then.
  entry.queue_id = 0;
  entry.waiters.push_back(waiter);
  entry.url = url;
  entry.state = 0;
  entries_.push_back(entry);
}

// Walks the whole list instead of stopping at the first match, because the number of matches
// decides: one is returned, none or several give end.
Queue::position Queue::get_object(const char* /*url*/, const av_object_unique_& key) {
  position found = entries_.end();
  int matches = 0;
  for (position it = entries_.begin(); it != entries_.end(); ++it) {
    if (!(*it->key.hash == *key.hash) || it->key.size != key.size || it->key.max_time != key.max_time) continue;
    if (LogOn(MoxLog::DEBUG1))
      Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d %s: url=%s queue_id=%d length=%lld is found the queue",
                  Pid(), "get_object", it->url.c_str(), static_cast<int>(it->queue_id),
                  static_cast<long long>(it->key.size));
    found = it;
    ++matches;
  }
  // Two or more entries under one key exist only after a cure or for
  // different bodies; a newcomer then gets an entry of its own.
  return matches == 1 ? found : entries_.end();
}

Queue::position Queue::get_object(uint32_t queue_id) {
  // Entries that no start has given an id all carry 0, so without this test a reply with id 0
  // would be credited to the first of them.
  if (queue_id == 0) return entries_.end();
  for (position it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->queue_id != queue_id) continue;
    if (LogOn(MoxLog::DEBUG1))
      Log->PutLog(true, MoxLog::DEBUG1,
                  "PROCESS pid = %d %s: url=%s queue_id=%d length=%lld is found in the check queue", Pid(),
                  "get_object", it->url.c_str(), static_cast<int>(it->queue_id),
                  static_cast<long long>(it->key.size));
    return it;
  }
  return entries_.end();
}

void Queue::Get_av_objects_cnt(int32_t& scanning, int32_t& waiting) const {
  if (LogOn(MoxLog::DEBUG2))
    Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d %s: IN", Pid(), "Get_av_objects_cnt");
  scanning = 0;
  waiting = 0;
  for (const av_object_& entry : entries_) {
    if (entry.state & STATE_SCANNING) {
      ++scanning;
      if (LogOn(MoxLog::DEBUG1))
        Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d File url=%s is checking", Pid(), entry.url.c_str());
    }
    if (entry.state & STATE_WAITING) ++waiting;
  }
  if (!sleeping_ && LogOn(MoxLog::DEBUG2))
    Log->PutLog(true, MoxLog::DEBUG2, "Child mgr: (%d) Objects are checking: total=%d waiting for checking=%d", Pid(),
                static_cast<int>(scanning), static_cast<int>(waiting));
  if (LogOn(MoxLog::DEBUG2))
    Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d %s: OUT", Pid(), "Get_av_objects_cnt");
}

bool Queue::engines_avail(const av_object_& /*entry*/) const {
  int32_t scanning = 0, waiting = 0;
  Get_av_objects_cnt(scanning, waiting);
  // The count includes scans started earlier in the same turn, provided the caller sets
  // STATE_SCANNING right after a successful start. With a limit of 2, one running scan leaves room
  // and two do not; 0 lifts the limit.
  const bool avail = max_engines_ == 0 || scanning < max_engines_;
  if (avail) {
    if (LogOn(MoxLog::DEBUG2))
      Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d Queue::engines_avail(): engines are available", Pid());
  } else if (LogOn(MoxLog::DEBUG)) {
    Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Queue::engines_avail(): no available engines found", Pid());
  }
  return avail;
}

void Queue::q_scan_file(av_object_& entry) {
  if (LogOn(MoxLog::DEBUG2))
    Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d Queue::q_scan_file(): url=%s IN", Pid(), entry.url.c_str());
  if (entry.state & STATE_SCANNING) {
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "Child mgr: (%d) Warning url %s has been already checking", Pid(),
                  entry.url.c_str());
    return;
  }
  const av_object_type& first = entry.waiters.front();
  if (engines_avail(entry)) {
    if (LogOn(MoxLog::DEBUG)) {
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Queue::q_scan_file(): scan file=%s", Pid(),
                  first.file_name.c_str());
      Log->PutLog(true, MoxLog::DEBUG, "Child mgr: (%d) AV scanning has been started, url=%s file=%s max_scan_time=%d",
                  Pid(), entry.url.c_str(), first.file_name.c_str(), static_cast<int>(entry.key.max_time));
    }
    // The id and start time are passed by reference, so the start writes them into the entry
    // itself, where Scan_done later finds the id.
    entry.state = q_scan_file(first, entry.queue_id, entry.start_time) ? STATE_SCANNING : STATE_WAITING;
  } else {
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d Queue::q_scan_file() url=%s is waiting for check", Pid(),
                  entry.url.c_str());
    entry.state = STATE_WAITING;
  }
  if (LogOn(MoxLog::DEBUG2))
    Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d Queue::q_scan_file(): url=%s OUT", Pid(), entry.url.c_str());
}

bool Queue::overdue(const av_object_& entry, time_t now) {
  // The comparison is strict: with a limit of 30, an entry queued at second 100 is in time at 130
  // and overdue at 131. Waiting for a slot uses up the limit too.
  return entry.key.max_time != 0 && now - entry.queue_time > entry.key.max_time;
}

// The cancel comes first because finish destroys the entry and with it the queue id. A reply that
// still arrives finds no entry under that id and is dropped by Scan_done.
Queue::position Queue::expire(position at) {
  if (at->state & STATE_SCANNING) q_scan_cancel(at->waiters.front(), at->queue_id);
  return finish(at, MOX_RES_ERROR);
}

void Queue::Process() {
  if (LogOn(MoxLog::DEBUG2)) Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d Queue::Process(): IN", Pid());
  if (sleeping_) {
    // A reload may take long, or its engine service may never answer: the
    // time limits hold all the same, so that no body waits past its own.
    const time_t now = Now();
    position it = entries_.begin();
    while (it != entries_.end()) it = overdue(*it, now) ? expire(it) : std::next(it);
  } else {
    const time_t now = Now();
    bool start_failed = false;
    position it = entries_.begin();
    while (it != entries_.end()) {
      av_object_& entry = *it;
      // Asked before any start, so an entry that cannot go on takes no engine slot. After finish
      // the entry reference dangles, so the loop must go on at once from the returned position.
      if (q_scan_continue(entry.waiters.front(), entry.queue_id) != 1) {
        it = finish(it, MOX_RES_OK);
        continue;
      }
      // Entries are visited in the order they were queued, so the oldest waiting one is offered a
      // free slot first.
      if ((entry.state & STATE_WAITING) && engines_avail(entry)) {
        if (LogOn(MoxLog::DEBUG))
          Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d %s: scan file=%s", Pid(), "Process",
                      entry.waiters.front().file_name.c_str());
        // A start that fails leaves the entry waiting, and its time limit
        // still holds: a scan that can never start ends at the limit.
        if (q_scan_file(entry.waiters.front(), entry.queue_id, entry.start_time))
          entry.state = STATE_SCANNING;
        else
          start_failed = true;
      }
      // Stands before the first attempt below, so a new entry already past its limit, for instance
      // after a long sleep, ends without being started.
      if (overdue(entry, now)) {
        it = expire(it);
        continue;
      }
      if ((entry.state & (STATE_WAITING | STATE_SCANNING)) == 0) {
        q_scan_file(entry);
        if (entry.state & STATE_WAITING) start_failed = true;
      }
      ++it;
    }
    // A start may have learnt that no entry can go on (no bases): those
    // entries are finished in this turn rather than at the next one.
    if (start_failed) {
      // The first pass may have asked about an entry before the start that failed, so its answer
      // can be out of date and is asked for again.
      it = entries_.begin();
      while (it != entries_.end()) {
        if (q_scan_continue(it->waiters.front(), it->queue_id) != 1)
          it = finish(it, MOX_RES_OK);
        else
          ++it;
      }
    }
  }
  if (LogOn(MoxLog::DEBUG2)) Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d Queue::Process(): OUT", Pid());
}

// The canceled mark tells the waiters that no reply stands behind the verdict. The node is gone on
// return, so callers use only the position returned.
Queue::position Queue::finish(position at, MoxScanRes verdict) {
  at->canceled = true;
  at->result.verdict = verdict;
  return flush_av_object(at);
}

void Queue::Scan_done(const char* file_name, uint32_t queue_id, const MoxCheckResult& result) {
  if (file_name == nullptr) file_name = "";
  if (LogOn(MoxLog::DEBUG2))
    Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d %s: filename=%s queue_id=%d IN", Pid(), "Scan_done",
                file_name, static_cast<int>(queue_id));
  position at = get_object(queue_id);
  if (at == entries_.end()) {
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "Child mgr: (%d) There is no queue_id=%d file=%s found in the check queue",
                  Pid(), static_cast<int>(queue_id), file_name);
  } else {
    av_object_& entry = *at;
    if (LogOn(MoxLog::DEBUG))
      Log->PutLog(true, MoxLog::DEBUG, "Child mgr: (%d) AV scanning has been done, url=%s file=%s time=%d sec", Pid(),
                  entry.url.c_str(), file_name, static_cast<int>(Now() - entry.start_time));
    entry.result = result;
    if (result.verdict == MOX_RES_CURED) {
      // The scan changed the first waiter's file: the others were not
      // scanned as such and each gets a scan of its own.
      if (LogOn(MoxLog::DEBUG))
        Log->PutLog(true, MoxLog::DEBUG, "Child mgr: (%d) url=%s, file=%s was modified", Pid(), entry.url.c_str(),
                    entry.waiters.front().file_name.c_str());
      for (size_t i = 1; i < entry.waiters.size(); ++i) {
        if (LogOn(MoxLog::DEBUG))
          Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d add url=%s, file=%s to check queue again", Pid(),
                      entry.url.c_str(), entry.waiters[i].file_name.c_str());
        // Appending to a std::list leaves the entry reference valid. With waiters A, B and C, A
        // receives CURED while B and C become two entries at the end, each with a new queue_time
        // and so a full time limit.
        Add_object(entries_.end(), entry.waiters[i], entry.url.c_str(), entry.key);
      }
      // Without this the flush below would hand the cured result to the waiters that were just
      // queued again.
      entry.waiters.resize(1);
    }
    flush_av_object(at);
  }
  if (LogOn(MoxLog::DEBUG2))
    Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d %s: filename=%s queue_id=%d OUT", Pid(), "Scan_done",
                file_name, static_cast<int>(queue_id));
}

Queue::position Queue::flush_av_object(position at) {
  if (LogOn(MoxLog::DEBUG2))
    Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d %s: url=%s length=%lld max_time=%d queue_id=%d IN",
                Pid(), "flush_av_object", at->url.c_str(), static_cast<long long>(at->key.size),
                static_cast<int>(at->key.max_time), static_cast<int>(at->queue_id));
  if (LogOn(MoxLog::DEBUG))
    Log->PutLog(true, MoxLog::DEBUG, "Child mgr: (%d) Sending answers to clients for url %s queue_id=%d",
                Pid(), at->url.c_str(), static_cast<int>(at->queue_id));
  if (LogOn(MoxLog::DEBUG1))
    Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d url=%s queue_id=%d QUEUE TIME=%d sec, canceled=%d",
                Pid(), at->url.c_str(), static_cast<int>(at->queue_id),
                static_cast<int>(Now() - at->queue_time), at->canceled ? 1 : 0);
  // The entry leaves the list before its waiters hear of it, so a body
  // queued from inside a delivery never joins an entry already answered.
  std::list<av_object_> finished;
  // Taken before the splice, since afterwards the node belongs to the other list. When this is
  // end, a body queued during a delivery lands before it and gets its first start in a later turn.
  const position next = std::next(at);
  finished.splice(finished.begin(), entries_, at);
  const av_object_& entry = finished.front();
  for (const av_object_type& waiter : entry.waiters) q_check_file_result(waiter, entry.result, entry.canceled);
  if (LogOn(MoxLog::DEBUG2))
    Log->PutLog(true, MoxLog::DEBUG2,
                "PROCESS pid = %d %s: url=%s length=%lld max_scan_time=%d queue_id=%d OUT", Pid(),
                "flush_av_object", entry.url.c_str(), static_cast<long long>(entry.key.size),
                static_cast<int>(entry.key.max_time), static_cast<int>(entry.queue_id));
  return next;
}

}  // namespace IcapServer
