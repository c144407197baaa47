/*
 * Fills the configuration object in three stages: a reset, a callback for each key read, and
 * checks across keys once the whole file is in. The handlers take the current key and value from
 * the inherited reader state, HandleKey picks one by section, and they refuse a bad name or value
 * by throwing a std::string. The proxy waits for the last stage because UseProxy and ProxyAddress
 * may stand in either order. Parsing it goes from ApplyProxy through ParseProxyAddress to
 * SplitHostPort, which report failure by returning false instead of throwing.
 */
#include "updater/frontend/UpdaterConfigFile.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "updater/frontend/FrontEndOutput.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/local_file_common.h"

namespace {

const char kHttpPrefix[] = "http://";

// A folder value: it must name an existing directory; it is expanded without
// variables and resolved. Throws `failure` + value when it cannot be resolved.
// `spelling` gets the value expanded, as the run opens it (HoldFolder).
std::string ResolveFolderValue(const IniReaderState& state, const char* failure, std::string& spelling) {
  std::string folder = CheckDirectoryValue(state);
  ExpandPathText(folder, MapStringStringWrapper());
  // Taken before realpath, so links in the configured path are still in the spelling, while the
  // returned path has them resolved.
  spelling = folder;
  char resolved[PATH_MAX];
  // The message carries the value as written in the file, not its expanded form.
  if (!realpath(folder.c_str(), resolved)) throw failure + state.value;
  return resolved;
}

// An empty value gives `empty`; any other is read as a boolean.
bool BooleanOr(const IniReaderState& state, bool empty) {
  return state.value.empty() ? empty : ParseBoolean(state);
}

}  // namespace

UpdaterConfigFile::UpdaterConfigFile() { SetDefaults(); }

// Covers only settings that have a default; Load itself clears the folders, accounts, commands,
// URLs and proxy details.
bool UpdaterConfigFile::SetDefaults() {
  line = 0;
  m_componentFilterFlag = true;
  m_applicationFilterFlag = true;
  m_componentFilter.Clear();
  m_applicationFilter.Clear();
  m_osName = "Linux";
  m_basesTestPath = "";
  m_dateFormat = "%d-%m-%Y";
  m_timeFormat = "%H:%M:%S";
  m_reportFileName = "tidewell.log";
  m_append = true;
  m_reportLevel = 4;
  m_updateBases = "all";
  m_keepSilent = false;
  m_useUpdateServerUrl = false;
  m_useUpdateServerUrlOnly = false;
  m_useProxy = true;
  m_passiveFtp = false;
  m_connectTimeout = 20;
  return true;
}

bool IsDeprecatedKey(const std::string& key) {
  return key == "ExtraWgetOptions" || key == "RandomServerOrder" || key == "ReloadApplication" ||
         key == "ShowExternalCmdOutput";
}

bool UpdaterConfigFile::Load(const std::string& path) {
  SetDefaults();
  // Values without a default start empty, so that a second load does not
  // build on the first one (the server URLs would pile up).
  error.clear();
  m_basesFolder.clear();
  m_backupFolder.clear();
  m_basesSpelling.clear();
  m_backupSpelling.clear();
  m_pidFile.clear();
  m_userId = 0;
  m_groupId = 0;
  m_postUpdateCmd.clear();
  m_postRetranslateCmd.clear();
  m_updateServerUrls.clear();
  m_regionSettings.clear();
  m_proxyHost.clear();
  m_proxyPort = 0;
  m_proxyUser.clear();
  m_proxyPassword.clear();
  m_proxyAddress.clear();
  // m_useProxy starts as true, so it cannot tell a default from a request; this flag records that
  // the file really gave UseProxy a value.
  m_useProxyKeySet = false;
  int file_mode = 0;
  auto on_section = [](const std::string&) {};
  auto on_key = [this](const std::string& section) { HandleKey(section); };
  if (!ReadIniFile(path, *this, on_section, on_key, &file_mode)) return false;
  // With UseProxy switched off the address is not even parsed, so a malformed ProxyAddress does
  // not fail the load then.
  if (m_useProxy && !ApplyProxy()) return false;
  // The handler stores at least the closing slash, so an empty folder here means that no BasesPath
  // key was taken. The same test works for the backup folder below.
  if (m_basesFolder.empty()) {
    error = "Config error: Bases path not found";
    return false;
  }
  if (m_backupFolder.empty()) {
    error = "Config error: Backup path not found";
    return false;
  }
  if (m_useUpdateServerUrl && m_updateServerUrls.empty()) {
    error = "Config error: Update server url is empty";
    return false;
  }
  // The password stands in the file in clear; say so when others can read it.
  if (!m_proxyAddress.empty() && !m_proxyPassword.empty() && (file_mode & (S_IRGRP | S_IROTH)))
    FrontLog(kPrintInNormalMode, 2,
             "Configuration file %s holds a proxy password and can be read by group or others",
             path.c_str());
  return true;
}

// Unknown keys of path, locale and options pass silently, since the server's own keys stand there
// too; in the updater's own sections an unknown key throws.
void UpdaterConfigFile::HandleKey(const std::string& section) {
  if (section == "path")
    HandlePathKey();
  else if (section == "locale") {
    if (key == "DateFormat")
      m_dateFormat = value;
    else if (key == "TimeFormat")
      m_timeFormat = value;
  } else if (section == "options")
    HandleOptionsKey();
  else if (section == "updater.path")
    HandleUpdaterPathKey();
  else if (section == "updater.options")
    HandleUpdaterOptionsKey();
  else if (section == "updater.report")
    HandleUpdaterReportKey();
}

void UpdaterConfigFile::HandlePathKey() {
  if (key == "BasesPath")
    m_basesFolder = ResolveFolderValue(*this, "  Can't resolve base path : ", m_basesSpelling) + "/";
}

void UpdaterConfigFile::HandleOptionsKey() {
  if (key == "User") {
    struct passwd* user = getpwnam(value.c_str());
    if (!user) {
      endpwent();
      throw "  no such user : " + value + " found";
    }
    // The id is copied out before endpwent because `user` points into storage that belongs to the
    // C library.
    m_userId = static_cast<int>(user->pw_uid);
    endpwent();
  } else if (key == "Group") {
    struct group* group = getgrnam(value.c_str());
    if (!group) throw "  no such group :  " + value + " found";
    m_groupId = static_cast<int>(group->gr_gid);
  }
}

// "/data/" is added after the backup folder is resolved, so only the folder itself has to exist:
// /var/b gives /var/b/data/ whether or not data is there yet. UploadPatchPath and DiffUtilPath are
// accepted without effect, so that they do not end in the invalid key error.
void UpdaterConfigFile::HandleUpdaterPathKey() {
  if (key == "PidFile")
    m_pidFile = value;
  else if (key == "UploadPatchPath" || key == "DiffUtilPath")
    return;
  else if (key == "BackUpPath")
    m_backupFolder = ResolveFolderValue(*this, "  Can't resolve backup path : ", m_backupSpelling) + "/data/";
  else if (key == "AVBasesTestPath") {
    if (!value.empty()) m_basesTestPath = CheckReadableFileValue(*this);
  } else
    throw " invalid key " + key;
}

// A repeated key overwrites the earlier value, except UpdateServerUrl, which adds to the list in
// file order. PassiveFtp is off when the key is absent but on when it is present with an empty
// value.
void UpdaterConfigFile::HandleUpdaterOptionsKey() {
  if (key == "KeepSilent")
    m_keepSilent = BooleanOr(*this, false);
  else if (key == "UseUpdateServerUrl")
    m_useUpdateServerUrl = BooleanOr(*this, false);
  else if (key == "UseUpdateServerUrlOnly")
    m_useUpdateServerUrlOnly = BooleanOr(*this, false);
  else if (key == "PostUpdateCmd")
    m_postUpdateCmd = value;
  else if (key == "PostRetranslateCmd")
    m_postRetranslateCmd = value;
  else if (key == "UpdateBases")
    m_updateBases = value;
  else if (key == "RegionSettings")
    m_regionSettings = value;
  else if (key == "UpdateServerUrl")
    m_updateServerUrls.push_back(value);
  else if (key == "ConnectTimeout") {
    if (!value.empty()) m_connectTimeout = ParseInteger(*this, 1, 100000);
  } else if (key == "UseProxy") {
    // An empty UseProxy counts as a missing one: the default stays and no address is demanded
    // later.
    if (!value.empty()) {
      m_useProxy = ParseBoolean(*this);
      m_useProxyKeySet = true;
    }
  } else if (key == "ProxyAddress")
    m_proxyAddress = value;
  else if (key == "PassiveFtp")
    m_passiveFtp = BooleanOr(*this, true);
  else if (IsDeprecatedKey(key))
    throw " deprecated key " + key;
  else
    throw " invalid key " + key;
}

// Empty values get no substitute here, unlike in the options section: they go to the parsers as
// they are.
void UpdaterConfigFile::HandleUpdaterReportKey() {
  if (key == "Append")
    m_append = ParseBoolean(*this);
  else if (key == "ReportFileName")
    m_reportFileName = value;
  else if (key == "ReportLevel")
    m_reportLevel = ParseInteger(*this, 0, 10);
  else
    throw " invalid key " + key;
}

bool UpdaterConfigFile::ApplyProxy() {
  std::string address = m_proxyAddress;
  if (address.empty()) {
    const char* from_environment = std::getenv("http_proxy");
    // The upper-case name is asked for only when the lower-case one is unset; a lower-case
    // variable set to nothing still hides it.
    if (!from_environment) from_environment = std::getenv("HTTP_PROXY");
    if (from_environment) address = from_environment;
  }
  if (!address.empty()) return ParseProxyAddress(*this, address);
  // No address was found anywhere. That is an error only if the file asked for a proxy; when use
  // was merely the default, the updater goes on without one.
  if (m_useProxyKeySet) {
    error = "Config error: Proxy address not found neither in the config file or enviroment.";
    return false;
  }
  m_useProxy = false;
  return true;
}

bool ParseProxyAddress(UpdaterConfigFile& config, const std::string& address) {
  std::string rest = address;
  if (rest.compare(0, sizeof(kHttpPrefix) - 1, kHttpPrefix) == 0) rest.erase(0, sizeof(kHttpPrefix) - 1);
  size_t colon = rest.find(':');
  size_t at = rest.find('@');
  if (colon != std::string::npos && at != std::string::npos && colon < at) {
    config.m_proxyUser = rest.substr(0, colon);
    config.m_proxyPassword = rest.substr(colon + 1, at - colon - 1);
    rest.erase(0, at + 1);
  }
  std::string host;
  int port = 0;
  // Host and port go through locals, so a refused address leaves the configured pair untouched.
  if (!SplitHostPort(config, rest, host, port)) {
    config.error = "Bad proxy address " + rest;
    return false;
  }
  config.m_proxyHost = host;
  config.m_proxyPort = port;
  config.m_useProxy = true;
  return true;
}

bool SplitHostPort(UpdaterConfigFile&, const std::string& address, std::string& host, int& port) {
  size_t colon = address.find(':');
  if (colon == std::string::npos) return false;
  // strtol gives 0 when no digits follow the colon and the limit of long on overflow, so the range
  // test below refuses both "host:" and an enormous number.
  long number = std::strtol(address.c_str() + colon + 1, nullptr, 10);
  // A port outside 1..65535 would reach the socket layer cut to 16 bits.
  if (number < 1 || number > 65535) return false;
  host = address.substr(0, colon);
  port = static_cast<int>(number);
  return true;
}
