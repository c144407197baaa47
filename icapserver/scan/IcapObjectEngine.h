// IcapServer::IcapObjectEngine: the object engine of one child, where every
// complete message body (or multipart file part) goes for its verdict.
//
// Scanning does not exist yet: ProcessObject gives every body the final
// status "passed" (3) at once, after the checks that need no engine (an
// object without a file, a file that cannot be examined, an empty body are
// passed as not cacheable, without statistics). A passed body is counted
// and recorded in the statistics as a clean scan result. Since a final
// status wakes the connection, the answer may be written from inside this
// call. FilterObject counts a body that passes unscanned. A verdict and a
// filtered body each count one object towards `maxreqsperchild`.
//
// The engine derives the checking queue; while it queues nothing, the
// queue's four scan operations have nothing to reach: a start reports "not
// started" and a delivered result is dropped. The two flags are set by the
// child's signal handling around a bases reload.
//
// One per child, owned by the child; outlives every connection.
// Single-threaded. Public header of the scan component.
#ifndef ICAPSERVER_SCAN_ICAPOBJECTENGINE_H
#define ICAPSERVER_SCAN_ICAPOBJECTENGINE_H

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "icapserver/scan/Queue.h"

namespace Net {
class Manager;
}

namespace IcapServer {

class Actions;
class IcapClientStat;
class ObjectStream;

class IcapObjectEngine : public Queue {
 public:
  IcapObjectEngine(const boost::shared_ptr<IcapClientStat>& stat, Actions* actions,
                   const boost::weak_ptr<Net::Manager>& reactor);
  ~IcapObjectEngine() override;
  IcapObjectEngine(const IcapObjectEngine&) = delete;
  IcapObjectEngine& operator=(const IcapObjectEngine&) = delete;

  // Takes one complete body for its verdict.
  virtual void ProcessObject(const boost::shared_ptr<ObjectStream>& object);
  // A body passed without scanning: counted, and reported at level 4 as
  // "<method> <client> <url> FILTERED" when `showok` is on.
  virtual void FilterObject(const boost::shared_ptr<ObjectStream>& object);

  // Set when bases are loaded; set again after a bases reload.
  bool bases_available;
  // The engine client must be refreshed before its next use.
  bool refresh_needed;

 protected:
  bool q_scan_file(const av_object_type& first, uint32_t& queue_id, time_t& start_time) override;
  int q_scan_continue(const av_object_type& first, uint32_t queue_id) override;
  bool q_scan_cancel(const av_object_type& first, uint32_t queue_id) override;
  void q_check_file_result(const av_object_type& waiter, const MoxCheckResult& result, bool canceled) override;

  // The checks that need no engine: true when the object got its final
  // status "passed" here (no file name, a file that cannot be examined, an
  // empty body), marked not cacheable first.
  bool PassWithoutEngine(const boost::shared_ptr<ObjectStream>& object);

  boost::shared_ptr<IcapClientStat> stat_;
  Actions* actions_;
  boost::weak_ptr<Net::Manager> reactor_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_ICAPOBJECTENGINE_H
