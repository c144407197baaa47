// The working source list of a run, and the site URLs of the maker's
// download servers.
#include "updater/core/Updater.h"
#include "updater/helper/SafePath.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/sites_info.h"

namespace {

// Turns a run's configured sources into the working list it goes through. BuildSourceList copies
// each configured entry in order, and a vendor servers entry is replaced by the URLs that
// GetSiteUrls gathers from the user's sites file, the updater's configuration file and the
// built-in sites. Both methods return true even when a file gave no sites; failed reads show only
// in the log.
const char kSource[] = "core/upd_download";

}  // namespace

bool Updater::BuildSourceList(SourceList& configured, SourceList& working, bool noProxy) {
  working.Clear();
  // The walk uses the list's own position, so the caller's place in the configured list is lost.
  configured.Rewind(false);
  for (; configured.IsValid(); configured.Next(false)) {
    SourceDescription entry;
    configured.GetCurrent(entry);
    // The caller's noProxy overrides the entry: m_useProxy true with noProxy true gives false.
    const bool useProxy = entry.m_useProxy && !noProxy;
    switch (entry.m_kind) {
      case kSourceAdminServer:
      case kSourceAdminMaster:
        // These two kinds go in without an address and without a proxy, whatever the entry says.
        working.AddSources(entry.m_kind, STRING(), false);
        break;
      case kSourceVendorServers: {
        std::vector<STRING> urls;
        GetSiteUrls(urls);
        // One entry can become several: with three URLs, three working entries stand in its place,
        // in that order and with the same proxy choice.
        for (const STRING& url : urls) working.AddSources(kSourceVendorServers, url, useProxy);
        break;
      }
      default:
        working.AddSources(kSourceUserUrl, entry.m_url, useProxy);
        break;
    }
  }
  working.Rewind(false);
  return true;
}

bool Updater::GetSiteUrls(std::vector<STRING>& urls) {
  const STRING& region = SettingsData().m_region;
  ProductConfigurationData* product = m_productConfiguration ? m_productConfiguration->GetConfiguration() : nullptr;
  STRING productFolder = product ? product->m_productFolder : STRING();
  ExpandPath(productFolder, MapStringStringWrapper());

  const STRING userFile = productFolder + "sites.xml";
  const std::string userName = PrintableText(userFile.GetString());
  TraceWrite(m_log, kSource, "Getting user defined sites information from file '%s' (using <site2> tag)",
             userName.c_str());
  SiteList userSites;
  if (SiteList::Read(userSites, userFile, false, m_log, false)) {
    SelectSites(userSites, region, urls, m_log);
    TraceWrite(m_log, kSource, "%d user defined sites list are read successfully from file '%s'",
               static_cast<int>(userSites.Size()), userName.c_str());
  } else {
    TraceWrite(m_log, kSource, "Failed to get user defined sites information from file %s", userName.c_str());
  }

  const STRING configFile = GetProductFolder(false) + kUpdaterConfigFileName;
  const std::string configName = PrintableText(configFile.GetString());
  TraceWrite(m_log, kSource, "Getting user defined sites information from file '%s' (using <site2> tag)",
             configName.c_str());
  SiteList sites;
  SiteList::Read(sites, configFile, false, m_log, true);
  // The older <site> tag is tried only when <site2> gave no sites, so the two forms are not mixed.
  if (sites.Empty()) {
    TraceWrite(m_log, kSource, "Getting user defined sites information from file '%s' (using <site> tag)",
               configName.c_str());
    SiteList::Read(sites, configFile, true, m_log, true);
    TraceWrite(m_log, kSource, "Successfully got %d sites in old format (using tag <site>) from '%s'",
               static_cast<int>(sites.Size()), configName.c_str());
  }
  std::vector<STRING> configured;
  SelectSites(sites, region, configured, m_log);
  // User defined sites stay ahead of the configured ones, and the built-in step runs last on the
  // joined list.
  urls.insert(urls.end(), configured.begin(), configured.end());
  AddRandomBuiltInSite(urls);
  return true;
}
