/*
 * Turns parameter trees into short texts and back, so that tests can state a tree in one line, and
 * turns a ConfigError into a comparable string. Parse runs a small recursive parser, and the two
 * Dump functions call each other as they go down through lists and nested sections.
 */
#include "tests/icapserver/config/ConfigTestUtil.h"

#include <stdexcept>
#include <vector>

namespace configtest {

std::string Dump(const QVPARAM::Value* value) {
  // A null pointer stands for an empty slot, such as a list position without a value.
  if (value == nullptr) return "-";
  switch (value->GetType()) {
    case QVPARAM::TYPE_STRING:
      return "'" + std::string(static_cast<const QVPARAM::StringValue*>(value)->GetValue()) + "'";
    case QVPARAM::TYPE_ARRAY: {
      const QVPARAM::ArrayValue* list = static_cast<const QVPARAM::ArrayValue*>(value);
      std::string out = "[";
      for (unsigned i = 0; i < list->GetSize(); ++i) out += (i ? "," : "") + Dump(list->GetAt(i));
      return out + "]";
    }
    case QVPARAM::TYPE_PARAMS:
      return Dump(static_cast<const QVPARAM::ParamsValue*>(value)->GetValue());
    default:
      return "?";
  }
}

std::string Dump(const QVPARAM::Params& params) {
  std::vector<std::string> names;
  params.GetParamsNames(names);
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    out += (i ? "," : "") + names[i] + "=" + Dump(params.GetParam(names[i], true));
  }
  return out + "}";
}

namespace {

// Recursive descent over one text: Section reads names and hands each value to Value, which calls
// Section again for a brace. pos_ is the next unread character, and both methods leave it just
// behind what they have read.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text), pos_(0) {}

  QVPARAM::Params Section() {
    QVPARAM::Params params;
    Expect('{');
    while (Peek() != '}') {
      const std::string::size_type eq = text_.find('=', pos_);
      const std::string name = text_.substr(pos_, eq - pos_);
      pos_ = eq + 1;
      // The value is a temporary that is freed at the end of this statement, so the tree must hold
      // a copy of it.
      params.AddParam(name, *Value(), true);
      if (Peek() == ',') ++pos_;
    }
    Expect('}');
    return params;
  }

 private:
  std::unique_ptr<QVPARAM::Value> Value() {
    if (Peek() == '\'') {
      // There is no escape, so a text ends at the next single quote and cannot contain one.
      const std::string::size_type end = text_.find('\'', pos_ + 1);
      std::unique_ptr<QVPARAM::Value> v(new QVPARAM::StringValue(text_.substr(pos_ + 1, end - pos_ - 1)));
      pos_ = end + 1;
      return v;
    }
    if (Peek() == '[') {
      ++pos_;
      std::unique_ptr<QVPARAM::ArrayValue> list(new QVPARAM::ArrayValue);
      while (Peek() != ']') {
        list->AddValue(*Value());
        if (Peek() == ',') ++pos_;
      }
      ++pos_;
      return std::unique_ptr<QVPARAM::Value>(list.release());
    }
    return std::unique_ptr<QVPARAM::Value>(new QVPARAM::ParamsValue(Section()));
  }
  char Peek() const {
    // Throwing here keeps the loops that wait for a closing bracket from running past a text that
    // is cut short.
    if (pos_ >= text_.size()) throw std::runtime_error("tree text ends early: " + text_);
    return text_[pos_];
  }
  void Expect(char c) {
    if (Peek() != c) throw std::runtime_error("bad tree text: " + text_);
    ++pos_;
  }

  std::string text_;
  std::string::size_type pos_;
};

}  // namespace

QVPARAM::Params Parse(const std::string& text) { return Parser(text).Section(); }

std::string Outcome(const std::function<void()>& call) {
  try {
    // Only ConfigError becomes text; another exception, such as the parser's runtime_error, passes
    // on to the test.
    call();
  } catch (const MoxConfig::ConfigError& e) {
    return std::to_string(e.code) + " [" + e.section + "] " + e.key + ": " + e.text;
  }
  return "ok";
}

}  // namespace configtest
