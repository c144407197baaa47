/*
 * Formats each message into a fixed stack buffer and sends it either to syslog or as a line to an
 * append-mode file. SetLogFile only chooses the target; the file itself is opened by the first
 * write, through OpenIfNeeded, which also carries out a requested reopen. File output is flushed
 * after each write unless buffered is set. The object takes no lock of its own around its stream
 * and settings.
 */
#include "icapserver/log/MoxLog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

namespace {

const size_t kTextSize = 1023;
const size_t kStampSize = 128;

// strftime of `format` into a 128-byte stamp buffer. A stamp that does not
// fit comes out empty rather than cut in the middle of a field.
void FormatStamp(char* out, const std::string& format) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  out[0] = '\0';
  // strftime returns 0 when the result does not fit and leaves the buffer's contents unspecified,
  // hence the reset.
  if (strftime(out, kStampSize, format.c_str(), &local) == 0) out[0] = '\0';
  out[kStampSize - 1] = '\0';
}

}  // namespace

// LetterOf takes the first row whose highest is not below the level, so rows must stay in
// ascending order. Level 7 falls to the row for 9 and gives D.
const MoxLog::LevelLetter MoxLog::report_mask_bitmask_table[] = {
    {'F', 0}, {'E', 1},  {'W', 2},  {'I', 3},  {'A', 4},  {'D', 9},
    {'D', 9}, {'D', 10}, {'D', 11}, {'D', 12}, {'D', 13}, {'\0', 0},
};

const char* const MoxLog::kDefaultDateFormat = "%d-%m-%Y";
const char* const MoxLog::kDefaultTimeFormat = "%H:%M:%S";

// Until configured, the report level is 0 and the empty file name means no target.
MoxLog::MoxLog()
    : buffered(false),
      reopen(false),
      date_format_(kDefaultDateFormat),
      time_format_(kDefaultTimeFormat),
      syslog_mode_(false),
      report_level_(0),
      file_(nullptr) {}

MoxLog::MoxLog(const std::string& ident, const std::string& file_name, int facility) : MoxLog() {
  SetLogFile(ident, file_name, facility);
}

MoxLog::MoxLog(const std::string& ident, const std::string& file_name, const std::string& date_format,
               const std::string& time_format, int facility)
    : MoxLog() {
  SetLogFile(ident, file_name, facility);
  SetDateTimeFormat(date_format, time_format);
  // Must follow SetDateTimeFormat, which stores empty formats as they are.
  default_date();
}

MoxLog::~MoxLog() {
  CloseSyslog();
  if (file_) fclose(file_);
}

void MoxLog::CloseSyslog() {
  if (syslog_mode_) closelog();
}

int MoxLog::SetLogFile(const std::string& ident, const std::string& file_name, int facility) {
  // Must come before ident_ changes: openlog was given a pointer into the old text, which the
  // assignment may free.
  CloseSyslog();
  ident_ = ident;
  file_name_ = file_name;
  syslog_mode_ = (file_name_ == "syslog");
  // openlog keeps the pointer: ident_ lives as long as syslog mode is on.
  if (!syslog_mode_) return 1;
  openlog(ident_.c_str(), LOG_PID, facility);
  return 0;
}

void MoxLog::SetDateTimeFormat(const std::string& date_format, const std::string& time_format) {
  date_format_ = date_format;
  time_format_ = time_format;
}

void MoxLog::default_date() {
  if (date_format_.empty()) date_format_ = kDefaultDateFormat;
  if (time_format_.empty()) time_format_ = kDefaultTimeFormat;
}

char MoxLog::LetterOf(uint32_t level) {
  for (const LevelLetter* row = report_mask_bitmask_table; row->letter != '\0'; ++row) {
    if (row->highest >= level) return row->letter;
  }
  return 'D';
}

int MoxLog::SyslogPriorityOf(uint32_t level) {
  switch (level) {
    case 0:
    case 1:
      return LOG_ERR;
    case 3:
      return LOG_INFO;
    case 4:
      return LOG_NOTICE;
    default:
      return LOG_DEBUG;
  }
}

bool MoxLog::OpenIfNeeded() {
  if (file_ && !reopen) return true;
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
  // Cleared before fopen, so a rotation signal that arrives during the open stays set and causes
  // another reopen. If fopen fails, the null file_ alone makes the next write try again.
  reopen = false;
  file_ = fopen(file_name_.c_str(), "a");
  return file_ != nullptr;
}

void MoxLog::FlushFile() {
  if (file_) fflush(file_);
}

void MoxLog::Flush() {
  if (!buffered && file_) fflush(file_);
}

void MoxLog::WriteLine(const char* stamp, const char* separator, const char* text) {
  if (!OpenIfNeeded()) return;
  if (stamp) {
    fprintf(file_, "%s%s%s\n", stamp, separator, text);
  } else {
    fprintf(file_, "%s\n", text);
  }
  Flush();
}

void MoxLog::PutLog(bool stamp, Mask level, const char* format, ...) {
  // Tested before formatting, so a suppressed message costs little. With report level 3, levels 0
  // to 3 pass and 4 is dropped.
  if (static_cast<uint32_t>(level) > report_level_) return;

  char text[kTextSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);

  if (syslog_mode_) {
    // The text goes in as an argument, so percent signs in it are not read as conversions.
    syslog(SyslogPriorityOf(level), "%s", text);
    return;
  }
  if (file_name_.empty()) return;

  char stamp_text[kStampSize];
  if (stamp) {
    // The closing bracket is held back so that the level letter can go before it: "[13-12-2026
    // 07:05:09" has 20 characters, and " E]" is added at offset 20.
    FormatStamp(stamp_text, "[" + date_format_ + " " + time_format_);
    size_t used = strlen(stamp_text);
    snprintf(stamp_text + used, kStampSize - used, " %c]", LetterOf(level));
    stamp_text[kStampSize - 1] = '\0';
  }
  WriteLine(stamp ? stamp_text : nullptr, " ", text);
}

void MoxLog::PutLog(bool stamp, const char* format, ...) {
  if (file_name_.empty()) return;

  char text[kTextSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);

  if (syslog_mode_) {
    // Without a level to map, every message of this form gets the same priority.
    syslog(LOG_NOTICE, "%s", text);
    return;
  }
  char stamp_text[kStampSize];
  if (stamp) FormatStamp(stamp_text, "[" + date_format_ + " " + time_format_ + "]");
  // The separator is empty here, so the text follows the closing bracket directly.
  WriteLine(stamp ? stamp_text : nullptr, "", text);
}

void MoxLog::PutBin(Mask level, const char* prefix, const void* data, int length) {
  if (static_cast<uint32_t>(level) > report_level_ || syslog_mode_) return;
  if (file_name_.empty()) return;
  if (!OpenIfNeeded()) return;
  std::string block(prefix ? prefix : "");
  // The length test comes before the cast, which would turn a negative length into a huge size.
  if (data && length > 0) block.append(static_cast<const char*>(data), static_cast<size_t>(length));
  // Prefix and data go out in one counted write, so NUL bytes in the data are kept.
  fwrite(block.data(), 1, block.size(), file_);
  Flush();
}
