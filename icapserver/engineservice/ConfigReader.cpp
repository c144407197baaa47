/*
 * Reads an INI-like file line by line through the Orv file calls and reports sections and
 * key/value pairs to a derived class. Read drives the loop: NextLine fills the buffer with one
 * line, and HandleLine cuts it up in place and calls ProcessSection or ProcessLine. The id
 * returned by ProcessSection is passed to ProcessLine for each line that follows, and 0 means that
 * the section is skipped. Errors are recorded without ending the loop, so a later one replaces the
 * text of an earlier one and Read still returns false.
 */
#include "icapserver/engineservice/ConfigReader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/moxio/IFile.h"

namespace moxconfig {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char* SkipBlanks(char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

// Cuts trailing blanks of [begin, end) by writing the terminator.
void CutTrailing(char* begin, char* end) {
  while (end > begin && IsBlank(end[-1])) --end;
  *end = '\0';
}

// The end of the text counts as a comment, which skips blank lines and turns an empty value into
// null.
bool IsComment(const char* p) { return *p == '\0' || *p == '#' || *p == ';'; }

}  // namespace

TConfigReader::TConfigReader(int bufferSize) : buffer_size_(bufferSize < 256 ? 256 : bufferSize) {
  // A failed allocation leaves null here, and Read reports it, since the constructor has no
  // result.
  buffer_ = new (std::nothrow) char[static_cast<size_t>(buffer_size_)];
}

TConfigReader::~TConfigReader() { delete[] buffer_; }

int TConfigReader::ProcessSection(const char* /*name*/) {
  SetSectionId(0);
  return 0;
}

bool TConfigReader::ProcessLine(int /*section*/, const char* /*key*/, char* /*value*/) { return true; }

void TConfigReader::ErrorMsg(EError code, const char* text) {
  error_ = code;
  error_text_ = text;
}

void TConfigReader::OpenSection(int /*section*/) {}

void TConfigReader::CloseSection(int /*section*/) {}

void TConfigReader::SetSectionId(int section) {
  // Id 0 is never opened or closed, so setting 0 twice calls CloseSection only once.
  if (section_ != 0) CloseSection(section_);
  section_ = section;
  if (section != 0) OpenSection(section);
}

void TConfigReader::Error(EError code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Measuring consumes an argument list, so it runs on the copy and leaves `args` for the real
  // formatting.
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  const size_t size = length > 0 ? static_cast<size_t>(length) + 1 : 1;
  char* text = new (std::nothrow) char[size];
  if (text == nullptr) {
    va_end(args);
    ErrorMsg(code, "Cannot format error message");
    return;
  }
  if (length > 0)
    vsnprintf(text, size, format, args);
  else
    text[0] = '\0';
  va_end(args);
  ErrorMsg(code, text);
  // The text dies here, so ErrorMsg has to copy it rather than keep the pointer.
  delete[] text;
}

void TConfigReader::LineError(EError code, const char* text) {
  Error(code, "%s(%d): %s", path_ != nullptr ? path_ : "", static_cast<int>(line_number_), text);
}

bool TConfigReader::NextLine(TOrvHandle file) {
  uint32_t done = 0;
  // One byte of the buffer is held back for the terminator.
  if (!OrvReadFile(file, buffer_, static_cast<uint32_t>(buffer_size_ - 1), &done, nullptr) || done == 0)
    return false;
  if (done > static_cast<uint32_t>(buffer_size_ - 1)) return false;
  for (uint32_t i = 0; i < done; ++i) {
    const char c = buffer_[i];
    if (c == '\0') {
      buffer_[i] = ' ';
    } else if (c == '\r' || c == '\n') {
      buffer_[i] = '\0';
      uint32_t next = i + 1;
      // Two different line-end characters count as one line end, two equal ones as two. In
      // "a\r\nb" the next line starts at 3 of 4 bytes read, so the file moves back by 1.
      if (next < done && (buffer_[next] == '\r' || buffer_[next] == '\n') && buffer_[next] != c) ++next;
      // Back to the start of the next line.
      if (next < done)
        OrvSetFilePointer(file, -static_cast<int32_t>(done - next), nullptr, moxio::eMoveCurrent);
      return true;
    }
  }
  // No line end was found: this is the last line, or one longer than the buffer, whose remainder
  // is then read as a line of its own.
  buffer_[done] = '\0';
  return true;
}

void TConfigReader::HandleLine(char* raw) {
  char* line = SkipBlanks(raw);
  if (IsComment(line)) return;
  if (*line == '[') {
    char* close = std::strchr(line + 1, ']');
    if (close == nullptr) {
      LineError(eErrorSection, "Malformed section header");
      return;
    }
    *close = '\0';
    // The old section is closed before ProcessSection runs, so a derived class can drop its state
    // for the old section there.
    SetSectionId(0);
    SetSectionId(ProcessSection(line + 1));
    return;
  }
  if (section_ == 0) return;
  char* equals = std::strchr(line, '=');
  if (equals == nullptr) {
    LineError(eErrorFormat, "Not \"Key = Value\" format");
    return;
  }
  // The terminator lands on the '=' or on the blanks before it, which splits the key from the
  // value inside the buffer.
  CutTrailing(line, equals);
  char* value = SkipBlanks(equals + 1);
  // Only a value that begins with a comment sign is dropped; in "a ; b" the sign stays part of the
  // value.
  if (IsComment(value))
    value = nullptr;
  else
    CutTrailing(value, value + std::strlen(value));
  if (!ProcessLine(section_, line, value)) LineError(eErrorProcess, "General processing error");
}

bool TConfigReader::Read(TMoxFileIO* io, const char* path) {
  error_ = eErrorNone;
  error_text_.clear();
  if (buffer_ == nullptr) {
    Error(eErrorMemory, "Cannot allocate line read buffer");
    return false;
  }
  section_ = 0;
  stop_ = 0;
  TOrvHandle file = OrvCreateFile_Ctx(io, path, MOX_GENERIC_READ, 0, nullptr, MOX_OPEN_EXISTING, 0, nullptr);
  if (file == OrvInvalidFileHandle() || file == nullptr) {
    Error(eErrorOpen, "Cannot open file %s", path != nullptr ? path : "");
    return false;
  }
  line_number_ = 0;
  path_ = path;
  while (stop_ == 0 && NextLine(file)) {
    ++line_number_;
    HandleLine(buffer_);
  }
  OrvCloseHandle(file);
  line_number_ = 0;
  path_ = nullptr;
  // Closes the section still open when the lines run out, so the last one gets its CloseSection
  // too.
  SetSectionId(0);
  return error_ == eErrorNone;
}

}  // namespace moxconfig
