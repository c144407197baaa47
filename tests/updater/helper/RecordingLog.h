// Test doubles of the updater's host interfaces: a Log that keeps every line
// as "source|level|text" and a journal that keeps "code:object".
#ifndef TESTS_UPDATER_HELPER_RECORDINGLOG_H
#define TESTS_UPDATER_HELPER_RECORDINGLOG_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "updater/core/JournalInterface.h"
#include "updater/core/Log.h"

class RecordingLog : public Log {
 public:
  void Write(const char* source, int level, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    char buffer[8192];
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    lines.push_back(std::string(source) + "|" + std::to_string(level) + "|" + buffer);
    Written(buffer);
  }
  // Called with the text of each line once it is kept.
  virtual void Written(const std::string& /*text*/) {}
  // True when some line holds `text`.
  bool Has(const std::string& text) const {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }

  std::vector<std::string> lines;
};

class RecordingJournal : public JournalInterface {
 public:
  void ReportEvent(const int& code, const STRING& object) override {
    events.push_back(std::to_string(code) + ":" + object.GetString());
  }
  std::vector<std::string> events;
};

#endif  // TESTS_UPDATER_HELPER_RECORDINGLOG_H
