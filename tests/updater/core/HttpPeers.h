// Peers of the HTTP facility tests, all on 127.0.0.1 with ports chosen at
// run time: a scripted server in a thread of the test for the answers no
// real server gives, and real servers (nginx, Python's http.server, squid
// with Basic authentication, pyftpdlib) run as child processes with their
// files under a scratch folder and stopped by their pids.
#ifndef TESTS_UPDATER_CORE_HTTPPEERS_H
#define TESTS_UPDATER_CORE_HTTPPEERS_H

#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

// Answers requests one connection at a time with the scripted bytes, in
// order across connections. A connection is closed after an answer marked
// `close`, when the answers run out, or when the client closes it.
class ScriptedHttpServer {
 public:
  struct Answer {
    std::string bytes;
    bool close;
  };

  explicit ScriptedHttpServer(const std::vector<Answer>& answers);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int Port() const { return port_; }
  // The request texts received so far, and the count of connections.
  std::vector<std::string> Requests() const;
  int Connections() const;

 private:
  void Serve();
  bool ServeConnection(int fd);

  std::vector<Answer> answers_;
  size_t next_ = 0;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  std::thread thread_;
};

// A child process, stopped with SIGTERM (then SIGKILL) by its pid.
class PeerProcess {
 public:
  PeerProcess() {}
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts the program with its arguments, output to `output`, and waits
  // until `port` on 127.0.0.1 accepts connections. False (with the process
  // stopped) when it ends or does not listen in time.
  bool Start(const std::vector<std::string>& argv, const std::string& output, int port);
  void Stop();

 private:
  pid_t pid_ = -1;
};

// True when the program exists; real-peer tests skip themselves otherwise.
bool HaveProgram(const std::string& path);

// Writes the nginx configuration for `root` under `dir` and starts it on
// `port`. Its access log "access.log" holds one line per request:
// "<connection number> <request number on it> <Host field> <request line>
// <status>".
bool StartNginx(PeerProcess& process, const std::string& dir, const std::string& root, int port);
bool StartPythonHttp(PeerProcess& process, const std::string& dir, const std::string& root, int port);
// squid as a forward proxy that demands Basic credentials of `user` with
// `password`; the scratch folder is handed to user "proxy".
bool StartSquid(PeerProcess& process, const std::string& dir, int port, const std::string& user,
                const std::string& password);
// pyftpdlib serving `root` to anonymous users.
bool StartFtp(PeerProcess& process, const std::string& dir, const std::string& root, int port);

// A peer writes its access line once the answer is out, so the line may
// come a moment after the client has read the answer: waits up to 3 s for
// `text` to appear in the file at `path`.
inline bool WaitForText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 300; ++i) {
    if (testsupport::FileExists(path) && testsupport::ReadFile(path).find(text) != std::string::npos)
      return true;
    usleep(10000);
  }
  return false;
}

#endif  // TESTS_UPDATER_CORE_HTTPPEERS_H
