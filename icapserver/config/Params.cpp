/*
 * Stores, copies and merges a tree of named values in which each container owns its children
 * through unique_ptr. Copies go deep by mutual recursion: copying a section calls CopyValue for
 * each entry, and CopyValue on a section value or list copies the container inside it. Mutators
 * finish the copy of an incoming value before they touch the stored one, so the caller's object is
 * never shared. Lookups hand out raw pointers into the tree, which end with the entry they point
 * to.
 */
#include "icapserver/config/Params.h"

namespace QVPARAM {

std::unique_ptr<Value> CopyValue(const Value& value) {
  switch (value.GetType()) {
    case TYPE_STRING:
      return std::unique_ptr<Value>(new StringValue(static_cast<const StringValue&>(value)));
    case TYPE_ARRAY:
      return std::unique_ptr<Value>(new ArrayValue(static_cast<const ArrayValue&>(value)));
    case TYPE_PARAMS:
      return std::unique_ptr<Value>(new ParamsValue(static_cast<const ParamsValue&>(value)));
    default:
      throw Error(Error::BAD_TYPE);
  }
}

// ---- Params ----

Params::Params(const Params& other) {
  for (const auto& entry : other.entries_) entries_.emplace(entry.first, CopyValue(*entry.second));
}

Params& Params::operator=(const Params& other) {
  if (this != &other) {
    Params copy(other);  // copy first, so a failed copy leaves this section as it was
    entries_.swap(copy.entries_);
  }
  return *this;
}

Params::~Params() = default;

Value* Params::GetParam(const std::string& name, bool strict) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    if (strict) throw Error(Error::NOT_FOUND);
    return nullptr;
  }
  return it->second.get();
}

void Params::AddParam(const std::string& name, const Value& value, bool strict) {
  // The name is tested before the value is copied, so a refused or ignored add costs no deep copy.
  if (entries_.count(name) != 0) {
    if (strict) throw Error(Error::EXISTS);
    return;
  }
  entries_.emplace(name, CopyValue(value));
}

void Params::DelParam(const std::string& name, bool strict) {
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    if (strict) throw Error(Error::NOT_FOUND);
    return;
  }
  entries_.erase(it);
}

void Params::GetParamsNames(std::vector<std::string>& names) const {
  for (const auto& entry : entries_) names.push_back(entry.first);
}

bool Params::DoesExist(const std::string& name) const { return entries_.count(name) != 0; }

void Params::Split(const Params& source) {
  for (const auto& entry : source.entries_) {
    const Value& from = *entry.second;
    auto it = entries_.find(entry.first);
    // Only two sections of the same name merge; the recursion keeps entries that `source` lacks.
    // Laying {log: {level: 2}} over {log: {level: 1, file: a}} gives {log: {level: 2, file: a}},
    // whereas a list under `log` would replace the whole section.
    if (it != entries_.end() && from.GetType() == TYPE_PARAMS && it->second->GetType() == TYPE_PARAMS) {
      static_cast<ParamsValue&>(*it->second)
          .GetValue()
          .Split(static_cast<const ParamsValue&>(from).GetValue());
      continue;
    }
    // A text or list replaces the entry whole; so does a section that meets
    // a text or list of the same name.
    std::unique_ptr<Value> copy = CopyValue(from);
    if (it != entries_.end()) {
      it->second = std::move(copy);
    } else {
      entries_.emplace(entry.first, std::move(copy));
    }
  }
}

// ---- StringValue ----

StringValue& StringValue::operator=(const char* text) {
  text_ = text ? text : "";
  return *this;
}

StringValue& StringValue::operator=(const StringValue& other) {
  text_ = other.text_;
  return *this;
}

Value* StringValue::NewVal() const { return new StringValue(*this); }

void StringValue::SetValue(const char* text) {
  type_ = TYPE_STRING;
  text_ = text ? text : "";
}

// ---- ArrayValue ----

ArrayValue::ArrayValue(const ArrayValue& other) : Value(TYPE_ARRAY) {
  // Elements are cloned through the virtual NewVal, whereas AddValue and SetAt go through
  // CopyValue and its check of the tag.
  items_.reserve(other.items_.size());
  for (const auto& item : other.items_) {
    // An empty slot stays empty in the copy.
    items_.push_back(item ? std::unique_ptr<Value>(item->NewVal()) : std::unique_ptr<Value>());
  }
}

Value* ArrayValue::NewVal() const { return new ArrayValue(*this); }

void ArrayValue::AddValue(const Value& value) { items_.push_back(CopyValue(value)); }

// An index within range can still yield null, because SetSize creates slots without a value;
// callers must test the result.
Value* ArrayValue::GetAt(unsigned index) const {
  if (index >= items_.size()) throw Error(Error::BAD_INDEX);
  return items_[index].get();
}

void ArrayValue::SetAt(unsigned index, const Value& value) {
  if (index >= items_.size()) throw Error(Error::BAD_INDEX);
  items_[index] = CopyValue(value);  // a refused copy leaves the old element
}

// Growing may move the owning pointers but not the elements, so pointers from GetAt survive it.
// Shrinking destroys the dropped elements and ends theirs.
void ArrayValue::SetSize(unsigned size) { items_.resize(size); }

// ---- ParamsValue ----

ParamsValue& ParamsValue::operator=(const ParamsValue& other) {
  params_ = other.params_;
  return *this;
}

ParamsValue& ParamsValue::operator=(const Params& params) {
  // Params assignment copies before it swaps, so `params` may even be a section nested inside the
  // one being replaced.
  params_ = params;
  return *this;
}

Value* ParamsValue::NewVal() const { return new ParamsValue(*this); }

void ParamsValue::SetValue(const Params& params) { params_ = params; }

}  // namespace QVPARAM
