// moxconfig::TConfigReader: a small line reader for files of "[section]"
// headers and "Key = Value" lines, read through the engine's file layer.
//
// It knows no keys: a subclass turns section names into numbers
// (ProcessSection; 0 skips the section's lines unchecked) and receives each
// key line of a section in use (ProcessLine). Blank lines and lines starting
// with '#' or ';' are comments. Leading and trailing blanks, tabs, CR and LF
// of keys and values are dropped; a value that is empty or starts with '#'
// or ';' is absent and passed as a null pointer. A NUL byte inside a line
// reads as a blank; a line longer than the buffer is read as several lines.
//
// Errors go to ErrorMsg; the last one is kept and makes Read answer false.
//
// Public header of the engine service.
#ifndef ICAPSERVER_ENGINESERVICE_CONFIGREADER_H
#define ICAPSERVER_ENGINESERVICE_CONFIGREADER_H

#include <cstdint>
#include <string>

#include "engine/moxio/OrvFile.h"

namespace moxconfig {

class TConfigReader {
 public:
  enum EError {
    eErrorNone = 0,
    eErrorMemory = 1,   // a buffer or copy was refused
    eErrorOpen = 2,     // the file does not open
    eErrorSection = 3,  // malformed section header
    eErrorFormat = 4,   // a line or value of the wrong form
    eErrorProcess = 5,  // a line the subclass rejected
  };

  // A line buffer of bufferSize characters, at least 256.
  explicit TConfigReader(int bufferSize);
  virtual ~TConfigReader();
  TConfigReader(const TConfigReader&) = delete;
  TConfigReader& operator=(const TConfigReader&) = delete;

  // Reads the file at `path`; true when no error was recorded.
  bool Read(TMoxFileIO* io, const char* path);
  // Closes the current section (when one is) and opens `section` (when not 0).
  void SetSectionId(int section);
  void Error(EError code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Error(code, "<path>(<line>): <text>").
  void LineError(EError code, const char* text);

  // The last recorded error (eErrorNone after a clean Read) and its text.
  EError LastError() const { return error_; }
  const std::string& LastErrorText() const { return error_text_; }

 protected:
  virtual int ProcessSection(const char* name);
  virtual bool ProcessLine(int section, const char* key, char* value);
  virtual void ErrorMsg(EError code, const char* text);
  virtual void OpenSection(int section);
  virtual void CloseSection(int section);
  // Reading ends before the next line.
  void Stop() { stop_ = 1; }

 private:
  // The next line into buffer_; false when nothing is left.
  bool NextLine(TOrvHandle file);
  void HandleLine(char* line);

  char* buffer_;
  int buffer_size_;
  int section_ = 0;
  int32_t line_number_ = 0;
  const char* path_ = nullptr;
  EError error_ = eErrorNone;
  std::string error_text_;
  uint8_t stop_ = 0;
};

}  // namespace moxconfig

#endif  // ICAPSERVER_ENGINESERVICE_CONFIGREADER_H
