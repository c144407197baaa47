/*
 * Finds the text of a key in the current section, or takes its default, and converts it to the
 * type asked for. GetParamsValue does the lookup for the getters, and the Str_To_ methods and
 * Parse_Comma do the conversion. GetParamsValue also records the key in last_key_, which Fail puts
 * in the error, so a converter called on its own blames the key read last. Defaults go through the
 * same conversion as stored texts, so an unusable default fails too.
 */
#include "icapserver/config/ConfigParams.h"

#include <cstdlib>

#include "icapserver/config/ConfigError.h"
#include "icapserver/config/TextUtil.h"

namespace MoxConfig {

namespace {

const char* const kNoParams = "params are not set for iter";

bool IsDigitOf(char c, int base) {
  switch (base) {
    case 8:
      return c >= '0' && c <= '7';
    case 16:
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    default:
      return c >= '0' && c <= '9';
  }
}

// Needs a character that IsDigitOf has accepted: "C" gives 67 - 65 + 10 = 12, but a lower-case "a"
// would give 42.
int DigitValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

}  // namespace

void ConfigParams::Fail(int code, const std::string& text) const {
  throw ConfigError(code, section_name_, last_key_, text);
}

// A caller can walk a list by raising index from 0 until INDEX_PAST_END. A comma inside a stored
// text does not split it; only a default is split. On failure out is left as it was.
void ConfigParams::GetParamsValue(const std::string& key, const char* def, std::string& out, int index) {
  if (current_ == nullptr || key.empty()) throw ConfigError(ConfigError::NO_SECTION, "", "", kNoParams);
  last_key_ = key;
  if (index < 0) Fail(ConfigError::INDEX_PAST_END, "");
  const unsigned at = static_cast<unsigned>(index);

  const QVPARAM::Value* value = current_->GetParam(key, false);
  if (value != nullptr) {
    if (value->GetType() == QVPARAM::TYPE_ARRAY) {
      const QVPARAM::ArrayValue* list = static_cast<const QVPARAM::ArrayValue*>(value);
      if (at >= list->GetSize()) Fail(ConfigError::INDEX_PAST_END, "");
      value = list->GetAt(at);
    } else if (at > 0) {
      Fail(ConfigError::INDEX_PAST_END, "");
    }
    if (value == nullptr || value->GetType() != QVPARAM::TYPE_STRING) {
      Fail(ConfigError::BAD_VALUE, "unknown value type in params");
    }
    out = static_cast<const QVPARAM::StringValue*>(value)->GetValue();
    return;
  }

  // Tested before the index, so a missing key without a default is MANDATORY at any index from 0
  // up.
  if (def == nullptr) Fail(ConfigError::MANDATORY, "");
  // Index 0 must be read first: with the default "a,b" it stores the list and gives "a", after
  // which index 1 finds "b" in the tree. Asking for index 1 first ends here.
  if (at > 0) Fail(ConfigError::INDEX_PAST_END, "");
  const std::string text(def);
  if (text.find(',') == std::string::npos) {
    out = text;
    return;
  }
  // A default list is stored, so that later indexes read its other items.
  std::vector<std::string> items;
  Parse_Comma(text, ",", items);
  QVPARAM::ArrayValue list;
  for (const std::string& item : items) list.AddValue(QVPARAM::StringValue(item));
  current_->AddParam(key, list, true);
  out = items.empty() ? std::string() : items[0];
}

int ConfigParams::Str_To_Int(const std::string& text, int base) {
  uint64_t value = 0;
  bool too_big = false;
  for (char c : text) {
    if (!IsDigitOf(c, base)) Fail(ConfigError::BAD_VALUE, "this value is not number");
    // Adding digits stops once the limit is passed, so the 64-bit value cannot overflow, yet the
    // remaining characters are still checked: "2147483648" gives 0, "2147483648x" fails.
    if (!too_big) {
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(c));
      too_big = value > 2147483647u;
    }
  }
  // Values beyond the signed 32-bit range read as 0, not as an error.
  return too_big ? 0 : static_cast<int>(value);
}

double ConfigParams::Str_To_Double(const std::string& text) {
  // Signs and exponents are refused here, before strtod could accept them. An empty text gives 0,
  // and "1.2.3" gives 1.2.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.')) Fail(ConfigError::BAD_VALUE, "this value is not double");
  }
  return strtod(text.c_str(), nullptr);
}

bool ConfigParams::Str_To_Bool(const std::string& text) {
  const char* s = text.c_str();
  if (strcasecmp(s, "yes") == 0 || strcasecmp(s, "on") == 0 || strcasecmp(s, "true") == 0 || text == "1") {
    return true;
  }
  if (strcasecmp(s, "no") == 0 || strcasecmp(s, "off") == 0 || strcasecmp(s, "false") == 0 || text == "0") {
    return false;
  }
  // An empty text ends here too, unlike in the number converters. Fail does not return, so no
  // value is needed after it.
  Fail(ConfigError::BAD_VALUE, "this value is not bool");
}

void ConfigParams::Parse_Comma(const std::string& text, const std::string& separator,
                               std::vector<std::string>& items) {
  items.clear();
  if (text.empty()) return;
  // An empty separator would match at start every time without advancing, and the loop below would
  // never end.
  if (separator.empty()) {
    items.push_back(TrimBlanks(text));
    return;
  }
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type at = text.find(separator, start);
    if (at == std::string::npos) {
      items.push_back(TrimBlanks(text.substr(start)));
      return;
    }
    // Adjacent or trailing separators yield empty items: "a::b:" gives "a", "", "b" and "".
    items.push_back(TrimBlanks(text.substr(start, at - start)));
    start = at + separator.size();
  }
}

std::string ConfigParams::GetString(const std::string& key, const char* def, int index) {
  std::string text;
  GetParamsValue(key, def, text, index);
  return text;
}

int ConfigParams::GetNumber(const std::string& key, const char* def, int index) {
  return Str_To_Int(GetString(key, def, index), 10);
}

int ConfigParams::GetInteger(const std::string& key, const char* def, int index) {
  return Str_To_Int(GetString(key, def, index), 10);
}

int ConfigParams::GetReportLevel(const std::string& key, const char* def, int index) {
  return Str_To_Int(GetString(key, def, index), 10);
}

int ConfigParams::GetSize(const std::string& key, const char* def, int index) {
  return Str_To_Int(GetString(key, def, index), 10);
}

// A "0x" prefix fails, because "x" is not a digit.
int ConfigParams::GetHexNumber(const std::string& key, const char* def, int index) {
  return Str_To_Int(GetString(key, def, index), 16);
}

// "755" gives 7*64 + 5*8 + 5 = 493.
int ConfigParams::GetOctalNumber(const std::string& key, const char* def, int index) {
  return Str_To_Int(GetString(key, def, index), 8);
}

double ConfigParams::GetDouble(const std::string& key, const char* def, int index) {
  return Str_To_Double(GetString(key, def, index));
}

bool ConfigParams::GetBool(const std::string& key, const char* def, int index) {
  return Str_To_Bool(GetString(key, def, index));
}

int ConfigParams::GetEnum(const std::string& key, const EnumTable& table, const char* def, int index) {
  const std::string text = GetString(key, def, index);
  EnumTable::const_iterator it = table.find(text);
  if (it == table.end()) Fail(ConfigError::BAD_VALUE, "enum value is not found");
  return it->second;
}

// The index picks one value of the key's list, and only that value is split.
std::vector<std::string> ConfigParams::GetStringArray(const std::string& key, const char* def, int index) {
  std::vector<std::string> items;
  Parse_Comma(GetString(key, def, index), ":", items);
  return items;
}

std::vector<int> ConfigParams::GetNumberArray(const std::string& key, const char* def, int index) {
  std::vector<int> numbers;
  // An empty item counts as 0, so "1::2" gives 1, 0, 2.
  for (const std::string& item : GetStringArray(key, def, index)) numbers.push_back(Str_To_Int(item, 10));
  return numbers;
}

std::vector<bool> ConfigParams::GetBoolArray(const std::string& key, const char* def, int index) {
  std::vector<bool> flags;
  // An empty item raises BAD_VALUE here, where GetNumberArray would read 0.
  for (const std::string& item : GetStringArray(key, def, index)) flags.push_back(Str_To_Bool(item));
  return flags;
}

std::pair<std::string, std::string> ConfigParams::GetFileAction(const std::string& key, const char* def,
                                                                int index) {
  const std::string text = GetString(key, def, index);
  // Only the first blank splits: "run a b" gives "run" and "a b".
  const std::string::size_type blank = text.find(' ');
  if (blank == std::string::npos || text.size() <= 2) return std::make_pair(text, std::string());
  return std::make_pair(text.substr(0, blank), text.substr(blank + 1));
}

}  // namespace MoxConfig
