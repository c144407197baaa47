// IcapServer::Macros: fills a text with the facts of one blocked object.
// A macro is a fixed word between percent signs (%URL%, ...); every
// occurrence of the thirteen words is replaced, macro by macro in the fixed
// order below. After a replacement the search for the same word goes on
// behind the inserted value, so a value holding its own word cannot loop;
// a value holding the word of a later macro gets that macro replaced too.
//
// How a value from outside is inserted depends on where the text goes:
//   STYLE_HTML    (pages): the client address, the URL, the date and the
//                 product text are HTML-escaped (", &, ', <, >; an '&'
//                 that already begins one of the five entities is kept);
//   STYLE_SCRIPT  (the body of a notification script): as STYLE_HTML, but
//                 the client address and the URL keep only letters, digits
//                 and -._~:/=@+,% and have every other byte written as %XX,
//                 so no shell meaning survives;
//   STYLE_RAW     (one argument word of a command): every value as it is.
//
// The class numbers of the first infected name come from the verdict
// classes of the bases folder, loaded by the constructor (so once in the
// manager, and inherited by its children and the notifier's processes).
// Without an infected name they read 0.
//
// Read-only after construction. Public header of the scan component.
#ifndef ICAPSERVER_SCAN_MACROS_H
#define ICAPSERVER_SCAN_MACROS_H

#include <boost/shared_ptr.hpp>
#include <map>
#include <string>
#include <vector>

#include "icapserver/engineservice/MoxCheckResult.h"
#include "icapserver/engineservice/verdict.h"

namespace IcapServer {

class ObjectStream;

class Macros {
 public:
  enum Style { STYLE_HTML = 0, STYLE_SCRIPT = 1, STYLE_RAW = 2 };

  // Loads the verdict classes of the configured bases folder (the built-in
  // table without a configuration or a usable "verdicts.ini").
  Macros();
  virtual ~Macros() {}
  Macros(const Macros&) = delete;
  Macros& operator=(const Macros&) = delete;

  // Replaces the macros of text in place; access is the action's
  // (0 skip, 1 deny).
  void Subst(const boost::shared_ptr<ObjectStream>& object, const MoxCheckResult& result, int access,
             std::string& text, Style style = STYLE_HTML) const;

  // Escapes the five HTML characters of text in place.
  void replace_special_chars(std::string& text) const;
  // False when text at position begins one of the five entities.
  bool is_need_replace(const std::string& text, size_t position) const;
  // Writes every byte but letters, digits and -._~:/=@+,% as %XX.
  static std::string percent_encode(const std::string& text);

  // The verdict word of a result code ("INFECTED", ..., "OK").
  static const char* verdict_word(int verdict);

  const TMoxVerdicts& verdicts() const { return verdicts_; }

 private:
  std::string Value(size_t index, const boost::shared_ptr<ObjectStream>& object, const MoxCheckResult& result,
                    int access, const std::string& date, Style style) const;

  std::vector<std::string> names_;
  std::map<char, std::string> escapes_;
  TMoxVerdicts verdicts_;
};

}  // namespace IcapServer

#endif  // ICAPSERVER_SCAN_MACROS_H
