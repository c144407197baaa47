// MoxConfig::ParamsIter: a ConfigParams view that walks a section and its
// groups. The first entry is the section itself (group name ""), then every
// nested group in pre-order, siblings in byte order of their names, with
// paths such as "alpha" and "alpha:x". The section name set by the creator
// stays the section field of every error, whichever group the view stands on.
//
//   ParamsIter it = config.GetSection("icapserver.actions");
//   for (it.Begin(); !it.End(); it++) { it.GetGroupName(); it.GetString(...); }
//
// The iterator borrows the sections; the tree must outlive it.
#ifndef ICAPSERVER_CONFIG_PARAMSITER_H
#define ICAPSERVER_CONFIG_PARAMSITER_H

#include <string>
#include <vector>

#include "icapserver/config/ConfigParams.h"
#include "icapserver/config/Params.h"

namespace MoxConfig {

class ParamsIter : public ConfigParams {
 public:
  struct group_type {
    std::string name;
    QVPARAM::Params* params;
  };

  ParamsIter() : pos_(0) {}
  explicit ParamsIter(QVPARAM::Params* params);
  // Stands on `params` again and rebuilds the visit list; the section name stays.
  ParamsIter& operator=(QVPARAM::Params* params);

  // Back to the section itself; code 8 without a tree.
  void Begin();
  bool End() const { return pos_ >= stack_.size(); }
  // To the next group; nothing changes at the end; code 8 without a tree.
  void operator++(int);

  // Appends the entry (prefix, params) and then its nested sections.
  void add_stack_params(const std::string& prefix, QVPARAM::Params* params);

 private:
  std::vector<group_type> stack_;
  unsigned pos_;
};

}  // namespace MoxConfig

#endif  // ICAPSERVER_CONFIG_PARAMSITER_H
