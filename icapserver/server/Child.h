// IcapServer::Child: one pre-forked child process of the server, which
// serves ICAP connections. The signals that the manager sends to its
// process group around a base reload have names here.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_CHILD_H
#define ICAPSERVER_SERVER_CHILD_H

#include <signal.h>

namespace IcapServer {

class Child {
 public:
  // A base reload starts: children pause their checking queues.
  static constexpr int BASES_LOAD_START_SIG = SIGINT;
  // A base reload ended: children refresh their engine client and resume.
  static constexpr int BASES_LOAD_FINISH_SIG = SIGCONT;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_CHILD_H
