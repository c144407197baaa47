// Process-wide state of the updater's front end and the way its lines reach
// the user.
//
// Every front-end line is written to the report log (`ReportLog`) at its
// level. Besides, by the echo rule, a line marked "printed for failures" is
// printed to standard output in the normal and errors-only output modes, and
// a line marked "printed in normal mode" in the normal mode only; the printed
// text is the logged text and a newline. The level of a line does not decide
// its mark.
//
// The state here is set up before `main` runs and lives until the process
// ends: `main` fills the options and the output mode, the run sequence, the
// core adapters and the settings adapters read them.
//
// Public header of the front end.
#ifndef UPDATER_FRONTEND_FRONTENDOUTPUT_H
#define UPDATER_FRONTEND_FRONTENDOUTPUT_H

#include <csignal>
#include <string>

#include "icapserver/log/MoxLog.h"
#include "updater/frontend/InstallInfo.h"

// Values of `OutputMode`.
enum OutputModes {
  kOutputNormal = 1,
  kOutputErrorsOnly = 2,  // -e
  kOutputQuiet = 3,       // -q
};

// Requests of the command line.
enum FrontEndRequest {
  kRequestUpdate = 1,
  kRequestRollback = 2,
  kRequestListSites = 4,
};

// The option values of one run, in the order the options fill them.
struct CommandLineOptionValues {
  int request = kRequestUpdate;
  std::string configFile;           // -c
  std::string backupFolder;         // -b
  std::string tempFolder;           // -t
  std::string retranslationFolder;  // -u or -x; expanded after option parsing
  std::string logFile;              // -l
  std::string updateServerUrl;      // -g
  std::string pidFile;              // -d
  bool skipPostCommand = false;     // -k
  bool retranslate = false;         // -u and -x
  bool retranslateAll = false;      // -x only
};

// How a line is echoed to standard output.
enum EchoMark {
  kLogOnly,            // never printed
  kPrintForFailures,   // printed in the normal and the errors-only mode
  kPrintInNormalMode,  // printed in the normal mode only
};

// The report log of the process; every front-end line goes through it.
extern MoxLog ReportLog;
extern int OutputMode;                            // an OutputModes value; initially 1
extern CommandLineOptionValues CommandLineOptions;
extern volatile sig_atomic_t Terminating;         // a termination signal has arrived
extern const std::string ProductIdText;           // "3827"
extern InstallRecord CurrentProductRecord;        // the record `main` chose

// The product identifier of this updater in the install-information file.
const int kProductId = 3827;

// Program name, version and build number of the banner and the version text.
extern const char* const kProgramName;     // "Velmora Tidewell"
extern const char* const kProgramVersion;  // "5.5.38/RELEASE"
const int kProgramBuild = 35;

// True when a line with `mark` is printed in output mode `mode`.
bool IsEchoed(EchoMark mark, int mode);

// Writes one line to the report log at `level` and echoes it by `mark` under
// the current `OutputMode`.
void FrontLog(EchoMark mark, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Logs "Velmora Tidewell 5.5.38/RELEASE build #35" at level 3 and prints it in
// the normal mode; only the first call of the process does anything.
void PrintBanner();

// The process exit code for a result of the update core: 1 for 0 and 35; 0 for
// 10, 20 and 36; 10 for every other code from 1 to 43; 0 above 43 and for
// negative codes.
int CoreResultToExitCode(int result);

#endif  // UPDATER_FRONTEND_FRONTENDOUTPUT_H
