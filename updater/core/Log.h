// Log: the trace sink of the updater.
//
// The update core, the network layer and the foundation below them write
// every trace line through Log::Write at level 9, naming the source file that
// writes ("core/updater", "helper/local_file_common", ...); the few lines an
// operator must read at the default report level (what a recovery found and
// did, a journal it refused) go through ReportWrite at a lower level. Code
// that holds a Log pointer accepts NULL and then writes nothing, changing
// nothing else: TraceWrite and ReportWrite below do that check.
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

// Levels of the lines that ReportWrite writes: an error the operator has to
// act on, and a warning about something the run found and put right.
const int kErrorLevel = 1;
const int kWarningLevel = 2;

// Writes one line at `level` through `log`; does nothing for NULL. The text
// is formatted here and handed on as "%s", so the sink sees it whole.
inline void WriteAtLevel(Log* log, const char* source, int level, const char* format, va_list args) {
  if (!log) return;
  va_list copy;
  va_copy(copy, args);
  char buffer[1024];
  int length = vsnprintf(buffer, sizeof(buffer), format, args);
  if (length < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(length) < sizeof(buffer)) {
    va_end(copy);
    log->Write(source, level, "%s", buffer);
    return;
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, copy);
  va_end(copy);
  text.resize(static_cast<size_t>(length));
  log->Write(source, level, "%s", text.c_str());
}

// Writes one trace line at level 9 through `log`; does nothing for NULL.
inline void TraceWrite(Log* log, const char* source, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

inline void TraceWrite(Log* log, const char* source, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteAtLevel(log, source, kTraceLevel, format, args);
  va_end(args);
}

// Writes one line at `level` (kErrorLevel or kWarningLevel) through `log`;
// does nothing for NULL.
inline void ReportWrite(Log* log, int level, const char* source, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

inline void ReportWrite(Log* log, int level, const char* source, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteAtLevel(log, source, level, format, args);
  va_end(args);
}

#endif  // UPDATER_CORE_LOG_H
