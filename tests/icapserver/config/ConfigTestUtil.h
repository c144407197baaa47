// Helpers of the configuration tests: a compact text form of a parameter
// tree and a builder for small trees.
#ifndef TESTS_ICAPSERVER_CONFIG_CONFIGTESTUTIL_H
#define TESTS_ICAPSERVER_CONFIG_CONFIGTESTUTIL_H

#include <functional>
#include <string>

#include "icapserver/config/ConfigError.h"
#include "icapserver/config/Params.h"

namespace configtest {

// Texts between single quotes, lists between square brackets, sections
// between braces: {a='1',l=['x','y'],s={x='1'}}. An empty list slot is "-".
std::string Dump(const QVPARAM::Params& params);
std::string Dump(const QVPARAM::Value* value);

// Builds a tree from the same form (texts quoted with single quotes, no
// blanks outside quotes): Parse("{a='1',s={x='2'}}").
QVPARAM::Params Parse(const std::string& text);

// Runs `call`: "ok", or the ConfigError it throws as "code [section] key: text".
std::string Outcome(const std::function<void()>& call);

}  // namespace configtest

#endif  // TESTS_ICAPSERVER_CONFIG_CONFIGTESTUTIL_H
