// Answers every request of the HTTP facility with arbitrary bytes, over a
// real loopback connection that the answering thread closes after them, so
// every read ends. The first input byte chooses the source (direct HTTP,
// HTTP or FTP behind the proxy) and how much of the target is present
// before the download. Whatever the answer, the result is a facility code
// and the target never grows beyond the size limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "updater/core/NetFacility.h"
#include "updater/helper/sourceDescription.h"
#include "updater/include/cfg_updater.h"
#include "updater/net/AuthorizationList.h"
#include "updater/net/NetCore.h"
#include "updater/net/NetFacilitySet.h"

namespace {

const uint64_t kLimit = 3000;

// Serves each connection with the current answer, then closes it.
class Answerer {
 public:
  Answerer() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      abort();
    }
    port = ntohs(address.sin_port);
    std::thread(&Answerer::Serve, this).detach();
  }

  void SetAnswer(const std::string& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
  }

  uint16_t port = 0;

 private:
  void Serve() {
    for (;;) {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request;
      char buffer[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer_;
      }
      size_t sent = 0;
      while (sent < answer.size()) {
        ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      close(fd);
    }
  }

  int listen_ = -1;
  std::mutex mutex_;
  std::string answer_;
};

struct Fixture {
  Fixture() : core(nullptr, nullptr, nullptr) {
    core.SetTimeout(5);
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/http-fuzz-XXXXXX";
    if (!mkdtemp(&pattern[0])) abort();
    folder = pattern + "/";
    settings.m_proxyHost = STRING("127.0.0.1");
    settings.m_proxyPort = answerer.port;
    settings.m_proxyUser = STRING("tester");
    settings.m_proxyPassword = STRING("secret");
    list.Add(kAuthBasic, true);
    list.Rewind(true);
  }
  ~Fixture() {
    remove((folder + "f").c_str());
    rmdir(folder.c_str());
  }
  Answerer answerer;
  NetCore core;
  std::string folder;
  UpdaterSettingsData settings;
  AuthorizationList list;
};

long FileSize(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return -1;
  fseek(file, 0, SEEK_END);
  long size = ftell(file);
  fclose(file);
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  static Fixture fixture;
  const uint8_t mode = data[0];
  fixture.answerer.SetAnswer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  const std::string target = fixture.folder + "f";
  remove(target.c_str());
  const size_t present = (mode >> 2) % 4 == 0 ? 0 : ((mode >> 2) % 4) * 500;
  if (present != 0) {
    FILE* file = fopen(target.c_str(), "wb");
    std::string bytes(present, 'p');
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
  }
  const std::string local = "127.0.0.1:" + std::to_string(fixture.answerer.port);
  const char* urls[] = {"http://", "http://", "ftp://", "http://"};
  const std::string url = urls[mode % 4] + local + "/u";
  const bool proxied = mode % 4 != 0;

  // A fresh set each time: no connection or authorization state carries over.
  NetFacilitySet set(&fixture.core, nullptr);
  SourceDescription source{STRING(url), kSourceUserUrl, proxied};
  CNetFileInfo request;
  request.remoteName = "f";
  request.localFolder = fixture.folder;
  request.localName = "f";
  int r = set.GetFile(source, request, fixture.settings, fixture.list, "fuzz", kLimit);
  if (r < 0 || r > kFacProxyConnectFailed) abort();
  long written = FileSize(target);
  if (written > static_cast<long>(kLimit)) abort();
  return 0;
}
