// ICAP load: keeps N persistent connections to an ICAP server and sends
// RESPMOD requests on each, one after the other, for a fixed time.
//
//   icap_load PORT SERVICE CONNECTIONS SECONDS MODE SIZE [repeat]
//     MODE preview: the body (SIZE bytes, at most 1024) goes whole in a
//                   preview with "Allow: 204"; the answer expected is 204
//                   (or 200 with the body, from a service that echoes).
//     MODE whole:   the body goes whole without preview or "Allow: 204"; the
//                   answer expected is 200 with the body, whose length is
//                   checked.
//     Every request carries an object of its own: a counter (this run's
//     process id, the connection and the sequence number, 16 hex digits)
//     ends the URL and begins the body, so a server or scanner that
//     remembers bodies it has seen (by content or by URL), in this run or
//     an earlier one, gets no repeat. With "repeat" every request is the
//     same one, the same body to the same URL.
//
// Prints one line: requests/s, body MB/s (sent bodies, 1 MB = 2^20 bytes),
// latency percentiles p50, p90 and p99 in milliseconds, and the number of
// failed requests. Each connection runs in a thread of its own and writes
// and reads at the same time, so a server that answers while it still
// receives never blocks it. scripts/bench-icap.sh runs it against vantord
// and c-icap's echo service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

struct Options {
  int port = 0;
  std::string service;
  int connections = 1;
  double seconds = 1;
  bool preview = false;
  size_t size = 0;
  bool repeat = false;
};

// Digits of the counter that makes each object distinct.
const size_t kStampDigits = 16;

// One request, and where its counter goes: in the URL and at the body's
// start (as much of it as the body holds).
struct Request {
  std::string bytes;
  size_t url_stamp = 0;
  size_t body_stamp = 0;
  size_t body_stamp_size = 0;

  void Stamp(unsigned long long counter) {
    char text[kStampDigits + 1];
    snprintf(text, sizeof text, "%016llx", counter);
    bytes.replace(url_stamp, kStampDigits, text, kStampDigits);
    bytes.replace(body_stamp, body_stamp_size, text, body_stamp_size);
  }
};

struct Result {
  std::vector<double> latencies_ms;
  long long body_bytes = 0;
  long long failures = 0;
};

std::string Hex(size_t value) {
  char text[32];
  snprintf(text, sizeof text, "%zx", value);
  return text;
}

Request MakeRequest(const Options& o) {
  const std::string url = "http://origin.test/object/";
  const std::string req_hdr =
      "GET " + url + std::string(kStampDigits, '0') + " HTTP/1.1\r\nHost: origin.test\r\n\r\n";
  const std::string res_hdr =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
      std::to_string(o.size) + "\r\n\r\n";
  std::string body;
  body.reserve(o.size);
  for (size_t i = 0; i < o.size; ++i) body.push_back(static_cast<char>('a' + i % 26));
  std::string request = "RESPMOD icap://127.0.0.1:" + std::to_string(o.port) + o.service + " ICAP/1.0\r\n";
  request += "Host: 127.0.0.1\r\n";
  if (o.preview) request += "Allow: 204\r\nPreview: " + std::to_string(o.size) + "\r\n";
  request += "Encapsulated: req-hdr=0, res-hdr=" + std::to_string(req_hdr.size()) +
             ", res-body=" + std::to_string(req_hdr.size() + res_hdr.size()) + "\r\n\r\n";
  Request made;
  made.url_stamp = request.size() + 4 + url.size();
  request += req_hdr + res_hdr;
  // Whole bodies go in chunks of at most 64 KB, as proxies send them.
  for (size_t at = 0; at < body.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, body.size() - at);
    request += Hex(n) + "\r\n";
    if (at == 0) made.body_stamp = request.size();
    request += body.substr(at, n) + "\r\n";
  }
  request += o.preview ? "0; ieof\r\n\r\n" : "0\r\n\r\n";
  made.body_stamp_size = std::min(kStampDigits, o.size);
  made.bytes = request;
  return made;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one answer incrementally. Returns 1 when complete, 0 when more is
// needed, -1 on a malformed or unexpected answer.
class AnswerReader {
 public:
  // With a preview the answer may be 204 (a server that passes the body) or
  // 200 with the body (an echo service).
  explicit AnswerReader(bool preview) : preview_(preview) {}

  void Reset() {
    data_.clear();
    pos_ = 0;
    state_ = kHeader;
    body_ = 0;
  }
  long long body() const { return body_; }

  int Feed(const char* bytes, size_t n) {
    data_.append(bytes, n);
    for (;;) {
      if (state_ == kHeader) {
        const size_t end = data_.find("\r\n\r\n");
        if (end == std::string::npos) return 0;
        const std::string header = data_.substr(0, end + 4);
        pos_ = end + 4;
        if (header.compare(0, 12, "ICAP/1.0 204") == 0) return preview_ ? 1 : -1;
        if (header.compare(0, 12, "ICAP/1.0 200") != 0) return -1;
        const size_t enc = header.find("res-body=");
        if (enc == std::string::npos) return -1;
        pos_ += static_cast<size_t>(atol(header.c_str() + enc + 9));
        state_ = kChunkSize;
      } else if (state_ == kChunkSize) {
        const size_t end = data_.find("\r\n", pos_);
        if (end == std::string::npos) return 0;
        chunk_ = strtoul(data_.c_str() + pos_, nullptr, 16);
        pos_ = end + 2;
        state_ = chunk_ == 0 ? kTrailer : kChunkData;
      } else if (state_ == kChunkData) {
        if (data_.size() < pos_ + chunk_ + 2) return 0;
        body_ += static_cast<long long>(chunk_);
        pos_ += chunk_ + 2;
        state_ = kChunkSize;
        if (pos_ > (1u << 20)) {
          data_.erase(0, pos_);
          pos_ = 0;
        }
      } else {
        if (data_.size() < pos_ + 2) return 0;
        return 1;
      }
    }
  }

 private:
  enum State { kHeader, kChunkSize, kChunkData, kTrailer };
  bool preview_;
  std::string data_;
  size_t pos_ = 0;
  State state_ = kHeader;
  size_t chunk_ = 0;
  long long body_ = 0;
};

void RunConnection(const Options& o, Request request, unsigned connection, Clock::time_point end,
                   Result& result) {
  int fd = Connect(o.port);
  unsigned long long sequence = static_cast<unsigned long long>(getpid() & 0xffff) << 48 |
                                static_cast<unsigned long long>(connection & 0xffff) << 32;
  AnswerReader reader(o.preview);
  std::vector<char> buffer(1 << 16);
  while (Clock::now() < end) {
    if (fd < 0) {
      ++result.failures;
      fd = Connect(o.port);
      if (fd < 0) return;
    }
    reader.Reset();
    if (!o.repeat) request.Stamp(sequence++);
    const std::string& bytes = request.bytes;
    const auto start = Clock::now();
    size_t sent = 0;
    int done = 0;
    while (done == 0) {
      pollfd p = {fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 30000) <= 0) {
        done = -1;
        break;
      }
      if ((p.revents & POLLOUT) && sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) done = -1;
        if (n > 0) sent += static_cast<size_t>(n);
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          done = -1;
          break;
        }
        if (n > 0) done = reader.Feed(buffer.data(), static_cast<size_t>(n));
      }
    }
    if (done == 1 && sent == bytes.size() && (o.preview || reader.body() == static_cast<long long>(o.size))) {
      result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      result.body_bytes += static_cast<long long>(o.size);
    } else {
      ++result.failures;
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
}

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && !(argc == 8 && strcmp(argv[7], "repeat") == 0)) {
    fprintf(stderr, "usage: %s PORT SERVICE CONNECTIONS SECONDS preview|whole SIZE [repeat]\n", argv[0]);
    return 2;
  }
  Options o;
  o.port = atoi(argv[1]);
  o.service = argv[2];
  o.connections = std::max(1, atoi(argv[3]));
  o.seconds = atof(argv[4]);
  o.preview = strcmp(argv[5], "preview") == 0;
  o.size = static_cast<size_t>(atoll(argv[6]));
  if (o.preview && o.size > 1024) o.size = 1024;
  o.repeat = argc == 8;

  const Request request = MakeRequest(o);
  std::vector<Result> results(static_cast<size_t>(o.connections));
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::milliseconds(static_cast<long>(o.seconds * 1000));
  for (int i = 0; i < o.connections; ++i)
    threads.emplace_back(RunConnection, std::cref(o), request, static_cast<unsigned>(i), end,
                         std::ref(results[static_cast<size_t>(i)]));
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<double> latencies;
  long long bytes = 0, failures = 0;
  for (const Result& r : results) {
    latencies.insert(latencies.end(), r.latencies_ms.begin(), r.latencies_ms.end());
    bytes += r.body_bytes;
    failures += r.failures;
  }
  std::sort(latencies.begin(), latencies.end());
  printf("%.0f %.1f %.2f %.2f %.2f %lld\n", static_cast<double>(latencies.size()) / elapsed,
         static_cast<double>(bytes) / elapsed / 1048576.0, Percentile(latencies, 0.50), Percentile(latencies, 0.90),
         Percentile(latencies, 0.99), failures);
  return 0;
}
