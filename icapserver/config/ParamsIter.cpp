/*
 * Flattens a section and its nested groups into a list once, then steps an index through it. Each
 * step sets the current section and group name that the inherited getters work with. The list is a
 * snapshot of borrowed pointers: groups added later are not visited, and removing a listed group
 * leaves its pointer dangling until the iterator is assigned again.
 */
#include "icapserver/config/ParamsIter.h"

#include "icapserver/config/ConfigError.h"

namespace MoxConfig {

namespace {
const char* const kNoParams = "params are not set for iter";
}

ParamsIter::ParamsIter(QVPARAM::Params* params) : pos_(0) {
  current_ = params;
  add_stack_params("", params);
}

ParamsIter& ParamsIter::operator=(QVPARAM::Params* params) {
  pos_ = 0;
  current_ = params;
  group_name_.clear();
  stack_.clear();
  add_stack_params("", params);
  return *this;
}

void ParamsIter::Begin() {
  if (stack_.empty()) throw ConfigError(ConfigError::NO_SECTION, "", "", kNoParams);
  pos_ = 0;
  current_ = stack_[0].params;
  group_name_.clear();
}

void ParamsIter::operator++(int) {
  if (stack_.empty()) throw ConfigError(ConfigError::NO_SECTION, "", "", kNoParams);
  if (pos_ < stack_.size()) ++pos_;
  // At the end the view still stands on the last group, so loops must test End() before reading.
  if (pos_ == stack_.size()) return;
  current_ = stack_[pos_].params;
  group_name_ = stack_[pos_].name;
}

void ParamsIter::add_stack_params(const std::string& prefix, QVPARAM::Params* params) {
  group_type entry;
  entry.name = prefix;
  entry.params = params;
  // Pushing the entry before descending puts a parent ahead of its groups.
  stack_.push_back(entry);
  if (params == nullptr) throw ConfigError(ConfigError::NO_SECTION, "", "", kNoParams);
  std::vector<std::string> names;
  params->GetParamsNames(names);
  for (const std::string& name : names) {
    QVPARAM::Value* value = params->GetParam(name, false);
    if (value == nullptr || value->GetType() != QVPARAM::TYPE_PARAMS) continue;
    add_stack_params(prefix.empty() ? name : prefix + ":" + name,
                     &static_cast<QVPARAM::ParamsValue*>(value)->GetValue());
  }
}

}  // namespace MoxConfig
