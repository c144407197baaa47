/*
 * Speaks a line-based protocol with a scanning daemon over a TCP or UNIX stream socket, as a state
 * machine kept in qvd_session_s. send_command fills the write buffer and sets the first step;
 * run_step moves the session on by a write or a read, and process_lines hands reply lines to the
 * handler chosen with the command, until a final reply or a failure returns the step to STEP_NONE.
 * Synchronous sessions go through these steps in run_sync, asynchronous ones when the caller calls
 * QvdSessionProcess. A session carries one command at a time and has to be connected with
 * QvdConnect first.
 */
#include "icapserver/engineservice/Qvd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

namespace {

// What the session does at the next run_step. STEP_NONE means idle and is the condition for
// accepting a new command. A TCP scan goes from command to text, to file once the daemon asks for
// it, and back to text for the verdict.
enum Step { STEP_NONE, STEP_WRITE_COMMAND, STEP_WRITE_FILE, STEP_READ_TEXT, STEP_READ_FILE_DATA };
// Decides who interprets the reply lines. It also tells the failure paths whether a scan's files
// have to be released.
enum Handler { HANDLER_NONE, HANDLER_GREETING, HANDLER_SCAN, HANDLER_PLAIN, HANDLER_ENV };

const uint32_t kModeAsync = 0x1;
const uint32_t kModeTcp = 0x2;
const size_t kMaxPath = 1024;
// The longest UNIX socket path that still leaves room for the terminating zero in the 108 bytes of
// sun_path on Linux.
const size_t kMaxUnixPath = 107;
// Used when a TCP address names no port.
const int kDefaultPort = 9001;
const size_t kCopyPiece = 8192;

}  // namespace

// State of one connection and of the command running on it. The upload and cured descriptors
// belong to the session and are closed by it; the result belongs to the caller and must stay valid
// until the scan has ended.
struct qvd_session_s {
  int fd = -1;
  uint32_t mode = 0;
  // Values of the greeting "201 <n> 4 <n> DDMMYYYY <n> <word>".
  uint32_t greeting_first = 0, greeting_version = 0, greeting_third = 0, greeting_seventh = 0;
  uint8_t greeting_day = 0, greeting_month = 0;
  uint16_t greeting_year = 0;
  char greeting_word[20] = {0};
  // Kept from scan to scan: a later QvdScanFile without a callback goes on using this one.
  QvdLineCallback line_callback = nullptr;
  QvdResult* result = nullptr;
  int timeout1 = 0, timeout2 = 0;
  // Holds rfill received bytes. Text reading keeps one byte free, so a buffer of 8192 takes lines
  // of up to 8190 bytes including their line end.
  std::vector<char> rbuf;
  size_t rfill = 0;
  std::vector<char> wbuf;
  // Bytes from woff up to wfill are still to be sent; equal values mean that nothing is pending.
  size_t wfill = 0, woff = 0;
  Step step = STEP_NONE;
  // Tells whoever polls the socket whether to wait for input alone or for writability too.
  bool reading = false;
  Handler handler = HANDLER_NONE;
  int upload_fd = -1;
  // Bytes of the announced file size not yet read from the file.
  int64_t upload_left = 0;
  std::string path;
  int cured_fd = -1;
  std::string cured_path;
  // Bytes of the cured copy still to come from the daemon; after them the stream is text again.
  int64_t cured_left = 0;
  bool collect_names = true;
  // Set when a cured copy has ended and the read buffer may already hold further reply lines.
  bool advanced = false;
  uint32_t code = QVD_OK;
};

namespace {

// Ends the current command and keeps its code for later queries. The socket stays open, also after
// a failure; closing it is left to the caller.
void go_idle(qvd_session_s* s, uint32_t code) {
  s->code = code;
  s->step = STEP_NONE;
  s->handler = HANDLER_NONE;
  s->reading = false;
}

void close_upload(qvd_session_s* s) {
  if (s->upload_fd >= 0) close(s->upload_fd);
  s->upload_fd = -1;
  s->upload_left = 0;
}

// Also deletes the temporary file, so it serves both for a copy that was broken off and for one
// that has been installed. Calling it without a copy does no harm, because the descriptor is then
// -1.
void drop_cured(qvd_session_s* s) {
  if (s->cured_fd >= 0) {
    close(s->cured_fd);
    unlink(s->cured_path.c_str());
  }
  s->cured_fd = -1;
  s->cured_path.clear();
  s->cured_left = 0;
}

// Ends a scan: the uploaded file, the path copy and a half-received cured
// copy are released.
void finish_scan(qvd_session_s* s, uint32_t code) {
  close_upload(s);
  drop_cured(s);
  s->path.clear();
  go_idle(s, code);
}

std::string temp_folder() {
  // TMP goes before TEMP; a variable that is unset, empty or names a folder without read and write
  // access is passed over.
  for (const char* name : {"TMP", "TEMP"}) {
    const char* value = getenv(name);
    if (value && *value && access(value, R_OK | W_OK) == 0) return value;
  }
  return "/tmp";
}

// A new temporary file for a cured copy, never one that existed before
// and never through a symbolic link; -1 after kQvdTempAttempts names.
int open_cured_temp(std::string& path) {
  const std::string folder = temp_folder();
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < kQvdTempAttempts; ++attempt) {
    char name[64];
    // Process number and random part in hexadecimal: process 0x1234 with the random value 0xab
    // gives "/qv123400ab.tmp".
    snprintf(name, sizeof(name), "/qv%x%04x.tmp", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(random() & 0xffff));
    const std::string candidate = folder + name;
    const int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      path = candidate;
      return fd;
    }
    // Only a name that is already taken is worth another attempt; other errors, such as a missing
    // folder, would come back with the next name.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Loops because write may take fewer bytes than offered. A size of 0 succeeds without a call.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The complete cured copy replaces the scanned file; the answer is the
// copy's result code.
uint32_t install_cured(qvd_session_s* s) {
  uint32_t code = QVD_OK;
  // Receiving the copy left the file position at its end, so it has to go back to the start before
  // reading.
  if (lseek(s->cured_fd, 0, SEEK_SET) != 0) {
    code = QVD_CURED_OPEN;
  } else {
    // An existing file is overwritten in place and keeps its owner and permissions; the mode 0600
    // applies only if the file has to be created.
    const int target = open(s->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (target < 0) {
      code = QVD_CURED_OPEN;
    } else {
      char piece[kCopyPiece];
      for (;;) {
        const ssize_t n = read(s->cured_fd, piece, sizeof(piece));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) code = QVD_CURED_READ;
        if (n <= 0) break;
        if (!write_all(target, piece, static_cast<size_t>(n))) {
          code = QVD_CURED_READ;
          break;
        }
      }
      close(target);
    }
  }
  drop_cured(s);
  return code;
}

// Appends up to the rest of the cured copy from `data`; answers the bytes
// taken.
bool take_cured(qvd_session_s* s, const char* data, size_t available, size_t& taken) {
  // Stops at the end of the copy, because what follows in the same buffer is text: with 100 bytes
  // left and 150 available, 100 are taken and 50 stay for process_lines.
  taken = static_cast<size_t>(std::min<int64_t>(s->cured_left, static_cast<int64_t>(available)));
  if (!write_all(s->cured_fd, data, taken)) return false;
  s->cured_left -= static_cast<int64_t>(taken);
  return true;
}

void append_name(qvd_session_s* s, uint32_t& count, std::string& names, const char* text) {
  // The count rises even when QVD_NO_NAMES suppresses the text, so counts stay correct without the
  // list.
  ++count;
  if (s->collect_names) {
    names += text;
    names += '\n';
  }
}

// Handlers answer false when they consumed the rest of the buffer (a cured
// copy that goes on in the file-data step).
bool greeting_line(qvd_session_s* s, uint32_t code, const char* text) {
  uint32_t result = QVD_UNEXPECTED;
  if (code == 201) {
    unsigned first = 0, version = 0;
    // The version is checked before the rest is parsed, so a daemon with another version gives
    // QVD_VERSION even if its greeting has a different layout.
    if (sscanf(text, "%u %u", &first, &version) != 2 || version != 4) {
      result = QVD_VERSION;
    } else {
      unsigned third = 0, day = 0, month = 0, year = 0, seventh = 0;
      char word[20] = {0};
      // The widths 2, 2 and 4 cut the eight date digits into day, month and year, and 19 leaves
      // room for the terminating zero in word. Unless all eight fields are read, the result stays
      // QVD_UNEXPECTED and the session's greeting values are untouched.
      if (sscanf(text, "%u %u %u %2u%2u%4u %u %19s", &first, &version, &third, &day, &month, &year, &seventh, word) ==
          8) {
        s->greeting_first = first;
        s->greeting_version = version;
        s->greeting_third = third;
        s->greeting_day = static_cast<uint8_t>(day);
        s->greeting_month = static_cast<uint8_t>(month);
        s->greeting_year = static_cast<uint16_t>(year);
        s->greeting_seventh = seventh;
        memcpy(s->greeting_word, word, sizeof(word));
        result = QVD_OK;
      }
    }
  } else if (code == 401) {
    result = QVD_BUSY;
  } else if (code == 402) {
    result = QVD_REFUSED;
  } else {
    result = QVD_CONNECT;
  }
  go_idle(s, result);
  return true;
}

bool plain_line(qvd_session_s* s, uint32_t code, bool final) {
  // Intermediate lines are skipped; the command ends with the first line that has a space after
  // its code.
  if (!final) return true;
  uint32_t result = QVD_UNEXPECTED;
  if (code == 200) {
    result = QVD_OK;
  } else if (s->handler == HANDLER_ENV && code == 202) {
    result = QVD_ENV_IGNORED;
  } else if (s->handler == HANDLER_ENV && code == 501) {
    result = QVD_ENV_REFUSED;
  }
  go_idle(s, result);
  return true;
}

bool scan_line(qvd_session_s* s, uint32_t code, const char* text, bool final, size_t& next) {
  if (final) {
    if (code == 310) {
      // The daemon asks for the file's content. That needs an open upload, which a scan over a
      // UNIX socket does not have, nor one whose file has already been sent completely.
      if (s->upload_fd < 0 || lseek(s->upload_fd, 0, SEEK_SET) != 0) {
        finish_scan(s, QVD_UNEXPECTED);
        return true;
      }
      s->code = QVD_IN_PROGRESS;
      // Empties the write buffer so that STEP_WRITE_FILE starts by reading from the file. The
      // handler stays the same, since the verdict arrives as another final line.
      s->wfill = s->woff = 0;
      s->reading = false;
      s->step = STEP_WRITE_FILE;
      return true;
    }
    static const struct {
      uint32_t code, verdict;
    } verdicts[] = {{220, QVD_CLEAN},     {221, QVD_CURED},      {230, QVD_INFECTED},
                    {231, QVD_NOT_CURED}, {232, QVD_SUSPICIOUS}, {233, QVD_WARNING},
                    {234, QVD_CORRUPTED}, {240, QVD_PROTECTED},  {241, QVD_FAILED}};
    // A code outside the table and the two tests below ends the scan as QVD_UNEXPECTED with the
    // verdict unset, so an unknown reply is not taken for a verdict.
    uint32_t result = QVD_UNEXPECTED;
    for (const auto& v : verdicts) {
      if (v.code != code) continue;
      s->result->verdict = v.verdict;
      result = QVD_OK;
    }
    if (code == 525) result = QVD_SCAN_ERROR;
    if (code == 532) result = QVD_SCAN_FAILED;
    finish_scan(s, result);
    return true;
  }
  if (code == 312) {
    long long size = -1;
    char word[33];
    // The size is required and the word after it optional, hence the test for less than one field.
    if (sscanf(text, "%lld %32s", &size, word) < 1 || size < 0) {
      finish_scan(s, QVD_UNEXPECTED);
      return true;
    }
    drop_cured(s);
    s->cured_fd = open_cured_temp(s->cured_path);
    if (s->cured_fd < 0) {
      finish_scan(s, QVD_NO_TEMP);
      return true;
    }
    s->cured_left = size;
    size_t taken = 0;
    // The bytes behind this line already belong to the copy. If 5000 are announced and 3000 are in
    // the buffer, those 3000 are stored now and 2000 stay in cured_left.
    if (!take_cured(s, s->rbuf.data() + next, s->rfill - next, taken)) {
      finish_scan(s, QVD_CURED_READ);
      return true;
    }
    next += taken;
    if (s->cured_left > 0) {
      // The rest arrives in the file-data step.
      s->rfill = 0;
      s->step = STEP_READ_FILE_DATA;
      return false;
    }
    // The whole copy was in the buffer. The scan goes on with the text after it, unless installing
    // failed.
    const uint32_t copied = install_cured(s);
    if (copied != QVD_OK) finish_scan(s, copied);
    return true;
  }
  if (code >= 321 && code <= 330) {
    // The callback sees the whole range 321 to 330, while four of these codes also fill a list in
    // the result.
    if (s->line_callback) s->line_callback(code, text);
    QvdResult* r = s->result;
    if (code == 322) append_name(s, r->infected_count, r->infected, text);
    if (code == 323) append_name(s, r->cured_count, r->cured, text);
    if (code == 327) append_name(s, r->warning_count, r->warning, text);
    if (code == 328) append_name(s, r->suspicion_count, r->suspicion, text);
  }
  return true;
}

// Hands every complete line of the read buffer to the current handler and
// moves what is left to the buffer's start.
void process_lines(qvd_session_s* s) {
  size_t start = 0;
  // Stops as soon as a handler ends the command; bytes behind the final line are discarded by the
  // next send_command or QvdConnect.
  while (s->step != STEP_NONE && start < s->rfill) {
    const char* begin = s->rbuf.data() + start;
    const char* end = static_cast<const char*>(memmem(begin, s->rfill - start, "\r\n", 2));
    if (!end) break;
    // The copy is zero-terminated, which strtoul and sscanf need and the raw buffer does not
    // offer.
    std::string line(begin, end);
    size_t next = start + line.size() + 2;
    bool keep = true;
    if (line.size() > 3) {
      const uint32_t code = static_cast<uint32_t>(strtoul(line.c_str(), nullptr, 10));
      // A space after the three digits marks the final line: "220 text" ends a scan, while
      // "322-name" is intermediate and has the text "name". Lines of three characters or fewer are
      // skipped.
      const bool final = line[3] == ' ';
      const char* text = line.size() > 4 ? line.c_str() + 4 : "";
      switch (s->handler) {
        case HANDLER_GREETING:
          keep = greeting_line(s, code, text);
          break;
        case HANDLER_SCAN:
          keep = scan_line(s, code, text, final, next);
          break;
        case HANDLER_PLAIN:
        case HANDLER_ENV:
          keep = plain_line(s, code, final);
          break;
        case HANDLER_NONE:
          break;
      }
    }
    // Going on would move the buffer by start although scan_line has set rfill to 0, and the
    // subtraction would wrap round.
    if (!keep) return;  // the buffer now belongs to the cured copy
    start = next;
  }
  if (start > 0) {
    memmove(s->rbuf.data(), s->rbuf.data() + start, s->rfill - start);
    s->rfill -= start;
  }
  // A buffer that is full without a complete line can never be completed, so the command fails
  // instead of waiting further.
  if (s->step != STEP_NONE && s->rfill + 1 >= s->rbuf.size()) {
    if (s->handler == HANDLER_SCAN)
      finish_scan(s, QVD_READ);
    else
      go_idle(s, QVD_READ);
  }
}

// A failed scan must also release its upload and temporary file; other commands own none.
void fail_step(qvd_session_s* s, uint32_t code) {
  if (s->handler == HANDLER_SCAN)
    finish_scan(s, code);
  else
    go_idle(s, code);
}

bool write_pending(qvd_session_s* s) {
  while (s->woff < s->wfill) {
    // MSG_NOSIGNAL turns a connection closed by the daemon into an error result instead of a
    // SIGPIPE that would end the process.
    const ssize_t n = send(s->fd, s->wbuf.data() + s->woff, s->wfill - s->woff, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail_step(s, QVD_WRITE);
      return false;
    }
    s->woff += static_cast<size_t>(n);
    // A partial write waits for the next writability.
    if (s->woff < s->wfill) return false;
  }
  return true;
}

void start_reading(qvd_session_s* s) {
  s->reading = true;
  s->step = STEP_READ_TEXT;
}

void run_step(qvd_session_s* s) {
  switch (s->step) {
    case STEP_NONE:
      return;
    case STEP_WRITE_COMMAND:
      if (write_pending(s)) start_reading(s);
      break;
    case STEP_WRITE_FILE: {
      // Bytes of the previous piece go first; reading earlier would overwrite them in wbuf.
      if (!write_pending(s)) break;
      if (s->upload_left <= 0) {
        close_upload(s);
        start_reading(s);
        break;
      }
      // Pieces are limited by the buffer and by the announced size, so a file that grew meanwhile
      // is cut at that size. 20000 bytes with a buffer of 8192 go out as 8192, 8192 and 3616; the
      // following call closes the file and turns to reading.
      const size_t want = static_cast<size_t>(std::min<int64_t>(s->upload_left, s->wbuf.size()));
      ssize_t n;
      do {
        n = read(s->upload_fd, s->wbuf.data(), want);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        // The file shrank below the announced size: the daemon would wait
        // for bytes that never come.
        fail_step(s, QVD_WRITE);
        break;
      }
      s->upload_left -= n;
      s->woff = 0;
      s->wfill = static_cast<size_t>(n);
      write_pending(s);
      break;
    }
    case STEP_READ_TEXT: {
      // With no room left recv would be asked for 0 bytes, and its answer 0 would look like a
      // closed connection.
      if (s->rfill + 1 >= s->rbuf.size()) {
        fail_step(s, QVD_READ);
        break;
      }
      ssize_t n;
      do {
        n = recv(s->fd, s->rbuf.data() + s->rfill, s->rbuf.size() - 1 - s->rfill, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        fail_step(s, QVD_READ);
        break;
      }
      s->rfill += static_cast<size_t>(n);
      process_lines(s);
      break;
    }
    case STEP_READ_FILE_DATA: {
      ssize_t n;
      do {
        n = recv(s->fd, s->rbuf.data(), s->rbuf.size() - 1, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        fail_step(s, QVD_READ);
        break;
      }
      size_t taken = 0;
      if (!take_cured(s, s->rbuf.data(), static_cast<size_t>(n), taken)) {
        fail_step(s, QVD_CURED_READ);
        break;
      }
      if (s->cured_left > 0) break;
      // What follows the copy moves to the buffer's start as ordinary reply text.
      memmove(s->rbuf.data(), s->rbuf.data() + taken, static_cast<size_t>(n) - taken);
      s->rfill = static_cast<size_t>(n) - taken;
      const uint32_t copied = install_cured(s);
      if (copied != QVD_OK) {
        finish_scan(s, copied);
        break;
      }
      start_reading(s);
      s->advanced = true;
      break;
    }
  }
  // These lines are already out of the socket, so poll might never report them. Without this pass
  // a verdict received together with the copy's end would wait until the time-out.
  if (s->advanced) {
    s->advanced = false;
    process_lines(s);
  }
}

uint32_t run_sync(qvd_session_s* s) {
  // The longer time-out limits a single wait, not the whole command, and a value of 0 or less
  // waits without limit.
  const int seconds = std::max(s->timeout1, s->timeout2);
  while (s->step != STEP_NONE) {
    pollfd p = {s->fd, static_cast<short>(POLLIN | (s->reading ? 0 : POLLOUT)), 0};
    const int r = poll(&p, 1, seconds > 0 ? seconds * 1000 : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      fail_step(s, QVD_READ);
      break;
    }
    if (r == 0) {
      fail_step(s, QVD_TIMEOUT);
      break;
    }
    const bool readable = p.revents & (POLLIN | POLLHUP | POLLERR);
    // While a command or file is being sent no reply is due, so input here means an early answer
    // or a closed connection, and the exchange is given up.
    if (!s->reading && readable) {
      fail_step(s, QVD_WRITE);
      break;
    }
    run_step(s);
  }
  return s->code;
}

uint32_t send_command(qvd_session_s* s, const std::string& command, Handler handler) {
  if (s->step != STEP_NONE) return QVD_IN_PROGRESS;
  if (command.size() > s->wbuf.size()) return QVD_TOO_LONG;
  memcpy(s->wbuf.data(), command.data(), command.size());
  s->wfill = command.size();
  s->woff = 0;
  // Whatever a daemon sent after its last final reply belongs to no command.
  s->rfill = 0;
  s->handler = handler;
  s->reading = false;
  s->step = STEP_WRITE_COMMAND;
  s->code = QVD_IN_PROGRESS;
  // Nothing has been sent yet in this case: the first QvdSessionProcess writes the command.
  if (s->mode & kModeAsync) return QVD_IN_PROGRESS;
  return run_sync(s);
}

uint32_t connect_tcp(qvd_session_s* s, const std::string& address, int connect_timeout) {
  const size_t colon = address.find(':');
  const std::string host = address.substr(0, colon);
  int port = kDefaultPort;
  if (colon != std::string::npos) {
    const std::string digits = address.substr(colon + 1);
    // At most five digits are let through, so atoi cannot overflow; 70000 passes here and fails
    // the range test below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return QVD_BAD_ARG;
    port = atoi(digits.c_str());
    if (port < 1 || port > 65535) return QVD_BAD_ARG;
  }
  sockaddr_in target;
  memset(&target, 0, sizeof(target));
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) return QVD_BAD_ARG;
  if (inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Restricting the lookup to IPv4 is what makes the cast of the found address to sockaddr_in
    // valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return QVD_BAD_ARG;
    target.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return QVD_CONNECT;
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
    if (errno != EINPROGRESS) {
      close(fd);
      return QVD_CONNECT;
    }
    pollfd p = {fd, POLLOUT, 0};
    int r;
    do {
      r = poll(&p, 1, connect_timeout > 0 ? connect_timeout * 1000 : -1);
    } while (r < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof(error);
    // Writability alone only says that the attempt is over; SO_ERROR tells whether it succeeded.
    if (r < 0 || (r > 0 && (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0))) {
      close(fd);
      return QVD_CONNECT;
    }
    if (r == 0) {
      close(fd);
      return QVD_TIMEOUT;
    }
  }
  // Non-blocking mode served the connect time-out alone. The later send and recv calls treat
  // EAGAIN as a failure, so the socket has to block again.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  s->fd = fd;
  s->mode |= kModeTcp;
  return QVD_OK;
}

uint32_t connect_unix(qvd_session_s* s, const std::string& path) {
  if (path.size() > kMaxUnixPath) return QVD_BAD_ARG;
  sockaddr_un target;
  memset(&target, 0, sizeof(target));
  target.sun_family = AF_UNIX;
  memcpy(target.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return QVD_CONNECT;
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
    close(fd);
    return QVD_CONNECT;
  }
  s->fd = fd;
  return QVD_OK;
}

}  // namespace

qvd_session_s* QvdCreateSession(int buffer_size, int timeout1, int timeout2, int asynchronous) {
  // Smaller sizes, negative ones included, are raised to 16 before the conversion to size_t.
  if (buffer_size < 16) buffer_size = 16;
  qvd_session_s* s = new (std::nothrow) qvd_session_s;
  if (!s) return nullptr;
  try {
    s->rbuf.resize(static_cast<size_t>(buffer_size));
    s->wbuf.resize(static_cast<size_t>(buffer_size));
  } catch (const std::bad_alloc&) {
    delete s;
    return nullptr;
  }
  s->timeout1 = timeout1;
  s->timeout2 = timeout2;
  if (asynchronous) s->mode |= kModeAsync;
  return s;
}

uint32_t QvdConnect(const char* address, int connect_timeout, qvd_session_s* s) {
  if (!s || !address || !*address) return QVD_BAD_ARG;
  if (s->step != STEP_NONE) return QVD_IN_PROGRESS;
  // Cleared because connect_tcp sets it again: a session that changes from TCP to a UNIX socket
  // must send paths, not file contents.
  s->mode &= ~kModeTcp;
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  const uint32_t code = address[0] == '/' ? connect_unix(s, address) : connect_tcp(s, address, connect_timeout);
  if (code != QVD_OK) return code;
  s->rfill = 0;
  s->handler = HANDLER_GREETING;
  s->code = QVD_IN_PROGRESS;
  start_reading(s);
  // The greeting is awaited here even on an asynchronous session, so the call blocks until it is
  // read or has failed.
  return run_sync(s);
}

std::string QvdOptionLetters(uint32_t flags) {
  static const struct {
    uint32_t bit;
    char on, off;
  } paired[] = {{0x2, 'M', 'm'},   {0x40, 'Q', 'q'},  {0x80, 'P', 'p'},  {0x100, 'R', 'r'},
                {0x200, 'S', 's'}, {0x400, 'T', 't'}, {0x800, 'U', 'u'}, {0x1000, 'W', 'w'}};
  static const struct {
    uint32_t bit;
    char letter;
  } single[] = {{0x2000, 'a'},  {0x4000, 'b'},   {0x8000, 'c'},   {0x10000, 'd'}, {0x20000, 'e'},
                {0x40000, 'f'}, {0x80000, 'g'}, {0x100000, 'h'}, {0x200000, 'i'}, {0x4, 'l'}};
  std::string letters;
  // Paired options give a letter in either state, single ones only when set: flags 0x2002 give
  // "Mqprstuwa", and 0 gives "mqprstuw".
  for (const auto& p : paired) letters += (flags & p.bit) ? p.on : p.off;
  for (const auto& o : single)
    if (flags & o.bit) letters += o.letter;
  return letters;
}

uint32_t QvdScanFile(qvd_session_s* s, const char* path, QvdResult* result, uint32_t flags,
                     QvdLineCallback callback) {
  if (!s) return QVD_BAD_ARG;
  if (s->step != STEP_NONE) return QVD_IN_PROGRESS;
  // The path goes into a command line that ends with CR LF, so a line break inside it would split
  // the command.
  if (!path || !result || strlen(path) > kMaxPath || strpbrk(path, "\r\n")) return QVD_BAD_ARG;
  QvdCleanupResult(result);
  s->result = result;
  s->collect_names = !(flags & QVD_NO_NAMES);
  if (callback) s->line_callback = callback;
  const std::string letters = QvdOptionLetters(flags);
  std::string command;
  if (!(s->mode & kModeTcp)) {
    // On a UNIX socket the daemon gets just the path and opens the file itself.
    command = "SCAN x" + letters + " " + path + "\r\n";
  } else {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return QVD_BAD_ARG;
    struct stat info;
    if (fstat(fd, &info) != 0) {
      close(fd);
      return QVD_BAD_ARG;
    }
    // An empty file has no content to send. It is answered as clean without asking the daemon,
    // with QVD_OK at once even on an asynchronous session.
    if (info.st_size < 1) {
      close(fd);
      result->verdict = QVD_CLEAN;
      return QVD_OK;
    }
    close_upload(s);
    s->upload_fd = fd;
    s->upload_left = info.st_size;
    char size[32];
    snprintf(size, sizeof(size), " %lld\r\n", static_cast<long long>(info.st_size));
    command = "NETSCAN x" + letters + size;
  }
  s->path = path;
  const uint32_t code = send_command(s, command, HANDLER_SCAN);
  // The command never started, so no final reply will come to release the file and the path.
  if (code == QVD_TOO_LONG) {
    close_upload(s);
    s->path.clear();
  }
  return code;
}

uint32_t QvdCleanupResult(QvdResult* result) {
  if (result) *result = QvdResult();
  return QVD_OK;
}

uint32_t QvdPing(qvd_session_s* s) {
  if (!s) return QVD_BAD_ARG;
  return send_command(s, "NOOP\r\n", HANDLER_PLAIN);
}

// The session object survives and can be connected again; QvdSessionDestroy frees it.
uint32_t QvdSessionClose(qvd_session_s* s) {
  if (!s) return QVD_BAD_ARG;
  uint32_t code = QVD_OK;
  if (s->fd >= 0) code = send_command(s, "QUIT\r\n", HANDLER_PLAIN);
  finish_scan(s, code);
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  return code;
}

uint32_t QvdSendEnvelopeInfo(qvd_session_s* s, char kind, const char* value) {
  if (!s || !value) return QVD_BAD_ARG;
  return send_command(s, std::string("ENV ") + kind + value, HANDLER_ENV);
}

// Makes one step, so it is meant to be called when poll reports the socket ready; otherwise the
// blocking socket may hold up the caller. On an idle session it answers QVD_OK whatever the last
// command's result was, which qvd_session_result still holds.
uint32_t QvdSessionProcess(qvd_session_s* s) {
  if (!s) return QVD_BAD_ARG;
  if (s->step == STEP_NONE) return QVD_OK;
  run_step(s);
  return s->step == STEP_NONE ? s->code : QVD_IN_PROGRESS;
}

// Breaks off whatever is running without sending QUIT, and removes a half-received copy. The
// pointer is invalid afterwards.
uint32_t QvdSessionDestroy(qvd_session_s* s) {
  if (!s) return QVD_BAD_ARG;
  close_upload(s);
  drop_cured(s);
  if (s->fd >= 0) close(s->fd);
  delete s;
  return QVD_OK;
}

int qvd_session_fd(const qvd_session_s* s) { return s ? s->fd : -1; }
bool qvd_session_busy(const qvd_session_s* s) { return s && s->step != STEP_NONE; }
bool qvd_session_reading(const qvd_session_s* s) { return s && s->reading; }
uint32_t qvd_session_result(const qvd_session_s* s) { return s ? s->code : QVD_BAD_ARG; }
