#include "updater/helper/sourceDescription.h"

#include "updater/core/Log.h"
#include "updater/helper/MapStringStringWrapper.h"
#include "updater/helper/local_file_common.h"
#include "updater/helper/updaterStaff.h"

namespace {

const char kSource[] = "helper/sourceDescription";

// "ftp://" or "http://" when the text begins with it (case-sensitive), else
// the empty text.
std::string UrlScheme(const std::string& url) {
  if (url.compare(0, 6, "ftp://") == 0) return "ftp://";
  if (url.compare(0, 7, "http://") == 0) return "http://";
  return std::string();
}

}  // namespace

std::string SourceKindText(const int& kind) {
  switch (kind) {
    case kSourceNone:
      return "no";
    case kSourceAdminServer:
      return "Helmdesk";
    case kSourceVendorServers:
      return "Velmora Laboratory";
    case kSourceUserUrl:
      return "user defined URL";
    case kSourceAdminMaster:
      return "Helmdesk Master";
    default:
      return "undefined source type " + std::to_string(kind);
  }
}

std::string MaskUrlPassword(const std::string& url) {
  // Any scheme, in any case: a login the split does not know may still be
  // read by another part of the updater.
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t at = url.find('@', start);
  if (at == std::string::npos) return url;
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "****" + url.substr(at);
}

SourceDescription::SourceDescription(const STRING& url, const int& kind, bool useProxy, const int& structure)
    : m_url(url), m_kind(kind), m_useProxy(useProxy), m_structure(structure) {}

std::string SourceDescription::ToString() const {
  const std::string url = m_url.GetString();
  std::string text = SourceKindText(m_kind) + " " + MaskUrlPassword(url);
  if (IsNetworkSource(m_kind, url)) text += m_useProxy ? ", proxy enabled" : ", proxy disabled";
  return text;
}

bool SourceDescription::operator==(const SourceDescription& other) const {
  return m_url == other.m_url && m_kind == other.m_kind && m_useProxy == other.m_useProxy &&
         m_structure == other.m_structure;
}

SourceList::SourceList(Log* log) : m_current(0), m_log(log) {}

void SourceList::AddSources(const int& kind, const STRING& url, bool useProxy) {
  STRING normalised(url);
  ExpandPath(normalised, MapStringStringWrapper());
  const bool network = IsNetworkSource(kind, normalised.GetString());
  SourceDescription source(normalised, kind, useProxy && network, kStructureDirectoried);
  for (const SourceDescription& present : m_sources) {
    if (present == source) return;
  }
  m_sources.push_back(source);
}

void SourceList::Rewind(bool skipProxySources) {
  m_current = 0;
  // The first source itself is passed over without a line.
  if (skipProxySources && IsValid() && m_sources[m_current].m_useProxy) Next(true);
}

void SourceList::Next(bool skipProxySources) {
  if (m_current <= m_sources.size()) ++m_current;
  while (skipProxySources && IsValid() && m_sources[m_current].m_useProxy) {
    TraceWrite(m_log, kSource, "Source skipped, because it uses proxy server: %s",
               m_sources[m_current].ToString().c_str());
    ++m_current;
  }
}

bool SourceList::GetCurrent(SourceDescription& out) const {
  if (!IsValid()) return false;
  out = m_sources[m_current];
  return true;
}

int SourceList::GetCurrentStructure() const { return IsValid() ? m_sources[m_current].m_structure : 0; }

void SourceList::SetCurrentStructure(const int& structure) {
  if (IsValid()) m_sources[m_current].m_structure = structure;
}

std::string SourceList::ToString(const char* prefix) const {
  std::string text;
  const std::string lead = prefix ? prefix : "";
  for (size_t i = 0; i < m_sources.size(); ++i) {
    if (i > 0) text += "\n";
    text += lead + m_sources[i].ToString();
  }
  return text;
}

void SourceList::Clear() {
  m_sources.clear();
  m_current = 0;
}

void SplitUrlCredentials(const STRING& url, STRING& plainUrl, STRING& user, STRING& password) {
  plainUrl = STRING();
  user = STRING();
  password = STRING();
  const std::string text = url.GetString();
  const std::string scheme = UrlScheme(text);
  if (scheme.empty()) {
    plainUrl = url;
    return;
  }
  const size_t at = text.find('@');
  if (at == std::string::npos || at < scheme.size() || at + 1 == text.size()) {
    plainUrl = url;
    return;
  }
  plainUrl = STRING(scheme + text.substr(at + 1));
  const std::string credentials = text.substr(scheme.size(), at - scheme.size());
  if (credentials.empty()) return;
  const size_t colon = credentials.find(':');
  if (colon == std::string::npos) {
    user = STRING(credentials);
  } else {
    user = STRING(credentials.substr(0, colon));
    password = STRING(credentials.substr(colon + 1));
  }
}
