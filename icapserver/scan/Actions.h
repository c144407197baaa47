// IcapServer::Actions: the process's actions object (verdict templates,
// page macros and the notifier). The manager builds it and each child only
// hands its pointer on to the object engine. It holds nothing yet: blocked
// objects get the answer side's default page and no notification is run.
//
// Public header of the scan component.
#ifndef ICAPSERVER_SCAN_ACTIONS_H
#define ICAPSERVER_SCAN_ACTIONS_H

namespace IcapServer {

class Actions {
 public:
  Actions() {}
  virtual ~Actions() {}
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_ACTIONS_H
