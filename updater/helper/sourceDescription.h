// Update sources: the source record, the ordered source list with its
// cursor, the texts of sources for the log, and the splitting of a login out
// of a source URL.
//
// Source texts never show a password: a URL with a login is written as
// scheme, user, ":****@" and the rest.
#ifndef UPDATER_HELPER_SOURCEDESCRIPTION_H
#define UPDATER_HELPER_SOURCEDESCRIPTION_H

#include <cstdint>
#include <string>
#include <vector>

#include "updater/helper/STRING.h"

class Log;

// Source kinds.
enum SourceKind {
  kSourceNone = 0,
  kSourceAdminServer = 1,
  kSourceVendorServers = 2,  // the maker's download servers
  kSourceUserUrl = 3,        // an FTP or HTTP URL, or a folder
  kSourceAdminMaster = 4,
};

// Server structures of a source.
enum SourceStructure {
  kStructureDirectoried = 0,
  kStructurePlain = 1,        // the primary index was not found in its folder
  kStructurePlainForced = 2,  // forced by a substituted index
};

// "no", "Helmdesk", "Velmora Laboratory", "user defined URL", "Helmdesk
// Master", or "undefined source type <n>".
std::string SourceKindText(const int& kind);

// The URL with the password of a login replaced by "****": after the first
// "://", the text between the first ":" and the first "@" that follows.
// Any other text is returned unchanged.
std::string MaskUrlPassword(const std::string& url);

class SourceDescription {
 public:
  SourceDescription(const STRING& url = STRING(), const int& kind = kSourceNone, bool useProxy = false,
                    const int& structure = kStructureDirectoried);
  virtual ~SourceDescription() {}

  // Kind text, a blank and the URL (its password masked); for a network
  // source ", proxy enabled" or ", proxy disabled".
  std::string ToString() const;
  bool IsVendorServers() const { return m_kind == kSourceVendorServers; }
  // All four fields equal, URLs byte by byte.
  bool operator==(const SourceDescription& other) const;

  STRING m_url;
  int32_t m_kind;
  bool m_useProxy;
  int32_t m_structure;
};

class SourceList {
 public:
  // `log` may be NULL and must outlive the list; only Next writes to it.
  explicit SourceList(Log* log);
  virtual ~SourceList() {}

  // Appends (kind, url normalised by ExpandPath, the proxy flag for network
  // sources only, structure 0) unless an equal source is already present.
  void AddSources(const int& kind, const STRING& url, bool useProxy);
  // Cursor to 0; with skipping, past the sources that use the proxy.
  void Rewind(bool skipProxySources);
  // Advances the cursor, with skipping past the proxy sources (one log line
  // for each skipped source).
  void Next(bool skipProxySources);
  bool IsValid() const { return m_current < m_sources.size(); }
  bool GetCurrent(SourceDescription& out) const;
  int GetCurrentStructure() const;
  void SetCurrentStructure(const int& structure);
  // One line per source: prefix and source text, joined by "\n".
  std::string ToString(const char* prefix) const;
  void Clear();
  size_t Size() const { return m_sources.size(); }
  const SourceDescription& operator[](size_t index) const { return m_sources[index]; }

 private:
  std::vector<SourceDescription> m_sources;
  uint32_t m_current;
  Log* m_log;
};

// Splits "scheme://user:password@host/path" (scheme "ftp://" or "http://",
// case-sensitive) into the URL without the login, the user name and the
// password; see the rules in the source.
void SplitUrlCredentials(const STRING& url, STRING& plainUrl, STRING& user, STRING& password);

#endif  // UPDATER_HELPER_SOURCEDESCRIPTION_H
