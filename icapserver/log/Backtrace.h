// Crash backtraces. change_dir_and_backtrace runs inside the handler of a
// fatal signal: it makes <directory>/<pid>/, enters it and appends the
// symbolised call stack to the file "backtrace" (mode 0600), so the core dump
// that follows lands beside it. Only async-signal-safe calls, the unwinder,
// dladdr and the demangler are used; no heap memory of its own, no log.
#ifndef ICAPSERVER_LOG_BACKTRACE_H
#define ICAPSERVER_LOG_BACKTRACE_H

namespace qvbacktrace {

// Fills `addresses` with the return addresses of the current stack,
// innermost first; returns how many were stored (0 for capacity <= 0).
int qvbacktrace(void** addresses, int capacity);

// One text line per address into `buffer`; returns the characters stored
// (at most size - 1, always NUL-terminated when size > 0).
unsigned qvbacktrace_symbols(void* const* addresses, unsigned count, char* buffer, unsigned size);

// The whole job; every failure ends it silently.
void change_dir_and_backtrace(int signal_number, const char* directory);

}  // namespace qvbacktrace

#endif  // ICAPSERVER_LOG_BACKTRACE_H
