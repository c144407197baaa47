// Log: the trace sink of the updater.
//
// The update core, the network layer and the foundation below them write
// every trace line through Log::Write at level 9, naming the source file that
// writes ("core/updater", "helper/local_file_common", ...). Code that holds a
// Log pointer accepts NULL and then writes nothing, changing nothing else:
// TraceWrite below does that check.
//
// Header-only on purpose, so that every updater library can include it without
// linking the core.
#ifndef UPDATER_CORE_LOG_H
#define UPDATER_CORE_LOG_H

#include <cstdarg>
#include <cstdio>
#include <string>

class Log {
 public:
  virtual ~Log() {}
  // One line: the writing source, its level and printf-style text.
  virtual void Write(const char* source, int level, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
};

// Level of every trace line of the updater's library code.
const int kTraceLevel = 9;

// Writes one trace line at level 9 through `log`; does nothing for NULL.
// The text is formatted here and handed on as "%s", so the sink sees it whole.
inline void TraceWrite(Log* log, const char* source, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

inline void TraceWrite(Log* log, const char* source, const char* format, ...) {
  if (!log) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char buffer[1024];
  int length = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(length) < sizeof(buffer)) {
    va_end(copy);
    log->Write(source, kTraceLevel, "%s", buffer);
    return;
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, copy);
  va_end(copy);
  text.resize(static_cast<size_t>(length));
  log->Write(source, kTraceLevel, "%s", text.c_str());
}

#endif  // UPDATER_CORE_LOG_H
