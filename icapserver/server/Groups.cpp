/*
 * Turns the configured client groups into a sorted table and finds the group of a request in it.
 * Building compiles the entries one by one, sorts each address text into one of three kinds, and
 * orders the table only after the last entry. A lookup then walks the table from the top and stops
 * at the first group that accepts both URL and address. Addresses and masks stay in network byte
 * order from parsing to comparison. An unusable text throws out of the constructor, so a partly
 * built table is never used.
 */
#include "icapserver/server/Groups.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "icapserver/server/Error.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

// Kinds of a `clientip` text.
enum AddressKind { KIND_ADDRESS = 0, KIND_NETWORK = 1, KIND_PATTERN = 2 };

// Dotted IPv4 text, four numbers of 0 to 255; the whole text, so one with
// a NUL byte inside is not an address.
bool ParseIpv4(const std::string& text, uint32_t& out) {
  if (text.find('\0') != std::string::npos) return false;
  in_addr address;
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  out = address.s_addr;
  return true;
}

// Digits and dots only: an address; digits and dots up to a "/": a network;
// anything else: a pattern.
AddressKind Classify(const std::string& text) {
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '.') continue;
    return c == '/' ? KIND_NETWORK : KIND_PATTERN;
  }
  return KIND_ADDRESS;
}

// The mask of a prefix length 0 to 32, network byte order.
uint32_t PrefixMask(long bits) {
  // Shifting a 32-bit value by 32 is undefined in C++, so length 0 is answered separately. For 24
  // the shift is 8 and the mask is 0xFFFFFF00, which is 255.255.255.0.
  if (bits == 0) return 0;
  return htonl(0xFFFFFFFFu << (32 - bits));
}

int Pid() { return static_cast<int>(getpid()); }

}  // namespace

// The URL is a precondition for every address rule, so a group without URL patterns accepts no
// request. After it, one matching address, network or pattern is enough.
bool Groups::group_type::cmp(const grp_mask_& question) const {
  bool url_matches = false;
  for (const Regexp& pattern : url_patterns) {
    if (pattern.Match(question.url)) {
      url_matches = true;
      break;
    }
  }
  if (!url_matches) return false;

  // The client address comes from the proxy's "X-Client-IP" field. When it
  // is not IPv4 text, addresses and networks cannot accept it, and only an
  // address pattern that matches its text lets it into the group.
  uint32_t client = 0;
  if (ParseIpv4(question.ip, client)) {
    for (const ip_addr_& address : addresses) {
      if (address.addr == client) return true;
    }
    for (const net_& network : networks) {
      if (LogOn(MoxLog::DEBUG2)) {
        Log->PutLog(true, MoxLog::DEBUG2, "PROCESS pid = %d ip=%0x mask=%0x net=%0x", Pid(), client,
                    network.mask, network.net);
      }
      if ((client & network.mask) == (network.net & network.mask)) return true;
    }
  }
  for (const Regexp& pattern : address_patterns) {
    if (pattern.Match(question.ip)) return true;
  }
  return false;
}

Groups::Groups() {
  // Without a configuration the table stays empty, and each lookup gives the default group's name.
  if (Config) fill_groups(Config->icapserver_groups);
}

Groups::Groups(const std::vector<MoxConfig::Config::section_icapserver_groups_s>& entries) {
  fill_groups(entries);
}

Groups::~Groups() {}

std::string Groups::Get_group_name(const std::string& ip, const std::string& url) const {
  const grp_mask_ question(ip, url);
  // Relies on the order set by fill_groups: where several groups accept the request, the one with
  // the highest priority is met first.
  for (const group_type& group : groups_) {
    if (group.cmp(question)) return group.name;
  }
  return std::string();
}

// The comparison must stay strict. With ">=" two equal priorities would each come before the
// other, which std::stable_sort does not allow.
bool Groups::less_group(const group_type& a, const group_type& b) { return a.priority > b.priority; }

void Groups::fill_groups(const std::vector<MoxConfig::Config::section_icapserver_groups_s>& entries) {
  for (const auto& entry : entries) {
    if (LogOn(MoxLog::DEBUG1)) {
      Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d %s: process group=%s begin", Pid(), "fill_groups",
                  entry.group.c_str());
    }
    group_type group;
    group.name = entry.group;
    group.priority = static_cast<int32_t>(entry.priority);
    for (const std::string& text : entry.clientip) {
      if (LogOn(MoxLog::DEBUG1)) {
        Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d %s: ip=%s", Pid(), "fill_groups", text.c_str());
      }
      parse_ip(entry, text, group);
    }
    for (const std::string& text : entry.url) {
      // An empty text is an error here, whereas the filter lists simply skip it.
      if (text.empty()) throw Error(Error::BAD_PATTERN, "Empty URL in group description is prohibited");
      if (LogOn(MoxLog::DEBUG1)) {
        Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d %s: url=%s", Pid(), "fill_groups", text.c_str());
      }
      group.url_patterns.push_back(Regexp(text));
    }
    // Added only when all its texts have been parsed, so the table holds complete groups.
    groups_.push_back(group);
    if (LogOn(MoxLog::DEBUG1)) {
      Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d %s: process group=%s done", Pid(), "fill_groups",
                  entry.group.c_str());
    }
  }
  // Equal priorities keep the configuration order, however many groups.
  std::stable_sort(groups_.begin(), groups_.end(), less_group);
}

void Groups::parse_ip(const MoxConfig::Config::section_icapserver_groups_s& entry, const std::string& text,
                      group_type& group) {
  const AddressKind kind = Classify(text);
  if (LogOn(MoxLog::DEBUG1)) {
    Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d %s: grp_ip=%s type=%d", Pid(), "parse_ip",
                text.c_str(), static_cast<int>(kind));
  }
  const std::string in_group = " in the group " + entry.group;
  switch (kind) {
    case KIND_ADDRESS: {
      ip_addr_ address;
      if (!ParseIpv4(text, address.addr)) throw Error(Error::BAD_PATTERN, "Invalid ip " + text + in_group);
      group.addresses.push_back(address);
      break;
    }
    case KIND_NETWORK: {
      if (LogOn(MoxLog::DEBUG1)) {
        Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d %s: net_grp=%s type=%d", Pid(), "parse_ip",
                    text.c_str(), static_cast<int>(kind));
      }
      // Classify has returned KIND_NETWORK only on meeting a slash, so the search always finds
      // one. "/24" gives an empty network part, which ParseIpv4 refuses.
      const std::string::size_type slash = text.find('/');
      const std::string network_part = text.substr(0, slash);
      const std::string mask_part = text.substr(slash + 1);
      if (LogOn(MoxLog::DEBUG1)) {
        Log->PutLog(true, MoxLog::DEBUG1, "PROCESS pid = %d %s: net=%s/%s", Pid(), "parse_ip",
                    network_part.c_str(), mask_part.c_str());
      }
      net_ network;
      if (!ParseIpv4(network_part, network.net)) {
        throw Error(Error::BAD_PATTERN, "Invalid network " + network_part + in_group);
      }
      if (mask_part.size() <= 2) {
        // A prefix length, read as strtol reads it: "" and "/x" give 0.
        const long bits = std::strtol(mask_part.c_str(), nullptr, 10);
        // Two characters can still spell "-1" or "33". The check keeps PrefixMask within the range
        // its shift can handle.
        if (bits < 0 || bits > 32) {
          throw Error(Error::BAD_PATTERN, "Invalid netmask /" + mask_part + " set for group " + entry.group);
        }
        network.mask = PrefixMask(bits);
      } else if (!ParseIpv4(mask_part, network.mask)) {
        throw Error(Error::BAD_PATTERN, "Invalid netmask " + mask_part + in_group);
      }
      group.networks.push_back(network);
      break;
    }
    case KIND_PATTERN:
      group.address_patterns.push_back(Regexp(text));
      break;
  }
}

}  // namespace IcapServer
