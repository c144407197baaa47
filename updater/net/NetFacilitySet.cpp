/*
 * Fetches single files over HTTP, either straight from the source or through an HTTP proxy.
 * GetFile classifies the source, lets ActivateFacility supply the facility, splits the URL into a
 * server record, resolves the host to connect to and passes everything on. The facility and the
 * current kind stay in the set between calls until ReleaseFacilities drops them.
 */
#include "updater/net/NetFacilitySet.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>

#include "updater/core/JournalInterface.h"
#include "updater/core/Log.h"
#include "updater/core/NetFacHTTP.h"
#include "updater/core/NetFacility.h"
#include "updater/core/UpdateResult.h"
#include "updater/helper/sourceDescription.h"
#include "updater/helper/updaterStaff.h"
#include "updater/include/cfg_updater.h"
#include "updater/net/AuthorizationList.h"
#include "updater/net/NetCore.h"
#include "updater/net/NetUrl.h"

namespace {

const char kSource[] = "net/NetFacilitySet";
const char kDefaultUserAgent[] = "Updater5_TestVersion";

class NullJournal : public JournalInterface {
 public:
  void ReportEvent(const int&, const STRING&) override {}
};

bool HasPrefix(const char* url, const char* prefix) { return strncasecmp(url, prefix, strlen(prefix)) == 0; }

}  // namespace

NetFacilitySet::NetFacilitySet(NetCore* core, Log* log)
    : m_currentKind(kFacilityNone), m_log(log), m_core(core) {}

NetFacilitySet::~NetFacilitySet() { ReleaseFacilities(); }

void NetFacilitySet::ReleaseFacilities() {
  for (int kind = kFacilityHttp; kind < kFacilitySlots; ++kind) m_facilities[kind].reset();
  m_currentKind = kFacilityNone;
}

int NetFacilitySet::GetSourceKind(const char* url) {
  if (!url || !*url) return kFacilityNone;
  if (HasPrefix(url, "http:")) return kFacilityHttp;
  if (HasPrefix(url, "ftp:")) return kFacilityFtp;
  if (HasPrefix(url, "hd:")) return kFacilityAdmin;
  return kFacilityFolder;
}

int NetFacilitySet::ActivateFacility(int& kind, const int& proxyKind) {
  if (kind == kFacilityNone) return kFacSourceTypeMissing;
  // The change is written back to the caller's variable. FTP without a proxy keeps its kind and is
  // refused by the next check, since only the HTTP slot is ever filled.
  if (kind == kFacilityFtp && proxyKind == kProxyHttp) kind = kFacilityHttp;
  if (kind != kFacilityHttp) return kFacInvalidSourceType;
  if (!m_facilities[kFacilityHttp]) {
    m_facilities[kFacilityHttp].reset(new (std::nothrow) CNetFacilityHTTP(m_core));
    if (!m_facilities[kFacilityHttp]) return kFacNoMemory;
  }
  m_currentKind = kFacilityHttp;
  return kFacNoError;
}

int NetFacilitySet::GetFile(const SourceDescription& source, CNetFileInfo& request,
                            const UpdaterSettingsData& settings, AuthorizationList& list,
                            const char* identity, uint64_t expectedSize) {
  const std::string url = source.m_url.GetString();
  int urlKind = (source.m_kind == kSourceAdminServer || source.m_kind == kSourceAdminMaster)
                    ? kFacilityAdmin
                    : GetSourceKind(url.c_str());
  const int proxyKind = (source.m_useProxy && IsHttpOrFtp(urlKind)) ? kProxyHttp : kProxyNone;

  // ActivateFacility may turn FTP into HTTP, so it gets a copy. urlKind must keep the source's
  // real kind, which goes into the server record and selects default port 21 or 80.
  int facilityKind = urlKind;
  int r = ActivateFacility(facilityKind, proxyKind);
  if (r != kFacNoError) {
    TraceWrite(m_log, kSource, "Cannot activate facility, error %s", GetFacilityErrorText(r).c_str());
    return r;
  }
  // The cast holds because a successful ActivateFacility leaves a CNetFacilityHTTP in this slot.
  CNetFacilityHTTP* facility = static_cast<CNetFacilityHTTP*>(m_facilities[kFacilityHttp].get());
  // The facility is reused from file to file, so the list and the limit are set again on each
  // call.
  facility->SetAuthorizationList(list);
  facility->SetSizeLimit(expectedSize);

  CNetSourceInfo server;
  server.kind = urlKind;
  if (!SplitUrl(url.c_str(), server.user, server.password, server.host, server.port, server.path)) {
    return kFacInternalError;
  }
  // A source without a port is reached on its scheme's own port.
  if (server.port == 0) server.port = urlKind == kFacilityFtp ? 21 : 80;
  server.userAgent = identity ? identity : kDefaultUserAgent;
  server.flag = 1;

  // Declared outside the choice below because the reference `events` may refer to it until the end
  // of the call.
  NullJournal noJournal;
  JournalInterface* journal = m_core ? m_core->GetJournal() : nullptr;
  JournalInterface& events = journal ? *journal : noJournal;

  CNetProxyInfo proxy;
  if (proxyKind == kProxyNone) {
    // Only the host that is connected to gets resolved: the source here, or the proxy in the other
    // branch, where server.address is not filled in.
    if (!ResolveHostName(server.host, server.address, events, 0, m_log)) return kFacSourceDnsFailed;
  } else {
    proxy.kind = kProxyHttp;
    proxy.host = settings.m_proxyHost.GetString();
    if (!ResolveHostName(proxy.host, proxy.address, events, 1, m_log)) {
      events.ReportEvent(kUpdProxyDnsFailed, settings.m_proxyHost);
      return kFacProxyDnsFailed;
    }
    proxy.port = settings.m_proxyPort;
    proxy.user = settings.m_proxyUser.GetString();
    proxy.password = settings.m_proxyPassword.GetString();
    if (list.IsEmpty()) {
      proxy.authorizationType = kAuthNone;
    } else {
      AuthorizationList::Entry entry;
      // A list that has entries but yields no current one ends the call before the transfer
      // starts.
      if (!list.GetCurrent(entry)) return kFacInternalError;
      proxy.authorizationType = entry.type;
    }
  }

  r = facility->GetFile(server, proxy, request);
  // Both checks only add a journal event; the code still goes back to the caller unchanged.
  if (r == kFacProxyConnectFailed) events.ReportEvent(kUpdProxyConnectFailed, settings.m_proxyHost);
  if (r == kFacHttpConnectFailed) events.ReportEvent(kUpdSourceConnectFailed, STRING(server.host));
  return r;
}
