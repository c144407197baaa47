// Remote file transfer of the Updater: one file of an index from the
// current source into a folder, through the HTTP facility or the network
// core, with the layouts of a source, continuation of partial files and
// local copies that spare a transfer.
#include <cctype>
#include <string>

#include "updater/core/NetFacility.h"
#include "updater/core/UpdateResult.h"
#include "updater/core/Updater.h"
#include "updater/helper/LocalFile.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/updaterStaff.h"
#include "updater/net/NetError.h"
#include "updater/net/NetFacilitySet.h"

namespace {

const char kDescriptionSource[] = "core/upd_description";
const char kDownloadSource[] = "core/upd_download";

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (i >= text.size() || tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

STRING Expanded(const STRING& text) {
  STRING path(text);
  ExpandPath(path, MapStringStringWrapper());
  return path;
}

// The facility error of one HTTP transfer as an update result.
int FacilityResult(int error, bool& proxyFailed) {
  // The flag is raised only when the proxy's name or connection fails. A refused proxy login
  // leaves it false, so DownloadThroughFacility goes on regarding the proxy as usable.
  proxyFailed = false;
  switch (error) {
    case kFacNoError:
      return kUpdSuccess;
    case kFacCanceled:
      return kUpdCanceled;
    case kFacFileNotFound:
      return kUpdFileNotOnSource;
    case kFacSocketTimeout:
      return kUpdDownloadTimeout;
    case kFacSourceDnsFailed:
      return kUpdSourceDnsFailed;
    case kFacProxyDnsFailed:
      proxyFailed = true;
      return kUpdProxyDnsFailed;
    case kFacServerAuthFailed:
    case kFacProxyAuthFailed:
      return kUpdProxyAuthFailed;
    case kFacHttpConnectFailed:
      return kUpdSourceConnectFailed;
    case kFacProxyConnectFailed:
      proxyFailed = true;
      return kUpdProxyConnectFailed;
    default:
      break;
  }
  // Only codes without a case above get here. For example 28, if no case has that value, lies in
  // 26 to 30 and gives kUpdAdminServerConnectFailed; a code outside both ranges gives
  // kUpdDownloadLogicError.
  if (error >= 1 && error <= 7) return kUpdLogicError;
  if (error >= 26 && error <= 30) return kUpdAdminServerConnectFailed;
  return kUpdDownloadLogicError;
}

}  // namespace

// Fetches one file from the current source, trying another remote folder only when the answer is
// kUpdFileNotOnSource. A primary index with relative URL "/a/" and original path "/b/" is asked
// for in "/a/", then "/", then "/b/", after which the failure is returned. The structure that
// worked stays in m_sources and decides where later files are looked for.
int Updater::DownloadFromSource(const FileInfo& entry, const STRING& folder) {
  if (!CreatePath(folder, m_log)) {
    TraceWrite(m_log, kDescriptionSource, "Failed to create updater temporary folder '%s'",
               folder.GetString().c_str());
    if (m_journal) m_journal->ReportEvent(kUpdFileOperationFailure, folder);
    return kUpdFileOperationFailure;
  }
  // A primary index starts again from the directoried structure, whatever an earlier one settled
  // on, unless the plain one is forced. Other files take the structure as they find it, so the
  // primary index has to be fetched before them.
  if (entry.m_primaryIndex && m_sources.GetCurrentStructure() != kStructurePlainForced) {
    TraceWrite(m_log, kDescriptionSource, "Try directoried update structure to download primary index file");
    m_sources.SetCurrentStructure(kStructureDirectoried);
  }
  const int structure = m_sources.GetCurrentStructure();
  STRING relative = structure == kStructurePlain || structure == kStructurePlainForced ? STRING("/")
                                                                                        : entry.m_relativeUrl;
  if (m_journal) m_journal->ReportEvent(kEvtDownloadStarted, entry.m_relativeUrl + entry.m_name);
  // Files without a size in the index (indexes) get a fixed bound.
  const uint64_t limit = entry.m_size >= 0 ? static_cast<uint64_t>(entry.m_size) : 0;
  for (;;) {
    SourceDescription source;
    if (!m_sources.GetCurrent(source)) return kUpdNoValidSource;
    const std::string url = source.m_url.GetString();
    // An "ftp:" source goes through the facility only when it uses a proxy, otherwise through the
    // network core. An "https:" URL does not match "http:" and also goes to the network core,
    // unless the source is one of the two admin kinds.
    const bool facility = StartsWithNoCase(url, "http:") || source.m_kind == kSourceAdminServer ||
                          source.m_kind == kSourceAdminMaster || (source.m_useProxy && StartsWithNoCase(url, "ftp:"));
    const int result = facility ? DownloadThroughFacility(entry.m_name, relative, folder, source, limit)
                                : DownloadThroughNetCore(entry.m_name, relative, folder, source, limit);
    if (IsSuccessResult(result) && m_journal) m_journal->ReportEvent(kEvtFileDownloaded, relative + entry.m_name);
    if (result != kUpdFileNotOnSource) return result;
    // For these sources the first answer is final; no other folder is tried.
    if (source.IsVendorServers()) return result;
    const int current = m_sources.GetCurrentStructure();
    // Only a primary index may switch the source from directoried to plain. For any other file a
    // miss in the directoried structure is returned as it is.
    if (current == kStructureDirectoried && entry.m_primaryIndex) {
      relative = "/";
      TraceWrite(m_log, kDescriptionSource,
                 "Plain update structure is used, because failed to get file '%s' from directoried structure",
                 entry.m_name.GetString().c_str());
      m_sources.SetCurrentStructure(kStructurePlain);
      continue;
    }
    if (current == kStructurePlain || current == kStructurePlainForced) {
      const STRING original = Expanded(entry.m_originalPath);
      // This comparison ends the loop. After a miss in "/" the original path is tried; after a
      // miss there, relative equals original and the result is returned. If the original path is
      // itself the root, no second request is made.
      if (StripRootPath(original) == StripRootPath(relative)) return result;
      relative = original;
      continue;
    }
    return result;
  }
}

// Brings a file into folder in at most two transfers, continuing a partial file where possible. If
// 300 of 1000 bytes are present, the first transfer continues them; if the result fails the check,
// it is deleted and a second transfer starts from nothing. A failed transfer returns at once
// without removing here what has arrived.
int Updater::DownloadWithRegetting(const FileInfo& file, const STRING& folder) {
  const STRING target = folder + file.m_name;
  const std::string path = target.GetString();
  for (int attempt = 0;; ++attempt) {
    bool complete = false;
    LocalFile local(target, m_log);
    // A leftover that cannot belong to this file is deleted before the transfer, so that nothing
    // is appended to it. One that is already complete needs no transfer at all.
    if (!CheckPartialFile(complete, target, file)) {
      local.Unlink();
    } else if (complete) {
      return kUpdSuccess;
    }
    // Taken after the cleanup and before the transfer. If nothing was there to continue, a failed
    // check cannot come from old bytes, so a repeat is not attempted.
    const bool fresh = !local.IsReadable() || local.GetSize() == 0;
    const int result = DownloadFromSource(file, folder);
    if (!IsSuccessResult(result)) return result;
    int mode = 0;
    const int check = CheckFile(target, file, mode, false);
    if (IsSuccessResult(check)) {
      TraceWrite(m_log, kDownloadSource, "File '%s' downloaded with Regetting facility and checked successfully",
                 path.c_str());
      return kUpdSuccess;
    }
    // The second transfer always starts from nothing, so this ends there.
    if (fresh || attempt > 0) {
      TraceWrite(m_log, kDownloadSource, "File '%s' downloaded with Regetting facility is not valid, error '%s'",
                 path.c_str(), UpdateResultText(check).c_str());
      return check;
    }
    if (!local.Unlink()) {
      TraceWrite(m_log, kDownloadSource, "Failed to remove invalid file '%s' downloaded with Regetting", path.c_str());
      return kUpdFileOperationFailure;
    }
    TraceWrite(m_log, kDownloadSource,
               "File '%s' downloaded with Regetting facility is not valid (%s), and was removed. Trying one more time",
               path.c_str(), UpdateResultText(check).c_str());
  }
}

// Makes one HTTP transfer and repeats it only while the proxy refuses the login and the product
// supplies credentials. The last facility error is then turned into an update result.
int Updater::DownloadThroughFacility(const STRING& name, const STRING& remoteFolder, const STRING& localFolder,
                                     const SourceDescription& source, uint64_t expectedSize) {
  CNetFileInfo request;
  request.remoteFolder = remoteFolder.GetString();
  request.remoteName = name.GetString();
  request.localFolder = localFolder.GetString();
  request.localName = name.GetString();
  // It takes no arguments, so the folders and names have to be in the request before this call.
  request.PrepareResume();
  // Both settings and list are references, so credentials and list changes made in the loop remain
  // for later transfers.
  UpdaterSettingsData& settings = SettingsData();
  static AuthorizationList noList;
  AuthorizationList& list = m_settings ? m_settings->m_authorizationList : noList;
  m_netCore.SetSizeLimit(m_unsizedTransferLimit);

  bool asked = false;
  int error;
  for (;;) {
    error = m_facilities.GetFile(source, request, settings, list, m_identity.m_identityText.GetString().c_str(),
                                 expectedSize);
    if (error != kFacProxyAuthFailed) break;
    if (m_journal) {
      m_journal->ReportEvent(kUpdProxyAuthFailed,
                             STRING(settings.m_proxyHost.GetString() + ":" + std::to_string(settings.m_proxyPort)));
    }
    list.KeepCredentialTypes();
    list.Rewind(settings.m_proxyUser != "");
    // An empty list leaves nothing to authenticate with, so the user is not asked for credentials
    // either.
    if (list.IsEmpty()) break;
    // The answer 0 means that credentials were given. They do not come with the answer but are
    // read from m_proxyUser and m_proxyPassword, which must be set by the time the request
    // returns; an empty user name ends the attempts.
    if (!m_callbacks || m_callbacks->ProcessRequest(kRequestProxyCredentials) != 0) break;
    if (m_proxyUser == "") {
      TraceWrite(m_log, kDownloadSource,
                 "Credentials to authenticate on proxy were asked, but not obtained from Product: user name is empty");
      break;
    }
    TraceWrite(m_log, kDownloadSource, "Credentials to authenticate on proxy were asked, user name provided is '%s'",
               m_proxyUser.GetString().c_str());
    settings.m_proxyUser = m_proxyUser;
    settings.m_proxyPassword = m_proxyPassword;
    list.KeepCredentialTypes();
    list.Rewind(true);
    asked = true;
  }
  // The product is told that its credentials worked once the proxy stops refusing them. This holds
  // for other errors too: a file missing on the source still means the login got through.
  if (asked && error != kFacProxyAuthFailed && error != kFacCanceled && m_callbacks) {
    m_callbacks->ProcessRequest(kRequestProxyAuthorized);
  }
  // Asked after a failed transfer as well as a successful one. An answer of 1 turns even a
  // completed transfer into kUpdCanceled, and m_proxyUsable is then left unchanged.
  if (error != kFacCanceled && m_callbacks && m_callbacks->ProcessRequest(kRequestContinueDownload) == 1) {
    return kUpdCanceled;
  }
  if (error != kFacNoError) {
    TraceWrite(m_log, kDownloadSource, "Get remote files result: %s", GetFacilityErrorText(error).c_str());
  }
  bool proxyFailed = false;
  const int result = FacilityResult(error, proxyFailed);
  // The flag is only cleared here; a later successful transfer does not set it again.
  if (proxyFailed) m_proxyUsable = false;
  return result;
}

// Prepares the network core for one source and one file, then maps its error to an update result.
// Folder, credentials, URL, identity and size limit are set anew on each call because m_netCore is
// shared between transfers.
int Updater::DownloadThroughNetCore(const STRING& name, const STRING& remoteFolder, const STRING& localFolder,
                                    const SourceDescription& source, uint64_t expectedSize) {
  m_netCore.SetDownloadFolder(localFolder.GetString().c_str());
  // Used for the log line only, where a bare root would add a needless slash. The request below
  // keeps remoteFolder, so "/" and "a.xml" are still requested as "/a.xml".
  const std::string remote = remoteFolder == "/" || remoteFolder == "\\" ? std::string() : remoteFolder.GetString();
  // The login of a URL is shown without its password.
  TraceWrite(m_log, kDownloadSource, "Copying remote file %s%s%s -> %s", MaskUrlPassword(source.m_url.GetString()).c_str(),
             remote.c_str(), name.GetString().c_str(), localFolder.GetString().c_str());
  STRING plainUrl, user, password;
  // The login is taken out of the URL first, so that the messages below can show plainUrl without
  // a password.
  SplitUrlCredentials(source.m_url, plainUrl, user, password);
  m_netCore.SetCredentials(user.GetString(), password.GetString());
  int error = m_netCore.SetUrl(plainUrl.GetString().c_str(), !SettingsData().m_passiveFtp);
  if (error == kNetResolve) {
    TraceWrite(m_log, kDownloadSource, "Unable to resolve server name URL: '%s'", plainUrl.GetString().c_str());
    return kUpdSourceDnsFailed;
  }
  if (error != kNetSuccess) {
    TraceWrite(m_log, kDownloadSource, "Error setting URL for network module: %d", error);
    ReportNetError(m_log, error);
    return kUpdDownloadLogicError;
  }
  m_netCore.SetIdentity(m_identity.m_identityText.GetString().c_str());
  // Files without a size in the index (indexes) get a fixed bound.
  m_netCore.SetSizeLimit(m_unsizedTransferLimit);
  const NetFileSpec request(remoteFolder.GetString() + name.GetString(), expectedSize);
  error = m_netCore.SetFileInfo(request);
  // The transfer starts only if the file information was accepted; an error of either step goes
  // through the same switch.
  if (error == kNetSuccess) error = m_netCore.GetFile(request);
  switch (error) {
    case kNetSuccess:
      return kUpdSuccess;
    case kNetFilePermission:
      return kUpdFileOperationFailure;
    case kNetConnect:
      return kUpdSourceConnectFailed;
    case kNetTimeout:
      if (m_journal) m_journal->ReportEvent(kUpdDownloadTimeout, STRING());
      return kUpdDownloadTimeout;
    case kNetResolve:
      return kUpdSourceDnsFailed;
    case kNetAuthorization:
      return kUpdProxyAuthFailed;
    // This is the one result that makes DownloadFromSource try another remote folder.
    case kNetFileNotFound:
      return kUpdFileNotOnSource;
    case kNetCanceled:
      return kUpdCanceled;
    default:
      ReportNetError(m_log, error);
      return kUpdDownloadLogicError;
  }
}

// Copies a file that passes the check into targetFolder in place of a download. False covers a
// failed check, folder or copy alike and simply lets FindLocalCopy go on to its next candidate.
bool Updater::UseLocalCopy(const STRING& sourceFolder, const STRING& targetFolder, const FileInfo& entry) {
  const STRING source = sourceFolder + entry.m_name;
  int mode = 1;
  if (!IsSuccessResult(CheckFile(source, entry, mode, true))) return false;
  if (!LocalFile(targetFolder, m_log).IsReadable() && !CreatePath(targetFolder, m_log)) return false;
  const STRING target = targetFolder + entry.m_name;
  if (!LocalFile(source, m_log).CopyTo(target)) return false;
  TraceWrite(m_log, kDescriptionSource, "\t  Download is not requested, because local file found '%s' which is copied to '%s'",
             source.GetString().c_str(), target.GetString().c_str());
  return true;
}

// Looks for a usable copy before a download is made. The order is the installed folder of this
// mode, the file already in this mode's temporary folder, then the installed and temporary folders
// of the other mode. On true the file is in this mode's temporary folder.
bool Updater::FindLocalCopy(const FileInfo& entry, bool retranslation) {
  // A local primary index would describe the version at hand and not the one offered by the
  // source, so it is never taken from here.
  if (entry.m_primaryIndex) return false;
  const STRING temp = GetTempFileFolder(entry, retranslation);
  if (UseLocalCopy(GetLocalFileFolder(entry, retranslation), temp, entry)) return true;
  int mode = 1;
  if (IsSuccessResult(CheckFile(temp + entry.m_name, entry, mode, true))) return true;
  return UseLocalCopy(GetLocalFileFolder(entry, !retranslation), temp, entry) ||
         UseLocalCopy(GetTempFileFolder(entry, !retranslation), temp, entry);
}
