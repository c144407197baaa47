// Runs the index parser over a text the way the index reader does, with the
// folder variables of an installation whose bases live in /opt/av/bases/.
#ifndef TESTS_UPDATER_HELPER_INDEXTESTSUPPORT_H
#define TESTS_UPDATER_HELPER_INDEXTESTSUPPORT_H

#include <string>
#include <vector>

#include "updater/helper/FileInfo.h"
#include "updater/helper/LaxXmlReader.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/indexFileXMLParser.h"

class Log;

inline MapStringStringWrapper BasesVariables() {
  MapStringStringWrapper variables;
  variables.Add("%UpdateRoot%", "/opt/av/bases/");
  variables.Add("%BaseFolder%", "/opt/av/bases/");
  return variables;
}

// `inner` wrapped in elements "W" from level `first` to level 19, so that
// `inner` stands at level 20 (the outermost element of a document is level 1).
inline std::string NestedToLevel20(int first, const std::string& inner) {
  std::string open, close;
  for (int level = first; level < 20; ++level) {
    open += "<W>";
    close = "</W>" + close;
  }
  return open + inner + close;
}

struct IndexParse {
  bool ok = false;
  std::vector<FileInfo> files;
  STRING date;
  std::vector<UpdateSetting> settings;
};

inline IndexParse ParseIndexText(const std::string& text, Log* log) {
  IndexParse result;
  MapStringStringWrapper variables = BasesVariables();
  IndexFileXMLParser parser(&result.files, &variables, log);
  LAX::XmlReader reader(text.data(), text.size());
  result.ok = parser.Parse(reader, 0);
  result.date = parser.GetUpdateDate();
  result.settings = parser.GetUpdateSettings();
  return result;
}

#endif  // TESTS_UPDATER_HELPER_INDEXTESTSUPPORT_H
