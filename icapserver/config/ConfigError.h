// MoxConfig::ConfigError: the one exception of the configuration layer, for
// everything a configuration file can cause. Thrown by value, caught by
// reference; the server's loader turns it into its start-up message.
//
// Codes:
//   0 a mandatory key is absent ("paramater is mandatory"), or a getter was
//     asked for an absent key without a default (empty text)
//   1 a key that the section's schema does not list ("unknown parameter found")
//   2 a value that cannot be used (the text says why)
//   4 a list index past the last value; readers of lists take it as the end
//   7 a file that cannot be opened ("Cannot open " + path)
//   8 a getter or iterator without a section ("params are not set for iter")
//   9 a storage type that the constructor or Load does not take
// `section` and `key` are empty where they do not apply.
//
// Public header of the configuration component.
#ifndef ICAPSERVER_CONFIG_CONFIGERROR_H
#define ICAPSERVER_CONFIG_CONFIGERROR_H

#include <cstdint>
#include <string>

namespace MoxConfig {

// Storage types of the configuration classes.
enum ConfigTypes : int32_t {
  CONFIG_INI = 0,    // one or more INI files
  CONFIG_OTHER = 1,  // described by four texts; accepted by one constructor, refused by Load
};

class ConfigError {
 public:
  enum Code : int32_t {
    MANDATORY = 0,
    UNKNOWN_KEY = 1,
    BAD_VALUE = 2,
    INDEX_PAST_END = 4,
    CANNOT_OPEN = 7,
    NO_SECTION = 8,
    BAD_STORAGE = 9,
  };

  ConfigError(int32_t code, const std::string& section, const std::string& key, const std::string& text)
      : code(code), section(section), key(key), text(text) {}

  int32_t code;
  std::string section;
  std::string key;
  std::string text;
};

}  // namespace MoxConfig

#endif  // ICAPSERVER_CONFIG_CONFIGERROR_H
