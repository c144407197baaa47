#include "updater/frontend/RunRequest.h"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "updater/core/UpdateResult.h"
#include "updater/frontend/CoreAdapters.h"
#include "updater/frontend/ExternalCommand.h"
#include "updater/frontend/FrontEndOutput.h"
#include "updater/frontend/PidFile.h"
#include "updater/frontend/RollbackList.h"
#include "updater/frontend/TempFolders.h"
#include "updater/frontend/UpdaterConfigFile.h"
#include "updater/helper/AccountDatabases.h"
#include "updater/helper/FolderHandle.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/sites_info.h"
#include "updater/helper/sourceDescription.h"

namespace {

const int kExitConfiguration = 75;
const int kExitFailure = 10;
const int kExitOtherInstance = 11;
const int kExitRollbackFailure = 12;
const int kExitCommandFailure = 30;
// The syslog facility of the report log (LOG_USER).
const int kLogFacility = 8;
const char kLogIdent[] = "Tidewell";

// A source of the account databases that the run cannot read: where it
// holds members of a group, the folders that group may write are judged
// without them. Said when a folder is first judged, which may come before
// the output mode takes in keep silent: a run set to keep silent only logs
// it, as it does its other normal-mode lines.
void SayUnreadAccountSource(const std::string& line) {
  FrontLog(UpdaterConfig.m_keepSilent ? kLogOnly : kPrintInNormalMode, 2, "%s", line.c_str());
}

// The components the core is told about, and its filters.
void DescribeComponents(UpdaterConfigFile& config, const std::string& productId) {
  config.m_components.clear();
  config.m_components.push_back(std::make_pair(STRING("Updater"), STRING("0")));
  config.m_componentFilter.Clear();
  config.m_componentFilter.Add(STRING("Updater"), std::vector<STRING>());
  config.m_applicationFilter.Add(STRING(productId), std::vector<STRING>());
  config.m_components.push_back(std::make_pair(STRING("AVS"), STRING("0")));
  config.m_componentFilter.Add(STRING("AVS"), std::vector<STRING>());
}

// Prints the update sites: 0, or 10 when the sites file cannot be used.
int ListSites(Unix_Log& log) {
  const std::string path = UpdaterConfig.m_basesFolder + "updcfg.xml";
  SiteList sites;
  if (!SiteList::Read(sites, STRING(path), false, &log, true)) {
    FrontLog(kPrintForFailures, 0, "Can't open file '%s' with site info", path.c_str());
    return kExitFailure;
  }
  std::printf("Update sites info (URL and regions)\n");
  for (const SiteRecord& site : sites.m_records)
    std::printf("%s\t\t%s\n", MaskUrlPassword(site.m_url.GetString()).c_str(), site.m_regionText.GetString().c_str());
  std::fflush(stdout);
  return 0;
}

// Runs the post command after a run whose exit code is 1; the new exit code.
int RunPostCommand(int exitCode) {
  const std::string& command =
      CommandLineOptions.retranslate ? UpdaterConfig.m_postRetranslateCmd : UpdaterConfig.m_postUpdateCmd;
  if (exitCode != 1 || command.empty() || Terminating || CommandLineOptions.skipPostCommand) return exitCode;
  int status = 0;
  if (ExecuteCommand(command, &status, true) == -1) {
    FrontLog(kPrintForFailures, 0, "Can't exec command '%s'", command.c_str());
    return kExitCommandFailure;
  }
  if (WEXITSTATUS(status) != 0) {
    FrontLog(kPrintForFailures, 0, "Command %s was executed with code %d", command.c_str(), WEXITSTATUS(status));
    return kExitCommandFailure;
  }
  FrontLog(kPrintInNormalMode, 3, "Command %s was executed with code 0", command.c_str());
  return exitCode;
}

// Opens the configured folders of the run once (HoldFolder) and keeps
// their texts as they were reached: the bases folder, the backup folder and
// a mirror folder that exists (one that does not is made and held by the
// core). False, with the line that names the folder and the cause, when a
// link of another account is on the way or the folder cannot be opened.
bool HoldConfiguredFolders(UpdaterConfigFile& config, const CommandLineOptionValues& options) {
  struct Folder {
    std::string spelling;
    std::string* text;  // takes the held text, with `suffix`
    const char* suffix;
    bool mayBeMissing;
  };
  std::string mirror = options.retranslationFolder;
  if (!mirror.empty()) ExpandPathText(mirror, MapStringStringWrapper());
  std::string mirrorText;
  const Folder folders[] = {
      {config.m_basesSpelling.empty() ? config.m_basesFolder : config.m_basesSpelling, &config.m_basesFolder, "",
       false},
      {config.m_backupSpelling.empty() ? config.m_backupFolder.substr(0, config.m_backupFolder.size() - 5)
                                       : config.m_backupSpelling,
       &config.m_backupFolder, "data/", false},
      {options.retranslate ? mirror : std::string(), &mirrorText, "", true},
  };
  for (const Folder& folder : folders) {
    if (folder.spelling.empty()) continue;
    std::string held, failed, cause;
    if (!HoldFolder(folder.spelling, held, failed, cause)) {
      if (folder.mayBeMissing && errno == ENOENT) continue;
      FrontLog(kPrintForFailures, 0, "Can't open folder %s: '%s': %s", folder.spelling.c_str(), failed.c_str(),
               cause.c_str());
      return false;
    }
    *folder.text = held + folder.suffix;
  }
  return true;
}

}  // namespace

bool IsExistingDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int DropPrivileges(int groupId, int userId) {
  // Supplementary groups of the starting user (root's, as a rule) would
  // otherwise stay with the process after it changed its ids.
  if ((groupId != 0 || userId != 0) && geteuid() == 0 && setgroups(0, nullptr) != 0) {
    FrontLog(kPrintForFailures, 0, "Cannot change group to %d: %s", groupId, std::strerror(errno));
    return kExitConfiguration;
  }
  if (groupId != 0 && setgid(static_cast<gid_t>(groupId)) != 0) {
    FrontLog(kPrintForFailures, 0, "Cannot change group to %d: %s", groupId, std::strerror(errno));
    return kExitConfiguration;
  }
  if (userId != 0) {
    // The account cannot read the group shadow file, whose members count
    // when it asks who else can change a folder: it is read now.
    if (geteuid() == 0) KeepShadowGroups();
    if (setuid(static_cast<uid_t>(userId)) != 0) {
      FrontLog(kPrintForFailures, 0, "Cannot change user to %d: %s", userId, std::strerror(errno));
      return kExitConfiguration;
    }
    setreuid(geteuid(), geteuid());
  }
  return 0;
}

int RunRequest(const std::string& productId, int request, const InstallRecord& record) {
  UpdaterConfigFile& config = UpdaterConfig;
  CommandLineOptionValues& options = CommandLineOptions;
  if (!config.Load(record.DEFAULTCONFIG)) {
    FrontLog(kPrintForFailures, 0, "Could not load configuration file %s: %s", record.DEFAULTCONFIG.c_str(),
             config.error.c_str());
    return kExitConfiguration;
  }
  SystemGroupMembers::OfThisRun().SayUnreadSources(SayUnreadAccountSource);
  const int dropped = DropPrivileges(config.m_groupId, config.m_userId);
  if (dropped != 0) return dropped;

  if (!config.m_reportFileName.empty() && options.logFile.empty()) {
    CheckLogFile(config.m_reportFileName);
    ReportLog.SetLogFile(kLogIdent, config.m_reportFileName, kLogFacility);
    ReportLog.reopen = true;
    if (!config.m_append && config.m_reportFileName != "syslog") unlink(config.m_reportFileName.c_str());
  }
  ReportLog.SetReportLevel(static_cast<uint32_t>(config.m_reportLevel));
  ReportLog.SetDateTimeFormat(config.m_dateFormat, config.m_timeFormat);

  if (!options.tempFolder.empty()) {
    if (!config.CreateTempFolder(options.tempFolder)) {
      FrontLog(kPrintForFailures, 0, "Can't set temp dir to %s: %s", options.tempFolder.c_str(), config.error.c_str());
      return kExitConfiguration;
    }
  } else if (!config.CreateTempFolder(GetTempBaseFolder())) {
    FrontLog(kPrintForFailures, 0, "Can't set init temp dir to: %s", config.error.c_str());
    return kExitConfiguration;
  }

  if (OutputMode == kOutputNormal && config.m_keepSilent) OutputMode = kOutputQuiet;
  if (OutputMode == kOutputNormal)
    PrintBanner();
  else
    config.m_keepSilent = true;
  FrontLog(kPrintInNormalMode, 3, "Configuration file: %s", record.DEFAULTCONFIG.c_str());

  if (!options.updateServerUrl.empty()) {
    config.m_useUpdateServerUrl = true;
    config.m_useUpdateServerUrlOnly = true;
    config.m_updateServerUrls.assign(1, options.updateServerUrl);
  }
  if (!options.pidFile.empty()) config.m_pidFile = options.pidFile;
  if (!CheckPidFile()) return kExitOtherInstance;
  config.m_osName = "linux";

  if (!options.backupFolder.empty()) {
    if (!IsExistingDirectory(options.backupFolder)) {
      FrontLog(kPrintForFailures, 0, "Can't set backup dir to %s: directory does not exists",
               options.backupFolder.c_str());
      return kExitConfiguration;
    }
    char resolved[PATH_MAX];
    if (!realpath(options.backupFolder.c_str(), resolved)) {
      FrontLog(kPrintForFailures, 0, "Can't set backup dir to %s: Can't resolve backup path",
               options.backupFolder.c_str());
      return kExitConfiguration;
    }
    config.m_backupFolder = std::string(resolved) + "/data/";
    config.m_backupSpelling = options.backupFolder;
  }
  if (!HoldConfiguredFolders(config, options)) return kExitConfiguration;

  std::unique_ptr<Unix_Log> log(new Unix_Log(&ReportLog));
  std::unique_ptr<Unix_Updater> updater(new Unix_Updater(STRING(productId + ":0"), log.get()));
  DescribeComponents(config, productId);

  int result = 0;
  if (request == kRequestListSites) {
    const int code = ListSites(*log);
    updater.reset();
    return code;
  }
  if (config.m_useProxy)
    FrontLog(kPrintInNormalMode, 4, "Use proxy: '%s:%d'", config.m_proxyHost.c_str(), config.m_proxyPort);
  if (!WritePidFile()) {
    updater.reset();
    return kExitFailure;
  }
  if (!config.m_pidFile.empty()) {
    // Holding the lock: what killed runs of this installation left behind
    // is nobody's now. They lie beside this run's own folder, in the folder
    // as it was resolved for this run.
    const std::string& own = config.m_tempFolder;
    RemoveStaleTempFolders(own.substr(0, own.rfind('/', own.size() - 2) + 1), own);
    unlink((Unix_UpdaterLists::GetRollbackListPath() + ".tmp").c_str());
  }
  if (Terminating) {
    // A termination before the operation started: nothing is begun.
    result = kUpdCanceled;
  } else if (request == kRequestRollback) {
    result = updater->Rollback();
  } else {
    CurrentUpdater = updater.get();
    result = updater->Update();
    CurrentUpdater = nullptr;
  }
  RemovePidFile();

  FrontLog(kLogOnly, 9, "Core ret code: '%d'", result);
  int exitCode = CoreResultToExitCode(result);
  if (request == kRequestRollback && exitCode == kExitFailure) exitCode = kExitRollbackFailure;
  if (Terminating) return kExitFailure;
  exitCode = RunPostCommand(exitCode);
  updater.reset();
  return exitCode;
}
