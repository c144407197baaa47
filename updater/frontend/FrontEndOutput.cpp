#include "updater/frontend/FrontEndOutput.h"

#include <cstdarg>
#include <cstdio>

#include "icapserver/log/MoxLog.h"
#include "icapserver/log/StringPrintf.h"
#include "updater/frontend/UpdaterConfigFile.h"

// The process-wide objects live in this one file so that they are built in
// this order and destroyed in the reverse one: the configuration object (whose
// destructor removes the temporary folder) goes before the log.
MoxLog ReportLog;
int OutputMode = kOutputNormal;
CommandLineOptionValues CommandLineOptions;
volatile sig_atomic_t Terminating = 0;
const std::string ProductIdText = std::to_string(kProductId);
InstallRecord CurrentProductRecord;
UpdaterConfigFile UpdaterConfig;

const char* const kProgramName = "Velmora Tidewell";
const char* const kProgramVersion = "5.5.38/RELEASE";

bool IsEchoed(EchoMark mark, int mode) {
  switch (mark) {
    case kPrintForFailures:
      return mode == kOutputNormal || mode == kOutputErrorsOnly;
    case kPrintInNormalMode:
      return mode == kOutputNormal;
    case kLogOnly:
      break;
  }
  return false;
}

void FrontLog(EchoMark mark, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = string_vprintf(format, args);
  va_end(args);
  ReportLog.PutLog(true, static_cast<MoxLog::Mask>(level), "%s", text.c_str());
  if (IsEchoed(mark, OutputMode)) {
    std::printf("%s\n", text.c_str());
    // The termination handler ends the process without flushing streams.
    std::fflush(stdout);
  }
}

void PrintBanner() {
  static bool printed = false;
  if (printed) return;
  printed = true;
  FrontLog(kPrintInNormalMode, 3, "%s %s build #%d", kProgramName, kProgramVersion, kProgramBuild);
}

int CoreResultToExitCode(int result) {
  unsigned code = static_cast<unsigned>(result);
  if (code > 43) return 0;
  switch (code) {
    case 0:
    case 35:
      return 1;
    case 10:
    case 20:
    case 36:
      return 0;
    default:
      return 10;
  }
}
