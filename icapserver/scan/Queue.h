// IcapServer::Queue: the checking queue of a child's object engine. It
// holds every body waiting for a verdict as an entry (one scan) with its
// waiters (the requests that receive that scan's result), starts scans no
// faster than the concurrency limit allows, finishes entries that outlive
// their time limit, and hands each result to every waiter of its entry.
//
// Bodies share one scan when their key is equal (the digest of the URL, the
// body's size and the time limit), exactly one queued entry has that key,
// and the new body's file holds the same bytes as the file of that entry's
// first waiter, compared when the body joins. Bodies larger than
// kMaxSharedBody never share. After a scan that cured the first waiter's
// file, every other waiter of that entry is queued again by itself.
//
// The queue knows nothing of the scanner: a subclass supplies the four
// virtual operations. It is driven from the child's single poll loop: one
// Process per turn, one Scan_done per scan reply, one Add_object per body;
// Sleep pauses starts and continue checks during a bases reload (bodies
// are still queued, replies still delivered, and time limits still end
// entries, however long the reload takes). Errors raised by the virtual
// operations pass to the caller.
//
// Public header of the scan component. Single-threaded.
#ifndef ICAPSERVER_SCAN_QUEUE_H
#define ICAPSERVER_SCAN_QUEUE_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "icapserver/engineservice/MoxCheckResult.h"
#include "icapserver/net/Manager.h"
#include "icapserver/scan/Hash.h"

namespace IcapServer {

class Queue {
 public:
  // One waiting request: the object engine's id of the body and the path
  // of the file that holds it.
  struct av_object_type {
    uint32_t object_id;
    std::string file_name;
  };
  // What decides which bodies may share a scan.
  struct av_object_unique_ {
    boost::shared_ptr<Hash> hash;  // digest of the URL text
    int64_t size;                  // body length in bytes
    int32_t max_time;              // time limit in seconds, 0: none
  };
  // State bits of an entry; 0 is a new entry not tried yet.
  enum { STATE_WAITING = 4, STATE_SCANNING = 8 };
  // One scan and the requests that wait for it.
  struct av_object_ {
    bool canceled;      // finished by the queue itself, not by a reply
    av_object_unique_ key;
    time_t queue_time;  // creation (Now()); the time limit counts from here
    time_t start_time;  // written by every start attempt (Now())
    uint32_t queue_id;  // id of the scan sent to the engine, 0: none yet
    std::vector<av_object_type> waiters;  // the first one's file is scanned
    std::string url;
    MoxCheckResult result;
    uint32_t state;
  };

  // Bodies above this size never share a scan.
  static const int64_t kMaxSharedBody = 64 * 1024 * 1024;

  // `max_engines`: scans that may run at once, 0 for no limit.
  Queue(int32_t max_engines, Hash::hash_type type);
  virtual ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues one body: joins the one matching entry, or makes a new entry
  // that gets its first start attempt in the next turn.
  void Add_object(const av_object_type& waiter, const char* url, int64_t size, int32_t max_time);
  // One turn: continue checks, starts and time limits over all entries;
  // while the queue sleeps, time limits only. An entry past its time limit
  // is finished with verdict ERROR whether it was waiting or scanning. When a start fails, the continue check is made
  // again over all entries at the end of the turn, so that entries which
  // cannot go on are finished in the same turn.
  void Process();
  // Delivers the reply of the scan sent under `queue_id` (0 matches
  // nothing); a reply without its entry is dropped.
  void Scan_done(const char* file_name, uint32_t queue_id, const MoxCheckResult& result);
  // Pauses (true) or resumes (false).
  void Sleep(bool on);
  bool Sleeping() const { return sleeping_; }
  // Counts the scanning and the waiting entries.
  void Get_av_objects_cnt(int32_t& scanning, int32_t& waiting) const;
  // False for the verdicts that name something harmful (1, 3, 5, 6).
  static bool file_ok(MoxScanRes verdict);
  static bool get_result_status(MoxScanRes verdict) { return !file_ok(verdict); }

 protected:
  typedef std::list<av_object_>::iterator position;

  // Starts the scan of the first waiter's file: writes the start time and,
  // when the queue id is 0, assigns a new one under which the reply comes.
  // True when the scan is under way, false when it did not start.
  virtual bool q_scan_file(const av_object_type& first, uint32_t& queue_id, time_t& start_time) = 0;
  // 1 while the entry may go on; anything else finishes it with verdict 0.
  virtual int q_scan_continue(const av_object_type& first, uint32_t queue_id) = 0;
  // Asks the scanner to abandon the scan; the answer is not used.
  virtual bool q_scan_cancel(const av_object_type& first, uint32_t queue_id) = 0;
  // Hands an entry's result to one of its waiters.
  virtual void q_check_file_result(const av_object_type& waiter, const MoxCheckResult& result, bool canceled) = 0;

  // The clock of the time limits and start times: whole seconds of the
  // monotonic clock (Net::Manager::ClockMs), which a step of the wall clock
  // does not move; a test replaces it.
  virtual time_t Now() const { return static_cast<time_t>(Net::Manager::ClockMs() / 1000); }
  const std::list<av_object_>& Entries() const { return entries_; }

 private:
  void Add_object(position at, const av_object_type& waiter, const char* url, const av_object_unique_& key);
  position get_object(const char* url, const av_object_unique_& key);
  position get_object(uint32_t queue_id);
  position flush_av_object(position at);
  // Finishes an entry by the queue itself with the verdict given.
  position finish(position at, MoxScanRes verdict);
  // Past its time limit: older than its max time (0: no limit).
  static bool overdue(const av_object_& entry, time_t now);
  // Finishes an entry past its time limit with verdict ERROR, cancelling
  // its scan when it runs.
  position expire(position at);
  bool engines_avail(const av_object_& entry) const;
  void q_scan_file(av_object_& entry);

  int32_t max_engines_;
  Hash::hash_type hash_type_;
  std::list<av_object_> entries_;
  bool sleeping_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_QUEUE_H
