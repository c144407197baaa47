#include "icapserver/config/ConfigIni.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "icapserver/config/ConfigError.h"
#include "icapserver/config/TextUtil.h"

namespace MoxConfig {

namespace {

// The sections held directly in `params` with their names, in map order
// (byte order of the names); texts and lists are left out.
std::vector<std::pair<std::string, QVPARAM::Params*>> SectionsIn(QVPARAM::Params* params) {
  std::vector<std::string> names;
  params->GetParamsNames(names);
  std::vector<std::pair<std::string, QVPARAM::Params*>> sections;
  for (const std::string& name : names) {
    QVPARAM::Value* value = params->GetParam(name, false);
    if (value == nullptr || value->GetType() != QVPARAM::TYPE_PARAMS) continue;
    sections.emplace_back(name, &static_cast<QVPARAM::ParamsValue*>(value)->GetValue());
  }
  return sections;
}

}  // namespace

// The sections of one tree by name, for the lookup rule of get_params
// without its search. That search visits a section before its content and
// sibling sections in byte order of their names, which is the order of the
// sections' paths (the names from the root down) compared element by element.
// So the sections below the one at path P form the range of paths that begin
// with P, just after P itself, and the first section of a name below P is the
// first path of that name greater than P, when it begins with P.
class SectionIndex {
 public:
  typedef std::vector<std::string> Path;

  // Indexes the sections already in the tree.
  explicit SectionIndex(QVPARAM::Params* root) : root_(root) {
    Path path;
    AddTree(root, path);
  }

  QVPARAM::Params* root() const { return root_; }

  // The first section named `name` below the section at `below`, with its
  // path in `found`; null when there is none.
  QVPARAM::Params* Find(const Path& below, const std::string& name, Path* found) const {
    const auto sections = by_name_.find(name);
    if (sections == by_name_.end()) return nullptr;
    const auto first = sections->second.upper_bound(below);
    if (first == sections->second.end() || first->first.size() <= below.size() ||
        !std::equal(below.begin(), below.end(), first->first.begin())) {
      return nullptr;
    }
    *found = first->first;
    return first->second;
  }

  void Add(const Path& path, QVPARAM::Params* section) { by_name_[path.back()][path] = section; }

 private:
  void AddTree(QVPARAM::Params* params, Path& path) {
    for (const auto& section : SectionsIn(params)) {
      path.push_back(section.first);
      Add(path, section.second);
      AddTree(section.second, path);
      path.pop_back();
    }
  }

  QVPARAM::Params* root_;
  std::unordered_map<std::string, std::map<Path, QVPARAM::Params*>> by_name_;
};

namespace {

bool IsComment(const std::string& line) { return !line.empty() && (line[0] == '#' || line[0] == ';'); }

// The key of a key line, or "" for anything else.
std::string KeyOf(const std::string& line) {
  if (IsComment(line)) return "";
  const std::string trimmed = TrimBlanks(line);
  if (!trimmed.empty() && trimmed[0] == '[') return "";
  const std::string::size_type eq = trimmed.find('=');
  if (eq == std::string::npos) return "";
  return LowerAscii(TrimBlanks(trimmed.substr(0, eq)));
}

}  // namespace

ConfigIni::ConfigIni(const char* path) : file_(nullptr), current_(nullptr) {
  paths_.push_back(path ? path : "");
}

ConfigIni::ConfigIni(const std::vector<std::string>& paths) : paths_(paths), file_(nullptr), current_(nullptr) {}

ConfigIni::~ConfigIni() { CloseFile(); }

void ConfigIni::CloseFile() {
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
  }
}

void ConfigIni::Load() {
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (i == 0) {
      get_sections(paths_[i].c_str(), &params_);
      continue;
    }
    QVPARAM::Params later;
    get_sections(paths_[i].c_str(), &later);
    params_.Split(later);
  }
}

void ConfigIni::get_sections(const char* path, QVPARAM::Params* root) {
  CloseFile();
  file_ = fopen(path, "r");
  if (file_ == nullptr)
    throw ConfigError(ConfigError::CANNOT_OPEN, "", "", std::string("Cannot open ") + path);
  ReadLines([this] { return getc(file_); }, root);
  // A path that opens but cannot be read (a folder) is no configuration.
  const bool failed = ferror(file_) != 0;
  CloseFile();
  if (failed) throw ConfigError(ConfigError::CANNOT_OPEN, "", "", std::string("Cannot open ") + path);
}

void ConfigIni::ReadText(const std::string& text, QVPARAM::Params* root) {
  std::string::size_type next = 0;
  ReadLines([&text, &next] { return next < text.size() ? static_cast<unsigned char>(text[next++]) : EOF; },
            root);
}

template <class NextByte>
void ConfigIni::ReadLines(NextByte next_byte, QVPARAM::Params* root) {
  section_.clear();
  // The tree may hold sections already (a tree read before): index them too.
  index_.reset(new SectionIndex(root));
  current_ = nullptr;
  std::string line;
  while (ReadLine(next_byte, line)) ParseLine(line, root);
  index_.reset();
  current_ = nullptr;
}

template <class NextByte>
bool ConfigIni::ReadLine(NextByte& next_byte, std::string& line) {
  line.clear();
  int c = EOF;
  while ((c = next_byte()) != EOF) {
    if (c == '\n') {
      line.push_back('\n');
      break;
    }
    if (line.size() >= kMaxLineLength) {
      // Refused rather than cut: a cut line would come back as a line of its
      // own and could store a stray key.
      const std::string key = KeyOf(line.substr(0, line.find('\0')));
      throw ConfigError(ConfigError::BAD_VALUE, section_, key,
                        key.empty() ? "line is too long" : "value is too long");
    }
    line.push_back(static_cast<char>(c));
  }
  if (line.empty()) return false;
  // The text of a line ends at its first NUL byte.
  const std::string::size_type nul = line.find('\0');
  if (nul != std::string::npos) line.resize(nul);
  return true;
}

void ConfigIni::ParseLine(std::string line, QVPARAM::Params* root) {
  if (IsComment(line)) return;
  line = TrimBlanks(line);
  if (!line.empty() && line[0] == '[') {
    line.erase(0, 1);
    const std::string::size_type close = line.find(']');
    if (close == std::string::npos) return;
    line.erase(close, 1);
    section_ = LowerAscii(TrimBlanks(line));
    // The header's section is resolved once; its key lines store into it.
    // Only headers make sections, so it stays the section that every later
    // line of the header would resolve to.
    current_ = ResolveSection(section_, "", root, index_.get());
    return;
  }
  const std::string::size_type eq = line.find('=');
  if (eq == std::string::npos) return;
  const std::string key = LowerAscii(TrimBlanks(line.substr(0, eq)));
  std::string value = TrimBlanks(line.substr(eq + 1));
  std::string unquoted;
  unquoted.reserve(value.size());
  for (char c : value) {
    if (c != '"') unquoted.push_back(c);
  }
  // Keys before any header make the section "" once.
  if (current_ == nullptr) current_ = ResolveSection(section_, key, root, index_.get());
  StoreValue(current_, section_, key, unquoted);
}

void ConfigIni::store_section(const std::string& section, const std::string& key, const std::string& value,
                              QVPARAM::Params* root) {
  StoreValue(ResolveSection(section, key, root, nullptr), section, key, value);
}

QVPARAM::Params* ConfigIni::ResolveSection(const std::string& section, const std::string& key,
                                           QVPARAM::Params* root, SectionIndex* index) {
  QVPARAM::Params* current = root;
  SectionIndex::Path path;  // of `current`, when there is an index
  unsigned depth = 0;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type colon = section.find(':', start);
    const std::string part =
        section.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    unsigned found_depth = 0;
    QVPARAM::Params* next = nullptr;
    if (index != nullptr) {
      SectionIndex::Path found;
      next = index->Find(path, part, &found);
      if (next != nullptr) {
        path.swap(found);
        found_depth = static_cast<unsigned>(path.size());
      }
    } else {
      next = find_params(current, part, depth, &found_depth);
    }
    if (next == nullptr) {
      if (depth + 1 > kMaxDepth) {
        throw ConfigError(ConfigError::BAD_VALUE, section, key, "section is nested too deeply");
      }
      next = create_params_section(current, part);
      found_depth = depth + 1;
      if (index != nullptr) {
        path.push_back(part);
        index->Add(path, next);
      }
    }
    current = next;
    depth = found_depth;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return current;
}

void ConfigIni::StoreValue(QVPARAM::Params* target, const std::string& section, const std::string& key,
                           const std::string& value) {
  if (key.empty()) return;
  QVPARAM::Value* stored = target->GetParam(key, false);
  if (stored == nullptr) {
    target->AddParam(key, QVPARAM::StringValue(value), true);
    return;
  }
  switch (stored->GetType()) {
    case QVPARAM::TYPE_STRING: {
      QVPARAM::ArrayValue list;
      list.AddValue(*stored);
      list.AddValue(QVPARAM::StringValue(value));
      target->DelParam(key, true);
      target->AddParam(key, list, true);
      break;
    }
    case QVPARAM::TYPE_ARRAY:
      static_cast<QVPARAM::ArrayValue*>(stored)->AddValue(QVPARAM::StringValue(value));
      break;
    default:
      throw ConfigError(ConfigError::BAD_VALUE, section, key, "bad value type in array");
  }
}

QVPARAM::Params* ConfigIni::get_params(QVPARAM::Params* params, const std::string& name) {
  unsigned depth = 0;
  return find_params(params, name, 0, &depth);
}

QVPARAM::Params* ConfigIni::find_params(QVPARAM::Params* params, const std::string& name, unsigned depth,
                                        unsigned* found_depth) {
  for (const auto& section : SectionsIn(params)) {
    if (section.first == name) {
      *found_depth = depth + 1;
      return section.second;
    }
    QVPARAM::Params* found = find_params(section.second, name, depth + 1, found_depth);
    if (found != nullptr) return found;
  }
  return nullptr;
}

QVPARAM::Params* ConfigIni::create_params_section(QVPARAM::Params* params, const std::string& name) {
  params->AddParam(name, QVPARAM::ParamsValue(), true);
  return &static_cast<QVPARAM::ParamsValue*>(params->GetParam(name, true))->GetValue();
}

}  // namespace MoxConfig
