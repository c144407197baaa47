// string_printf: printf-style formatting into a std::string through a
// 32,768-byte buffer; a result longer than 32,767 characters is cut there.
// Shared by every server component that builds texts for logs and headers.
#ifndef ICAPSERVER_LOG_STRINGPRINTF_H
#define ICAPSERVER_LOG_STRINGPRINTF_H

#include <cstdarg>
#include <string>

std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string string_vprintf(const char* format, va_list args);

#endif  // ICAPSERVER_LOG_STRINGPRINTF_H
