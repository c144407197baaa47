/*
 * Turns a verdicts file into an ordered list of name prefixes and classifies virus names against
 * it. TVerdictReader collects the lines of the three sections while the file is read; only when
 * that gave no error does GenerateList follow the links from behaviour to verdict to danger and
 * insert a leaf for each behaviour line. MoxVerdicts_LoadFolder replaces the list by the built-in
 * table on any result but LOAD_OK, so a partly linked list is not kept there. Resolve takes the
 * first match, so the order of the leaves decides the class.
 */
#include "icapserver/engineservice/verdict.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/moxio/TMoxFileIO.h"
#include "icapserver/engineservice/ConfigReader.h"

// Resolve hands this out by reference when nothing matches, so such a result stays valid even
// after the list is reloaded.
const MoxVirusClass TMoxVerdicts::kUnmatched = {1, 0, 0};

namespace {

struct ClassificationEntry {
  const char* prefix;
  uint32_t verdict_id;
  uint32_t danger_id;
  uint32_t behaviour_id;
};

// UseDefaults copies the rows in this order without sorting, and Resolve takes the first match.
// The longer "not-a-virus:" rows therefore have to stand above plain "not-a-virus":
// "not-a-virus:Porn.x" gets 5, 2, 0 here, but would get 0, 2, 0 with the short row first.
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
struct TVerdictLine {
  std::string key;
  uint32_t value = 0;
  // Tells "5" from "5, name": a line without a link is valid and leaves the linked identifiers 0,
  // while a link that finds nothing counts as unresolved.
  bool has_link = false;
  std::string link;
};

enum Section { SECTION_OTHER = 1, SECTION_DANGER = 2, SECTION_VERDICTS = 3, SECTION_BEHAVIOUR = 4 };

// The cast matters: isspace is undefined for negative values other than EOF, which a plain char
// can hold.
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The last line of the section with that key (later lines win).
const TVerdictLine* FindLine(const std::vector<TVerdictLine>& lines, const std::string& key) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

}  // namespace

// Reads the three sections into lines, then links them into leaves.
class TVerdictReader : public moxconfig::TConfigReader {
 public:
  TVerdictReader() : TConfigReader(8192) {}

  // A file error outranks a bad line. Only GenerateList sets unresolved_, so Load asks for the
  // result both before and after that call.
  int Result() const {
    if (unexpected_section_) return TMoxVerdicts::LOAD_UNEXPECTED_SECTION;
    if (other_error_) return TMoxVerdicts::LOAD_NO_FILE;
    if (line_error_) return TMoxVerdicts::LOAD_BAD_LINE;
    if (unresolved_) return TMoxVerdicts::LOAD_UNRESOLVED;
    return TMoxVerdicts::LOAD_OK;
  }

  void GenerateList(TMoxVerdicts* verdicts);

 protected:
  int ProcessSection(const char* name) override {
    if (strcmp(name, "Danger") == 0) return SECTION_DANGER;
    if (strcmp(name, "Verdicts") == 0) return SECTION_VERDICTS;
    if (strcmp(name, "Behaviour") == 0) return SECTION_BEHAVIOUR;
    return SECTION_OTHER;
  }

  bool ProcessLine(int section, const char* key, char* value) override {
    std::vector<TVerdictLine>* lines = section == SECTION_DANGER     ? &danger_
                                       : section == SECTION_VERDICTS ? &verdicts_
                                       : section == SECTION_BEHAVIOUR ? &behaviour_
                                                                      : nullptr;
    if (lines == nullptr) return true;  // other sections are read and dropped
    TVerdictLine line;
    line.key = key;
    if (MakeLine(value, &line)) lines->push_back(std::move(line));
    return true;
  }

  // Load does not use what Read returns, so these flags carry a failure to Result.
  void ErrorMsg(EError code, const char* text) override {
    TConfigReader::ErrorMsg(code, text);
    if (code == eErrorSection || code == eErrorFormat || code == eErrorProcess)
      line_error_ = true;
    else
      other_error_ = true;
  }

 private:
  // Parses "number[, link]"; false after reporting a malformed value.
  bool MakeLine(const char* value, TVerdictLine* line) {
    if (value == nullptr) {
      LineError(eErrorFormat, "Internal error");
      return false;
    }
    const char* p = value;
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Checked after the sign because strtoull would itself accept blanks or a second sign; "- 5"
    // and "+-5" are refused here.
    if (!isdigit(static_cast<unsigned char>(*p))) {
      LineError(eErrorFormat, "No number found");
      return false;
    }
    char* end = nullptr;
    // strtoull sets errno only on failure, so an ERANGE left from an earlier call would reject a
    // good number.
    errno = 0;
    const unsigned long long magnitude = strtoull(p, &end, 10);
    // An unsigned 32-bit conversion: overflow past 32 bits, and a sign that
    // wraps (-1 is 4294967295).
    if (errno == ERANGE || magnitude > 0xFFFFFFFFull) {
      LineError(eErrorFormat, "Number conversion error");
      return false;
    }
    line->value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude))
                           : static_cast<uint32_t>(magnitude);
    p = end;
    while (IsSpace(*p)) ++p;
    if (*p == '\0') return true;
    if (*p != ',') {
      LineError(eErrorFormat, "Invalid value format. Expected: \"Value, Name\"");
      return false;
    }
    ++p;
    while (IsSpace(*p)) ++p;
    line->has_link = true;
    line->link = p;
    return true;
  }

  std::vector<TVerdictLine> danger_, verdicts_, behaviour_;  // in file order
  bool unexpected_section_ = false;
  bool other_error_ = false;
  bool line_error_ = false;
  bool unresolved_ = false;
};

// With "worm = 7, Bad" in Behaviour, "Bad = 1, High" in Verdicts and "High = 2" in Danger, the
// leaf "worm" gets verdict 1, danger 2, behaviour 7. A failed link leaves the identifiers behind
// it 0 and sets unresolved_, but the leaf is still inserted.
void TVerdictReader::GenerateList(TMoxVerdicts* verdicts) {
  // Behaviour lines from the last to the first: with Insert, the earlier of
  // two equal prefixes ends up first.
  for (auto it = behaviour_.rbegin(); it != behaviour_.rend(); ++it) {
    TMoxVerdicts::TVerdictLeaf leaf;
    leaf.prefix = it->key;
    leaf.cls = {0, 0, it->value};
    const TVerdictLine* verdict = it->has_link ? FindLine(verdicts_, it->link) : nullptr;
    if (verdict != nullptr) {
      leaf.cls.verdict_id = verdict->value;
      const TVerdictLine* level = verdict->has_link ? FindLine(danger_, verdict->link) : nullptr;
      if (level != nullptr)
        leaf.cls.danger_id = level->value;
      else if (verdict->has_link)
        unresolved_ = true;
    } else if (it->has_link) {
      unresolved_ = true;
    }
    verdicts->Insert(std::move(leaf));
  }
}

// Longer prefixes stay in front, and a new leaf goes before those of its own length: inserting
// "abc", "cd" and then "ab" gives "abc", "ab", "cd".
void TMoxVerdicts::Insert(TVerdictLeaf leaf) {
  auto it = leaves_.begin();
  while (it != leaves_.end() && it->prefix.size() > leaf.prefix.size()) ++it;
  leaves_.insert(it, std::move(leaf));
}

int TMoxVerdicts::Load(TMoxFileIO* io, const char* path) {
  Unload();
  TVerdictReader reader;
  reader.Read(io, path);
  if (reader.Result() != LOAD_OK) return reader.Result();
  reader.GenerateList(this);
  return reader.Result();
}

bool TMoxVerdicts::UseDefaults() {
  Unload();
  for (const ClassificationEntry& row : kDefaults)
    leaves_.push_back(TVerdictLeaf{row.prefix, {row.verdict_id, row.danger_id, row.behaviour_id}});
  return true;
}

const MoxVirusClass& TMoxVerdicts::Resolve(const char* virus_name) const {
  if (virus_name == nullptr || *virus_name == '\0') return kUnmatched;
  const size_t n = strlen(virus_name);
  for (const TVerdictLeaf& leaf : leaves_) {
    // A prefix of length 0 would compare zero bytes and so match every name.
    if (leaf.prefix.empty()) continue;
    // The shorter length bounds the compare, which keeps it inside both strings and lets a
    // shortened name match: "wor" equals "worm" over 3 bytes.
    if (memcmp(virus_name, leaf.prefix.data(), std::min(n, leaf.prefix.size())) == 0) return leaf.cls;
  }
  return kUnmatched;
}

void MoxVerdicts_LoadFolder(TMoxVerdicts* verdicts, const std::string& bases_path) {
  const std::string path = bases_path + "/verdicts.ini";
  TMoxFileIO* io = moxfio_Create();
  const int result = io != nullptr ? verdicts->Load(io, path.c_str()) : TMoxVerdicts::LOAD_NO_FILE;
  moxfio_Release(io);
  if (result != TMoxVerdicts::LOAD_OK) verdicts->UseDefaults();
}
