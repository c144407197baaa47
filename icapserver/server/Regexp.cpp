#include "icapserver/server/Regexp.h"

#include <regex.h>

#include "icapserver/server/Error.h"

namespace IcapServer {

class Regexp::regImp {
 public:
  explicit regImp(const std::string& pattern) : pattern(pattern) {
    if (regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
      throw Error(Error::BAD_PATTERN, "Invalid pattern " + pattern);
    }
  }
  ~regImp() { regfree(&compiled); }
  regImp(const regImp&) = delete;
  regImp& operator=(const regImp&) = delete;

  std::string pattern;
  regex_t compiled;
};

Regexp::Regexp(const std::string& pattern) : imp_(new regImp(pattern)) {}

bool Regexp::Match(const std::string& text) const {
  // The whole text is matched, also past a NUL byte that a peer put into
  // it: "$" anchors at the text's real end.
  regmatch_t range[1];
  range[0].rm_so = 0;
  range[0].rm_eo = static_cast<regoff_t>(text.size());
  return regexec(&imp_->compiled, text.c_str(), 0, range, REG_STARTEND) == 0;
}

const std::string& Regexp::Pattern() const { return imp_->pattern; }

}  // namespace IcapServer
