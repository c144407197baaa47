// QVPARAM: the in-memory parameter tree that every configuration source is
// read into before anything interprets it.
//
// A section (`Params`) maps names to values. A value is a text
// (`StringValue`, tag 0), an ordered list of values (`ArrayValue`, tag 2) or a
// nested section (`ParamsValue`, tag 3); tag 1 is not used. Code that treats
// values differently switches on `GetType()`.
//
// Ownership: a section owns its values, a list its elements, a section value
// its section. Values passed in are deep-copied (the caller keeps its own);
// values handed out are the stored objects and stay valid until their entry
// is removed or replaced or their container is destroyed.
//
// Names are byte strings compared as unsigned bytes ('B' < 'a' < 'ab' < 'b');
// the tree is case-sensitive. Misuse raises `QVPARAM::Error` with a code:
//   0 a value with an unknown tag, 1 a list index out of range,
//   2 a missing name (strict lookup or removal), 3 an existing name (strict add).
// A refused call leaves the tree as it was. Not thread-safe.
//
// Public header of the configuration component.
#ifndef ICAPSERVER_CONFIG_PARAMS_H
#define ICAPSERVER_CONFIG_PARAMS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QVPARAM {

class Error {
 public:
  enum Code : int32_t {
    BAD_TYPE = 0,
    BAD_INDEX = 1,
    NOT_FOUND = 2,
    EXISTS = 3,
  };
  explicit Error(int32_t code) : code(code) {}
  int32_t GetCode() const { return code; }

  int32_t code;
};

// Tags of the value classes.
enum ValueType : int32_t {
  TYPE_STRING = 0,
  TYPE_ARRAY = 2,
  TYPE_PARAMS = 3,
};

class Value {
 public:
  virtual ~Value() = default;
  // A new deep copy of the value, owned by the caller.
  virtual Value* NewVal() const = 0;
  int32_t GetType() const { return type_; }

 protected:
  explicit Value(int32_t type) : type_(type) {}
  Value(const Value&) = default;
  Value& operator=(const Value&) { return *this; }  // the tag never changes

  int32_t type_;
};

// Deep copy by tag; any tag other than 0, 2 or 3 raises Error 0.
std::unique_ptr<Value> CopyValue(const Value& value);

// One section: an ordered map from name to owned value.
class Params {
 public:
  Params() = default;
  Params(const Params& other);
  Params& operator=(const Params& other);
  virtual ~Params();

  // The stored value, or null for a missing name (Error 2 when strict).
  Value* GetParam(const std::string& name, bool strict) const;
  // Stores a copy under a missing name. An existing name raises Error 3 when
  // strict and is otherwise left alone.
  void AddParam(const std::string& name, const Value& value, bool strict);
  // Removes the entry; a missing name raises Error 2 when strict.
  void DelParam(const std::string& name, bool strict);
  // Appends every name, in map order, without emptying the vector first.
  void GetParamsNames(std::vector<std::string>& names) const;
  bool DoesExist(const std::string& name) const;
  // Lays `source` over this section: texts and lists replace whole entries,
  // sections merge name by name at every depth. `source` is not changed.
  void Split(const Params& source);

 private:
  std::map<std::string, std::unique_ptr<Value>> entries_;
};

class StringValue : public Value {
 public:
  StringValue() : Value(TYPE_STRING) {}
  explicit StringValue(const char* text) : Value(TYPE_STRING), text_(text ? text : "") {}
  explicit StringValue(const std::string& text) : Value(TYPE_STRING), text_(text) {}
  StringValue(const StringValue& other) : Value(TYPE_STRING), text_(other.text_) {}
  StringValue& operator=(const char* text);
  StringValue& operator=(const StringValue& other);

  Value* NewVal() const override;
  void SetValue(const char* text);
  // The text, valid until it changes.
  const char* GetValue() const { return text_.c_str(); }

 private:
  std::string text_;
};

class ArrayValue : public Value {
 public:
  ArrayValue() : Value(TYPE_ARRAY) {}
  ArrayValue(const ArrayValue& other);
  ArrayValue& operator=(const ArrayValue&) = delete;

  Value* NewVal() const override;
  unsigned GetSize() const { return static_cast<unsigned>(items_.size()); }
  void AddValue(const Value& value);
  // The element itself (null for an empty slot); Error 1 past the end.
  Value* GetAt(unsigned index) const;
  Value* operator[](unsigned index) const { return GetAt(index); }
  // Replaces the element with a copy; Error 1 past the end.
  void SetAt(unsigned index, const Value& value);
  // Grows with empty slots or drops the elements from `size` on.
  void SetSize(unsigned size);

 private:
  std::vector<std::unique_ptr<Value>> items_;
};

class ParamsValue : public Value {
 public:
  ParamsValue() : Value(TYPE_PARAMS) {}
  explicit ParamsValue(const Params& params) : Value(TYPE_PARAMS), params_(params) {}
  ParamsValue(const ParamsValue& other) : Value(TYPE_PARAMS), params_(other.params_) {}
  ParamsValue& operator=(const ParamsValue& other);
  ParamsValue& operator=(const Params& params);

  Value* NewVal() const override;
  // The held section itself.
  Params& GetValue() { return params_; }
  const Params& GetValue() const { return params_; }
  // Replaces the held section with a deep copy.
  void SetValue(const Params& params);

 private:
  Params params_;
};

}  // namespace QVPARAM

#endif  // ICAPSERVER_CONFIG_PARAMS_H
