// IcapServer::Filter: whether the body of one ICAP message is passed to the
// proxy without scanning, and up to which declared length it is scanned.
//
// The rules come per client group from the section "icapserver.filter":
// `excludemimetype` and `excludeurl` are regular expressions (see Regexp)
// matched against the message's Content-Type value, parameters included,
// and against its URL; `maxreqlength` is the largest declared body length
// that is still scanned (0: no limit). A filter asks the client groups for
// the request's group and uses that group's rules, or the default group's
// when the group has no filter entry of its own.
//
// The patterns of every group are compiled once per configuration into the
// process-wide table `filters`, by the first filter made while the table is
// empty; process start-up makes that first filter in the manager before any
// child is forked, and the program entry empties the table before a start
// with a new configuration. A filter itself lives for one question.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_FILTER_H
#define ICAPSERVER_SERVER_FILTER_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/Regexp.h"

namespace IcapServer {

class Filter {
 public:
  // The compiled rules of one group, in configuration order.
  struct filter_type {
    std::vector<Regexp> mime_patterns;
    std::vector<Regexp> url_patterns;
  };
  // Group name to its rules.
  static std::map<std::string, filter_type> filters;

  // Fills `filters` from the process-wide configuration when it is empty,
  // and selects the rules of the request's group. IcapServer::Error 66
  // "Invalid pattern <pattern>" when a pattern does not compile.
  Filter(const std::string& url, const std::string& ip);

  // Compiles one entry and adds it under its group name; an entry already
  // present stays. Empty texts exclude nothing and are left out. Nothing of
  // the entry is added when one of its patterns does not compile.
  static void fill_filter(const MoxConfig::Config::section_icapserver_filter_s& entry);

  // True when a `excludemimetype` pattern of the group matches the text.
  bool ExcludeMime(const std::string& content_type) const;
  // True when a `excludeurl` pattern of the group matches the URL.
  bool ExcludeUrl() const;
  // The group's `maxreqlength` (0: no limit).
  int64_t MaxReqLength() const;

 private:
  bool AnyMatches(const std::vector<Regexp>& patterns, const std::string& text, const char* what) const;

  std::string url_;
  std::string ip_;
  boost::shared_ptr<IcapConfig_I> config_;  // keeps params_ alive
  const MoxConfig::Config::section_icapserver_filter_s* params_;
  const filter_type* rules_;  // null when the table has neither the group nor the default group
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_FILTER_H
