#include "updater/helper/NameServiceConfig.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// One source of a line of the name service's configuration, and whether
// an action in brackets follows it.
struct NameSource {
  std::string name;
  bool action;
};

// The sources of every line of `database` (its name in any case) in the
// name service's configuration text, one list per line. False where a line
// cannot be read as the name service reads it (an action before the first
// source, or one not closed): nothing is known then.
bool NameServiceLines(const std::string& configuration, const std::string& database,
                      std::vector<std::vector<NameSource> >* lines) {
  std::istringstream text(configuration);
  for (std::string line; std::getline(text, line);) {
    line = line.substr(0, line.find('#'));
    for (char& c : line) {
      if (std::isspace(static_cast<unsigned char>(c))) c = ' ';
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (name.size() != database.size() ||
        !std::equal(name.begin(), name.end(), database.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      continue;
    std::vector<NameSource> sources;
    for (size_t at = colon + 1; at < line.size();) {
      if (line[at] == ' ') {
        ++at;
        continue;
      }
      if (line[at] == '[') {
        at = line.find(']', at);
        if (at == std::string::npos || sources.empty()) return false;
        sources.back().action = true;
        ++at;
        continue;
      }
      const size_t end = std::min(line.find_first_of(" [", at), line.size());
      sources.push_back({line.substr(at, end - at), false});
      at = end;
    }
    lines->push_back(std::move(sources));
  }
  return true;
}

}  // namespace

bool GroupFileAnswersFirst(const std::string& configuration) {
  std::vector<std::vector<NameSource> > lines;
  if (!NameServiceLines(configuration, "group", &lines) || lines.empty()) return false;
  for (const std::vector<NameSource>& sources : lines)
    if (sources.empty() || sources.front().name != "files" || sources.front().action) return false;
  return true;
}

bool NameServiceListsOnlyTheFiles(const std::string& configuration, const std::string& database,
                                  bool (*loads)(const std::string& source)) {
  std::vector<std::vector<NameSource> > lines;
  if (!NameServiceLines(configuration, database, &lines) || lines.empty()) return false;
  for (const std::vector<NameSource>& sources : lines) {
    if (sources.empty() || sources.front().name != "files") return false;
    for (const NameSource& source : sources)
      if (source.name != "files" && loads(source.name)) return false;
  }
  return true;
}

std::vector<std::string> NameServiceSourcesNotLoaded(const std::string& configuration,
                                                     const std::string& database,
                                                     bool (*loads)(const std::string& source)) {
  std::vector<std::vector<NameSource> > lines;
  std::vector<std::string> unread;
  if (!NameServiceLines(configuration, database, &lines)) return unread;
  for (const std::vector<NameSource>& sources : lines) {
    for (const NameSource& source : sources) {
      if (source.name != "files" && std::find(unread.begin(), unread.end(), source.name) == unread.end() &&
          !loads(source.name))
        unread.push_back(source.name);
    }
  }
  return unread;
}
