// IcapServer::Regexp: one compiled POSIX extended regular expression, as
// the client groups and the request filters use it: case-sensitive, without
// sub-match positions, matching anywhere in the text unless the pattern
// anchors itself with "^" or "$" (which match only at the two ends of the
// whole text).
//
// Patterns come from the configuration and are compiled once when the
// configuration is taken into use; copies share the compiled expression,
// which is released with the last copy.
//
// Public header of the server component.
#ifndef ICAPSERVER_SERVER_REGEXP_H
#define ICAPSERVER_SERVER_REGEXP_H

#include <boost/shared_ptr.hpp>
#include <string>

namespace IcapServer {

class Regexp {
 public:
  // Compiles the pattern; IcapServer::Error 66 "Invalid pattern <pattern>"
  // when it does not compile.
  explicit Regexp(const std::string& pattern);

  // True when the expression matches the text.
  bool Match(const std::string& text) const;
  const std::string& Pattern() const;

 private:
  class regImp;
  boost::shared_ptr<regImp> imp_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SERVER_REGEXP_H
