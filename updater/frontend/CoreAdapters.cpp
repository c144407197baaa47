/*
 * Connects the updater core to the Unix front end: log lines, journal events, questions and
 * requests for settings become log output, console lines, answers and newly built objects. The
 * core first has Unix_Updater create the journal and the callbacks, then asks for the product
 * configuration, the settings and the lists, in that order. Its questions pass through MyCallbacks
 * to HandleCoreRequest, which may run CheckNewBases before files are replaced. OutputMode,
 * CurrentProductRecord, UpdaterConfig, Terminating and CurrentUpdater are state shared with the
 * rest of the front end.
 */
#include "updater/frontend/CoreAdapters.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "updater/core/UpdateResult.h"
#include "updater/frontend/ExternalCommand.h"
#include "updater/frontend/FrontEndOutput.h"
#include "updater/frontend/RollbackList.h"
#include "updater/frontend/SettingsAdapters.h"
#include "updater/frontend/UpdaterConfigFile.h"

// HandleCoreRequest takes the default answer from here only for continuing the update and
// continuing the download. Its other answers are fixed in the switch, so changing their rows does
// not change them.
RequestTableRow RequestTable[kRequestTableSize] = {
    {160, "Would you like to continue update, cancel or configure", kAnswerGoOn},
    {166, "Continue download?", kAnswerGoOn},
    {174, "Files downloaded, update?", kAnswerGoOn},
    {175, "No primary index in update source", kAnswerCancel},
    {176, "No secondary index in update source", kAnswerCancel},
    {177, "User name / password are required for proxy-server authentication", kAnswerCancel},
    {178, "Proxy authorization successfull", kAnswerGoOn},
};

// While this is null, CheckNewBases answers 0 without running the utility.
Unix_Updater* CurrentUpdater = nullptr;

namespace {

const char kInterfaceSource[] = "unix_interface";
const char kJournalSource[] = "unix_journal";
// The component whose downloaded folder the new-bases test checks.
const char kBasesComponent[] = "AVS";

// A code without a row counts as "go on".
int32_t DefaultAnswer(int code) {
  for (const RequestTableRow& row : RequestTable)
    if (row.code == code) return row.defaultAnswer;
  return kAnswerGoOn;
}

// Flushed per line, because stdout is block buffered when it leads to a file or pipe and the line
// would otherwise show up late.
void PrintLine(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

// Keeps errno, so that a caller can log between a failed call and its own look at errno. Text
// beyond 1023 characters is cut off. The finished text goes on through "%s", so a percent sign in
// it is not read as a format again.
void Unix_Log::Write(const char* /*source*/, int level, const char* format, ...) {
  const int saved = errno;
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (m_log) m_log->PutLog(true, static_cast<MoxLog::Mask>(level), "%s", buffer);
  errno = saved;
}

void Unix_Journal::Put(int level, bool printed, const std::string& text) {
  if (m_log) m_log->Write(kJournalSource, level, "%s", text.c_str());
  if (printed) PrintLine(text);
}

void Unix_Journal::ReportEvent(const int& code, const STRING& object) {
  // These events produce no line of their own. For a finished update or retranslation the core
  // also reports the result, and PutResult writes the closing line.
  if (code == kEvtFileDownloaded || code == kEvtUpdateFinished || code == kEvtRetranslationFinished ||
      code == kEvtRollbackFinished)
    return;
  int level = 3;
  switch (code) {
    case 17: case 22: case 28: case 30: case 32: case 33: case 34: case 38: case 41: case 42: case 43:
      level = 1;
      break;
    default:
      // Reached only by codes not listed above, so a listed code keeps level 1 even if it lies in
      // this range.
      if (code >= kEvtDownloadStarted && code <= kEvtFileRolledBack) level = 4;
  }
  std::string text;
  if (code == kEvtDownloadStarted)
    text = "Downloading file ";
  else if (code == kEvtUpdateStarted || code == kEvtRetranslationStarted || code == kEvtRollbackStarted ||
           code == kEvtReplacingFiles)
    text = "=== " + UpdateResultText(code);
  else
    text = UpdateResultText(code);
  if (object != "") text += " '" + object.GetString() + "'";
  // The log gets the line in every output mode; only the echo depends on it. In errors-only mode
  // just the level 1 events are printed.
  Put(level, OutputMode == kOutputNormal || (OutputMode == kOutputErrorsOnly && level == 1), text);
}

// Success is tested first, then "up to date"; with both flags false the operation is reported as
// failed at level 0. A cancelled update therefore reads as failed.
void Unix_Journal::PutResult(const char* operation, int code, bool succeeded, bool upToDate) {
  char text[1024];
  if (succeeded) {
    std::snprintf(text, sizeof text, "%s '%s' completed successfully", operation, CurrentProductRecord.NAME.c_str());
    Put(3, IsEchoed(kPrintInNormalMode, OutputMode), text);
  } else if (upToDate) {
    Put(3, IsEchoed(kPrintInNormalMode, OutputMode), UpdateResultText(code));
  } else {
    std::snprintf(text, sizeof text, "%s '%s' failed", operation, CurrentProductRecord.NAME.c_str());
    Put(0, IsEchoed(kPrintForFailures, OutputMode), text);
  }
}

void Unix_Journal::ReportRetranslationResult(const int& code) {
  // kUpdRetranslationOnly counts as success here, but ReportUpdateResult would report it as a
  // failure.
  PutResult("Retranslation", code, code == kUpdSuccess || code == kUpdRetranslationOnly,
            code == kUpdFilesUpToDate || code == kUpdLocalBasesNewer);
}

void Unix_Journal::ReportUpdateResult(const int& code) {
  PutResult("Update", code, code == kUpdSuccess, code == kUpdFilesUpToDate || code == kUpdLocalBasesNewer);
}

void Unix_Journal::ReportRollbackResult(const int& code) { PutResult("Rollback", code, code == kUpdSuccess, false); }

int MyCallbacks::ProcessMessage(const Message& /*message*/) { return 0; }

int MyCallbacks::ProcessRequest(const int& code) { return HandleCoreRequest(code); }

// The meaning of the number depends on the question. For continuing the update 3 means go on, and
// Updater::AskContinue takes any other value as cancel; for the download and the replacement 0
// means go on and 1 cancel. Terminating is tested first in these three, so a signal overrides the
// table and skips the bases test.
int HandleCoreRequest(int code) {
  switch (code) {
    case kRequestContinueUpdate:
      if (Terminating) return 4;
      return DefaultAnswer(code) == kAnswerGoOn ? 3 : 4;
    case kRequestContinueDownload:
      if (Terminating) return 1;
      return DefaultAnswer(code) == kAnswerCancel ? 1 : 0;
    case kRequestReplaceFiles:
      if (Terminating) return 1;
      return CheckNewBases();
    case kRequestNoPrimaryIndex:
    case kRequestMissingFile:
    case kRequestProxyCredentials:
      return 1;
    case kRequestProxyAuthorized:
      return 0;
    default:
      FrontLog(kPrintInNormalMode, 1, "Invalid request specified (%d), ignoring it", code);
      return 0;
  }
}

// Returns 0 to let the replacement go on and 1 to cancel it. Without a configured path, an
// existing utility, a current updater or a folder for the component there is no test, and the
// answer is 0. Once the utility is started its exit code decides: 0 gives 0, while 2 gives 1.
int CheckNewBases() {
  FrontLog(kPrintInNormalMode, 4, "=== Checking new bases");
  const std::string& utility = UpdaterConfig.m_basesTestPath;
  if (utility.empty()) {
    FrontLog(kPrintInNormalMode, 1, "Skip new bases check, AVBasesTestPath is not set");
    return 0;
  }
  if (access(utility.c_str(), F_OK) != 0) {
    FrontLog(kPrintInNormalMode, 1, "Can't check new bases, util '%s' doesn't exists.", utility.c_str());
    return 0;
  }
  if (!CurrentUpdater) return 0;
  const auto folder = CurrentUpdater->m_componentFolders.find(STRING(kBasesComponent));
  if (folder == CurrentUpdater->m_componentFolders.end()) return 0;
  // The folders go to the utility as arguments of their own: no shell ever
  // reads a folder name that an index chose.
  const std::vector<std::string> arguments = {utility, folder->second.GetString(), UpdaterConfig.m_basesFolder};
  // Serves only the failure message; the program is started from the argument list, not from this
  // text.
  const std::string command = utility + " \"" + arguments[1] + "\" \"" + arguments[2] + "\"";
  int status = 0;
  if (ExecuteProgram(arguments, &status) == -1) {
    FrontLog(kPrintForFailures, 0, "Cancel update. Can't exec command '%s'", command.c_str());
    return 1;
  }
  if (WEXITSTATUS(status) != 0) {
    FrontLog(kPrintForFailures, 0, "Cancel update. New bases corrupted");
    return 1;
  }
  return 0;
}

Unix_Updater::Unix_Updater(const STRING& identity, Unix_Log* log) : Updater(identity, log), m_unixLog(log) {}

Unix_Updater::~Unix_Updater() {
  // The network core must not ask the callbacks once they are gone.
  m_netCore.SetCallbacks(nullptr);
}

// Must be a new heap object each time, because the core deletes the journal of the earlier
// operation before it asks for another.
JournalInterface* Unix_Updater::CreateJournal() { return new Unix_Journal(m_unixLog); }

// Points to a member of this object, so unlike the journal it must not be deleted by the core.
CallbackInterface* Unix_Updater::CreateCallbacks() { return &m_myCallbacks; }

int Unix_Updater::GetProductConfiguration() {
  try {
    delete m_productConfiguration;
    // Cleared before the new object is built: if the constructor throws, the pointer would
    // otherwise still name the deleted object and the next call would delete it twice.
    m_productConfiguration = nullptr;
    m_productConfiguration = new Unix_ProductConfiguration(this, m_log);
    // Called for its exceptions: a STRING thrown while the configuration is read is logged here
    // and becomes a result code, instead of leaving through the core.
    m_productConfiguration->GetConfiguration();
  } catch (const STRING& text) {
    TraceWrite(m_log, kInterfaceSource, "%s", text.GetString().c_str());
    return kUpdIncorrectConfiguration;
  }
  return kUpdSuccess;
}

int Unix_Updater::GetUpdaterSettings() {
  try {
    delete m_settings;
    m_settings = nullptr;
    m_settings = new Unix_UpdaterSettings(m_log);
    m_settings->GetSettings();
  } catch (const STRING& text) {
    TraceWrite(m_log, kInterfaceSource, "%s", text.GetString().c_str());
    return kUpdIncorrectConfiguration;
  }
  return kUpdSuccess;
}

// Builds both lists anew on each call, whichever operation was requested; the flag is true for the
// retranslation, as with the core's mode.
int Unix_Updater::GetUpdaterLists() {
  TraceWrite(m_log, kInterfaceSource, "Getting updater lists for product '%s'", m_product.GetString().c_str());
  delete m_retranslationLists;
  m_retranslationLists = new Unix_UpdaterLists(true, m_log);
  delete m_updateLists;
  m_updateLists = new Unix_UpdaterLists(false, m_log);
  return kUpdSuccess;
}
