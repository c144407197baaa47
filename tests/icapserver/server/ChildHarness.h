// One server child process for the tests, without daemon or manager: the
// test process plays the manager. It makes the configuration, the report
// log, the score boards and one listen socket on 127.0.0.1 at a port the
// kernel chooses, forks, and the new process builds an IcapServer::Child and
// runs it. The test talks to the port, reads the child's score-board slots
// and signals the child by its pid.
//
// Also a test double of the object engine: a body holding one of the marker
// texts gets "deleted" or "changed" (the marker in the body file replaced),
// optionally only after a delay, as a scan result arriving later would.
#ifndef TESTS_ICAPSERVER_SERVER_CHILDHARNESS_H
#define TESTS_ICAPSERVER_SERVER_CHILDHARNESS_H

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <functional>
#include <string>
#include <vector>

#include "icapserver/scan/IcapObjectEngine.h"
#include "icapserver/server/Child.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ScoreBoards.h"
#include "tests/support/TestSupport.h"

namespace Net {
class Fd_IO;
}

namespace childtest {

// Marker texts of the test engine.
extern const char kDeleteMarker[];  // body gets status 4 with a reply text
extern const char kChangeMarker[];  // body gets status 2, marker replaced by kChangedText
extern const char kChangedText[];   // same length as kChangeMarker
extern const char kSlowMarker[];    // the verdict (passed) waits for ChildProcess::ReleaseVerdicts

class MarkerEngine : public IcapServer::IcapObjectEngine {
 public:
  MarkerEngine(const boost::shared_ptr<IcapServer::IcapClientStat>& stat, IcapServer::Actions* actions,
               const boost::weak_ptr<Net::Manager>& reactor, int release_fd)
      : IcapObjectEngine(stat, actions, reactor), release_fd_(release_fd) {}
  void ProcessObject(const boost::shared_ptr<IcapServer::ObjectStream>& object) override;
  // Gives every held-back object its verdict, "passed".
  void Release();

 private:
  int release_fd_;  // read end of the test's verdict pipe
  boost::shared_ptr<Net::Fd_IO> release_;
  std::vector<boost::shared_ptr<IcapServer::ObjectStream> > held_;
};

struct ChildOptions {
  int timeout = 0;
  uint32_t maxreqsperchild = 0;
  int32_t answermode = MoxConfig::Config::ANSWER_COMPLETE;
  int32_t maxsenddelaytime = 10;
  int32_t previewsize = 1024;
  int32_t maxconnections = 5000;
  bool allow204 = true;
  uint32_t reportlevel = 9;
  std::string corepath;
  std::string counterstatisticsfile;
  std::vector<std::string> excludemimetype = {""};
  uint32_t maxreqlength = 0;
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options = ChildOptions());
  ~ChildProcess();  // SIGKILL and reap when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const testsupport::TempDir& dir() const { return dir_; }
  std::string LogText() const;

  long long Counter(IcapServer::child_values key) const;
  bool Flag(IcapServer::child_flags flag) const;
  long long ManagerCounter(IcapServer::manager_values key);

  // Releases the verdicts held back for kSlowMarker.
  void ReleaseVerdicts() const;
  void Signal(int sig) const;
  // Waits up to `seconds` for the child to end; true with its wait status.
  bool Wait(int seconds, int& status);
  // Polls `condition` every 20 ms for up to `seconds`.
  static bool WaitFor(const std::function<bool()>& condition, int seconds);

 private:
  testsupport::TempDir dir_;
  boost::shared_ptr<IcapServer::ChildCounterBoard> counters_;
  boost::shared_ptr<IcapServer::ChildFlagBoard> flags_;
  IcapServer::ManagerCounters manager_counters_;
  std::vector<boost::shared_ptr<Net::ListenSocket> > listens_;
  int release_[2];  // the verdict pipe
  int port_;
  pid_t pid_;
  bool reaped_;
};

// Runs c-icap-client (output to files in `dir`) with the arguments; its
// exit status, or -1. `out` gets what it wrote to standard output and
// standard error, `body` the body it saved with -o (when `body_file` is set).
int RunIcapClient(const testsupport::TempDir& dir, const std::vector<std::string>& args, std::string& out,
                  int seconds = 60);

}  // namespace childtest

#endif  // TESTS_ICAPSERVER_SERVER_CHILDHARNESS_H
