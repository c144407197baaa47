/*
 * Turns an INI file into a stream of callbacks. ReadIniFile reads and trims one line at a time and
 * passes it to HandleLine, which either switches the current section or splits the line into the
 * shared state's key and value and calls the key handler. That handler may use the value routines,
 * which read the same state and throw a text when the value does not fit. The throw unwinds to the
 * line loop, which adds the line number and stops at the first failure.
 */
#include "updater/frontend/IniReader.h"

#include <errno.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The buffer that getline grows; freed on every way out.
struct LineBuffer {
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { std::free(data); }
  char* data = nullptr;
  size_t capacity = 0;
};

// strtol of the whole text in base 10, as the readers have always read
// numbers: leading digits count, anything after them is ignored.
long ToLong(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// The second test catches digits that strtol cannot reach: "--5" converts to 0 although it holds a
// 5, so it is refused, while "000" and the empty text count as zero.
bool IsIntegerText(const std::string& value) {
  if (value.find_first_not_of("0123456789-") != std::string::npos) return false;
  return ToLong(value) != 0 || value.find_first_not_of("0-") == std::string::npos;
}

// Handles one trimmed, non-comment line. Throws a detail text.
void HandleLine(const std::string& line, IniReaderState& state, std::string& section,
                const std::function<void(const std::string&)>& on_section,
                const std::function<void(const std::string&)>& on_key) {
  // A '[' without a closing ']' is no header and falls through to the key rule: "[a=b" gives the
  // key "[a".
  if (line[0] == '[') {
    size_t close = line.find(']');
    if (close != std::string::npos) {
      section = line.substr(1, close - 1);
      on_section(section);
      return;
    }
  }
  // The first '=' splits the line, so "a=b=c" gives the value "b=c". As the line is already
  // trimmed, a blank key always shows as '=' at position 0.
  size_t equals = line.find('=');
  if (equals == std::string::npos || equals == 0) throw std::string("not a key=value pair");
  state.key = line.substr(0, equals);
  state.value = line.substr(equals + 1);
  TrimText(state.key);
  TrimText(state.value);
  if (section.empty()) throw "key " + state.key + " belongs to no section";
  on_key(section);
}

}  // namespace

void TrimText(std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && IsTrimmed(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
}

int ParseInteger(const IniReaderState& state, int min, int max) {
  const std::string& value = state.value;
  if (!IsIntegerText(value)) throw "value " + value + " is not a valid integer number";
  // The range is checked on the long, before the cast to int could change the number.
  long number = ToLong(value);
  if (number < min) throw "value " + value + " is less than minimum allowed value " + std::to_string(min);
  if (number > max) throw "value " + value + " is greater than maximum allowed value " + std::to_string(max);
  return static_cast<int>(number);
}

bool ParseBoolean(const IniReaderState& state) {
  const char* value = state.value.c_str();
  if (!strcasecmp(value, "yes") || !strcasecmp(value, "true") || !strcasecmp(value, "y") ||
      state.value == "1")
    return true;
  if (!strcasecmp(value, "no") || !strcasecmp(value, "false") || !strcasecmp(value, "n") ||
      state.value == "0")
    return false;
  throw "value " + state.value + " is not a valid boolean value";
}

std::string CheckDirectoryValue(const IniReaderState& state) {
  struct stat info;
  if (stat(state.value.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw "path " + state.value + " is not an existing directory";
  return state.value;
}

std::string CheckReadableFileValue(const IniReaderState& state) {
  if (access(state.value.c_str(), R_OK) != 0)
    throw "Could not read file " + state.value + ": " + std::strerror(errno);
  return state.value;
}

// The line count goes on from what `state` holds, so a caller that reuses a state must reset it
// first.
bool ReadIniFile(const std::string& path, IniReaderState& state,
                 const std::function<void(const std::string&)>& on_section,
                 const std::function<void(const std::string&)>& on_key, int* file_mode) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
  if (!file) {
    state.error = std::strerror(errno);
    return false;
  }
  // Asks the open descriptor, not the path, so the mode belongs to the very file being read; 0
  // when fstat fails.
  if (file_mode) {
    struct stat info;
    *file_mode = fstat(fileno(file.get()), &info) == 0 ? static_cast<int>(info.st_mode) : 0;
  }
  std::string section;
  LineBuffer buffer;
  for (;;) {
    // getline returns -1 at the end of the file and on an error alike; clearing errno keeps an
    // older code out of the message built after the loop.
    errno = 0;
    ssize_t length = getline(&buffer.data, &buffer.capacity, file.get());
    if (length < 0) break;
    std::string line(buffer.data, static_cast<size_t>(length));
    ++state.line;
    TrimText(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    try {
      HandleLine(line, state, section, on_section, on_key);
    } catch (const std::string& detail) {
      state.error = "Config error in line " + std::to_string(state.line) + ": " + detail;
      return false;
    }
  }
  if (std::ferror(file.get())) {
    state.error = std::strerror(errno ? errno : EIO);
    return false;
  }
  return true;
}
