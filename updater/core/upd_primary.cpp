// The primary index of each mode, and the announcement of the current source.
#include "updater/core/UpdateResult.h"
#include "updater/core/Updater.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/updaterStaff.h"

namespace {

const char kSource[] = "core/upd_supp";

}  // namespace

FileInfo& Updater::GetPrimaryIndexInfo(bool mode) {
  FileInfo& cached = mode ? m_retranslationPrimaryIndex : m_updatePrimaryIndex;
  if (cached.m_name != "") return cached;
  ProductConfigurationData* product = m_productConfiguration ? m_productConfiguration->GetConfiguration() : nullptr;
  const MapStringStringWrapper variables = product ? product->m_variables : MapStringStringWrapper();
  if (m_settings) cached = m_settings->GetPrimaryIndex(variables, GetProductFolder(false));
  ExpandPath(cached.m_relativeUrl, MapStringStringWrapper());
  if (!mode) {
    if (StripRootPath(cached.m_localPath) == "") cached.m_localPath = GetProductFolder(false);
    TraceWrite(m_log, kSource, "Update primary index information: '%s'", cached.ToString().c_str());
  } else {
    cached.m_localPath = GetProductFolder(true) + cached.m_relativeUrl;
    TraceWrite(m_log, kSource, "Retranslation primary index information: '%s'", cached.ToString().c_str());
  }
  return cached;
}

void Updater::LogCurrentSource() {
  SourceDescription source;
  if (!m_sources.GetCurrent(source)) return;
  TraceWrite(m_log, kSource, "Downloading files from '%s'", source.ToString().c_str());
  if (!m_journal) return;
  if (source.m_kind == kSourceAdminServer || source.m_kind == kSourceAdminMaster) {
    m_journal->ReportEvent(kEvtAdminServerSelected, STRING());
  } else {
    m_journal->ReportEvent(kEvtSourceSelected, source.m_url);
  }
  if (source.m_useProxy) {
    const UpdaterSettingsData& settings = SettingsData();
    m_journal->ReportEvent(kEvtProxySelected,
                           STRING(settings.m_proxyHost.GetString() + ":" + std::to_string(settings.m_proxyPort)));
  }
}
