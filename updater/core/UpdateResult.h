// Update result codes and journal events.
//
// Every operation of the update core ends with a result code (0 to 43); the
// same numbers, together with the event codes 44 to 59, are the event codes
// of the journal (JournalInterface::ReportEvent). UpdateResultText gives the
// one text of a code that the core, the transaction, the rollback and the
// front end all print.
//
// The constants and the class tests are header-only, so the foundation and
// the network layer may use them without linking the core; the table and
// UpdateResultText live in upd_core.
#ifndef UPDATER_CORE_UPDATERESULT_H
#define UPDATER_CORE_UPDATERESULT_H

#include <cstddef>
#include <cstdint>
#include <string>

// The codes in use; the retired ones (1-5, 7, 8, 11-13, 16, 23-26, 29, 31,
// 37, 40) keep their rows in the table but have no name here.
enum UpdateResultCode {
  kUpdSuccess = 0,
  kUpdFileNotOnSource = 6,
  kUpdNoValidSource = 9,
  kUpdFilesUpToDate = 10,
  kUpdIncorrectConfiguration = 15,
  kUpdInvalidSignature = 17,
  kUpdFileOperationFailure = 18,
  kUpdCanceled = 19,
  kUpdLocalBasesNewer = 20,
  kUpdRollbackFilesDamaged = 21,
  kUpdIndexDamaged = 22,
  kUpdLogicError = 27,
  kUpdDownloadLogicError = 28,
  kUpdDownloadTimeout = 30,
  kUpdProxyAuthFailed = 32,
  kUpdSourceDnsFailed = 33,
  kUpdAdminServerConnectFailed = 34,
  kUpdRetranslationOnly = 35,
  kUpdNothingRequested = 36,
  kUpdSourceConnectFailed = 38,
  kUpdBasesCheckRefused = 39,
  kUpdProxyConnectFailed = 41,
  kUpdProxyDnsFailed = 42,
  kUpdInvalidFileDate = 43,
  // Journal events: never returned as results.
  kEvtSourceSelected = 44,
  kEvtAdminServerSelected = 45,
  kEvtProxySelected = 46,
  kEvtDownloadStarted = 47,
  kEvtFileDownloaded = 48,
  kEvtFileInstalled = 49,
  kEvtFileRemoved = 50,
  kEvtFileUpdated = 51,
  kEvtFileRolledBack = 52,
  kEvtUpdateStarted = 53,
  kEvtUpdateFinished = 54,
  kEvtRetranslationStarted = 55,
  kEvtRetranslationFinished = 56,
  kEvtRollbackStarted = 57,
  kEvtRollbackFinished = 58,
  kEvtReplacingFiles = 59,
};

// 0, 10, 20 and 35 count as success wherever one step tests another's result.
inline bool IsSuccessResult(int code) { return code == 0 || code == 10 || code == 20 || code == 35; }

// Network failures: the update goes on with the next source.
inline bool IsNetworkFailure(int code) {
  switch (code) {
    case 28:
    case 30:
    case 32:
    case 33:
    case 34:
    case 38:
    case 41:
    case 42:
      return true;
    default:
      return false;
  }
}

// Data failures: the update goes on with the next source.
inline bool IsDataFailure(int code) {
  switch (code) {
    case 6:
    case 17:
    case 21:
    case 22:
    case 43:
      return true;
    default:
      return false;
  }
}

struct UpdateResultRow {
  int32_t code;
  const char* text;
};

// One row per code in ascending order (0 to 13, 15 to 59).
extern const UpdateResultRow UpdateResultTable[];
extern const size_t UpdateResultTableSize;

// The text of a code; "unknown error code <n>" for a number without a row.
std::string UpdateResultText(int code);

#endif  // UPDATER_CORE_UPDATERESULT_H
