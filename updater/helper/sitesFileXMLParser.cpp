#include "updater/helper/sitesFileXMLParser.h"

#include <strings.h>

#include <stdexcept>

#include "updater/core/Log.h"
#include "updater/helper/SafePath.h"
#include "updater/helper/updaterStaff.h"

namespace {

const char kSource[] = "helper/sitesFileXMLParser";
const STRING kSectionTag("UpdaterSettingsSection");
const STRING kSitesListTag("sites_list");
const STRING kSiteTag("site2");
const STRING kOldSiteTag("site");

bool IsSiteUrl(const std::string& url) {
  return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "ftp://", 6) == 0;
}

}  // namespace

SitesFileXMLParser::SitesFileXMLParser(SiteList* sites, bool oldTag, Log* log)
    : m_sites(sites), m_oldTag(oldTag), m_log(log) {}

void SitesFileXMLParser::OnXmlException(const std::string& text) {
  TraceWrite(m_log, kSource, "XML exception while parsing sites: '%s'", text.c_str());
}

void SitesFileXMLParser::OnException(const std::string& text) {
  TraceWrite(m_log, kSource, "XML exception while parsing sites: '%s'", text.c_str());
}

void SitesFileXMLParser::OnStartElement(const STRING& name, const LAX::Attributes& attributes) {
  if (m_skipDepth == 0) {
    const STRING* parent = EnclosingName();
    if (name == kSectionTag) return;
    if (name == kSitesListTag && parent && *parent == kSectionTag) return;
    if (name == (m_oldTag ? kOldSiteTag : kSiteTag) && parent && *parent == kSitesListTag) {
      ParseSite(name, attributes);
      return;
    }
  }
  ++m_skipDepth;
}

void SitesFileXMLParser::ParseSite(const STRING& name, const LAX::Attributes& attributes) {
  if (name != (m_oldTag ? kOldSiteTag : kSiteTag)) {
    throw std::invalid_argument("Failed to parse site information: unexpected tag '" + name.GetString() +
                                "'");
  }
  SiteRecord record;
  for (const auto& attribute : attributes) {
    if (attribute.first == "url") {
      record.m_url = STRING(attribute.second);
    } else if (attribute.first == "region") {
      record.m_regionText = STRING(attribute.second);
      SplitList(record.m_regionText, record.m_regions);
    } else if (attribute.first == "weight") {
      int weight = 0;
      if (!StringToInteger(STRING(attribute.second), weight)) weight = 0;
      record.m_weight = weight;
    } else {
      TraceWrite(m_log, kSource, "Unexpected tag while parsed site information '%s' for site '%s'",
                 PrintableText(attribute.first).c_str(), PrintableText(record.ToString()).c_str());
    }
  }
  if (record.m_url == "") throw std::invalid_argument("No site URL specified while parsing site information");
  if (record.m_weight == 0) {
    TraceWrite(m_log, kSource, "No (or zero) site weight specified for size %s",
               PrintableText(record.ToString()).c_str());
    record.m_weight = 1;
  }
  const std::string url = record.m_url.GetString();
  if (!IsSiteUrl(url) || HasControlCharacter(url)) {
    TraceWrite(m_log, kSource, "Site skipped, its URL is neither an HTTP nor an FTP URL: %s",
               PrintableText(record.ToString()).c_str());
    return;
  }
  TraceWrite(m_log, kSource, "\tSource site found : %s", record.ToString().c_str());
  m_sites->Append(record);
}
