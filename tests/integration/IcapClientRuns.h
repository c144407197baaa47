// The real c-icap-client against a vantord under test, as the engine
// service's process-level tests run it: one exchange at a time, or several
// side by side, each from a process of its own started by the test's one
// thread (under qemu-i386 a process forked among threads of the test could
// hang before it runs the command). Also the text and clock helpers those
// tests read the server's log with.
#ifndef TESTS_INTEGRATION_ICAPCLIENTRUNS_H
#define TESTS_INTEGRATION_ICAPCLIENTRUNS_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/VantordHarness.h"
#include "tests/support/TestSupport.h"

namespace vantordtest {

inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The steady clock, in seconds.
inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One exchange of c-icap-client, timed.
struct ClientExchange {
  std::string name;
  int status = -1;
  std::string headers;
  std::string body;
  double seconds = 0;
  double ended = 0;  // steady clock, seconds
  pid_t child = 0;   // the server's child that took the body, where the test looks it up
};

// Exchanges with one server: a body (its URL "http://origin.test/<name>"),
// or an OPTIONS request when the content is empty. The files of each
// exchange lie in the server's folder.
class IcapClientRuns {
 public:
  // One exchange, waited for.
  ClientExchange Send(const Vantord& server, const std::string& name, const std::string& content) {
    std::vector<Running> one(1, Begin(server, name, content));
    Finish(one);
    return *one.front().exchange;
  }
  // The same without waiting; Collect waits for every launched exchange.
  void Launch(const Vantord& server, const std::string& name, const std::string& content) {
    running_.push_back(Begin(server, name, content));
  }
  // The time limit of each exchange launched from now on (60 s unless set):
  // for bodies that a test means to wait longer, a reload that takes a
  // minute.
  void SetTimeLimit(int seconds) { limit_seconds_ = seconds; }
  std::vector<std::shared_ptr<ClientExchange> > Collect() {
    std::vector<Running> list;
    list.swap(running_);
    Finish(list);
    std::vector<std::shared_ptr<ClientExchange> > done;
    for (const Running& running : list) done.push_back(running.exchange);
    return done;
  }

 private:
  // An exchange under way.
  struct Running {
    std::shared_ptr<ClientExchange> exchange;
    pid_t pid;
    double begin;
    std::string in;
  };
  Running Begin(const Vantord& server, const std::string& name, const std::string& content) {
    const int n = ++exchanges_;
    const std::string in = server.dir().file("in" + std::to_string(n));
    if (!content.empty()) testsupport::WriteFile(in, content);
    // c-icap-client has no time limit of its own: a body left unanswered
    // fails its checks instead of holding the test.
    std::string command = "timeout -k 5 " + std::to_string(limit_seconds_) + " c-icap-client -v -i 127.0.0.1 -p " +
                          std::to_string(server.port()) + " -s av/respmod";
    if (!content.empty())
      command += " -f " + in + " -o " + in + ".out -resp 'http://origin.test/" + name + "'";
    command += " > " + in + ".log 2>&1";
    Running running{std::make_shared<ClientExchange>(), 0, Now(), in};
    running.exchange->name = name;
    running.pid = testsupport::StartCommand(command);
    return running;
  }
  void Finish(std::vector<Running>& list) {
    std::vector<pid_t> pids;
    for (const Running& running : list) pids.push_back(running.pid);
    const std::vector<testsupport::CommandEnd> ends = testsupport::WaitCommands(pids, limit_seconds_ + 60);
    for (size_t i = 0; i < list.size(); ++i) {
      ClientExchange& exchange = *list[i].exchange;
      exchange.status = ends[i].status;
      exchange.ended = ends[i].ended;
      exchange.seconds = exchange.ended - list[i].begin;
      exchange.headers = testsupport::ReadFile(list[i].in + ".log");
      exchange.body = testsupport::FileExists(list[i].in + ".out")
                          ? testsupport::ReadFile(list[i].in + ".out")
                          : std::string();
    }
  }

  std::vector<Running> running_;
  int exchanges_ = 0;
  int limit_seconds_ = 60;
};

}  // namespace vantordtest

#endif  // TESTS_INTEGRATION_ICAPCLIENTRUNS_H
