// Small routines shared by the update core and the network code: the root
// path test, the network-source test, a strict decimal reader, the date texts
// of index files, a list splitter and host-name resolution with a cache that
// lives as long as the process.
//
// Date texts are "DDMMYYYY HHMM" (the strptime format "%d%m%Y %H%M"), taken
// as UTC. Only CheckDateText throws (std::invalid_argument).
#ifndef UPDATER_HELPER_UPDATERSTAFF_H
#define UPDATER_HELPER_UPDATERSTAFF_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "updater/helper/STRING.h"

class JournalInterface;
class Log;

// The empty text for exactly "/" or "\"; otherwise a copy of the path.
STRING StripRootPath(const STRING& path);

// True for the maker's servers (kind 2) with an empty or root URL, and for
// any URL beginning with "http://" or "ftp://" in any case.
bool IsNetworkSource(int source_kind, const std::string& url);

// Reads a non-empty run of decimal digits that fits a signed 32-bit integer.
// Signs and blanks are refused; `value` is untouched on failure.
bool StringToInteger(const STRING& text, int& value);

// Returns the text unchanged when it reads as a date text (what follows the
// minutes is not examined). Throws std::invalid_argument with "No obligatory
// date value specified" for an empty text and "Invalid date format (<text>)"
// for one that does not read.
STRING CheckDateText(const STRING& text);

// Seconds since 1970-01-01 00:00 UTC of a date text; 0 when it does not read.
time_t ParseDate(const STRING& text);

// Empties `items`, then appends the non-empty pieces of the text separated by
// "," or " ".
void SplitList(const STRING& text, std::vector<STRING>& items);

// Resolves a host name or dotted IPv4 address to an address in network byte
// order, through the process-wide cache. On failure writes one trace line,
// reports journal event 42 (proxy, `is_proxy` non-zero) or 33 with the host
// name, leaves `address` 0 and returns false. Failures are not cached.
bool ResolveHostName(const std::string& host, uint32_t& address, JournalInterface& journal, int is_proxy,
                     Log* log);

#endif  // UPDATER_HELPER_UPDATERSTAFF_H
