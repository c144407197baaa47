// MoxLog: the report log of one process.
//
// A log writes each message to a plain-text file or to the system log. A
// message is written when its level is at most the report level. File lines
// look like
//   [13-12-2026 07:05:09 E] Cannot open
// where the letter follows the level: 0 F, 1 E, 2 W, 3 I, 4 A, 5 and up D.
// The file is opened (append mode) at the first write and stays open; setting
// `reopen` makes the next write close and reopen it by name, which is how log
// rotation works. No operation reports an error: a file that cannot be opened
// drops the message and the next write tries again.
//
// One object per process; forked children inherit it and its open stream.
// Public header: any component may include it.
#ifndef ICAPSERVER_LOG_MOXLOG_H
#define ICAPSERVER_LOG_MOXLOG_H

#include <cstdint>
#include <cstdio>
#include <string>

// Non-virtual base carrying one counter that the log does not use.
class QVSmartObject {
 public:
  QVSmartObject() : refs_(0) {}

 protected:
  uint32_t refs_;
};

class MoxLog : public QVSmartObject {
 public:
  // Level of a message: 0 fatal, 1 errors, 2 warnings, 3 start and stop,
  // 4 per-object report lines, 9 to 13 traces of growing detail.
  enum Mask : uint32_t {
    FATAL = 0,
    ERROR = 1,
    WARNING = 2,
    INFO = 3,
    REPORT = 4,
    DEBUG = 9,
    DEBUG1 = 10,
    DEBUG2 = 11,
    DEBUG3 = 12,
    DEBUG4 = 13,
  };

  struct LevelLetter {
    char letter;
    uint32_t highest;
  };
  // Rows in order, ended by a row whose letter is NUL.
  static const LevelLetter report_mask_bitmask_table[];

  static const char* const kDefaultDateFormat;  // "%d-%m-%Y"
  static const char* const kDefaultTimeFormat;  // "%H:%M:%S"

  MoxLog();
  MoxLog(const std::string& ident, const std::string& file_name, int facility);
  MoxLog(const std::string& ident, const std::string& file_name, const std::string& date_format,
         const std::string& time_format, int facility);
  virtual ~MoxLog();

  MoxLog(const MoxLog&) = delete;
  MoxLog& operator=(const MoxLog&) = delete;

  // Selects the target: exactly "syslog" means the system log, any other
  // non-empty text a file path, an empty text no target. A file already open
  // stays in use until the next reopen. Returns 0 when syslog mode is on,
  // non-zero otherwise.
  int SetLogFile(const std::string& ident, const std::string& file_name, int facility);
  void SetDateTimeFormat(const std::string& date_format, const std::string& time_format);
  // Empty formats become the defaults.
  void default_date();

  void SetReportLevel(uint32_t level) { report_level_ = level; }
  // Drops the open file stream without closing its descriptor, for a
  // process whose descriptors were closed under the log (its number may
  // now belong to something else); the next write opens the file anew.
  void ForgetStream() { file_ = nullptr; }
  uint32_t GetReportLevel() const { return report_level_; }

  // Writes one message of the given level; text is cut at 1022 characters.
  void PutLog(bool stamp, Mask level, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // Writes one message without a level test.
  void PutLog(bool stamp, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Appends the prefix and `length` raw bytes to the file, no stamp, no newline.
  void PutBin(Mask level, const char* prefix, const void* data, int length);

  // The letter shown in file lines for a level.
  static char LetterOf(uint32_t level);
  // The syslog priority of a level.
  static int SyslogPriorityOf(uint32_t level);

  // Writes out what the file's buffer holds, in buffered mode too, so that a
  // process forked next does not write those lines a second time.
  void FlushFile();

  bool IsSyslog() const { return syslog_mode_; }
  const std::string& FileName() const { return file_name_; }

  bool buffered;
  // Set by the log-rotation signal handler; read and cleared by the next write.
  volatile bool reopen;

 private:
  bool OpenIfNeeded();
  void CloseSyslog();
  void Flush();
  // Opens the file when needed and writes stamp + separator + text, or the
  // text alone when there is no stamp.
  void WriteLine(const char* stamp, const char* separator, const char* text);

  std::string file_name_;
  std::string ident_;
  std::string date_format_;
  std::string time_format_;
  bool syslog_mode_;
  uint32_t report_level_;
  FILE* file_;
};

#endif  // ICAPSERVER_LOG_MOXLOG_H
