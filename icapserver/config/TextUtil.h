// Internal header of the configuration component: the text helpers that the
// INI reader and the typed getters share.
#ifndef ICAPSERVER_CONFIG_TEXTUTIL_H
#define ICAPSERVER_CONFIG_TEXTUTIL_H

#include <string>

namespace MoxConfig {

// The blanks that trimming removes.
extern const char* const kBlanks;  // " \r\n\t"

// Removes leading and trailing blanks; a text made only of blanks (or empty)
// is returned unchanged.
std::string TrimBlanks(const std::string& text);

// Converts the letters A-Z to lower case; other bytes stay.
std::string LowerAscii(const std::string& text);

}  // namespace MoxConfig

#endif  // ICAPSERVER_CONFIG_TEXTUTIL_H
