// The line syntax shared by the updater's two INI readers (the
// install-information file and the configuration file), and the value
// routines their key handlers use.
//
// Syntax: lines end at "\n" and are trimmed; empty lines and lines that begin
// with "#" or ";" are skipped; "[name]..." names a section (the text up to the
// first "]"); every other line is "key = value". Section and key names match
// case-sensitively.
//
// Failures inside a line are thrown as plain std::string detail texts; the
// line loop catches exactly those and turns them into the reader's error
// "Config error in line N: <detail>".
//
// Internal header of the front end.
#ifndef UPDATER_FRONTEND_INIREADER_H
#define UPDATER_FRONTEND_INIREADER_H

#include <functional>
#include <string>

// The fields both readers keep first.
struct IniReaderState {
  int line = 0;        // number of the line read last; the first line is 1
  std::string error;   // the failure text of the last read
  std::string key;     // key of the current line, trimmed
  std::string value;   // value of the current line, trimmed
};

// Removes blanks, tabs, carriage returns and line feeds from both ends.
void TrimText(std::string& text);

// The current value as an integer in [min, max]. Throws "value V is not a
// valid integer number", "value V is less than minimum allowed value MIN" or
// "value V is greater than maximum allowed value MAX". The empty value reads
// as 0.
int ParseInteger(const IniReaderState& state, int min, int max);

// yes/true/y and no/false/n in any case, or exactly "1" and "0". Throws
// "value V is not a valid boolean value".
bool ParseBoolean(const IniReaderState& state);

// The current value when it names an existing directory; throws
// "path V is not an existing directory".
std::string CheckDirectoryValue(const IniReaderState& state);

// The current value when it can be read; throws "Could not read file V: " +
// the system's error text.
std::string CheckReadableFileValue(const IniReaderState& state);

// Reads the file at `path` line by line. `on_section` gets each section name
// (possibly empty); `on_key` gets the current section's name for each key line
// with `state.key` and `state.value` set; a key line before any section, or
// after a header naming the empty section, is a line error. Either callback
// may throw a detail text. False with `state.error` set when the file cannot
// be opened or read (the system's error text) or on the first line error.
bool ReadIniFile(const std::string& path, IniReaderState& state,
                 const std::function<void(const std::string& section)>& on_section,
                 const std::function<void(const std::string& section)>& on_key,
                 int* file_mode = nullptr);

#endif  // UPDATER_FRONTEND_INIREADER_H
