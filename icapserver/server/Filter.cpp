/*
 * Answers, for one message, whether its body skips scanning and which length limit applies. The
 * constructor asks the client groups for the group name, then uses it twice: once for the
 * configuration entry with the limit, once for the compiled patterns. The question methods only
 * read what the constructor selected. Compiled patterns sit in a table shared by all filters of
 * the process, so a filter must not outlive an emptying of that table.
 */
#include "icapserver/server/Filter.h"

#include <unistd.h>

#include "icapserver/server/GroupParams.h"
#include "icapserver/server/Groups.h"
#include "icapserver/server/ServerLog.h"

namespace IcapServer {

namespace {

int Pid() { return static_cast<int>(getpid()); }

// Returns a reference into the configuration's own list, so the caller must hold the configuration
// as long as it uses the result. The static empty list serves a missing configuration, for which
// the lookup returns its static default entry.
const MoxConfig::Config::section_icapserver_filter_s& EntryOf(const boost::shared_ptr<IcapConfig_I>& config,
                                                              const std::string& group) {
  static const std::vector<MoxConfig::Config::section_icapserver_filter_s> none;
  return get_group_params(config ? config->icapserver_filter : none, group);
}

void Compile(const std::vector<std::string>& texts, std::vector<Regexp>& out) {
  for (const std::string& text : texts) {
    if (!text.empty()) out.push_back(Regexp(text));
  }
}

}  // namespace

std::map<std::string, Filter::filter_type> Filter::filters;

Filter::Filter(const std::string& url, const std::string& ip)
    : url_(url), ip_(ip), config_(Config), params_(nullptr), rules_(nullptr) {
  if (filters.empty() && config_) {
    for (const auto& entry : config_->icapserver_filter) fill_filter(entry);
  }
  const std::string group = Groups_ ? Groups_->Get_group_name(ip_, url_) : std::string();
  params_ = &EntryOf(config_, group);

  std::map<std::string, filter_type>::const_iterator found = filters.find(group);
  if (found == filters.end()) {
    if (LogOn(MoxLog::DEBUG)) {
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d No %s group found, apply default group", Pid(),
                  group.c_str());
    }
    // The default group is stored under the empty name. If that is absent too, the rules stay null
    // and nothing is excluded.
    found = filters.find(std::string());
    if (found == filters.end() && LogOn(MoxLog::DEBUG)) {
      Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d No default group found", Pid());
    }
  }
  // Points into the map, whose elements keep their place when others are inserted.
  if (found != filters.end()) rules_ = &found->second;
}

void Filter::fill_filter(const MoxConfig::Config::section_icapserver_filter_s& entry) {
  filter_type rules;
  Compile(entry.excludemimetype, rules.mime_patterns);
  Compile(entry.excludeurl, rules.url_patterns);
  // An insert never overwrites, so of two entries with one name the first wins, as in
  // get_group_params.
  filters.insert(std::make_pair(entry.group, rules));
}

bool Filter::ExcludeMime(const std::string& content_type) const {
  return rules_ != nullptr && AnyMatches(rules_->mime_patterns, content_type, "MIME");
}

bool Filter::ExcludeUrl() const { return rules_ != nullptr && AnyMatches(rules_->url_patterns, url_, "URL"); }

int64_t Filter::MaxReqLength() const { return static_cast<int64_t>(params_->maxreqlength); }

bool Filter::AnyMatches(const std::vector<Regexp>& patterns, const std::string& text,
                        const char* what) const {
  for (const Regexp& pattern : patterns) {
    if (pattern.Match(text)) {
      if (LogOn(MoxLog::DEBUG)) {
        Log->PutLog(true, MoxLog::DEBUG, "PROCESS pid = %d ip=%s url=%s %s filtered", Pid(), ip_.c_str(),
                    url_.c_str(), what);
      }
      return true;
    }
  }
  return false;
}

}  // namespace IcapServer
