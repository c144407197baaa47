/*
 * Keeps a part header as a field list that setHeader edits, until the first getPart turns it into
 * one text. length() has to foresee that text exactly, since callers may ask for it before
 * reading.
 */
#include "icapserver/icap/QV_Mime_Header.h"

#include <strings.h>

#include <algorithm>

namespace ICAP_Parser {

int64_t QV_Mime_Header::length(const boost::shared_ptr<MoxLog>&) {
  if (built_) return static_cast<int64_t>(text_.size());
  int64_t total = 2;  // the empty line
  for (const header_field& field : fields_) {
    // The 4 bytes are ": " and CRLF: a single field "A" with value "b" gives 2 + 2 + 4 = 8.
    total += static_cast<int64_t>(field.first.size() + field.second.size()) + 4;
  }
  return total;
}

long QV_Mime_Header::getPart(const boost::shared_ptr<MoxLog>&, std::string& out, long n, int64_t offset) {
  if (!built_) {
    for (const header_field& field : fields_) text_ += field.first + ": " + field.second + "\r\n";
    text_ += "\r\n";
    built_ = true;
  }
  return giveText(text_, out, n, offset);
}

int QV_Mime_Header::setHeader(const std::string& name, const std::string& value, bool replace, bool remove) {
  if (built_ || sendState != SEND_UNTOUCHED) return 0;
  if (replace || remove) {
    // A replaced field is dropped here and appended below, so it moves to the end of the list;
    // remove returns 1 even when no field matched.
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&name](const header_field& f) { return strcasecmp(f.first.c_str(), name.c_str()) == 0; }),
                  fields_.end());
    if (remove) return 1;
  }
  if (!name.empty()) {
    fields_.push_back(header_field(name, value));
    return 1;
  }
  if (fields_.empty()) return 0;
  fields_.back().second += value;
  return 1;
}

}  // namespace ICAP_Parser
