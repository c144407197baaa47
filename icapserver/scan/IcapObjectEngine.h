// IcapServer::IcapObjectEngine: the object engine of one child, where every
// complete message body (or multipart file part) goes for its verdict.
//
// ProcessObject passes at once, not cacheable and without statistics, a
// body without a file, one whose file cannot be examined and an empty one.
// Every other body is queued in the checking queue (which this class
// derives) under its client group's time limit, and scanned through the
// engine client with its group's scan flags; while no bases are available
// it gets its group's bases-error action at once instead, unless a bases
// reload is pending (the queue sleeps), when it waits in the queue (at most
// until its time limit, however long the reload takes). Bases
// are unavailable from a reload that left none until the next reload, and
// from an engine-service error (the service could not be reached or did
// not answer in time) until a later body tries the service again, at most
// once in kServiceRetrySeconds. A verdict is counted, turned into the
// group's action (which sets the body's final status and may write the
// answer from inside the call) and reported at level 4.
//
// The engine joins the child's reactor through a per-turn event: before
// each poll the engine client's and the notifier's descriptors are
// registered for that one poll, after it the queue takes one turn, ready
// replies are delivered and the engine-busy flag of the child's score-board
// slot follows the number of running scans. A timed event wakes the loop
// every second so that time limits are kept while nothing else happens.
//
// The child's signal handling sets `bases_available` and `refresh_needed`
// and pauses the queue around a bases reload; the next use of the engine
// client after the reload renews it first. The engine service's pause
// (MoxEngine_PauseScans, which the manager sets before it looks for busy
// children) holds the same way whenever the child's signal comes: no scan
// is sent (the busy flag is set before the pause is asked), the client is
// not renewed and no body gets the bases-error action meanwhile. A renewal
// while replies are still owed waits for them; one that fails because a
// load began while it waited is tried again after the load.
//
// One per process (it receives the engine client's replies), owned by the
// child; outlives every connection. Single-threaded. Public header of the
// scan component.
#ifndef ICAPSERVER_SCAN_ICAPOBJECTENGINE_H
#define ICAPSERVER_SCAN_ICAPOBJECTENGINE_H

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <map>
#include <string>

#include "icapserver/scan/PollBridge.h"
#include "icapserver/scan/Queue.h"
#include "icapserver/scan/ScanClient.h"

namespace Net {
class Manager;
}

namespace IcapServer {

class Actions;
class IcapClientStat;
class ObjectStream;

class IcapObjectEngine : public Queue {
 public:
  // Scans through the process-wide engine client. boost::bad_weak_ptr when
  // the reactor is gone.
  IcapObjectEngine(const boost::shared_ptr<IcapClientStat>& stat, Actions* actions,
                   const boost::weak_ptr<Net::Manager>& reactor);
  IcapObjectEngine(const boost::shared_ptr<IcapClientStat>& stat, Actions* actions,
                   const boost::weak_ptr<Net::Manager>& reactor, const boost::shared_ptr<ScanClient>& client);
  ~IcapObjectEngine() override;
  IcapObjectEngine(const IcapObjectEngine&) = delete;
  IcapObjectEngine& operator=(const IcapObjectEngine&) = delete;

  // Takes one complete body for its verdict.
  virtual void ProcessObject(const boost::shared_ptr<ObjectStream>& object);
  // A body passed without scanning: counted, and reported at level 4 as
  // "<method> <client> <url> FILTERED" when `showok` is on.
  virtual void FilterObject(const boost::shared_ptr<ObjectStream>& object);

  // The reactor's turn: descriptors in before the poll, replies out after.
  bool BeforePoll(int);
  bool AfterPoll(int);
  // The work after a poll. In a child it runs with SIGINT and SIGCONT
  // blocked: the child takes them only in its poll's wait (Child::Run), so
  // the pause and resume of a base reload fall between turns.
  void Process();

  // The engine client's reply for a scan under `queue_id`.
  void file_scan_done(const char* name, int queue_id, const MoxCheckResult& result);

  // The scan flags of a group's engine options for a body that may (or may
  // not) be changed in place.
  static uint32_t ScanFlags(const std::string& group, bool changeable);

  // Cleared when the engine client reports that no bases are loaded or
  // that the engine service failed; set again after a bases reload, or
  // for a retry after a service error.
  bool bases_available;
  // The engine client must be renewed before its next use.
  bool refresh_needed;

  // Seconds between tries of an engine service that failed.
  static const time_t kServiceRetrySeconds = 5;

 protected:
  struct Object_ {
    boost::shared_ptr<ObjectStream> stream;
    int64_t size;
    std::string group;
    bool start_failed;  // a start of its entry failed and was reported
  };

  bool q_scan_file(const av_object_type& first, uint32_t& queue_id, time_t& start_time) override;
  int q_scan_continue(const av_object_type& first, uint32_t queue_id) override;
  bool q_scan_cancel(const av_object_type& first, uint32_t queue_id) override;
  void q_check_file_result(const av_object_type& waiter, const MoxCheckResult& result, bool canceled) override;

  void q_report_file(const boost::shared_ptr<ObjectStream>& object, const MoxCheckResult& result);
  // The group's bases-error action and its report line.
  void do_error(const boost::shared_ptr<ObjectStream>& object, const std::string& group);
  // Renews the engine client after a bases reload. A reload that left no
  // bases clears `bases_available` (bodies then get the bases-error action
  // until the next reload), an engine service out of reach clears it until
  // a retry; other failures are raised.
  void refresh();
  // An engine-service error: bases are unavailable until a retry.
  void service_failed();
  // Sets the engine-busy flag of the child's slot, before a scan is sent.
  void MarkBusy();
  // After an engine-service error: once its retry is due, the next use of
  // the engine client renews it (and so tries the service again).
  void retry_service();

  bool service_error_;
  time_t service_retry_time_;  // on Now(), the queue's monotonic clock

  // The checks that need no engine: true when the object got its final
  // status "passed" here (no file name, a file that cannot be examined, an
  // empty body), marked not cacheable first; else its size.
  bool PassWithoutEngine(const boost::shared_ptr<ObjectStream>& object, int64_t& size);
  bool PassWithoutEngine(const boost::shared_ptr<ObjectStream>& object) {
    int64_t size = 0;
    return PassWithoutEngine(object, size);
  }

  std::map<uint32_t, Object_> objects_;
  uint32_t object_counter_;
  boost::shared_ptr<IcapClientStat> stat_;
  bool busy_;
  Actions* actions_;
  boost::shared_ptr<ScanClient> client_;
  boost::weak_ptr<Net::Manager> reactor_;

 private:
  void Construct();
  void UpdateBusy();

  boost::shared_ptr<FdWorker<Actions> > notifier_worker_;
  boost::shared_ptr<FdWorker<ScanClient> > engine_worker_;
  boost::shared_ptr<PollCallback<IcapObjectEngine> > poll_callback_;
  boost::shared_ptr<Net::Events::Callback> tick_;
  int poll_event_;
  int tick_event_;
};

// The engine client's scan callback: hands the reply to the process's
// object engine, when there is one.
void engine_file_scan_done(const char* name, int queue_id, MoxCheckResult& result, bool error);

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_ICAPOBJECTENGINE_H
