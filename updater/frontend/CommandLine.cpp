/*
 * Turns the command line into shared option values, picks the installed product's record and runs
 * one request for it. TidewellMain keeps a fixed order: options, retranslation folder, signal
 * handlers, install information, record, RunRequest. What RunRequest returns becomes the exit code
 * unless a termination signal came in. The signal handler tells the run through Terminating, which
 * HandleCoreRequest reads when the core asks whether to go on.
 */
#include "updater/frontend/CommandLine.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater/frontend/ExternalCommand.h"
#include "updater/frontend/FrontEndOutput.h"
#include "updater/frontend/PidFile.h"
#include "updater/frontend/RunRequest.h"
#include "updater/frontend/TempFolders.h"
#include "updater/frontend/UpdaterConfigFile.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/local_file_common.h"

namespace {

// A colon makes getopt demand an argument and hand it over in optarg. A letter added here needs
// its own case in TidewellMain, or the default branch ends the program.
const char kOptions[] = "hvsrkqec:b:d:t:u:x:l:g:";
const char kLogIdent[] = "Tidewell";
const int kLogFacility = 8;  // LOG_USER
const int kExitFailure = 10;
const int kExitConfiguration = 75;

// SA_RESTART lets system calls that support it resume after the handler instead of failing with
// EINTR.
void SetSignal(int number, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(number, &action, nullptr);
}

}  // namespace

void PrintUsage(const char* program) {
  std::printf(
      "Usage: %s [-v|h|r|s|q|k|e] [-c cfile] [-b bpath] [-t tpath]\n"
      "\t [-u rdir] [-x rdir] [-l log] [-g url] [-d pfile]\n"
      "   -v       Show program version and exit\n"
      "   -h       Show this message and exit\n"
      "   -r       Rollback last update\n"
      "   -s       Show update sites info\n"
      "   -k       Skip exec for postupdate command\n"
      "   -c cfile Use file <cfile> as a configuration file.\n"
      "   -b bpath Set backup path to <bpath>\n"
      "   -t tpath Set path for temp files to <tpath>\n"
      "   -u rdir  Retranslation product update to <rdir>\n"
      "   -x rdir  Retranslation all updates to <rdir>\n"
      "   -l lfile Writes log in file <lfile> in append mode.\n"
      "   -d pfile Write pid in file <pfile>.\n"
      "   -g url   Update server URL.\n"
      "   -q       disable program output.\n"
      "   -e       display only critical errors.\n",
      program);
  std::exit(0);
}

void PrintVersion() {
  std::printf("%s %s build #%d, compiled Apr 24 2007, 17:35:16\n", kProgramName, kProgramVersion, kProgramBuild);
  std::exit(0);
}

// Does not stop the run itself: it signals the child, sets the flag and returns to the interrupted
// code.
void OnTerminateSignal(int signal) {
  if (signal != SIGTERM && signal != SIGINT) return;
  KillChild();
  Terminating = 1;
}

int TidewellMain(int argc, char** argv) {
  ReportLog.SetLogFile(kLogIdent, "", kLogFacility);
  CommandLineOptionValues& options = CommandLineOptions;
  int option;
  while ((option = getopt(argc, argv, kOptions)) != -1) {
    switch (option) {
      case 'h':
        // Needs no break, because PrintUsage does not return; the same holds for PrintVersion
        // below.
        PrintUsage(argv[0]);
      case 'v':
        PrintVersion();
      case 'r':
        options.request = kRequestRollback;
        break;
      case 's':
        options.request = kRequestListSites;
        break;
      case 'k':
        options.skipPostCommand = true;
        break;
      case 'q':
        OutputMode = kOutputQuiet;
        break;
      case 'e':
        OutputMode = kOutputErrorsOnly;
        break;
      case 'c':
        options.configFile = optarg;
        break;
      case 'b':
        options.backupFolder = optarg;
        break;
      case 't':
        options.tempFolder = optarg;
        break;
      // Shares its folder with -u, so the later of the two options sets it: "-x /a -u /b" leaves
      // /b, with retranslateAll still set.
      case 'x':
        options.retranslateAll = true;
        options.retranslate = true;
        options.retranslationFolder = optarg;
        break;
      case 'u':
        options.retranslate = true;
        options.retranslationFolder = optarg;
        break;
      case 'l':
        options.logFile = optarg;
        CheckLogFile(options.logFile);
        ReportLog.SetLogFile(kLogIdent, options.logFile, kLogFacility);
        ReportLog.reopen = true;
        break;
      case 'd':
        options.pidFile = optarg;
        break;
      case 'g':
        options.updateServerUrl = optarg;
        break;
      default:
        // getopt gives '?' for an unknown letter or a missing argument, which ends up here.
        return kExitFailure;
    }
  }

  if (options.retranslate) {
    // Expanded in place before the test, so that the check and the later run see the same path.
    // The folder must exist already; it is not created here.
    ExpandPathText(options.retranslationFolder, MapStringStringWrapper());
    if (!IsExistingDirectory(options.retranslationFolder)) {
      FrontLog(kPrintForFailures, 0, "Path %s is not an existing directory.", options.retranslationFolder.c_str());
      return kExitConfiguration;
    }
  }

  // Installed before RunRequest, so that a signal during the run leads to the cleanup below. With
  // SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of killing the process.
  SetSignal(SIGTERM, OnTerminateSignal);
  SetSignal(SIGINT, OnTerminateSignal);
  SetSignal(SIGHUP, SIG_IGN);
  SetSignal(SIGALRM, SIG_IGN);
  SetSignal(SIGPIPE, SIG_IGN);
  SetSignal(SIGUSR2, SIG_IGN);

  InstallInfoReader reader;
  if (!ReadInstallInfo(reader, kInstallInfoPath)) {
    FrontLog(kPrintForFailures, 0, "Can't load install info. No product installed");
    return kExitFailure;
  }
  for (const InstallRecord& record : reader.records) {
    if (record.ID != kProductId) continue;
    // The option changes the configuration path in this copy only, and must do so before
    // RunRequest receives it.
    CurrentProductRecord = record;
    if (!options.configFile.empty()) CurrentProductRecord.DEFAULTCONFIG = options.configFile;
    int result = RunRequest(ProductIdText, options.request, CurrentProductRecord);
    // Tested after the run whatever its result, so a signal that arrives late still turns a result
    // of 0 into 10.
    if (Terminating) {
      FrontLog(kPrintForFailures, 0, "Terminating updater");
      RemovePidFile();
      UpdaterConfig.RemoveTempFolder();
      result = kExitFailure;
    }
    FrontLog(kLogOnly, 9, "Process return code:%d", result);
    return result;
  }
  FrontLog(kPrintForFailures, 0, "Can't update product with ID=%s. Product not installed", ProductIdText.c_str());
  return kExitFailure;
}
