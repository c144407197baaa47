#include "tests/updater/core/HttpPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tests/support/TestSupport.h"

namespace {

bool WaitReadable(int fd, int stopFd, int milliseconds) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  int r = poll(fds, 2, milliseconds);
  return r > 0 && (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(const std::vector<Answer>& answers) : answers_(answers) {
  listen_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listen_, 8) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe(stop_) != 0) {
    throw std::runtime_error("scripted server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread(&ScriptedHttpServer::Serve, this);
}

ScriptedHttpServer::~ScriptedHttpServer() {
  if (write(stop_[1], "x", 1) != 1) {
    // The thread then ends at its next wait on the listener after the test.
  }
  thread_.join();
  close(listen_);
  close(stop_[0]);
  close(stop_[1]);
}

std::vector<std::string> ScriptedHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int ScriptedHttpServer::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void ScriptedHttpServer::Serve() {
  for (;;) {
    if (!WaitReadable(listen_, stop_[0], 60000)) return;
    int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    bool go_on = ServeConnection(fd);
    close(fd);
    if (!go_on) return;
  }
}

// False when the test is over.
bool ScriptedHttpServer::ServeConnection(int fd) {
  std::string received;
  char buffer[4096];
  for (;;) {
    size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (!WaitReadable(fd, stop_[0], 60000)) return false;
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return true;
      received.append(buffer, static_cast<size_t>(n));
      continue;
    }
    Answer answer{"", true};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(received.substr(0, end + 4));
      if (next_ < answers_.size()) answer = answers_[next_++];
    }
    received.erase(0, end + 4);
    if (!SendAll(fd, answer.bytes) || answer.close) return true;
  }
}

bool PeerProcess::Start(const std::vector<std::string>& argv, const std::string& output, int port) {
  Stop();
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    setpgid(0, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  for (int i = 0; i < 1500; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (Accepts(port)) return true;
    usleep(10000);
  }
  Stop();
  return false;
}

void PeerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool HaveProgram(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

bool StartNginx(PeerProcess& process, const std::string& dir, const std::string& root, int port) {
  const std::string conf = dir + "/nginx.conf";
  testsupport::WriteFile(
      conf,
      "daemon off;\n"
      "master_process off;\n"
      "pid " +
          dir +
          "/nginx.pid;\n"
          "error_log " +
          dir +
          "/error.log;\n"
          "events { worker_connections 64; }\n"
          "http {\n"
          "  log_format peer '$connection $connection_requests $http_host \"$request\" $status range=\"$http_range\"';\n"
          "  access_log " +
          dir +
          "/access.log peer;\n"
          "  client_body_temp_path " +
          dir +
          "/body;\n"
          "  proxy_temp_path " +
          dir +
          "/proxy;\n"
          "  fastcgi_temp_path " +
          dir +
          "/fastcgi;\n"
          "  uwsgi_temp_path " +
          dir +
          "/uwsgi;\n"
          "  scgi_temp_path " +
          dir +
          "/scgi;\n"
          "  keepalive_timeout 30s;\n"
          "  server {\n"
          "    listen 127.0.0.1:" +
          std::to_string(port) +
          ";\n"
          "    root " +
          root +
          ";\n"
          "  }\n"
          "}\n");
  return process.Start({"/usr/sbin/nginx", "-p", dir, "-e", dir + "/error.log", "-c", conf},
                       dir + "/nginx.out", port);
}

bool StartPythonHttp(PeerProcess& process, const std::string& dir, const std::string& root, int port) {
  return process.Start({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                        "--directory", root},
                       dir + "/http.out", port);
}

bool StartSquid(PeerProcess& process, const std::string& dir, int port, const std::string& user,
                const std::string& password) {
  const std::string passwords = dir + "/passwd";
  // The password goes to openssl through the environment, never a command line.
  testsupport::ScopedEnv secret("PEER_PASSWORD", password.c_str());
  if (testsupport::RunCommand("printf '%s:' '" + user + "' > '" + passwords +
                              "' && printf '%s\\n' \"$PEER_PASSWORD\" | openssl passwd -apr1 -stdin >> '" +
                              passwords + "'") != 0) {
    return false;
  }
  const std::string conf = dir + "/squid.conf";
  testsupport::WriteFile(conf, "http_port 127.0.0.1:" + std::to_string(port) +
                                   "\n"
                                   "pid_filename " +
                                   dir +
                                   "/squid.pid\n"
                                   "cache_effective_user proxy\n"
                                   "cache deny all\n"
                                   "cache_mem 8 MB\n"
                                   "access_log " +
                                   dir +
                                   "/access.log\n"
                                   "cache_log " +
                                   dir +
                                   "/cache.log\n"
                                   "coredump_dir " +
                                   dir +
                                   "\n"
                                   "dns_nameservers 127.0.0.1\n"
                                   "shutdown_lifetime 0 seconds\n"
                                   "pinger_enable off\n"
                                   "buffered_logs off\n"
                                   "auth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                                   passwords +
                                   "\n"
                                   "auth_param basic children 1\n"
                                   "auth_param basic realm tidewell-test\n"
                                   "acl localnet src 127.0.0.0/8\n"
                                   "acl authenticated proxy_auth REQUIRED\n"
                                   "http_access deny !localnet\n"
                                   "http_access allow authenticated\n"
                                   "http_access deny all\n");
  chmod(dir.c_str(), 0755);
  if (testsupport::RunCommand("chown -R proxy:proxy '" + dir + "'") != 0) return false;
  return process.Start({"/usr/sbin/squid", "-N", "-f", conf}, dir + "/squid.out", port);
}

bool StartFtp(PeerProcess& process, const std::string& dir, const std::string& root, int port) {
  return process.Start(
      {"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(port), "-d", root},
      dir + "/ftp.out", port);
}
