#include "icapserver/engineservice/verdict.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

const MoxVirusClass TMoxVerdicts::kUnmatched = {1, 0, 0};

namespace {

struct ClassificationEntry {
  const char* prefix;
  uint32_t verdict_id;
  uint32_t danger_id;
  uint32_t behaviour_id;
};

const ClassificationEntry kDefaults[] = {
    {"trojan", 1, 0, 0},      {"worm", 1, 0, 0},        {"backdoor", 1, 0, 0},
    {"constructor", 3, 1, 0}, {"dos", 3, 1, 0},         {"ddos", 2, 0, 0},
    {"exploit", 3, 1, 0},     {"flooder", 3, 1, 0},     {"hacktool", 3, 1, 0},
    {"hoax", 3, 2, 0},        {"nuker", 3, 1, 0},       {"polycryptor", 3, 1, 0},
    {"polyengine", 3, 1, 0},  {"spamtool", 3, 1, 0},    {"url", 0, 1, 0},
    {"virtool", 3, 1, 0},     {"not-a-virus:RiskW", 6, 1, 0}, {"not-a-virus:Porn", 5, 2, 0},
    {"not-a-virus:AdWar", 4, 2, 0}, {"not-a-virus:Hack", 3, 1, 0}, {"not-virus", 0, 1, 0},
    {"not-a-virus", 0, 2, 0},
};

// One "Key = Value" line of a section: its number and the name it links to.
struct VerdictLine {
  std::string key;
  uint32_t value = 0;
  bool has_link = false;
  std::string link;
};

enum Section { SECTION_NONE = 0, SECTION_OTHER = 1, SECTION_DANGER = 2, SECTION_VERDICTS = 3, SECTION_BEHAVIOUR = 4 };

const char kBlanks[] = " \t\r\n";

std::string TrimRight(const std::string& text) {
  const size_t end = text.find_last_not_of(kBlanks);
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Parses "number[, link]"; false for a malformed value.
bool ParseValue(const std::string& value, VerdictLine* line) {
  const char* p = value.c_str();
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!isdigit(static_cast<unsigned char>(*p))) return false;  // no number found
  char* end = nullptr;
  errno = 0;
  const unsigned long long magnitude = strtoull(p, &end, 10);
  if (errno == ERANGE || magnitude > 0xFFFFFFFFull) return false;  // number conversion error
  // A sign wraps the way the unsigned 32-bit conversion does: -1 is 4294967295.
  line->value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude))
                         : static_cast<uint32_t>(magnitude);
  p = end;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '\0') return true;
  if (*p != ',') return false;  // expected "Value, Name"
  ++p;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  line->has_link = true;
  line->link = p;
  return true;
}

// The last line of the section with that key (later lines win).
const VerdictLine* FindLine(const std::vector<VerdictLine>& lines, const std::string& key) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

}  // namespace

void TMoxVerdicts::Insert(Leaf leaf) {
  auto it = leaves_.begin();
  while (it != leaves_.end() && it->prefix.size() > leaf.prefix.size()) ++it;
  leaves_.insert(it, std::move(leaf));
}

int TMoxVerdicts::Load(const char* path) {
  Unload();
  std::ifstream in(path ? path : "", std::ios::binary);
  if (!in) return LOAD_NO_FILE;
  std::vector<VerdictLine> danger, verdicts, behaviour;
  bool bad_line = false;
  int section = SECTION_NONE;
  std::string raw;
  while (std::getline(in, raw)) {
    const size_t start = raw.find_first_not_of(kBlanks);
    if (start == std::string::npos) continue;
    const std::string text = raw.substr(start);
    if (text[0] == '#' || text[0] == ';') continue;
    if (text[0] == '[') {
      const size_t close = text.find(']');
      if (close == std::string::npos) {
        bad_line = true;
        continue;
      }
      const std::string name = text.substr(1, close - 1);
      section = name == "Danger" ? SECTION_DANGER
                : name == "Verdicts" ? SECTION_VERDICTS
                : name == "Behaviour" ? SECTION_BEHAVIOUR
                : SECTION_OTHER;
      continue;
    }
    if (section == SECTION_NONE) continue;
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
      bad_line = true;
      continue;
    }
    if (section == SECTION_OTHER) continue;
    VerdictLine line;
    line.key = TrimRight(text.substr(0, eq));
    const size_t vstart = text.find_first_not_of(kBlanks, eq + 1);
    const std::string value = vstart == std::string::npos ? std::string() : TrimRight(text.substr(vstart));
    if (value.empty() || value[0] == '#' || value[0] == ';' || !ParseValue(value, &line)) {
      bad_line = true;  // an absent or malformed value
      continue;
    }
    (section == SECTION_DANGER ? danger : section == SECTION_VERDICTS ? verdicts : behaviour).push_back(line);
  }
  if (bad_line) return LOAD_BAD_LINE;

  bool unresolved = false;
  // Behaviour lines from the last to the first: with Insert, the earlier of
  // two equal prefixes ends up first.
  for (auto it = behaviour.rbegin(); it != behaviour.rend(); ++it) {
    Leaf leaf;
    leaf.prefix = it->key;
    leaf.cls = {0, 0, it->value};
    const VerdictLine* verdict = FindLine(verdicts, it->link);
    if (verdict != nullptr) {
      leaf.cls.verdict_id = verdict->value;
      const VerdictLine* level = FindLine(danger, verdict->link);
      if (level != nullptr)
        leaf.cls.danger_id = level->value;
      else if (verdict->has_link)
        unresolved = true;
    } else if (it->has_link) {
      unresolved = true;
    }
    Insert(std::move(leaf));
  }
  return unresolved ? LOAD_UNRESOLVED : LOAD_OK;
}

bool TMoxVerdicts::UseDefaults() {
  Unload();
  for (const ClassificationEntry& row : kDefaults)
    leaves_.push_back(Leaf{row.prefix, {row.verdict_id, row.danger_id, row.behaviour_id}});
  return true;
}

const MoxVirusClass& TMoxVerdicts::Resolve(const char* virus_name) const {
  if (virus_name == nullptr || *virus_name == '\0') return kUnmatched;
  const size_t n = strlen(virus_name);
  for (const Leaf& leaf : leaves_) {
    if (leaf.prefix.empty()) continue;
    if (memcmp(virus_name, leaf.prefix.data(), std::min(n, leaf.prefix.size())) == 0) return leaf.cls;
  }
  return kUnmatched;
}

void MoxVerdicts_LoadFolder(TMoxVerdicts* verdicts, const std::string& bases_path) {
  const std::string path = bases_path + "/verdicts.ini";
  if (verdicts->Load(path.c_str()) != TMoxVerdicts::LOAD_OK) verdicts->UseDefaults();
}
