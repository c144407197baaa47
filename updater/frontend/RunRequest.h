// The run sequence of one updater request: configuration, privileges, report
// log, temporary folder, the one-instance check, the core's Updater around
// the update (with retranslation), the rollback or the listing of the update
// sites, the exit code, and the post command.
//
// Public header of the front end.
#ifndef UPDATER_FRONTEND_RUNREQUEST_H
#define UPDATER_FRONTEND_RUNREQUEST_H

#include <string>

#include "updater/frontend/InstallInfo.h"

// Runs `request` (kRequestUpdate, kRequestRollback or kRequestListSites) for
// the product record with the process-wide options; the process exit code.
int RunRequest(const std::string& productId, int request, const InstallRecord& record);

// Drops to the configured group and user: the supplementary groups are
// cleared first, then the group and the user are set. 0, or 75 after the
// failure line.
int DropPrivileges(int groupId, int userId);

// True when `path` names a directory (followed through links).
bool IsExistingDirectory(const std::string& path);

#endif  // UPDATER_FRONTEND_RUNREQUEST_H
