/*
 * Helpers that check and convert the text settings of an update: source addresses, numbers, dates,
 * lists and host names. The text functions keep no state and work on their arguments alone. Host
 * name resolution goes through the shared HostNameCache first, then dotted notation, then the
 * system resolver, and reports failures to the journal.
 */
#include "updater/helper/updaterStaff.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "updater/core/JournalInterface.h"
#include "updater/core/Log.h"
#include "updater/core/UpdateResult.h"
#include "updater/helper/HostNameCache.h"

namespace {

const char kSource[] = "helper/updaterStaff";
const char kDateFormat[] = "%d%m%Y %H%M";

// Reads a date text into `time`; false when strptime stops early.
bool ReadDate(const std::string& text, struct tm& time) {
  // strptime fills only the fields its format names, so without this the seconds would reach
  // timegm uninitialised.
  memset(&time, 0, sizeof(time));
  return strptime(text.c_str(), kDateFormat, &time) != nullptr;
}

std::string DottedAddress(uint32_t address) {
  // The address is already in network byte order, as inet_addr and the resolver give it, so no
  // swap is needed.
  struct in_addr in;
  in.s_addr = address;
  char buffer[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &in, buffer, sizeof(buffer));
  return buffer;
}

}  // namespace

STRING StripRootPath(const STRING& path) {
  if (path == "/" || path == "\\") return STRING();
  return path;
}

bool IsNetworkSource(int source_kind, const std::string& url) {
  // For kind 2 an empty url, or a lone "/" or "\", counts as a network source too.
  if (source_kind == 2 && StripRootPath(url).GetString().empty()) return true;
  return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "ftp://", 6) == 0;
}

// Accepts decimal digits only, so a sign or a space fails; `value` is written only on success.
bool StringToInteger(const STRING& text, int& value) {
  const std::string digits = text.GetString();
  if (digits.empty()) return false;
  int64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
    // Checking after each digit keeps the 64-bit sum from overflowing on long input; "2147483648"
    // fails at its last digit.
    if (number > INT32_MAX) return false;
  }
  value = static_cast<int>(number);
  return true;
}

STRING CheckDateText(const STRING& text) {
  const std::string date = text.GetString();
  if (date.empty()) throw std::invalid_argument("No obligatory date value specified");
  struct tm time;
  if (!ReadDate(date, time)) throw std::invalid_argument("Invalid date format (" + date + ")");
  return text;
}

time_t ParseDate(const STRING& text) {
  struct tm time;
  if (!ReadDate(text.GetString(), time)) return 0;
  // The fields are taken as UTC: "01022024 0930" is 09:30 UTC on 1 February 2024.
  return timegm(&time);
}

void SplitList(const STRING& text, std::vector<STRING>& items) {
  items.clear();
  const std::string list = text.GetString();
  std::string::size_type start = 0;
  while (start <= list.size()) {
    // Either a comma or a space ends an item. In "a, b" the empty piece between them is dropped,
    // leaving "a" and "b".
    std::string::size_type end = list.find_first_of(", ", start);
    if (end == std::string::npos) end = list.size();
    if (end > start) items.push_back(STRING(list.substr(start, end - start)));
    start = end + 1;
  }
}

bool ResolveHostName(const std::string& host, uint32_t& address, JournalInterface& journal, int is_proxy,
                     Log* log) {
  address = 0;
  const int event = is_proxy ? kUpdProxyDnsFailed : kUpdSourceDnsFailed;
  if (host.empty()) {
    TraceWrite(log, kSource, "Failed to resolve host name: host name is empty");
    journal.ReportEvent(event, STRING(host));
    return false;
  }
  uint32_t cached = 0;
  if (HostNameCache::Instance().Find(host.c_str(), cached)) {
    address = cached;
    TraceWrite(log, kSource, "Hostname %s resolved from cache, address is: %s", host.c_str(),
               DottedAddress(address).c_str());
    return true;
  }
  in_addr_t dotted = inet_addr(host.c_str());
  if (dotted != INADDR_NONE) {
    address = dotted;
  } else {
    errno = 0;
    struct hostent* entry = gethostbyname(host.c_str());
    // Only a four-byte IPv4 entry passes, which the memcpy below relies on.
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list ||
        !entry->h_addr_list[0]) {
      TraceWrite(log, kSource, "Failed to resolve host name '%s', last socket error '%d'", host.c_str(),
                 errno);
      journal.ReportEvent(event, STRING(host));
      return false;
    }
    memcpy(&address, entry->h_addr_list[0], sizeof(address));
  }
  // Only successes are cached, so a failed name is looked up again on the next call.
  HostNameCache::Instance().Add(host.c_str(), address);
  TraceWrite(log, kSource, "Host name %s resolved and added to cache, address is: %s", host.c_str(),
             DottedAddress(address).c_str());
  return true;
}
