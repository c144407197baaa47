/*
 * Holds the state of an updater and answers questions its steps share: which folder to use, how
 * the client identifies itself, and which proxy and FTP settings apply. The folder methods take a
 * mode flag, true for retranslation into a mirror folder and false for an update of the product.
 * The mirror folder is resolved once and cached, so file targets and the journal folder's name
 * stay with the same folder while the setting is unchanged. HoldModeFolder puts the folder it
 * holds into that cache, and the destructor releases the held folders.
 */
#include "updater/core/Updater.h"

#include <climits>
#include <cstdlib>

#include "updater/core/UpdateResult.h"
#include "updater/helper/Base64.h"
#include "updater/helper/FolderHandle.h"
#include "updater/helper/Md5.h"
#include "updater/helper/SafePath.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/updaterStaff.h"

namespace {

const char kSource[] = "core/updater";

// The text normalised by ExpandPath without variables.
STRING Expanded(const STRING& text) {
  STRING path(text);
  ExpandPath(path, MapStringStringWrapper());
  return path;
}

// A file name that stands for `folder` alone: its path with every byte other
// than a letter, a digit, "." and "-" written as "_" (at most 64 of them,
// for a reader), then "-" and 16 hex digits of its folded MD5, so that two
// folders never share a name.
std::string FolderNameOf(const std::string& folder) {
  std::string readable;
  for (unsigned char byte : folder) {
    // The cap bounds only the readable part; the digest below covers the whole path.
    if (readable.size() >= 64) break;
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '.' || byte == '-';
    // A run of replaced bytes gives one "_", and none is written at the start: "/srv//my mirror/"
    // becomes "srv_my_mirror_", whose last "_" is dropped after the loop.
    if (kept || (!readable.empty() && readable.back() != '_'))
      readable += kept ? static_cast<char>(byte) : '_';
  }
  if (!readable.empty() && readable.back() == '_') readable.pop_back();
  uint8_t digest[8] = {};
  // "/a b/" and "/a_b/" both read as "a_b"; the digest of the unchanged path tells them apart.
  Md5Folded(folder.data(), static_cast<int>(folder.size()), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return readable + "-" + hex;
}

// The journal folder of the retranslation into `mirror`, beside the
// rollback folder `rollback`.
STRING MirrorJournalFolder(std::string rollback, const std::string& mirror) {
  while (rollback.size() > 1 && rollback.back() == '/') rollback.pop_back();
  // With the trailing slashes gone, the suffix extends the folder's own name, and the result is a
  // sibling, not a child: "/var/rb/" and "/srv/m/" give "/var/rb.mirror-srv_m-", then 16 hex
  // digits and "/".
  return Expanded(STRING(rollback + ".mirror-" + FolderNameOf(mirror) + "/"));
}

}  // namespace

UpdaterIdentity::UpdaterIdentity()
    : m_component("Updater"),
      m_componentVersion("pre 1.2.107"),
      m_applicationId(0),
      m_installationId(0),
      m_sessionId(0) {}

void UpdaterIdentity::BuildText() {
  char buffer[128];
  int used = 0;
  // The masks keep 18 bits of the installation number and 6 of the session number, so 262145 is
  // encoded as 1 and 70 as 6.
  const uint32_t numbers[] = {static_cast<uint32_t>(m_applicationId),
                              static_cast<uint32_t>(m_installationId) & 0x3FFFFu,
                              static_cast<uint32_t>(m_sessionId) & 0x3Fu, 0u};
  for (uint32_t number : numbers) {
    int written = 0;
    // Each number goes right after the previous one without a separator; the count written moves
    // the start forward and shrinks the space left.
    EncodeNumberUrlSafe(number, buffer + used, static_cast<int>(sizeof(buffer)) - used, &written);
    used += written;
  }
  m_identityText = STRING(std::string(buffer, static_cast<size_t>(used)));
}

void ConvertAccountName(STRING& name) {
  const std::string text = name.GetString();
  const std::string::size_type at = text.find('@');
  if (at == std::string::npos || at == 0) return;
  if (at + 1 == text.size()) {
    name = STRING(text.substr(0, at));
    return;
  }
  name = STRING(text.substr(at + 1) + "\\" + text.substr(0, at));
}

// The identity has the form "product:version" and is split at the first colon, so "App:5.0:x"
// gives the version "5.0:x". Without a colon the whole text is the product name.
Updater::Updater(const STRING& identity, Log* log)
    : m_settings(nullptr),
      m_updateLists(nullptr),
      m_retranslationLists(nullptr),
      m_productConfiguration(nullptr),
      m_log(log),
      m_unsizedTransferLimit(kUnsizedTransferLimit),
      m_journal(nullptr),
      m_callbacks(nullptr),
      m_netCore(nullptr, nullptr, log),
      m_facilities(&m_netCore, log),
      m_sources(log),
      m_proxyUsable(true),
      m_retranslationResult(0),
      m_updateResult(0),
      m_retranslationDone(false),
      m_updateDone(false),
      m_localBasesDate(0),
      m_localBasesConsistent(false) {
  const std::string text = identity.GetString();
  const std::string::size_type colon = text.find(':');
  if (colon == std::string::npos) {
    m_product = identity;
  } else {
    m_product = STRING(text.substr(0, colon));
    m_version = STRING(text.substr(colon + 1));
  }
}

// The journal, configuration, lists and settings are owned here and must come from new; the log
// and the callbacks are not deleted. Folders are released once per entry, matching the one entry
// HoldModeFolder adds for each success.
Updater::~Updater() {
  for (const std::string& folder : m_heldFolders) ReleaseHeldFolder(folder);
  delete m_journal;
  m_journal = nullptr;
  delete m_productConfiguration;
  m_productConfiguration = nullptr;
  delete m_updateLists;
  m_updateLists = nullptr;
  delete m_retranslationLists;
  m_retranslationLists = nullptr;
  delete m_settings;
  m_settings = nullptr;
}

// Callers get a usable reference even without settings: m_noSettings then takes their place, and
// writes such as those of ResolveProxySettings land in it.
UpdaterSettingsData& Updater::SettingsData() {
  UpdaterSettingsData* data = m_settings ? m_settings->GetSettings() : nullptr;
  return data ? *data : m_noSettings;
}

STRING Updater::GetProductFolder(bool mode) {
  if (mode) {
    const STRING spelling = Expanded(SettingsData().m_retranslationFolder);
    // The cached folder is valid only for the spelling it was made from, so a changed setting is
    // resolved anew.
    if (m_mirrorFolder == "" || spelling.GetString() != m_mirrorSpelling) {
      // Resolved once: a link changed later in the run does not move it.
      // Held since the run started, it is the folder that was opened then.
      m_mirrorSpelling = spelling.GetString();
      const std::string held = HeldFolderSpelled(m_mirrorSpelling);
      char resolved[PATH_MAX];
      // A held folder comes first. Otherwise realpath follows the links, and "/" is added because
      // names are later appended without a separator. A folder that cannot be resolved, such as
      // one not created yet, keeps its spelling, and that is cached too.
      m_mirrorFolder = held != ""                                                      ? STRING(held)
                       : spelling != "" && realpath(m_mirrorSpelling.c_str(), resolved) ? Expanded(STRING(std::string(resolved) + "/"))
                                                                                        : spelling;
    }
    return m_mirrorFolder;
  }
  ProductConfigurationData* data = m_productConfiguration ? m_productConfiguration->GetConfiguration() : nullptr;
  return Expanded(data ? data->m_rootFolder : STRING());
}

STRING Updater::GetTempFolder(bool mode) {
  // Each mode has its own subfolder, so an update and a retranslation do not mix their temporary
  // files.
  return Expanded(Expanded(SettingsData().m_tempFolder) + (mode ? "retranslationTemp/" : "updateTemp/"));
}

STRING Updater::GetTempFileFolder(const FileInfo& file, bool mode) {
  return Expanded(GetTempFolder(mode) + StripRootPath(file.m_relativeUrl));
}

STRING Updater::GetLocalFileFolder(const FileInfo& file, bool mode) {
  if (!mode) return Expanded(file.m_localPath);
  return Expanded(GetProductFolder(true) + StripRootPath(file.m_relativeUrl));
}

STRING Updater::GetRollbackFolder(bool mode) {
  const STRING rollback = Expanded(SettingsData().m_rollbackFolder);
  if (!mode) return rollback;
  // Beside the rollback folder, one folder per mirror folder, where the
  // next retranslation into that folder finds the journal of a run that was
  // killed (a per-run temporary folder would be gone). Not in the mirror
  // folder, which another account may own and a web server publishes.
  return MirrorJournalFolder(rollback.GetString(), GetProductFolder(true).GetString());
}

// Gives the folders under the mirror's configured spelling instead of its resolved path. If
// "/srv/m" is a link to "/data/m", the two journal names differ and the result is true; false
// means both spellings lead to the same journal folder. The argument is filled in either case.
bool Updater::GetSpelledMirrorFolders(TransactionFolders& folders) {
  folders.product = Expanded(SettingsData().m_retranslationFolder).GetString();
  folders.journal =
      MirrorJournalFolder(Expanded(SettingsData().m_rollbackFolder).GetString(), folders.product).GetString();
  folders.copies.assign(1, folders.journal);
  return folders.journal != GetRollbackFolder(true).GetString();
}

STRING Updater::GetRollbackTempFolder(bool mode) { return Expanded(GetTempFolder(mode) + "rollbackTmp/"); }

// The numbers stay 0 without a product configuration. BuildText must come last, since it encodes
// the numbers stored here.
void Updater::FillIdentity() {
  m_identity.m_product = m_product;
  m_identity.m_version = m_version;
  m_identity.m_applicationId = 0;
  m_identity.m_installationId = 0;
  m_identity.m_sessionId = 0;
  if (m_productConfiguration) {
    int installation = 0;
    int session = 0;
    m_productConfiguration->NextSessionIdentifiers(installation, session);
    m_identity.m_installationId = installation;
    m_identity.m_sessionId = session;
    m_identity.m_applicationId = m_productConfiguration->GetApplicationId();
  }
  m_identity.BuildText();
}

// Reports that no proxy was found and leaves both arguments untouched, so with this implementation
// automatic detection ends with the proxy ignored.
bool Updater::ObtainProxyFromOs(STRING& /*address*/, uint16_t& /*port*/) { return false; }

// Leaves its result in two places: the flag, and the host and port in the settings themselves. A
// failed detection clears the host, so a configured address does not serve as a fallback.
void Updater::ResolveProxySettings(bool& ignoreProxy) {
  ignoreProxy = false;
  UpdaterSettingsData& data = SettingsData();
  if (data.m_proxyAutoDetect) {
    if (ObtainProxyFromOs(data.m_proxyHost, data.m_proxyPort)) {
      TraceWrite(m_log, kSource, "Proxy server address obtained successfully from OS: %s:%d",
                 data.m_proxyHost.GetString().c_str(), data.m_proxyPort);
    } else {
      data.m_proxyHost = STRING();
      ignoreProxy = true;
      TraceWrite(m_log, kSource, "Failed to get proxy server address from OS");
    }
  }
  if (ignoreProxy || data.m_proxyHost == "") {
    ignoreProxy = true;
    TraceWrite(m_log, kSource,
               "Usage of proxy server is disabled for all sources, because proxy server address is not specified");
  }
}

void Updater::AdjustSettings(UpdaterSettingsData& data, SourceList& configuredSources) {
  ConvertAccountName(data.m_proxyUser);
  // The passive flag is one setting for all sources, so a single FTP source that uses the proxy
  // changes it for the others as well, and the search can stop there.
  if (!data.m_passiveFtp) {
    for (size_t i = 0; i < configuredSources.Size(); ++i) {
      const SourceDescription& source = configuredSources[i];
      if (source.m_useProxy && source.m_url.GetString().find("ftp://") != std::string::npos) {
        TraceWrite(m_log, kSource, "Due to proxy enabled, FTP mode changed to PASSIVE");
        data.m_passiveFtp = true;
        break;
      }
    }
  }
  if (data.m_region == "") {
    TraceWrite(m_log, kSource, "Empty self_region, set to '*'");
    data.m_region = "*";
  }
}

void Updater::SetNetworkTimeout(int seconds) {
  m_netCore.SetTimeout(seconds);
  TraceWrite(m_log, kSource, "Network layer timeout is set to %d seconds", seconds);
}

// For the mirror this takes the configured spelling, not GetProductFolder(true), which may return
// a path already resolved. On success the folder stays held until the destructor runs; on failure
// nothing is recorded, and the caller learns of it from the result.
bool Updater::HoldModeFolder(bool mode) {
  const std::string spelling =
      mode ? Expanded(SettingsData().m_retranslationFolder).GetString() : GetProductFolder(false).GetString();
  std::string resolved, failed, cause;
  if (!HoldFolder(spelling, resolved, failed, cause)) {
    ReportWrite(m_log, kErrorLevel, kSource, "Folder '%s' refused at '%s': %s", PrintableText(spelling).c_str(),
                PrintableText(failed).c_str(), cause.c_str());
    // The event names the part of the path that was refused, not the whole folder.
    if (m_journal) m_journal->ReportEvent(kUpdFileOperationFailure, STRING(failed));
    return false;
  }
  m_heldFolders.push_back(resolved);
  // Both members are set together, so GetProductFolder(true) finds the spelling unchanged and
  // returns the held folder without resolving it again.
  if (mode) {
    m_mirrorSpelling = spelling;
    m_mirrorFolder = STRING(resolved);
  }
  return true;
}

// Reports and returns; stopping the run is left to the caller. The journal gets the folder but not
// the description.
void Updater::ReportNoWritePermission(const STRING& folder, const STRING& description) {
  TraceWrite(m_log, kSource, "No write permissions (%s), folder '%s'", description.GetString().c_str(),
             folder.GetString().c_str());
  if (m_journal) m_journal->ReportEvent(kUpdFileOperationFailure, folder);
}

void Updater::LogBuildInfo() {
  TraceWrite(m_log, kSource, "Updater build: %s, project version %s, component build %d, project build %d",
             "pre 1.2.107", "5.5.38/RELEASE", 35, 1);
}

// Gives two lines, each starting with the prefix, without a final line break; a null prefix counts
// as empty.
std::string Updater::GetConfigurationText(const char* prefix) const {
  const std::string p = prefix ? prefix : "";
  return p + "product '" + m_product.GetString() + "'\n" + p + "version '" + m_version.GetString() + "'";
}
