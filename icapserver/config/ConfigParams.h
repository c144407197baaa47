// MoxConfig::ConfigParams: a typed view of one section of a parameter tree.
//
// Every getter takes the key (lower case, as the INI reader stores names), a
// default text (null for none) and a list index (a single text counts as a
// list of one). It finds the text with `GetParamsValue`, falls back to the
// default, converts the text and reports every problem as a
// `MoxConfig::ConfigError` that carries the view's section name (never a
// group's path) and the key:
//   0 key missing and no default; 4 index past the last value (readers of
//   lists stop there); 2 a value that cannot be used; 8 no section or no key.
// Only `GetParamsValue` changes the tree: a missing key whose default holds
// "," is stored as the list of the default's items.
//
// The address, account and path getters ask the system (resolver, account
// databases, file system) and may block as long as the resolver takes.
//
// The view borrows its section; the tree must outlive it. Not thread-safe.
// Public header of the configuration component.
#ifndef ICAPSERVER_CONFIG_CONFIGPARAMS_H
#define ICAPSERVER_CONFIG_CONFIGPARAMS_H

#include <netinet/in.h>
#include <strings.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "icapserver/config/Params.h"

namespace MoxConfig {

// Orders enumeration names without regard to the case of ASCII letters.
struct enum_ltstr {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// Name-to-number table of an enumeration, searched without regard to case.
typedef std::map<std::string, int, enum_ltstr> EnumTable;

class ConfigParams {
 public:
  ConfigParams() : current_(nullptr) {}

  std::string GetSectionName() const { return section_name_; }
  std::string GetGroupName() const { return group_name_; }
  // The section name that every error of this view carries.
  void SetSectionName(const std::string& name) { section_name_ = name; }

  // The text of `key` at `index`, or the default (see the header comment).
  void GetParamsValue(const std::string& key, const char* def, std::string& out, int index);

  // Digits of base 8, 10 or 16 (upper-case A-F); anything else raises code 2
  // "this value is not number". Empty texts and values above 2147483647 give 0.
  int Str_To_Int(const std::string& text, int base);
  // Digits and "." only ("this value is not double"); reading stops at a second ".".
  double Str_To_Double(const std::string& text);
  // yes/on/true/1 and no/off/false/0, any case ("this value is not bool").
  bool Str_To_Bool(const std::string& text);
  // Splits at every occurrence of `separator`; items are trimmed of blanks.
  // `items` is emptied first; an empty text gives no items.
  void Parse_Comma(const std::string& text, const std::string& separator, std::vector<std::string>& items);

  std::string GetString(const std::string& key, const char* def, int index = 0);
  int GetNumber(const std::string& key, const char* def, int index = 0);
  int GetInteger(const std::string& key, const char* def, int index = 0);
  int GetReportLevel(const std::string& key, const char* def, int index = 0);
  int GetSize(const std::string& key, const char* def, int index = 0);
  int GetHexNumber(const std::string& key, const char* def, int index = 0);
  int GetOctalNumber(const std::string& key, const char* def, int index = 0);
  double GetDouble(const std::string& key, const char* def, int index = 0);
  bool GetBool(const std::string& key, const char* def, int index = 0);
  // The number that `table` holds for the text ("enum value is not found").
  int GetEnum(const std::string& key, const EnumTable& table, const char* def, int index = 0);
  // One value split at ":".
  std::vector<std::string> GetStringArray(const std::string& key, const char* def, int index = 0);
  std::vector<int> GetNumberArray(const std::string& key, const char* def, int index = 0);
  std::vector<bool> GetBoolArray(const std::string& key, const char* def, int index = 0);
  // "cmd argument": the text before the first blank and the rest; a text
  // without a blank, or of two characters or fewer, and an empty text.
  std::pair<std::string, std::string> GetFileAction(const std::string& key, const char* def, int index = 0);

  // Network byte order. Empty text: 0.0.0.0 port 0. "host[:port]";
  // 0.0.0.0 is refused.
  sockaddr_in GetIpPort(const std::string& key, const char* def, int index = 0);
  // Empty text: 0.0.0.0. The whole text is the host; 0.0.0.0 is refused.
  sockaddr_in GetIpAddr(const std::string& key, const char* def, int index = 0);
  // "host[:port]" to listen on; 0.0.0.0 (all addresses) is accepted.
  sockaddr_in GetListenIpPort(const std::string& key, const char* def, int index = 0);
  sockaddr_in GetListenIpAddr(const std::string& key, const char* def, int index = 0);
  // 1 to 65535, host byte order.
  uint16_t GetPort(const std::string& key, const char* def, int index = 0);
  // Empty text: 0 without a lookup.
  int GetPWDuser(const std::string& key, const char* def, int index = 0);
  int GetPWDgroup(const std::string& key, const char* def, int index = 0);
  // Empty text: returned unchecked; otherwise a directory that exists.
  std::string GetExistingDir(const std::string& key, const char* def, int index = 0);
  // A regular file that exists (an empty text fails).
  std::string GetExistingFile(const std::string& key, const char* def, int index = 0);

 protected:
  [[noreturn]] void Fail(int code, const std::string& text) const;
  // Host to IPv4 address in network byte order ("no such host found").
  in_addr_t Resolve(const std::string& host) const;
  // "host[:port]" to an address: 0.0.0.0 refused unless `listen`; a port
  // above 65535 raises "invalid host humber" when `listen`, else "invalid port".
  sockaddr_in HostPort(const std::string& text, bool listen);

  std::string section_name_;
  std::string group_name_;
  QVPARAM::Params* current_;
  std::string last_key_;
};

}  // namespace MoxConfig

#endif  // ICAPSERVER_CONFIG_CONFIGPARAMS_H
