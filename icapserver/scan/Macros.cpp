/*
 * Fills the macro words of a text from an object, its check result and the configuration. Subst
 * walks the word table and asks Value for the text of each occurrence; Value picks the source by
 * index and applies the escaping the style calls for. Table order matters twice: it ties a word to
 * its case in Value, and it decides which words inside inserted values are still found.
 */
#include "icapserver/scan/Macros.h"

#include <ctime>

#include "icapserver/server/Globals.h"
#include "icapserver/server/IcapConfig.h"
#include "icapserver/server/ObjectStream.h"

namespace IcapServer {

namespace {

// Indexes kNames and sets the substitution order, so both lists must change together; a new entry
// also needs its own case in Value, whose default yields a class number. A URL (5) holding %DATE%
// (8) gets the date filled in, one holding %CLIENT_ADDR% (4) keeps that word.
enum MacroIndex {
  VIRUS_LIST = 0,
  WARN_LIST,
  SUSP_LIST,
  CURED_LIST,
  CLIENT_ADDR,
  URL,
  ACTION,
  VERDICT,
  DATE,
  PRODUCT,
  DANGER_ID,
  VERDICT_ID,
  BEHAVIOUR_ID,
  MACRO_COUNT
};

const char* const kNames[MACRO_COUNT] = {
    "%VIRUS_LIST%", "%WARN_LIST%", "%SUSP_LIST%", "%CURED_LIST%", "%CLIENT_ADDR%", "%URL%",        "%ACTION%",
    "%VERDICT%",    "%DATE%",      "%PRODUCT%",   "%DANGER_ID%",  "%VERDICT_ID%",  "%BEVAHIOUR_ID%"};

std::string Join(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += ' ';
    text += names[i];
  }
  return text;
}

// The local time in the configured date and time formats; empty when the
// text does not fit 127 characters.
std::string FormatDate() {
  std::string date_format = "%d-%m-%Y", time_format = "%H:%M:%S";
  if (Config) {
    if (!Config->locale.dateformat.empty()) date_format = Config->locale.dateformat;
    if (!Config->locale.timeformat.empty()) time_format = Config->locale.timeformat;
  }
  const std::string pattern = date_format + " " + time_format;
  const time_t now = time(nullptr);
  struct tm local;
  char buffer[128];
  if (localtime_r(&now, &local) == nullptr) return std::string();
  // When the buffer is too small strftime returns 0 and leaves its contents undefined, so the
  // returned length decides what is copied.
  const size_t n = strftime(buffer, sizeof(buffer), pattern.c_str(), &local);
  return std::string(buffer, n);
}

// '%' is kept, so an already encoded %20 does not turn into %2520.
bool KeptInScript(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::string("-._~:/=@+,%").find(static_cast<char>(c)) != std::string::npos);
}

}  // namespace

Macros::Macros() : names_(kNames, kNames + MACRO_COUNT) {
  escapes_['"'] = "&quot;";
  escapes_['&'] = "&amp;";
  escapes_['\''] = "&#039;";
  escapes_['<'] = "&lt;";
  escapes_['>'] = "&gt;";
  MoxVerdicts_LoadFolder(&verdicts_, Config ? Config->path.basespath : std::string());
}

const char* Macros::verdict_word(int verdict) {
  // Codes outside the table read "OK" on pages, as 4 and 9 do.
  return verdict < MOX_RES_OK || verdict > MOX_RES_ERROR ? "OK" : MoxScanResWord(verdict);
}

std::string Macros::percent_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the table index within 0 to 15 for bytes from 0x80 up: ';' (0x3B)
  // gives %3B, 0xE9 gives %E9.
  for (unsigned char c : text) {
    if (KeptInScript(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The position must not lie past the end of text, or compare throws.
bool Macros::is_need_replace(const std::string& text, size_t position) const {
  for (const auto& row : escapes_)
    if (text.compare(position, row.second.size(), row.second) == 0) return false;
  return true;
}

// The map runs in character order, so '"' becomes &quot; before the '&' pass, which must then
// leave that entity alone: a"&b turns into a&quot;&b and then a&quot;&amp;b. A second run changes
// nothing more.
void Macros::replace_special_chars(std::string& text) const {
  for (const auto& row : escapes_) {
    size_t pos = text.find(row.first);
    while (pos != std::string::npos) {
      if (is_need_replace(text, pos)) text.replace(pos, 1, row.second);
      pos = text.find(row.first, pos + 1);
    }
  }
}

std::string Macros::Value(size_t index, const boost::shared_ptr<ObjectStream>& object, const MoxCheckResult& result,
                          int access, const std::string& date, Style style) const {
  std::string value;
  bool escaped = false;
  switch (index) {
    case VIRUS_LIST:
      return Join(result.infected_names);
    case WARN_LIST:
      return Join(result.warning_names);
    case SUSP_LIST:
      return Join(result.suspicious_names);
    case CURED_LIST:
      return Join(result.cured_names);
    case CLIENT_ADDR:
    case URL:
      value = index == URL ? object->getUrl() : object->getIP();
      // None of the five HTML characters survives the encoding, so the escaping below is not
      // needed.
      if (style == STYLE_SCRIPT) return percent_encode(value);
      escaped = true;
      break;
    case ACTION:
      return access == 0 ? "SKIP" : access == 1 ? "DENY" : "UNKNOWN";
    case VERDICT:
      return verdict_word(result.verdict);
    case DATE:
      value = date;
      escaped = true;
      break;
    case PRODUCT:
      value = MOX_ICAP_APPNAME.str();
      escaped = true;
      break;
    default: {
      // The class numbers of the first infected name; 0 without one.
      if (result.infected_names.empty()) return "0";
      const MoxVirusClass& cls = verdicts_.Resolve(result.infected_names.front().c_str());
      const uint32_t number =
          index == DANGER_ID ? cls.danger_id : index == VERDICT_ID ? cls.verdict_id : cls.behaviour_id;
      return std::to_string(number);
    }
  }
  if (escaped && style != STYLE_RAW) replace_special_chars(value);
  return value;
}

void Macros::Subst(const boost::shared_ptr<ObjectStream>& object, const MoxCheckResult& result, int access,
                   std::string& text, Style style) const {
  // Taken once, so that each %DATE% of one text shows the same time.
  const std::string date = FormatDate();
  for (size_t index = 0; index < names_.size(); ++index) {
    const std::string& word = names_[index];
    size_t pos = text.find(word);
    while (pos != std::string::npos) {
      const std::string value = Value(index, object, result, access, date, style);
      text.replace(pos, word.size(), value);
      // With an empty value pos stays put, yet the loop still ends, because each round cuts the
      // word out of the remaining text.
      pos = text.find(word, pos + value.size());
    }
  }
}

}  // namespace IcapServer
