// Builds a client group and a request filter from texts in the input and
// asks them about a request from the input. Lines of the input: a
// `clientip` text, a pattern (the group's URL and the filter's excluded
// URL), a client address and a URL. A build may only fail with status 66,
// and a client address that is not IPv4 text may never enter a group
// through an address or a network. Patterns with many repetition operators
// are skipped.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "icapserver/server/Error.h"
#include "icapserver/server/Filter.h"
#include "icapserver/server/Globals.h"
#include "icapserver/server/Groups.h"

namespace {

// The C library's regcomp needs memory exponential in stacked repetitions
// ("a++++++...", "(a{999}){999}"); such patterns explore the library, not
// this code. At most one counted repetition passes.
bool FewRepetitions(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += (c == '+' || c == '*' || c == '?') ? 1 : c == '{' ? 3 : 0;
  return count <= 4;
}

bool IsIpv4(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace IcapServer;
  std::vector<std::string> lines;
  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  for (std::string line; lines.size() < 4 && std::getline(input, line);) lines.push_back(line);
  lines.resize(4);
  const std::string& clientip = lines[0];
  const std::string& pattern = lines[1];
  const std::string& address = lines[2];
  const std::string& url = lines[3];
  if (!FewRepetitions(clientip) || !FewRepetitions(pattern)) return 0;

  MoxConfig::Config::section_icapserver_groups_s default_group;
  default_group.clientip = {".*"};
  default_group.url = {".*"};
  MoxConfig::Config::section_icapserver_groups_s group;
  group.group = "g";
  group.priority = 1;
  group.clientip = {clientip};
  group.url = {pattern};
  MoxConfig::Config::section_icapserver_filter_s rules;
  rules.excludemimetype = {clientip};
  rules.excludeurl = {pattern};

  Config.reset(new IcapConfig_I(MoxConfig::CONFIG_INI, "fuzz.conf", true));
  Config->icapserver_groups = {default_group, group};
  Config->icapserver_filter = {rules};
  Filter::filters.clear();
  try {
    Groups_.reset(new Groups());
    const std::string name = Groups_->Get_group_name(address, url);
    if (name != "" && name != "g") __builtin_trap();
    const bool pattern_rule = clientip.find_first_not_of("0123456789./") != std::string::npos;
    if (name == "g" && !IsIpv4(address) && !pattern_rule) __builtin_trap();

    const Filter filter(url, address);
    filter.ExcludeMime(address);
    filter.ExcludeUrl();
    if (filter.MaxReqLength() != 0) __builtin_trap();
  } catch (const Error& e) {
    if (e.code != 66) __builtin_trap();
  }
  Groups_.reset();
  Config.reset();
  return 0;
}
