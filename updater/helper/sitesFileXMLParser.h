// The reader of site lists: "UpdaterSettingsSection" / "sites_list" /
// "site2" (or "site" when the old tag is asked for) elements with the
// attributes "url", "region" and "weight". Every other element, with its
// content, is ignored.
//
// A site whose URL does not begin with "http://" or "ftp://" (in any case)
// is skipped with a log line; a site without a URL fails the parse.
#ifndef UPDATER_HELPER_SITESFILEXMLPARSER_H
#define UPDATER_HELPER_SITESFILEXMLPARSER_H

#include "updater/helper/STRING.h"
#include "updater/helper/XmlElementWalk.h"
#include "updater/helper/sites_info.h"

class Log;

class SitesFileXMLParser : public XmlElementWalk {
 public:
  // The site list and the log (may be NULL) must outlive the parser.
  SitesFileXMLParser(SiteList* sites, bool oldTag, Log* log);

  // Builds one record from a site element's attributes and appends it.
  void ParseSite(const STRING& name, const LAX::Attributes& attributes);

 protected:
  void OnStartElement(const STRING& name, const LAX::Attributes& attributes) override;
  void OnTooDeep() override {}
  void OnXmlException(const std::string& text) override;
  void OnException(const std::string& text) override;

 private:
  SiteList* m_sites;
  bool m_oldTag;
  Log* m_log;
};

#endif  // UPDATER_HELPER_SITESFILEXMLPARSER_H
