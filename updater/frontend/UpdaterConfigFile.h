// UpdaterConfigFile: the updater's configuration, read from the INI file that
// it shares with the scanning server.
//
// The reader knows the sections [path], [locale] and [options] (shared with
// the server) and [updater.path], [updater.options] and [updater.report];
// every other section is skipped whole. Names are case-sensitive. A load
// applies the defaults, checks every value, resolves the folders and, at the
// end, takes the proxy from `ProxyAddress` or from the http_proxy/HTTP_PROXY
// environment variables.
//
// One object serves the whole process (`UpdaterConfig`); it owns the per-run
// temporary folder, which its destructor removes. Not copyable for that
// reason.
//
// Public header of the front end: the run sequence and the adapters of the
// core's settings read it.
#ifndef UPDATER_FRONTEND_UPDATERCONFIGFILE_H
#define UPDATER_FRONTEND_UPDATERCONFIGFILE_H

#include <string>
#include <utility>
#include <vector>

#include "updater/frontend/IniReader.h"
#include "updater/helper/MapStringVStringWrapper.h"
#include "updater/helper/STRING.h"

class UpdaterConfigFile : public IniReaderState {
 public:
  UpdaterConfigFile();
  // Removes the per-run temporary folder (RemoveTempFolder).
  ~UpdaterConfigFile();
  UpdaterConfigFile(const UpdaterConfigFile&) = delete;
  UpdaterConfigFile& operator=(const UpdaterConfigFile&) = delete;

  // Reads the file. On false `error` holds the text for the user; fields set
  // before the failing line keep their values. When the file gives a proxy
  // password and can be read by group or others, a warning is logged.
  bool Load(const std::string& path);

  // Line 0, both filter flags on, both filters empty, and the defaults of the
  // fields below marked "default". Always true.
  bool SetDefaults();

  // Creates a fresh folder with a unique name under `base` (mode 0700),
  // removing the previous one first, and stores it, ending with "/", in
  // m_tempFolder, spelled from `base` resolved (absolute, without "." or
  // ".." pieces or links). Beside it lies the marker that names this
  // process as its maker ("<folder>.tidewell-run", which
  // RemoveStaleTempFolders looks for), removed with the folder. The base
  // and the new folder are held (HoldFolder) until RemoveTempFolder. False
  // with `error` set when `base` cannot be read and written, is one that
  // another account can change (CheckTempBase; the error then ends with
  // ": " and the cause) or the folder cannot be made.
  bool CreateTempFolder(const std::string& base);
  // Removes the per-run temporary folder with everything in it, when it
  // exists, and then its marker; releases the base and the folder.
  void RemoveTempFolder();

  std::vector<std::pair<STRING, STRING> > m_components;  // (name, version)
  bool m_componentFilterFlag = true;
  MapStringVStringWrapper m_componentFilter;
  bool m_applicationFilterFlag = true;
  MapStringVStringWrapper m_applicationFilter;
  std::string m_osName = "Linux";                 // default
  std::string m_basesFolder;                      // [path] BasesPath: resolved, ends with "/"
  std::string m_tempFolder;                       // CreateTempFolder: resolved, ends with "/"; held
  std::string m_tempBase;                         // CreateTempFolder: the base resolved; held
  std::string m_pidFile;                          // [updater.path] PidFile, or -d
  int m_userId = 0;                               // [options] User; 0: not changed
  int m_groupId = 0;                              // [options] Group; 0: not changed
  std::string m_backupFolder;                     // [updater.path] BackUpPath: resolved, ends with "/data/"
  std::string m_basesSpelling;                    // BasesPath as written, expanded
  std::string m_backupSpelling;                   // BackUpPath as written, expanded (no "/data/")
  std::string m_basesTestPath;                    // [updater.path] AVBasesTestPath; default ""
  std::string m_dateFormat = "%d-%m-%Y";          // [locale] DateFormat; default
  std::string m_timeFormat = "%H:%M:%S";          // [locale] TimeFormat; default
  std::string m_reportFileName = "tidewell.log";  // [updater.report] ReportFileName; default
  bool m_append = true;                           // [updater.report] Append; default
  int m_reportLevel = 4;                          // [updater.report] ReportLevel (0..10); default
  std::string m_updateBases = "all";              // [updater.options] UpdateBases; kept, no effect; default
  bool m_keepSilent = false;                      // [updater.options] KeepSilent; default
  bool m_useUpdateServerUrl = false;              // [updater.options] UseUpdateServerUrl; default
  bool m_useUpdateServerUrlOnly = false;          // [updater.options] UseUpdateServerUrlOnly; default
  std::string m_postUpdateCmd;                    // [updater.options] PostUpdateCmd
  std::string m_postRetranslateCmd;               // [updater.options] PostRetranslateCmd
  std::vector<std::string> m_updateServerUrls;    // [updater.options] UpdateServerUrl, each line
  std::string m_regionSettings;                   // [updater.options] RegionSettings
  bool m_useProxy = true;                         // [updater.options] UseProxy; default
  std::string m_proxyHost;                        // ProxyAddress or the environment
  int m_proxyPort = 0;
  int m_connectTimeout = 20;                      // [updater.options] ConnectTimeout (1..100000); default
  std::string m_proxyUser;
  std::string m_proxyPassword;
  bool m_passiveFtp = false;                      // [updater.options] PassiveFtp; default

 private:
  void HandleKey(const std::string& section);
  void HandlePathKey();
  void HandleOptionsKey();
  void HandleUpdaterPathKey();
  void HandleUpdaterOptionsKey();
  void HandleUpdaterReportKey();
  // Takes the proxy from the file or the environment; false with `error` set.
  bool ApplyProxy();

  // Held during a load only.
  std::string m_proxyAddress;  // ProxyAddress as written
  bool m_useProxyKeySet = false;
};

// The configuration object of the process.
extern UpdaterConfigFile UpdaterConfig;

// The four keys of [updater.options] that older configurations carry and that
// are refused with their own message.
bool IsDeprecatedKey(const std::string& key);

// Parses "[http://][user:password@]host:port" into the proxy fields and sets
// use proxy. False with `error` = "Bad proxy address " + the address without
// the scheme and the credentials.
bool ParseProxyAddress(UpdaterConfigFile& config, const std::string& address);

// "host:port" split at the first ":"; the port must be a number from 1 to
// 65535. False for anything else; `config` is not changed.
bool SplitHostPort(UpdaterConfigFile& config, const std::string& address, std::string& host, int& port);

#endif  // UPDATER_FRONTEND_UPDATERCONFIGFILE_H
