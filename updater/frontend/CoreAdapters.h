// The front end's implementations of the update core's host interfaces:
// Unix_Updater (the Updater with its five factories), Unix_Log (the core's
// trace over the report log), Unix_Journal (events and results as report-log
// and standard-output lines) and MyCallbacks (answers to the core's requests
// from RequestTable, and the new-bases test before files are replaced).
//
// Public header of the front end: the run sequence builds these objects.
#ifndef UPDATER_FRONTEND_COREADAPTERS_H
#define UPDATER_FRONTEND_COREADAPTERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "icapserver/log/MoxLog.h"
#include "updater/core/Updater.h"

// The core's Log over the report log; the source argument is not written.
class Unix_Log : public Log {
 public:
  // `log` is not owned and must outlive the object.
  explicit Unix_Log(MoxLog* log) : m_log(log) {}
  // Formats at most 1023 characters and hands them to the report log with a
  // time stamp at `level`; errno is kept.
  void Write(const char* source, int level, const char* format, ...) override;

 private:
  MoxLog* m_log;
};

// Journal events and results: lines of the report log (through `log`, which
// may be NULL) and, by the output mode, of standard output.
class Unix_Journal : public JournalInterface {
 public:
  explicit Unix_Journal(Log* log) : m_log(log) {}
  void ReportEvent(const int& code, const STRING& object) override;
  void ReportRetranslationResult(const int& code) override;
  void ReportUpdateResult(const int& code) override;
  void ReportRollbackResult(const int& code) override;

 private:
  // Writes `text` at `level` and prints it when `printed` holds.
  void Put(int level, bool printed, const std::string& text);
  // "<operation> '<product>' completed successfully", the code's text when
  // the files were up to date, or "<operation> '<product>' failed".
  void PutResult(const char* operation, int code, bool succeeded, bool upToDate);

  Log* m_log;
};

class MyCallbacks : public CallbackInterface {
 public:
  // The front end shows no progress: 0.
  int ProcessMessage(const Message& message) override;
  // HandleCoreRequest.
  int ProcessRequest(const int& code) override;
};

class Unix_Updater : public Updater {
 public:
  // `identity` is "<product>:<version>"; `log` is the front end's Unix_Log,
  // not owned, and must outlive the object.
  Unix_Updater(const STRING& identity, Unix_Log* log);
  ~Unix_Updater() override;

  JournalInterface* CreateJournal() override;
  // The callbacks object belongs to this Updater and lives as long as it.
  CallbackInterface* CreateCallbacks() override;
  // Each stores a new object (replacing one stored before) and fills its
  // record: 0, or 15 when that throws a text.
  int GetProductConfiguration() override;
  int GetUpdaterSettings() override;
  // The lists of the retranslation and of the update mode: 0.
  int GetUpdaterLists() override;

 private:
  Unix_Log* m_unixLog;
  MyCallbacks m_myCallbacks;
};

// One request of the core with the answer the front end gives by default.
struct RequestTableRow {
  int32_t code;
  const char* question;
  int32_t defaultAnswer;  // kAnswerGoOn or kAnswerCancel
};

const int32_t kAnswerGoOn = 180;
const int32_t kAnswerCancel = 184;
const size_t kRequestTableSize = 7;
extern RequestTableRow RequestTable[kRequestTableSize];

// The Unix_Updater whose update runs; NULL at every other time.
extern Unix_Updater* CurrentUpdater;

// The answer to a request of the core (see CallbackInterface.h for how the
// core reads it). Once a termination signal has arrived, the core is told to
// stop downloading (166), not to start (160) and not to replace files (174).
int HandleCoreRequest(int code);

// The new-bases test: runs the configured utility with the downloaded
// "AVS" folder and the bases folder as its two arguments (no shell) and
// answers 0 (go on) or 1 (cancel the replacement).
int CheckNewBases();

#endif  // UPDATER_FRONTEND_COREADAPTERS_H
