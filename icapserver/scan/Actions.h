// IcapServer::Actions: turns the verdict of a scanned body into what
// happens to the message that carries it. Each client group has one action
// per verdict, skip or deny (sections icapserver.actions); skip lets the
// body pass (changed when it was cured), deny answers with the verdict's
// page from the group's template folder with its macros replaced, and asks
// the notifier to run the group's notification command when it has one.
// While the bases are missing every object gets the group's bases-error
// action instead (template "bases_error", no notification).
//
// A deny stands whatever happens to the page or the notification: a
// template that cannot be read gives the empty page, a notification that
// cannot be sent is logged. Only a verdict without an action (4, or above
// 10) raises IcapServer::Error code 30, after the object was marked not
// cacheable and before any status is set.
//
// The manager builds the one object before any child is forked; building
// it starts the notifier, destroying it in the manager stops it. Children
// use their inherited copy: DoResult and DoBasesError per object, and
// ExportPoll before / Process after every poll to collect the notifier's
// replies. Sections and templates are read anew for every object.
//
// Public header of the scan component.
#ifndef ICAPSERVER_SCAN_ACTIONS_H
#define ICAPSERVER_SCAN_ACTIONS_H

#include <poll.h>

#include <boost/shared_ptr.hpp>
#include <map>
#include <string>

#include "icapserver/engineservice/MoxCheckResult.h"

namespace IcapServer {

class Macros;
class Notify;
class ObjectStream;

class Actions {
 public:
  enum access { SKIP = 0, DENY = 1 };
  enum error_type { BASES_ERROR = 0 };

  // Raises IcapServer::Error code 30 when the notifier cannot start.
  Actions();
  virtual ~Actions();
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  access DoResult(const boost::shared_ptr<ObjectStream>& object, const MoxCheckResult& result,
                  const std::string& group);
  access DoBasesError(const boost::shared_ptr<ObjectStream>& object, const std::string& group);
  access submit_error_action(error_type kind, const boost::shared_ptr<ObjectStream>& object,
                             const std::string& group);

  void ExportPoll(void* context, void (*callback)(void* context, struct pollfd entry));
  void Process();

  // "SKIP", "DENY" or "UNKNOWN".
  static const char* access_str(int value);

  const boost::shared_ptr<Macros>& macros() const { return macros_; }
  const boost::shared_ptr<Notify>& notify() const { return notify_; }

 private:
  // The page of the template (empty when it cannot be read) with its macros
  // replaced; errors are logged.
  std::string Page(const std::string& folder, const std::string& name, const boost::shared_ptr<ObjectStream>& object,
                   const MoxCheckResult& result);

  boost::shared_ptr<Macros> macros_;
  boost::shared_ptr<Notify> notify_;
  std::map<int, std::string> template_names_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_ACTIONS_H
