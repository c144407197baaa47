// NetFacilitySet: the Updater's entry to the network facilities.
//
// The remote download hands it every file of an HTTP source and of an FTP
// source reached through the HTTP proxy. The set picks the facility by the
// source's kind and URL prefix, creates the HTTP facility on first use and
// keeps it for the whole run (so its connection and proxy authorization
// state carry over from file to file), fills the server and proxy records,
// resolves the host names and reports connection failures to the NetCore's
// journal (events 38, 41 and 42).
//
// Built with the update core, whose facility records it fills.
#ifndef UPDATER_NET_NETFACILITYSET_H
#define UPDATER_NET_NETFACILITYSET_H

#include <cstdint>
#include <memory>

class AuthorizationList;
class CNetFacility;
class CNetFileInfo;
class Log;
class NetCore;
class SourceDescription;
struct UpdaterSettingsData;

// Facility kinds, from the source URL.
enum NetFacilityKind {
  kFacilityNone = 0,
  kFacilityHttp = 1,
  kFacilityFtp = 2,
  kFacilityFolder = 3,
  kFacilityAdmin = 4,
};

class NetFacilitySet {
 public:
  // The core (which gives the sockets, callbacks and journal) and the log
  // must outlive the set; either may be NULL only when no file is fetched.
  NetFacilitySet(NetCore* core, Log* log);
  ~NetFacilitySet();
  NetFacilitySet(const NetFacilitySet&) = delete;
  NetFacilitySet& operator=(const NetFacilitySet&) = delete;

  // Deletes every facility; the next file starts a fresh one.
  void ReleaseFacilities();
  // 0 for a NULL or empty URL, 1 for "http:", 2 for "ftp:", 4 for "hd:"
  // (prefixes in any case), 3 for anything else (a folder).
  static int GetSourceKind(const char* url);
  static bool IsHttpOrFtp(const int& kind) { return kind == kFacilityHttp || kind == kFacilityFtp; }
  // Makes the facility of `kind` current; an FTP source behind an HTTP proxy
  // (proxyKind 1) is carried by the HTTP facility and `kind` becomes 1. A
  // facility error code: 4 for kind 0, 5 for a kind no facility serves.
  int ActivateFacility(int& kind, const int& proxyKind);
  // Fetches one file from the source into the request's local target. The
  // target may grow to `expectedSize` bytes, or to the core's size limit
  // when it is 0. A facility error code.
  int GetFile(const SourceDescription& source, CNetFileInfo& request, const UpdaterSettingsData& settings,
              AuthorizationList& list, const char* identity, uint64_t expectedSize = 0);

  int CurrentKind() const { return m_currentKind; }

 private:
  static const int kFacilitySlots = 5;  // kinds 1 to 4; slot 0 stays empty

  std::unique_ptr<CNetFacility> m_facilities[kFacilitySlots];
  int m_currentKind;
  Log* m_log;
  NetCore* m_core;
};

#endif  // UPDATER_NET_NETFACILITYSET_H
